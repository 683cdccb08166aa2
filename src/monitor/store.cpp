/*
 * Keeps the check history in memory, with a file of one JSON object per line behind it. NewStore
 * replays that file through record, the same step that Append uses for live results, so failure
 * counts and incidents are derived again rather than stored. The file is then rewritten with just
 * the retained results and opened for appending. A mutex guards the public calls; record, rewrite,
 * reopen and closeFile do not lock and expect the caller to hold it or to be the sole owner.
 */
#include "monitor/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/timefmt.h"

namespace vl::monitor {
namespace {

using namespace std::chrono_literals;

// One MiB. A longer line makes loading fail, unlike an undecodable one, which is skipped.
constexpr size_t kMaxLine = 1 << 20;

// Used when the caller supplies no open_append. The descriptor passes to the caller, and O_APPEND
// puts each write at the current end of the file.
vl::Result<int> OpenAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  return fd;
}

// write may take only part of the data, so the loop goes on with the rest, and repeats a call that
// a signal interrupted.
vl::Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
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

std::string Line(const Result& r) { return json::Write(JsonEncode(r)) + "\n"; }

// The zone offset that a valid RFC 3339 text ends with, in seconds east of UTC ("Z": 0).
int OffsetOf(std::string_view text) {
  if (text.size() < 6) return 0;
  std::string_view tail = text.substr(text.size() - 6);
  // A text in "Z" ends like "04:05Z", which starts with a digit and so gives 0.
  if ((tail[0] != '+' && tail[0] != '-') || tail[3] != ':') return 0;
  auto digits = [&](size_t i) { return (tail[i] - '0') * 10 + (tail[i + 1] - '0'); };
  // For "+02:30" this is 2 * 3600 + 30 * 60 = 9000.
  int off = digits(1) * 3600 + digits(4) * 60;
  return tail[0] == '-' ? -off : off;
}

// RFC 3339 with up to nine fractional digits in the given offset ("Z" for 0).
std::string FormatAtOffset(vl::Time t, int offset) {
  if (offset == 0 || IsZero(t)) return FormatRFC3339NanoUTC(t);
  // Shifting the instant first makes the UTC formatter print local clock time: 12:00 UTC at offset
  // 9000 becomes 14:30, and "+02:30" replaces the "Z".
  std::string text = FormatRFC3339NanoUTC(t + std::chrono::seconds(offset));
  text.pop_back();  // the "Z"
  int abs = offset < 0 ? -offset : offset;
  return text + (offset < 0 ? "-" : "+") + Sprintf("%02d:%02d", abs / 3600, abs / 60 % 60);
}

vl::Result<void> DecodeTime(const json::Object& o, std::string_view key, vl::Time& out,
                            int* offset = nullptr) {
  const json::Value* v = json::detail::FindMember(o, key);
  // A missing or null time is no error and leaves the output as it was.
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(json::detail::TypeError(*v, "time", key));
  std::string_view text = v->get_string();
  auto t = ParseRFC3339(text);
  if (!t) return Fail(t.error());
  out = *t;
  // Kept so that JsonEncode can write the time back at the offset it was read with.
  if (offset) *offset = OffsetOf(text);
  return Ok();
}

template <class T>
vl::Result<void> DecodeMember(const json::Object& o, std::string_view key, T& out) {
  const json::Value* v = json::detail::FindMember(o, key);
  // Absent members keep their value, which lets JsonEncode leave out empty ones.
  if (!v) return Ok();
  return json::FromValue(*v, out);
}

}  // namespace

json::Value JsonEncode(const Result& r) {
  json::Object o;
  o["time"] = FormatAtOffset(r.Time, r.TimeOffset);
  o["target"] = r.Target;
  o["up"] = r.Up;
  o["latencyMs"] = r.LatencyMs;
  if (r.Status != 0) o["status"] = r.Status;
  if (!r.Error.empty()) o["error"] = r.Error;
  if (!r.Engine.empty()) o["engine"] = r.Engine;
  if (!r.Class.empty()) o["class"] = r.Class;
  if (r.Suspect) o["suspect"] = true;
  return o;
}

vl::Result<void> JsonDecode(const json::Value& v, Result& r) {
  if (!v.is_object()) return Fail(json::detail::TypeError(v, "object", ""));
  const auto& o = v.get_object();
  // All members are decoded before the first error is looked at, so on failure the result may be
  // partly filled and should be dropped, as NewStore does.
  for (auto res : {DecodeTime(o, "time", r.Time, &r.TimeOffset),
                   DecodeMember(o, "target", r.Target), DecodeMember(o, "up", r.Up),
                   DecodeMember(o, "latencyMs", r.LatencyMs), DecodeMember(o, "status", r.Status),
                   DecodeMember(o, "error", r.Error), DecodeMember(o, "engine", r.Engine),
                   DecodeMember(o, "class", r.Class), DecodeMember(o, "suspect", r.Suspect)}) {
    if (!res) return res;
  }
  return Ok();
}

json::Value JsonEncode(const Incident& i) {
  json::Object o;
  o["target"] = i.Target;
  o["start"] = FormatRFC3339NanoUTC(i.Start);
  // An end is written only for an incident that is over.
  if (!i.Ongoing && !IsZero(i.End)) o["end"] = FormatRFC3339NanoUTC(i.End);
  o["ongoing"] = i.Ongoing;
  o["checks"] = i.Checks;
  if (!i.LastError.empty()) o["lastError"] = i.LastError;
  return o;
}

vl::Result<void> JsonDecode(const json::Value& v, Incident& i) {
  if (!v.is_object()) return Fail(json::detail::TypeError(v, "object", ""));
  const auto& o = v.get_object();
  for (auto res :
       {DecodeMember(o, "target", i.Target), DecodeTime(o, "start", i.Start),
        DecodeTime(o, "end", i.End), DecodeMember(o, "ongoing", i.Ongoing),
        DecodeMember(o, "checks", i.Checks), DecodeMember(o, "lastError", i.LastError)}) {
    if (!res) return res;
  }
  return Ok();
}

// Zero or negative settings fall back to 30 days and 2 failures. The clock is kept by pointer, so
// one passed in must outlive the store.
vl::Result<std::shared_ptr<Store>> NewStore(const std::string& path, int retention_days,
                                            int failure_threshold, const Clock* clock,
                                            StoreFiles files) {
  std::shared_ptr<Store> s(new Store());
  s->path_ = path;
  s->retention_ = std::chrono::hours(24) * (retention_days > 0 ? retention_days : 30);
  s->threshold_ = failure_threshold > 0 ? failure_threshold : 2;
  s->clock_ = clock ? clock : &SystemClock();
  s->files_ = std::move(files);
  if (!s->files_.open_append) s->files_.open_append = OpenAppend;

  // Loading rebuilds results, failure counts and incidents; lines too old, nameless or
  // undecodable are skipped.
  if (std::FILE* f = std::fopen(path.c_str(), "rbe")) {
    vl::Time cutoff = s->clock_->Now() - s->retention_;
    std::optional<Error> read_error;
    char* raw = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = ::getline(&raw, &cap, f)) >= 0) {
      std::string_view line(raw, static_cast<size_t>(n));
      if (line.ends_with('\n')) line.remove_suffix(1);
      if (line.size() > kMaxLine) {
        read_error = Error(Sprintf("reading %s: a line is longer than %d bytes", path, kMaxLine));
        break;
      }
      if (line.ends_with('\r')) line.remove_suffix(1);
      Result r;
      auto v = json::Parse(line);
      if (!v || !JsonDecode(*v, r) || r.Target.empty() || r.Time < cutoff) continue;
      // Uses record, not Append, because the line is already in the file.
      s->record(r);
    }
    std::free(raw);
    // getline returns -1 both at the end of the file and on an error; ferror tells them apart.
    if (!read_error && std::ferror(f)) read_error = Error::FromErrno("read " + path, errno);
    std::fclose(f);
    // Must return before the rewrite, which would replace the file with only the part read so far.
    if (read_error) return Fail(*read_error);
  } else if (errno != ENOENT) {
    // A file that does not exist is a first start and skips this; any other open error stops here.
    return Fail(Error::FromErrno("open " + path, errno));
  }

  // Failure is tolerable because rewrite replaces the old file only as its last step.
  if (auto r = s->rewrite(); !r) {
    log::Printf("monitor: history file not compacted (%v); continuing with the loaded history",
                r.error());
  }
  // Must follow the rewrite: a descriptor opened earlier would still point to the file that the
  // rename replaced.
  if (auto r = s->reopen(); !r) return Fail(r.error());
  return s;
}

Store::~Store() { closeFile(); }

void Store::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 prevents a second close and tells Append that there is no file.
  fd_ = -1;
}

// Does not close a descriptor already held, so closeFile has to come first.
vl::Result<void> Store::reopen() {
  auto fd = files_.open_append(path_);
  if (!fd) return Fail(fd.error());
  fd_ = *fd;
  return Ok();
}

// Adds one result, trims that target's history, then moves its failure count and incident. The
// returned change holds a copy of an incident only if this result opened or closed it.
Store::Change Store::record(const Result& r) {
  Change change;
  TargetState& st = targets_[r.Target];
  st.results.push_back(r);
  vl::Time cutoff = clock_->Now() - retention_;
  // Drops the leading results up to the first one still within retention, which presumes they
  // arrive roughly in time order. If none is recent enough, all go, even the new one.
  auto keep = std::find_if(st.results.begin(), st.results.end(),
                           [&](const Result& x) { return !(x.Time < cutoff); });
  st.results.erase(st.results.begin(), keep);
  if (st.results.size() > kMaxResultsPerTarget) {
    st.results.erase(
        st.results.begin(),
        st.results.begin() + static_cast<ptrdiff_t>(st.results.size() - kMaxResultsPerTarget));
  }
  auto open_incident = [&]() -> Incident* {
    // Searches from the newest incident backwards.
    for (auto it = incidents_.rbegin(); it != incidents_.rend(); ++it) {
      if (it->Target == r.Target && it->Ongoing) return &*it;
    }
    return nullptr;
  };
  if (!r.Up && r.Suspect) {
    // Unmeasurable: not downtime, and no proof of health either.
    st.last_error = r.Error;
  } else if (r.Up) {
    // One success ends the run of failures, whereas a suspect result leaves the count alone: fail,
    // suspect, fail still reaches a threshold of 2.
    st.failures = 0;
    st.first_failure = {};
    if (Incident* inc = open_incident()) {
      inc->End = r.Time;
      inc->Ongoing = false;
      change.closed = *inc;
    }
  } else {
    st.failures++;
    st.last_error = r.Error;
    if (IsZero(st.first_failure)) st.first_failure = r.Time;
    if (Incident* inc = open_incident()) {
      inc->Checks++;
      inc->LastError = r.Error;
    } else if (st.failures >= threshold_) {
      Incident n;
      n.Target = r.Target;
      // The incident starts at the first failure, not at the one that reached the threshold. With
      // threshold 2 and failures at 10:00 and 10:01, it opens on the second with start 10:00 and 2
      // checks.
      n.Start = st.first_failure;
      n.Ongoing = true;
      n.Checks = st.failures;
      n.LastError = r.Error;
      incidents_.push_back(n);
      change.opened = n;
    }
  }
  return change;
}

Store::Change Store::Append(const Result& r) {
  std::lock_guard lock(mu_);
  Change change = record(r);
  // Without an open file the result lives in memory only. A failed write is logged, and the caller
  // still gets the change.
  if (fd_ >= 0) {
    if (auto w = WriteAll(fd_, Line(r), path_); !w) {
      log::Printf("monitor: history write failed: %v", w.error());
    }
  }
  return change;
}

// Suspect failures are left out of the percentage: 3 up, 1 down and 1 suspect give Counted 4,
// Skipped 1 and 75 percent. With nothing counted, Percent keeps its initial value.
UptimeFigures Store::UptimeDetail(const std::string& target, Duration window) const {
  std::lock_guard lock(mu_);
  UptimeFigures f;
  auto it = targets_.find(target);
  if (it == targets_.end()) return f;
  vl::Time since = clock_->Now() - window;
  int up = 0;
  for (const auto& r : it->second.results) {
    if (r.Time < since) continue;
    if (r.Suspect && !r.Up) {
      f.Skipped++;
      continue;
    }
    f.Counted++;
    if (r.Up) up++;
  }
  if (f.Counted > 0) f.Percent = 100.0 * up / f.Counted;
  return f;
}

std::vector<Result> Store::Series(const std::string& target, int n) const {
  std::lock_guard lock(mu_);
  auto it = targets_.find(target);
  if (it == targets_.end() || n <= 0) return {};
  const auto& all = it->second.results;
  // Start of the last n results, oldest first: with 5 stored and n = 3 it is 2.
  size_t from = all.size() > static_cast<size_t>(n) ? all.size() - static_cast<size_t>(n) : 0;
  return std::vector<Result>(all.begin() + static_cast<ptrdiff_t>(from), all.end());
}

std::optional<Result> Store::Last(const std::string& target) const {
  std::lock_guard lock(mu_);
  auto it = targets_.find(target);
  if (it == targets_.end() || it->second.results.empty()) return std::nullopt;
  // The result recorded last, whatever its time says.
  return it->second.results.back();
}

// Copies under the lock and sorts outside it, so that sorting does not hold up Append. A limit of
// zero or less returns everything.
std::vector<Incident> Store::Incidents(int limit) const {
  std::vector<Incident> out;
  {
    std::lock_guard lock(mu_);
    out = incidents_;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Incident& a, const Incident& b) { return a.Start > b.Start; });
  if (limit > 0 && out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

// Writes the retained results to a temporary file beside the real one and renames it into place,
// so a failure on the way leaves the old history as it was.
vl::Result<void> Store::rewrite() {
  std::string dir = DirName(path_);
  if (!dir.empty() && dir != ".") {
    if (auto r = MkdirAll(dir, 0755); !r) return r;
  }
  std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open " + tmp, errno));
  // Pointers into targets_ avoid copying the results, and hold only while nothing is recorded.
  std::vector<const Result*> all;
  for (const auto& [name, st] : targets_) {
    for (const auto& r : st.results) all.push_back(&r);
  }
  // Merges the per-target lists into one time order for the next load; the stable sort keeps a
  // target's results with equal times in sequence.
  std::stable_sort(all.begin(), all.end(),
                   [](const Result* a, const Result* b) { return a->Time < b->Time; });
  std::string buf;
  buf.reserve(4096);
  vl::Result<void> written = Ok();
  for (const Result* r : all) {
    std::string line = Line(*r);
    // Flushes before the buffer would pass 4096 bytes: 4000 held plus a line of 200 writes the
    // 4000 first. A longer line goes into an empty buffer whole.
    if (buf.size() + line.size() > 4096 && !buf.empty()) {
      written = WriteAll(fd, buf, tmp);
      buf.clear();
      if (!written) break;
    }
    buf += line;
  }
  if (written && !buf.empty()) written = WriteAll(fd, buf, tmp);
  // A close error also counts as a failed write, but does not hide an earlier one.
  if (::close(fd) != 0 && written) written = Fail(Error::FromErrno("close " + tmp, errno));
  if (!written) return written;
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    return Fail(Error::FromErrno("rename " + tmp + " " + path_, errno));
  }
  return Ok();
}

// The file is reopened even if the rewrite failed, so that appending goes on in the old file. If
// reopening fails, later results stay in memory only.
vl::Result<void> Store::Compact() {
  std::lock_guard lock(mu_);
  closeFile();
  auto compacted = rewrite();
  auto reopened = reopen();
  if (compacted && reopened) return Ok();
  if (!compacted && reopened) {
    return Fail(Error::WithCause(Sprintf("monitor: compaction failed: %v", compacted.error()),
                                 compacted.error()));
  }
  if (compacted) return Fail(reopened.error());
  return Fail(Error::WithCause(
      Sprintf("monitor: compaction failed: %v (and the history could not be reopened: %v)",
              compacted.error(), reopened.error()),
      compacted.error()));
}

// Queries still work afterwards, and Append goes on recording in memory.
void Store::Close() {
  std::lock_guard lock(mu_);
  closeFile();
}

}  // namespace vl::monitor
