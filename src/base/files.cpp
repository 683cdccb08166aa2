/*
 * Wraps POSIX file calls in functions that return a Result, and handles slash-separated paths as
 * text. The readers open a descriptor and pass it to one helper that reads and closes it; the
 * writers share a loop that completes partial writes. Error texts name the step that failed and
 * the path. The code saves errno before cleaning up, because close and unlink can overwrite it.
 */
#include "base/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/random.h"

namespace vl {

namespace {

// Reads at most `limit` bytes from an open descriptor, which it closes.
Result<std::string> ReadAndClose(int fd, const std::string& path, size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // Never asks for more than what is left of the limit. A longer file is cut there without an
    // error.
    size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(Error::FromErrno("read " + path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> ReadFileLimit(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  return ReadAndClose(fd, path, limit);
}

// With a limit of 30, a file of 100 bytes is read from offset 70; one no larger than the limit is
// read from its start. The limit also holds if the file grows after fstat.
Result<std::string> ReadFileTail(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno("stat " + path, e));
  }
  if (st.st_size > static_cast<off_t>(limit) &&
      ::lseek(fd, st.st_size - static_cast<off_t>(limit), SEEK_SET) < 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno("seek " + path, e));
  }
  return ReadAndClose(fd, path, limit);
}

// Prefers a non-empty HOME, then the user database, and returns an empty string when neither gives
// a folder.
std::string HomeDir() {
  if (const char* h = ::getenv("HOME"); h != nullptr && *h != '\0') return h;
  struct passwd pw;
  struct passwd* out = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &out) == 0 && out != nullptr &&
      out->pw_dir != nullptr) {
    // pw_dir points into the local buffer, so it has to be copied into the returned string.
    return out->pw_dir;
  }
  return "";
}

std::string TempFolder() {
  if (const char* t = ::getenv("TMPDIR"); t != nullptr && *t != '\0') return t;
  return "/tmp";
}

Result<std::string> ReadFile(const std::string& path) {
  return ReadFileLimit(path, static_cast<size_t>(-1));
}

// write may take only part of the data, so the loop goes on with the rest. The descriptor stays
// open for the caller to close.
static Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write " + path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

namespace {
constexpr std::string_view kAtomicInfix = ".tmp-";
constexpr size_t kAtomicSuffixBytes = 6;  // written as twice as many hex digits
}  // namespace

// Matches names with something before ".tmp-" and exactly twelve lower-case hex digits after it,
// such as "a.tmp-0123456789ab". Temporaries made with a caller's own temp_suffix are generally not
// recognised.
bool IsAtomicWriteTemporary(std::string_view name) {
  constexpr size_t digits = 2 * kAtomicSuffixBytes;
  if (name.size() <= kAtomicInfix.size() + digits) return false;
  std::string_view hex = name.substr(name.size() - digits);
  if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
  return name.substr(0, name.size() - digits).ends_with(kAtomicInfix);
}

// Writes a temporary file next to the target and renames it over the target, so readers see either
// the old contents or the new. Being in the same folder normally keeps both on one file system,
// which rename needs.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data,
                             const AtomicWriteOptions& opts) {
  mode_t mode = opts.mode;
  struct stat st;
  // An existing file keeps its permission bits unless force_mode is set; the mask removes the file
  // type.
  if (!opts.force_mode && ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::string tmp =
      path + (opts.temp_suffix.empty() ? std::string(kAtomicInfix) + RandomHex(kAtomicSuffixBytes)
                                       : opts.temp_suffix);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::FromErrno("open " + tmp, errno));
  // The umask must not change the mode the caller asked for.
  ::fchmod(fd, mode);
  auto w = WriteAll(fd, data, tmp);
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete contents.
  if (w && opts.sync && ::fsync(fd) != 0) w = Fail(Error::FromErrno("sync " + tmp, errno));
  // The descriptor is closed in every case, but a close error is reported only if nothing failed
  // earlier.
  if (::close(fd) != 0 && w) w = Fail(Error::FromErrno("close " + tmp, errno));
  if (!w) {
    ::unlink(tmp.c_str());
    return w;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno("rename " + tmp + " " + path, e));
  }
  return Ok();
}

// Truncates the file in place, so a failure can leave it partly written. The mode counts only when
// the file is created, and the umask applies to it.
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  auto w = WriteAll(fd, data, path);
  if (::close(fd) != 0 && w) w = Fail(Error::FromErrno("close " + path, errno));
  return w;
}

Result<void> AppendFile(const std::string& path, std::string_view data, mode_t mode) {
  // With O_APPEND the system moves to the current end before each write, even if another process
  // has extended the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  auto w = WriteAll(fd, data, path);
  if (::close(fd) != 0 && w) w = Fail(Error::FromErrno("close " + path, errno));
  return w;
}

bool FileExists(const std::string& path) {
  struct stat st;
  // Cleaning removes a trailing slash, with which stat would refuse a plain file. stat follows
  // symbolic links, and whatever is not a folder counts as a file.
  return ::stat(CleanPath(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirExists(const std::string& path) {
  struct stat st;
  return ::stat(CleanPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates missing parents first by calling itself, and stops climbing at a folder that exists. An
// empty path succeeds without doing anything.
Result<void> MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno("mkdir " + path, ENOTDIR));
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    auto r = MkdirAll(parent, mode);
    if (!r) return r;
  }
  // EEXIST is accepted because another process may have made the folder meanwhile, or the path
  // ends in a slash and the parent step has just made it.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno("mkdir " + path, errno));
  }
  return Ok();
}

Result<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(Error::FromErrno("remove " + path, errno));
  return Ok();
}

// Works on the text alone and does not look at symbolic links: "/a/./b/../c" becomes "/a/c",
// "a/.." becomes "." and "/.." becomes "/".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." cancels the segment before it unless that is itself a kept "..", so "../.." stays
      // whole.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

// Gives the same answer as comparing the path with CleanPath of itself, but builds no string. A
// trailing or doubled slash shows up as an empty segment.
bool IsCleanPath(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/" || path == ".") return true;
  bool rooted = path[0] == '/';
  std::string_view rest = rooted ? path.substr(1) : path;
  // Only a path that is not rooted keeps "..", and only the ones it begins with.
  bool leading = !rooted;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == ".") return false;
    if (seg == "..") {
      if (!leading) return false;
    } else {
      leading = false;
    }
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// An absolute b does not replace a: "a" and "/b" give "a/b".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return CleanPath(s);
}

std::string DirName(std::string_view path) {
  size_t p = path.rfind('/');
  if (p == std::string_view::npos) return ".";
  // The slash is kept in the cut so that "/x" yields "/" and not an empty path. "a/b/" yields
  // "a/b".
  return CleanPath(path.substr(0, p + 1));
}

// Trailing slashes are ignored, so "a/b/" gives "b"; "/" stays "/" and an empty path gives ".".
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  size_t p = path.rfind('/');
  if (p != std::string_view::npos && path.size() > 1) path = path.substr(p + 1);
  return std::string(path);
}

// Includes the dot and looks only at the last segment: "a.tar.gz" gives ".gz", ".profile" gives
// ".profile" and "a.d/b" gives nothing.
std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0; i--) {
    if (path[i - 1] == '/') break;
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string AbsPath(std::string_view path) {
  if (IsAbs(path)) return CleanPath(path);
  char buf[4096];
  // If the working folder cannot be read, the path comes back unchanged and still relative.
  if (::getcwd(buf, sizeof buf) == nullptr) return std::string(path);
  return JoinPath(buf, path);
}

}  // namespace vl
