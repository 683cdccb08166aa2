// Listing, linking and unlinking collections, and the route table.
#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "api/core/gate/machine_rule.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/modules/api_client/files/files.h"
#include "api/modules/api_client/files/internal.h"
#include "api/modules/utilities/git/git.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::modules::api_client::files {

namespace gitmod = vl::modules::utilities::git;

namespace {

// Lowercases the name and keeps a-z and 0-9. A run of anything else becomes one dash, written only
// when another kept character follows, so an id never starts or ends with a dash: "My API (v2)"
// gives "my-api-v2". A name with nothing to keep gives "collection".
std::string idFromName(std::string_view name) {
  std::string out;
  bool dash = false;
  for (char ch : ToLower(name)) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += ch;
    } else {
      dash = true;
    }
  }
  return out.empty() ? "collection" : out;
}

}  // namespace

// The route itself asks only for the viewer role, which is enough for GET. The two methods that
// change the list raise the bar to operator here, before their handlers run.
void handleApiFiles(std::mutex& apiFileMu, http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") return handleApiFilesList(w, r);
  if (r.method == "POST") {
    if (!api::core::EnsureRole(w, r, auth::Role::kOperator, "linking a file collection")) return;
    return handleApiFilesLink(apiFileMu, w, r);
  }
  if (r.method == "DELETE") {
    if (!api::core::EnsureRole(w, r, auth::Role::kOperator, "unlinking a file collection")) return;
    return handleApiFilesUnlink(apiFileMu, w, r);
  }
  api::core::MethodNotAllowed(w, r, {"GET", "POST", "DELETE"});
}

void handleApiFilesList(http::ResponseWriter& w, http::Request& r) {
  json::Object out;
  // Blocked local access is answered with status 200 and a reason, not an error. Both arrays are
  // still sent, empty, so a client finds the same keys either way.
  if (!gitmod::GitLocalAllowed(r)) {
    out["available"] = false;
    out["reason"] = gitmod::ErrLocalBlocked().message();
    out["collections"] = json::Array();
    out["repos"] = json::Array();
    return api::core::WriteJSON(w, 200, json::Value(std::move(out)));
  }
  auto repos = gitmod::LoadGitRepos(r);
  json::Array views;
  for (const auto& c : loadApiFileCollections(r)) {
    apiFileCollectionView v{c.ID, c.Name, c.Repo, c.Dir, "", ""};
    for (const auto& repo : repos) {
      // RepoName stays empty when no registered repository has the collection's id; the collection
      // is listed all the same.
      if (repo.ID == c.Repo) {
        v.RepoName = repo.Name;
        break;
      }
    }
    // A folder that cannot be resolved puts its message in this one view, so a single broken link
    // does not fail the whole listing.
    if (auto root = apiFileRoot(r, c); !root) v.Error = root.error().message();
    views.push_back(json::ToValue(v));
  }
  json::Array local;
  for (const auto& repo : repos) {
    // Only repositories with a local clone are offered for linking.
    if (!repo.HasLocal()) continue;
    json::Object o;
    o["id"] = repo.ID;
    o["name"] = repo.Name;
    o["path"] = repo.Path;
    local.push_back(std::move(o));
  }
  out["available"] = true;
  out["collections"] = std::move(views);
  out["repos"] = std::move(local);
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

// Request checks that need no shared state come first. The marker file is found or written next,
// and the list is saved last, so a failure before that leaves no new link behind.
void handleApiFilesLink(std::mutex& apiFileMu, http::ResponseWriter& w, http::Request& r) {
  apiFileLinkRequest req;
  if (!httpx::DecodeBody(w, r, req, kLinkBodyLimit)) return;
  if (!gitmod::GitLocalAllowed(r))
    return api::core::RefuseRequest(w, r, gitmod::ErrLocalBlocked().message());
  // An empty Dir is a success holding "", which means the root of the clone; only a refused path
  // lands in the error branch.
  auto rel = apiFileRel(req.Dir);
  if (!rel)
    return api::core::WriteJSONError(
        w, 400, "name a folder inside the repository, like api or tests/bruno");
  auto [repo, found] = gitmod::FindGitRepo(r, TrimSpace(req.Repo));
  if (!found)
    return api::core::WriteJSONError(
        w, 404, "no repository with id " + Quote(req.Repo) + " is registered on the Git page");
  auto clone = gitmod::GitLocalPath(r, repo);
  if (!clone) return gitmod::WriteGitError(w, r, clone.error());

  // Held from loading the list until it is saved. Without it two requests could both pass the
  // duplicate check, take the same id, or overwrite each other's entry.
  std::lock_guard lock(apiFileMu);
  auto list = loadApiFileCollections(r);
  for (const auto& c : list) {
    // The stored folder is compared with the normalized one, so "api/" is caught as a duplicate of
    // "api". The name plays no part.
    if (c.Repo == repo.ID && c.Dir == *rel)
      return api::core::WriteJSONError(w, 409,
                                       "that folder is already linked, as " + Quote(c.Name));
  }
  auto abs = apiFileJoin(*clone, *rel);
  if (!abs) return api::core::WriteJSONError(w, 400, abs.error().message());
  // This root has an empty dir, so paths below are relative to the clone and each segment of the
  // chosen folder is walked without following links.
  CollRoot cloneRoot{*clone, "", *clone};
  std::string name(TrimSpace(req.Name));
  // The marker is looked for through the folder opened without links, so a link put in since
  // the join cannot make the panel read or write elsewhere.
  bru::Layout layout = bru::LayoutBru;
  bool marker = false;
  // A missing folder makes the stat fail and leaves marker false, which leads to the Create branch
  // below. That is how a new folder can be named before it exists.
  if (auto st = statApiFile(cloneRoot, *rel); st && S_ISDIR(st->st_mode)) {
    auto mf = bru::MarkerIn(*abs);
    layout = mf.Layout;
    marker = mf.Found;
  }
  if (marker) {
    // A name in the request wins over the one in the marker. If the marker cannot be read or
    // parsed, name stays empty and is filled in further down.
    if (name.empty()) {
      if (auto bytes = readApiFile(cloneRoot, joinRel(*rel, layout.Marker()))) {
        if (auto cfg = layout.Config(*bytes)) name = cfg->Name;
      }
    }
  } else if (!req.Create) {
    std::string where = rel->empty() ? "the root of " + repo.Name : *rel;
    return api::core::WriteJSONError(
        w, 400,
        "there is no Bruno collection (bruno.json or opencollection.yml) in " + where +
            " -- tick \"Start a new collection here\" to make one");
  } else {
    // "tests/bruno" gives the name "bruno"; the root of the clone takes the repository's name.
    if (name.empty()) name = rel->empty() ? repo.Name : baseOf(*rel);
    if (!rel->empty()) {
      if (auto made = mkdirApiFile(cloneRoot, *rel, true); !made)
        return api::core::WriteJSONError(w, 500,
                                         "could not make the folder: " + made.error().message());
    }
    // With no marker on disk to tell the layout, the requested format decides it, and with it the
    // marker's file name and content.
    layout = bru::LayoutByID(req.Format);
    if (auto wrote =
            writeApiFile(cloneRoot, joinRel(*rel, layout.Marker()), layout.NewMarker(name));
        !wrote)
      return api::core::WriteJSONError(
          w, 500,
          "could not write " + std::string(layout.Marker()) + ": " + wrote.error().message());
  }
  // Reached with an empty name only when an existing marker gave none.
  if (name.empty()) name = repo.Name;
  std::string base = idFromName(name), id = base;
  // Numbering starts at 2: with "api" and "api-2" taken, the new id is "api-3". The list is
  // finite, so the loop ends.
  for (int n = 2; findApiFileCollectionIn(list, id); n++) id = base + "-" + std::to_string(n);
  apiFileCollection c{id, name, repo.ID, *rel};
  list.push_back(c);
  auto saved = saveApiFileCollections(r, list);
  // Recorded for a failed save too, with the error attached, so this must stay ahead of the early
  // return.
  apiFileAudit(r, "apiclient.files.link", repo.ID + "/" + *rel, "linked",
               saved ? nullptr : &saved.error(), c);
  if (!saved)
    return api::core::WriteJSONError(w, 500, "could not save the link: " + saved.error().message());
  json::Object out;
  out["collection"] = json::ToValue(c);
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

// The lock covers load, save and cleanup, so a link request cannot slip in between and have its
// entry lost.
void handleApiFilesUnlink(std::mutex& apiFileMu, http::ResponseWriter& w, http::Request& r) {
  std::lock_guard lock(apiFileMu);
  auto list = loadApiFileCollections(r);
  std::string id = r.Query().Get("id");
  auto* found = findApiFileCollectionIn(list, id);
  if (!found) return api::core::WriteJSONError(w, 404, "no such file collection");
  apiFileCollection c = *found;
  std::vector<apiFileCollection> rest;
  for (const auto& x : list)
    if (x.ID != id) rest.push_back(x);
  auto saved = saveApiFileCollections(r, rest);
  // Secrets and state go only once the shortened list is saved; after a failed save the collection
  // is still linked and still needs them. Cleanup results are dropped, so a leftover does not turn
  // the unlink into an error.
  if (saved) {
    // The closing slash keeps ids apart: "apifile:api/" is not a prefix of "apifile:api-2/token".
    for (const auto& key : apiFileSecretKeys(r, "apifile:" + id + "/"))
      (void)deleteApiFileSecret(r, key);
    (void)updateApiFileState(r, [&](std::vector<apiFileStateEntry> entries) {
      std::vector<apiFileStateEntry> keep;
      for (auto& e : entries)
        if (e.Collection != id) keep.push_back(std::move(e));
      return keep;
    });
  }
  apiFileAudit(r, "apiclient.files.unlink", c.Repo + "/" + c.Dir, "unlinked; files left in place",
               saved ? nullptr : &saved.error(), c);
  if (!saved)
    return api::core::WriteJSONError(w, 500, "could not save: " + saved.error().message());
  json::Object out;
  out["status"] = "ok";
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

void registerApiFileRoutes(http::ServeMux& mux) {
  // The linked folders are folders of clones on this machine, read and written here.
  auto gated = [](auth::Role min, http::Handler h) {
    // The role check is the outer wrapper and the machine rule the inner one, with the handler
    // inside both.
    return api::core::RequireRole(min,
                                  api::core::OnThisMachine({.Feature = "apiclient"}, std::move(h)));
  };
  // The module's lock lives as long as the route table's handlers.
  auto mu = std::make_shared<std::mutex>();
  // Adapts a handler that takes the mutex to the usual two arguments. It does not lock: the
  // handler decides when, so the GET listing runs without waiting. Each closure copies the shared
  // pointer, so all of them use the same mutex.
  auto locked = [mu](void (*h)(std::mutex&, http::ResponseWriter&, http::Request&)) {
    return [mu, h](http::ResponseWriter& w, http::Request& r) { h(*mu, w, r); };
  };
  // Viewer is the floor for this path because handleApiFiles checks for operator itself on POST
  // and DELETE.
  mux.Handle("/api/apiclient/files", gated(auth::Role::kViewer, locked(handleApiFiles)));
  mux.Handle("/api/apiclient/files/tree", gated(auth::Role::kViewer, handleApiFilesTree));
  mux.Handle("/api/apiclient/files/item", gated(auth::Role::kOperator, locked(handleApiFilesItem)));
  mux.Handle("/api/apiclient/files/rename",
             gated(auth::Role::kOperator, locked(handleApiFilesRename)));
}

}  // namespace vl::modules::api_client::files
