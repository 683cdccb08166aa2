/*
 * Appends log blocks to a size-limited file, shifts full files to numbered generations, and leaves
 * a report when the process dies. Init opens the process's file and installs a sink, so each
 * logger line goes through WriteLine to WriteLocked, which calls Rotate first when the block would
 * pass the limit. The public methods take the mutex in State, while Rotate and WriteLocked expect
 * it to be held already. The crash log is separate: InitCrashLog stores a descriptor in a global,
 * which the signal and terminate handlers write to directly without taking the mutex.
 */
#include "serverlog/serverlog.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/timefmt.h"

namespace vl::serverlog {

struct RotatingFile::State {
  std::mutex mu;
  std::string path;
  // -1 means no file is open; WriteLocked then drops the block and counts it as written.
  int fd = -1;
  // Bytes in the live file, tracked here so that a write needs no stat call.
  int64_t size = 0;
  int64_t max_bytes = 16777216;
  int keep = 3;
  // No rotation is tried before this time; the zero value set by Open and Reset means no delay.
  Time retry_after{};
  bool console = true;
  const Clock* clock = &SystemClock();
};

namespace {

using State = RotatingFile::State;

Result<int> OpenAppend(const std::string& path) {
  // O_APPEND puts each write at the end of the file, and O_CLOEXEC keeps the descriptor out of
  // programs started with exec. The mode applies only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  return fd;
}

Result<void> RenameIfExists(const std::string& from, const std::string& to) {
  // A missing source is normal: until enough rotations have happened, the higher generations don't
  // exist yet.
  if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::FromErrno("rename " + from + " " + to, errno));
  }
  return Ok();
}

// Under the lock.
Result<void> Rotate(State& s) {
  ::close(s.fd);
  // Marked closed at once, so that a failed reopen below doesn't leave the old number behind;
  // WriteLocked tests for this.
  s.fd = -1;
  Result<void> shift = Ok();
  std::string oldest = Sprintf("%s.%d", s.path, s.keep);
  if (::unlink(oldest.c_str()) != 0 && errno != ENOENT) {
    shift = Fail(Error::FromErrno("remove " + oldest, errno));
  }
  // Runs from the oldest down so that no rename overwrites a generation still to be moved. With
  // keep = 3, ".3" is removed, then ".2" becomes ".3", ".1" becomes ".2", and last the live file
  // becomes ".1". With keep = 1 the loop doesn't run. The first failure stops the shift.
  for (int n = s.keep - 1; shift && n >= 1; n--) {
    shift = RenameIfExists(Sprintf("%s.%d", s.path, n), Sprintf("%s.%d", s.path, n + 1));
  }
  if (shift) shift = RenameIfExists(s.path, s.path + ".1");
  if (shift) {
    auto fd = OpenAppend(s.path);
    if (!fd) return Fail(fd.error());
    s.fd = *fd;
    s.size = 0;
    return Ok();
  }
  // The shift failed (a generation held open elsewhere): keep writing to the live file and do
  // not try again for a minute.
  s.retry_after = s.clock->Now() + std::chrono::seconds(60);
  auto fd = OpenAppend(s.path);
  if (!fd) return Fail(Sprintf("%v; reopening the log: %v", shift.error(), fd.error()));
  s.fd = *fd;
  struct stat st;
  // The reopened file usually still has its old content, so the size is read back instead of
  // starting at 0.
  s.size = ::fstat(s.fd, &st) == 0 ? st.st_size : 0;
  return Fail(shift.error());
}

// Returns an error after a failed rotation even though the block was written to the reopened file,
// so an error here doesn't mean the block is lost.
Result<size_t> WriteLocked(State& s, std::string_view block) {
  if (s.fd < 0) return block.size();
  Result<void> rot = Ok();
  // With a limit of 100, 90 bytes in the file and a block of 20, 110 > 100 makes a rotation due.
  // An empty file is never rotated, so a block larger than the limit goes in whole.
  bool due = s.max_bytes > 0 && s.size > 0 &&
             s.size + static_cast<int64_t>(block.size()) > s.max_bytes &&
             !(s.clock->Now() < s.retry_after);
  if (due) {
    rot = Rotate(s);
    if (!rot && s.fd < 0) return Fail(rot.error());
  }
  size_t done = 0;
  while (done < block.size()) {
    ssize_t n = ::write(s.fd, block.data() + done, block.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write " + s.path, errno));
    }
    done += static_cast<size_t>(n);
    s.size += n;
  }
  if (!rot) return Fail(rot.error());
  return done;
}

void InstallSink() {
  log::SetSink([](std::string_view line) { ProcessFile().WriteLine(line); });
}

// ---- Crash log ----

int g_crash_fd = -1;

void WriteCrash(const char* text) {
  if (g_crash_fd >= 0) {
    [[maybe_unused]] auto n = ::write(g_crash_fd, text, std::strlen(text));
  }
}

// Reports first, then restores the default action and raises the signal again, so the process
// still ends with the status of the original signal.
void OnFatalSignal(int sig) {
  char head[96];
  std::snprintf(head, sizeof head, "fatal: signal %d (%s)\n", sig, ::strsignal(sig));
  WriteCrash(head);
  [[maybe_unused]] auto n = ::write(2, head, std::strlen(head));
  void* frames[64];
  int count = ::backtrace(frames, 64);
  if (g_crash_fd >= 0) ::backtrace_symbols_fd(frames, count, g_crash_fd);
  ::backtrace_symbols_fd(frames, count, 2);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

std::terminate_handler g_previous_terminate = nullptr;

void OnTerminate() {
  // Stays as it is when terminate was called without an active exception, or when the exception
  // isn't derived from std::exception.
  std::string what = "unknown fault";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
  }
  std::string line = "fatal: unhandled exception: " + what + "\n";
  WriteCrash(line.c_str());
  void* frames[64];
  int count = ::backtrace(frames, 64);
  if (g_crash_fd >= 0) ::backtrace_symbols_fd(frames, count, g_crash_fd);
  // The handler that was set before normally aborts, and the abort below covers the case where
  // there is none or it returns. SIGABRT then runs OnFatalSignal, which adds its own report after
  // this one.
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

RotatingFile::RotatingFile(RotatingFileOptions options) : s_(std::make_unique<State>()) {
  if (options.clock != nullptr) s_->clock = options.clock;
}

RotatingFile::~RotatingFile() {
  if (s_->fd >= 0) ::close(s_->fd);
}

RotatingFile& ProcessFile() {
  static RotatingFile* file = new RotatingFile();  // lives for the process; the logger may run
  return *file;                                    // to the end
}

void RotatingFile::SetRotation(int64_t max_bytes, int keep) {
  State& s = *s_;
  std::lock_guard lock(s.mu);
  s.max_bytes = max_bytes;
  s.keep = keep < 1 ? 1 : keep;
}

Result<void> RotatingFile::Open(const std::string& path) {
  std::string dir = DirName(path);
  if (dir != ".") {
    auto mk = MkdirAll(dir, 0755);
    if (!mk) return mk;
  }
  // The new file is opened before the old one is closed, so a failure leaves the current log in
  // use.
  auto fd = OpenAppend(path);
  if (!fd) return Fail(fd.error());
  State& s = *s_;
  std::lock_guard lock(s.mu);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = *fd;
  s.path = path;
  struct stat st;
  s.size = ::fstat(s.fd, &st) == 0 ? st.st_size : 0;
  s.retry_after = Time{};
  struct stat err_st;
  // fstat fails when descriptor 2 is closed, and lines then go to the file alone.
  s.console = ::fstat(2, &err_st) == 0;
  return Ok();
}

void RotatingFile::UseFileOnly() {
  State& s = *s_;
  std::lock_guard lock(s.mu);
  // Without a file the console stays on, as lines would otherwise go nowhere.
  if (!s.path.empty()) s.console = false;
}

std::string RotatingFile::Path() {
  State& s = *s_;
  std::lock_guard lock(s.mu);
  return s.path;
}

Result<size_t> RotatingFile::WriteBlock(std::string_view block) {
  State& s = *s_;
  std::lock_guard lock(s.mu);
  return WriteLocked(s, block);
}

void RotatingFile::WriteLine(std::string_view line) {
  State& s = *s_;
  std::lock_guard lock(s.mu);
  // Written under the same lock as the file, so both outputs keep the same order of lines.
  if (s.console) log::WriteStderr(line);
  (void)WriteLocked(s, line);
}

// The sink stays installed; later lines reach standard error only, until a file is opened again.
void RotatingFile::Reset() {
  State& s = *s_;
  std::lock_guard lock(s.mu);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.path.clear();
  s.size = 0;
  s.max_bytes = 16777216;
  s.keep = 3;
  s.retry_after = Time{};
  s.console = true;
}

void SetRotation(int64_t max_bytes, int keep) { ProcessFile().SetRotation(max_bytes, keep); }

Result<void> Init(const std::string& path) {
  if (path.empty() || path == "off") return Ok();
  // The sink is installed only after the file is open, so a failed Init leaves the logger as it
  // was.
  if (auto opened = ProcessFile().Open(path); !opened) return opened;
  InstallSink();
  return Ok();
}

void UseFileOnly() { ProcessFile().UseFileOnly(); }

std::string Path() { return ProcessFile().Path(); }

Result<size_t> WriteBlock(std::string_view block) { return ProcessFile().WriteBlock(block); }

void ResetForTest() { ProcessFile().Reset(); }

Result<void> InitCrashLog(const std::string& path, const std::string& version) {
  if (path.empty() || path == "off") return Ok();
  std::string dir = DirName(path);
  if (dir != ".") {
    auto mk = MkdirAll(dir, 0755);
    if (!mk) return mk;
  }
  struct stat st;
  // Exactly 1048576 bytes still stays in place; one byte more moves the file to ".1", replacing
  // the one there.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 1048576) {
    ::unlink((path + ".1").c_str());
    ::rename(path.c_str(), (path + ".1").c_str());
  }
  auto fd = OpenAppend(path);
  if (!fd) return Fail(fd.error());
  std::string line = FormatLogStamp(Now()) + " " +
                     Sprintf("velmora %s started (pid %d)", version, static_cast<int>(::getpid())) +
                     "\n";
  [[maybe_unused]] auto n = ::write(*fd, line.data(), line.size());
  if (g_crash_fd >= 0) ::close(g_crash_fd);
  g_crash_fd = *fd;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    // SA_RESETHAND restores the default action on entry, so a second fault of the same kind inside
    // the handler ends the process instead of looping.
    sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
    ::sigaction(sig, &sa, nullptr);
  }
  g_previous_terminate = std::set_terminate(OnTerminate);
  return Ok();
}

}  // namespace vl::serverlog
