// The records and steps of the file-backed collections, shared by the module's source files
// and its tests.
//
// Every file operation goes through a collection folder opened one segment at a time with
// O_NOFOLLOW and acts relative to the opened parent folder, so a symbolic link put in after a
// path was checked can never carry a read or a write out of the collection.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "bru/layout.h"
#include "bru/request.h"
#include "gitrepo/gitrepo.h"

namespace vl::modules::api_client::files {

inline constexpr size_t kLinkBodyLimit = 65'536;
inline constexpr size_t kItemBodyLimit = 16'777'216;
inline constexpr int64_t kMaxFileSize = 2'097'152;
inline constexpr size_t kMaxNameBytes = 100;
inline constexpr int kMaxTreeRequests = 5000;
inline constexpr size_t kAuditDetail = 1000;

inline constexpr std::string_view kCollectionsDoc = "api_file_collections.json";
inline constexpr std::string_view kStateDoc = "api_file_state.json";
inline constexpr std::string_view kOutside = "that path is outside the collection";

// ---- Records --------------------------------------------------------------------------------

struct apiFileCollection {
  std::string ID;
  std::string Name;
  std::string Repo;
  std::string Dir;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(
        Field("id", &apiFileCollection::ID), Field("name", &apiFileCollection::Name),
        Field("repo", &apiFileCollection::Repo), Field("dir", &apiFileCollection::Dir));
  }
};

struct apiFileCollectionView {
  std::string ID;
  std::string Name;
  std::string Repo;
  std::string Dir;
  std::string RepoName;
  std::string Error;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("id", &apiFileCollectionView::ID), Field("name", &apiFileCollectionView::Name),
        Field("repo", &apiFileCollectionView::Repo), Field("dir", &apiFileCollectionView::Dir),
        Field("repoName", &apiFileCollectionView::RepoName, kOmitEmpty),
        Field("error", &apiFileCollectionView::Error, kOmitEmpty));
  }
};

struct apiFileStateEntry {
  std::string Collection;
  std::string Path;
  json::Raw State;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("collection", &apiFileStateEntry::Collection),
                           Field("path", &apiFileStateEntry::Path),
                           Field("state", &apiFileStateEntry::State));
  }
};

struct apiFileLinkRequest {
  std::string Repo;
  std::string Dir;
  std::string Name;
  bool Create = false;
  std::string Format;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(
        Field("repo", &apiFileLinkRequest::Repo), Field("dir", &apiFileLinkRequest::Dir),
        Field("name", &apiFileLinkRequest::Name), Field("create", &apiFileLinkRequest::Create),
        Field("format", &apiFileLinkRequest::Format));
  }
};

// The page's state as sent in an item: a null stays "null", which differs from no state.
struct SentState {
  std::string text;
  json::Raw raw() const { return json::Raw{text}; }
};
inline Result<void> JsonDecode(const json::Value& v, SentState& s) {
  s.text = json::Write(v);
  return Ok();
}
inline json::Value JsonEncode(const SentState& s) { return json::ToValue(s.raw()); }

struct apiFileItem {
  std::string Kind;
  std::string Path;
  std::string Dir;
  std::string Name;
  std::string ETag;
  bool Force = false;
  std::optional<bru::Request> Request;
  SentState State;
  std::optional<bru::Auth> Auth;
  std::vector<bru::Variable> Variables;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("kind", &apiFileItem::Kind), Field("path", &apiFileItem::Path),
                           Field("dir", &apiFileItem::Dir), Field("name", &apiFileItem::Name),
                           Field("etag", &apiFileItem::ETag), Field("force", &apiFileItem::Force),
                           Field("request", &apiFileItem::Request),
                           Field("state", &apiFileItem::State), Field("auth", &apiFileItem::Auth),
                           Field("variables", &apiFileItem::Variables));
  }
};

struct apiFileRenameRequest {
  std::string Kind, Path, Dir, Name, To, ETag;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(
        Field("kind", &apiFileRenameRequest::Kind), Field("path", &apiFileRenameRequest::Path),
        Field("dir", &apiFileRenameRequest::Dir), Field("name", &apiFileRenameRequest::Name),
        Field("to", &apiFileRenameRequest::To), Field("etag", &apiFileRenameRequest::ETag));
  }
};

// ---- Folders opened without following links ----------------------------------------------------

// An open file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// A linked collection's folder: the clone folder as registered, the collection's folder
// relative to it, and the two joined (for messages and listings).
struct CollRoot {
  std::string clone;
  std::string dir;
  std::string abs;
};

// The folder `rel` (relative to the collection folder, "" for itself), opened one segment at a
// time without following links. A link on the way fails with "<path> is a symbolic link, which
// the panel does not follow"; other failures keep their system error code.
Result<Fd> openApiDir(const CollRoot& root, std::string_view rel);
// The parent folder of `rel` (not empty), opened as openApiDir does, and rel's last segment.
struct ParentAt {
  Fd dir;
  std::string name;
};
Result<ParentAt> openApiParent(const CollRoot& root, std::string_view rel);
// lstat of `rel` inside the collection; a missing entry keeps ENOENT as its code.
Result<struct stat> statApiFile(const CollRoot& root, std::string_view rel);
bool isNotExist(const Error& e);

// Reads a plain file of at most 2 MiB: "<name> is not a plain file" for anything else, "<name>
// is <n> bytes, too big to be a request file" for a larger one; a missing file keeps ENOENT.
Result<std::string> readApiFile(const CollRoot& root, std::string_view rel);
Result<std::string> readApiFileAt(int dirfd, std::string_view name);
// Replaces the file through ".vl-save-*.tmp" beside it and a rename, keeping the existing
// file's mode (0644 for a new one); on failure the temporary file is removed.
Result<void> writeApiFile(const CollRoot& root, std::string_view rel, std::string_view bytes);
Result<void> writeApiFileAt(int dirfd, std::string_view name, std::string_view bytes);
// Removes a file; a missing one is an error whose code is ENOENT.
Result<void> removeApiFile(const CollRoot& root, std::string_view rel);
// Renames inside the collection.
Result<void> renameApiFile(const CollRoot& root, std::string_view from, std::string_view to);
// Makes the folder (0755); with `parents`, every missing folder on the way too.
Result<void> mkdirApiFile(const CollRoot& root, std::string_view rel, bool parents);

// ---- Path and name rules ----------------------------------------------------------------------

// A cleaned relative path ("" for the folder itself) or "that path is outside the collection".
Result<std::string> apiFileRel(std::string_view user_path);
// The absolute path of a user path inside `folder`, refusing links on the way.
Result<std::string> apiFileJoin(const std::string& folder, std::string_view user_path);
// The relative path from folder to path with forward slashes; "." for the folder itself, ""
// when none can be made.
std::string relOf(std::string_view folder, std::string_view path);
// A safe file or folder name made from user text.
std::string apiFileName(std::string_view text);
// The first of name+ext, "name 2"+ext, ... that does not exist in the folder `dir_rel`; gives
// up with the examination error when a candidate cannot be examined for another reason.
Result<std::string> apiFileFree(const CollRoot& root, std::string_view dir_rel,
                                std::string_view name, std::string_view ext);
// 16 lower-case hex digits of the SHA-256 of the bytes.
std::string apiFileETag(std::string_view bytes);
// "a/b" + "c" -> "a/b/c"; "" + "c" -> "c".
std::string joinRel(std::string_view dir, std::string_view name);
// The folder part of a relative path ("" at the top).
std::string dirOf(std::string_view rel);
std::string baseOf(std::string_view rel);
// The file name without the layout's extension (recognised in any case).
std::string apiFileBase(std::string_view name, const bru::Layout& layout);
bool endsWithFold(std::string_view s, std::string_view suffix);
bool equalFold(std::string_view a, std::string_view b);

// ---- Documents, state, secrets, audit -----------------------------------------------------------

std::vector<apiFileCollection> loadApiFileCollections(const http::Request& r);
Result<void> saveApiFileCollections(const http::Request& r,
                                    const std::vector<apiFileCollection>& list);
std::pair<apiFileCollection, bool> findApiFileCollection(const http::Request& r,
                                                         std::string_view id);
const apiFileCollection* findApiFileCollectionIn(const std::vector<apiFileCollection>& list,
                                                 std::string_view id);

std::vector<apiFileStateEntry> loadApiFileState(const http::Request& r);
Result<void> updateApiFileState(
    const http::Request& r,
    const std::function<std::vector<apiFileStateEntry>(std::vector<apiFileStateEntry>)>& change);
Result<void> setApiFileState(const http::Request& r, std::string_view collection,
                             std::string_view path, const json::Raw& state);
Result<void> moveApiFileState(const http::Request& r, std::string_view collection,
                              std::string_view from, bool folder, std::string_view to);

// "apifile:" + collection + "/" + environment + "/" + key.
std::string apiFileSecretKey(std::string_view collection, std::string_view env,
                             std::string_view key);
// Keys of the request's vault beginning with the prefix.
std::vector<std::string> apiFileSecretKeys(const http::Request& r, std::string_view prefix);
std::string apiFileSecret(const http::Request& r, std::string_view key);
Result<void> setApiFileSecret(const http::Request& r, std::string_view key, std::string_view value);
Result<void> deleteApiFileSecret(const http::Request& r, std::string_view key);

void apiFileAudit(const http::Request& r, std::string_view action, std::string_view target,
                  std::string_view detail, const Error* err, const apiFileCollection& c);

// ---- Collection lookup ------------------------------------------------------------------------

struct ResolvedRoot {
  CollRoot root;
  gitrepo::Repo repo;
};
Result<ResolvedRoot> apiFileRoot(const http::Request& r, const apiFileCollection& c);

struct FromQuery {
  apiFileCollection collection;
  CollRoot root;
  bool ok = false;
};
// Answers 403, 404 or 409 itself when the caller may not proceed.
FromQuery apiFileCollectionFromQuery(http::ResponseWriter& w, const http::Request& r);

// ---- Handlers ---------------------------------------------------------------------------------

// `mu` is the module's one lock (apiFileMu), held by every change of the two documents and of
// the collection files; the listing and the tree only read and take none.
void handleApiFiles(std::mutex& mu, http::ResponseWriter& w, http::Request& r);
void handleApiFilesList(http::ResponseWriter& w, http::Request& r);
void handleApiFilesLink(std::mutex& mu, http::ResponseWriter& w, http::Request& r);
void handleApiFilesUnlink(std::mutex& mu, http::ResponseWriter& w, http::Request& r);
void handleApiFilesTree(http::ResponseWriter& w, http::Request& r);
void handleApiFilesItem(std::mutex& mu, http::ResponseWriter& w, http::Request& r);
void handleApiFilesRename(std::mutex& mu, http::ResponseWriter& w, http::Request& r);

// What an item operation works on.
struct ItemCtx {
  http::ResponseWriter& w;
  http::Request& r;
  const apiFileCollection& c;
  const CollRoot& root;
  bru::Layout layout;
};
void saveApiFileEnv(ItemCtx& x, const apiFileItem& item, bool create);
void deleteApiFileEnv(ItemCtx& x, const apiFileItem& item);
void renameApiFileEnv(ItemCtx& x, const apiFileRenameRequest& req);
// The 409 reply of a file changed on disk, with its current ETag.
void apiFileConflict(http::ResponseWriter& w, std::string_view label, std::string_view etag);

// Notes on credentials a request keeps in the file in clear.
std::vector<std::string> clearCredentialNotes(const bru::Request& req);

}  // namespace vl::modules::api_client::files
