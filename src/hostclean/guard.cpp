/*
 * Decides whether a file or folder may be deleted and then removes it through directory
 * descriptors. Two lists drive the decision: "hard" folders, whose contents are off limits too,
 * and "protected" folders, which only they themselves and the folders above them are. The path
 * checks run first on text and then look at the entry on disk; the removal functions afterwards
 * walk down from "/" without following links and examine each entry again, because the tree can
 * change after the check. Refusals, failures and counts are handed back separately. The functions
 * prefixed win apply Windows path rules purely as text.
 */
#include "hostclean/guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/strings.h"
#include "platform/elevate.h"

namespace vl::hostclean {

// When set, it is called with the cleaned path after the check has passed and before the removal
// opens anything, which is the interval in which the tree can be changed to exercise the second
// check.
std::function<void(const std::string&)> testHookAfterCheck;

namespace {

// Limits only the errors kept as text; the counts of busy and denied entries go on rising past it.
constexpr size_t kMaxErrors = 5;

// Gives an empty string when the folder cannot be read or does not fit the buffer; callers then
// leave out the entries based on it.
std::string workingDir() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

// A variable's value when it names an absolute path; Windows entries count only then.
std::string absEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !IsAbs(v)) return "";
  return CleanPath(v);
}

std::string windowsDir() {
  std::string w = absEnv("SystemRoot");
  if (w.empty()) w = absEnv("windir");
  return w;  // "C:\Windows" is no absolute path here
}

// Mount points are written with octal escapes for blanks and the like.
std::string unescapeMount(std::string_view s) {
  // Example: in "/mnt/my\040disk" the digits 0, 4, 0 give (0*8+4)*8+0 = 32, a blank. A backslash
  // without three octal digits after it is copied as it stands.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool ok = true;
      for (size_t k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') ok = false;
        v = v * 8 + (c - '0');
      }
      if (ok) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

// Yields an empty table when the file cannot be opened, so callers see no mounts and no error. For
// "36 35 98:0 / /mnt/x rw - ext4 /dev/sdb1 rw" the point is field 4, "/mnt/x", and the type is the
// field after the dash, "ext4".
std::vector<Mount> mountTable() {
  std::vector<Mount> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mountpoint options [optional...] - fstype source superopts
    std::vector<std::string> f = Fields(line);
    if (f.size() < 7) continue;
    Mount m;
    // Unescaped only after the line has been split: a blank inside a mount point is still written
    // as an escape then, so it cannot break the field in two.
    m.point = CleanPath(unescapeMount(f[4]));
    // The number of optional fields varies from line to line, so the type has no fixed position
    // and is found by the lone dash. The loop bound keeps f[i + 1] inside the line.
    for (size_t i = 5; i + 1 < f.size(); ++i) {
      if (f[i] == "-") {
        m.fstype = f[i + 1];
        break;
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Several file systems can be mounted over one another on the same point; each point is listed
// once, in the order of its first appearance.
std::vector<std::string> mountPoints() {
  std::vector<std::string> out;
  for (const Mount& m : mountTable()) {
    bool seen = false;
    for (const auto& p : out) seen = seen || p == m.point;
    if (!seen) out.push_back(m.point);
  }
  return out;
}

// Folders that must stay, though files inside them may go. With /home/u as the home folder,
// /home/u/Downloads and /home/u are refused, but /home/u/Downloads/old.iso is not refused by this
// list. Duplicates are harmless, since the list is only searched.
std::vector<std::string> protectedDirs() {
  std::vector<std::string> out;
  auto add = [&](const std::string& p) {
    if (!p.empty()) out.push_back(CleanPath(p));
  };
  std::string wd = workingDir();
  if (!wd.empty()) {
    add(wd);
    add(JoinPath(wd, "config"));
  }
  std::string home = HomeDir();
  if (!home.empty()) {
    add(home);
    for (const char* sub : {"Desktop", "Documents", "Downloads", "Pictures", "Videos", "Music"}) {
      add(JoinPath(home, sub));
    }
  }
  std::string win = windowsDir();
  if (!win.empty()) {
    add(win);
    add(JoinPath(win, "System32"));
    add(JoinPath(win, "SysWOW64"));
  }
  for (const char* v : {"ProgramFiles", "ProgramFiles(x86)", "ProgramData"}) add(absEnv(v));
  std::string profile = absEnv("USERPROFILE");
  if (!profile.empty()) {
    add(profile);
    for (const char* sub : {"Desktop", "Documents", "Downloads", "Pictures", "Videos", "Music",
                            "AppData", "AppData/Local", "AppData/Roaming"}) {
      add(JoinPath(profile, sub));
    }
  }
  // Off Windows the lists above protect almost nothing of the system itself.
  for (const char* p : {"/", "/home", "/root", "/opt", "/srv", "/var", "/tmp", "/mnt", "/media"}) {
    add(p);
  }
  // Listing the mount points here also refuses a folder that has a mount somewhere below it.
  for (const std::string& m : mountPoints()) add(m);
  return out;
}

// Folders whose whole contents are off limits. The working directory itself is left to
// protectedDirs and only its config folder is named here, so other files beside it can still pass.
std::vector<std::string> hardProtected() {
  std::vector<std::string> out;
  auto add = [&](const std::string& p) {
    if (!p.empty()) out.push_back(CleanPath(p));
  };
  std::string wd = workingDir();
  if (!wd.empty()) add(JoinPath(wd, "config"));
  std::string win = windowsDir();
  if (!win.empty()) {
    add(win);
    add(JoinPath(win, "System32"));
    add(JoinPath(win, "SysWOW64"));
  }
  for (const char* v : {"ProgramFiles", "ProgramFiles(x86)", "ProgramData"}) add(absEnv(v));
  for (const std::string& p : systemDirs()) add(p);
  return out;
}

std::vector<std::string> systemDirs() {
  std::vector<std::string> out;
  auto add = [&](const std::string& p) { out.push_back(p); };
  for (const char* p : {"/bin", "/boot", "/dev", "/etc", "/lib"}) add(p);
  // /lib32, /lib64, /libx32 and whatever else the system keeps libraries in.
  if (DIR* d = ::opendir("/")) {
    std::vector<std::string> libs;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 3 && n.starts_with("lib")) libs.push_back("/" + n);
    }
    ::closedir(d);
    std::sort(libs.begin(), libs.end());
    for (const auto& l : libs) add(l);
  }
  // /var/lib is closed with its contents, while /var is only in protectedDirs: a file under
  // /var/log is not refused by either entry.
  for (const char* p : {"/proc", "/run", "/sbin", "/sys", "/usr", "/var/lib"}) add(p);
  return out;
}

bool sameDir(std::string_view a, std::string_view b) { return CleanPath(a) == CleanPath(b); }

// True only for a folder strictly above b. The slash is added so that "/usr" is not taken for an
// ancestor of "/usrlocal"; "/" already ends in one and gets no second.
bool isAncestor(std::string_view a, std::string_view b) {
  if (sameDir(a, b)) return false;
  std::string ca = CleanPath(a), cb = CleanPath(b);
  if (!ca.ends_with('/')) ca.push_back('/');
  return cb.starts_with(ca);
}

// Reads the mount table afresh on each call for a path other than "/", so a mount made a moment
// ago is seen.
bool isVolumeRoot(std::string_view path) {
  std::string c = CleanPath(path);
  if (c == "/") return true;
  for (const std::string& m : mountPoints()) {
    if (m == c) return true;
  }
  return false;
}

// --- Windows rules, as text ---

std::string winClean(std::string_view path) {
  // Works on the text alone. "C:/Users/../Temp/" becomes volume "C:" and a rooted rest; "Users" is
  // dropped again by "..", the empty pieces are skipped, and the result is "C:\Temp".
  std::string p = ReplaceAll(path, "/", "\\");
  std::string vol;
  size_t i = 0;
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
    vol = p.substr(0, 2);
    i = 2;
  } else if (p.starts_with("\\\\")) {
    // \\host\share
    size_t h = p.find('\\', 2);
    // For "\\host\share\x" the volume is "\\host\share" and the rest "\x". Without a further
    // backslash s is npos and substr takes the whole string as the volume.
    size_t s = h == std::string::npos ? std::string::npos : p.find('\\', h + 1);
    vol = p.substr(0, s);
    i = vol.size();
  }
  std::string rest = p.substr(i);
  bool rooted = rest.starts_with('\\');
  std::vector<std::string> parts;
  for (const std::string& el : Split(rest, "\\")) {
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // ".." removes the element before it, but never another "..". At the top of a rooted path it
      // is dropped, as nothing lies above the root; in a relative path it must be kept, so
      // "..\..\a" stays unchanged.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = vol;
  if (rooted) out += "\\";
  out += Join(parts, "\\");
  if (out.empty()) out = ".";
  return out;
}

bool winSameDir(std::string_view a, std::string_view b) {
  return EqualFold(winClean(a), winClean(b));
}

// Both sides are lowercased because Windows names compare without regard to case. The added
// backslash keeps "C:\Win" from counting as an ancestor of "C:\Windows".
bool winIsAncestor(std::string_view a, std::string_view b) {
  if (winSameDir(a, b)) return false;
  std::string ca = ToLower(winClean(a)), cb = ToLower(winClean(b));
  if (!ca.ends_with('\\')) ca.push_back('\\');
  return cb.starts_with(ca);
}

bool winIsVolumeRoot(std::string_view path) {
  std::string c = winClean(path);
  if (c == "\\") return true;
  std::string vol;
  if (c.size() >= 2 && c[1] == ':' && std::isalpha(static_cast<unsigned char>(c[0]))) {
    vol = c.substr(0, 2);
  } else if (c.starts_with("\\\\")) {
    size_t h = c.find('\\', 2);
    size_t s = h == std::string::npos ? std::string::npos : c.find('\\', h + 1);
    // A network volume needs both a host and a share: "\\host\share" is a root, whereas "\\host\"
    // leaves vol empty and is not.
    if (h != std::string::npos && h > 2 && h + 1 < c.size()) vol = c.substr(0, s);
  }
  return !vol.empty() && (c == vol || c == vol + "\\");
}

// --- checks ---

namespace {

// not_exist sets a path that has vanished apart from one that is forbidden, so a caller need not
// read the reason text.
std::optional<GuardError> refuse(std::string path, std::string reason, bool not_exist = false) {
  return GuardError{std::move(path), std::move(reason), not_exist};
}

// Reads the path's own status; a refusal for a missing path or a failure.
std::optional<GuardError> lstatOrRefuse(const std::string& p, struct stat* st) {
  // lstat describes a link itself and not its target, which is what lets the callers recognise and
  // refuse links.
  if (::lstat(p.c_str(), st) == 0) return std::nullopt;
  int err = errno;
  if (err == ENOENT) return refuse(p, "it no longer exists", true);
  return refuse(p, Error::FromErrno("lstat " + p, err).message());
}

}  // namespace

// Takes a snapshot of the lists, so many files can be judged without reading the mount table again
// for each. Mounts made later are unknown to this object.
FileRules::FileRules()
    : mounts_(mountPoints()), hard_(hardProtected()), protected_(protectedDirs()) {
  // Cleaned once here, so that a path is compared as text below.
  for (auto* list : {&mounts_, &hard_, &protected_})
    for (std::string& d : *list) d = CleanPath(d);
}

namespace {

// a is b's ancestor; both clean.
bool cleanAncestor(const std::string& a, const std::string& b) {
  // Looks at the character after the prefix: for "/usr" and "/usr2/x" b[4] is '2' and not a slash,
  // so the answer is no. A path that ends in a slash when clean is the root, for which the plain
  // prefix test is enough.
  if (a == b) return false;
  if (a.ends_with('/')) return b.starts_with(a);
  return b.size() > a.size() && b[a.size()] == '/' && b.starts_with(a);
}

}  // namespace

// Returns nullopt when the file may be deleted, otherwise the reason. The rules on text come
// before lstat, so a forbidden path is refused as such even if it does not exist.
std::optional<GuardError> FileRules::Deletable(std::string_view path) const {
  if (path.empty() || !IsAbs(path)) return refuse(std::string(path), "not an absolute path");
  std::string p = CleanPath(path);
  if (p == "/" || std::find(mounts_.begin(), mounts_.end(), p) != mounts_.end())
    return refuse(p, "it is a volume root");
  for (const std::string& h : hard_) {
    if (p == h || cleanAncestor(h, p)) {
      return refuse(p, "it is inside the protected directory " + h);
    }
  }
  // Unlike the loop above, a path below d passes here; only d itself and the folders that hold it
  // are refused.
  for (const std::string& d : protected_) {
    if (p == d) return refuse(p, "it is a protected directory");
    if (cleanAncestor(p, d)) return refuse(p, "it contains the protected directory " + d);
  }
  struct stat st;
  if (auto r = lstatOrRefuse(p, &st)) return r;
  if (S_ISLNK(st.st_mode)) return refuse(p, "it is a link, and its target has not been checked");
  if (S_ISDIR(st.st_mode))
    return refuse(p, "it is a directory, and only files may be deleted here");
  if (!S_ISREG(st.st_mode)) return refuse(p, "it is not a plain file");
  return std::nullopt;
}

// Builds the lists anew on each call and so sees the current mounts. For a long run of files one
// FileRules object spares that work.
std::optional<GuardError> DeletableFile(std::string_view path) {
  return FileRules().Deletable(path);
}

// Removing a folder takes its contents along, so this also refuses folders that contain a hard
// one. When /var is no mount point, it is already turned away in the first loop because it holds
// /var/lib.
std::optional<GuardError> DeletableDir(std::string_view path) {
  if (path.empty() || !IsAbs(path)) return refuse(std::string(path), "not an absolute path");
  std::string p = CleanPath(path);
  if (isVolumeRoot(p)) return refuse(p, "it is a volume root");
  for (const std::string& h : hardProtected()) {
    if (sameDir(p, h)) return refuse(p, "it is the protected directory " + h);
    if (isAncestor(h, p)) return refuse(p, "it is inside the protected directory " + h);
    if (isAncestor(p, h)) return refuse(p, "it contains the protected directory " + h);
  }
  for (const std::string& d : protectedDirs()) {
    if (sameDir(p, d)) return refuse(p, "it is a protected directory");
    if (isAncestor(p, d)) return refuse(p, "it contains the protected directory " + d);
  }
  struct stat st;
  if (auto r = lstatOrRefuse(p, &st)) return r;
  if (S_ISLNK(st.st_mode)) return refuse(p, "it is a link, and its target has not been checked");
  if (!S_ISDIR(st.st_mode)) return refuse(p, "it is not a directory");
  return std::nullopt;
}

// --- removal by descriptor ---

int openDirNoFollow(const std::string& abs_path) {
  // Starts at "/" so that a link at any level of the path makes the open fail. The caller owns the
  // descriptor; on failure the result is -1 with errno set.
  return openBelowNoFollow("/", CleanPath(abs_path), O_RDONLY | O_DIRECTORY);
}

// Opens rel one component at a time, because O_NOFOLLOW guards only the last component of the path
// given to a single open. The root is opened as it stands, links included. Flags apply to the last
// component; those before it are opened as folders.
int openBelowNoFollow(const std::string& root, std::string_view rel, int flags) {
  std::vector<std::string> parts;
  for (const std::string& el : Split(rel, "/")) {
    if (el.empty() || el == ".") continue;
    // Going up could leave root, so ".." is refused outright instead of being resolved.
    if (el == "..") {
      errno = EACCES;
      return -1;
    }
    parts.push_back(el);
  }
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (parts.empty()) {
    if ((flags & O_DIRECTORY) != 0) return fd;
    // The root itself asked for as a file: opened again with the caller's flags.
    int again = ::openat(fd, ".", flags | O_CLOEXEC);
    // errno is saved before close, which may overwrite it; the same is done in the loop below.
    int err = errno;
    ::close(fd);
    errno = err;
    return again;
  }
  for (size_t i = 0; i < parts.size(); i++) {
    const bool last = i + 1 == parts.size();
    int how = last ? flags : O_RDONLY | O_DIRECTORY;
    int next = ::openat(fd, parts[i].c_str(), how | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    // A link opened as a folder fails with ENOTDIR rather than ELOOP: told apart here.
    struct stat st {};
    if (next < 0 && err == ENOTDIR &&
        ::fstatat(fd, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      err = ELOOP;
    }
    ::close(fd);
    if (next < 0) {
      errno = err;
      return -1;
    }
    // The folder above has just been closed, so one descriptor is carried down at a time, and the
    // last of them goes to the caller.
    fd = next;
  }
  return fd;
}

// name is a single entry of the folder behind dirfd; shown only goes into the error text. If the
// mode cannot be changed, the error of the first attempt is the one reported.
vl::Result<void> removeAt(int dirfd, const std::string& name, const std::string& shown) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return Ok();
  int err = errno;
  if (err == EACCES || err == EPERM) {
    // A read-only file: make it writable for its owner and try once more.
    if (::fchmodat(dirfd, name.c_str(), 0600, AT_SYMLINK_NOFOLLOW) == 0) {
      if (::unlinkat(dirfd, name.c_str(), 0) == 0) return Ok();
      err = errno;
    }
  }
  return Fail(Error::FromErrno("remove " + shown, err));
}

// The outcome is one of three: refused by a rule or because the file is gone, failed with a system
// error, or removed, with its size in bytes.
RemoveOutcome RemoveFile(std::string_view path) {
  RemoveOutcome out;
  if (auto r = DeletableFile(path)) {
    out.refused = std::move(r);
    return out;
  }
  std::string p = CleanPath(path);
  if (testHookAfterCheck) testHookAfterCheck(p);
  // From here on the file is reached only through its folder's descriptor. If a folder in the path
  // was replaced by a link after the check, this open fails and nothing is deleted.
  int dfd = openDirNoFollow(DirName(p));
  if (dfd < 0) {
    out.failed = Error::FromErrno("remove " + p, errno);
    return out;
  }
  std::string name = BaseName(p);
  struct stat st;
  if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    ::close(dfd);
    if (err == ENOENT) {
      out.refused = refuse(p, "it no longer exists", true);
    } else {
      out.failed = Error::FromErrno("remove " + p, err);
    }
    return out;
  }
  // Judged again at the moment of removal, through the folder's descriptor.
  if (!S_ISREG(st.st_mode)) {
    ::close(dfd);
    out.refused =
        refuse(p, S_ISLNK(st.st_mode) ? "it is a link, and its target has not been checked"
                                      : "it is not a plain file");
    return out;
  }
  auto r = removeAt(dfd, name, p);
  ::close(dfd);
  if (!r) {
    out.failed = r.error();
  } else {
    // The size comes from the status read before the removal, as the name can no longer be looked
    // up afterwards.
    out.bytes = st.st_size;
  }
  return out;
}

namespace {

// Holds references only, so the hooks and the result must outlive it. One object serves the whole
// recursion, which is how the counts and the cancel flag of deeper folders reach the top.
struct Walk {
  const TreeHooks& hooks;
  TreeRemoval& tr;

  void keep(Error e) {
    if (tr.Errors.size() < kMaxErrors) tr.Errors.push_back(std::move(e));
  }
  // Busy and denied entries are expected in bulk and are only counted. Other errors are kept with
  // the entry's name in front and their code passed on, until the limit is reached.
  void classify(const std::string& name, const Error& e) {
    if (InUseErr(e)) {
      ++tr.InUse;
    } else if (DeniedErr(e)) {
      ++tr.Denied;
    } else {
      keep(Error(name + ": " + e.message(), e.code()));
    }
  }
  // Asked before the tree is opened and before each entry, so a cancel takes effect between two
  // entries and leaves whatever was already removed as removed.
  bool stop() {
    if (hooks.canceled && hooks.canceled()) {
      tr.Canceled = true;
      return true;
    }
    return false;
  }

  // Empties the open folder `fd` (shown as `path`); true when every entry went.
  bool empty(int fd, const std::string& path, dev_t dev) {
    if (hooks.onDir) hooks.onDir(path);
    // fdopendir takes over the descriptor it is given and closedir closes it. The copy is used up
    // that way, while fd stays open for the calls relative to it below.
    int dup = ::dup(fd);
    DIR* d = dup < 0 ? nullptr : ::fdopendir(dup);
    if (d == nullptr) {
      int err = errno;
      if (dup >= 0) ::close(dup);
      Error e = Error::FromErrno("open " + path, err);
      if (DeniedErr(e)) {
        ++tr.Denied;
      } else {
        keep(e);
      }
      return false;
    }
    // The names are collected first, so entries are not removed while the listing is still being
    // read, and no directory stream stays open during the descent.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    bool emptied = true;
    for (const std::string& n : names) {
      if (stop()) return false;
      std::string child = path == "/" ? "/" + n : path + "/" + n;
      struct stat st;
      if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        emptied = false;
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        // The link itself goes; its target is never looked at.
        if (::unlinkat(fd, n.c_str(), 0) != 0) {
          classify(n, Error::FromErrno("remove " + child, errno));
          emptied = false;
        }
      } else if (S_ISDIR(st.st_mode)) {
        if (st.st_dev != dev) {
          emptied = false;  // another file system mounted here: left like a junction
          continue;
        }
        int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          classify(n, Error::FromErrno("open " + child, errno));
          emptied = false;
          continue;
        }
        struct stat sst;
        // The folder opened must be the one just examined, by inode and device. If another was put
        // in its place in between, it is neither emptied nor removed.
        bool same = ::fstat(sub, &sst) == 0 && sst.st_ino == st.st_ino && sst.st_dev == st.st_dev;
        bool gone = same && empty(sub, child, dev);
        ::close(sub);
        // The cancel flag is checked only after sub has been closed, so that stopping deep in a
        // tree leaks no descriptor on the way up.
        if (tr.Canceled) return false;
        if (gone && ::unlinkat(fd, n.c_str(), AT_REMOVEDIR) == 0) {
          ++tr.Dirs;
        } else {
          emptied = false;
        }
      } else if (S_ISREG(st.st_mode)) {
        auto r = removeAt(fd, n, child);
        if (r) {
          // Only regular files enter Files and Bytes; a removed link adds to no total.
          ++tr.Files;
          tr.Bytes += st.st_size;
          if (hooks.onFile) hooks.onFile(st.st_size);
        } else {
          classify(n, r.error());
          emptied = false;
        }
      } else {
        // Sockets, pipes and devices are left alone, which also keeps the folders above them.
        emptied = false;
      }
    }
    return emptied;
  }
};

}  // namespace

// refused may be null and is set only when the check turns the path down; the counts are then
// untouched. Complete means the folder itself is gone, while partial work shows in the counts with
// Complete unset.
TreeRemoval RemoveTree(std::string_view path, const TreeHooks& hooks,
                       std::optional<GuardError>* refused) {
  TreeRemoval tr;
  if (auto r = DeletableDir(path)) {
    if (refused) *refused = std::move(r);
    return tr;
  }
  std::string p = CleanPath(path);
  if (testHookAfterCheck) testHookAfterCheck(p);
  Walk w{hooks, tr};
  if (w.stop()) return tr;
  // The parent stays open until the end, because the emptied folder is finally removed by name
  // relative to it.
  int parent = openDirNoFollow(DirName(p));
  if (parent < 0) {
    w.keep(Error::FromErrno("open " + DirName(p), errno));
    return tr;
  }
  std::string name = BaseName(p);
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    ::close(parent);
    // A folder that no longer exists counts as removed.
    if (err == ENOENT) {
      tr.Complete = true;
    } else {
      Error e = Error::FromErrno("open " + p, err);
      if (DeniedErr(e)) {
        ++tr.Denied;
      } else {
        w.keep(e);
      }
    }
    return tr;
  }
  struct stat st;
  // The device of the top folder is the one the walk stays on; a subfolder on another device is
  // skipped.
  bool emptied = ::fstat(fd, &st) == 0 && w.empty(fd, p, st.st_dev);
  ::close(fd);
  if (emptied && !tr.Canceled && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) {
    ++tr.Dirs;
    tr.Complete = true;
  }
  ::close(parent);
  if (tr.Canceled) tr.Complete = false;
  return tr;
}

// EBUSY covers such things as a mount point in use, ETXTBSY a program file that is being executed.
// An error without a code is neither busy nor denied.
bool InUseErr(const Error& err) {
  std::error_code c = err.code();
  return c && (c.value() == EBUSY || c.value() == ETXTBSY);
}

bool DeniedErr(const Error& err) {
  std::error_code c = err.code();
  return c && (c.value() == EACCES || c.value() == EPERM);
}

bool Elevated() { return platform::IsElevated(); }

}  // namespace vl::hostclean
