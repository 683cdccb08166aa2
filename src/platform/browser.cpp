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
#include "base/spawn.h"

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
  auto program = FindProgram(argv);
  if (!program) return Fail(program.error());

  SpawnFileActions fa;
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
  // A session of its own, so that it outlives the panel and a Ctrl-C in the panel's terminal.
  SpawnAttr attr(ChildGroup::kOwnSession);

  std::vector<std::string> args = argv;
  std::vector<char*> argp = CStrings(args);
  pid_t pid = -1;
  fa.KeepOnlyStdio();
  int rc = posix_spawn(&pid, program->c_str(), fa.get(), attr.get(), argp.data(), environ);
  if (rc != 0) return Fail(Error::FromErrno(Sprintf("fork/exec %s", *program), rc));
  // Only reaps the child, which runs in its own session and may outlive the panel on purpose,
  // so nothing could wait for this thread at exit: detached.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Ok();
}

}  // namespace vl::platform
