// The two documents of the file collections, the secret values in the vault, the audit entry
// and the lookup of a collection's folder.
#include <sys/stat.h>

#include "api/core/config/cfg.h"
#include "api/core/config/creds_access.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/modules/api_client/files/internal.h"
#include "api/modules/utilities/git/git.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::modules::api_client::files {

namespace gitmod = vl::modules::utilities::git;

namespace {

// Both documents are JSON arrays, so one template reads either. A failed parse returns a fresh
// list instead of `out`, which may already be partly filled. Callers get no error, so they can't
// tell an unreadable document from an empty one.
template <class T>
std::vector<T> readList(const http::Request& r, std::string_view doc) {
  std::vector<T> out;
  auto bytes = api::core::ReadDoc(r, doc, "[]");
  // A damaged document loses only what it held: it reads as an empty list.
  if (!bytes || !json::Unmarshal(*bytes, out)) return {};
  return out;
}

Result<void> writeDoc(const http::Request& r, std::string_view doc, std::string bytes) {
  return api::core::Cfg(r)->Write(r.ctx, doc, bytes);
}

}  // namespace

std::vector<apiFileCollection> loadApiFileCollections(const http::Request& r) {
  return readList<apiFileCollection>(r, kCollectionsDoc);
}

// Replaces the whole document, so the caller must pass the full list and not just the changed
// entry.
Result<void> saveApiFileCollections(const http::Request& r,
                                    const std::vector<apiFileCollection>& list) {
  json::Array arr;
  for (const auto& c : list) arr.push_back(json::ToValue(c));
  return writeDoc(r, kCollectionsDoc, json::WriteIndent(json::Value(std::move(arr))) + "\n");
}

// Returns a pointer into `list`, valid only while that vector lives and isn't resized. With
// duplicate IDs the first one wins.
const apiFileCollection* findApiFileCollectionIn(const std::vector<apiFileCollection>& list,
                                                 std::string_view id) {
  for (const auto& c : list)
    if (c.ID == id) return &c;
  return nullptr;
}

// The list is local, so the match is returned as a copy. When the bool is false the collection is
// a blank default and must not be used.
std::pair<apiFileCollection, bool> findApiFileCollection(const http::Request& r,
                                                         std::string_view id) {
  auto list = loadApiFileCollections(r);
  if (auto* c = findApiFileCollectionIn(list, id)) return {*c, true};
  return {apiFileCollection{}, false};
}

std::vector<apiFileStateEntry> loadApiFileState(const http::Request& r) {
  return readList<apiFileStateEntry>(r, kStateDoc);
}

// Shared read, change and write step of setApiFileState and moveApiFileState. `change` gets the
// full list by value, and what it returns becomes the new document, so an entry it leaves out is
// deleted. It runs before this function returns, which is why the callers' lambdas may capture by
// reference.
Result<void> updateApiFileState(
    const http::Request& r,
    const std::function<std::vector<apiFileStateEntry>(std::vector<apiFileStateEntry>)>& change) {
  auto next = change(loadApiFileState(r));
  json::Array arr;
  for (const auto& e : next) arr.push_back(json::ToValue(e));
  return writeDoc(r, kStateDoc, json::Write(json::Value(std::move(arr))) + "\n");
}

Result<void> setApiFileState(const http::Request& r, std::string_view collection,
                             std::string_view path, const json::Raw& state) {
  // No state to store means no write at all: an entry already saved for this path stays as it is.
  // Removal goes through moveApiFileState with an empty `to`.
  if (state.text.empty() || state.text == "null") return Ok();
  return updateApiFileState(r, [&](std::vector<apiFileStateEntry> list) {
    for (auto& e : list) {
      if (e.Collection == collection && e.Path == path) {
        e.State = state;
        return list;
      }
    }
    list.push_back({std::string(collection), std::string(path), state});
    return list;
  });
}

// Renames, moves or deletes saved state along with its file. An empty `to` drops the matching
// entries. With `folder` set, entries below `from` are matched too.
Result<void> moveApiFileState(const http::Request& r, std::string_view collection,
                              std::string_view from, bool folder, std::string_view to) {
  return updateApiFileState(r, [&](std::vector<apiFileStateEntry> list) {
    std::vector<apiFileStateEntry> out;
    // The trailing slash keeps siblings apart: moving "users" matches "users/list" but not
    // "users2/list".
    std::string under = std::string(from) + "/";
    for (auto& e : list) {
      bool match = e.Collection == collection &&
                   (e.Path == from || (folder && std::string_view(e.Path).starts_with(under)));
      if (!match) {
        out.push_back(std::move(e));
        continue;
      }
      if (to.empty()) continue;
      // Swaps the leading `from` for `to` and keeps the rest. From "users" to "people",
      // "users/list" keeps "/list" and becomes "people/list"; an exact match has an empty rest and
      // becomes `to` itself.
      e.Path = std::string(to) + e.Path.substr(from.size());
      out.push_back(std::move(e));
    }
    return out;
  });
}

// Builds the vault id, for example "apifile:c1/prod/token". Trimming makes " token " and "token"
// the same entry. Saved values are found under this exact form, so changing it would orphan them.
std::string apiFileSecretKey(std::string_view collection, std::string_view env,
                             std::string_view key) {
  return "apifile:" + std::string(collection) + "/" + std::string(env) + "/" +
         std::string(TrimSpace(key));
}

// Lists the vault ids that begin with `prefix`. The flag beside each id is ignored, so an id is
// returned whatever its flag says. End a prefix with "/" to stay within one collection or
// environment: "apifile:c1" also matches "apifile:c10/".
std::vector<std::string> apiFileSecretKeys(const http::Request& r, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& [id, has] : api::core::CredsFor(api::core::Cfg(r))->Has()) {
    (void)has;
    if (std::string_view(id).starts_with(prefix)) out.push_back(id);
  }
  return out;
}

// The secret is kept in the entry's password field.
std::string apiFileSecret(const http::Request& r, std::string_view key) {
  return api::core::CredsFor(api::core::Cfg(r))->Get(key).password;
}

Result<void> setApiFileSecret(const http::Request& r, std::string_view key,
                              std::string_view value) {
  return api::core::CredsFor(api::core::Cfg(r))->Set(key, "", value);
}

Result<void> deleteApiFileSecret(const http::Request& r, std::string_view key) {
  return api::core::CredsFor(api::core::Cfg(r))->Delete(key);
}

// A null `err` records the outcome "ok"; otherwise its message joins the detail and the outcome is
// "error". The cut to kAuditDetail comes after that, so it bounds the detail and the message
// together.
void apiFileAudit(const http::Request& r, std::string_view action, std::string_view target,
                  std::string_view detail, const Error* err, const apiFileCollection& c) {
  std::string text(detail);
  if (err) text = std::string(TrimSpace(text + "; " + err->message()));
  api::core::AuditRequest(r, action, c.Name + ": " + std::string(target),
                          api::core::truncateDetail(text, kAuditDetail), err ? "error" : "ok");
}

// Resolves the folder anew from the repository's current registration, so a removed repository or
// a deleted folder shows up here as an error. The messages are written for the user:
// apiFileCollectionFromQuery sends them as they are.
Result<ResolvedRoot> apiFileRoot(const http::Request& r, const apiFileCollection& c) {
  auto [repo, found] = gitmod::FindGitRepo(r, c.Repo);
  if (!found)
    return Fail(
        Sprintf("the repository %q it is in is no longer registered on the Git page", c.Repo));
  auto clone = gitmod::GitLocalPath(r, repo);
  if (!clone) return Fail(clone.error());
  auto abs = apiFileJoin(*clone, c.Dir);
  if (!abs) return Fail(abs.error());
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail(Sprintf("the folder %s is no longer there", *abs));
  // The folder as stored may be spelled loosely, so the root carries the form apiFileRel returns,
  // or an empty one if that fails. `repo` is moved last, after its final use.
  auto rel = apiFileRel(c.Dir);
  return ResolvedRoot{CollRoot{*clone, rel ? *rel : "", *abs}, std::move(repo)};
}

// On failure the reply has already been written and `ok` stays false, so the caller must return
// without writing another. The permission check comes before the lookup, so a refused caller
// doesn't learn whether an id exists. An unknown id gives 404; a known collection whose folder
// can't be resolved gives 409.
FromQuery apiFileCollectionFromQuery(http::ResponseWriter& w, const http::Request& r) {
  FromQuery out;
  if (!gitmod::GitLocalAllowed(r)) {
    api::core::RefuseRequest(w, r, gitmod::ErrLocalBlocked().message());
    return out;
  }
  auto [c, found] = findApiFileCollection(r, r.Query().Get("id"));
  if (!found) {
    api::core::WriteJSONError(w, 404, "no such file collection");
    return out;
  }
  auto root = apiFileRoot(r, c);
  if (!root) {
    api::core::WriteJSONError(w, 409, root.error().message());
    return out;
  }
  out.collection = std::move(c);
  out.root = std::move(root->root);
  out.ok = true;
  return out;
}

}  // namespace vl::modules::api_client::files
