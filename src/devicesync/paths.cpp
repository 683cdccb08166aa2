/*
 * Turns names and paths that come from a device into ones fit for this host, and creates folders
 * and files below the import root. cleanDevicePath handles paths on the device, safeLeafName the
 * names written here, and destinationPath joins the root with a label or with device name and
 * date. openDestination then opens that folder as a heldFolder, walking down with no-follow opens,
 * so that later steps work relative to a descriptor. writeUniqueFile fills a temporary file there,
 * and placeNumbered moves it to the first free numbered name. The configured root is shared
 * between threads under root_mu.
 */
#include "devicesync/paths.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/files.h"
#include "base/format.h"
#include "base/pending_output.h"
#include "base/strings.h"
#include "devicesync/utf8.h"

namespace vl::devicesync {
namespace {

// In bytes and counting the dot. A longer tail after the last dot is treated as part of the name.
constexpr size_t kMaxKeptExt = 16;

std::mutex root_mu;
std::string default_root;  // guarded by root_mu

// The plain space is let through first because its category, ZS, is refused below; other spaces
// such as U+00A0 are not printable here.
bool printableOrSpace(char32_t r) {
  if (r == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

// Control bytes, DEL and the characters Windows doesn't allow in file names, both slashes among
// them.
bool forbiddenASCII(unsigned char c) {
  if (c < 32 || c == 127) return true;
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return false;
  }
}

// Expects upper case. COM1 to COM9 and LPT1 to LPT9 match, while COM0 and COM10 don't.
bool reservedDeviceName(std::string_view upper) {
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (auto n : kPlain)
    if (upper == n) return true;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
      upper[3] >= '1' && upper[3] <= '9')
    return true;
  return false;
}

bool isBlankOrDot(char c) { return c == ' ' || c == '.'; }

// Go-style lexical clean of a "/" path.
std::string cleanSlashPath(std::string_view p) { return CleanPath(p); }

// The local calendar date of `t` as YYYY-MM-DD.
std::string localDate(Time t) {
  // to_time_t takes the system clock's own resolution, so the time is cast to that first.
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Whether the check says plainly that nothing is there; any other answer counts as taken.
bool pathFree(const std::string& p) {
  struct stat st;
  // lstat looks at the entry itself, so a dangling link counts as taken, where stat would report
  // ENOENT.
  return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

// Splits at the last dot: "a.tar.gz" gives "a.tar" and ".gz". Both views point into `safe`, which
// must outlive them.
void splitExt(std::string_view safe, std::string_view& stem, std::string_view& ext) {
  size_t dot = safe.rfind('.');
  if (dot == std::string_view::npos) {
    stem = safe;
    ext = {};
  } else {
    stem = safe.substr(0, dot);
    ext = safe.substr(dot);
  }
}

std::string numbered(std::string_view stem, int n, std::string_view ext) {
  return fmt::format("{} ({}){}", stem, n, ext);
}

}  // namespace

// Returns a relative path with "/" separators; the empty string stands for the device root and is
// also the answer for blank input, "/" and ".". For example "\DCIM\a\..\b" becomes "DCIM/b".
Result<std::string> cleanDevicePath(std::string_view path) {
  std::string_view t = TrimSpace(path);
  if (t.empty()) return std::string();
  if (t.find('\0') != std::string_view::npos) return Fail("device path contains a NUL byte");
  // Done before the clean, so that ".." between backslashes is resolved and checked like any
  // other.
  std::string s = ReplaceAll(t, "\\", "/");
  // Only one leading slash is forgiven; "//x" is still absolute afterwards and is refused below.
  if (!s.empty() && s[0] == '/') s.erase(0, 1);
  std::string c = cleanSlashPath(s);
  if (c == ".") return std::string();
  if (c == ".." || c.starts_with("../"))
    return Fail(Sprintf("device path %q escapes the device root", s));
  // The second test catches drive prefixes such as "C:/x".
  if (c.starts_with("/") || (c.size() > 1 && c[1] == ':'))
    return Fail(Sprintf("device path %q must be relative", s));
  return c;
}

// Shortens to `limit` bytes but keeps the extension if it can: "holiday.jpeg" with limit 10 leaves
// room for 5 bytes and becomes "holid.jpeg".
std::string truncateLeaf(std::string_view name, size_t limit) {
  if (name.size() <= limit) return std::string(name);
  std::string_view ext;
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a folder and starts no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
    ext = name.substr(dot);
  if (ext.size() > kMaxKeptExt) ext = {};
  if (limit > ext.size()) {
    size_t room = limit - ext.size();
    // Cut on a character boundary: half a character would make an invalid file name.
    std::string head = CutAtCharacter(name, room);
    while (!head.empty() && isBlankOrDot(head.back())) head.pop_back();
    return head + std::string(ext);
  }
  // Reached when the extension alone would fill the limit; the name is then cut like plain text.
  return CutAtCharacter(name, limit);
}

// Keeps what follows the last slash or backslash, puts "_" in place of each unusable character and
// drops trailing blanks and dots: "DCIM/a:b?.jpg " becomes "a_b_.jpg". If nothing is left the
// result is "unnamed", which safeLabel and destinationPath test for.
std::string safeLeafName(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name = name.substr(cut + 1);
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out.push_back(forbiddenASCII(c) ? '_' : static_cast<char>(c));
      ++i;
      continue;
    }
    auto [r, n] = decodeRuneStrict(name.substr(i));
    // The length tells a decoding error from a genuine U+FFFD, which takes three bytes in UTF-8.
    if (n <= 1 && r == 0xFFFD) {
      // A stray byte is no character at all.
      out.push_back('_');
      // Moves on by at least one byte, or the loop would never end.
      i += n == 0 ? 1 : n;
      continue;
    }
    if (printableOrSpace(r))
      out.append(name.substr(i, n));
    else
      out.push_back('_');
    i += n;
  }
  while (!out.empty() && isBlankOrDot(out.back())) out.pop_back();
  std::string s(TrimSpace(out));
  if (s.empty() || s == "." || s == "..") return "unnamed";
  std::string_view stem = s;
  // Reserved names count with any extension, so the part before the first dot is compared:
  // "con.tar.gz" becomes "_con.tar.gz".
  if (s[0] != '.') {
    size_t d = s.find('.');
    if (d != std::string::npos) stem = std::string_view(s).substr(0, d);
  }
  if (reservedDeviceName(ToUpper(stem))) s = "_" + s;
  // Comes last so that the added underscore counts towards the limit.
  return truncateLeaf(s, kMaxLeafBytes);
}

// The environment variable is read on every call and wins over Configure unless blank. The final
// fallback is a relative path, which the callers here make absolute.
std::string ImportRoot() {
  if (const char* v = std::getenv("VL_DEVICE_IMPORT_DIR")) {
    std::string_view t = TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  std::lock_guard lock(root_mu);
  if (!default_root.empty()) return default_root;
  return "imports";
}

// A blank root leaves the earlier setting alone.
void Configure(std::string_view root) {
  std::string_view t = TrimSpace(root);
  if (t.empty()) return;
  std::lock_guard lock(root_mu);
  default_root = std::string(t);
}

// Empty means no usable label, and a label that is literally "unnamed" counts as such too.
std::string safeLabel(std::string_view label) {
  std::string_view t = TrimSpace(label);
  if (t.empty()) return "";
  std::string s = safeLeafName(t);
  return s == "unnamed" ? "" : s;
}

// Compares cleaned text only and resolves no links; openBelow deals with those. The separator test
// keeps "/a/bc" out of "/a/b", and "/" needs its own branch because no second slash follows it.
bool withinRoot(std::string_view root, std::string_view path) {
  std::string r = CleanPath(root);
  std::string p = CleanPath(path);
  if (IsAbs(r) != IsAbs(p)) return false;
  if (p == r) return true;
  if (r == "/") return true;
  if (r == ".") return p != ".." && !p.starts_with("../");
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

// Only works out the path and creates nothing. Without a label the folder is named after device
// and day, so imports from the same device on one day share it.
Result<std::string> destinationPath(std::string_view device_name, std::string_view label,
                                    Time now) {
  std::string root = ImportRoot();
  std::string abs = AbsPath(root);
  if (abs.empty()) return Fail(Error("resolving import root: cannot make " + root + " absolute"));
  std::string name = safeLabel(label);
  if (name.empty()) {
    std::string dev = safeLeafName(device_name);
    if (dev == "unnamed") dev = "device";
    name = dev + "-" + localDate(now);
  }
  std::string dest = JoinPath(abs, name);
  if (!withinRoot(abs, dest)) return Fail(Sprintf("destination %q escapes the import root", label));
  return dest;
}

// Creates the folder but returns just its path; the descriptor is closed on return.
Result<std::string> destinationDir(std::string_view device_name, std::string_view label, Time now) {
  auto held = openDestination(device_name, label, now, true);
  if (!held) return Fail(held.error());
  return held->path();
}

heldFolder::~heldFolder() {
  if (fd_ >= 0) ::close(fd_);
}

// The self check keeps an object from closing the descriptor it is about to keep. Setting the
// source to -1 stops its destructor from closing the one that moved here.
heldFolder& heldFolder::operator=(heldFolder&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

// Gives a path that leads to the open folder even after a rename, valid as long as this object
// holds it. The numeric pid, unlike "self", means the same to another process. Without /proc the
// plain path is used.
std::string heldFolder::handle() const {
  std::string proc = fmt::format("/proc/{}/fd/{}", ::getpid(), fd_);
  struct stat st;
  return ::stat(proc.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? proc : path_;
}

const Error& ErrLinkBelowRoot() {
  static const Error e = Error::Sentinel("a link below the import root");
  return e;
}

Error linkRefused(std::string_view path) {
  return Error::WithCause(
      Sprintf(
          "%s is a link \xe2\x80\x94 an import writes only into folders of the import root, never "
          "through a link; remove the link or choose another label",
          path),
      ErrLinkBelowRoot());
}

Result<heldFolder> openBelow(const heldFolder& base, std::string_view rel, bool create) {
  // Works on a duplicate, so `base` keeps its own descriptor; the 3 keeps the copy clear of the
  // standard streams. An empty `rel` returns this duplicate.
  int fd = ::fcntl(base.fd(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return Fail(Error::FromErrno("open " + base.path(), errno));
  heldFolder at(fd, base.path());
  for (const std::string& el : Split(rel, "/")) {
    if (el.empty() || el == ".") continue;
    std::string shown = JoinPath(at.path(), el);
    // Refused before openat, which would climb out of the base.
    if (el == "..") return Fail(Error::FromErrno("open " + shown, EACCES));
    // O_NOFOLLOW covers only the last part of a path, so opening one element at a time applies it
    // to every level.
    int next = ::openat(at.fd(), el.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST means someone else made the entry in between. The second open then checks it under
      // the same flags.
      if (::mkdirat(at.fd(), el.c_str(), 0755) != 0 && errno != EEXIST)
        return Fail(Error::FromErrno("creating " + shown, errno));
      next = ::openat(at.fd(), el.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      // Saved because fstatat may overwrite errno.
      int err = errno;
      struct stat st;
      // A link opened as a folder fails with ENOTDIR (or ELOOP): told apart from a file here.
      if ((err == ENOTDIR || err == ELOOP) &&
          ::fstatat(at.fd(), el.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return Fail(linkRefused(shown));
      return Fail(Error::FromErrno("open " + shown, err));
    }
    // The assignment closes the parent, leaving one descriptor open per walk.
    at = heldFolder(next, std::move(shown));
  }
  return at;
}

Result<heldFolder> openImportRoot(bool create) {
  std::string root = ImportRoot();
  std::string abs = AbsPath(root);
  if (abs.empty()) return Fail(Error("resolving import root: cannot make " + root + " absolute"));
  if (auto m = create ? MkdirAll(abs, 0755) : Ok(); !m)
    return Fail(Error::WithCause("creating " + abs + ": " + m.error().message(), m.error()));
  // There is no O_NOFOLLOW here: the root itself may be a link, and the ban starts below it.
  int fd = ::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + abs, errno));
  return heldFolder(fd, abs);
}

Result<heldFolder> openDestination(std::string_view device_name, std::string_view label, Time now,
                                   bool create) {
  auto dest = destinationPath(device_name, label, now);
  if (!dest) return Fail(dest.error());
  auto root = openImportRoot(create);
  if (!root) return Fail(root.error());
  auto held = openBelow(*root, BaseName(*dest), create);
  // A refused link keeps its own message. Other failures while creating get the destination put in
  // front, with the cause kept for Is().
  if (!held && create && !held.error().Is(ErrLinkBelowRoot()))
    return Fail(
        Error::WithCause("creating " + *dest + ": " + held.error().message(), held.error()));
  return held;
}

// Number 1 is the name itself; 2 turns "IMG.jpg" into "IMG (2).jpg".
std::string numberedName(std::string_view safe, int n) {
  if (n == 1) return std::string(safe);
  std::string_view stem, ext;
  splitExt(safe, stem, ext);
  return numbered(stem, n, ext);
}

// Reserves nothing: the answer holds for the moment of the check. Where the name must be claimed
// as well, placeNumbered does both in one step.
Result<std::string> uniquePath(std::string_view folder, std::string_view name) {
  std::string safe = safeLeafName(name);
  for (int n = 1; n <= kMaxNumberedName; ++n) {
    std::string p = JoinPath(folder, numberedName(safe, n));
    if (pathFree(p)) return p;
  }
  return Fail(safe + ": too many files with this name already in the destination");
}

// Each attempt checks and claims a name in one call, and EEXIST moves on to the next number. With
// "a.jpg" and "a (2).jpg" taken, the file ends up as "a (3).jpg". On failure the temporary file
// stays for the caller to remove.
Result<std::string> placeNumbered(int dirfd, const std::string& temp, const std::string& safe,
                                  int from) {
  for (int n = from; n <= kMaxNumberedName; ++n) {
    std::string cand = numberedName(safe, n);
    int rc = ::renameat2(dirfd, temp.c_str(), dirfd, cand.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // A file system without the no-replace rename: a hard link refuses a taken name alike.
      rc = ::linkat(dirfd, temp.c_str(), dirfd, cand.c_str(), 0);
      // Only the temporary name goes; the data lives on under the new link.
      if (rc == 0) ::unlinkat(dirfd, temp.c_str(), 0);
    }
    if (rc == 0) return cand;
    if (errno != EEXIST) return Fail(Error::FromErrno("renaming " + temp + " to " + cand, errno));
  }
  return Fail(safe + ": too many files with this name already in the destination");
}

Result<std::string> writeUniqueFile(const heldFolder& folder, std::string_view name,
                                    std::string_view data, int mode) {
  std::string safe = safeLeafName(name);
  std::string shown = JoinPath(folder.path(), safe);
  // In the same folder as the target, since a rename can't cross file systems.
  std::string temp = PendingOutputName(safe, "export");
  // Noted before it exists, so no kill leaves it unnamed for the sweep.
  PendingOutput note(JoinPath(folder.path(), temp));
  int fd = ::openat(folder.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode);
  if (fd < 0) return Fail(Error::FromErrno("creating " + shown, errno));
  // The umask must not change the mode asked for.
  int err = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
  // write may take only part of the data, so what was written is dropped from the front. EINTR
  // just goes round again.
  while (err == 0 && !data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) data.remove_prefix(static_cast<size_t>(n));
  }
  // Flushed before the rename, so that the final name doesn't appear ahead of the contents.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // close can be the first call to report a failed write, but an earlier error is kept over it.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlinkat(folder.fd(), temp.c_str(), 0);
    return Fail(Error::FromErrno("writing " + shown, err));
  }
  auto placed = placeNumbered(folder.fd(), temp, safe, 1);
  if (!placed) {
    ::unlinkat(folder.fd(), temp.c_str(), 0);
    return Fail(placed.error());
  }
  return JoinPath(folder.path(), *placed);
}

}  // namespace vl::devicesync
