#include "hprof/hprof.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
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
constexpr int64_t kMaxKeptString = 8192;
constexpr int64_t kBigObjectFloor = 1024;

// Why a read stopped. Thrown inside this file only and caught by Parse.
struct Stop {
  enum Kind { kEnd, kLimit, kError } kind;
  Error err;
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

// Buffered big-endian reader over the source, with the byte limit applied to what the source
// hands over. `consumed` counts what the parser took, header included.
class Reader {
 public:
  Reader(const Source& src, int64_t limit) : src_(src), limit_(limit), buf_(kBufferSize) {}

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
  // The bytes already in the buffer, for a caller that reads whole records from there.
  size_t Available(const char** at) const {
    *at = buf_.data() + pos_;
    return end_ - pos_;
  }
  // Takes n of the bytes Available reported.
  void Advance(size_t n) {
    pos_ += n;
    consumed_ += static_cast<int64_t>(n);
  }

  void Read(std::string& out, size_t n) {
    out.clear();
    out.reserve(n);
    while (out.size() < n) {
      if (pos_ == end_) Fill();
      size_t take = std::min(end_ - pos_, n - out.size());
      out.append(buf_.data() + pos_, take);
      pos_ += take;
      consumed_ += static_cast<int64_t>(take);
    }
  }

 private:
  void Fill() {
    if (read_ >= limit_) throw Stop{Stop::kLimit, Error("hprof: stopped at the byte limit")};
    size_t want = static_cast<size_t>(std::min<int64_t>(kBufferSize, limit_ - read_));
    auto n = src_(buf_.data(), want);
    if (!n) throw Stop{Stop::kError, n.error()};
    if (*n == 0) throw Stop{Stop::kEnd, Error()};
    pos_ = 0;
    end_ = std::min(*n, want);
    read_ += static_cast<int64_t>(end_);
  }

  const Source& src_;
  int64_t limit_;
  int64_t read_ = 0;
  int64_t consumed_ = 0;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
};

struct ClassEntry {
  std::string name;
  int64_t instances = 0;
  int64_t bytes = 0;
};

class Parser {
 public:
  Parser(const Source& src, const Limits& l)
      : r_(src, l.byte_limit > 0 ? l.byte_limit : kDefaultByteLimit),
        top_(l.top > 0 ? l.top : kDefaultTop),
        biggest_(l.biggest > 0 ? l.biggest : kDefaultBiggest),
        max_strings_(l.max_strings > 0 ? l.max_strings : kDefaultMaxStrings) {}

  Result<Summary> Run() {
    auto started = std::chrono::steady_clock::now();
    if (auto h = Header(); !h) return std::unexpected(h.error());
    try {
      Records();
    } catch (Stop& s) {
      if (s.kind == Stop::kError) return std::unexpected(std::move(s.err));
      if (s.kind == Stop::kLimit || !at_tag_) truncated_ = true;
    }
    Summary out = MakeSummary();
    out.ElapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    return out;
  }

 private:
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

  void Records() {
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
          LoadClass();
          break;
        case 0x0C:
        case 0x1C:
          HeapDump(length);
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
    bool keep = text <= kMaxKeptString && strings_.size() < static_cast<size_t>(max_strings_) &&
                string_bytes_ + text <= kMaxStringBytes;
    if (!keep) return r_.Skip(text);
    std::string s;
    r_.Read(s, static_cast<size_t>(text));
    string_bytes_ += text;
    strings_[id] = std::move(s);
  }

  void LoadClass() {
    r_.U4();  // class serial
    uint64_t cls = ID();
    r_.U4();  // stack trace serial
    uint64_t name_id = ID();
    std::string name;
    if (auto it = strings_.find(name_id); it != strings_.end()) name = ClassName(it->second);
    if (name.empty()) name = fmt::format("unknown-class-{}", cls);
    if (ClassEntry* e = Entry(cls)) e->name = std::move(name);
  }

  // The table entry of a class id, made when absent; nullptr once the table is full.
  ClassEntry* Entry(uint64_t key) {
    if (auto it = classes_.find(key); it != classes_.end()) return &it->second;
    if (classes_.size() >= kMaxClassEntries) return nullptr;
    return &classes_[key];
  }

  static uint64_t BigEndian(const char* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
    return v;
  }

  // Instance dumps, most of a heap's records, taken straight from the buffer while each one lies
  // whole in it and inside its heap dump record; anything else is left to SubRecord.
  void Instances(int64_t end) {
    const int head = 1 + 2 * id_size_ + 8;  // tag, object, stack serial, class, field bytes
    for (;;) {
      const char* p = nullptr;
      size_t avail = r_.Available(&p);
      if (avail < static_cast<size_t>(head) || static_cast<uint8_t>(p[0]) != 0x21) return;
      uint64_t n = BigEndian(p + 1 + 2 * id_size_ + 4, 4);
      uint64_t total = static_cast<uint64_t>(head) + n;
      if (avail < total || r_.consumed() + static_cast<int64_t>(total) > end) return;
      uint64_t cls = BigEndian(p + 1 + id_size_ + 4, id_size_);
      r_.Advance(static_cast<size_t>(total));
      Count(cls, static_cast<int64_t>(n), 0);
    }
  }

  void HeapDump(int64_t length) {
    int64_t start = r_.consumed();
    while (r_.consumed() - start < length) {
      Instances(start + length);
      if (r_.consumed() - start >= length) break;
      SubRecord(r_.U1());
      if (r_.consumed() - start > length) {
        throw Stop{Stop::kError,
                   Error("hprof: heap dump sub-record runs past the end of its record")};
      }
    }
  }

  void SubRecord(uint8_t tag) {
    switch (tag) {
      case 0x01:
        Root(tag, 2 * id_size_);
        break;
      case 0x02:
      case 0x03:
      case 0x08:
        Root(tag, id_size_ + 8);
        break;
      case 0x04:
      case 0x06:
        Root(tag, id_size_ + 4);
        break;
      case 0x05:
      case 0x07:
      case 0xFF:
        Root(tag, id_size_);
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
        Count(cls, n, 0);
        break;
      }
      case 0x22: {
        ID();
        r_.U4();
        int64_t n = r_.U4();
        uint64_t cls = ID();
        int64_t bytes = n * id_size_;
        r_.Skip(bytes);
        Count(cls, bytes, n);
        break;
      }
      case 0x23: {
        ID();
        r_.U4();
        int64_t n = r_.U4();
        int type = r_.U1();
        int64_t bytes = n * Width(type);
        r_.Skip(bytes);
        CountArray(type, bytes, n);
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

  void Root(uint8_t tag, int64_t body) {
    r_.Skip(body);
    ++roots_[tag];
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

  void Count(uint64_t cls, int64_t bytes, int64_t elements) {
    // Objects of one class tend to come in runs: the last class's entry saves a look-up.
    if (cls != last_cls_ || !last_entry_) {
      ClassEntry* e = Entry(cls);
      if (e && e->name.empty()) e->name = fmt::format("unknown-class-{}", cls);
      last_cls_ = cls;
      last_entry_ = e;
    }
    Add(last_entry_, bytes, elements);
  }

  // Primitive arrays count under their type's name; the entry of each type is looked up once
  // (the table never shrinks, so a null entry of a full table stays null).
  void CountArray(int type, int64_t bytes, int64_t elements) {
    size_t slot = type >= 0 && type < kTypeSlots ? static_cast<size_t>(type) : 0;
    if (!array_seen_[slot]) {
      std::string_view tn = slot == 0 ? std::string_view() : TypeName(type);
      std::string name = fmt::format("{}[]", tn.empty() ? "unknown" : tn);
      // A hash with its top bit set keeps these apart from class identifiers.
      uint64_t key = std::hash<std::string>{}(name) | (1ull << 63);
      ClassEntry* e = Entry(key);
      if (e && e->name.empty()) e->name = name;
      array_entry_[slot] = e;
      array_seen_[slot] = true;
    }
    Add(array_entry_[slot], bytes, elements);
  }

  void Add(ClassEntry* e, int64_t bytes, int64_t elements) {
    if (!e) {
      e = &overflow_;
      e->name = std::string(kOverflowClass);
    }
    ++e->instances;
    e->bytes += bytes;
    ++objects_;
    total_ += bytes;
    if (bytes >= kBigObjectFloor) NoteBig(e->name, bytes, elements);
  }

  void NoteBig(const std::string& name, int64_t bytes, int64_t elements) {
    if (static_cast<int>(big_.size()) >= biggest_ && big_.back().Bytes >= bytes) return;
    if (bytes < kBigObjectFloor) return;
    auto at =
        std::find_if(big_.begin(), big_.end(), [&](const BigObject& b) { return b.Bytes < bytes; });
    big_.insert(at, BigObject{name, bytes, elements});
    if (static_cast<int>(big_.size()) > biggest_) big_.resize(biggest_);
  }

  static double Round1(double v) {
    return static_cast<double>(static_cast<int64_t>(v * 10 + 0.5)) / 10;
  }

  Summary MakeSummary() {
    Summary s;
    s.Format = format_;
    s.IDSize = id_size_;
    s.Taken = taken_;
    s.Objects = objects_;
    s.TotalBytes = total_;
    s.BytesRead = r_.consumed();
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
    if (static_cast<int>(all.size()) > top_) all.resize(top_);
    s.Top = std::move(all);
    s.Biggest = std::move(big_);
    for (const auto& [tag, n] : roots_) s.Roots.push_back(RootCount{std::string(RootKind(tag)), n});
    std::sort(s.Roots.begin(), s.Roots.end(),
              [](const RootCount& a, const RootCount& b) { return a.Count > b.Count; });
    return s;
  }

  Reader r_;
  int top_, biggest_, max_strings_;
  std::string format_;
  int id_size_ = 0;
  Time taken_{};
  std::unordered_map<uint64_t, std::string> strings_;
  int64_t string_bytes_ = 0;
  std::unordered_map<uint64_t, ClassEntry> classes_;
  ClassEntry overflow_;
  std::unordered_map<int, int64_t> roots_;
  int64_t objects_ = 0, total_ = 0;
  std::vector<BigObject> big_;
  bool truncated_ = false;
  bool at_tag_ = false;
  uint64_t last_cls_ = 0;
  ClassEntry* last_entry_ = nullptr;
  static constexpr int kTypeSlots = 12;  // type codes below 12; slot 0 for any other
  std::array<ClassEntry*, kTypeSlots> array_entry_{};
  std::array<bool, kTypeSlots> array_seen_{};
};

}  // namespace

Result<Summary> Parse(const Source& src, const Limits& limits) {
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
