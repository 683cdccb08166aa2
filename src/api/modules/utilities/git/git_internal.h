// The request plumbing the git handlers share: repository lookup, credentials, the clone gate,
// the registry's lock and writer, audit entries.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/modules/utilities/git/git.h"
#include "auth/role.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "base/timefmt.h"
#include "creds/store.h"
#include "gitprovider/provider.h"
#include "gitrepo/gitrepo.h"
#include "gitrepo/provider.h"
#include "gitrepo/worktree.h"

namespace vl::modules::utilities::git {

inline constexpr std::string_view kReposDoc = "git-repos.json";

// Around every read-modify-write of git-repos.json; the credential vault may lock inside it.
std::mutex& gitReposMu();

// The repository named by `id`, or false after answering 400 "name the repository" or 404.
std::optional<gitrepo::Repo> gitRepoByID(http::ResponseWriter& w, const http::Request& r,
                                         std::string_view id);
// The same for the query key "repo".
std::optional<gitrepo::Repo> gitRepoFromQuery(http::ResponseWriter& w, const http::Request& r);

// The registry for a writer: a missing document is no repositories; one that cannot be read or
// decoded is an error, so that nothing is written over it.
Result<std::vector<gitrepo::Repo>> loadGitReposForWrite(const http::Request& r);
// Sorts by lower-cased name (stable) when `sort`, and writes the document.
Result<void> writeGitRepos(const http::Request& r, std::vector<gitrepo::Repo> repos,
                           bool sort = true);
// 422 "git-repos.json could not be read, so it is not changed: " + the cause.
void writeRegistryUnreadable(http::ResponseWriter& w, const Error& cause);

// The repository's shared credentials: its own token, its token reference, its server's
// sign-in, else ErrNotSignedIn.
Result<gitrepo::Auth> gitAuth(const GitDeps& deps, const http::Request& r,
                              const gitrepo::Repo& repo);
// The provider client acting with the shared credentials.
Result<std::unique_ptr<gitprovider::Provider>> gitProvider(const GitDeps& deps,
                                                           const http::Request& r,
                                                           const gitrepo::Repo& repo);
// The authorization header git gets for fetch and update; empty without provider or
// credentials.
std::string gitFetchHeader(const GitDeps& deps, const http::Request& r, const gitrepo::Repo& repo);

// One audit entry: on failure the reason follows the detail after "; " and the result is
// "error"; the detail is cut at 1000 bytes.
void gitAudit(const http::Request& r, std::string_view action, std::string_view target,
              std::string_view detail, const Error* err = nullptr);

// The parent folder of a clone path for grouping; `seen` keeps the first spelling of folders
// that differ only in letter case.
std::string gitWorkFolder(std::string_view path, std::map<std::string, std::string>& seen);

// The detail text of a successful update.
std::string updateDetail(const gitrepo::PullResult& res);

// ---- Acting identity and personal accounts ----------------------------------------------------

// The identity a provider call acts as.
struct gitActor {
  std::string Login;
  std::string Name;
  bool Personal = false;
  bool Self = false;
  std::string key;  // the shared credential's cache key; empty for a personal account

  // Learns the login behind a shared sign-in for the sole person (KnownLogin, the 15-minute
  // table, else Whoami); changes nothing otherwise.
  void learn(const GitDeps& deps, const Context& ctx, gitprovider::Provider* p);
  std::string cacheKey() const;
  // Audit wording: "as <login> (own account)" or "as the shared sign-in's owner".
  std::string note() const;
  json::Value view() const;
};

struct gitKnownLogin {
  std::string login, name;
  Time at;
};
// Learned logins by credential cache key; entries are replaced, never removed.
struct gitKnownLogins {
  std::mutex mu;
  std::map<std::string, gitKnownLogin> table;
};

// A person's own account on one git server; one element of git-accounts.json.
struct gitAccount {
  std::string User, Host, Provider, APIBase;
  bool InsecureTLS = false;
  std::string Login, Name, Via;
  Time ConnectedAt;
  Time ExpiresAt;
  bool Reconnect = false;

  bool oauthToken() const;
  json::Value view() const;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    using json::kOmitZero;
    return std::make_tuple(
        Field("user", &gitAccount::User), Field("host", &gitAccount::Host),
        Field("provider", &gitAccount::Provider),
        Field("apiBase", &gitAccount::APIBase, kOmitEmpty),
        Field("insecureTLS", &gitAccount::InsecureTLS, kOmitEmpty),
        Field("login", &gitAccount::Login), Field("name", &gitAccount::Name, kOmitEmpty),
        Field("via", &gitAccount::Via), Field("connectedAt", &gitAccount::ConnectedAt),
        Field("expiresAt", &gitAccount::ExpiresAt, kOmitZero),
        Field("reconnect", &gitAccount::Reconnect, kOmitEmpty));
  }
};

inline constexpr std::string_view kAccountsDoc = "git-accounts.json";
inline constexpr std::string_view kAccountTokensDoc = "git-account-tokens.json";

// The caller's user name when the caller is a person (not an API token); else "".
std::string gitPerson(const http::Request& r);
// No sign-in at all: the one person of a desktop panel.
bool gitSolePerson(const http::Request& r);
bool callerAtLeast(const http::Request& r, auth::Role role);
std::string gitCredentialKey(std::string_view host, std::string_view user, std::string_view token);
std::string gitAccountKey(std::string_view user, std::string_view host);
std::string gitAccountRefreshKey(std::string_view user, std::string_view host);
std::string gitProviderName(std::string_view provider);
// The template of a server typed by its address: "/api/v3" (GitHub) or "/api/v4" (GitLab)
// appended once; Bitbucket Server as typed.
Result<gitrepo::Repo> gitServerByURL(std::string_view provider, std::string_view address,
                                     bool insecure);
// Accounts for reading: a document that cannot be read or decoded is no accounts.
std::vector<gitAccount> readGitAccounts(const http::Request& r);
std::shared_ptr<creds::Store> gitAccountTokens(const http::Request& r);
std::shared_ptr<creds::Store> gitAccountTokens(const std::shared_ptr<cfgstore::Store>& store);

inline constexpr std::string_view kForPeople =
    "personal git accounts belong to people; an API token uses the shared sign-in";

// The time source of account times.
Time gitNow(const GitDeps& deps);
// Around every change of personal accounts and their tokens; taken after the refresh lock.
std::mutex& gitAccountsMu();
// For a change: a document that exists but cannot be read or decoded is an error.
Result<std::vector<gitAccount>> readGitAccountsForWrite(const Context& ctx, cfgstore::Store& store);
Result<void> writeGitAccounts(const Context& ctx, cfgstore::Store& store,
                              std::vector<gitAccount> list);
// Index of the account of `user` on `host` (both without case), or -1.
int findGitAccount(const std::vector<gitAccount>& list, std::string_view user,
                   std::string_view host);

// The git servers a request knows, by lower-case host: registered repositories, the person's
// own servers, and the public hosts of github, gitlab and bitbucket.
struct serverSet {
  std::map<std::string, gitrepo::Repo> templates;
  std::map<std::string, int> counts;
};
serverSet gitServers(const http::Request& r);
// Whose account a token opens, asked of the server's provider within 20 s, for the caller whose
// reach of this machine `reach` carries (api::core::CallerReach).
Result<gitprovider::Identity> gitVerifyAccount(const GitDeps& deps, const Context& reach,
                                               std::string_view user, std::string_view token,
                                               const gitrepo::Repo& tmpl, bool oauth = false);
// Stores the account (replacing that person's account on that host) with its secret and,
// when not empty, its refresh token; takes the accounts lock.
Result<void> saveGitAccount(const http::Request& r, std::string_view user, std::string_view secret,
                            const gitAccount& account, std::string_view refresh);

struct personalAuth {
  gitrepo::Auth auth;
  bool found = false;
  gitActor actor;
  std::optional<Error> err;
};
// The caller's own account on `host` with its token, renewed through the refresh hook when it
// is a provider sign-in about to expire.
personalAuth personalGitAuth(const GitDeps& deps, const http::Request& r, std::string_view host);

struct actingProvider {
  std::unique_ptr<gitprovider::Provider> provider;
  gitActor actor;
};
// The caller's own account on the repository's server when there is one, else the shared
// credentials; and the client of the repository's provider acting with them.
Result<actingProvider> gitProviderAs(const GitDeps& deps, const http::Request& r,
                                     const gitrepo::Repo& repo);
// A personal account's 403 or 404 named as that account's refusal; other errors unchanged.
Error gitActorError(const gitActor& actor, const gitrepo::Repo& repo, const Error& err);

// One repository's pull requests with the identity that read them.
struct gitPRList {
  const gitrepo::Repo* repo;
  gitprovider::Provider* provider;
  gitActor actor;
  std::vector<gitprovider::PR>* prs;
};
// Marks the lists for their viewers, and for open lists asks each host once for review requests.
void gitMarkViewer(const GitDeps& deps, const Context& ctx, std::vector<gitPRList>& lists,
                   std::string_view state);

// ---- Writes to a hosting service -------------------------------------------------------------

inline constexpr Duration kGitWriteTime = std::chrono::seconds(60);

struct gitWriteReq {
  std::string repo;
  int64_t number = 0;
  std::string body, method, message;
  bool confirm = false;
  std::string base, head, title;
  bool draft = false;
  std::vector<std::string> reviewers;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("repo", &gitWriteReq::repo), Field("number", &gitWriteReq::number),
                           Field("body", &gitWriteReq::body), Field("method", &gitWriteReq::method),
                           Field("message", &gitWriteReq::message),
                           Field("confirm", &gitWriteReq::confirm),
                           Field("base", &gitWriteReq::base), Field("head", &gitWriteReq::head),
                           Field("title", &gitWriteReq::title), Field("draft", &gitWriteReq::draft),
                           Field("reviewers", &gitWriteReq::reviewers));
  }
};

struct gitWrite {
  gitWriteReq req;
  gitrepo::Repo repo;
  actingProvider acting;
};

// The writes' common front, in its order (method, body, confirm, number, text size,
// repository, provider and identity); answers and gives nothing on the first failure.
std::optional<gitWrite> decodeGitWrite(const GitDeps& deps, http::ResponseWriter& w,
                                       http::Request& r, bool need_number);
// Writes run to their end when the browser goes away, and never longer than a minute, with the
// caller's reach of this machine.
std::pair<Context, Context::CancelFunc> gitWriteCtx(const http::Request& r);

// Handlers.
void handleGitRepos(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitReposScan(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitHosts(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitRefs(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitBranches(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitCompare(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitCompareFile(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitFetch(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitUpdate(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitAccounts(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitAccountsRepos(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitPulls(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitPull(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitPullCreate(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitPullComment(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitPullApprove(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitPullMerge(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);

}  // namespace vl::modules::utilities::git
