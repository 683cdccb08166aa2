// Kept answer bodies: temporary files of long or binary answers, downloadable for a while.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "api/core/gate/reply.h"
#include "api/modules/api_client/internal.h"
#include "base/files.h"
#include "base/http/fileserver.h"
#include "base/random.h"
#include "base/strings.h"

namespace vl::modules::api_client {
namespace {

// begin() names its files with this and sweepLeftovers() finds them by it, so both must use the
// same text.
constexpr std::string_view kFilePrefix = "vl-http-body-";
constexpr std::string_view kGone = "that response body is no longer kept; send the request again";

// Removes a file; true when it is gone (also when it was never there).
bool removePath(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

// Lets the file server read a kept body. It owns the descriptor and closes it at the end. pread
// takes its own offset, so range reads do not depend on a file position.
class DiskFile : public http::File {
 public:
  DiskFile(int fd, http::FileInfo info) : fd_(fd), info_(std::move(info)) {}
  ~DiskFile() override { ::close(fd_); }
  http::FileInfo Info() const override { return info_; }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) override {
    ssize_t got = ::pread(fd_, buf, n, offset);
    if (got < 0) return Fail(std::strerror(errno));
    return static_cast<size_t>(got);
  }

 private:
  int fd_;
  http::FileInfo info_;
};

}  // namespace

// Valid UTF-8 counts as text. A character has at most 4 bytes, so a cut leaves at most 3 stray
// ones: "é" cut after its first byte passes once 1 byte is dropped. This is allowed only when more
// body follows.
bool httpBodyIsText(std::string_view bytes, bool more) {
  if (ValidUTF8(bytes)) return true;
  if (!more) return false;
  // The cut at the shown size may fall inside a character.
  for (size_t drop = 1; drop <= 3 && drop <= bytes.size(); drop++)
    if (ValidUTF8(bytes.substr(0, bytes.size() - drop))) return true;
  return false;
}

bool httpContentTypeIsText(std::string_view content_type) {
  std::string ct = ToLower(content_type);
  if (ct.starts_with("text/")) return true;
  // Searched anywhere in the value, so "application/problem+json; charset=utf-8" counts as text.
  for (const char* word :
       {"json", "xml", "javascript", "x-www-form-urlencoded", "yaml", "csv", "html"})
    if (ct.find(word) != std::string::npos) return true;
  return false;
}

// Calls keep only for a body that is long or not UTF-8; short text is already whole in the answer.
// A failure to keep ends up in FullError, and the answer itself stands.
void keepHTTPBody(httpClientResponse& resp, std::string_view shown, bool more,
                  const std::function<Result<keptInfo>()>& keep) {
  bool text = httpBodyIsText(shown, more);
  std::string ctype;
  for (const auto& h : resp.Headers) {
    if (EqualFoldASCII(h.Name, "Content-Type")) {
      ctype = h.Value;
      break;
    }
  }
  // Binary needs both signs. Text in another encoding under "text/html" is kept as a file but not
  // marked binary.
  resp.Binary = !text && !httpContentTypeIsText(ctype);
  if (text && !more) return;
  auto kept = keep();
  if (!kept) {
    resp.FullError = kept.error().message();
    return;
  }
  resp.FullBodyID = kept->id;
  resp.FullSize = kept->size;
  resp.FullCut = kept->cut;
}

// ---- The store -------------------------------------------------------------------------------

httpBodyStore::httpBodyStore(std::string dir, std::function<Time()> now)
    : dir_(std::move(dir)), now_(std::move(now)) {}

std::string httpBodyStore::folder() const { return dir_.empty() ? TempFolder() : dir_; }

httpBodyStore::Spool::~Spool() {
  // A spool that was never finished leaves nothing behind.
  if (fd_ >= 0) {
    ::close(fd_);
    removePath(path_);
  }
}

bool httpBodyStore::Spool::Write(std::string_view chunk) {
  if (err_ || fd_ < 0) return false;
  // One byte past the limit tells that the body was longer.
  int64_t room = max_ + 1 - written_;
  // With a limit of 10 and 8 bytes written, a chunk of 5 has room for 3: 11 bytes are on disk, the
  // result is false, and finish() knows the body was longer.
  if (room <= 0) return false;
  std::string_view part =
      chunk.substr(0, static_cast<size_t>(std::min<int64_t>(room, chunk.size())));
  // write may take only part of the data, so it repeats until all is out. An interrupted call is
  // simply tried again.
  while (!part.empty()) {
    ssize_t n = ::write(fd_, part.data(), part.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err_ = Error(std::string("writing the kept body: ") + std::strerror(errno));
      return false;
    }
    part.remove_prefix(static_cast<size_t>(n));
    written_ += n;
  }
  return written_ <= max_;
}

Result<std::unique_ptr<httpBodyStore::Spool>> httpBodyStore::begin() {
  sweepLeftovers();
  std::string id = RandomHex(16);
  if (id.size() != 32) return Fail("drawing a body id failed");
  std::string tmpl = JoinPath(folder(), std::string(kFilePrefix) + "XXXXXX");
  // Replaces the X's in tmpl with the name it chose, so tmpl is the real path afterwards. The file
  // name does not contain the body id.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(std::string("creating the kept body file: ") + std::strerror(errno));
  auto sp = std::make_unique<Spool>();
  sp->id_ = std::move(id);
  sp->path_ = std::move(tmpl);
  sp->fd_ = fd;
  {
    // The limit is copied under the lock, so Write needs no lock and the limit stays the same for
    // the whole spool.
    std::lock_guard lock(mu_);
    sp->max_ = maxBody;
  }
  return sp;
}

// Closes the spool's file and enters it in the store, making room first. On failure the file is
// removed and nothing is entered.
Result<keptInfo> httpBodyStore::finish(std::unique_ptr<Spool> sp, const std::string& owner) {
  std::optional<Error> failure = sp->err_;
  bool cut = false;
  int64_t size = sp->written_;
  if (!failure && size > sp->max_) {
    // Takes off the extra byte Write let in as the sign of a longer body.
    cut = true;
    size = sp->max_;
    if (::ftruncate(sp->fd_, size) != 0)
      failure = Error(std::string("cutting the kept body: ") + std::strerror(errno));
  }
  // From here the spool's destructor neither closes nor deletes the file. A failure below must
  // therefore remove it itself.
  int fd = std::exchange(sp->fd_, -1);
  if (::close(fd) != 0 && !failure)
    failure = Error(std::string("closing the kept body: ") + std::strerror(errno));
  if (failure) {
    removePath(sp->path_);
    return Fail(*failure);
  }
  std::lock_guard lock(mu_);
  expireLocked();
  // Makes room for one more: with a limit of 3 and 3 kept, the owner's oldest goes. The second
  // loop holds the total size down and may drop any owner's body.
  while (countLocked(owner) >= maxPerOwner && dropOldestLocked(owner, false)) {
  }
  while (size + sizeLocked() > maxTotal && dropOldestLocked("", true)) {
  }
  items_[sp->id_] = keptHTTPBody{sp->path_, owner, size, now_()};
  return keptInfo{sp->id_, size, cut};
}

Result<keptInfo> httpBodyStore::put(const std::string& owner, std::string_view bytes) {
  auto sp = begin();
  if (!sp) return Fail(sp.error());
  (*sp)->Write(bytes);
  // The result of Write is not needed: finish() reads the error and the written length from the
  // spool.
  return finish(std::move(*sp), owner);
}

std::optional<keptHTTPBody> httpBodyStore::get(const std::string& id, const std::string& owner) {
  if (id.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  expireLocked();
  auto it = items_.find(id);
  // Another owner's body looks the same as an unknown id. The entry is returned as a copy, because
  // it may be dropped once the lock is released.
  if (it == items_.end() || it->second.owner != owner) return std::nullopt;
  return it->second;
}

void httpBodyStore::expireLocked() {
  Time cutoff = now_() - maxAge;
  // Ids are collected first because removeLocked erases from the map being walked.
  std::vector<std::string> old;
  for (const auto& [id, b] : items_)
    if (b.kept < cutoff) old.push_back(id);
  for (const auto& id : old) removeLocked(id);
  // Tries again to delete files that could not be removed earlier and forgets those that are gone.
  std::erase_if(leftovers_, [](const std::string& p) { return removePath(p); });
}

void httpBodyStore::removeLocked(const std::string& id) {
  auto it = items_.find(id);
  if (it == items_.end()) return;
  if (!removePath(it->second.path)) leftovers_.push_back(it->second.path);
  items_.erase(it);
}

bool httpBodyStore::dropOldestLocked(const std::string& owner, bool any_owner) {
  const std::string* oldest = nullptr;
  Time when{};
  for (const auto& [id, b] : items_) {
    if (!any_owner && b.owner != owner) continue;
    if (oldest == nullptr || b.kept < when) {
      oldest = &id;
      when = b.kept;
    }
  }
  if (oldest == nullptr) return false;
  // oldest points at the key inside the entry about to be erased, so a copy is passed.
  removeLocked(std::string(*oldest));
  return true;
}

int httpBodyStore::countLocked(const std::string& owner) {
  int n = 0;
  for (const auto& [id, b] : items_)
    if (b.owner == owner) n++;
  return n;
}

int64_t httpBodyStore::sizeLocked() {
  int64_t n = 0;
  for (const auto& [id, b] : items_) n += b.size;
  return n;
}

// Deletes old body files that no entry knows, such as those of an earlier run. Runs once per
// store, at the first begin().
void httpBodyStore::sweepLeftovers() {
  Time cutoff;
  std::string dir;
  {
    std::lock_guard lock(mu_);
    // Marked as done before the work, and the folder is read without the lock, so other callers do
    // not wait for it.
    if (swept_) return;
    swept_ = true;
    cutoff = now_() - maxAge;
    dir = folder();
  }
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  int dfd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kFilePrefix)) continue;
    struct stat sb;
    // A symbolic link is judged by itself, not by its target.
    if (::fstatat(dfd, e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(sb.st_mode)) continue;
    Time mod = FromUnix(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec);
    // Younger files stay, since another running process may still be using them.
    if (mod < cutoff) ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

// ---- The download ----------------------------------------------------------------------------

void handleHTTPResponseBody(moduleState& st, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  auto [workspace, user] = callerKey(r);
  std::string id(TrimSpace(r.Query().Get("id")));
  auto body = st.bodies.get(id, ownerKey(workspace, user));
  // Once open, the file stays readable even if the store deletes its path during the download.
  int fd = body ? ::open(body->path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return api::core::WriteJSONError(w, 404, kGone);
  http::FileInfo info;
  info.name = BaseName(body->path);
  info.size = body->size;
  info.mod_time = body->kept;
  DiskFile file(fd, info);
  // The body comes from a foreign server. These headers make a browser save it instead of showing
  // it or guessing its type.
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", "attachment");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Cache-Control", "no-store");
  http::ServeContent(w, r, info.name, body->kept, file);
}

}  // namespace vl::modules::api_client
