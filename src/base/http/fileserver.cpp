/*
 * Serves files over HTTP from a disk folder or from files embedded in the program, with
 * conditional requests, byte ranges, listings and redirects. FileServer passes a cleaned path to
 * ServeFileFrom, which opens a File through a FileSystem, settles redirects and index pages, and
 * ends in ServeContent or DirList. ServeContent checks preconditions before it parses ranges;
 * CopyRange then sends a file body, bytes in memory or buffered reads, whichever the File offers
 * first. An embedded tree may publish a sealed copy through an atomic pointer, and serves from
 * memory until then. The Etag is read from the response headers, so callers set it beforehand.
 */
#include "base/http/fileserver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/http/sniff.h"
#include "base/random.h"
#include "base/strings.h"

namespace vl::http {
namespace {

// ---- Disk ----

class DiskFile : public File {
 public:
  // Takes ownership of fd. The info is the snapshot taken at open, so Info().size does not follow
  // a file that grows or shrinks afterwards.
  DiskFile(int fd, FileInfo info) : fd_(fd), info_(std::move(info)) {}
  ~DiskFile() override { ::close(fd_); }
  FileInfo Info() const override { return info_; }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    while (true) {
      // pread takes its own offset and moves no shared position, so sniffing the first bytes does
      // not disturb the copy that follows. A return of 0 is the end of the file, not an error.
      ssize_t r = ::pread(fd_, buf, n, off);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(Error::FromErrno("read " + info_.name, errno));
      return static_cast<size_t>(r);
    }
  }

 private:
  int fd_;
  FileInfo info_;
};

FileInfo InfoFromStat(const std::string& name, const struct stat& st) {
  FileInfo fi;
  fi.name = name;
  fi.is_dir = S_ISDIR(st.st_mode);
  fi.size = st.st_size;
  fi.mod_time = FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return fi;
}

class DiskFS : public FileSystem {
 public:
  // An empty root means the current folder.
  explicit DiskFS(std::string root) : root_(root.empty() ? "." : std::move(root)) {}

  Result<std::string> Resolve(std::string_view path) const {
    // c_str() would end at the NUL, so the system would open a shorter path than the one asked
    // for.
    if (path.find('\0') != std::string_view::npos) {
      return Fail(Error::FromErrno("open", EINVAL));
    }
    // Cleaning a rooted path removes every "..", so the join cannot leave the root.
    std::string rooted = CleanPath("/" + std::string(path));
    // With root "/srv", the path "../x" becomes "/../x", is cleaned to "/x", and joins as
    // "/srv/x".
    return JoinPath(root_, rooted.substr(1));
  }

  Result<std::unique_ptr<File>> Open(std::string_view path) const override {
    auto full = Resolve(path);
    if (!full) return Fail(full.error());
    // Opening read-only works for folders too; ServeFileFrom relies on that to learn from Info()
    // that a name is a folder.
    int fd = ::open(full->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::FromErrno("open " + *full, errno));
    struct stat st;
    // Asks the open descriptor rather than the path, so the info describes the very file that will
    // be read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
      // close may overwrite errno, so it is kept first.
      int e = errno;
      ::close(fd);
      return Fail(Error::FromErrno("stat " + *full, e));
    }
    return std::unique_ptr<File>(new DiskFile(fd, InfoFromStat(BaseName(*full), st)));
  }

  Result<std::vector<FileInfo>> ReadDir(std::string_view path) const override {
    auto full = Resolve(path);
    if (!full) return Fail(full.error());
    DIR* d = ::opendir(full->c_str());
    if (!d) return Fail(Error::FromErrno("open " + *full, errno));
    std::vector<FileInfo> out;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      // stat follows symbolic links, so a link to a folder is listed as a folder. An entry that
      // cannot be examined, such as a dangling link or a file just removed, is left out instead of
      // failing the listing.
      if (::stat((*full + "/" + name).c_str(), &st) != 0) continue;
      out.push_back(InfoFromStat(name, st));
    }
    ::closedir(d);
    // readdir promises no order; sorting keeps listings stable between requests.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
  }

 private:
  std::string root_;
};

// ---- Embedded ----

class MemFile : public File {
 public:
  // Owns neither the bytes nor the body: body points into the tree's sealed copy, so the file must
  // not outlive the tree that opened it. A null body means there is no sealed copy to send from.
  MemFile(std::string_view data, FileInfo info, const FileBody* body = nullptr)
      : data_(data), info_(std::move(info)), body_(body) {}
  FileInfo Info() const override { return info_; }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    // Reading at or past the end gives 0 bytes, and the test also keeps the subtraction below from
    // wrapping around.
    if (off >= static_cast<int64_t>(data_.size())) return size_t{0};
    size_t k = std::min(n, data_.size() - static_cast<size_t>(off));
    std::memcpy(buf, data_.data() + off, k);
    return k;
  }
  std::optional<std::string_view> Bytes() const override { return data_; }
  const FileBody* Body() const override { return body_; }

 private:
  std::string_view data_;
  FileInfo info_;
  const FileBody* body_;
};

// A file holding `blob`, open read-only: an unnamed file in the temporary folder, whose page
// cache keeps the bytes in large folios on file systems that have them (sendfile then takes a
// whole body as one piece), or else a sealed memfd. Nobody can write either: the first has no
// name, no write bit and only a read-only descriptor, the second its seals.
int OpenBacking(std::string_view blob) {
  // Writes all bytes at explicit offsets, going on after short writes and interrupted calls. A
  // write that takes nothing counts as failure, since repeating it could loop forever.
  auto write_all = [](int fd, std::string_view bytes) {
    int64_t at = 0;
    while (!bytes.empty()) {
      ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
      at += n;
    }
    return true;
  };
  // Fails where the file system has no O_TMPFILE or the folder is not writable; the memfd below
  // then takes over.
  int rw = ::open(TempFolder().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (rw >= 0) {
    int ro = -1;
    // Without its write bit, not even the panel's own user opens it again for writing.
    if (write_all(rw, blob) && ::fchmod(rw, 0400) == 0) {
      // Opening through /proc makes a separate, read-only open file description; a dup of rw would
      // still be writable. Once rw is closed, ro alone keeps the unnamed file alive. Without a
      // usable /proc this fails and the memfd is tried.
      std::string self = "/proc/self/fd/" + std::to_string(rw);
      ro = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    }
    ::close(rw);
    if (ro >= 0) return ro;
  }
  int fd = ::memfd_create("velmora-static", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  // The seals come last, because F_SEAL_WRITE would refuse the writes. F_SEAL_SEAL then fixes the
  // set of seals itself.
  if (::ftruncate(fd, static_cast<off_t>(blob.size())) != 0 || !write_all(fd, blob) ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The embedded files and their gzip forms, written once into a file that reads only (see
// OpenBacking): the kernel then sends them to sockets from its own pages, and the bytes stay
// fixed for the life of the process.
class SealedFiles {
 public:
  // The two forms of one path. plain.gzip points at the gzip member beside it when there is a
  // compressed form, and stays null otherwise.
  struct Entry {
    FileBody plain;
    FileBody gzip;
  };

  // Lays out the plain files first and the gzip forms after them, in one blob. Plain files of 100
  // and 50 bytes and one gzip form of 40 get offsets 0, 100 and 150, with a total of 190. Returns
  // null when the backing file or its mapping cannot be made; the destructor then releases
  // whatever was already acquired.
  static std::shared_ptr<const SealedFiles> Make(const EmbeddedFS& fs, const GzipForm& gzip) {
    std::shared_ptr<SealedFiles> out(new SealedFiles());
    std::vector<std::pair<std::string, std::string>> forms;  // path, gzip bytes
    size_t total = 0;
    std::vector<std::string> paths = fs.Paths();
    for (const auto& path : paths) {
      auto data = fs.Read(path);
      total += data->size();
      if (!gzip) continue;
      // An empty result means this path has no compressed form; only its plain bytes are stored.
      if (auto z = gzip(path, *data)) {
        total += z->size();
        forms.emplace_back(path, std::move(*z));
      }
    }
    // One buffer, written in one go: the page cache can then hold it in large folios.
    std::string blob;
    // total must equal the final size of the blob, since it is also the length of the mapping
    // below.
    blob.reserve(total);
    std::vector<std::pair<std::string, int64_t>> gzip_at;
    for (const auto& path : paths) {
      std::string_view data = *fs.Read(path);
      // The descriptor is not known until the blob is written, so -1 holds its place and the loop
      // after OpenBacking fills it in.
      out->files_[path].plain = FileBody{-1, static_cast<int64_t>(blob.size()), data, nullptr};
      blob.append(data);
    }
    for (const auto& [path, z] : forms) {
      // gzip_at and forms grow in the same order, so index i names the same file in both when the
      // entries are completed below.
      gzip_at.emplace_back(path, static_cast<int64_t>(blob.size()));
      blob.append(z);
    }
    out->fd_ = OpenBacking(blob);
    if (out->fd_ < 0) return nullptr;
    static std::atomic<uint64_t> next_id{1};
    // One number for the whole sealed file, shared by its entries and different for each sealed
    // file, even if a descriptor number is used again. Only uniqueness matters, so relaxed order
    // is enough.
    const uint64_t id = next_id.fetch_add(1, std::memory_order_relaxed);
    for (auto& [path, e] : out->files_) {
      e.plain.fd = out->fd_;
      e.plain.reopen_id = id;
    }
    // mmap refuses a length of zero, so a tree with no bytes goes unmapped.
    if (total > 0) {
      void* m = ::mmap(nullptr, total, PROT_READ, MAP_SHARED, out->fd_, 0);
      if (m == MAP_FAILED) return nullptr;
      out->map_ = m;
      out->map_size_ = total;
    }
    // The gzip bytes are read back through the mapping, which shares the file's pages.
    for (size_t i = 0; i < forms.size(); i++) {
      Entry& e = out->files_[gzip_at[i].first];
      // The view must point into the mapping: blob and forms are gone when Make returns, while the
      // mapping lasts as long as this object.
      e.gzip = FileBody{out->fd_, gzip_at[i].second,
                        std::string_view(static_cast<const char*>(out->map_) + gzip_at[i].second,
                                         forms[i].second.size()),
                        nullptr, id};
      // Pointing from one entry member to another holds because map nodes do not move and the
      // object is handed out by pointer, never copied.
      e.plain.gzip = &e.gzip;
    }
    return out;
  }

  ~SealedFiles() {
    if (map_ != nullptr) ::munmap(map_, map_size_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Null when the path is not in the sealed copy. The pointer lasts as long as this object; the
  // transparent comparator looks the view up without building a string.
  const Entry* Find(std::string_view path) const {
    auto it = files_.find(path);
    return it == files_.end() ? nullptr : &it->second;
  }

 private:
  SealedFiles() = default;
  int fd_ = -1;
  void* map_ = nullptr;
  size_t map_size_ = 0;
  std::map<std::string, Entry, std::less<>> files_;
};

class EmbeddedTree : public FileSystem {
 public:
  explicit EmbeddedTree(EmbeddedFS fs) : fs_(std::move(fs)) {}

  // Makes the sealed copy now, or on a thread of this tree while files are served from memory
  // meanwhile (compressing them all takes longer than start-up may).
  void Seal(GzipForm gzip, bool in_background) {
    auto make = [this, gzip = std::move(gzip)] {
      // Ownership is set before the pointer is published. When Make fails, null is stored and
      // files go on being served from memory.
      sealed_owner_ = SealedFiles::Make(fs_, gzip);
      // Release pairs with the acquire load in Open: a request that sees the pointer also sees the
      // finished entries behind it.
      sealed_.store(sealed_owner_.get(), std::memory_order_release);
    };
    if (in_background) {
      sealer_ = std::jthread(std::move(make));
    } else {
      make();
    }
  }

  // The path relative to the root, cleaned; a view of `path` when it is clean already, else of
  // `scratch`.
  static std::string_view Rel(std::string_view path, std::string& scratch) {
    // "/a/b" gives "a/b" without a copy and "/" gives an empty view; "a/../b" goes through scratch
    // and gives "b". The result may point into either argument, so both must outlive it.
    if (path.starts_with('/') && IsCleanPath(path)) return path.substr(1);
    scratch = CleanPath("/" + std::string(path));
    return scratch == "/" ? std::string_view() : std::string_view(scratch).substr(1);
  }

  Result<std::unique_ptr<File>> Open(std::string_view path) const override {
    std::string scratch;
    std::string_view rel = Rel(path, scratch);
    if (auto data = fs_.Read(rel)) {
      FileInfo fi{BaseName(rel), false, static_cast<int64_t>(data->size()), Time{}};
      // Loaded once per open, so a request keeps one view of the tree even if sealing finishes
      // while it runs. Null until then.
      const SealedFiles* files = sealed_.load(std::memory_order_acquire);
      const SealedFiles::Entry* sealed = files ? files->Find(rel) : nullptr;
      return std::unique_ptr<File>(new MemFile(*data, fi, sealed ? &sealed->plain : nullptr));
    }
    if (fs_.IsDir(rel)) {
      // A folder is a MemFile without bytes; only its is_dir flag matters to the serving code. The
      // root has an empty relative path and is named ".".
      FileInfo fi{rel.empty() ? "." : BaseName(rel), true, 0, Time{}};
      return std::unique_ptr<File>(new MemFile({}, fi));
    }
    return Fail(Error::FromErrno("open " + std::string(rel), ENOENT));
  }

  Result<std::vector<FileInfo>> ReadDir(std::string_view path) const override {
    std::string scratch;
    const std::string rel(Rel(path, scratch));
    if (!fs_.IsDir(rel)) return Fail(Error::FromErrno("open " + rel, ENOENT));
    std::vector<FileInfo> out;
    for (const auto& name : fs_.List(rel)) {
      FileInfo fi;
      // List marks folders with a trailing slash, which becomes the flag and is cut from the name;
      // DirList puts it back.
      fi.is_dir = name.ends_with("/");
      fi.name = fi.is_dir ? name.substr(0, name.size() - 1) : name;
      if (!fi.is_dir) {
        auto d = fs_.Read(rel.empty() ? fi.name : rel + "/" + fi.name);
        fi.size = d ? static_cast<int64_t>(d->size()) : 0;
      }
      out.push_back(fi);
    }
    return out;
  }

 private:
  const EmbeddedFS fs_;
  std::shared_ptr<const SealedFiles> sealed_owner_;  // set once, before sealed_
  std::atomic<const SealedFiles*> sealed_{nullptr};
  std::jthread sealer_;  // last: joined before the members it uses go
};

// ---- Serving ----

void ToHTTPError(ResponseWriter& w, const Error& e) {
  // Only the number is compared, not the error's category. The error's text, which may hold a disk
  // path, is not sent to the client.
  int code = e.code().value();
  if (code == ENOENT || code == ENOTDIR) return PlainError(w, "404 page not found", 404);
  if (code == EACCES || code == EPERM) return PlainError(w, "403 Forbidden", 403);
  PlainError(w, "500 Internal Server Error", 500);
}

// The path is relative, so the redirect still works behind StripPrefix, where r.path lacks the
// part the browser sees. The query is kept: "./" with "x=1" becomes "./?x=1".
void LocalRedirect(ResponseWriter& w, const Request& r, std::string path) {
  if (!r.raw_query.empty()) path += "?" + r.raw_query;
  w.Header().Set("Location", path);
  w.WriteHeader(301);
}

// Result of one conditional header. kNone means that it has no say (absent, unreadable or not
// applicable), which lets CheckPreconditions move on to the next header.
enum class Cond { kNone, kTrue, kFalse };

bool IsZeroTime(Time t) { return IsZero(t); }

// HTTP dates carry whole seconds. A file changed at 10.7 s is announced as 10 s; compared
// untruncated, it would look newer than the date the client sends back.
Time TruncSecond(Time t) { return FromUnix(UnixSeconds(t)); }

// Scans one entity tag from the front of s; returns the tag and the rest.
bool ScanETag(std::string_view s, std::string_view* tag, std::string_view* rest) {
  s = TrimLeft(s, " \t\n\r");
  // Index of the opening quote: 2 after a weak prefix, else 0. From `W/"a1", "b2"` the tag is
  // `W/"a1"`, prefix and quotes included, and the rest is `, "b2"`. On failure tag and rest are
  // left unset.
  size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  if (s.size() - start < 2 || s[start] != '"') return false;
  for (size_t i = start + 1; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') {
      *tag = s.substr(0, i + 1);
      *rest = s.substr(i + 1);
      return true;
    }
    return false;
  }
  return false;
}

// A weak tag begins with W, so it never matches here, not even itself; nor does an empty ETag.
bool StrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}

// Ignores the weak prefix on either side, so `W/"a"` matches `"a"`.
bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a list of entity tags ("*" or quoted tags, comma-separated): kTrue when `*` or a tag
// that `matches` the response's ETag is found, kFalse otherwise, kNone for an absent header.
Cond ScanTagList(std::string_view header, std::string_view etag,
                 bool (*matches)(std::string_view, std::string_view)) {
  if (header.empty()) return Cond::kNone;
  std::string_view s = header;
  while (true) {
    s = TrimLeft(s, " \t\n\r");
    if (s.empty()) break;
    if (s[0] == ',') {
      s.remove_prefix(1);
      continue;
    }
    // "*" matches even when the response has no ETag.
    if (s[0] == '*') return Cond::kTrue;
    std::string_view tag, rest;
    // A malformed tag ends the scan. Matches before it have already returned, so what is left
    // counts as no match.
    if (!ScanETag(s, &tag, &rest)) break;
    if (matches(tag, etag)) return Cond::kTrue;
    s = rest;
  }
  return Cond::kFalse;
}

Cond CheckIfMatch(ResponseWriter& w, const Request& r) {
  return ScanTagList(r.header.GetView("If-Match"), w.Header().GetView("Etag"), StrongMatch);
}

Cond CheckIfUnmodifiedSince(const Request& r, Time mod) {
  std::string_view ius = r.header.GetView("If-Unmodified-Since");
  // Without a known modification time, or with a date that does not parse, the header is ignored
  // rather than failed.
  if (ius.empty() || IsZeroTime(mod)) return Cond::kNone;
  auto t = ParseHTTPDate(ius);
  if (!t) return Cond::kNone;
  return TruncSecond(mod) <= *t ? Cond::kTrue : Cond::kFalse;
}

// kFalse when a listed tag (or "*") matches: the client's copy is current.
Cond CheckIfNoneMatch(ResponseWriter& w, const Request& r) {
  Cond c = ScanTagList(r.header.GetView("If-None-Match"), w.Header().GetView("Etag"), WeakMatch);
  if (c == Cond::kNone) return c;
  // Turned round, because for this header a match means that the condition fails.
  return c == Cond::kTrue ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfModifiedSince(const Request& r, Time mod) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  std::string_view ims = r.header.GetView("If-Modified-Since");
  if (ims.empty() || IsZeroTime(mod)) return Cond::kNone;
  auto t = ParseHTTPDate(ims);
  if (!t) return Cond::kNone;
  return TruncSecond(mod) <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(ResponseWriter& w, const Request& r, Time mod) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  std::string_view ir = r.header.GetView("If-Range");
  if (ir.empty()) return Cond::kNone;
  std::string_view tag, rest;
  // A tag is tried first, then a date. The two cannot be confused: a date such as "Wed, ..."
  // starts with neither a quote nor "W/".
  if (ScanETag(ir, &tag, &rest)) {
    return StrongMatch(tag, w.Header().GetView("Etag")) ? Cond::kTrue : Cond::kFalse;
  }
  // From here on, any doubt gives kFalse, which drops the Range and sends the whole file; a part
  // of a changed file would corrupt what the client already holds.
  if (IsZeroTime(mod)) return Cond::kFalse;
  auto t = ParseHTTPDate(ir);
  if (!t) return Cond::kFalse;
  // Equality, not "no later than": the client's part must come from exactly this version.
  return TruncSecond(mod) == *t ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(ResponseWriter& w) {
  auto& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  // With an ETag present the date adds nothing for the client's cache, so only the stronger
  // validator is sent.
  if (!h.GetView("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Returns true when the answer is done; otherwise the Range header to honour.
bool CheckPreconditions(ResponseWriter& w, const Request& r, Time mod, std::string* range) {
  // The order decides. If-Unmodified-Since counts only without an If-Match, and If-Modified-Since
  // only without an If-None-Match, so a tag outranks a date. *range is set only when this returns
  // false.
  Cond ch = CheckIfMatch(w, r);
  if (ch == Cond::kNone) ch = CheckIfUnmodifiedSince(r, mod);
  if (ch == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  switch (CheckIfNoneMatch(w, r)) {
    case Cond::kFalse:
      if (r.method == "GET" || r.method == "HEAD") {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::kNone:
      if (CheckIfModifiedSince(r, mod) == Cond::kFalse) {
        WriteNotModified(w);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  range->assign(r.header.GetView("Range"));
  if (!range->empty() && CheckIfRange(w, r, mod) == Cond::kFalse) range->clear();
  return false;
}

struct ByteRange {
  int64_t start, length;
  std::string ContentRange(int64_t size) const {
    // The last position is inclusive: start 0 and length 500 of 1234 bytes give "bytes
    // 0-499/1234".
    return Sprintf("bytes %d-%d/%d", start, start + length - 1, size);
  }
};

bool ParseInt64(std::string_view s, int64_t* out) {
  // Eighteen digits always fit in an int64_t, so the loop cannot overflow; longer input is
  // refused, as are signs.
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// Errors: "invalid range", or "invalid range: failed to overlap".
Result<std::vector<ByteRange>> ParseRange(std::string_view s, int64_t size) {
  std::vector<ByteRange> out;
  if (s.empty()) return out;
  if (!s.starts_with("bytes=")) return Fail("invalid range");
  bool no_overlap = false;
  for (auto& part : Split(s.substr(6), ",")) {
    std::string_view ra = TrimSpace(part);
    if (ra.empty()) continue;
    std::string_view start, end;
    if (!Cut(ra, "-", &start, &end)) return Fail("invalid range");
    start = TrimSpace(start);
    end = TrimSpace(end);
    ByteRange br{0, 0};
    if (start.empty()) {
      int64_t i;
      if (end.empty() || end[0] == '-' || !ParseInt64(end, &i)) return Fail("invalid range");
      if (i > size) i = size;
      br.start = size - i;
      br.length = size - br.start;
    } else {
      int64_t i;
      if (!ParseInt64(start, &i)) return Fail("invalid range");
      if (i >= size) {
        // A range that starts past the end is skipped while others may still be served; it becomes
        // an error only if no range is left.
        no_overlap = true;
        continue;
      }
      br.start = i;
      if (end.empty()) {
        br.length = size - br.start;
      } else {
        int64_t e;
        if (!ParseInt64(end, &e) || br.start > e) return Fail("invalid range");
        if (e >= size) e = size - 1;
        br.length = e - br.start + 1;
      }
    }
    out.push_back(br);
  }
  if (no_overlap && out.empty()) return Fail("invalid range: failed to overlap");
  return out;
}

// Sends the stretch in the best way the File offers. A stretch reaching past the end is cut to
// what exists.
Result<void> CopyRange(ResponseWriter& w, File& f, int64_t start, int64_t length) {
  if (const FileBody* body = f.Body()) {
    auto size = static_cast<int64_t>(body->bytes.size());
    if (start >= size) return Ok();
    int64_t n = std::min(length, size - start);
    Result<size_t> wr;
    // Only the whole file passes the body on with its gzip link, which leaves the choice of form
    // to the writer. Range offsets count plain bytes, so a part must not carry that link.
    if (start == 0 && n == size) {
      wr = w.WriteFile(*body);
    } else {
      // A part: the file's own stretch, never its gzip form.
      wr = w.WriteFile(
          FileBody{body->fd, body->offset + start,
                   body->bytes.substr(static_cast<size_t>(start), static_cast<size_t>(n)), nullptr,
                   body->reopen_id});
    }
    if (!wr) return Fail(wr.error());
    return Ok();
  }
  if (auto bytes = f.Bytes()) {
    auto size = static_cast<int64_t>(bytes->size());
    if (start >= size) return Ok();
    auto wr = w.Write(bytes->substr(static_cast<size_t>(start),
                                    static_cast<size_t>(std::min(length, size - start))));
    if (!wr) return Fail(wr.error());
    return Ok();
  }
  std::string buf(32768, '\0');
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
    auto n = f.ReadAt(buf.data(), want, start);
    if (!n) return Fail(n.error());
    // The file ended before length bytes were read, for example because it shrank after it was
    // opened; without the break the loop would not end.
    if (*n == 0) break;
    auto wr = w.Write(std::string_view(buf.data(), *n));
    if (!wr) return Fail(wr.error());
    start += static_cast<int64_t>(*n);
    length -= static_cast<int64_t>(*n);
  }
  return Ok();
}

void DirList(ResponseWriter& w, Request& r, const FileSystem& fs, std::string_view name) {
  // Read before any header is set, so that a failure can still answer with a clean 500.
  auto entries = fs.ReadDir(name);
  if (!entries) {
    PlainError(w, "Error reading directory", 500);
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string out =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : *entries) {
    std::string n = e.name + (e.is_dir ? "/" : "");
    // The folder's slash stays a separator: escaped, it would name another path.
    std::string href = PathEscape(e.name) + (e.is_dir ? "/" : "");
    // A name with a colon would read as a scheme.
    if (n.find(':') != std::string::npos) href = "./" + href;
    // The href is escaped twice: for the URL above and for the HTML attribute here. The visible
    // text needs only the HTML escape.
    out += "<a href=\"" + HTMLEscape(href) + "\">" + HTMLEscape(n) + "</a>\n";
  }
  out += "</pre>\n";
  (void)w.Write(out);
}

// The request's path, rooted: a view of r.path, or of `scratch` when it lacks the slash.
std::string_view RequestPath(const Request& r, std::string& scratch) {
  if (r.path.starts_with('/')) return r.path;
  scratch = "/" + r.path;
  return scratch;
}

}  // namespace

std::shared_ptr<FileSystem> DirFS(std::string root) {
  return std::make_shared<DiskFS>(std::move(root));
}
std::shared_ptr<FileSystem> EmbedFS(EmbeddedFS fs) {
  return std::make_shared<EmbeddedTree>(std::move(fs));
}
std::shared_ptr<FileSystem> SealedEmbedFS(EmbeddedFS fs, GzipForm gzip, bool in_background) {
  auto tree = std::make_shared<EmbeddedTree>(std::move(fs));
  // With in_background set, the tree is returned at once and its files have no sealed body until
  // the thread is done.
  tree->Seal(std::move(gzip), in_background);
  return tree;
}

// name serves only to pick the content type by its extension. A Content-Type, Etag or
// Content-Encoding already set on w is respected, so callers set them first.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, Time mod, File& content) {
  if (!IsZeroTime(mod)) w.Header().Set("Last-Modified", FormatHTTPDate(mod));
  std::string range;
  if (CheckPreconditions(w, r, mod, &range)) return;
  int code = 200;
  if (!w.Header().Has("Content-Type")) {
    std::string_view ctype = TypeByExtensionView(Ext(name));
    if (ctype.empty()) {
      char buf[512];
      // Sniffs up to 512 bytes when the extension says nothing; a shorter file gives fewer, and n
      // bounds the view.
      auto n = content.ReadAt(buf, sizeof buf, 0);
      if (!n) {
        PlainError(w, "seeker can't seek", 500);
        return;
      }
      ctype = DetectContentType(std::string_view(buf, *n));
    }
    w.Header().Set("Content-Type", ctype);
  }
  int64_t size = content.Info().size;
  auto ranges = ParseRange(range, size);
  if (!ranges) {
    if (ranges.error().message() == "invalid range: failed to overlap") {
      // Tells the client the real size, so that it can ask again with a range that fits.
      w.Header().Set("Content-Range", Sprintf("bytes */%d", size));
    }
    PlainError(w, ranges.error().message(), 416);
    return;
  }
  int64_t sum = 0;
  for (const auto& br : *ranges) sum += br.length;
  // Overlapping ranges that add up to more than the file are dropped and the whole is sent with
  // 200. For size 1000, "0-799,100-899" asks for 1600 bytes.
  if (sum > size) ranges->clear();

  int64_t send_start = 0, send_size = size;
  std::string boundary;
  std::string part_type;  // of each part of several ranges
  if (ranges->size() == 1) {
    send_start = (*ranges)[0].start;
    send_size = (*ranges)[0].length;
    code = 206;
    w.Header().Set("Content-Range", (*ranges)[0].ContentRange(size));
  } else if (ranges->size() > 1) {
    code = 206;
    boundary = RandomHex(15);
    // Copied before the header is replaced by the multipart type below; each part still has to
    // state the file's own type.
    part_type = w.Header().Get("Content-Type");
    const std::string& ctype = part_type;
    send_size = 0;
    for (const auto& br : *ranges) {
      // Counted here only for Content-Length. This text must stay byte for byte the same as the
      // part heads written at the end of the function, or the announced length will be wrong.
      std::string head = "\r\n--" + boundary + "\r\nContent-Range: " + br.ContentRange(size) +
                         "\r\nContent-Type: " + ctype + "\r\n\r\n";
      send_size += static_cast<int64_t>(head.size()) + br.length;
    }
    send_size += static_cast<int64_t>(("\r\n--" + boundary + "--\r\n").size());
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.Header().Set("Accept-Ranges", "bytes");
  // send_size counts the File's own bytes, so it is announced only when the response carries no
  // content encoding.
  if (w.Header().GetView("Content-Encoding").empty()) {
    w.Header().Set("Content-Length", std::to_string(send_size));
  }
  w.WriteHeader(code);
  // HEAD gets the same status and headers as GET, without the body.
  if (r.method == "HEAD") return;
  if (boundary.empty()) {
    (void)CopyRange(w, content, send_start, send_size);
    return;
  }
  for (const auto& br : *ranges) {
    (void)w.Write("\r\n--" + boundary + "\r\nContent-Range: " + br.ContentRange(size) +
                  "\r\nContent-Type: " + part_type + "\r\n\r\n");
    // The status and length are already sent, so a failure can only end the body early.
    if (!CopyRange(w, content, br.start, br.length)) return;
  }
  (void)w.Write("\r\n--" + boundary + "--\r\n");
}

// name says which file to open, while the redirects are judged by r.path, where the client's
// trailing slash can still be seen.
void ServeFileFrom(ResponseWriter& w, Request& r, const FileSystem& fs, std::string_view name) {
  std::string scratch;
  std::string_view url = RequestPath(r, scratch);
  // A folder's index page has one address, the folder itself. "/docs/index.html" goes to "/docs/",
  // where the index lookup below finds the page; the redirect comes before any check that the file
  // exists.
  if (url.ends_with("/index.html")) {
    LocalRedirect(w, r, "./");
    return;
  }
  auto f = fs.Open(name);
  if (!f) {
    ToHTTPError(w, f.error());
    return;
  }
  std::unique_ptr<File> file = std::move(*f);
  FileInfo d = file->Info();
  if (d.is_dir) {
    // Without the slash a browser resolves the links of a listing or index against the parent
    // folder. For "/a/docs" the Location "docs/" leads to "/a/docs/". url is never empty, since
    // RequestPath gives at least "/".
    if (url.back() != '/') {
      LocalRedirect(w, r, BaseName(url) + "/");
      return;
    }
  } else if (url.back() == '/') {
    LocalRedirect(w, r, "../" + BaseName(url));
    return;
  }
  if (d.is_dir) {
    std::string index = std::string(TrimRight(name, "/")) + "/index.html";
    // On success the index takes the folder's place, and with it the info used from here on. An
    // index that is missing, unreadable or itself a folder falls through to the listing.
    if (auto ff = fs.Open(index); ff && !(*ff)->Info().is_dir) {
      file = std::move(*ff);
      d = file->Info();
    }
  }
  if (d.is_dir) {
    if (CheckIfModifiedSince(r, d.mod_time) == Cond::kFalse) {
      WriteNotModified(w);
      return;
    }
    if (!IsZeroTime(d.mod_time)) w.Header().Set("Last-Modified", FormatHTTPDate(d.mod_time));
    DirList(w, r, fs, name);
    return;
  }
  ServeContent(w, r, d.name, d.mod_time, *file);
}

Handler FileServer(std::shared_ptr<FileSystem> fs) {
  // The handler shares ownership of fs, so the file system lives as long as any copy of the
  // handler.
  return [fs](ResponseWriter& w, Request& r) {
    // Changes the request itself, so later readers of r.path see the rooted form, for instance
    // after StripPrefix has removed the leading slash.
    if (r.path.empty() || r.path[0] != '/') r.path.insert(0, 1, '/');
    // Cleaned once; a path that is clean already is its own name.
    if (IsCleanPath(r.path)) {
      ServeFileFrom(w, r, *fs, r.path);
      return;
    }
    ServeFileFrom(w, r, *fs, CleanPath(r.path));
  };
}

// Roots a short-lived DiskFS at the file's folder and opens only its base name. A folder gives
// 404, not a listing.
void ServeFile(ResponseWriter& w, Request& r, const std::string& path) {
  std::string dir = DirName(path);
  DiskFS fs(dir);
  std::string base = "/" + BaseName(path);
  // The request path decides the redirects of the file server; serve the file itself.
  auto f = fs.Open(base);
  if (!f) {
    ToHTTPError(w, f.error());
    return;
  }
  FileInfo d = (*f)->Info();
  if (d.is_dir) {
    PlainError(w, "404 page not found", 404);
    return;
  }
  ServeContent(w, r, d.name, d.mod_time, **f);
}

Handler StripPrefix(std::string prefix, Handler h) {
  return [prefix = std::move(prefix), h = std::move(h)](ResponseWriter& w, Request& r) {
    if (!r.path.starts_with(prefix)) {
      PlainError(w, "404 page not found", 404);
      return;
    }
    // With the prefix "/static", "/static/a.css" reaches h as "/a.css". The request is changed in
    // place and not restored after h returns.
    r.path.erase(0, prefix.size());
    // The raw path may spell the prefix with escapes and so not start with it; it is then cleared,
    // so that it cannot disagree with the shortened path.
    if (r.raw_path.starts_with(prefix))
      r.raw_path.erase(0, prefix.size());
    else
      r.raw_path.clear();
    h(w, r);
  };
}

}  // namespace vl::http
