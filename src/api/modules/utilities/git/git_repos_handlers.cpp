// The repository registry (git-repos.json) and the shared sign-ins of git servers.
#include <algorithm>

#include "api/core/config/cfg.h"
#include "api/core/config/creds_access.h"
#include "api/core/config/secret_refs.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security_roles.h"
#include "api/modules/utilities/git/git_internal.h"
#include "api/modules/utilities/git/git_workspace.h"
#include "base/format.h"
#include "base/strings.h"
#include "gitrepo/local.h"
#include "gitrepo/worktree.h"
#include "httpx/httpx.h"

namespace vl::modules::utilities::git {
namespace {

// The limits cap how much of a request body the decoder accepts: 64 << 10 is 65536 for a
// repository save, 4 << 10 is 4096 for a delete or a scan, and 16 << 10 is 16384 for a server
// sign-in.
constexpr int64_t kSaveLimit = 64 << 10;
constexpr int64_t kSmallLimit = 4 << 10;
constexpr int64_t kHostLimit = 16 << 10;

// The token and username travel beside the repo, not inside it, because they end up in different
// stores: repo goes into the registry, the other two go into the vault under the repository's key.
struct gitRepoSave {
  gitrepo::Repo repo;
  std::string token;
  std::string username;
  bool clearToken = false;
  bool detect = false;
  // The strings are the keys of the JSON request, so renaming one changes what clients have to
  // send, while renaming a member does not.
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("repo", &gitRepoSave::repo), Field("token", &gitRepoSave::token),
                           Field("username", &gitRepoSave::username),
                           Field("clearToken", &gitRepoSave::clearToken),
                           Field("detect", &gitRepoSave::detect));
  }
};

struct idBody {
  std::string id;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("id", &idBody::id)); }
};

struct pathBody {
  std::string path;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("path", &pathBody::path));
  }
};

// An empty password means "keep the stored one", so removing a sign-in needs the separate clear
// flag.
struct hostSave {
  std::string host;
  std::string username;
  std::string password;
  bool clear = false;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("host", &hostSave::host), Field("username", &hostSave::username),
                           Field("password", &hostSave::password),
                           Field("clear", &hostSave::clear));
  }
};

// Reply for a path that is not a repository but contains some: it carries the message and the
// candidates together, so the client can offer a choice straight from the 400.
struct foundBody {
  std::string error;
  std::vector<gitrepo::Found> found;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("error", &foundBody::error),
                           json::Field("found", &foundBody::found));
  }
};

// Brings a submitted entry into the form that is stored. The id is lowercased because the save
// matches entries by exact id, so " App " and "app" are one repository. The project loses slashes
// at both ends ("/team/app/" becomes "team/app"), the API base only at its end. Name, path and
// token reference keep their case.
void normalise(gitrepo::Repo& r) {
  r.ID = ToLower(TrimSpace(r.ID));
  r.Name = TrimSpace(r.Name);
  r.Path = TrimSpace(r.Path);
  r.TokenRef = TrimSpace(r.TokenRef);
  r.Provider = ToLower(TrimSpace(r.Provider));
  r.Project = Trim(TrimSpace(r.Project), "/");
  r.APIBase = TrimRight(TrimSpace(r.APIBase), "/");
}

// Sends each registered repository with flags computed for this request. Of the vault's contents
// only the username and the fact that an entry exists are added to a row, not the token or
// password.
void handleGitReposList(http::ResponseWriter& w, http::Request& r) {
  auto vault = api::core::CredsFor(api::core::Cfg(r));
  auto has = vault->Has();
  auto names = vault->Usernames();
  auto repos = LoadGitRepos(r);
  bool allowed = GitLocalAllowed(r);
  std::map<std::string, std::string> folders;
  json::Array rows;
  for (const auto& repo : repos) {
    json::Value row = json::ToValue(repo);
    auto& o = row.as_object();
    std::string key = gitrepo::CredKey(repo.ID);
    // A reference counts as a token too: with no vault entry but a TokenRef of env:NAME, tokenSet
    // is true. The contains test comes first because operator[] on the map would add a missing
    // key.
    o["tokenSet"] = (has.contains(key) && has[key]) || !repo.TokenRef.empty();
    if (auto it = names.find(key); it != names.end() && !it->second.empty()) {
      o["username"] = it->second;
    }
    std::string host = repo.Host();
    if (!host.empty()) {
      o["host"] = host;
      std::string hk = gitrepo::HostCredKey(host);
      // Written only when true, so clients must read a missing hostAuth as no shared sign-in.
      // localBlocked below works the same way.
      if (has.contains(hk) && has[hk]) o["hostAuth"] = true;
    }
    // A path alone is not enough, local use must also be allowed for this request. With a path but
    // no permission the row gets local false and localBlocked true, and no folder is worked out
    // for it.
    bool local = repo.HasLocal() && allowed;
    o["local"] = local;
    o["remote"] = repo.HasRemote();
    if (repo.HasLocal() && !allowed) o["localBlocked"] = true;
    if (local) o["folder"] = gitWorkFolder(repo.Path, folders);
    rows.push_back(std::move(row));
  }
  json::Object out;
  out["repos"] = std::move(rows);
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

// Adds or replaces one repository. Checks run first, then the registry is written, then the vault,
// so a refused entry changes neither, and a vault failure leaves the entry saved, which the error
// texts say.
void handleGitReposSave(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::EnsureRole(w, r, auth::Role::kAdmin, "registering a git repository")) return;
  gitRepoSave body;
  if (!httpx::DecodeBody(w, r, body, kSaveLimit, httpx::kInvalidJSONBody)) return;
  gitrepo::Repo repo = body.repo;
  normalise(repo);
  if (!repo.Path.empty()) {
    if (!GitLocalAllowed(r)) return api::core::RefuseRequest(w, r, ErrLocalBlocked().message());
    // The path has to open as a repository before detection below, which reads the remote from it.
    if (auto ok = gitrepo::CheckLocal(r.ctx, repo.Path); !ok) {
      auto found = gitrepo::FindRepos(repo.Path);
      // A failed search is treated like an empty one: the caller gets the reason the path itself
      // was refused, not the search error.
      if (!found || found->empty()) {
        return api::core::WriteJSONError(
            w, 400, "that path is not a git repository git will open: " + ok.error().message());
      }
      // Braced initialisers are evaluated left to right, so the size is read for the message
      // before the list is moved out.
      foundBody fb{
          Sprintf("%s is not a git repository itself, but it holds %d — pick the ones to add",
                  repo.Path, found->size()),
          std::move(*found)};
      return api::core::WriteJSON(w, 400, fb);
    }
    // Detection needs a path and an empty provider. It then overwrites the project, but an API
    // base given in the request wins over the detected one.
    if (body.detect && repo.Provider.empty()) {
      auto info = gitrepo::ParseRemote(gitrepo::RemoteURL(r.ctx, repo.Path));
      repo.Provider = info.Provider;
      repo.Project = info.Project;
      if (repo.APIBase.empty()) repo.APIBase = info.APIBase;
    }
  }
  // Anything that is not a reference is refused here, so a token pasted into the wrong field does
  // not get written to the registry.
  if (!repo.TokenRef.empty() && !api::core::IsRef(repo.TokenRef)) {
    return api::core::WriteJSONError(w, 400,
                                     "the token reference must be env:NAME, file:/path or "
                                     "vault:path#key — paste a literal token into the token box "
                                     "instead");
  }
  // Runs after normalising and detection, so it judges the values that will be stored.
  if (auto v = repo.Validate(); !v) return api::core::WriteJSONError(w, 400, v.error().message());

  // Held from load to write, so two saves cannot each start from the same list and lose the
  // other's entry. It is taken after the path checks to keep git calls outside it, and stays held
  // through the vault step until return.
  std::lock_guard lock(gitReposMu());
  auto repos = loadGitReposForWrite(r);
  if (!repos) return writeRegistryUnreadable(w, repos.error());
  bool updated = false;
  // The whole entry is replaced, not merged: a field left out of the request does not survive from
  // the old entry.
  for (auto& existing : *repos) {
    if (existing.ID == repo.ID) {
      existing = repo;
      updated = true;
    }
  }
  if (!updated) repos->push_back(repo);
  if (auto written = writeGitRepos(r, std::move(*repos)); !written) {
    gitAudit(r, "git.repo.save", repo.ID, "", &written.error());
    return api::core::WriteJSONError(w, 500, "could not save: " + written.error().message());
  }

  auto vault = api::core::CredsFor(api::core::Cfg(r));
  std::string key = gitrepo::CredKey(repo.ID);
  std::string note;
  // clearToken wins when a token is sent as well.
  if (body.clearToken) {
    if (auto d = vault->Delete(key); !d) {
      return api::core::WriteJSONError(
          w, 500, "saved, but the token could not be removed: " + d.error().message());
    }
    note = "token removed";
  } else if (!body.token.empty()) {
    if (auto s = vault->Set(key, TrimSpace(body.username), TrimSpace(body.token)); !s) {
      return api::core::WriteJSONError(
          w, 500, "saved, but the token could not be stored: " + s.error().message());
    }
    note = "token stored";
  } else {
    // A username without a token matters only if the vault already has an entry for this
    // repository; otherwise it is ignored and the save still succeeds.
    if (!body.username.empty() && vault->Get(key).found) {
      (void)vault->Set(key, TrimSpace(body.username), "");
    }
    note = "token unchanged";
  }
  gitAudit(r, "git.repo.save", repo.ID,
           Sprintf("%s %q (local: %t, provider: %s %s); %s", updated ? "updated" : "added",
                   repo.Name, !repo.Path.empty(), repo.Provider, repo.Project, note));
  // The reply holds the normalised and detected entry, which may differ from what was sent.
  json::Object out;
  out["repo"] = json::ToValue(repo);
  out["updated"] = updated;
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

void handleGitReposDelete(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::EnsureRole(w, r, auth::Role::kAdmin, "removing a git repository")) return;
  idBody body;
  if (!httpx::DecodeBody(w, r, body, kSmallLimit, httpx::kInvalidJSONBody)) return;
  std::lock_guard lock(gitReposMu());
  auto repos = loadGitReposForWrite(r);
  if (!repos) return writeRegistryUnreadable(w, repos.error());
  auto before = repos->size();
  // The id is compared as sent, without the trimming and lowercasing a save applies, so callers
  // must pass the stored id.
  std::erase_if(*repos, [&](const gitrepo::Repo& x) { return x.ID == body.id; });
  // An unchanged size means nothing matched, and the handler leaves before writing the registry.
  if (repos->size() == before) {
    return api::core::WriteJSONError(w, 404, "no repository with id " + Quote(body.id));
  }
  if (auto written = writeGitRepos(r, std::move(*repos), false); !written) {
    return api::core::WriteJSONError(w, 500, "could not save: " + written.error().message());
  }
  (void)api::core::CredsFor(api::core::Cfg(r))->Delete(gitrepo::CredKey(body.id));
  gitDropFromWorkspaces(r, body.id);
  gitAudit(r, "git.repo.delete", body.id, "removed with its token");
  json::Object out;
  out["deleted"] = body.id;
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

struct hostRow {
  std::string host;
  std::string provider;
  int64_t repos = 0;
  bool saved = false;
  std::string username;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("host", &hostRow::host), Field("provider", &hostRow::provider),
                           Field("repos", &hostRow::repos), Field("saved", &hostRow::saved),
                           Field("username", &hostRow::username, json::kOmitEmpty));
  }
};

// Groups the repositories by server, skipping those without a host. Three repositories, two on one
// host and one on another, give two rows with repos 2 and 1. The provider is that of the first
// repository met on the host, and the vault is asked once per host. Rows come out sorted by host,
// the order of the map.
std::vector<hostRow> gitHosts(const http::Request& r) {
  auto vault = api::core::CredsFor(api::core::Cfg(r));
  std::map<std::string, hostRow> rows;
  for (const auto& repo : LoadGitRepos(r)) {
    std::string host = repo.Host();
    if (host.empty()) continue;
    auto [it, inserted] = rows.try_emplace(host);
    if (inserted) {
      it->second.host = host;
      it->second.provider = repo.Provider;
      auto e = vault->Get(gitrepo::HostCredKey(host));
      it->second.saved = e.found && !e.password.empty();
      it->second.username = e.username;
    }
    it->second.repos++;
  }
  std::vector<hostRow> out;
  for (auto& [host, row] : rows) out.push_back(std::move(row));
  return out;
}

// Stores, replaces or removes the sign-in shared by a server's repositories, then tries a stored
// one at once.
void handleGitHostSave(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::EnsureRole(w, r, auth::Role::kAdmin, "saving a git server sign-in")) return;
  hostSave body;
  if (!httpx::DecodeBody(w, r, body, kHostLimit, httpx::kInvalidJSONBody)) return;
  std::string host = ToLower(TrimSpace(body.host));
  // The first repository on this host serves twice: it proves the host is registered, and the
  // sign-in is tested against it. A clear request needs it as well.
  std::optional<gitrepo::Repo> probe;
  for (auto& repo : LoadGitRepos(r)) {
    if (repo.Host() == host) {
      probe = std::move(repo);
      break;
    }
  }
  if (!probe) {
    return api::core::WriteJSONError(w, 400, "no registered repository is on " + Quote(host));
  }
  auto vault = api::core::CredsFor(api::core::Cfg(r));
  std::string key = gitrepo::HostCredKey(host);
  if (body.clear) {
    auto d = vault->Delete(key);
    gitAudit(r, "git.host.forget", host, "server sign-in removed", d ? nullptr : &d.error());
    if (!d) return api::core::WriteJSONError(w, 500, d.error().message());
    json::Object out;
    out["saved"] = false;
    return api::core::WriteJSON(w, 200, json::Value(std::move(out)));
  }
  std::string user(TrimSpace(body.username));
  // Taken as typed, unlike the trimmed host and username, since spaces can belong to a password.
  std::string password = body.password;
  auto stored = vault->Get(key);
  // Lets the username be changed without typing the password again: with an entry stored, an empty
  // password reuses the stored one. Without an entry the request ends in a 400.
  if (password.empty() && stored.found) password = stored.password;
  if (password.empty())
    return api::core::WriteJSONError(w, 400, "enter the password (or access token)");
  // Stored before it is tested, and a failed test does not undo it: the reply is then 200 with
  // saved true and test.ok false.
  if (auto s = vault->Set(key, user, password); !s) {
    gitAudit(r, "git.host.save", host, "", &s.error());
    return api::core::WriteJSONError(w, 500, "could not save: " + s.error().message());
  }
  gitAudit(r, "git.host.save", host, "server sign-in saved for " + Quote(user));
  json::Object test;
  test["repo"] = probe->Name;
  auto provider =
      gitprovider::NewProvider(gitrepo::Auth{user, password, false}, *probe, deps.dial_control);
  if (!provider) {
    test["ok"] = false;
    // Building the provider does not settle whether the sign-in works, so the test lists branches
    // and takes the outcome as its result.
    test["error"] = provider.error().message();
  } else if (auto branches = (*provider)->Branches(r.ctx); !branches) {
    test["ok"] = false;
    test["error"] = branches.error().message();
  } else {
    test["ok"] = true;
    // Whose sign-in it is, when the provider can say so.
    if (auto* who = dynamic_cast<gitprovider::Whoamier*>(provider->get())) {
      // The login is extra information: if the lookup fails, it is left out and ok stays true.
      if (auto id = who->Whoami(r.ctx); id && !id->Login.empty()) test["login"] = id->Login;
    }
  }
  (void)deps;
  json::Object ordered;
  ordered["ok"] = test["ok"];
  ordered["repo"] = test["repo"];
  // Checked first so that absent keys stay absent. login can appear only with ok true, error only
  // with ok false.
  if (test.contains("login")) ordered["login"] = test["login"];
  if (test.contains("error")) ordered["error"] = test["error"];
  json::Object out;
  out["saved"] = true;
  out["username"] = user;
  out["test"] = std::move(ordered);
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

}  // namespace

// Listing asks for no role here; saving and deleting demand the admin role inside their handlers.
void handleGitRepos(const GitDeps&, http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") return handleGitReposList(w, r);
  if (r.method == "POST") return handleGitReposSave(w, r);
  if (r.method == "DELETE") return handleGitReposDelete(w, r);
  api::core::MethodNotAllowed(w, r, {"GET", "POST", "DELETE"});
}

// Looks for repositories under a folder and reports them without registering any. It needs both
// the admin role and permission for local paths.
void handleGitReposScan(const GitDeps&, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  if (!api::core::EnsureRole(w, r, auth::Role::kAdmin, "scanning a folder for git repositories")) {
    return;
  }
  pathBody body;
  if (!httpx::DecodeBody(w, r, body, kSmallLimit, httpx::kInvalidJSONBody)) return;
  if (!GitLocalAllowed(r)) return api::core::RefuseRequest(w, r, ErrLocalBlocked().message());
  std::string path(TrimSpace(body.path));
  if (path.empty()) return api::core::WriteJSONError(w, 400, "name the folder to look in");
  auto found = gitrepo::FindRepos(path);
  // Audited before the error return, so a failed scan is recorded too, with a count of 0 and its
  // error.
  gitAudit(r, "git.repo.scan", path, Sprintf("%d repositories found", found ? found->size() : 0),
           found ? nullptr : &found.error());
  if (!found) return api::core::WriteJSONError(w, 400, found.error().message());
  json::Object out;
  out["found"] = json::ToValue(*found);
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

void handleGitHosts(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    json::Object out;
    out["hosts"] = json::ToValue(gitHosts(r));
    return api::core::WriteJSON(w, 200, json::Value(std::move(out)));
  }
  if (r.method == "POST") return handleGitHostSave(deps, w, r);
  api::core::MethodNotAllowed(w, r, {"GET", "POST"});
}

}  // namespace vl::modules::utilities::git
