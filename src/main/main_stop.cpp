/*
 * Carries out the stop command: works out the data directory, asks winsession to stop the other
 * copies found through its PID file, then logs the outcome and prints it when a console is
 * attached. The directory depends on values captured before main runs, so that it matches the one
 * start-up would pick.
 */
#include "main/main_stop.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "apppaths/apppaths.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "platform/console.h"
#include "serverlog/serverlog.h"
#include "winsession/winsession.h"

namespace vl::main {
namespace {

struct StartState {
  std::string cwd;
  std::string data_dir_var;
};

// Taken during static initialisation, before start-up changes the working directory or the
// settings files add variables.
const StartState g_start = [] {
  StartState s;
  char buf[PATH_MAX];
  // When getcwd fails, cwd stays empty.
  if (::getcwd(buf, sizeof buf)) s.cwd = buf;
  if (const char* v = std::getenv("VL_DATA_DIR")) s.data_dir_var = v;
  return s;
}();

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink does not end its result with a zero byte, so the string is built from the returned
  // length.
  return std::string(buf, static_cast<size_t>(n));
}

std::string UserConfigDir() {
  // A relative XDG_CONFIG_HOME is ignored and HOME is used instead: HOME=/home/u gives
  // /home/u/.config.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return x;
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config";
  return "";
}

}  // namespace

std::string stopDataDir() {
  apppaths::Environment env{g_start.data_dir_var, g_start.cwd, ExecutablePath(), UserConfigDir()};
  auto dir = apppaths::Choose(env);
  // Without a choice from apppaths, the directory the process started in is used.
  return dir ? *dir : g_start.cwd;
}

int runStop() {
  bool console = platform::AttachParentConsole();
  std::string data_dir = stopDataDir();
  // Run before start-up opened its log: write into the panel's own log when there is one.
  if (serverlog::Path().empty() && DirExists(JoinPath(data_dir, "logs"))) {
    (void)serverlog::Init(JoinPath(data_dir, "logs/server.log"));
  }
  auto r = winsession::StopOthers(winsession::PidFilePath(data_dir));
  std::string msg;
  if (r.error) {
    msg = r.error->message();
  } else if (r.found == 0) {
    msg = "no Velmora is running from this folder";
  } else if (r.ended == 0) {
    msg = "the running Velmora was asked to close, and has";
  } else {
    msg = Sprintf(
        "the running Velmora was closed (%d left when asked, %d did not and had to be ended)",
        r.closed, r.ended);
  }
  log::Printf("-stop: %s", msg);
  if (console) {
    std::printf("%s\n", msg.c_str());
    std::fflush(stdout);
  }
  // Finding nothing to stop counts as success, so a caller can run this unconditionally.
  return r.error ? 1 : 0;
}

}  // namespace vl::main
