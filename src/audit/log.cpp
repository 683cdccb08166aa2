/*
 * Appends audit entries to a file as JSON lines and reads the newest ones back. Log does its whole
 * job under State::mu: it completes and redacts the entry, writes it, rotates if the size is
 * reached, then hands it to the forwarder and the event hub. The descriptor is the on/off switch:
 * Log returns at once while fd is negative, so Init has to succeed first. TailFor holds the lock
 * just long enough to copy the path, then reads through descriptors of its own. The free functions
 * at the end pass their calls to the LogFile that ProcessLog returns.
 */
#include "audit/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "audit/forward.h"
#include "audit/redact.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "events/hub.h"

namespace vl::audit {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kDefaultMaxBytes = 64 << 20;
constexpr int kDefaultKeep = 5;
// The tenant filter runs after the read, so one tenant's records may be thinly spread; the larger
// window leaves more of them to find.
constexpr size_t kTenantWindow = 4 << 20;
constexpr size_t kWindow = 256 << 10;

}  // namespace

struct LogFile::State {
  std::mutex mu;
  std::string path;  // empty while the log is off
  int fd = -1;
  // Size of the open file: taken from fstat at opening, then raised by the bytes Log writes.
  // Appends made by others are not counted until the next open.
  int64_t written = 0;
  int64_t max_bytes = kDefaultMaxBytes;
  int keep = kDefaultKeep;
  // Log attempts no rotation before this moment.
  Time retry_after{};
  std::shared_ptr<Forwarder> forwarder;
  // Borrowed, so a clock passed in the options must outlive the log.
  const Clock* clock = &SystemClock();
};

namespace {

std::string Copy(const std::string& path, int n) { return path + "." + std::to_string(n); }

Result<int> OpenAppend(const std::string& path, int64_t* size) {
  // The mode applies when the file is created; an existing file keeps its own. O_CLOEXEC keeps the
  // descriptor out of programs started by exec.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  // If fstat fails the size counts as 0: the open still succeeds and rotation just comes later.
  struct stat st {};
  *size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  return fd;
}

// Renames, treating a missing source as done.
Result<void> ShiftOne(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT) return Ok();
  return Fail(Error::FromErrno("rename " + from + " " + to, errno));
}

// With keep = 3: removes .3, renames .2 to .3 and .1 to .2, then the log itself to .1. The first
// failure stops the sequence and leaves earlier renames in place; the gap is harmless to the next
// run because missing sources are accepted.
Result<void> Shift(const std::string& path, int keep) {
  if (::unlink(Copy(path, keep).c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::FromErrno("remove " + Copy(path, keep), errno));
  }
  // Highest number first: going upwards would rename .1 over .2 before .2 had moved.
  for (int n = keep - 1; n >= 1; n--) {
    if (auto r = ShiftOne(Copy(path, n), Copy(path, n + 1)); !r) return r;
  }
  return ShiftOne(path, Copy(path, 1));
}

// With the lock held.
Result<void> Rotate(LogFile::State& s) {
  if (s.fd < 0) {
    log::Printf("audit: closing log before rotation: %v", Error("the log file is not open"));
  } else if (::close(s.fd) != 0) {
    log::Printf("audit: closing log before rotation: %v",
                Error::FromErrno("close " + s.path, errno));
  }
  // Cleared even if close reported an error, so the old number is not used again and a failed
  // reopen leaves nothing to write to.
  s.fd = -1;
  if (auto shifted = Shift(s.path, s.keep); !shifted) {
    // Without this pause each further record over the limit would repeat the close, shift and
    // reopen.
    s.retry_after = s.clock->Now() + 60s;
    int64_t size = 0;
    auto fd = OpenAppend(s.path, &size);
    if (!fd) return Fail(Errorf("%v; reopening the log: %v", shifted.error(), fd.error()));
    s.fd = *fd;
    s.written = size;
    // The error is returned although the log is open again; Log tells the two outcomes apart by
    // s.fd.
    return shifted;
  }
  int64_t size = 0;
  auto fd = OpenAppend(s.path, &size);
  if (!fd) return Fail(fd.error());
  s.fd = *fd;
  s.written = size;
  return Ok();
}

// The last `want` bytes of a file and its size; nullopt when it cannot be read.
std::optional<std::pair<std::string, int64_t>> ReadTail(const std::string& path, size_t want) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  int64_t size = st.st_size;
  // For size 1000 and want 300, n is 300 and reading starts at offset 700.
  size_t n = static_cast<size_t>(std::min<int64_t>(size, static_cast<int64_t>(want)));
  std::string buf(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t k =
        ::pread(fd, buf.data() + got, n - got,
                static_cast<off_t>(size - static_cast<int64_t>(n) + static_cast<int64_t>(got)));
    if (k < 0 && errno == EINTR) continue;
    // Zero means the file became shorter than fstat said; the incomplete buffer is then rejected
    // below.
    if (k <= 0) break;
    got += static_cast<size_t>(k);
  }
  ::close(fd);
  if (got < n) return std::nullopt;
  return std::make_pair(std::move(buf), size);
}

}  // namespace

LogFile::LogFile(LogOptions options) : s_(std::make_unique<State>()) {
  if (options.clock != nullptr) s_->clock = options.clock;
}

LogFile::~LogFile() {
  if (s_->fd >= 0) ::close(s_->fd);
}

LogFile& ProcessLog() {
  static LogFile* log = new LogFile();  // lives to the end of the process
  return *log;
}

Result<void> LogFile::Init(const std::string& path) {
  auto& s = *s_;
  std::lock_guard lock(s.mu);
  // The old log is dropped before anything that can fail. Rotation settings and the forwarder
  // carry over to the new file.
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.path.clear();
  if (path.empty() || path == "off") return Ok();
  std::string dir = DirName(path);
  if (!dir.empty() && dir != ".") {
    if (auto r = MkdirAll(dir, 0755); !r) return r;
  }
  int64_t size = 0;
  auto fd = OpenAppend(path, &size);
  if (!fd) return Fail(fd.error());
  s.fd = *fd;
  s.path = path;
  s.written = size;
  // A pause earned by the previous file must not delay rotation of this one.
  s.retry_after = Time{};
  return Ok();
}

void LogFile::SetRotation(int64_t max_bytes, int keep) {
  auto& s = *s_;
  std::lock_guard lock(s.mu);
  s.max_bytes = max_bytes;
  // Shift moves the log to .1 whatever keep is, so one copy is the least it can manage. Lowering
  // keep does not delete copies already numbered above it.
  s.keep = std::max(keep, 1);
}

void LogFile::SetForwarder(std::shared_ptr<Forwarder> forwarder) {
  auto& s = *s_;
  std::lock_guard lock(s.mu);
  // The previous forwarder is released under the lock, so if this was its last reference, its
  // destructor must not call back into this log.
  s.forwarder = std::move(forwarder);
}

bool LogFile::Enabled() {
  auto& s = *s_;
  std::lock_guard lock(s.mu);
  return s.fd >= 0;
}

void LogFile::Log(Entry e) {
  auto& s = *s_;
  std::lock_guard lock(s.mu);
  if (s.fd < 0) return;
  Time now = s.clock->Now();
  if (e.Time.empty()) {
    // Rounds down to whole seconds: 09:30:00.75 is recorded as 09:30:00.
    e.Time = FormatRFC3339NanoUTC(std::chrono::floor<std::chrono::seconds>(now));
  }
  if (e.Result.empty()) e.Result = "ok";
  // Callers redact their details; doing it again here keeps a forgotten one from carrying a
  // secret into the file, the collector and the browser.
  e.Detail = Redact(e.Detail);
  // Built once, after the defaults and redaction, so the file and the hub carry the same record.
  json::Value v = json::ToValue(e);
  std::string line = json::Write(v) + "\n";
  ssize_t n = ::write(s.fd, line.data(), line.size());
  if (n < 0) {
    log::Printf("audit: write failed: %v", Error::FromErrno("write " + s.path, errno));
  } else {
    s.written += n;
    if (static_cast<size_t>(n) < line.size()) {
      log::Printf("audit: write failed: %v", Error("short write to " + s.path));
    }
  }
  // Checked after the write, so a file can pass the limit by part of its last record: at 90 of 100
  // bytes, a 120-byte line makes 210 and then rotates.
  if (s.max_bytes >= 1 && s.written >= s.max_bytes && now >= s.retry_after) {
    if (auto r = Rotate(s); !r) {
      if (s.fd >= 0) {
        log::Printf("audit: rotation failed, still writing to %s and retrying shortly: %v", s.path,
                    r.error());
      } else {
        log::Printf("audit: rotation failed, auditing to file is now off: %v", r.error());
      }
    }
  }
  // Reached even when the write or the rotation failed, so those records still go to the forwarder
  // and the hub.
  if (s.forwarder) s.forwarder->Enqueue(e);
  events::Publish("audit", std::move(v));
}

std::vector<Entry> LogFile::TailFor(std::string_view tenant, int n) {
  std::string path;
  {
    auto& s = *s_;
    std::lock_guard lock(s.mu);
    path = s.path;
  }
  if (path.empty() || n < 1) return {};
  size_t window = tenant.empty() ? kWindow : kTenantWindow;
  auto current = ReadTail(path, window);
  if (!current) return {};
  std::string data = std::move(current->first);
  bool inside = current->second > static_cast<int64_t>(window);
  // Room is left when the whole current file fitted. With a 262144-byte window and 62144 bytes
  // read, up to 200000 more come from copy 1 and go in front, keeping the order oldest first.
  if (!inside && data.size() < window) {
    if (auto older = ReadTail(Copy(path, 1), window - data.size()); older && older->second > 0) {
      inside = older->second > static_cast<int64_t>(window - data.size());
      data = older->first + data;
    }
  }
  std::vector<std::string> lines = Split(data, "\n");
  // A read that started inside a file begins with a piece of a line.
  if (inside && !lines.empty()) lines.erase(lines.begin());
  std::vector<Entry> out;
  for (const auto& line : lines) {
    if (TrimSpace(line).empty()) continue;
    Entry e;
    if (!json::Unmarshal(line, e) || e.Action.empty()) continue;
    if (!tenant.empty() && e.Tenant != tenant) continue;
    out.push_back(std::move(e));
  }
  // The limit applies after filtering: of 10 matches with n = 3, the first 7 go. Fewer than n come
  // back when the window holds fewer.
  if (out.size() > static_cast<size_t>(n)) out.erase(out.begin(), out.end() - n);
  return out;
}

Result<void> Init(const std::string& path) { return ProcessLog().Init(path); }
void SetRotation(int64_t max_bytes, int keep) { ProcessLog().SetRotation(max_bytes, keep); }
void SetForwarder(std::shared_ptr<Forwarder> forwarder) {
  ProcessLog().SetForwarder(std::move(forwarder));
}
bool Enabled() { return ProcessLog().Enabled(); }
void Log(Entry e) { ProcessLog().Log(std::move(e)); }
std::vector<Entry> TailFor(std::string_view tenant, int n) {
  return ProcessLog().TailFor(tenant, n);
}

}  // namespace vl::audit
