/*
 * Keeps the registry of git repositories and gives the git handlers their common ground: finding a
 * repository by ID, deciding between its clone and its hosting provider, choosing credentials, and
 * turning errors into replies and audit entries. The registry is one JSON document, read afresh on
 * each lookup, so nothing here caches it. RegisterGitRoutes ties it together: it completes the
 * shared dependencies first, then freezes them and hands the same object to each handler. Each
 * route is wrapped in its role and feature or machine checks there, apart from two OAuth routes
 * that carry their own credentials.
 */
#include <algorithm>
#include <memory>

#include "api/core/config/cfg.h"
#include "api/core/config/creds_access.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/machine_rule.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "api/modules/utilities/git/git_internal.h"
#include "api/modules/utilities/git/git_signin.h"
#include "api/modules/utilities/git/git_workspace.h"
#include "base/format.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "cfgstore/store.h"
#include "gitrepo/local.h"

namespace vl::modules::utilities::git {
namespace {

constexpr std::string_view kFeature = "utilities";
constexpr std::string_view kRegistryUnreadable =
    "git-repos.json could not be read, so it is not changed: ";
constexpr size_t kAuditDetailLimit = 1000;

// The text sits in a static string because the pointer handed out must stay valid as long as the
// gate that was built with it.
const char* blockedText() {
  static const std::string text = ErrLocalBlocked().message();
  return text.c_str();
}

const api::core::DesktopGate& gitLocalGate() {
  static const api::core::DesktopGate gate{"VL_GITLOCAL", "local git clones", blockedText()};
  return gate;
}

Result<std::vector<gitrepo::Repo>> decodeRepos(std::string_view doc) {
  std::vector<gitrepo::Repo> repos;
  if (auto d = json::Unmarshal(doc, repos); !d) return Fail(d.error());
  return repos;
}

}  // namespace

// One shared instance, so that WriteGitError can recognise it with Is and answer with a refusal
// instead of a plain error status.
const Error& ErrLocalBlocked() {
  static const Error e = Error::Sentinel(
      "local clones are not available here — this panel is serving a workspace over the "
      "network, and its disk is not this workspace's; use the repository's hosting provider "
      "instead, or set VL_GITLOCAL=1 if this is a desktop instance reached through a proxy");
  return e;
}

// One mutex for the whole process, created on first use. Neither loadGitReposForWrite nor
// writeGitRepos locks it, so a caller that loads, changes and saves has to hold a lock around all
// three steps.
std::mutex& gitReposMu() {
  static std::mutex mu;
  return mu;
}

// For reading alone: a registry that cannot be read or decoded looks like an empty one. Saving a
// list obtained here could replace a damaged document with nothing, which is why writers use
// loadGitReposForWrite.
std::vector<gitrepo::Repo> LoadGitRepos(const http::Request& r) {
  auto doc = api::core::ReadDoc(r, kReposDoc, "[]");
  if (!doc) return {};
  auto repos = decodeRepos(*doc);
  return repos ? std::move(*repos) : std::vector<gitrepo::Repo>{};
}

// Same document as LoadGitRepos, but failures are returned, so a handler can stop before writing
// and answer with writeRegistryUnreadable.
Result<std::vector<gitrepo::Repo>> loadGitReposForWrite(const http::Request& r) {
  auto doc = api::core::ReadDoc(r, kReposDoc, "[]");
  if (!doc) return Fail(doc.error());
  return decodeRepos(*doc);
}

void writeRegistryUnreadable(http::ResponseWriter& w, const Error& cause) {
  api::core::WriteJSONError(w, 422, std::string(kRegistryUnreadable) + cause.message());
}

// Replaces the whole document, so the list must be complete. Without sort the caller's order is
// kept.
Result<void> writeGitRepos(const http::Request& r, std::vector<gitrepo::Repo> repos, bool sort) {
  if (sort) {
    // Names are compared without regard to case, and the stable sort leaves entries with equal
    // names in the order they had.
    std::stable_sort(repos.begin(), repos.end(), [](const auto& a, const auto& b) {
      return ToLower(a.Name) < ToLower(b.Name);
    });
  }
  std::string doc = json::MarshalIndent(repos) + "\n";
  return api::core::Cfg(r)->Write(r.ctx, kReposDoc, doc);
}

// Compares the ID exactly and returns the first match. When the second part is false, the
// repository is an empty placeholder and must not be used.
std::pair<gitrepo::Repo, bool> FindGitRepo(const http::Request& r, std::string_view id) {
  for (auto& repo : LoadGitRepos(r)) {
    if (repo.ID == id) return {std::move(repo), true};
  }
  return {gitrepo::Repo{}, false};
}

bool GitLocalAllowed(const http::Request& r) { return gitLocalGate().Available(r); }

// The gate that handlers pass through to reach a clone's folder. A missing clone is reported
// before a blocked one, so a repository that has none gets that answer on any panel.
Result<std::string> GitLocalPath(const http::Request& r, const gitrepo::Repo& repo) {
  if (!repo.HasLocal()) return Fail(gitrepo::ErrNoLocalClone());
  if (!GitLocalAllowed(r)) return Fail(ErrLocalBlocked());
  return repo.Path;
}

// An explicit local or remote is taken at its word, even if there is no clone; GitLocalPath then
// gives the reason. Any other value, including none, picks the clone if it exists and is allowed,
// and the provider otherwise.
std::string GitSource(const http::Request& r, std::string_view source, const gitrepo::Repo& repo) {
  if (source == "local" || source == "remote") return std::string(source);
  return repo.HasLocal() && GitLocalAllowed(r) ? "local" : "remote";
}

// The one place where git errors become HTTP statuses. The specific sentinels are tested before
// the broader kinds, and an error that matches nothing is answered with 400.
void WriteGitError(http::ResponseWriter& w, const http::Request& r, const Error& err) {
  int status = 400;
  if (err.Is(gitrepo::ErrNotSignedIn()) || err.Is(gitrepo::ErrNoLocalClone()) ||
      err.Is(gitrepo::ErrNoProvider())) {
    status = 409;
  } else if (err.Is(ErrLocalBlocked())) {
    return api::core::RefuseRequest(w, r, err.message());
  } else if (err.Is(gitrepo::ErrBadRef())) {
    status = 400;
  } else if (int api = gitrepo::APIErrorStatus(err); api != 0) {
    // A provider's 4xx status is passed on, except 401, which would read as if the panel's own
    // session had been refused. So 404 stays 404, while 401 and 500 both become 502.
    status = api >= 400 && api <= 499 && api != 401 ? api : 502;
  } else if (gitrepo::IsGitError(err)) {
    status = 422;
  }
  api::core::WriteJSONError(w, status, err.message());
}

// Writes the reply itself when it returns nothing: 400 for a blank ID, 404 for an unknown one.
// Callers just return in that case.
std::optional<gitrepo::Repo> gitRepoByID(http::ResponseWriter& w, const http::Request& r,
                                         std::string_view id) {
  if (TrimSpace(id).empty()) {
    api::core::WriteJSONError(w, 400, "name the repository");
    return std::nullopt;
  }
  auto [repo, found] = FindGitRepo(r, id);
  if (!found) {
    api::core::WriteJSONError(w, 404, "no repository with id " + Quote(id));
    return std::nullopt;
  }
  return repo;
}

std::optional<gitrepo::Repo> gitRepoFromQuery(http::ResponseWriter& w, const http::Request& r) {
  return gitRepoByID(w, r, r.Query().Get("repo"));
}

// Looks for credentials from the most specific to the most general: the repository's own, then its
// token reference, then those shared by its host. Stored entries with an empty password are passed
// over.
Result<gitrepo::Auth> gitAuth(const GitDeps& deps, const http::Request& r,
                              const gitrepo::Repo& repo) {
  auto vault = api::core::CredsFor(api::core::Cfg(r));
  auto own = vault->Get(gitrepo::CredKey(repo.ID));
  if (own.found && !own.password.empty()) return gitrepo::Auth{own.username, own.password, false};
  if (!repo.TokenRef.empty()) {
    // Once a token reference is set, failing to resolve it is an error. The search does not go on
    // to the host's credentials, so a broken reference is noticed instead of another account being
    // used silently.
    auto token = deps.resolve_secret ? deps.resolve_secret(repo.TokenRef)
                                     : Result<std::string>(Fail("no secret resolver"));
    if (!token) {
      return Fail(
          Errorf("the repository's token reference could not be resolved: %v", token.error()));
    }
    return gitrepo::Auth{"", *token, false};
  }
  if (auto host = repo.Host(); !host.empty()) {
    auto shared = vault->Get(gitrepo::HostCredKey(host));
    if (shared.found && !shared.password.empty()) {
      return gitrepo::Auth{shared.username, shared.password, false};
    }
  }
  return Fail(gitrepo::ErrNotSignedIn());
}

Result<std::unique_ptr<gitprovider::Provider>> gitProvider(const GitDeps& deps,
                                                           const http::Request& r,
                                                           const gitrepo::Repo& repo) {
  auto acting = gitProviderAs(deps, r, repo);
  if (!acting) return Fail(acting.error());
  return std::move(acting->provider);
}

// An empty header is a normal result: with no remote or no credentials, fetch and pull still run,
// just without one. The cause is not reported here, so a private repository fails later with git's
// own message.
std::string gitFetchHeader(const GitDeps& deps, const http::Request& r, const gitrepo::Repo& repo) {
  if (!repo.HasRemote()) return "";
  auto auth = gitAuth(deps, r, repo);
  if (!auth) return "";
  return gitrepo::GitAuthHeader(repo.Provider, *auth);
}

void gitAudit(const http::Request& r, std::string_view action, std::string_view target,
              std::string_view detail, const Error* err) {
  auto [user, role] = api::core::RequestUser(r);
  gitAuditAs(r, user, action, target, detail, err, role);
}

// Gives the folder that holds a clone, in one spelling for the whole listing. The path is treated
// as text and the disk is not consulted, so links are not followed.
std::string gitWorkFolder(std::string_view path, std::map<std::string, std::string>& seen) {
  // The parent of the cleaned path.
  std::vector<std::string> parts;
  bool absolute = path.starts_with('/');
  for (auto& p : Split(path, "/")) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      // A step up removes the folder before it: /home/a/../b/repo is reduced to home, b, repo. At
      // the root of an absolute path it has no effect, while a relative path keeps it, as in
      // ../repo.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(p);
      }
      continue;
    }
    parts.push_back(p);
  }
  // Dropping the last part turns the clone's path into its parent: /home/b/repo gives /home/b,
  // /repo gives /, and a bare repo gives the dot set below.
  if (!parts.empty()) parts.pop_back();
  std::string folder = (absolute ? "/" : "") + Join(parts, "/");
  if (folder.empty()) folder = ".";
  // The first spelling seen for a folder wins. After /Work, a clone under /work is also listed
  // under /Work, so the two do not form separate groups.
  auto [it, inserted] = seen.emplace(ToLower(folder), folder);
  return it->second;
}

// Audit text for an update, such as "main: 3 commit(s)" followed by the first 12 characters of the
// old and new commit. The range is left out when nothing was pulled. A shorter ID is used whole.
std::string updateDetail(const gitrepo::PullResult& res) {
  std::string detail = Sprintf("%s: %d commit(s)", res.Branch, res.Commits);
  if (res.Commits > 0) {
    detail += " " + res.From.substr(0, 12) + ".." + res.To.substr(0, 12);
  }
  return detail;
}

void RegisterGitRoutes(http::ServeMux& mux, GitDeps deps) {
  gitrepo::SetDialControl(deps.dial_control);
  // State that was not supplied is created here, before deps becomes const and shared. Handlers on
  // different requests then work on the same sign-in table and the same config lock; creating
  // these later would give each its own.
  if (!deps.known_logins) deps.known_logins = std::make_shared<gitKnownLogins>();
  if (!deps.siblings) deps.siblings = std::make_shared<gitSiblingCache>();
  if (!deps.signin) deps.signin = std::make_shared<gitSignInState>();
  if (!deps.config_writer) deps.config_writer = std::make_shared<std::mutex>();
  // The handlers hold this pointer by value, so the dependencies live as long as the routes do.
  // The object is const, but the state behind its pointers can still change.
  auto shared = std::make_shared<const GitDeps>(std::move(deps));
  using Fn = void (*)(const GitDeps&, http::ResponseWriter&, http::Request&);
  using enum gitPlace;
  // Without further arguments a route needs the operator role and the feature, but not the machine
  // rule.
  auto route = [&](std::string_view path, Fn fn, gitPlace place = kProvider,
                   auth::Role role = auth::Role::kOperator) {
    http::Handler h = [shared, fn](http::ResponseWriter& w, http::Request& r) {
      fn(*shared, w, r);
    };
    if (place == kThisMachine) {
      h = api::core::OnThisMachine({.Feature = kFeature}, std::move(h));
    } else {
      h = api::core::RequireFeature(std::string(kFeature), std::move(h));
    }
    // The role check is the outermost layer, so it runs before the feature or machine check and
    // before the handler.
    mux.Handle(path, api::core::RequireRole(role, std::move(h)));
  };
  // The clones are on this machine: every route that may run git in one, or look for them on
  // its disk, is held to the machine rule.
  route("/api/git/repos", handleGitRepos, kThisMachine);
  route("/api/git/repos/scan", handleGitReposScan, kThisMachine);
  route("/api/git/hosts", handleGitHosts);
  route("/api/git/refs", handleGitRefs, kThisMachine);
  route("/api/git/branches", handleGitBranches, kThisMachine);
  route("/api/git/compare", handleGitCompare, kThisMachine);
  route("/api/git/compare/file", handleGitCompareFile, kThisMachine);
  route("/api/git/fetch", handleGitFetch, kThisMachine);
  route("/api/git/update", handleGitUpdate, kThisMachine);
  route("/api/git/pulls", handleGitPulls);
  route("/api/git/pull", handleGitPull);
  route("/api/git/pull/create", handleGitPullCreate);
  route("/api/git/pull/comment", handleGitPullComment);
  route("/api/git/pull/approve", handleGitPullApprove);
  route("/api/git/pull/merge", handleGitPullMerge, kProvider, auth::Role::kDeployer);
  route("/api/git/accounts", handleGitAccounts);
  route("/api/git/accounts/repos", handleGitAccountsRepos);
  route("/api/git/accounts/oauth/start", handleGitOAuthStart);
  route("/api/git/accounts/oauth/ticket", handleGitOAuthTicket);
  route("/api/git/accounts/device/start", handleGitDeviceStart);
  route("/api/git/accounts/device/poll", handleGitDevicePoll);
  route("/api/git/accounts/apps", handleGitSignInApps, kProvider, auth::Role::kAdmin);
  // The ticket and the state with its cookie are the credentials of these two.
  for (auto [path, fn] : {std::pair{"/api/git/accounts/oauth/go", &handleGitOAuthGo},
                          std::pair{"/api/git/accounts/oauth/callback", &handleGitOAuthCallback}}) {
    mux.Handle(path,
               [shared, fn](http::ResponseWriter& w, http::Request& r) { fn(*shared, w, r); });
  }
  // Passes the same wrapping on to the other route groups, with role and place in the opposite
  // order from route. It refers to locals of this function, so it may be called during
  // registration but must not be kept.
  gitRouteFn each = [&](std::string_view path, gitHandlerFn fn, auth::Role role, gitPlace place) {
    route(path, fn, place, role);
  };
  registerGitMultiRoutes(each);
  registerGitWorkspaceRoutes(each);
}

}  // namespace vl::modules::utilities::git
