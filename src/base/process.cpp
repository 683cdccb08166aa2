/*
 * Starts child programs with posix_spawn, talks to them over pipes and collects how they ended.
 * Start resolves the program, sets up pipes and environment, and spawns the child as leader of a
 * new process group, so pid_ is also the group's id. Wait then runs one poll loop over the pipes,
 * the child's exit and the context's cancellation, and reaps the child. Once reaped_ is set,
 * Signal and the destructor leave the pid alone, since the kernel may have given it to another
 * process.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "base/child_guard.h"
#include "base/format.h"
#include "base/spawn.h"
#include "base/strings.h"

extern char** environ;

namespace vl {
namespace {

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

std::vector<std::string> BuildEnv(const ProcessSpec& spec) {
  std::vector<std::string> base;
  if (spec.env) {
    base = *spec.env;
  } else {
    for (char** e = environ; e && *e; e++) base.emplace_back(*e);
  }
  for (const auto& kv : spec.env_set) {
    std::string_view name, value;
    Cut(kv, "=", &name, &value);
    // The "=" belongs to the prefix so that setting PATH=/x drops PATH=/bin but leaves PATHEXT=1
    // alone.
    std::string prefix = std::string(name) + "=";
    std::erase_if(base, [&](const std::string& s) { return s.starts_with(prefix); });
    base.push_back(kv);
  }
  return base;
}

bool IsExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Returns a descriptor that turns readable when the process ends, or -1 where the system call is
// unavailable; Wait then falls back to short poll intervals.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

}  // namespace

std::string LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return IsExecutable(p) ? p : "";
  }
  const char* path = ::getenv("PATH");
  // An empty piece, as in "/bin::/usr/bin", stands for the current folder, hence the ".".
  for (const auto& dir : Split(path ? path : "/usr/local/bin:/usr/bin:/bin", ":")) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + std::string(name);
    if (IsExecutable(candidate)) return candidate;
  }
  return "";
}

std::string ProcessResult::StatusText() const {
  // The signal is tested first because Wait sets exit_code to -1 alongside it, which would
  // otherwise read "exit status -1".
  if (signal != 0) {
    const char* name = signal == SIGKILL ? "killed" : ::strsignal(signal);
    return Sprintf("signal: %s", name ? name : "unknown");
  }
  if (exit_code != 0) return Sprintf("exit status %d", exit_code);
  return "";
}

Process::~Process() {
  CloseFd(out_fd_);
  CloseFd(err_fd_);
  CloseFd(in_fd_);
  if (pid_ > 0 && !reaped_) {
    // Nobody waited: end the group and reap it so no zombie stays behind.
    ::kill(-pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    ReleaseProcessGroup(pid_);
  }
}

Result<std::unique_ptr<Process>> Process::Start(const ProcessSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return Fail("exec: no command");
  std::vector<std::string> args;
  std::string program;
  if (spec.shell) {
    args = {"/bin/sh", "-c"};
    args.insert(args.end(), spec.argv.begin(), spec.argv.end());
    program = "/bin/sh";
  } else {
    args = spec.argv;
    // The search goes through the PATH of this process, even when spec.env or env_set gives the
    // child another one.
    auto found = FindProgram(spec.argv);
    if (!found) return Fail(found.error());
    program = std::move(*found);
  }
  // Checked ahead of the spawn so that a missing folder is reported under its own name; a
  // posix_spawn failure is reported against the program.
  if (!spec.dir.empty()) {
    struct stat st;
    if (::stat(spec.dir.c_str(), &st) != 0) {
      return Fail(Error::FromErrno("chdir " + spec.dir, errno));
    }
  }

  int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {out, err, in}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  if (::pipe2(out, O_CLOEXEC) != 0 || (!spec.merge_stderr && ::pipe2(err, O_CLOEXEC) != 0) ||
      (spec.stdin_data && ::pipe2(in, O_CLOEXEC) != 0)) {
    int e = errno;
    close_all();
    return Fail(Error::FromErrno("pipe", e));
  }

  SpawnFileActions fa;
  if (spec.stdin_data) {
    posix_spawn_file_actions_adddup2(fa.get(), in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  }
  // The pipes are close-on-exec, but the copies dup2 makes on 0-2 are not, so the child keeps just
  // those.
  posix_spawn_file_actions_adddup2(fa.get(), out[1], 1);
  posix_spawn_file_actions_adddup2(fa.get(), spec.merge_stderr ? out[1] : err[1], 2);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(fa.get(), spec.dir.c_str());
  SpawnAttr attr(ChildGroup::kOwnGroup);

  std::vector<std::string> env = BuildEnv(spec);
  std::vector<char*> argp = CStrings(args), envp = CStrings(env);
  pid_t pid = -1;
  fa.KeepOnlyStdio();
  int rc = posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argp.data(), envp.data());
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) {
    close_all();
    return Fail(Error::FromErrno(Sprintf("fork/exec %s", program), rc));
  }

  GuardProcessGroup(pid);
  std::unique_ptr<Process> p(new Process());
  p->spec_ = spec;
  p->pid_ = pid;
  // The parent must drop the child's ends: while it held a write end of the output pipes, read
  // would never report end of file and Wait could not see them close.
  CloseFd(out[1]);
  CloseFd(err[1]);
  CloseFd(in[0]);
  p->out_fd_ = out[0];
  p->err_fd_ = err[0];
  p->in_fd_ = in[1];
  // Wait reads until EAGAIN and writes input of arbitrary size from the same thread; a blocking
  // descriptor would stall it, or deadlock with a child blocked on its own output.
  for (int fd : {p->out_fd_, p->err_fd_, p->in_fd_}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return p;
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(-pid_, sig);
}

ProcessResult Process::Wait(const Context& ctx, OutputFn on_out, OutputFn on_err) {
  using Clock = std::chrono::steady_clock;
  ProcessResult res;
  auto deliver = [&](bool is_err, const char* data, size_t n) {
    const OutputFn& fn = is_err ? on_err : on_out;
    if (fn) {
      fn(std::string_view(data, n));
      return;
    }
    std::string& dst = is_err ? res.err : res.out;
    size_t limit = is_err ? spec_.stderr_limit : spec_.stdout_limit;
    size_t& dropped = is_err ? res.err_dropped : res.out_dropped;
    // With a limit of 10, 8 bytes stored and 5 arriving, room is 2: two bytes are kept and three
    // counted as dropped.
    size_t room = dst.size() < limit ? limit - dst.size() : 0;
    size_t take = std::min(room, n);
    dst.append(data, take);
    dropped += n - take;
  };

  // Wakes the poll loop when the context is done. The descriptor is owned by an object made
  // before the callback, so it closes only after the callback is deregistered (and done, if it
  // was running): a late cancel must never write into a number the kernel has handed on.
  struct OwnedFd {
    int fd;
    ~OwnedFd() {
      if (fd >= 0) ::close(fd);
    }
  } wake_fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  const int wake = wake_fd.fd;
  // A context already cancelled runs the callback right here; the eventfd keeps its count, so the
  // first poll still sees it.
  std::stop_callback on_stop(ctx.Token(), [wake] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  });
  int pidfd = PidfdOpen(pid_);

  std::optional<Clock::time_point> deadline;
  if (spec_.timeout.count() > 0) deadline = Clock::now() + spec_.timeout;
  if (auto d = ctx.Deadline()) {
    if (!deadline || *d < *deadline) deadline = *d;
  }

  std::string_view pending_in = spec_.stdin_data ? std::string_view(*spec_.stdin_data) : "";
  if (in_fd_ >= 0 && pending_in.empty()) CloseFd(in_fd_);
  bool exited = false;
  bool killed = false;
  int status = 0;
  std::optional<Clock::time_point> drain_until;
  char buf[65536];

  auto kill_group = [&](bool timeout) {
    // The first reason wins, so timed_out and canceled are never both set.
    if (killed) return;
    killed = true;
    if (timeout)
      res.timed_out = true;
    else
      res.canceled = true;
    ::kill(-pid_, SIGKILL);
  };

  auto try_reap = [&] {
    if (exited) return;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited = true;
      reaped_ = true;
      ReleaseProcessGroup(pid_);
      // Output written before the exit is already in the pipes; grandchildren that keep them
      // open get a short grace, then we stop listening.
      drain_until = Clock::now() + std::chrono::milliseconds(250);
      // The group may still hold a child that kept the pipes open: end it along with us when
      // a limit already fired.
      if (killed) ::kill(-pid_, SIGKILL);
    }
  };

  while (out_fd_ >= 0 || err_fd_ >= 0 || !exited) {
    if (exited && drain_until && Clock::now() >= *drain_until) break;
    struct pollfd fds[5];
    int nf = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1, idx_wake = -1;
    if (out_fd_ >= 0) {
      idx_out = nf;
      fds[nf++] = {out_fd_, POLLIN, 0};
    }
    if (err_fd_ >= 0) {
      idx_err = nf;
      fds[nf++] = {err_fd_, POLLIN, 0};
    }
    if (in_fd_ >= 0) {
      idx_in = nf;
      fds[nf++] = {in_fd_, POLLOUT, 0};
    }
    // Nobody reads the eventfd, so it stays readable after a cancel; polling it again would make
    // the loop spin. The same goes for the pidfd once the child is reaped.
    if (!killed) {
      idx_wake = nf;
      fds[nf++] = {wake, POLLIN, 0};
    }
    if (!exited && pidfd >= 0) {
      fds[nf++] = {pidfd, POLLIN, 0};
    }
    // Without a pidfd, poll cannot report the exit, so it has to return often for try_reap to
    // notice it.
    int timeout_ms = pidfd >= 0 ? 1000 : 50;
    auto now = Clock::now();
    if (deadline && !killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count();
      // The cast rounds down, so one is added: with 2.7 ms left poll sleeps up to 3 ms instead of
      // waking early and spinning through zero timeouts.
      timeout_ms = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(timeout_ms, left + 1)));
    }
    if (drain_until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drain_until - now).count();
      timeout_ms = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(timeout_ms, left + 1)));
    }
    int n = ::poll(fds, nf, timeout_ms);
    if (n < 0 && errno != EINTR) break;
    if (deadline && !killed && Clock::now() >= *deadline) kill_group(true);
    if (idx_wake >= 0 && n > 0 && (fds[idx_wake].revents & POLLIN)) {
      auto err = ctx.Err();
      kill_group(err && err->Is(Context::DeadlineExceeded()));
    }
    auto pump = [&](int idx, int& fd, bool is_err) {
      if (idx < 0 || n <= 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      while (true) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
          deliver(is_err, buf, static_cast<size_t>(r));
          // Each late chunk restarts the 250 ms grace, so the loop ends after silence, not in
          // mid-output.
          if (exited) drain_until = Clock::now() + std::chrono::milliseconds(250);
          continue;
        }
        // Both cases leave the pipe open for the next round; end of file (0) and other errors
        // close it.
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) break;
        CloseFd(fd);
        break;
      }
    };
    pump(idx_out, out_fd_, false);
    pump(idx_err, err_fd_, true);
    if (idx_in >= 0 && n > 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in_fd_, pending_in.data(), pending_in.size());
      if (w > 0) pending_in.remove_prefix(static_cast<size_t>(w));
      // The child has stopped reading, typically EPIPE: drop the rest so the descriptor is closed
      // below.
      if (w < 0 && errno != EAGAIN && errno != EINTR) pending_in = {};
      if (pending_in.empty()) CloseFd(in_fd_);
    }
    try_reap();
  }
  CloseFd(in_fd_);
  CloseFd(out_fd_);
  CloseFd(err_fd_);
  if (!exited) {
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    ReleaseProcessGroup(pid_);
  }
  if (pidfd >= 0) ::close(pidfd);
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.exit_code = -1;
    res.signal = WTERMSIG(status);
  }
  return res;
}

Result<ProcessResult> RunProcess(const ProcessSpec& spec, const Context& ctx) {
  auto p = Process::Start(spec);
  if (!p) return Fail(p.error());
  // A program that ran and failed is still a successful Result; the error side means it never
  // started.
  return (*p)->Wait(ctx);
}

}  // namespace vl
