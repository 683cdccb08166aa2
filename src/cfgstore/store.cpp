/*
 * Keeps configuration documents as files in one folder and replaces them so that readers see
 * either the old or the new content. A write goes through three steps: stage puts the bytes in a
 * temporary file beside the document, flush forces them to disk, and commit sets the mode and
 * renames the file over the document. One mutex covers a whole batch of writes and also deletion,
 * while reads take no lock and rely on the rename. The free functions at the end work on any store
 * and settle what a missing document means.
 */
#include "cfgstore/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/files.h"
#include "base/hash.h"
#include "base/random.h"

namespace vl::cfgstore {

// One shared instance, which callers recognise with Is instead of by its text.
const Error& ErrNotFound() {
  static const Error err = Error::Sentinel("cfgstore: document not found");
  return err;
}

bool validName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it. A NUL in a name would cut the path short in the system calls.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // Two dots are refused anywhere, so "a..b" is no valid name either.
  return name.find("..") == std::string_view::npos;
}

namespace {
constexpr std::string_view kTempInfix = ".tmp";
constexpr size_t kTempSuffixBytes = 6;  // written as twice as many hex digits

// The document "a" gives ".a.tmp" and twelve hex digits. IsWriteTemporary takes this form apart,
// so the two must change together.
std::string tempName(std::string_view doc) {
  return "." + std::string(doc) + std::string(kTempInfix) + RandomHex(kTempSuffixBytes);
}
}  // namespace

bool IsWriteTemporary(std::string_view name) {
  constexpr size_t digits = 2 * kTempSuffixBytes;
  // The fixed parts take 1 + 4 + 12 = 17 characters, so a name needs at least 18 to hold a
  // document name. This also keeps the subtractions below from wrapping.
  if (!name.starts_with('.') || name.size() <= 1 + kTempInfix.size() + digits) return false;
  std::string_view hex = name.substr(name.size() - digits);
  if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
  // For ".a.tmp0123456789ab" this leaves "a.tmp", and without the infix the document name "a".
  std::string_view rest = name.substr(1, name.size() - 1 - digits);
  if (!rest.ends_with(kTempInfix)) return false;
  return validName(rest.substr(0, rest.size() - kTempInfix.size()));
}

std::string etagOf(std::string_view data) {
  // Eight bytes of the hash make sixteen hex digits, and the quotes are part of the tag.
  return "\"" + HexEncode(Sha256(data).substr(0, 8)) + "\"";
}

// Returned by mutable reference, so that the rename and the waiting can be replaced. The change
// holds for the whole process.
RenameHooks& renameHooks() {
  static RenameHooks hooks{[](const std::string& from, const std::string& to) -> Result<void> {
                             if (::rename(from.c_str(), to.c_str()) != 0) {
                               return Fail(Error::FromErrno("rename " + from + " " + to, errno));
                             }
                             return Ok();
                           },
                           [](Duration d) { std::this_thread::sleep_for(d); }};
  return hooks;
}

bool retryableReplaceError(const Error& err) {
  auto code = err.code();
  return code == std::errc::permission_denied || code == std::errc::operation_not_permitted;
}

// Permission errors are retried up to twelve times, other errors are returned at once. The waits
// grow from 25 ms to 300 ms and add up to 1950 ms if every attempt fails; commit calls this with
// the store's lock held, so other writes wait as well.
Result<void> renameReplacing(const std::string& from, const std::string& to) {
  constexpr int kAttempts = 12;
  Error last;
  for (int n = 1; n <= kAttempts; n++) {
    auto r = renameHooks().rename(from, to);
    if (r) return Ok();
    if (!retryableReplaceError(r.error())) return r;
    last = r.error();
    renameHooks().sleep(std::chrono::milliseconds(25 * n));
  }
  return Fail(last);
}

Result<std::string> FileStore::Read(const Context&, std::string_view name) {
  if (!validName(name)) return Fail(ErrNotFound());
  auto data = ReadFile(JoinPath(dir_, name));
  if (!data) {
    // Only a missing file becomes ErrNotFound. Other failures keep their own error, so callers
    // don't take an unreadable document for an absent one.
    if (data.error().code() == std::errc::no_such_file_or_directory) return Fail(ErrNotFound());
    return Fail(data.error());
  }
  return data;
}

std::string FileStore::ETag(const Context& ctx, std::string_view name) {
  auto data = Read(ctx, name);
  // Any failed read gives the empty tag, not just a missing document.
  if (!data) return "";
  return etagOf(*data);
}

namespace {
// One document of a write on its way: its bytes in a temporary file of the folder, not yet
// flushed or renamed. A failed or abandoned one removes its temporary file.
struct Staged {
  std::string name, tmp, path;
  int fd = -1;
  Result<void> result = Ok();
  bool renamed = false;
  Staged() = default;
  // The destructor closes fd and removes tmp, so a copy would release both twice.
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged() {
    if (fd >= 0) ::close(fd);
    if (!tmp.empty() && !renamed) ::unlink(tmp.c_str());
  }
  void fail(Error e) {
    result = Fail(std::move(e));
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void stage(Staged& s, const std::string& dir, std::string_view name, std::string_view data) {
  s.name = name;
  if (!validName(name)) return s.fail(ErrNotFound());
  s.path = JoinPath(dir, name);
  // A name of our own choosing that nobody else holds: O_EXCL never opens a planted file.
  std::string tmp;
  // Only a name already taken is worth another try, up to a hundred times; other errors end the
  // attempt.
  for (int i = 0; i < 100 && s.fd < 0; i++) {
    tmp = JoinPath(dir, tempName(name));
    s.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (s.fd < 0 && errno != EEXIST) return s.fail(Error::FromErrno("open " + tmp, errno));
  }
  if (s.fd < 0) return s.fail(Error::FromErrno("open " + tmp, EEXIST));
  // Set only after the open succeeded, so the destructor never removes a file that this write did
  // not create.
  s.tmp = tmp;
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(s.fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return s.fail(Error::FromErrno("write " + s.tmp, errno));
    }
    // write may accept fewer bytes than asked, so the loop continues with the remainder.
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// On disk before the rename, so that a crash leaves the old document or the whole new one.
void flush(Staged& s) {
  if (!s.result) return;
  if (::fsync(s.fd) != 0) return s.fail(Error::FromErrno("sync " + s.tmp, errno));
  int fd = s.fd;
  // Cleared before the close, so that fail and the destructor don't close the same descriptor
  // again.
  s.fd = -1;
  if (::close(fd) != 0) return s.fail(Error::FromErrno("close " + s.tmp, errno));
}

void commit(Staged& s) {
  if (!s.result) return;
  // The settings document carries sign-in secrets, so a new one is private to the panel.
  mode_t mode = s.name == "config.json" ? 0600 : 0644;
  struct stat st;
  // An existing document keeps its permission bits; the defaults above apply to new ones.
  if (::stat(s.path.c_str(), &st) == 0) mode = st.st_mode & 0777;
  // Done before the rename, so the document never appears under its real name with the temporary
  // file's mode.
  if (::chmod(s.tmp.c_str(), mode) != 0) return s.fail(Error::FromErrno("chmod " + s.tmp, errno));
  s.result = renameReplacing(s.tmp, s.path);
  s.renamed = bool(s.result);
}
}  // namespace

Result<void> FileStore::Write(const Context& ctx, std::string_view name, std::string_view data) {
  // Checked here as well as in stage, so that an invalid name fails before the folder is created.
  if (!validName(name)) return Fail(ErrNotFound());
  DocumentWrite doc{std::string(name), std::string(data)};
  return std::move(WriteAll(ctx, std::span(&doc, 1)).front());
}

// The results stand in the order of docs. Documents succeed or fail one by one: a failed one does
// not undo or stop the others.
std::vector<Result<void>> FileStore::WriteAll(const Context&, std::span<const DocumentWrite> docs) {
  std::vector<Result<void>> out;
  if (docs.empty()) return out;
  std::lock_guard lock(mu_);
  if (auto r = MkdirAll(dir_, 0755); !r) return std::vector<Result<void>>(docs.size(), r);
  // Sized once and never grown, because the threads below hold references to its elements.
  std::vector<Staged> staged(docs.size());
  for (size_t i = 0; i < docs.size(); i++) stage(staged[i], dir_, docs[i].name, docs[i].data);
  // The flushes are the slow part (each waits for the disk): they run side by side, so a batch
  // waits about as long as one document.
  {
    std::vector<std::jthread> flushing;
    for (size_t i = 1; i < staged.size(); i++)
      flushing.emplace_back([&s = staged[i]] { flush(s); });
    // The calling thread takes the first document, so a single write starts no thread. The others
    // are joined at the end of this block, before any commit.
    flush(staged[0]);
  }
  out.reserve(docs.size());
  // Renames follow the order of docs, so if a name occurs twice the later content wins.
  for (auto& s : staged) {
    commit(s);
    out.push_back(std::move(s.result));
  }
  return out;
}

// An invalid name or a missing file counts as deleted, which makes repeated calls harmless.
Result<void> FileStore::Delete(const Context&, std::string_view name) {
  if (!validName(name)) return Ok();
  std::lock_guard lock(mu_);
  const std::string path = JoinPath(dir_, name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::FromErrno("remove " + path, errno));
  }
  return Ok();
}

FileStore& DesktopStore() {
  // The path is relative, so the folder depends on the process's working directory.
  static FileStore store("config");
  return store;
}

Result<std::string> UnresolvedStore::Read(const Context&, std::string_view) {
  // Reads look like an empty store, so ReadOr gives its default, while writes report an error
  // instead of losing data silently.
  return Fail(ErrNotFound());
}

Result<void> UnresolvedStore::Write(const Context&, std::string_view, std::string_view) {
  return Fail("no configuration store for this workspace");
}

Result<void> Delete(const Context& ctx, Store& store, std::string_view name) {
  if (auto* d = dynamic_cast<Deleter*>(&store)) return d->Delete(ctx, name);
  // A store without deletion keeps the document with the content "null", so a later read finds
  // that text, not ErrNotFound.
  return store.Write(ctx, name, "null");
}

// Separates three outcomes: a document, an empty optional when there is none, and an error when
// the read itself failed.
Result<std::optional<std::string>> ReadExisting(const Context& ctx, Store& store,
                                                std::string_view name) {
  auto data = store.Read(ctx, name);
  if (data) return std::optional<std::string>(std::move(*data));
  if (data.error().Is(ErrNotFound())) return std::optional<std::string>();
  return Fail(data.error());
}

Result<std::string> ReadOr(const Context& ctx, Store& store, std::string_view name,
                           std::string_view def) {
  auto data = ReadExisting(ctx, store, name);
  if (!data) return Fail(data.error());
  // The default stands in only for a missing document; a failed read has already been returned as
  // an error.
  return data->has_value() ? std::move(**data) : std::string(def);
}

std::string ScopeOf(const Store& store) {
  if (auto* s = dynamic_cast<const Scoped*>(&store)) return s->Scope();
  return "";
}

}  // namespace vl::cfgstore
