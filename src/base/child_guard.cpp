#include "base/child_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace vl {
namespace {

struct Message {
  int32_t op;  // 1 guard, 2 release
  int32_t pgid;
};

std::atomic<int> g_write_fd{-1};

// The guard's whole life: only system calls, no allocation, since it is a fork of a process
// that may have other threads.
[[noreturn]] void GuardLoop(int in) {
  constexpr int kSlots = 16384;
  static pid_t groups[kSlots];
  for (;;) {
    Message m[64];
    ssize_t n = ::read(in, m, sizeof m);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(Message)); i++) {
      pid_t g = m[i].pgid;
      if (g <= 1) continue;
      if (m[i].op == 1) {
        for (auto& slot : groups) {
          if (slot == 0) {
            slot = g;
            break;
          }
        }
      } else {
        for (auto& slot : groups) {
          if (slot == g) {
            slot = 0;
            break;
          }
        }
      }
    }
  }
  for (pid_t g : groups) {
    if (g > 1) ::kill(-g, SIGKILL);
  }
  ::_exit(0);
}

void Send(int32_t op, pid_t pgid) {
  int fd = g_write_fd.load();
  if (fd < 0 || pgid <= 1) return;
  Message m{op, static_cast<int32_t>(pgid)};
  // Eight bytes go into a pipe whole; a full pipe (a guard that stopped reading) drops the note
  // rather than holding up the panel.
  while (::write(fd, &m, sizeof m) < 0 && errno == EINTR) {
  }
}

}  // namespace

void StartChildGuard() {
  static std::once_flag once;
  std::call_once(once, [] {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    pid_t pid = ::fork();
    if (pid < 0) {
      ::close(p[0]);
      ::close(p[1]);
      return;
    }
    if (pid == 0) {
      sigset_t all;
      sigfillset(&all);
      ::sigprocmask(SIG_SETMASK, &all, nullptr);
      ::setpgid(0, 0);
      ::prctl(PR_SET_NAME, "vl-child-guard");
      // Nothing of the panel stays open here but the pipe's read end: a copy of the write end
      // would keep the pipe from ever ending, and copies of sockets would keep them open.
      int in = ::fcntl(p[0], F_DUPFD, 3);
      if (in != 3) {
        ::dup2(in, 3);
        in = 3;
      }
#ifdef SYS_close_range
      if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0)
#endif
      {
        struct rlimit rl {};
        int top = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536
                      ? static_cast<int>(rl.rlim_cur)
                      : 65536;
        for (int fd = 4; fd < top; fd++) ::close(fd);
      }
      int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        for (int fd = 0; fd < 3; fd++) ::dup2(devnull, fd);
        if (devnull > 2) ::close(devnull);
      }
      GuardLoop(in);
    }
    ::close(p[0]);
    int fl = ::fcntl(p[1], F_GETFL);
    ::fcntl(p[1], F_SETFL, fl | O_NONBLOCK);
    g_write_fd.store(p[1]);
  });
}

void GuardProcessGroup(pid_t pgid) { Send(1, pgid); }

void ReleaseProcessGroup(pid_t pgid) { Send(2, pgid); }

}  // namespace vl
