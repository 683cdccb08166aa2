#include "winsession/winsession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"

namespace vl::winsession {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kPidFileName = "velmora.pid";

void DefaultExit() {
  std::fflush(stdout);
  std::_Exit(0);
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// One copy to stop: its process id and a handle that stays bound to that very process, so a
// recycled id can never be signalled by mistake.
struct Target {
  pid_t pid = 0;
  int fd = -1;

  Result<void> Signal(int sig) const {
#ifdef SYS_pidfd_send_signal
    if (::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0) return Ok();
#else
    if (::kill(pid, sig) == 0) return Ok();
#endif
    return Fail(Error::FromErrno("signal", errno));
  }
  // Whether it has exited within `wait` (zero: only looks).
  bool WaitExit(Duration wait) const {
    auto until = SteadyClock::now() + wait;
    while (true) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
      struct pollfd p = {fd, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left)));
      if (n > 0) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }
};

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// ---- Session watcher --------------------------------------------------------------------------

struct SessionWatcher::State {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> handler;
  bool closing = false;
  bool cancelled = false;
  Duration grace;
  std::function<void()> force_exit;
};

SessionWatcher::SessionWatcher(Duration grace, std::function<void()> force_exit)
    : state_(std::make_shared<State>()) {
  state_->grace = grace;
  state_->force_exit = force_exit ? std::move(force_exit) : DefaultExit;
}

SessionWatcher::~SessionWatcher() {
  std::lock_guard lock(state_->mu);
  state_->cancelled = true;
  state_->cv.notify_all();
}

bool SessionWatcher::Install(std::function<void()> handler) {
  if (!handler) return false;
  std::lock_guard lock(state_->mu);
  if (state_->handler) return false;
  state_->handler = std::move(handler);
  return true;
}

bool SessionWatcher::Close(std::string_view why) {
  std::function<void()> handler;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->handler) return false;
    if (state_->closing) return true;
    state_->closing = true;
    handler = state_->handler;
  }
  // The quit function may hang (a stuck request, a tunnel that will not close): the process is
  // gone after the grace period all the same. The watchdog is detached because it must fire
  // even when whatever would join it is the part that hangs.
  std::thread([s = state_] {
    std::unique_lock lock(s->mu);
    if (s->cv.wait_for(lock, s->grace, [&] { return s->cancelled; })) return;
    lock.unlock();
    log::Printf("shutdown did not finish within %s; exiting anyway", s->grace);
    s->force_exit();
  }).detach();
  log::Printf("Asked to close by %s (installer, logoff or shutdown)", why);
  handler();
  return true;
}

namespace {
SessionWatcher& ProcessWatcher() {
  static SessionWatcher w;
  return w;
}
}  // namespace

void OnShutdown(std::function<void()> handler) { ProcessWatcher().Install(std::move(handler)); }

bool RequestClose(std::string_view why) { return ProcessWatcher().Close(why); }

// ---- Stopping the other copy -----------------------------------------------------------------

std::string PidFilePath(const std::string& data_dir) { return JoinPath(data_dir, kPidFileName); }

Result<void> WritePidFile(const std::string& data_dir) {
  return WriteFileAtomic(PidFilePath(data_dir), std::to_string(::getpid()) + "\n");
}

void RemovePidFile(const std::string& data_dir) {
  std::string path = PidFilePath(data_dir);
  auto text = ReadFile(path);
  if (text && TrimSpace(*text) == std::to_string(::getpid())) ::unlink(path.c_str());
}

StopResult StopOthers(const std::string& pid_file, const StopOptions& opts) {
  StopResult res;
  struct stat self {};
  if (::stat("/proc/self/exe", &self) != 0) {
    res.error = Error::FromErrno("stat /proc/self/exe", errno);
    return res;
  }
  auto text = ReadFile(pid_file);
  if (!text) {
    if (text.error().code() != std::errc::no_such_file_or_directory) {
      res.error = Errorf("listing processes: %w", text.error());
    }
    return res;
  }
  std::string_view digits = TrimSpace(*text);
  if (!IsDigits(digits) || digits.empty() || digits.size() > 9) return res;
  pid_t pid = static_cast<pid_t>(std::stol(std::string(digits)));
  if (pid <= 0 || pid == ::getpid()) return res;

  // Only the same executable file counts; a copy that cannot be looked at is left alone.
  Target t{pid, PidfdOpen(pid)};
  if (t.fd < 0) return res;
  struct stat other {};
  if (::stat(Sprintf("/proc/%d/exe", pid).c_str(), &other) != 0 || !SameFile(self, other)) {
    ::close(t.fd);
    return res;
  }
  res.found = 1;

  std::vector<std::string> notes;
  (void)t.Signal(SIGTERM);
  if (t.WaitExit(opts.timeout)) {
    res.closed++;
  } else if (auto r = t.Signal(SIGKILL); !r) {
    notes.push_back(
        Sprintf("process %d would not close and could not be ended: %v", pid, r.error()));
  } else if (t.WaitExit(opts.kill_wait)) {
    res.ended++;
  } else {
    notes.push_back(Sprintf("process %d was ended but has not gone", pid));
  }
  ::close(t.fd);
  if (res.closed + res.ended > 0) std::this_thread::sleep_for(opts.pause);
  if (!notes.empty()) res.error = Error(Join(notes, "; "));
  return res;
}

}  // namespace vl::winsession
