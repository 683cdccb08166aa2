/*
 * Picks the folder the program works in, creates it, fills it on a first run from an application
 * bundle and changes into it. Establish gathers the environment, Choose turns it into one path,
 * and SeedFromBundle does the copying. The change of directory comes last, so a failure before it
 * leaves the process where it started.
 */
#include "apppaths/apppaths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/random.h"

namespace vl::apppaths {
namespace {

// Tries to create a real file, because permission bits alone do not show a read-only mount. O_EXCL
// and the random name keep it from opening a file that is already there.
bool Writable(const std::string& dir) {
  std::string probe = dir + "/.vl-write-probe-" + RandomHex(8);
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

// Stays empty when the configuration folder is unknown, which Choose takes to mean there is no
// per-user folder.
std::string UserFolder(const std::string& user_config) {
  if (user_config.empty()) return "";
  return JoinPath(user_config, "Velmora");
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  // readlink does not end the text with a zero byte, so one byte of the buffer is kept free for
  // it.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  return buf;
}

std::string UserConfigDir() {
  // XDG rules: $XDG_CONFIG_HOME, else $HOME/.config.
  if (const char* x = ::getenv("XDG_CONFIG_HOME"); x && *x && x[0] == '/') return x;
  // Reached also when XDG_CONFIG_HOME holds a relative path, which is ignored.
  if (const char* h = ::getenv("HOME"); h && *h) return std::string(h) + "/.config";
  return "";
}

bool IsLinkOrMissing(const std::string& p, struct stat* st) { return ::lstat(p.c_str(), st) != 0; }

// Copies a file or a tree without ever replacing what exists; stops at the first error.
bool CopyTree(const std::string& src, const std::string& dst) {
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    // The owner's bits are added so that the copy can be filled: a source folder with mode 0555
    // becomes 0755.
    if (!MkdirAll(dst, (st.st_mode & 0777) | 0700)) return false;
    DIR* d = ::opendir(src.c_str());
    if (!d) return false;
    // The names are gathered and the folder closed before going deeper, so a deep tree does not
    // hold one open descriptor per level. Sorting makes the copy order the same on each run.
    std::vector<std::string> names;
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (!CopyTree(src + "/" + n, dst + "/" + n)) return false;
    }
    return true;
  }
  if (!S_ISREG(st.st_mode)) return true;  // links, devices and the like are skipped
  struct stat existing;
  // An existing target counts as success, so the rest of the tree is still copied. lstat also sees
  // a link whose target is gone.
  if (::lstat(dst.c_str(), &existing) == 0) return true;
  auto data = ReadFile(src);
  if (!data) return false;
  // O_EXCL refuses a file that appeared after the check above, so it is not overwritten.
  int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
  if (fd < 0) return false;
  bool ok = ::write(fd, data->data(), data->size()) == static_cast<ssize_t>(data->size());
  // close comes first in the condition so that the descriptor is released even after a failed
  // write.
  return ::close(fd) == 0 && ok;
}

}  // namespace

// Looks only at the text of the path and does not check that the folders exist.
bool InBundle(const std::string& executable) {
  std::string dir = DirName(executable);
  std::string contents = DirName(dir);
  std::string app = DirName(contents);
  return BaseName(dir) == "MacOS" && BaseName(contents) == "Contents" && Ext(app) == ".app";
}

// The first match wins: the variable, a start folder with a config folder in it, then the
// executable's folder or the per-user one, and last the start folder. An unknown start folder is
// an error only when a step needs it.
Result<std::string> Choose(const Environment& env) {
  if (!env.data_dir_var.empty()) {
    if (IsAbs(env.data_dir_var)) return CleanPath(env.data_dir_var);
    if (env.cwd.empty()) return Fail("apppaths: cannot read the working directory");
    return JoinPath(env.cwd, env.data_dir_var);
  }
  if (!env.cwd.empty() && DirExists(JoinPath(env.cwd, "config"))) return env.cwd;
  if (!env.executable.empty()) {
    std::string dir = DirName(env.executable);
    std::string user = UserFolder(env.user_config);
    // Inside a bundle the executable's folder is not even probed, so no file is written there.
    // Without a per-user folder the choice falls through to the start folder.
    if (InBundle(env.executable)) {
      if (!user.empty()) return user;
    } else if (Writable(dir)) {
      return dir;
    } else if (!user.empty()) {
      return user;
    }
  }
  if (env.cwd.empty()) return Fail("apppaths: cannot read the working directory");
  return env.cwd;
}

void SeedFromBundle(const std::string& executable, const std::string& data_dir) {
  std::string macos = DirName(executable);
  std::string contents = DirName(macos);
  struct stat st;
  // A missing config entry marks a first run, so this must be looked up before anything is copied.
  bool first_run = ::lstat(JoinPath(data_dir, "config").c_str(), &st) != 0;
  if (first_run) {
    std::string src = JoinPath(contents, "Resources");
    // A config folder beside the executable takes precedence over the one in Resources.
    if (DirExists(JoinPath(macos, "config"))) src = macos;
    // .env comes before config on purpose of order: if copying it fails, config is not there yet
    // and the next start still counts as a first run.
    for (const char* name : {".env", "config", "logs"}) {
      std::string from = JoinPath(src, name);
      if (IsLinkOrMissing(from, &st)) continue;
      if (!CopyTree(from, JoinPath(data_dir, name))) return;
    }
    return;
  }
  std::string env = JoinPath(contents, "Resources/.env");
  if (!IsLinkOrMissing(env, &st)) CopyTree(env, JoinPath(data_dir, ".env"));
}

Result<std::string> Establish() {
  Environment env;
  if (const char* v = ::getenv("VL_DATA_DIR")) env.data_dir_var = v;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf)) env.cwd = buf;
  env.executable = ExecutablePath();
  env.user_config = UserConfigDir();
  auto dir = Choose(env);
  if (!dir) return dir;
  // The folder must exist before seeding, since copying a single file such as .env does not create
  // its parent.
  auto mk = MkdirAll(*dir, 0755);
  if (!mk) return Fail(mk.error());
  if (!env.executable.empty() && InBundle(env.executable)) SeedFromBundle(env.executable, *dir);
  if (::chdir(dir->c_str()) != 0) return Fail(Error::FromErrno("chdir " + *dir, errno));
  return *dir;
}

}  // namespace vl::apppaths
