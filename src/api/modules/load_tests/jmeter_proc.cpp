/*
 * Runs a program as the leader of its own process group, with a filtered environment and its
 * output going to the run's console file, and later waits for it or ends the group. Since the
 * child leads the group, its pid is also the group id that Stop hands to killProcessTree. Start
 * owns the console descriptor from the moment it is called: it closes it when it fails, and
 * otherwise the execProc does. Stop only signals; it is Wait that reaps the child and turns its
 * status into a Result.
 */
#include "api/modules/load_tests/jmeter_proc.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/format.h"
#include "base/spawn.h"

extern char** environ;

namespace vl::modules::load_tests {

std::vector<std::string> jmeterEnvironment(const std::vector<std::string>& environ_entries) {
  static const char* const kKeep[] = {"PATH",        "HOME",      "LANG",      "TZ",
                                      "TMPDIR",      "JAVA_HOME", "JVM_ARGS",  "http_proxy",
                                      "https_proxy", "no_proxy",  "all_proxy", "HTTP_PROXY",
                                      "HTTPS_PROXY", "NO_PROXY",  "ALL_PROXY"};
  std::vector<std::string> out;
  for (const std::string& e : environ_entries) {
    // The first '=' ends the name, so a value may hold more of them. Names are compared whole and
    // by case: PATHEXT is not kept on account of PATH.
    auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name(e.data(), eq);
    bool keep = name.starts_with("LC_");
    for (const char* k : kKeep) keep = keep || name == k;
    if (keep) out.push_back(e);
  }
  return out;
}

std::vector<std::string> jmeterEnvironment() {
  std::vector<std::string> all;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) all.emplace_back(*e);
  return jmeterEnvironment(all);
}

std::vector<std::string> taskkillArgs(pid_t pid) {
  return {"taskkill", "/F", "/T", "/PID", std::to_string(pid)};
}

Result<std::shared_ptr<execProc>> execProc::Start(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  int console_fd, Duration grace) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto path = FindProgram(argv);
  if (!path) {
    ::close(console_fd);
    return Fail(path.error());
  }
  SpawnAttr attr(ChildGroup::kOwnGroup);
  SpawnFileActions fa;
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  // Both streams share one open file and therefore one offset, so they do not overwrite each
  // other.
  posix_spawn_file_actions_adddup2(fa.get(), console_fd, 1);
  posix_spawn_file_actions_adddup2(fa.get(), console_fd, 2);
  std::vector<std::string> env = jmeterEnvironment();
  auto cargv = CStrings(argv);
  auto cenv = CStrings(env);
  pid_t pid = -1;
  // File actions run in the order they were added, so this has to follow the dup2 calls that still
  // need console_fd.
  fa.KeepOnlyStdio();
  int rc = posix_spawn(&pid, path->c_str(), fa.get(), attr.get(), cargv.data(), cenv.data());
  // posix_spawn returns the error number, so the message is built from rc and not from errno.
  if (rc != 0) {
    ::close(console_fd);
    return Fail(Sprintf("fork/exec %s: %s", *path, std::strerror(rc)));
  }
  // The constructor is private, which std::make_shared could not reach.
  std::shared_ptr<execProc> p(new execProc());
  p->pid_ = pid;
  p->out_ = console_fd;
  p->grace_ = grace;
  return p;
}

execProc::~execProc() {
  if (out_ >= 0) ::close(out_);
}

namespace {
// Works on the address of out_: Close sets it to -1, which keeps the destructor from closing the
// descriptor twice. The writer must not outlive its execProc.
class fdWriter : public ConsoleWriter {
 public:
  explicit fdWriter(int* fd) : fd_(fd) {}
  void Write(std::string_view text) override {
    if (*fd_ < 0) return;
    // The child may still hold the file at another offset: append at the end.
    ::lseek(*fd_, 0, SEEK_END);
    (void)!::write(*fd_, text.data(), text.size());
  }
  void Close() override {
    if (*fd_ >= 0) ::close(*fd_);
    *fd_ = -1;
  }

 private:
  int* fd_;
};
}  // namespace

std::unique_ptr<ConsoleWriter> execProc::Console() { return std::make_unique<fdWriter>(&out_); }

Result<void> killProcessTree(pid_t pgid, Duration grace) {
  // kill with 0 would signal the panel's own group, so a pid that was never set must not get any
  // further.
  if (pgid <= 0) return Ok();
  if (::kill(-pgid, SIGTERM) != 0) {
    if (errno == ESRCH) return Ok();
    return Fail(Sprintf("stopping process group %d: %s", pgid, std::strerror(errno)));
  }
  auto until = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < until) {
    // Signal 0 only tests for existence. A dead child that has not been reaped still counts, so an
    // early return needs Wait running on another thread.
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The group may have ended since the last probe, so ESRCH is success here too.
  if (::kill(-pgid, SIGKILL) != 0 && errno != ESRCH) {
    return Fail(Sprintf("killing process group %d: %s", pgid, std::strerror(errno)));
  }
  return Ok();
}

Result<void> execProc::Stop() { return killProcessTree(pid_, grace_); }

Result<void> execProc::Wait() {
  int status = 0;
  pid_t got;
  // A signal caught by this thread interrupts waitpid without saying anything about the child, so
  // the call is repeated.
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  exited_ = true;
  if (got < 0) return Fail(Sprintf("wait: %s", std::strerror(errno)));
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Ok();
    return Fail(Sprintf("exit status %d", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = sig == SIGKILL ? "killed" : sig == SIGTERM ? "terminated" : strsignal(sig);
    return Fail(Sprintf("signal: %s", name));
  }
  return Fail("wait: unknown status");
}

}  // namespace vl::modules::load_tests
