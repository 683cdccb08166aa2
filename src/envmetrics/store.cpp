/*
 * Keeps recent samples per series in memory and mirrors them to a history file. NewStore loads the
 * file through the same appendLocked that Add uses, so retention and cap apply equally to old and
 * new samples. Add updates memory first, then appends to the file, publishes an event and checks
 * whether a compaction is due. Methods ending in Locked expect mu_ to be held; the readers take it
 * themselves and return copies.
 */
#include "envmetrics/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/random.h"
#include "envmetrics/parse.h"
#include "events/hub.h"

namespace vl::envmetrics {
namespace {

// Lower bound for the compaction threshold, so a small history is not rewritten every few lines.
constexpr int64_t kMinCompaction = 1000;
constexpr size_t kWriteBuffer = 4096;

// write may accept only part of the data or be interrupted by a signal, so this loops until
// nothing is left.
Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write " + path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Store::Store(std::string path, Duration retention, int cap, StoreOptions opts)
    : path_(std::move(path)),
      retention_(retention > Duration::zero() ? retention : kDefaultRetention),
      cap_(static_cast<size_t>(cap > 0 ? cap : kDefaultCap)),
      opts_(std::move(opts)) {
  // The defaults are filled in once here, so the methods can use clock, hub and read without null
  // checks.
  if (!opts_.clock) opts_.clock = &SystemClock();
  if (!opts_.hub) opts_.hub = &events::Default();
  if (!opts_.read) opts_.read = [](int fd, char* buf, size_t n) { return ::read(fd, buf, n); };
}

Opened NewStore(const std::string& path, Duration retention, int cap, StoreOptions opts) {
  // The constructor is private and open to this friend function only, which rules out
  // std::make_shared.
  std::shared_ptr<Store> st(new Store(path, retention, cap, std::move(opts)));
  Opened out{st, std::nullopt};
  if (path.empty()) return out;
  // Not shared yet; the lock only keeps the helpers' contract.
  std::lock_guard lock(st->mu_);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file leaves loaded_ true: there is nothing to lose, and the first Add creates it.
    if (errno == ENOENT) {
      st->next_compaction_ = kMinCompaction;
      return out;
    }
    st->loaded_ = false;
    out.error = Error::FromErrno("open " + path, errno);
    return out;
  }
  auto loaded = st->loadLocked(fd, st->opts_.clock->Now());
  ::close(fd);
  size_t held = 0;
  for (const auto& [k, v] : st->series_) held += v.size();
  // With 3000 samples held the threshold is 6000 lines, with 200 it is the minimum of 1000.
  st->next_compaction_ = std::max<int64_t>(2 * static_cast<int64_t>(held), kMinCompaction);
  if (!loaded) {
    st->loaded_ = false;
    out.error = loaded.error();
    return out;
  }
  // The file may already hold more lines than the threshold, for example many expired ones, and is
  // then rewritten right away.
  if (auto c = st->compactCheckLocked(); !c) out.error = c.error();
  return out;
}

Result<void> Store::loadLocked(int fd, Time now) {
  std::string buf(64 * 1024, '\0');
  std::string line;
  bool skipping = false;  // inside a line longer than the limit
  auto take = [&] {
    // Skipped and undecodable lines count too, because they take up room in the file until a
    // compaction drops them.
    file_lines_++;
    if (skipping) return;
    auto v = json::Parse(line);
    if (!v) return;
    Sample s;
    if (!JsonDecode(*v, s)) return;
    appendLocked(std::move(s), now);
  };
  for (;;) {
    ssize_t n = opts_.read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read " + path_, errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      // Without a line feed, substr takes the rest of the chunk; it waits in line until a later
      // read completes it.
      std::string_view part = chunk.substr(0, nl);
      if (!skipping) {
        // Checked before appending, so line never grows past the limit however long the input line
        // is.
        if (line.size() + part.size() > kMaxLineBytes) {
          skipping = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      take();
      line.clear();
      skipping = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line may lack a line feed. An overlong one has left line empty, so skipping is tested
  // as well.
  if (!line.empty() || skipping) take();
  return Ok();
}

void Store::appendLocked(Sample s, Time now) {
  auto it = series_.try_emplace(s.Key()).first;
  auto& list = it->second;
  list.push_back(std::move(s));
  Time oldest = now - retention_;
  size_t drop = 0;
  while (drop < list.size() && list[drop].Time < oldest) drop++;
  // The larger drop includes the expired samples: with 503 samples, 1 expired and a cap of 500,
  // drop goes from 1 to 3.
  if (list.size() - drop > cap_) drop = list.size() - cap_;
  if (drop > 0) list.erase(list.begin(), list.begin() + static_cast<ptrdiff_t>(drop));
  if (list.empty()) series_.erase(it);  // the sample was already past the retention
}

Result<void> Store::Add(std::vector<Sample> batch) {
  if (batch.empty()) return Ok();
  // A later sample of a key takes the earlier one's place.
  std::vector<Sample> unique;
  // Maps a key to its index in unique. For keys a, b, a the second a overwrites index 0, and
  // unique holds two samples.
  std::map<std::string, size_t, std::less<>> at;
  for (auto& s : batch) {
    auto key = s.Key();
    if (auto it = at.find(key); it != at.end()) {
      unique[it->second] = std::move(s);
    } else {
      at.emplace(std::move(key), unique.size());
      unique.push_back(std::move(s));
    }
  }
  std::lock_guard lock(mu_);
  Time now = opts_.clock->Now();
  // Samples are copied, not moved, because the file append below still needs them.
  for (const auto& s : unique) appendLocked(s, now);
  if (path_.empty()) return Ok();
  if (auto r = appendFileLocked(unique); !r) return r;
  // Runs with mu_ held, after the append succeeded. If the compaction below fails, Add returns
  // that error although the batch is stored and the event is out.
  opts_.hub->Publish("envmetrics");
  return compactCheckLocked();
}

Result<void> Store::appendFileLocked(const std::vector<Sample>& batch) {
  if (auto r = MkdirAll(DirName(path_), 0755); !r) return r;
  // Opened by path for every batch, because a compaction replaces the file and an old descriptor
  // would still point to the replaced one.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open " + path_, errno));
  Result<void> result = Ok();
  for (const auto& s : batch) {
    auto line = EncodeLine(s);
    if (!line) continue;
    line->push_back('\n');
    if (auto w = WriteAll(fd, *line, path_); !w) {
      result = w;
      break;
    }
    // Counts complete lines only; those written before a failure stay counted.
    file_lines_++;
  }
  if (::close(fd) != 0 && result) result = Fail(Error::FromErrno("close " + path_, errno));
  return result;
}

Result<void> Store::compactCheckLocked() {
  if (path_.empty() || !loaded_ || file_lines_ < next_compaction_) return Ok();
  if (auto r = compactLocked(); !r) {
    // Doubling the threshold puts off the next attempt, so a lasting failure does not cost a full
    // rewrite on every Add: after failing at 1000 lines, the next try comes at 2000.
    next_compaction_ = 2 * file_lines_;
    return r;
  }
  return Ok();
}

// Writes a temporary file beside the history and renames it over the old one, so the path holds
// either the old content or the complete new one.
Result<void> Store::compactLocked() {
  std::string dir = DirName(path_);
  if (auto r = MkdirAll(dir, 0755); !r) return r;
  // The pointers into series_ stay valid because the lock is held and nothing here changes the
  // lists.
  std::vector<const Sample*> all;
  for (const auto& [key, list] : series_) {
    for (const auto& s : list) all.push_back(&s);
  }
  // Time order matters for the next load, since appendLocked drops samples from the front of a
  // list.
  std::stable_sort(all.begin(), all.end(),
                   [](const Sample* a, const Sample* b) { return a->Time < b->Time; });

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    tmp = path_ + ".compact-" + std::to_string(RandomUint(1'000'000'000));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name that is already taken is worth another random try; other errors end the loop.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(Error::FromErrno("create " + tmp, errno));
  auto fail = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  std::string buf;
  buf.reserve(kWriteBuffer);
  int64_t written = 0;
  for (const Sample* s : all) {
    auto line = EncodeLine(*s);
    if (!line) continue;
    line->push_back('\n');
    // Flushing first keeps the lines in order, also when a line larger than the buffer is then
    // written directly.
    if (buf.size() + line->size() > kWriteBuffer && !buf.empty()) {
      if (auto w = WriteAll(fd, buf, tmp); !w) return fail(w.error());
      buf.clear();
    }
    if (line->size() > kWriteBuffer) {
      if (auto w = WriteAll(fd, *line, tmp); !w) return fail(w.error());
    } else {
      buf += *line;
    }
    written++;
  }
  if (auto w = WriteAll(fd, buf, tmp); !w) return fail(w.error());
  // The data must reach the disk before the rename, or a crash could leave the history name on
  // incomplete content.
  if (::fsync(fd) != 0) return fail(Error::FromErrno("sync " + tmp, errno));
  int closed = ::close(fd);
  // Cleared even if close failed, so that fail does not close the descriptor a second time.
  fd = -1;
  if (closed != 0) return fail(Error::FromErrno("close " + tmp, errno));
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    return fail(Error::FromErrno("rename " + tmp, errno));
  }
  file_lines_ = written;
  next_compaction_ = std::max<int64_t>(2 * static_cast<int64_t>(all.size()), kMinCompaction);
  return Ok();
}

std::vector<Sample> Store::Latest() const {
  std::vector<Sample> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(series_.size());
    for (const auto& [key, list] : series_) {
      if (!list.empty()) out.push_back(list.back());
    }
  }
  // The map is in key order already; environment and name come first in that order only
  // without escapes, so sort by the three explicitly.
  std::stable_sort(out.begin(), out.end(), [](const Sample& a, const Sample& b) {
    // Key order can differ from this: "a!" sorts before "a" in the map, because the bar that
    // follows "a" is greater than "!".
    if (a.Env != b.Env) return a.Env < b.Env;
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.Key() < b.Key();
  });
  return out;
}

std::vector<Sample> Store::Series(std::string_view env, std::string_view name,
                                  Duration span) const {
  std::vector<Sample> out;
  {
    std::lock_guard lock(mu_);
    Time from = opts_.clock->Now() - span;
    for (const auto& [key, list] : series_) {
      // All samples in a list share one key, so the first one speaks for the environment and name
      // of the whole list.
      if (list.empty() || list.front().Env != env || list.front().Name != name) continue;
      for (const auto& s : list) {
        if (s.Time >= from) out.push_back(s);
      }
    }
  }
  // The label sets were collected one after another; sorting the copies merges them by time and
  // needs no lock.
  std::stable_sort(out.begin(), out.end(),
                   [](const Sample& a, const Sample& b) { return a.Time < b.Time; });
  return out;
}

std::vector<std::string> Store::Envs() const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& [key, list] : series_) {
    if (!list.empty()) out.push_back(list.front().Env);
  }
  // std::unique removes only adjacent duplicates, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

int64_t Store::HistoryLines() const {
  std::lock_guard lock(mu_);
  return file_lines_;
}

// Stays 0 for a store without a file, which never compacts.
int64_t Store::NextCompaction() const {
  std::lock_guard lock(mu_);
  return next_compaction_;
}

}  // namespace vl::envmetrics
