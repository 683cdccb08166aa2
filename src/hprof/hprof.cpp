#include "hprof/hprof.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/format.h"

namespace vl::hprof {

const char* const kNote =
    "Shallow sizes as the dump records them: an object's field and element bytes, without the "
    "12–16 byte header the JVM adds, and with references at the dump's 8-byte identifier size "
    "rather than the 4 of a compressed-oops heap — so an object array reads about double its "
    "live size and everything else a little under. Instance counts are exact. There are no "
    "retained sizes here and no paths to GC roots: those need the whole object graph, which is "
    "Eclipse MAT's job.";

namespace {

constexpr int64_t kDefaultByteLimit = 32ll << 30;
constexpr int kDefaultTop = 200;
constexpr int kDefaultBiggest = 25;
constexpr int kDefaultMaxStrings = 2'097'152;
constexpr size_t kBufferSize = 1 << 20;
// Each segment thread's buffer: small enough that the bytes are still in the core's cache when
// they are parsed.
constexpr size_t kSegmentBuffer = 256 << 10;
constexpr int64_t kMaxKeptString = 8192;
constexpr int64_t kBigObjectFloor = 1024;

// Why a read stopped. Thrown inside this file only and caught by Parse.
struct Stop {
  enum Kind { kEnd, kLimit, kError } kind;
  Error err;
  int64_t at = 0;  // what the parser had taken when it stopped
};

// Type codes of the format's basic types.
std::string_view TypeName(int t) {
  switch (t) {
    case 2:
      return "object";
    case 4:
      return "boolean";
    case 5:
      return "char";
    case 6:
      return "float";
    case 7:
      return "double";
    case 8:
      return "byte";
    case 9:
      return "short";
    case 10:
      return "int";
    case 11:
      return "long";
    default:
      return {};
  }
}

std::string_view RootKind(int tag) {
  switch (tag) {
    case 0x01:
      return "JNI global";
    case 0x02:
      return "JNI local";
    case 0x03:
      return "Java frame";
    case 0x04:
      return "native stack";
    case 0x05:
      return "sticky class";
    case 0x06:
      return "thread block";
    case 0x07:
      return "monitor";
    case 0x08:
      return "thread object";
    default:
      return "unknown";
  }
}

// Buffered big-endian reader over a stream or an offset source, with the byte limit applied to
// what the source hands over. `consumed` counts what the parser took, header included; a reader
// of an offset source reads at that count, so it may start anywhere and jump ahead.
class Reader {
 public:
  Reader(const Source& src, int64_t limit, size_t size)
      : stream_(&src), limit_(limit), buf_(new char[size]), size_(size), next_fill_(size) {}
  Reader(const ReadAt& src, int64_t limit, size_t size)
      : at_(&src), limit_(limit), buf_(new char[size]), size_(size), next_fill_(size) {}

  int64_t consumed() const { return consumed_; }

  uint8_t U1() {
    if (pos_ == end_) Fill();
    ++consumed_;
    return static_cast<uint8_t>(buf_[pos_++]);
  }
  uint64_t UN(int n) {
    uint64_t v = 0;
    if (end_ - pos_ >= static_cast<size_t>(n)) {
      for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(buf_[pos_ + i]);
      pos_ += n;
      consumed_ += n;
      return v;
    }
    for (int i = 0; i < n; ++i) v = (v << 8) | U1();
    return v;
  }
  uint32_t U4() { return static_cast<uint32_t>(UN(4)); }
  uint16_t U2() { return static_cast<uint16_t>(UN(2)); }

  void Skip(int64_t n) {
    if (n < 0) throw Stop{Stop::kError, Error(fmt::format("hprof: negative length {}", n))};
    while (n > 0) {
      if (pos_ == end_) Fill();
      size_t take = std::min<size_t>(end_ - pos_, static_cast<uint64_t>(n));
      pos_ += take;
      consumed_ += static_cast<int64_t>(take);
      n -= static_cast<int64_t>(take);
    }
  }
  // Passes n bytes: an offset source's reader does not read those it has not buffered yet, and
  // reads little at first after the jump, since what follows is often the next jump. Whether the
  // source holds the bytes passed is then for their own reader to find out.
  void Pass(int64_t n) {
    if (!at_ || n <= static_cast<int64_t>(end_ - pos_)) return Skip(n);
    Seek(consumed_ + n);
    next_fill_ = kFirstFill;
  }
  // Offset sources only: goes on from `at`, dropping what is buffered.
  void Seek(int64_t at) {
    consumed_ = read_ = at;
    pos_ = end_ = 0;
    next_fill_ = size_;
  }
  // Reads end at `at` unless the parser asks for bytes past it, so the reader of one segment
  // does not read into the next.
  void ReadUpTo(int64_t at) { soft_end_ = at; }

  // The bytes already in the buffer, for a caller that reads whole records from there.
  size_t Available(const char** at) const {
    *at = buf_.get() + pos_;
    return end_ - pos_;
  }
  // Takes n of the bytes Available reported.
  void Advance(size_t n) {
    pos_ += n;
    consumed_ += static_cast<int64_t>(n);
  }

  // Appends the next n bytes to `out`.
  void Append(std::string& out, size_t n) {
    while (n > 0) {
      if (pos_ == end_) Fill();
      size_t take = std::min(end_ - pos_, n);
      out.append(buf_.get() + pos_, take);
      pos_ += take;
      consumed_ += static_cast<int64_t>(take);
      n -= take;
    }
  }

 private:
  static constexpr size_t kFirstFill = 4096;

  void Fill() {
    if (read_ >= limit_) {
      throw Stop{Stop::kLimit, Error("hprof: stopped at the byte limit"), consumed_};
    }
    int64_t want = std::min<int64_t>(static_cast<int64_t>(next_fill_), limit_ - read_);
    if (soft_end_ > read_) want = std::min(want, soft_end_ - read_);
    next_fill_ = std::min(next_fill_ * 2, size_);
    size_t ask = static_cast<size_t>(want);
    auto n = stream_ ? (*stream_)(buf_.get(), ask) : (*at_)(buf_.get(), ask, read_);
    if (!n) throw Stop{Stop::kError, n.error(), consumed_};
    if (*n == 0) throw Stop{Stop::kEnd, Error(), consumed_};
    pos_ = 0;
    end_ = std::min(*n, ask);
    read_ += static_cast<int64_t>(end_);
  }

  const Source* stream_ = nullptr;
  const ReadAt* at_ = nullptr;
  int64_t limit_;
  int64_t read_ = 0;
  int64_t consumed_ = 0;
  int64_t soft_end_ = 0;
  std::unique_ptr<char[]> buf_;  // not cleared: only what a read filled is looked at
  size_t size_;
  size_t next_fill_;
  size_t pos_ = 0, end_ = 0;
};

// Primitive arrays count under their type's name, one entry per type code below 12 (slot 0
// for any other); a hash with its top bit set keeps their keys apart from class identifiers.
constexpr int kTypeSlots = 12;

int ArraySlot(int type) { return type >= 0 && type < kTypeSlots ? type : 0; }

const std::string& ArrayName(int slot) {
  static const auto names = [] {
    std::array<std::string, kTypeSlots> out;
    for (int i = 0; i < kTypeSlots; ++i) {
      std::string_view tn = i == 0 ? std::string_view() : TypeName(i);
      out[i] = fmt::format("{}[]", tn.empty() ? "unknown" : tn);
    }
    return out;
  }();
  return names[slot];
}

uint64_t ArrayKey(int slot) {
  static const auto keys = [] {
    std::array<uint64_t, kTypeSlots> out{};
    for (int i = 0; i < kTypeSlots; ++i)
      out[i] = std::hash<std::string>{}(ArrayName(i)) | 1ull << 63;
    return out;
  }();
  return keys[slot];
}

// What a stretch of heap dump records adds up to, kept apart from the parse's tables: stretches
// are read on other threads and added to the tables in the file's order, which leaves the
// tables and lists as one reader going through the file would. Classes and roots keep the order
// they were first met in; a stretch ends early at kMaxClasses classes so that it stays small.
class Tally {
 public:
  static constexpr size_t kMaxClasses = 1 << 16;
  struct Cls {
    uint64_t key;
    int slot;  // the array type slot it was first met as, or -1 for a class
    int64_t instances = 0, bytes = 0;
  };
  struct Big {
    uint32_t cls;  // index in classes()
    int64_t bytes, elements;
  };

  explicit Tally(int biggest) : biggest_(biggest), index_(1024, 0) {}

  bool Full() const { return classes_.size() >= kMaxClasses; }

  void Add(uint64_t key, int slot, int64_t bytes, int64_t elements) {
    // Objects of one class tend to come in runs: the last class's index saves a look-up.
    if (!has_last_ || key != last_key_) [[unlikely]] {
      last_ = Find(key, slot);
      last_key_ = key;
      has_last_ = true;
    }
    const uint32_t i = last_;
    Cls& c = classes_[i];
    ++c.instances;
    c.bytes += bytes;
    ++objects_;
    total_ += bytes;
    if (bytes >= kBigObjectFloor) NoteBig(i, bytes, elements);
  }
  void Root(uint8_t tag) {
    if (roots_[tag]++ == 0) root_order_.push_back(tag);
  }

  void Clear() {
    std::fill(index_.begin(), index_.end(), 0);
    classes_.clear();
    big_.clear();
    for (uint8_t tag : root_order_) roots_[tag] = 0;
    root_order_.clear();
    objects_ = total_ = 0;
    has_last_ = false;
  }

  const std::vector<Cls>& classes() const { return classes_; }
  const std::vector<Big>& big() const { return big_; }
  const std::vector<uint8_t>& root_order() const { return root_order_; }
  int64_t root_count(uint8_t tag) const { return roots_[tag]; }
  int64_t objects() const { return objects_; }
  int64_t total() const { return total_; }

 private:
  // Where the key sits in the open-addressed index, or the empty place it would take.
  size_t Slot(uint64_t key) const {
    size_t mask = index_.size() - 1;
    size_t at = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
    while (index_[at] != 0 && classes_[index_[at] - 1].key != key) at = (at + 1) & mask;
    return at;
  }
  [[gnu::noinline]] uint32_t Find(uint64_t key, int slot) {
    size_t at = Slot(key);
    if (index_[at] != 0) return index_[at] - 1;
    classes_.push_back(Cls{key, slot});
    index_[at] = static_cast<uint32_t>(classes_.size());
    if (classes_.size() * 2 > index_.size()) {
      index_.assign(index_.size() * 2, 0);
      for (size_t i = 0; i < classes_.size(); ++i) {
        index_[Slot(classes_[i].key)] = static_cast<uint32_t>(i + 1);
      }
    }
    return static_cast<uint32_t>(classes_.size() - 1);
  }
  // The biggest objects, biggest first and among equal sizes the first met first.
  [[gnu::noinline]] void NoteBig(uint32_t cls, int64_t bytes, int64_t elements) {
    if (static_cast<int>(big_.size()) >= biggest_ && big_.back().bytes >= bytes) return;
    auto at = std::find_if(big_.begin(), big_.end(), [&](const Big& b) { return b.bytes < bytes; });
    big_.insert(at, Big{cls, bytes, elements});
    if (static_cast<int>(big_.size()) > biggest_) big_.resize(biggest_);
  }

  int biggest_;
  std::vector<Cls> classes_;
  std::vector<uint32_t> index_;  // index in classes_ + 1; 0 for an empty place
  std::vector<Big> big_;
  std::array<int64_t, 256> roots_{};
  std::vector<uint8_t> root_order_;
  int64_t objects_ = 0, total_ = 0;
  uint64_t last_key_ = 0;
  uint32_t last_ = 0;
  bool has_last_ = false;
};

// Reads the sub-records of heap dump records into a tally.
class Walker {
 public:
  Walker(Reader& r, int id_size) : r_(r), id_size_(id_size) {}

  // Reads the heap dump record whose body is [start, start + length) from where the reader
  // stands; false when the tally filled up first, with the reader at the next sub-record.
  bool Walk(int64_t start, int64_t length, Tally& t) {
    const int64_t end = start + length;
    while (r_.consumed() < end) {
      Instances(end, t);
      if (r_.consumed() >= end) break;
      if (t.Full()) return false;
      SubRecord(r_.U1(), t);
      if (r_.consumed() > end) {
        throw Stop{Stop::kError,
                   Error("hprof: heap dump sub-record runs past the end of its record")};
      }
      if (t.Full() && r_.consumed() < end) return false;
    }
    return true;
  }

 private:
  uint64_t ID() { return r_.UN(id_size_); }

  static uint64_t BigEndian(const char* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
    return v;
  }

  // Instance dumps, most of a heap's records, taken straight from the buffer while each one lies
  // whole in it and inside its heap dump record; anything else is left to SubRecord.
  void Instances(int64_t end, Tally& t) {
    const int head = 1 + 2 * id_size_ + 8;  // tag, object, stack serial, class, field bytes
    for (;;) {
      const char* p = nullptr;
      size_t avail = r_.Available(&p);
      if (avail < static_cast<size_t>(head) || static_cast<uint8_t>(p[0]) != 0x21) return;
      uint64_t n = BigEndian(p + 1 + 2 * id_size_ + 4, 4);
      uint64_t total = static_cast<uint64_t>(head) + n;
      if (avail < total || r_.consumed() + static_cast<int64_t>(total) > end) return;
      if (t.Full()) return;
      uint64_t cls = BigEndian(p + 1 + id_size_ + 4, id_size_);
      r_.Advance(static_cast<size_t>(total));
      t.Add(cls, -1, static_cast<int64_t>(n), 0);
    }
  }

  void SubRecord(uint8_t tag, Tally& t) {
    switch (tag) {
      case 0x01:
        Root(tag, 2 * id_size_, t);
        break;
      case 0x02:
      case 0x03:
      case 0x08:
        Root(tag, id_size_ + 8, t);
        break;
      case 0x04:
      case 0x06:
        Root(tag, id_size_ + 4, t);
        break;
      case 0x05:
      case 0x07:
      case 0xFF:
        Root(tag, id_size_, t);
        break;
      case 0x20:
        ClassDump();
        break;
      case 0x21: {
        ID();
        r_.U4();
        uint64_t cls = ID();
        int64_t n = r_.U4();
        r_.Skip(n);
        t.Add(cls, -1, n, 0);
        break;
      }
      case 0x22: {
        ID();
        r_.U4();
        int64_t n = r_.U4();
        uint64_t cls = ID();
        int64_t bytes = n * id_size_;
        r_.Skip(bytes);
        t.Add(cls, -1, bytes, n);
        break;
      }
      case 0x23: {
        ID();
        r_.U4();
        int64_t n = r_.U4();
        int type = r_.U1();
        int64_t bytes = n * Width(type);
        r_.Skip(bytes);
        int slot = ArraySlot(type);
        t.Add(ArrayKey(slot), slot, bytes, n);
        break;
      }
      default:
        throw Stop{Stop::kError,
                   Error(fmt::format("hprof: unknown heap dump sub-record 0x{:02X}", tag))};
    }
  }

  int64_t Width(int type) const {
    switch (type) {
      case 2:
        return id_size_;
      case 4:
      case 8:
        return 1;
      case 5:
      case 9:
        return 2;
      case 6:
      case 10:
        return 4;
      case 7:
      case 11:
        return 8;
      default:
        return -1;
    }
  }

  void Root(uint8_t tag, int64_t body, Tally& t) {
    r_.Skip(body);
    t.Root(tag);
  }

  void ClassDump() {
    ID();
    r_.U4();
    r_.Skip(6ll * id_size_ + 4);
    for (int n = r_.U2(); n > 0; --n) {
      r_.U2();
      r_.Skip(Width(r_.U1()));
    }
    for (int n = r_.U2(); n > 0; --n) {
      ID();
      r_.Skip(Width(r_.U1()));
    }
    int fields = r_.U2();
    r_.Skip(static_cast<int64_t>(fields) * (id_size_ + 1));
  }

  Reader& r_;
  int id_size_;
};

// Threads that read heap dump segments at their offsets, each into a tally of its own. The
// parse takes the segments back oldest first.
class SegmentPool {
 public:
  struct Job {
    int64_t start, length;
    Tally tally;
    bool done = false;
    bool whole = true;  // false: the tally filled up at `resume`
    int64_t resume = 0;
    std::optional<Stop> stop;
    std::exception_ptr failure;
    Job(int64_t s, int64_t l, int biggest) : start(s), length(l), tally(biggest) {}
  };

  SegmentPool(const ReadAt& src, int64_t limit, int id_size, int biggest, int threads)
      : src_(src), limit_(limit), id_size_(id_size), biggest_(biggest) {
    for (int i = 0; i < threads; ++i) {
      try {
        threads_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        if (threads_.empty()) throw;
        break;
      }
    }
  }
  ~SegmentPool() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  size_t threads() const { return threads_.size(); }

  void Add(int64_t start, int64_t length) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::make_unique<Job>(start, length, biggest_));
    }
    cv_.notify_all();
  }
  size_t Pending() {
    std::lock_guard lock(mu_);
    return jobs_.size();
  }
  // Waits for the oldest segment and hands it over.
  std::unique_ptr<Job> TakeOldest() {
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return jobs_.front()->done; });
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    --started_;
    return job;
  }

 private:
  void Work() {
    Reader r(src_, limit_, kSegmentBuffer);
    Walker w(r, id_size_);
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return closing_ || started_ < jobs_.size(); });
      if (closing_) return;
      Job& job = *jobs_[started_++];
      lock.unlock();
      try {
        r.Seek(job.start);
        r.ReadUpTo(job.start + job.length);
        job.whole = w.Walk(job.start, job.length, job.tally);
        job.resume = r.consumed();
      } catch (Stop& s) {
        job.stop = std::move(s);
      } catch (...) {
        job.failure = std::current_exception();
      }
      lock.lock();
      job.done = true;
      done_cv_.notify_all();
    }
  }

  const ReadAt& src_;
  int64_t limit_;
  int id_size_, biggest_;
  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<std::unique_ptr<Job>> jobs_;  // oldest first; [0, started_) have a thread
  size_t started_ = 0;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

struct ClassEntry {
  std::string name;
  int64_t instances = 0;
  int64_t bytes = 0;
};

class Parser {
 public:
  Parser(const Source& src, const Limits& l)
      : r_(src, ByteLimit(l), kBufferSize), tally_(Biggest(l)), limits_(l) {}
  Parser(const ReadAt& src, const Limits& l)
      : r_(src, ByteLimit(l), kSegmentBuffer), at_(&src), tally_(Biggest(l)), limits_(l) {}

  Result<Summary> Run() {
    auto started = std::chrono::steady_clock::now();
    if (auto h = Header(); !h) return std::unexpected(h.error());
    int64_t bytes_read = 0;
    try {
      if (at_) StartPool();
      Records();
    } catch (Stop& s) {
      pool_.reset();
      if (s.kind == Stop::kError) return std::unexpected(std::move(s.err));
      if (s.kind == Stop::kLimit || !at_tag_) truncated_ = true;
      bytes_read = s.at;
    }
    Summary out = MakeSummary(bytes_read);
    out.ElapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    return out;
  }

 private:
  // Without a thread to start, the segments are read here.
  void StartPool() {
    int threads = limits_.threads > 0
                      ? limits_.threads
                      : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    try {
      pool_ = std::make_unique<SegmentPool>(*at_, ByteLimit(limits_), id_size_, Biggest(limits_),
                                            threads);
    } catch (const std::system_error&) {
      pool_.reset();
    }
  }

  static int64_t ByteLimit(const Limits& l) {
    return l.byte_limit > 0 ? l.byte_limit : kDefaultByteLimit;
  }
  static int Biggest(const Limits& l) { return l.biggest > 0 ? l.biggest : kDefaultBiggest; }
  int Top() const { return limits_.top > 0 ? limits_.top : kDefaultTop; }
  int MaxStrings() const {
    return limits_.max_strings > 0 ? limits_.max_strings : kDefaultMaxStrings;
  }

  Result<void> Header() {
    try {
      std::string version;
      for (;;) {
        uint8_t c = r_.U1();
        if (c == 0) break;
        if (version.size() >= 64) {
          return Fail("hprof: not a heap dump (header is not a version string)");
        }
        version.push_back(static_cast<char>(c));
      }
      if (!version.starts_with("JAVA PROFILE")) {
        return Fail(fmt::format("hprof: not a heap dump (header says {})", Quote(version)));
      }
      uint32_t id = r_.U4();
      if (id != 4 && id != 8) return Fail(fmt::format("hprof: unsupported identifier size {}", id));
      uint64_t ms = r_.UN(8);
      format_ = std::move(version);
      id_size_ = static_cast<int>(id);
      // Milliseconds from the file; a Time holds nanoseconds, so a far stamp saturates rather
      // than overflowing.
      taken_ = FromUnix(static_cast<int64_t>(ms / 1000), static_cast<int64_t>(ms % 1000) * 1000000);
      return Ok();
    } catch (Stop&) {
      return Fail("hprof: not a heap dump (no header)");
    }
  }

  uint64_t ID() { return r_.UN(id_size_); }

  // The top-level records. A stop met here comes after every segment handed out, so those are
  // added first; a stop of theirs is the earlier one.
  void Records() {
    try {
      TopLevel();
    } catch (Stop&) {
      // Unless the stop is a segment's: what came after it is not counted.
      if (pool_ && !segment_stopped_) Settle(0);
      throw;
    }
  }

  void TopLevel() {
    // Enough segments on their way to keep every thread busy, few enough to stay small.
    const size_t window = pool_ ? pool_->threads() * 4 : 0;
    for (;;) {
      at_tag_ = true;
      uint8_t tag = r_.U1();
      at_tag_ = false;
      r_.U4();  // time offset
      int64_t length = r_.U4();
      switch (tag) {
        case 0x01:
          StringRecord(length);
          break;
        case 0x02:
          // A class loaded after segments names what they counted: they go in first.
          if (pool_) Settle(0);
          LoadClass();
          break;
        case 0x0C:
        case 0x1C:
          if (pool_) {
            pool_->Add(r_.consumed(), length);
            Settle(window);
            r_.Pass(length);
          } else {
            HeapDump(length);
          }
          break;
        default:
          r_.Skip(length);
      }
    }
  }

  void StringRecord(int64_t length) {
    int64_t text = length - id_size_;
    if (text < 0) throw Stop{Stop::kError, Error("hprof: malformed string record")};
    uint64_t id = ID();
    bool keep = text <= kMaxKeptString && strings_.size() < static_cast<size_t>(MaxStrings()) &&
                string_bytes_ + text <= kMaxStringBytes;
    if (!keep) return r_.Skip(text);
    size_t at = string_text_.size();
    r_.Append(string_text_, static_cast<size_t>(text));
    string_bytes_ += text;
    strings_[id] = StringAt{at, static_cast<size_t>(text)};
  }

  void LoadClass() {
    r_.U4();  // class serial
    uint64_t cls = ID();
    r_.U4();  // stack trace serial
    uint64_t name_id = ID();
    std::string name;
    if (auto it = strings_.find(name_id); it != strings_.end()) {
      name = ClassName(std::string_view(string_text_).substr(it->second.at, it->second.size));
    }
    if (name.empty()) name = fmt::format("unknown-class-{}", cls);
    if (ClassEntry* e = Entry(cls)) e->name = std::move(name);
  }

  // The table entry of a class id, made when absent; nullptr once the table is full.
  ClassEntry* Entry(uint64_t key) {
    if (auto it = classes_.find(key); it != classes_.end()) return &it->second;
    if (classes_.size() >= kMaxClassEntries) return nullptr;
    return &classes_[key];
  }

  // A segment read here, a tally at a time.
  void HeapDump(int64_t length) {
    Walker w(r_, id_size_);
    WalkInto(w, r_.consumed(), length);
  }

  // Walks [start, start + length) from where the walker's reader stands, adding what it counts
  // as the tally fills up and at the end, also when the walk stops early.
  void WalkInto(Walker& w, int64_t start, int64_t length) {
    for (;;) {
      bool whole = false;
      try {
        whole = w.Walk(start, length, tally_);
      } catch (Stop&) {
        Add(tally_);
        tally_.Clear();
        throw;
      }
      Add(tally_);
      tally_.Clear();
      if (whole) return;
    }
  }

  // Adds segments from other threads, oldest first, until at most `keep` are on their way.
  void Settle(size_t keep) {
    while (pool_->Pending() > keep) {
      auto job = pool_->TakeOldest();
      Add(job->tally);
      if (job->failure) std::rethrow_exception(job->failure);
      if (job->stop) {
        at_tag_ = false;
        segment_stopped_ = true;
        throw *job->stop;
      }
      if (!job->whole) {
        // A segment of very many classes: the rest of it is read here, in order.
        if (!resume_) resume_ = std::make_unique<Reader>(*at_, ByteLimit(limits_), kSegmentBuffer);
        resume_->Seek(job->resume);
        resume_->ReadUpTo(job->start + job->length);
        Walker w(*resume_, id_size_);
        try {
          WalkInto(w, job->start, job->length);
        } catch (Stop&) {
          at_tag_ = false;
          segment_stopped_ = true;
          throw;
        }
      }
    }
  }

  // Adds a tally to the tables as if its objects had been counted one by one here.
  void Add(const Tally& t) {
    entries_.clear();
    for (const Tally::Cls& c : t.classes()) {
      ClassEntry* e = Entry(c.key);
      if (e && e->name.empty()) {
        e->name = c.slot >= 0 ? ArrayName(c.slot) : fmt::format("unknown-class-{}", c.key);
      }
      if (!e) {
        e = &overflow_;
        e->name = std::string(kOverflowClass);
      }
      e->instances += c.instances;
      e->bytes += c.bytes;
      entries_.push_back(e);
    }
    objects_ += t.objects();
    total_ += t.total();
    for (const Tally::Big& b : t.big()) NoteBig(entries_[b.cls]->name, b.bytes, b.elements);
    for (uint8_t tag : t.root_order()) roots_[tag] += t.root_count(tag);
  }

  void NoteBig(const std::string& name, int64_t bytes, int64_t elements) {
    if (static_cast<int>(big_.size()) >= Biggest(limits_) && big_.back().Bytes >= bytes) return;
    if (bytes < kBigObjectFloor) return;
    auto at =
        std::find_if(big_.begin(), big_.end(), [&](const BigObject& b) { return b.Bytes < bytes; });
    big_.insert(at, BigObject{name, bytes, elements});
    if (static_cast<int>(big_.size()) > Biggest(limits_)) big_.resize(Biggest(limits_));
  }

  static double Round1(double v) {
    return static_cast<double>(static_cast<int64_t>(v * 10 + 0.5)) / 10;
  }

  Summary MakeSummary(int64_t bytes_read) {
    Summary s;
    s.Format = format_;
    s.IDSize = id_size_;
    s.Taken = taken_;
    s.Objects = objects_;
    s.TotalBytes = total_;
    s.BytesRead = bytes_read;
    s.Truncated = truncated_;
    s.Note = kNote;
    std::vector<ClassStat> all;
    auto take = [&](const ClassEntry& e) {
      if (e.instances > 0) all.push_back(ClassStat{e.name, e.instances, e.bytes, 0});
    };
    for (const auto& [_, e] : classes_) take(e);
    take(overflow_);
    s.Classes = static_cast<int>(all.size());
    std::sort(all.begin(), all.end(), [](const ClassStat& a, const ClassStat& b) {
      if (a.Bytes != b.Bytes) return a.Bytes > b.Bytes;
      return a.Instances > b.Instances;
    });
    if (total_ > 0) {
      for (auto& c : all) c.Percent = Round1(static_cast<double>(c.Bytes) / total_ * 100);
    }
    if (static_cast<int>(all.size()) > Top()) all.resize(Top());
    s.Top = std::move(all);
    s.Biggest = std::move(big_);
    for (const auto& [tag, n] : roots_) s.Roots.push_back(RootCount{std::string(RootKind(tag)), n});
    std::sort(s.Roots.begin(), s.Roots.end(),
              [](const RootCount& a, const RootCount& b) { return a.Count > b.Count; });
    return s;
  }

  Reader r_;
  const ReadAt* at_ = nullptr;
  Tally tally_;
  Limits limits_;
  std::unique_ptr<SegmentPool> pool_;
  std::unique_ptr<Reader> resume_;
  std::string format_;
  int id_size_ = 0;
  Time taken_{};
  // The kept strings' texts one after another in string_text_, so that tens of thousands of
  // them are not as many allocations.
  struct StringAt {
    size_t at, size;
  };
  std::unordered_map<uint64_t, StringAt> strings_;
  std::string string_text_;
  int64_t string_bytes_ = 0;
  std::unordered_map<uint64_t, ClassEntry> classes_;
  ClassEntry overflow_;
  std::vector<ClassEntry*> entries_;  // Add's entry of each class of the tally
  std::unordered_map<int, int64_t> roots_;
  int64_t objects_ = 0, total_ = 0;
  std::vector<BigObject> big_;
  bool truncated_ = false;
  bool at_tag_ = false;
  bool segment_stopped_ = false;
};

}  // namespace

Result<Summary> Parse(const Source& src, const Limits& limits) {
  Parser p(src, limits);
  return p.Run();
}

Result<Summary> ParseAt(const ReadAt& src, const Limits& limits) {
  Parser p(src, limits);
  return p.Run();
}

std::string ClassName(std::string_view d) {
  if (d.empty()) return {};
  size_t dims = 0;
  while (dims < d.size() && d[dims] == '[') ++dims;
  std::string rest(d.substr(dims));
  if (dims > 0) {
    static constexpr std::pair<char, const char*> kPrims[] = {
        {'B', "byte"}, {'C', "char"}, {'D', "double"}, {'F', "float"},
        {'I', "int"},  {'J', "long"}, {'S', "short"},  {'Z', "boolean"}};
    bool prim = false;
    if (rest.size() == 1) {
      for (const auto& [c, n] : kPrims) {
        if (rest[0] == c) {
          rest = n;
          prim = true;
        }
      }
    }
    if (!prim && rest.size() >= 2 && rest.front() == 'L' && rest.back() == ';') {
      rest = rest.substr(1, rest.size() - 2);
    }
  }
  std::replace(rest.begin(), rest.end(), '/', '.');
  for (size_t i = 0; i < dims; ++i) rest += "[]";
  return rest;
}

json::Value JsonEncode(const ClassStat& s) {
  return json::Object{
      {"name", s.Name}, {"instances", s.Instances}, {"bytes", s.Bytes}, {"percent", s.Percent}};
}

json::Value JsonEncode(const BigObject& s) {
  json::Object o{{"class", s.Class}, {"bytes", s.Bytes}};
  if (s.Elements != 0) o["elements"] = s.Elements;
  return o;
}

json::Value JsonEncode(const RootCount& s) {
  return json::Object{{"kind", s.Kind}, {"count", s.Count}};
}

json::Value JsonEncode(const Summary& s) {
  json::Object o;
  o["format"] = s.Format;
  o["idSize"] = s.IDSize;
  o["taken"] = FormatRFC3339NanoUTC(s.Taken);
  o["objects"] = s.Objects;
  o["classes"] = s.Classes;
  o["totalBytes"] = s.TotalBytes;
  o["bytesRead"] = s.BytesRead;
  json::Array top, big, roots;
  for (const auto& c : s.Top) top.push_back(JsonEncode(c));
  for (const auto& b : s.Biggest) big.push_back(JsonEncode(b));
  o["top"] = std::move(top);
  o["biggest"] = std::move(big);
  if (!s.Roots.empty()) {
    for (const auto& r : s.Roots) roots.push_back(JsonEncode(r));
    o["roots"] = std::move(roots);
  }
  o["elapsedMs"] = s.ElapsedMs;
  if (s.Truncated) o["truncated"] = true;
  o["note"] = s.Note;
  return o;
}

}  // namespace vl::hprof
