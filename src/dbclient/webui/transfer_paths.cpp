/*
 * Turns a name into a path inside one configured folder and opens it so that a change in between
 * is noticed. A path passes two checks: resolveTransferPath follows links and compares the outcome
 * with the folder, then an open function reads from /proc/self/fd what it really opened and
 * compares again. With the first check alone, a link swapped in before the open would go unseen. A
 * stagedTransferFile is created, written through its descriptor, closed and then published under
 * its final name; if it is destroyed unpublished, its temporary file is removed.
 */
#include "dbclient/webui/transfer_paths.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::dbclient::webui {
namespace {

// realpath(3): every link resolved; the errno on failure.
Result<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return Fail(Error::FromErrno("realpath " + p, errno));
  return std::string(buf);
}

// The path the kernel now has for an open descriptor, or an empty string when it cannot be read;
// the callers treat the empty string as outside the folder.
std::string fdPath(int fd) {
  char buf[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

const Error& ErrNoTransferDir() {
  static const Error e = Error::Sentinel(
      "no transfer directory is configured, so files cannot be read from or written to the "
      "server; download the export instead, or set defaults.transfer_dir in the config file");
  return e;
}
const Error& ErrOutsideTransferDir() {
  static const Error e = Error::Sentinel("that path is outside the configured transfer directory");
  return e;
}

std::pair<std::string, bool> effectiveTransferDir(std::string_view stored,
                                                  std::string_view backupRoot) {
  std::string dir(TrimSpace(stored));
  // No setting at all counts as in effect, with an empty folder; false is left for a folder that
  // is set but refused.
  if (dir.empty()) return {"", true};
  if (backupRoot.empty()) return {dir, true};
  auto root = resolveDir(backupRoot);
  auto resolved = resolveDir(dir);
  if (root && resolved && within(*root, *resolved)) return {*resolved, true};
  return {"", false};
}

Result<std::string> resolveDir(std::string_view path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(std::string(path)), ec);
  if (ec) return Fail(Error::FromCode("absolute " + std::string(path), ec));
  auto real = realPath(abs.string());
  if (!real) {
    if (real.error().code() == std::errc::no_such_file_or_directory) {
      return Fail(Sprintf("no such directory: %s", path));
    }
    return Fail(real.error());
  }
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0) return Fail(Error::FromErrno("stat " + *real, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Sprintf("not a directory: %s", path));
  return real;
}

bool within(std::string_view root, std::string_view path) {
  if (path == root) return true;
  std::string r(root);
  // The added separator keeps out a sibling with the same beginning: /data/dumps2 does not start
  // with /data/dumps/. A root of / already ends in one and is left as it is.
  if (!r.ends_with('/')) r += '/';
  return path.starts_with(r);
}

Result<std::string> resolveTransferPath(std::string_view folder, std::string_view name,
                                        bool mustExist) {
  std::string dir(TrimSpace(folder));
  if (dir.empty()) return Fail(ErrNoTransferDir());
  std::string n(TrimSpace(name));
  if (n.empty()) return Fail("no file name was given");
  // A C string ends at its zero byte, so the system calls would see a shorter name than the one
  // checked here.
  if (n.find('\0') != std::string::npos)
    return Fail("that file name contains an invalid character");
  auto root = resolveDir(dir);
  if (!root) {
    return Fail(Error::WithCause(
        "the configured transfer directory is unusable: " + root.error().message(), root.error()));
  }
  std::filesystem::path p(n);
  if (!p.is_absolute()) p = std::filesystem::path(*root) / p;
  // This works on the text alone: sub/../new.sql becomes new.sql even where sub is a link. An
  // absolute name is kept and has to pass the same comparison with the root.
  p = p.lexically_normal();
  if (mustExist) {
    auto real = realPath(p.string());
    if (!real) {
      if (real.error().code() == std::errc::no_such_file_or_directory) {
        return Fail(Sprintf("no such file: %s", n));
      }
      return Fail(real.error());
    }
    // real has its links followed, so a link in the folder that points elsewhere is refused here
    // although its own name lies inside.
    if (!within(*root, *real)) return Fail(ErrOutsideTransferDir());
    return real;
  }
  // Cleaning leaves a trailing separator after a final "." or "..": drop it, so that "." names
  // the folder itself; the root "/" keeps its only separator and names no file.
  std::string cleaned = p.string();
  if (cleaned.size() > 1 && cleaned.ends_with('/')) cleaned.pop_back();
  p = std::filesystem::path(cleaned);
  std::string last = cleaned == "/" ? "" : p.filename().string();
  if (last.empty() || last == "." || last == "..") return Fail("that path does not name a file");
  // A new file has no real path yet, so its parent is resolved instead and the last part put back.
  // For ../dumps2/x.sql the parent becomes the sibling dumps2, and the comparison below refuses
  // it.
  auto parent = resolveDir(p.parent_path().string());
  if (!parent) return Fail(parent.error());
  std::string out = (std::filesystem::path(*parent) / last).string();
  if (!within(*root, out)) return Fail(ErrOutsideTransferDir());
  return out;
}

std::string safeDumpFilename(std::string_view base, std::string_view ext) {
  std::string b(TrimSpace(base));
  if (b.empty()) b = "dump";
  std::string out;
  for (size_t i = 0; i < b.size() && out.size() < 60;) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    if (c < 0x80) {
      bool keep = std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_';
      out += keep ? static_cast<char>(c) : '-';
      ++i;
      continue;
    }
    // One hyphen for each code point (or each malformed byte) outside ASCII.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    bool ok = len > 1 && i + len <= b.size();
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(b[i + k]) & 0xC0) == 0x80;
    }
    out += '-';
    i += ok ? len : 1;
  }
  // Trimming both ends keeps the name from starting with a dot or a hyphen; "caf-" becomes "caf".
  // A name with nothing else left becomes "dump".
  size_t start = out.find_first_not_of("-._");
  if (start == std::string::npos) return "dump" + std::string(ext);
  size_t end = out.find_last_not_of("-._");
  return out.substr(start, end - start + 1) + std::string(ext);
}

int statusForPathError(const Error& err) {
  if (err.Is(ErrNoTransferDir())) return 501;
  if (err.Is(ErrOutsideTransferDir())) return 403;
  return 400;
}

Result<int> openNewTransferFile(std::string_view root, std::string_view path) {
  std::filesystem::path p{std::string(path)};
  std::string parent = p.parent_path().string();
  int dirfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) return Fail(Error::FromErrno("open " + parent, errno));
  // The folder opened is the one approved, not one a link swapped in since.
  std::string opened = fdPath(dirfd);
  if (opened.empty() || !within(root, opened)) {
    ::close(dirfd);
    return Fail(ErrOutsideTransferDir());
  }
  // Created relative to the checked descriptor, so the folder's name is not looked up again.
  // O_EXCL also refuses a link already standing under the name.
  int fd = ::openat(dirfd, p.filename().c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  int err = errno;
  ::close(dirfd);
  if (fd < 0) return Fail(Error::FromErrno("create " + std::string(path), err));
  return fd;
}

Result<int> openTransferFileForRead(std::string_view root, std::string_view path) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + p, errno));
  std::string opened = fdPath(fd);
  struct stat st {};
  // Checked on the open descriptor, so the file compared is the one that will be read. A directory
  // or a device gets the same refusal as a path outside.
  if (opened.empty() || !within(root, opened) || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(ErrOutsideTransferDir());
  }
  return fd;
}

Result<stagedTransferFile> stagedTransferFile::create(std::string_view root,
                                                      std::string_view path) {
  stagedTransferFile f;
  f.root_ = std::string(root);
  f.final_ = std::string(path);
  f.temp_ = JoinPath(DirName(f.final_), PendingOutputName(BaseName(f.final_), "export"));
  // The note is made before the file exists, so there is no moment at which a temporary file
  // stands without one.
  f.note_ = PendingOutput(f.temp_);
  auto fd = openNewTransferFile(root, f.temp_);
  if (!fd) return Fail(fd.error());
  f.fd_ = *fd;
  return f;
}

stagedTransferFile::stagedTransferFile(stagedTransferFile&& o) noexcept
    : root_(std::move(o.root_)),
      final_(std::move(o.final_)),
      temp_(std::move(o.temp_)),
      fd_(o.fd_),
      done_(o.done_),
      note_(std::move(o.note_)) {
  // The moved-from object must own nothing: with done_ set, its destructor does not remove the
  // temporary file that the new object now holds.
  o.fd_ = -1;
  o.done_ = true;
}

stagedTransferFile::~stagedTransferFile() {
  if (!done_) discard();
}

Result<void> stagedTransferFile::close() {
  if (fd_ < 0) return Ok();
  int err = 0;
  // EINVAL means that this kind of file cannot be synced and is not counted as a failure. The
  // first error is the one reported, but the descriptor is closed either way.
  if (::fsync(fd_) != 0 && errno != EINVAL) err = errno;
  if (::close(fd_) != 0 && err == 0) err = errno;
  fd_ = -1;
  if (err != 0) return Fail(Error::FromErrno("close " + final_, err));
  return Ok();
}

Result<void> stagedTransferFile::publish() {
  std::filesystem::path p{final_};
  std::string parent = p.parent_path().string();
  int dirfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) {
    int err = errno;
    discard();
    return Fail(Error::FromErrno("open " + parent, err));
  }
  std::string opened = fdPath(dirfd);
  if (opened.empty() || !within(root_, opened)) {
    ::close(dirfd);
    discard();
    return Fail(ErrOutsideTransferDir());
  }
  std::string from = BaseName(temp_), to = p.filename().string();
  int rc = ::renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the no-replace rename: a hard link refuses a taken name as well.
    rc = ::linkat(dirfd, from.c_str(), dirfd, to.c_str(), 0);
    if (rc == 0) ::unlinkat(dirfd, from.c_str(), 0);
  }
  int err = errno;
  ::close(dirfd);
  if (rc != 0) {
    discard();
    return Fail(Error::FromErrno("rename to " + final_, err));
  }
  // Tells the destructor that there is no temporary file left to remove.
  done_ = true;
  return Ok();
}

void stagedTransferFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) ::unlink(temp_.c_str());
  done_ = true;
}

}  // namespace vl::dbclient::webui
