// Git workspaces (named sets of registered repositories) and the writes to local clones:
// switching a branch, pushing the current branch, and cloning a repository that the provider
// keeps beside a registered one into the folder beside its clone.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include "api/core/config/cfg.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security_roles.h"
#include "api/modules/utilities/git/git_workspace.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "cfgstore/store.h"
#include "gitrepo/worktree.h"
#include "httpx/httpx.h"

namespace vl::modules::utilities::git {
namespace {

using namespace std::chrono_literals;

// Request body limits. A full workspace of 500 ids, each 56 characters plus quotes and a comma,
// takes about 29,500 bytes, which fits in the 64 KiB allowed for a save; the other bodies hold a
// few short strings and a flag, so 4 KiB is enough.
constexpr int64_t kSaveLimit = 64 << 10;
constexpr int64_t kSmallLimit = 4 << 10;
// Counted in code points, not bytes, so 60 accented letters still pass.
constexpr size_t kMaxNameChars = 60;
// Leaves room for the counter that freeID appends: 56 characters, a "-" and up to seven digits
// still fit the 64 that validWorkspaceID allows.
constexpr size_t kMaxIDBase = 56;
constexpr Duration kSiblingFresh = 120s;
constexpr Duration kSwitchTime = 180s;
constexpr Duration kCloneTime = 660s;
// Shared by the handlers' 422 answer and by gitAddToWorkspace, so both word this refusal alike.
constexpr std::string_view kWorkspacesUnreadable =
    "git-workspaces.json could not be read, so it is not changed: ";

// Parses first only to tell a literal JSON null, which counts as no workspaces, from a document
// that cannot be decoded. Syntax errors and wrong shapes both come back as errors, so a writer can
// stop before replacing the document.
Result<std::vector<gitWorkspace>> decodeWorkspaces(std::string_view doc) {
  std::vector<gitWorkspace> out;
  auto v = json::Parse(doc);
  if (!v) return Fail(v.error());
  if (v->is_null()) return out;
  if (auto d = json::Unmarshal(doc, out); !d) return Fail(d.error());
  return out;
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    auto [rune, size] = DecodeRune(s);
    (void)rune;
    // Moves on by at least one byte even if the decoder reports a size of zero, so the loop always
    // ends.
    s.remove_prefix(std::max<size_t>(size, 1));
    n++;
  }
  return n;
}

// Lower-cased, runs of other characters as one "-", "-" and "." trimmed from both ends.
std::string slug(std::string_view name) {
  std::string out;
  // True while the last character written stands for a run of replaced ones. A "-" typed in the
  // name clears it, so "My Repo (v2)" gives "my-repo-v2" but "a - b" gives "a---b".
  bool gap = false;
  for (char c : ToLower(name)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (ok) {
      out.push_back(c);
      gap = false;
    } else if (!gap) {
      out.push_back('-');
      gap = true;
    }
  }
  return std::string(Trim(out, "-."));
}

// Tries the base itself, then counts up from 2 until `taken` says no: with "tools" and "tools-2"
// in use the result is "tools-3". The base is cut before the first try, so the suffix is never cut
// off. The answer holds only as long as the list behind `taken` does not change, so callers that
// store the id keep gitReposMu from the check to the write.
template <class Taken>
std::string freeID(std::string base, const Taken& taken) {
  if (base.size() > kMaxIDBase) base.resize(kMaxIDBase);
  std::string id = base;
  for (int n = 2; taken(id); n++) id = base + "-" + std::to_string(n);
  return id;
}

void writeWorkspacesUnreadable(http::ResponseWriter& w, const Error& cause) {
  api::core::WriteJSONError(w, 422, std::string(kWorkspacesUnreadable) + cause.message());
}

struct workspaceSave {
  gitWorkspace workspace;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("workspace", &workspaceSave::workspace));
  }
};

struct idBody {
  std::string id;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("id", &idBody::id)); }
};

// Creates or replaces one workspace. An empty id means a new one, with an id made from its name;
// an id that matches a stored workspace replaces that one as a whole, and a valid id that matches
// none is added under that id.
void saveWorkspace(http::ResponseWriter& w, http::Request& r) {
  workspaceSave body;
  if (!httpx::DecodeBody(w, r, body, kSaveLimit, httpx::kInvalidJSONBody)) return;
  gitWorkspace ws = std::move(body.workspace);
  // Trimmed before the checks, so a name of blanks counts as empty and an id of blanks asks for a
  // new one.
  ws.Name = std::string(TrimSpace(ws.Name));
  ws.ID = std::string(TrimSpace(ws.ID));
  if (ws.Name.empty() || codePoints(ws.Name) > kMaxNameChars) {
    return api::core::WriteJSONError(w, 400, "give the workspace a name of up to 60 characters");
  }
  if (!ws.ID.empty() && !validWorkspaceID(ws.ID)) {
    return api::core::WriteJSONError(w, 400, "not a workspace id");
  }
  // Held to the end of the function, so the registered ids, the chosen workspace id and the
  // document are read and written as one step. Without it, two saves at once could each write back
  // a list that lacks the other's change.
  std::lock_guard lock(gitReposMu());
  std::set<std::string> known;
  for (const auto& repo : LoadGitRepos(r)) known.insert(repo.ID);
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& id : ws.Repos) {
    // Drops ids that are not registered and repeats, keeping the order of first mention: [a, b, a,
    // x] with x unknown becomes [a, b]. The emptiness and size checks below apply to this reduced
    // list, not to what was sent.
    if (known.contains(id) && seen.insert(id).second) kept.push_back(id);
  }
  if (kept.empty()) {
    return api::core::WriteJSONError(w, 400, "tick at least one registered repository");
  }
  if (kept.size() > kMaxWorkspaceRepos) {
    return api::core::WriteJSONError(
        w, 400, Sprintf("at most %d repositories in a workspace", kMaxWorkspaceRepos));
  }
  ws.Repos = std::move(kept);
  auto all = loadGitWorkspacesForWrite(r);
  // An unreadable document ends the save here; going on with an empty list would overwrite every
  // stored workspace.
  if (!all) return writeWorkspacesUnreadable(w, all.error());
  if (ws.ID.empty()) ws.ID = gitWorkspaceID(ws.Name, *all);
  bool updated = false;
  for (auto& other : *all) {
    if (other.ID == ws.ID) {
      other = ws;
      updated = true;
    }
  }
  // `ws` is copied in, not moved, because the audit entry and the reply below still use it after
  // the list has been handed to the writer.
  if (!updated) all->push_back(ws);
  if (auto written = writeGitWorkspaces(r, std::move(*all)); !written) {
    gitAudit(r, "git.workspace.save", ws.ID, "", &written.error());
    return api::core::WriteJSONError(w, 500, "could not save: " + written.error().message());
  }
  gitAudit(r, "git.workspace.save", ws.ID,
           Sprintf("%q with %d repositories", ws.Name, ws.Repos.size()));
  json::Object out;
  out["workspace"] = json::ToValue(ws);
  out["updated"] = updated;
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

// Removes the workspace by exact id and leaves the repository records alone. The lock spans the
// read and the write for the same reason as in saveWorkspace.
void deleteWorkspace(http::ResponseWriter& w, http::Request& r) {
  idBody body;
  if (!httpx::DecodeBody(w, r, body, kSmallLimit, httpx::kInvalidJSONBody)) return;
  std::lock_guard lock(gitReposMu());
  auto all = loadGitWorkspacesForWrite(r);
  if (!all) return writeWorkspacesUnreadable(w, all.error());
  auto before = all->size();
  std::erase_if(*all, [&](const gitWorkspace& x) { return x.ID == body.id; });
  // An unchanged size means nothing matched, so the request ends with 404 and the document is not
  // rewritten.
  if (all->size() == before) {
    return api::core::WriteJSONError(w, 404, "no workspace " + Quote(body.id));
  }
  if (auto written = writeGitWorkspaces(r, std::move(*all)); !written) {
    return api::core::WriteJSONError(w, 500, "could not save: " + written.error().message());
  }
  gitAudit(r, "git.workspace.delete", body.id, "removed; its repositories stay registered");
  json::Object out;
  out["deleted"] = body.id;
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

void handleGitWorkspaces(const GitDeps&, http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    json::Object out;
    json::Array list;
    for (const auto& ws : loadGitWorkspaces(r)) list.push_back(json::ToValue(ws));
    out["workspaces"] = std::move(list);
    return api::core::WriteJSON(w, 200, json::Value(std::move(out)));
  }
  // The route as a whole is registered for operators, which is enough for reading; the two writes
  // ask for the admin role here, before their body is read.
  if (r.method == "POST") {
    if (!api::core::EnsureRole(w, r, auth::Role::kAdmin, "saving a git workspace")) return;
    return saveWorkspace(w, r);
  }
  if (r.method == "DELETE") {
    if (!api::core::EnsureRole(w, r, auth::Role::kAdmin, "deleting a git workspace")) return;
    return deleteWorkspace(w, r);
  }
  api::core::MethodNotAllowed(w, r, {"GET", "POST", "DELETE"});
}

// ---- Local writes ------------------------------------------------------------------------------

struct localWriteReq {
  std::string repo;
  std::string branch;
  std::string project;
  std::string workspace;
  // Defaults to false, so a body that leaves it out is refused just like one that sends false.
  bool confirm = false;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(
        Field("repo", &localWriteReq::repo), Field("branch", &localWriteReq::branch),
        Field("project", &localWriteReq::project), Field("workspace", &localWriteReq::workspace),
        Field("confirm", &localWriteReq::confirm));
  }
};

// What a local write needs once its checks have passed: the decoded request, a copy of the
// repository record and the clone folder returned by GitLocalPath.
struct localWrite {
  localWriteReq req;
  gitrepo::Repo repo;
  std::string folder;
};

// The common front of checkout, push and clone, in its order: method, body, confirmation (before
// the repository is looked up), repository, clone folder.
std::optional<localWrite> decodeLocalWrite(http::ResponseWriter& w, http::Request& r,
                                           std::string_view description) {
  // Each empty return means the refusal has already been written to `w`, so callers return without
  // writing anything more.
  if (!api::core::AllowMethods(w, r, {"POST"})) return std::nullopt;
  localWriteReq req;
  if (!httpx::DecodeBody(w, r, req, kSmallLimit, httpx::kInvalidJSONBody)) return std::nullopt;
  if (!req.confirm) {
    api::core::WriteJSONError(
        w, 400, "this " + std::string(description) + "; send confirm:true to go ahead");
    return std::nullopt;
  }
  auto repo = gitRepoByID(w, r, req.repo);
  if (!repo) return std::nullopt;
  auto folder = GitLocalPath(r, *repo);
  if (!folder) {
    WriteGitError(w, r, folder.error());
    return std::nullopt;
  }
  return localWrite{std::move(req), std::move(*repo), std::move(*folder)};
}

// Keeps going when the caller disconnects (a half-done push or clone helps nobody); the limit
// still ends it.
std::pair<Context, Context::CancelFunc> localWriteCtx(Duration limit) {
  return Context::WithTimeout(Context::Background(), limit);
}

// Git failures, bad refs, blocked local access and a missing clone go through the shared git error
// reply. What remains is answered as 409 with its own message.
void writeLocalOpError(http::ResponseWriter& w, const http::Request& r, const Error& err) {
  if (gitrepo::IsGitError(err) || err.Is(gitrepo::ErrBadRef()) || err.Is(ErrLocalBlocked()) ||
      err.Is(gitrepo::ErrNoLocalClone())) {
    return WriteGitError(w, r, err);
  }
  api::core::WriteJSONError(w, 409, err.message());
}

// Switches the clone to the trimmed branch name. The audit entry is written before the reply and
// for failures too; on failure its detail is just "to <branch>" along with the error.
void handleGitCheckout(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  auto g = decodeLocalWrite(w, r, "switches the clone's checked-out branch");
  if (!g) return;
  std::string branch(TrimSpace(g->req.branch));
  auto [ctx, cancel] = localWriteCtx(kSwitchTime);
  auto res = gitrepo::Switch(ctx, g->folder, branch, gitFetchHeader(deps, r, g->repo));
  cancel();
  std::string detail = "to " + branch;
  if (res) {
    // Already is tested first because nothing was switched then, so the detail names no branch
    // that was left.
    if (res->Already) {
      detail += " (already on it)";
    } else if (res->Created) {
      detail += " from " + res->From + ", new local branch tracking the remote's";
    } else {
      detail += " from " + res->From;
    }
  }
  gitAudit(r, "git.checkout", g->repo.ID, detail, res ? nullptr : &res.error());
  if (!res) return writeLocalOpError(w, r, res.error());
  api::core::WriteJSON(w, 200, *res);
}

// Takes no branch from the request: the branch and upstream in the audit detail are those that
// Push reports back. The `branch` field of the body is ignored here.
void handleGitPush(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  auto g = decodeLocalWrite(w, r, "pushes the clone's commits to its upstream branch");
  if (!g) return;
  auto [ctx, cancel] = localWriteCtx(kSwitchTime);
  auto res = gitrepo::Push(ctx, g->folder, gitFetchHeader(deps, r, g->repo));
  cancel();
  std::string detail =
      res ? Sprintf("%s → %s: %d commit(s)", res->Branch, res->Upstream, res->Commits) : "";
  gitAudit(r, "git.push", g->repo.ID, detail, res ? nullptr : &res.error());
  if (!res) return writeLocalOpError(w, r, res.error());
  api::core::WriteJSON(w, 200, *res);
}

// ---- Siblings and clone ------------------------------------------------------------------------

Result<std::vector<gitprovider::RemoteRepo>> gitSiblingsOf(const GitDeps& deps,
                                                           const http::Request& r, bool refresh,
                                                           const gitrepo::Repo& repo) {
  // Resolved before the cache is looked at, because the key depends on whose sign-in is used.
  auto acting = gitProviderAs(deps, r, repo);
  if (!acting) return Fail(acting.error());
  std::string who =
      acting->actor.Personal ? "personal:" + ToLower(acting->actor.Login) : std::string("shared");
  // The login is part of the key so that a list fetched with one person's sign-in is not shown to
  // another, and "shared" cannot equal a "personal:" entry. Provider, API base and project are in
  // it as well, so editing a record does not bring up the list of its old settings.
  std::string key = Join({repo.ID, repo.Provider, repo.APIBase, repo.Project,
                          cfgstore::ScopeOf(*api::core::Cfg(r)), who},
                         std::string_view("\0", 1));
  // Uses the clock in `deps` when there is one, so the age of an entry can be controlled from
  // outside.
  const Clock& clock = deps.clock ? *deps.clock : SystemClock();
  auto& cache = *deps.siblings;
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.table.find(key);
        it != cache.table.end() && !refresh && clock.Now() - it->second.at < kSiblingFresh) {
      return it->second.repos;
    }
  }
  // Listing neighbours is an optional ability of a provider; one that does not implement
  // RepoLister gives ErrUnsupported.
  auto* lister = dynamic_cast<gitprovider::RepoLister*>(acting->provider.get());
  if (lister == nullptr) return Fail(gitrepo::ErrUnsupported());
  // Called without the cache lock, so a slow provider does not hold up other requests. Two
  // requests that miss together both ask it, and the later answer stays. A failure is returned and
  // not stored, so the next request tries again.
  auto list = lister->SiblingRepos(r.ctx);
  if (!list) return Fail(list.error());
  std::lock_guard lock(cache.mu);
  cache.table[key] = gitSiblingCache::entry{clock.Now(), *list};
  // Callers get their own copy, so they can use it without the lock while another request replaces
  // the entry.
  return *list;
}

std::string parentOf(std::string_view path) {
  std::map<std::string, std::string> seen;
  return gitWorkFolder(path, seen);
}

struct siblingsReq {
  std::string repo;
  bool refresh = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("repo", &siblingsReq::repo),
                           json::Field("refresh", &siblingsReq::refresh));
  }
};

// Lists the repositories beside a registered one and marks those already registered with their id.
// Repositories are matched by host and project, so a record that was renamed is still recognised.
void handleGitSiblings(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  siblingsReq req;
  if (!httpx::DecodeBody(w, r, req, kSmallLimit, httpx::kInvalidJSONBody)) return;
  auto repo = gitRepoByID(w, r, req.repo);
  if (!repo) return;
  auto list = gitSiblingsOf(deps, r, req.refresh, *repo);
  if (!list) return WriteGitError(w, r, list.error());
  // Paths on this machine are added to the reply only if local access is allowed for this request;
  // the rest of the list is sent either way.
  bool local = GitLocalAllowed(r);
  auto registered = gitRegisteredByProject(LoadGitRepos(r));
  json::Array rows;
  for (const auto& sib : *list) {
    json::Value row = json::ToValue(sib);
    if (auto it = registered.find(gitProjectKey(repo->Host(), sib.Project));
        it != registered.end()) {
      row.as_object()["registeredAs"] = it->second.ID;
      if (it->second.HasLocal() && local) row.as_object()["path"] = it->second.Path;
    }
    rows.push_back(std::move(row));
  }
  json::Object out;
  out["namespace"] = gitrepo::Namespace(repo->Project);
  out["host"] = repo->Host();
  out["repos"] = std::move(rows);
  if (repo->HasLocal() && local) out["folder"] = parentOf(repo->Path);
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

// Clones a sibling of a registered repository and registers the result. The request only names a
// project: the address, folder name and project come from the provider's own list, and the clone
// uses the source repository's sign-in. The checks that can refuse come before the clone, as
// whatever fails later leaves a folder on disk.
void handleGitClone(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  auto g = decodeLocalWrite(w, r, "clones a repository onto this machine");
  if (!g) return;
  const auto& source = g->repo;
  auto list = gitSiblingsOf(deps, r, false, source);
  if (!list) return WriteGitError(w, r, list.error());
  std::string project(TrimSpace(g->req.project));
  // Points into `list`, which must stay alive and unchanged until the end of the function.
  const gitprovider::RemoteRepo* sib = nullptr;
  for (const auto& x : *list) {
    if (EqualFold(x.Project, project)) {
      sib = &x;
      break;
    }
  }
  if (sib == nullptr) {
    return api::core::WriteJSONError(
        w, 404,
        "no repository " + Quote(g->req.project) + " beside " + source.Name + " on its provider");
  }
  if (!validFolderName(sib->Name)) {
    return api::core::WriteJSONError(
        w, 400, Quote(sib->Name) + " is not a name a folder can be given here");
  }
  auto registered = gitRegisteredByProject(LoadGitRepos(r));
  // A record for this project with no clone yet is kept here, so that it gets the new path below
  // instead of a second record being made.
  std::optional<gitrepo::Repo> known;
  if (auto it = registered.find(gitProjectKey(source.Host(), sib->Project));
      it != registered.end()) {
    known = it->second;
    if (known->HasLocal()) {
      return api::core::WriteJSONError(w, 409,
                                       sib->Project + " is already cloned at " + known->Path);
    }
  }
  if (!gitCloneURLOK(sib->CloneURL, source)) {
    return api::core::WriteJSONError(
        w, 502, "the provider gave no https clone address on its own server for " + sib->Project);
  }
  // Relies on the validFolderName check above: with no slash and no leading dot in the name, the
  // result is directly inside the parent folder.
  std::string dest = (std::filesystem::path(parentOf(source.Path)) / sib->Name).string();
  {
    // Runs before gitReposMu is taken, because a clone may last up to 660 s and would otherwise
    // block every other change to the registry.
    auto [ctx, cancel] = localWriteCtx(kCloneTime);
    auto done = gitrepo::Clone(ctx, sib->CloneURL, dest, gitFetchHeader(deps, r, source));
    cancel();
    if (!done) {
      gitAudit(r, "git.clone", sib->Project, "into " + dest, &done.error());
      return writeLocalOpError(w, r, done.error());
    }
  }
  std::lock_guard lock(gitReposMu());
  // From here on the clone exists on disk, so each failure says so in both the audit entry and the
  // reply, and the folder is left in place.
  auto fail = [&](const Error& err) {
    gitAudit(r, "git.clone", sib->Project, "cloned into " + dest + " but not registered", &err);
    api::core::WriteJSONError(
        w, 500, "cloned into " + dest + ", but it could not be registered: " + err.message());
  };
  // Read again under the lock, because the list loaded before the clone may be out of date by now.
  auto records = loadGitReposForWrite(r);
  if (!records) return fail(records.error());
  gitrepo::Repo record;
  bool found = false;
  if (known) {
    for (auto& x : *records) {
      if (x.ID == known->ID) {
        x.Path = dest;
        record = x;
        found = true;
      }
    }
  }
  // Also reached when the known record was deleted while the clone ran; the clone then gets a new
  // record. Provider, API base and TLS setting are copied from the source, since the sibling is on
  // the same server.
  if (!found) {
    record.ID = gitUniqueID(sib->Name, *records);
    record.Name = sib->Name;
    record.Path = dest;
    record.Provider = source.Provider;
    record.APIBase = source.APIBase;
    record.InsecureTLS = source.InsecureTLS;
    record.Project = sib->Project;
    records->push_back(record);
  }
  if (auto v = record.Validate(); !v) return fail(v.error());
  if (auto written = writeGitRepos(r, std::move(*records)); !written) {
    return fail(written.error());
  }
  json::Object out;
  out["repo"] = json::ToValue(record);
  // Runs with gitReposMu still held, as gitAddToWorkspace requires, and after the registry write,
  // so a workspace does not refer to a repository that failed to register. The clone and its
  // record stand even if this step fails, hence a 200 with a warning.
  if (!g->req.workspace.empty()) {
    if (auto added = gitAddToWorkspace(r, g->req.workspace, record.ID); !added) {
      gitAudit(r, "git.clone", sib->Project,
               "cloned into " + dest + "; not added to workspace " + g->req.workspace,
               &added.error());
      out["warning"] = "cloned, but not added to the workspace: " + added.error().message();
      return api::core::WriteJSON(w, 200, json::Value(std::move(out)));
    }
  }
  gitAudit(r, "git.clone", sib->Project, Sprintf("into %s, registered as %s", dest, record.ID));
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

}  // namespace

std::vector<gitWorkspace> loadGitWorkspaces(const http::Request& r) {
  // For display only. A caller that changed this list and wrote it back would wipe a document that
  // merely failed to load.
  auto all = loadGitWorkspacesForWrite(r);
  return all ? std::move(*all) : std::vector<gitWorkspace>{};
}

Result<std::vector<gitWorkspace>> loadGitWorkspacesForWrite(const http::Request& r) {
  // A missing document reads as "[]", so the first save works without any setup.
  auto doc = api::core::ReadDoc(r, kWorkspacesDoc, "[]");
  if (!doc) return Fail(doc.error());
  return decodeWorkspaces(*doc);
}

Result<void> writeGitWorkspaces(const http::Request& r, std::vector<gitWorkspace> workspaces) {
  std::stable_sort(workspaces.begin(), workspaces.end(),
                   [](const auto& a, const auto& b) { return ToLower(a.Name) < ToLower(b.Name); });
  std::string doc = json::MarshalIndent(workspaces) + "\n";
  return api::core::Cfg(r)->Write(r.ctx, kWorkspacesDoc, doc);
}

Result<void> gitAddToWorkspace(const http::Request& r, std::string_view workspace,
                               std::string_view repo) {
  auto all = loadGitWorkspacesForWrite(r);
  if (!all) return Fail(std::string(kWorkspacesUnreadable) + all.error().message());
  // Matches the id exactly. A repository already in the workspace is a success without a write,
  // even if the workspace is full.
  for (auto& ws : *all) {
    if (ws.ID != workspace) continue;
    if (std::find(ws.Repos.begin(), ws.Repos.end(), repo) != ws.Repos.end()) return Ok();
    if (ws.Repos.size() >= kMaxWorkspaceRepos) {
      return Fail(Sprintf("the workspace already has %d repositories", kMaxWorkspaceRepos));
    }
    ws.Repos.emplace_back(repo);
    // The list is moved away while `ws` still refers into it, so the function has to return here
    // and not go on looping.
    return writeGitWorkspaces(r, std::move(*all));
  }
  return Fail("no workspace " + Quote(workspace));
}

void gitDropFromWorkspaces(const http::Request& r, std::string_view repo) {
  auto all = loadGitWorkspacesForWrite(r);
  if (!all) return;
  bool changed = false;
  for (auto& ws : *all) {
    // Adds up over all workspaces; with no match anywhere the document is not rewritten. A
    // workspace that loses its last repository stays, with an empty list.
    changed |= std::erase(ws.Repos, std::string(repo)) > 0;
  }
  if (changed) (void)writeGitWorkspaces(r, std::move(*all));
}

// One to 64 characters, starting with a lower-case letter or digit: "team.a" passes, while "Team",
// "-x" and "_x" do not.
bool validWorkspaceID(std::string_view id) {
  auto lower = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (id.empty() || id.size() > 64 || !lower(id[0])) return false;
  return std::all_of(id.begin(), id.end(),
                     [&](char c) { return lower(c) || c == '.' || c == '_' || c == '-'; });
}

// The first character may not be a dot or a hyphen, which rules out ".", ".." and names that read
// as command options. Slashes are not accepted anywhere, so a name cannot lead into another
// folder.
bool validFolderName(std::string_view name) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (name.empty() || name.size() > 100 || !(alnum(name[0]) || name[0] == '_')) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

std::string gitWorkspaceID(std::string_view name, const std::vector<gitWorkspace>& existing) {
  std::string base = slug(name);
  // Falls back to "workspace" when the name has no usable characters, as with "***", or when its
  // slug starts with "_", which validWorkspaceID refuses.
  if (base.empty() || !validWorkspaceID(base)) base = "workspace";
  return freeID(base, [&](const std::string& id) {
    return std::any_of(existing.begin(), existing.end(),
                       [&](const gitWorkspace& w) { return w.ID == id; });
  });
}

std::string gitUniqueID(std::string_view name, const std::vector<gitrepo::Repo>& records) {
  // An id must begin with a letter or digit, so a leading "_" goes as well; otherwise a clone
  // of "_tools" would land on disk and then be refused by the registry.
  std::string base(TrimLeft(slug(name), "_.-"));
  if (base.empty()) base = "repo";
  return freeID(base, [&](const std::string& id) {
    return std::any_of(records.begin(), records.end(),
                       [&](const gitrepo::Repo& x) { return x.ID == id; });
  });
}

bool gitCloneURLOK(std::string_view url, const gitrepo::Repo& source) {
  auto at = url.find("://");
  // Needs an explicit scheme, so the short ssh form "user@host:path" is refused. The comparison
  // below is case-sensitive and takes only lower-case schemes.
  if (at == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, at);
  // A plain-http address would carry the shared sign-in's token unencrypted; it is taken only
  // from a server the panel itself reaches over plain http.
  bool plain_server = source.APIBase.starts_with("http://");
  if (scheme != "https" && !(scheme == "http" && plain_server)) return false;
  std::string_view rest = url.substr(at + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  // An IPv6 host has colons of its own, so it is cut after the closing bracket: "[::1]:8443"
  // becomes "[::1]". Other hosts are cut at the last colon.
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(0, close + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string h = ToLower(host);
  if (h.empty()) return false;
  // The registered server is reduced to its bare host in the same way, so the comparison is
  // between host names without ports.
  std::string server = source.Host();
  if (!server.starts_with('[')) {
    if (auto colon = server.rfind(':'); colon != std::string::npos) server.resize(colon);
  } else if (auto close = server.find(']'); close != std::string::npos) {
    server.resize(close + 1);
  }
  // Some providers serve their API from an "api." name: with api.example.com as the server, a
  // clone address on example.com is accepted. Other subdomains are not.
  return h == server || "api." + h == server;
}

std::string gitProjectKey(std::string_view host, std::string_view project) {
  // The NUL keeps host and project apart, and lower-casing the whole key makes lookups ignore case
  // in both.
  return ToLower(std::string(host) + '\0' + std::string(project));
}

std::map<std::string, gitrepo::Repo> gitRegisteredByProject(
    const std::vector<gitrepo::Repo>& records) {
  std::map<std::string, gitrepo::Repo> out;
  for (const auto& x : records) {
    // Records without a project are left out; otherwise all of them on one host would share a
    // single key.
    if (x.Project.empty()) continue;
    out[gitProjectKey(x.Host(), x.Project)] = x;
  }
  return out;
}

void registerGitWorkspaceRoutes(const gitRouteFn& route) {
  using enum gitPlace;
  route("/api/git/checkout", handleGitCheckout, auth::Role::kOperator, kThisMachine);
  route("/api/git/push", handleGitPush, auth::Role::kDeployer, kThisMachine);
  // Registered as provider work because it changes nothing on this machine; the handler itself
  // decides whether local paths may be shown.
  route("/api/git/siblings", handleGitSiblings, auth::Role::kOperator, kProvider);
  route("/api/git/clone", handleGitClone, auth::Role::kAdmin, kThisMachine);
  route("/api/git/workspaces", handleGitWorkspaces, auth::Role::kOperator, kProvider);
}

}  // namespace vl::modules::utilities::git
