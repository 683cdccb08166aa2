// The /api/git/ routes: the registry of repositories and server sign-ins, refs, branches,
// comparisons, fetch and update of local clones; and the lookups other modules share (the API
// client's file-backed collections, the settings backup).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http/mux.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "cfgstore/store.h"
#include "gitrepo/gitrepo.h"
#include "gitrepo/provider.h"

namespace vl::modules::utilities::git {

struct gitAccount;
struct gitSignInState;

// One provider's OAuth endpoints: full addresses, an empty `device` for no sign-in by code.
struct gitOAuthEndpoint {
  std::string host;  // the provider's public host, lower case
  std::string authorize, token, device;
  std::string scope;  // empty for none
  bool pkce = false;
  bool basicAuth = false;  // client credentials as HTTP Basic instead of form fields
};
using gitOAuthTable = std::map<std::string, gitOAuthEndpoint, std::less<>>;
// The public providers' endpoints by provider id: github, gitlab and bitbucket.
const gitOAuthTable& gitOAuthEndpoints();

// Lists the providers a request is offered (in their fixed order).
using gitOfferHook =
    std::function<std::vector<std::string>(const struct GitDeps&, const http::Request&)>;
// Renews an expiring personal token before use: the token to use, or the message for the
// person; may update the account's expiry.
using gitRefreshFn = std::function<Result<std::string>(
    const struct GitDeps&, const http::Request&, const std::string& token, gitAccount& account)>;

// What the routes need from the rest of the panel; start-up builds it once, tests their own.
struct GitDeps {
  // Resolves a repository's token reference (env:, file:, vault:).
  std::function<Result<std::string>(std::string_view ref)> resolve_secret;
  // The socket control of every provider client (the workspace egress policy).
  gitrepo::DialControl dial_control;
  // The time source of learned logins and account times; the wall clock when unset.
  const Clock* clock = nullptr;
  // Logins learned behind shared sign-ins, by credential; made at registration when unset.
  std::shared_ptr<struct gitKnownLogins> known_logins;
  // Provider repositories beside registered ones; made at registration when unset.
  std::shared_ptr<struct gitSiblingCache> siblings;

  // Provider sign-in. The endpoint table; the public one when unset (test panels point it at
  // loopback fakes).
  std::shared_ptr<const gitOAuthTable> oauth_endpoints;
  // Pending Connect flights, phone tickets, sign-ins by code and the refresh lock; made at
  // registration when unset.
  std::shared_ptr<gitSignInState> signin;
  // The writer lock of config.json: every writer of that document takes it (the sign-in apps
  // here, the general settings routes). Made at registration when unset.
  std::shared_ptr<std::mutex> config_writer;
  // The whole of one post to a provider's OAuth endpoint; 20 s when zero.
  Duration oauth_limit{0};
  // "https" or "http" for a request (forwarded scheme, TLS, the panel's secure-cookie setting);
  // the connection's own when unset.
  std::function<std::string(const http::Request&)> request_scheme;
  // The panel's public base address for a request (no trailing "/").
  std::function<std::string(const http::Request&)> base_url;
  // Installed by InstallGitSignIn at start: the providers offered for Connect (gitConnectHook)
  // and for sign-in by code (gitDeviceHook), and the token refresher (gitRefreshHook). Unset:
  // none offered, tokens used as stored.
  gitOfferHook connect_hook;
  gitOfferHook device_hook;
  gitRefreshFn refresh_hook;
};

// Fills the sign-in hooks of `deps` (Connect list, sign-in-by-code list, token refresher).
void InstallGitSignIn(GitDeps& deps);

// Installs the dial control, then registers the routes behind the operator role and the
// "utilities" feature. Call once, before serving.
void RegisterGitRoutes(http::ServeMux& mux, GitDeps deps);

// "local clones are not available here — ..."; answered with 403.
const Error& ErrLocalBlocked();

// The registered repositories of the request's store; a document that is missing, unreadable
// or undecodable reads as no repositories.
std::vector<gitrepo::Repo> LoadGitRepos(const http::Request& r);
// The repository whose id equals `id` exactly.
std::pair<gitrepo::Repo, bool> FindGitRepo(const http::Request& r, std::string_view id);
// Whether local clones may be used for this request (VL_GITLOCAL and workspace mode).
bool GitLocalAllowed(const http::Request& r);
// The clone folder as stored, ErrNoLocalClone or ErrLocalBlocked.
Result<std::string> GitLocalPath(const http::Request& r, const gitrepo::Repo& repo);
// "local" or "remote" as asked; otherwise local when the clone may be used, else remote.
std::string GitSource(const http::Request& r, std::string_view source, const gitrepo::Repo& repo);
// Removes every personal git account of `user` (compared without case) with its stored
// tokens; a blank user removes nothing. The command-line user deletion calls it.
Result<void> ForgetGitAccountsIn(const Context& ctx, const std::shared_ptr<cfgstore::Store>& store,
                                 std::string_view user);
// Answers an error with the status of its kind: 409, 403, 400, a provider's 4xx, 502, 422, 400.
void WriteGitError(http::ResponseWriter& w, const http::Request& r, const Error& err);

}  // namespace vl::modules::utilities::git
