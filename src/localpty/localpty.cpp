#include "localpty/localpty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/spawn.h"

extern char** environ;

namespace vl::localpty {
namespace {

constexpr int kDefaultCols = 80;
constexpr int kDefaultRows = 24;
// What the browser's terminal emulates; the panel's own environment may name no terminal.
constexpr std::string_view kTermVar = "TERM=xterm-256color";

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<std::string> ChildEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    if (std::string_view(*e).starts_with("TERM=")) continue;
    env.emplace_back(*e);
  }
  env.emplace_back(kTermVar);
  return env;
}

const Error& ErrClosed() {
  static const Error e = Error::Sentinel("localpty: terminal closed");
  return e;
}

}  // namespace

int clampSize(int value, int def) {
  if (value <= 0) return def;
  if (value > kMaxSize) return kMaxSize;
  return value;
}

Result<std::unique_ptr<PTY>> PTY::Start(const std::vector<std::string>& argv, int cols, int rows) {
  if (argv.empty() || argv[0].empty()) return Fail("localpty: empty command");
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    return Fail(Errorf("localpty: open terminal: %w", Error::FromErrno("posix_openpt", errno)));
  }
  int wake[2] = {-1, -1};
  auto fail = [&](std::string_view what, int err) {
    CloseFd(master);
    CloseFd(wake[0]);
    CloseFd(wake[1]);
    return Fail(Errorf("localpty: %s: %w", what, Error::FromErrno(what, err)));
  };
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) return fail("unlockpt", errno);
  char name[128];
  if (int rc = ::ptsname_r(master, name, sizeof name); rc != 0) return fail("ptsname", rc);
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(clampSize(cols, kDefaultCols));
  ws.ws_row = static_cast<unsigned short>(clampSize(rows, kDefaultRows));
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return fail("set size", errno);
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe", errno);

  // The child becomes a session leader before it opens the terminal side, which makes that the
  // session's controlling terminal: Ctrl-C, job control and hang-up work as in any terminal.
  SpawnFileActions fa;
  posix_spawn_file_actions_addopen(fa.get(), 0, name, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(fa.get(), 0, 1);
  posix_spawn_file_actions_adddup2(fa.get(), 0, 2);
  SpawnAttr attr(ChildGroup::kOwnSession);
  std::vector<std::string> args = argv;
  std::vector<std::string> env = ChildEnv();
  std::vector<char*> argp = CStrings(args), envp = CStrings(env);
  pid_t pid = -1;
  fa.KeepOnlyStdio();
  int rc = ::posix_spawnp(&pid, args[0].c_str(), fa.get(), attr.get(), argp.data(), envp.data());
  if (rc != 0) {
    CloseFd(master);
    CloseFd(wake[0]);
    CloseFd(wake[1]);
    return Fail(Error::FromErrno("localpty: start " + argv[0], rc));
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

  std::unique_ptr<PTY> p(new PTY());
  p->master_ = master;
  p->wake_[0] = wake[0];
  p->wake_[1] = wake[1];
  p->pid_ = pid;
  p->watcher_ = std::thread([raw = p.get()] { raw->watchExit(); });
  return p;
}

PTY::~PTY() { (void)Close(); }

void PTY::watchExit() {
  // The program is left a zombie until Close reaps it, so that its process group id cannot be
  // taken by another process before Close has signalled the group.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  exited_ = true;
  cv_.notify_all();
}

bool PTY::enter() {
  std::lock_guard lock(mu_);
  if (closing_ || closed_) return false;
  active_++;
  return true;
}

void PTY::leave() {
  std::lock_guard lock(mu_);
  active_--;
  cv_.notify_all();
}

Result<size_t> PTY::Read(char* buf, size_t n) {
  if (!enter()) return size_t{0};
  Result<size_t> out = size_t{0};
  for (;;) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      out = Fail(Error::FromErrno("poll", errno));
      break;
    }
    if (fds[1].revents != 0) break;
    ssize_t k = ::read(master_, buf, n);
    if (k >= 0) {
      out = static_cast<size_t>(k);
      break;
    }
    if (errno == EAGAIN || errno == EINTR) continue;
    // EIO: every holder of the terminal's other side has gone, and the output is drained.
    if (errno != EIO) out = Fail(Error::FromErrno("read", errno));
    break;
  }
  leave();
  return out;
}

Result<size_t> PTY::Write(std::string_view data) {
  if (!enter()) return Fail(ErrClosed());
  Result<size_t> out = data.size();
  size_t done = 0;
  while (done < data.size()) {
    {
      std::lock_guard lock(mu_);
      if (exited_) {
        out = Fail("localpty: the program has ended");
        break;
      }
    }
    pollfd fds[2] = {{master_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, 250) < 0) {
      if (errno == EINTR) continue;
      out = Fail(Error::FromErrno("poll", errno));
      break;
    }
    if (fds[1].revents != 0) {
      out = Fail(ErrClosed());
      break;
    }
    if ((fds[0].revents & POLLOUT) == 0) continue;  // input is full; wait for the program
    ssize_t k = ::write(master_, data.data() + done, data.size() - done);
    if (k > 0) {
      done += static_cast<size_t>(k);
      continue;
    }
    if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    out = Fail(Error::FromErrno("write", k < 0 ? errno : EIO));
    break;
  }
  leave();
  return out;
}

Result<void> PTY::Resize(int cols, int rows) {
  if (cols <= 0 || rows <= 0) return Ok();
  std::lock_guard lock(mu_);
  if (exited_ || closing_ || closed_) return Ok();
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(clampSize(cols, kDefaultCols));
  ws.ws_row = static_cast<unsigned short>(clampSize(rows, kDefaultRows));
  // The kernel tells the program's foreground process group with SIGWINCH.
  if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) {
    return Fail(Error::FromErrno("localpty: resize", errno));
  }
  return Ok();
}

Result<void> PTY::Close() {
  std::call_once(close_once_, [this] {
    // The leader, alive or a zombie, still holds the group id: nothing else can have it.
    ::kill(-pid_, SIGKILL);
    {
      std::unique_lock lock(mu_);
      closing_ = true;
    }
    (void)!::write(wake_[1], "x", 1);
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return exited_ && active_ == 0; });
    }
    watcher_.join();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    status_ = status;
    closed_ = true;
    CloseFd(master_);
    CloseFd(wake_[0]);
    CloseFd(wake_[1]);
  });
  return Ok();
}

std::optional<int> PTY::WaitStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

}  // namespace vl::localpty
