/*
 * Queues markers in memory by file path, appends them in batches to JSON Lines files, and reads a
 * file back to page through, look up or delete its markers. A change to a marker already on disk
 * is appended as a further line with the same id, and the last line for an id wins on reading.
 * fileMu_ guards the files and mu_ the queue; flushLocked takes mu_ while its caller holds
 * fileMu_, so the two must not be taken in the opposite order. Listing, finding and removing flush
 * first, so that queued markers count too.
 */
#include "api/modules/memory/memwatch_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/files.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/strings.h"

namespace vl::modules::memory {

using memwatch::Marker;

namespace {
// A line above this size fails the whole read, while a malformed line is only skipped.
constexpr size_t kMaxLine = 1 << 20;
constexpr int kMaxPage = 500;
constexpr int kCompactLines = 256;
}  // namespace

std::string DefaultEventsDir() {
  const char* raw = std::getenv("VL_MEMWATCH_EVENTS_DIR");
  std::string v(TrimSpace(raw == nullptr ? "" : raw));
  return v.empty() ? "logs/memwatch-events" : v;
}

// Works on bytes, so a two-byte UTF-8 character becomes two underscores. "shop/prod" gives
// "shop_prod", and an empty text stays empty.
std::string mwCleanName(std::string_view s) {
  std::string out;
  for (char c : s) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    out += keep ? c : '_';
    if (out.size() == 64) break;
  }
  return out;
}

bool mwNewerFirst(const Marker& a, const Marker& b) {
  if (a.At != b.At) return a.At > b.At;
  return a.ID > b.ID;
}

mwJournal::mwJournal(std::function<std::string()> dir, bool start_flusher)
    : dir_(std::move(dir)), start_flusher_(start_flusher) {}

// The stop request also ends the one-second wait, so the join waits at most for a flush under way.
// It has to finish before the queue and mutexes the task uses are destroyed.
mwJournal::~mwJournal() {
  if (flusher_.joinable()) {
    flusher_.request_stop();
    flusher_.join();
  }
}

std::string mwJournal::path(std::string_view scope, std::string_view env_id) const {
  std::string folder(TrimSpace(scope));
  folder = folder.empty() ? "local" : mwCleanName(folder);
  // The hash of the id before cleaning keeps ids that clean alike (a/b, a?b) apart.
  std::string file = mwCleanName(env_id) + "-" + Sha256Hex(env_id).substr(0, 8) + ".jsonl";
  return JoinPath(JoinPath(dir_(), folder), file);
}

// The path is made before mu_ is taken and becomes the queue key, so a later change of the root
// does not move markers already queued.
void mwJournal::put(std::string_view scope, std::string_view env_id, const Marker& m) {
  const std::string p = path(scope, env_id);
  {
    std::lock_guard lock(mu_);
    pending& q = pending_[p];
    if (auto it = q.byID.find(m.ID); it != q.byID.end()) {
      // Replacing in place keeps the indexes in byID valid and leaves one line per id in the
      // batch.
      q.list[it->second] = m;
    } else {
      q.byID[m.ID] = q.list.size();
      q.list.push_back(m);
    }
  }
  if (!start_flusher_) return;
  std::call_once(start_, [this] {
    flusher_ = std::jthread([this](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      while (!stop.stop_requested()) {
        std::unique_lock lock(m);
        // The predicate is constantly false, so the wait returns false on timeout and on stop
        // alike; the check after it tells the two apart.
        if (cv.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; })) break;
        if (stop.stop_requested()) break;
        flush();
      }
    });
  });
}

namespace {

Result<void> mwAppend(const std::string& path, const std::vector<Marker>& batch) {
  if (auto ok = MkdirAll(DirName(path), 0755); !ok) return ok;
  std::string lines;
  for (const auto& m : batch) lines += json::Marshal(m) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  std::optional<Error> err;
  size_t off = 0;
  // write may take only part of the data: if 10 of 25 bytes go out, the next call sends the other
  // 15 from offset 10. An interrupted call is repeated.
  while (off < lines.size()) {
    ssize_t n = ::write(fd, lines.data() + off, lines.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::FromErrno("write " + path, errno);
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !err) err = Error::FromErrno("close " + path, errno);
  if (err) return Fail(*err);
  return Ok();
}

// Rewrites the file oldest first from markers ordered newest first, through a temporary file.
Result<void> mwCompact(const std::string& path, const std::vector<Marker>& newest_first) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("create " + tmp, errno));
  std::string text;
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
    text += json::Marshal(*it) + "\n";
  }
  std::optional<Error> err;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::FromErrno("write " + tmp, errno);
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !err) err = Error::FromErrno("close " + tmp, errno);
  // The rename comes only after all bytes are written and the file is closed, so an earlier
  // failure leaves the old journal as it was.
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = Error::FromErrno("rename " + tmp, errno);
  }
  if (err) {
    ::unlink(tmp.c_str());
    return Fail(*err);
  }
  return Ok();
}

}  // namespace

// A missing file reads as an empty journal, not as an error. Lines for m1, m2 and m1 again give
// two markers, the newer m1 in first place, and a line count of 3.
Result<mwReadResult> mwRead(const std::string& path) {
  mwReadResult out;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (!PathExists(path)) return out;
    return Fail(Error::FromErrno("open " + path, errno));
  }
  std::map<std::string, size_t> at;
  std::string line;
  while (std::getline(in, line)) {
    out.lines++;
    if (line.size() > kMaxLine) {
      return Fail(Error("reading " + path + ": a line is longer than 1 MiB"));
    }
    Marker m;
    if (!json::Unmarshal(line, m) || m.ID.empty()) continue;
    if (auto it = at.find(m.ID); it != at.end()) {
      out.markers[it->second] = std::move(m);
    } else {
      at[m.ID] = out.markers.size();
      out.markers.push_back(std::move(m));
    }
  }
  return out;
}

// The caller must hold fileMu_. The swap keeps mu_ only for a moment, so put does not wait for the
// writes. A batch that fails goes back to the queue, and its error is returned under its path.
std::map<std::string, Error> mwJournal::flushLocked() {
  std::map<std::string, pending> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(pending_);
  }
  std::map<std::string, Error> errs;
  for (auto& [p, q] : taken) {
    if (auto ok = mwAppend(p, q.list); !ok) {
      log::Printf("memwatch: could not keep %d event(s) in %s: %v", static_cast<int>(q.list.size()),
                  p, ok.error());
      requeue(p, std::move(q.list));
      errs.emplace(p, ok.error());
    }
  }
  return errs;
}

void mwJournal::requeue(const std::string& p, std::vector<Marker> batch) {
  std::lock_guard lock(mu_);
  pending& q = pending_[p];
  // A copy queued since the swap is newer and wins.
  for (auto& m : batch) {
    if (q.byID.contains(m.ID)) continue;
    q.byID[m.ID] = q.list.size();
    q.list.push_back(std::move(m));
  }
}

void mwJournal::flush() {
  std::lock_guard lock(fileMu_);
  flushLocked();
}

Result<mwJournal::page> mwJournal::list(std::string_view scope, std::string_view env_id,
                                        int64_t before_at, std::string_view before_id, int limit) {
  std::lock_guard lock(fileMu_);
  flushLocked();
  const std::string p = path(scope, env_id);
  auto read = mwRead(p);
  if (!read) return Fail(read.error());
  std::vector<Marker> all = std::move(read->markers);
  std::sort(all.begin(), all.end(), mwNewerFirst);
  // 300 lines for 100 markers are rewritten, since 300 > 200; 300 lines for 200 markers are not. A
  // failure is only logged, because the page is built from memory.
  if (read->lines >= kCompactLines && read->lines > 2 * static_cast<int>(all.size())) {
    if (auto ok = mwCompact(p, all); !ok) {
      log::Printf("memwatch: could not compact %s: %v", p, ok.error());
    }
  }
  size_t start = 0;
  if (before_at > 0) {
    // The cursor is compared by value, so paging goes on even if the marker it came from has been
    // removed. After (100, "m-7"), a marker "m-6" with time 100 comes next.
    while (start < all.size() && !(all[start].At < before_at ||
                                   (all[start].At == before_at && all[start].ID < before_id))) {
      start++;
    }
  }
  // An out-of-range limit becomes the maximum rather than the nearest bound: 0, -1 and 501 all
  // give 500.
  if (limit < 1 || limit > kMaxPage) limit = kMaxPage;
  page out;
  for (size_t i = start; i < all.size() && out.markers.size() < static_cast<size_t>(limit); ++i) {
    out.markers.push_back(all[i]);
  }
  out.more = start + out.markers.size() < all.size();
  return out;
}

Result<std::vector<Marker>> mwJournal::find(std::string_view scope, std::string_view env_id,
                                            const std::vector<std::string>& ids) {
  std::lock_guard lock(fileMu_);
  flushLocked();
  auto read = mwRead(path(scope, env_id));
  if (!read) return Fail(read.error());
  std::vector<Marker> out;
  for (auto& m : read->markers) {
    if (std::find(ids.begin(), ids.end(), m.ID) != ids.end()) out.push_back(std::move(m));
  }
  return out;
}

Result<int> mwJournal::remove(std::string_view scope, std::string_view env_id,
                              const std::function<bool(const Marker&)>& test) {
  std::lock_guard lock(fileMu_);
  const std::string p = path(scope, env_id);
  auto errs = flushLocked();
  // If this file's queued markers could not be written, removal stops: a later flush would bring
  // back markers the test never saw. Errors for other files do not matter here.
  if (auto it = errs.find(p); it != errs.end()) return Fail(it->second);
  auto read = mwRead(p);
  if (!read) return Fail(read.error());
  std::vector<Marker> kept;
  for (auto& m : read->markers) {
    if (!test(m)) kept.push_back(std::move(m));
  }
  // Moving markers into kept empties the elements but not the vector, so its size is still the
  // number read.
  const int removed = static_cast<int>(read->markers.size() - kept.size());
  if (removed == 0) return 0;
  if (!kept.empty()) {
    std::sort(kept.begin(), kept.end(), mwNewerFirst);
    if (auto ok = mwCompact(p, kept); !ok) return Fail(ok.error());
  } else if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::FromErrno("remove " + p, errno));
  }
  return removed;
}

}  // namespace vl::modules::memory
