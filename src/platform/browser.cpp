#include "platform/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/process.h"

extern char** environ;

namespace vl::platform {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The Chromium family under its usual Linux program names, in the order tried.
constexpr const char* kChromiumNames[] = {"chromium", "chromium-browser", "google-chrome",
                                          "google-chrome-stable", "microsoft-edge"};

// The application window's own browser profile, reused on every run. It lives in the user's
// cache folder rather than the shared /tmp, where another account could plant a profile.
std::string AppProfileDir() {
  std::string base = Env("XDG_CACHE_HOME");
  if (base.empty() || !IsAbs(base)) {
    std::string home = Env("HOME");
    base = home.empty() ? "" : JoinPath(home, ".cache");
  }
  if (base.empty()) {
    base = Env("TMPDIR");
    if (base.empty()) base = "/tmp";
  }
  return JoinPath(base, "velmora-app");
}

std::string FirstChromium() {
  for (const char* name : kChromiumNames) {
    if (auto p = LookPath(name); !p.empty()) return p;
  }
  return "";
}

}  // namespace

bool HasDesktopSession() { return !Env("DISPLAY").empty() || !Env("WAYLAND_DISPLAY").empty(); }

std::vector<std::vector<std::string>> BrowserCommands(const std::string& url) {
  std::vector<std::vector<std::string>> out;
  if (!HasDesktopSession()) return out;
  if (Env("VL_NO_APP_MODE").empty()) {
    if (auto exe = FirstChromium(); !exe.empty()) {
      out.push_back({exe, "--app=" + url, "--user-data-dir=" + AppProfileDir()});
    }
  }
  out.push_back({"xdg-open", url});
  return out;
}

void OpenBrowser(const std::string& url) {
  auto commands = BrowserCommands(url);
  if (commands.empty()) {
    log::Printf("No desktop session to open a browser in; the panel is at %s", url);
    return;
  }
  // The application window first; a failed start silently falls back to the default browser.
  for (size_t i = 0; i + 1 < commands.size(); i++) {
    if (StartDetached(commands[i])) return;
  }
  if (auto r = StartDetached(commands.back()); !r)
    log::Printf("Failed to open browser: %v", r.error());
}

std::string HeadlessBrowser() {
  if (std::string want = Env("VL_PDF_BROWSER"); !want.empty()) {
    if (FileExists(want)) return want;
    return LookPath(want);
  }
  return FirstChromium();
}

Result<void> OpenFolder(const std::string& path) {
  if (!HasDesktopSession()) return Fail(Sprintf("no desktop session to show %s in", path));
  return StartDetached({"xdg-open", path});
}

Result<void> RevealFile(const std::string& path) {
  // xdg-open has no "select this file": show the folder that holds it.
  return OpenFolder(DirName(AbsPath(path)));
}

Result<void> StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return Fail("exec: no command");
  std::string program = LookPath(argv[0]);
  if (program.empty()) {
    if (argv[0].find('/') != std::string::npos) {
      return Fail(Error::FromErrno(Sprintf("fork/exec %s", argv[0]), ENOENT));
    }
    return Fail(Sprintf("exec: %q: executable file not found in $PATH", argv[0]));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

  // The panel blocks its shutdown signals in every thread; the program gets them back, and a
  // session of its own, so that it outlives the panel and a Ctrl-C in the panel's terminal.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, s);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Error::FromErrno(Sprintf("fork/exec %s", program), rc));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Ok();
}

}  // namespace vl::platform
