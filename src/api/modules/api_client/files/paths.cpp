// Path and name rules, and file access relative to folders opened without following links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "api/modules/api_client/files/internal.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/strings.h"

namespace vl::modules::api_client::files {
namespace {

// "a/b" gives "a" and "b", and an empty path gives no segments. The views point into the caller's
// text, which must outlive them. Nothing is rejected here, ".." included, so paths must already
// have passed apiFileRel.
std::vector<std::string_view> segments(std::string_view rel) {
  std::vector<std::string_view> out;
  while (!rel.empty()) {
    auto slash = rel.find('/');
    out.push_back(rel.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return out;
}

Error linkError(std::string_view rel) {
  return Error(std::string(rel) + " is a symbolic link, which the panel does not follow");
}

// Opens `name` in `dirfd` as a folder without following a link; `shown` names it in errors.
Result<Fd> openDirIn(int dirfd, const std::string& name, std::string_view shown) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return Fd(fd);
  // Saved at once, because the fstatat below may overwrite errno.
  int err = errno;
  // Platforms differ in which of the two codes they give for a link opened this way, and ENOTDIR
  // also means an ordinary file. The second look separates the cases, so only a real link gets the
  // link message.
  if (err == ELOOP || err == ENOTDIR) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return Fail(linkError(shown));
  }
  return Fail(Error::FromErrno(std::string(shown), err));
}

// Walks the segments of `rel` from an open folder.
Result<Fd> walkFrom(Fd base, std::string_view rel, std::string_view shown_prefix) {
  // Holds the path walked so far, so an error names the exact segment that failed and not just the
  // full path.
  std::string shown(shown_prefix);
  for (auto seg : segments(rel)) {
    shown = joinRel(shown, seg);
    auto next = openDirIn(base.get(), std::string(seg), shown);
    if (!next) return Fail(next.error());
    // The move closes the previous folder's descriptor, so only one is held however deep the path
    // goes. An empty rel skips the loop and hands the starting folder back.
    base = std::move(*next);
  }
  return base;
}

}  // namespace

// Closes the descriptor held so far, then takes the other one and leaves -1 behind, so the two
// objects never close the same descriptor.
Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  // -1 marks an object that holds nothing, such as one that was moved from.
  if (fd_ >= 0) ::close(fd_);
}

bool isNotExist(const Error& e) { return e.code() == std::errc::no_such_file_or_directory; }

Result<Fd> openApiDir(const CollRoot& root, std::string_view rel) {
  // The clone folder is the registered one and may itself lie below a link (a home folder
  // moved elsewhere); only what lies inside it is walked without following links.
  int fd = ::open(root.clone.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(root.clone, errno));
  // Two walks in a row: from the clone to the collection's folder, then from there to rel. Either
  // part may be empty.
  auto coll = walkFrom(Fd(fd), root.dir, "");
  if (!coll) return Fail(coll.error());
  return walkFrom(std::move(*coll), rel, "");
}

// Opens the folder above the target and returns the last segment as a bare name:
// "api/users/get.bru" opens "api/users" and gives "get.bru". The target is not touched, so it need
// not exist. Callers pass both to an *at call, which keeps the operation in the folder that was
// actually walked.
Result<ParentAt> openApiParent(const CollRoot& root, std::string_view rel) {
  std::string parent = dirOf(rel);
  auto dir = openApiDir(root, parent);
  if (!dir) return Fail(dir.error());
  return ParentAt{std::move(*dir), baseOf(rel)};
}

Result<struct stat> statApiFile(const CollRoot& root, std::string_view rel) {
  // The collection's own folder has no last segment to look up in a parent, so it is opened and
  // examined through its descriptor.
  if (rel.empty()) {
    auto dir = openApiDir(root, "");
    if (!dir) return Fail(dir.error());
    struct stat st {};
    if (::fstat(dir->get(), &st) != 0) return Fail(Error::FromErrno("stat", errno));
    return st;
  }
  auto at = openApiParent(root, rel);
  if (!at) return Fail(at.error());
  struct stat st {};
  // The last segment is not followed either: a link is reported as a link, and a caller testing
  // for a folder or plain file sees neither.
  if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(Error::FromErrno(std::string(rel), errno));
  return st;
}

// Checks type and size by name, opens, then checks again on the descriptor. The first check avoids
// opening devices and pipes at all; the second describes the file that will really be read.
Result<std::string> readApiFileAt(int dirfd, std::string_view name_view) {
  std::string name(name_view);
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(Error::FromErrno(name, errno));
  if (!S_ISREG(st.st_mode)) return Fail(name + " is not a plain file");
  if (st.st_size > kMaxFileSize)
    return Fail(Sprintf("%s is %d bytes, too big to be a request file", name,
                        static_cast<int64_t>(st.st_size)));
  // O_NOFOLLOW and O_NONBLOCK: what was checked above may have been swapped for a link or a
  // pipe since; neither is followed nor waited on.
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(name, errno));
  Fd file(fd);
  // From here on st belongs to the open file, whatever the name now points to.
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno(name, errno));
  if (!S_ISREG(st.st_mode)) return Fail(name + " is not a plain file");
  if (st.st_size > kMaxFileSize)
    return Fail(Sprintf("%s is %d bytes, too big to be a request file", name,
                        static_cast<int64_t>(st.st_size)));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(name, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file can grow after its size was checked, so the limit is also applied to what has been
    // read. Exactly kMaxFileSize bytes are still accepted.
    if (out.size() > static_cast<size_t>(kMaxFileSize))
      return Fail(Sprintf("%s is %d bytes, too big to be a request file", name,
                          static_cast<int64_t>(out.size())));
  }
  return out;
}

Result<std::string> readApiFile(const CollRoot& root, std::string_view rel) {
  auto at = openApiParent(root, rel);
  if (!at) return Fail(at.error());
  return readApiFileAt(at->dir.get(), at->name);
}

// Writes a temporary file in the same folder and renames it over the target, so a reader sees
// either the old content or the new, never half of it. A failure before the rename leaves the
// target as it was.
Result<void> writeApiFileAt(int dirfd, std::string_view name_view, std::string_view bytes) {
  std::string name(name_view);
  std::string tmp;
  int fd = -1;
  for (int i = 0; i < 16 && fd < 0; i++) {
    tmp = ".vl-save-" + RandomHex(6) + ".tmp";
    // O_EXCL makes a name that already exists fail with EEXIST, and the loop then tries another
    // random one. Other errors end the save at once.
    fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Fail(Error::FromErrno("create " + tmp, errno));
  }
  if (fd < 0) return Fail(Error::FromErrno("create " + tmp, EEXIST));
  // Shared exit for failures once the temporary file exists. The Error argument is built before
  // the body runs, so errno is read before close and unlinkat can change it.
  auto fail = [&](Error e) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return Fail(std::move(e));
  };
  size_t done = 0;
  // write may take only part of the data: if 4 of 10 bytes went out, the next call starts at
  // offset 4 with 6 left.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::FromErrno("write " + tmp, errno));
    }
    done += static_cast<size_t>(n);
  }
  // A new file gets 0644, while an existing plain file keeps its own permission bits. The
  // temporary file was created 0600, so without the fchmod each save would narrow the mode.
  mode_t mode = 0644;
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    mode = st.st_mode & 07777;
  if (::fchmod(fd, mode) != 0) return fail(Error::FromErrno("chmod " + tmp, errno));
  // Flushed before the rename, so that after a crash the target's name does not stand for content
  // that never reached the disk.
  if (::fsync(fd) != 0) return fail(Error::FromErrno("sync " + tmp, errno));
  int closed = ::close(fd);
  // Cleared before the result is tested, so fail does not close the same number twice.
  fd = -1;
  if (closed != 0) return fail(Error::FromErrno("close " + tmp, errno));
  // Replaces the directory entry itself: if name is a link, the link is replaced and its target is
  // left alone.
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0)
    return fail(Error::FromErrno("rename " + tmp + " " + name, errno));
  return Ok();
}

Result<void> writeApiFile(const CollRoot& root, std::string_view rel, std::string_view bytes) {
  auto at = openApiParent(root, rel);
  if (!at) return Fail(at.error());
  return writeApiFileAt(at->dir.get(), at->name, bytes);
}

Result<void> removeApiFile(const CollRoot& root, std::string_view rel) {
  auto at = openApiParent(root, rel);
  if (!at) return Fail(at.error());
  // With flags 0 this removes files, not folders. A link is removed itself, without touching what
  // it points to.
  if (::unlinkat(at->dir.get(), at->name.c_str(), 0) != 0)
    return Fail(Error::FromErrno("remove " + std::string(rel), errno));
  return Ok();
}

// Both parents are opened before anything moves, so a bad destination leaves the source in place.
// renameat replaces an existing file at the destination without asking, so a caller that must not
// overwrite has to check first.
Result<void> renameApiFile(const CollRoot& root, std::string_view from, std::string_view to) {
  auto a = openApiParent(root, from);
  if (!a) return Fail(a.error());
  auto b = openApiParent(root, to);
  if (!b) return Fail(b.error());
  if (::renameat(a->dir.get(), a->name.c_str(), b->dir.get(), b->name.c_str()) != 0)
    return Fail(Error::FromErrno("rename " + std::string(from) + " " + std::string(to), errno));
  return Ok();
}

// Without parents only the last folder is made, and one that already exists is an error. With
// parents each missing level is created and existing ones are accepted.
Result<void> mkdirApiFile(const CollRoot& root, std::string_view rel, bool parents) {
  if (!parents) {
    auto at = openApiParent(root, rel);
    if (!at) return Fail(at.error());
    if (::mkdirat(at->dir.get(), at->name.c_str(), 0755) != 0)
      return Fail(Error::FromErrno("mkdir " + std::string(rel), errno));
    return Ok();
  }
  auto cur = openApiDir(root, "");
  if (!cur) return Fail(cur.error());
  Fd dir = std::move(*cur);
  std::string shown;
  for (auto seg : segments(rel)) {
    std::string name(seg);
    shown = joinRel(shown, seg);
    // EEXIST does not say what exists. The open that follows does: it accepts a folder and refuses
    // a file or a link. The next level is then made inside the folder just opened.
    if (::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
      return Fail(Error::FromErrno("mkdir " + shown, errno));
    auto next = openDirIn(dir.get(), name, shown);
    if (!next) return Fail(next.error());
    dir = std::move(*next);
  }
  return Ok();
}

// ---- Rules ------------------------------------------------------------------------------------

Result<std::string> apiFileRel(std::string_view user_path) {
  // Brings user text to the one form the other functions expect: forward slashes, no slash at
  // either end, no empty or dot segments. "api\v1/" becomes "api/v1", and blank text becomes "",
  // the folder itself.
  std::string p(TrimSpace(user_path));
  for (char& ch : p)
    if (ch == '\\') ch = '/';
  // Tested before the trailing slashes are trimmed, so "/" is refused and does not turn into the
  // empty path.
  if (p.starts_with('/')) return Fail(std::string(kOutside));
  while (p.ends_with('/')) p.pop_back();
  if (p.empty()) return std::string();
  for (auto seg : Split(p, "/")) {
    // An empty segment comes from a doubled slash, as in "a//b". A colon would allow a drive
    // prefix such as "C:", and a NUL would cut the path short once it is passed as a C string.
    if (seg.empty() || seg == "." || seg == ".." || seg.find(':') != std::string::npos ||
        seg.find('\0') != std::string::npos)
      return Fail(std::string(kOutside));
  }
  return p;
}

// Builds the full path and checks each level below folder for a link; folder itself is not
// checked. A segment that does not exist passes, so a path can be joined before its folders are
// made. The check holds only for the moment it runs, which is why file access goes through
// openApiDir.
Result<std::string> apiFileJoin(const std::string& folder, std::string_view user_path) {
  auto rel = apiFileRel(user_path);
  if (!rel) return Fail(rel.error());
  std::string path = folder;
  for (auto seg : segments(*rel)) {
    path += "/";
    path += seg;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return Fail(linkError(relOf(folder, path)));
  }
  return path;
}

// For folder "/r", the path "/r/a/b" gives "a/b" and "/r" gives ".". A path outside gives "".
std::string relOf(std::string_view folder, std::string_view path) {
  std::string f(folder), p(path);
  for (char& ch : f)
    if (ch == '\\') ch = '/';
  for (char& ch : p)
    if (ch == '\\') ch = '/';
  while (f.size() > 1 && f.ends_with('/')) f.pop_back();
  if (p == f) return ".";
  // The root needs its own case, because adding a slash to it would look for "//".
  if (f == "/") return p.starts_with('/') ? p.substr(1) : "";
  // The added slash stops "/rx/a" from counting as inside "/r".
  if (p.starts_with(f + "/")) return p.substr(f.size() + 1);
  return "";
}

namespace {

// Device names that Windows reserves in any letter case, with or without an extension, so only the
// part before the first dot counts: "NUL.txt" is reserved. "com1" matches, while "com10" is too
// long to.
bool reservedName(std::string_view name) {
  std::string lower = ToLower(name);
  std::string_view stem = lower;
  if (auto dot = stem.find('.'); dot != std::string_view::npos) stem = stem.substr(0, dot);
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '0' && stem[3] <= '9';
}

std::string trimSpacesDots(std::string s, bool front) {
  auto bad = [](char ch) { return ch == ' ' || ch == '.'; };
  while (!s.empty() && bad(s.back())) s.pop_back();
  if (front) {
    size_t i = 0;
    while (i < s.size() && bad(s[i])) i++;
    s.erase(0, i);
  }
  return s;
}

}  // namespace

// Turns free text into a single file name that common file systems accept: "GET /users?" becomes
// "GET -users-". Slashes are replaced too, so the result is always one segment.
std::string apiFileName(std::string_view text) {
  std::string s(TrimSpace(text));
  for (char& ch : s) {
    auto u = static_cast<unsigned char>(ch);
    if (u < 32 || std::string_view("<>:\"/\\|?*").find(ch) != std::string_view::npos) ch = '-';
  }
  s = trimSpacesDots(std::move(s), true);
  // The limit is in bytes, but cutting goes by whole characters so that no broken UTF-8 is left.
  // Each pass removes at least one byte, so the loop ends.
  while (s.size() > kMaxNameBytes) {
    // Drop one whole UTF-8 character: continuation bytes first, then its lead byte.
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
    // Removes the lead byte, or a plain ASCII character. For a final "é", bytes C3 A9, the loop
    // above drops A9 and this drops C3.
    if (!s.empty()) s.pop_back();
    s = trimSpacesDots(std::move(s), false);
  }
  // Text made only of spaces and dots, such as "...", ends up here.
  if (s.empty()) s = "untitled";
  if (reservedName(s)) s += "-";
  return s;
}

// Tries "Login.bru", then "Login 2.bru", "Login 3.bru" and so on for name "Login" and ext ".bru".
// Nothing is created, so the name is free only until someone else uses it; the caller must keep
// other writers out until then.
Result<std::string> apiFileFree(const CollRoot& root, std::string_view dir_rel,
                                std::string_view name, std::string_view ext) {
  auto dir = openApiDir(root, dir_rel);
  if (!dir) return Fail(dir.error());
  for (int n = 1;; n++) {
    std::string candidate =
        std::string(name) + (n == 1 ? "" : " " + std::to_string(n)) + std::string(ext);
    struct stat st {};
    // Links are not followed, so even one that points nowhere counts as taken.
    if (::fstatat(dir->get(), candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Only "does not exist" frees a name; any other failure would repeat for every
      // candidate, so it ends the search.
      if (errno == ENOENT) return joinRel(dir_rel, candidate);
      return Fail(Error::FromErrno(joinRel(dir_rel, candidate), errno));
    }
  }
}

// Depends on the content alone: the same bytes give the same tag whatever the file's name or time.
// Eight bytes of the hash make 16 hex digits.
std::string apiFileETag(std::string_view bytes) { return HexEncode(Sha256(bytes).substr(0, 8)); }

std::string joinRel(std::string_view dir, std::string_view name) {
  // Without this case a name in the top folder would get a leading slash and no longer be a
  // relative path.
  if (dir.empty()) return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

// "a/b/c" gives "a/b". A path with no slash gives "", which openApiDir takes as the collection's
// folder.
std::string dirOf(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(rel.substr(0, slash));
}

std::string baseOf(std::string_view rel) {
  auto slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

bool equalFold(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

bool endsWithFold(std::string_view s, std::string_view suffix) {
  // The length is compared first, since the subtraction would wrap around for a text shorter than
  // the suffix.
  return s.size() >= suffix.size() && equalFold(s.substr(s.size() - suffix.size()), suffix);
}

// Removes the layout's extension in any letter case, so with an extension of ".bru" the name
// "Login.BRU" gives "Login". Names with another ending come back whole.
std::string apiFileBase(std::string_view name, const bru::Layout& layout) {
  if (endsWithFold(name, layout.Ext()))
    return std::string(name.substr(0, name.size() - layout.Ext().size()));
  return std::string(name);
}

}  // namespace vl::modules::api_client::files
