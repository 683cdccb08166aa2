// Signing in at the hosting provider: the sign-in apps of config.json, the form post to a
// provider's OAuth endpoints, Connect (authorization code with PKCE, from the browser or the
// phone), sign-in by code, GitLab's password grant and the renewal of expiring tokens.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/modules/utilities/git/git_internal.h"
#include "auth/pkce.h"
#include "base/format.h"
#include "base/http/header.h"

namespace vl::modules::utilities::git {

inline constexpr std::string_view kOAuthCookie = "vl_git_oauth";
inline constexpr std::string_view kOAuthCookiePath = "/api/git/accounts/oauth/";
inline constexpr std::string_view kOAuthCallbackPath = "/api/git/accounts/oauth/callback";
inline constexpr std::string_view kOAuthGoPath = "/api/git/accounts/oauth/go?ticket=";
inline constexpr Duration kFlightLife = std::chrono::minutes(10);
inline constexpr Duration kTicketLife = std::chrono::minutes(2);
inline constexpr size_t kPendingLimit = 5000;

// One provider's sign-in app as an admin registered it.
struct gitOAuthApp {
  std::string ClientID, ClientSecret;
  bool Device = false;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("clientId", &gitOAuthApp::ClientID),
                           Field("clientSecret", &gitOAuthApp::ClientSecret),
                           Field("device", &gitOAuthApp::Device, json::kOmitEmpty));
  }
};
using gitOAuthApps = std::map<std::string, gitOAuthApp>;

// A provider's token answer; other members are ignored.
struct gitOAuthToken {
  std::string AccessToken, RefreshToken;
  int64_t ExpiresIn = 0;
  std::string Error, ErrorDescription;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("access_token", &gitOAuthToken::AccessToken),
                           Field("refresh_token", &gitOAuthToken::RefreshToken),
                           Field("expires_in", &gitOAuthToken::ExpiresIn),
                           Field("error", &gitOAuthToken::Error),
                           Field("error_description", &gitOAuthToken::ErrorDescription));
  }
};

struct gitOAuthFlight {
  std::string provider, user;
  auth::PKCE pkce;
  std::string redirect;
  bool phone = false;
  Time createdAt;
};
struct gitOAuthTicket {
  std::string provider, user;
  Time createdAt;
};
struct gitDeviceFlight {
  std::string provider, user, deviceCode;
  Duration interval;
  Time expires, next;
};

// What pending sign-ins the process holds. `mu` guards the flights and the tickets and is held
// for table operations only; `device_mu` the sign-ins by code; `refresh_mu` serialises every
// token renewal and is taken before the accounts lock.
struct gitSignInState {
  std::mutex mu;
  std::map<std::string, gitOAuthFlight> flights;
  std::map<std::string, gitOAuthTicket> tickets;
  std::mutex device_mu;
  std::map<std::string, gitDeviceFlight> device;
  std::mutex refresh_mu;
};

const gitOAuthTable& gitEndpoints(const GitDeps& deps);
// The row of `provider`, or nullptr.
const gitOAuthEndpoint* gitEndpointOf(const GitDeps& deps, std::string_view provider);

// The sign-in apps of the request's config.json; unreadable or invalid reads as none.
gitOAuthApps loadGitOAuthConfig(const http::Request& r);
// Its client ID, trimmed, is not empty and holds no "@", space or tab.
bool usable(const gitOAuthApp& app);
// Provider redirects back to the panel work only outside workspace mode.
bool gitOAuthAvailable();

struct gitOffer {
  gitOAuthApp app;
  gitOAuthEndpoint endpoint;
  bool offered = false;
};
gitOffer gitConnectFor(const GitDeps& deps, const http::Request& r, std::string_view provider,
                       const gitOAuthApps& apps, const serverSet& servers);
gitOffer gitDeviceFor(const GitDeps& deps, std::string_view provider, const gitOAuthApps& apps,
                      const serverSet& servers);
std::vector<std::string> gitConnectHook(const GitDeps& deps, const http::Request& r);
std::vector<std::string> gitDeviceHook(const GitDeps& deps, const http::Request& r);

// The Connect callback address of a request.
std::string gitOAuthCallback(const GitDeps& deps, const http::Request& r);
std::string gitRequestScheme(const GitDeps& deps, const http::Request& r);

// One form post to a provider's OAuth endpoint (client credentials added as the row says, no
// redirects followed, 1 MiB read): the HTTP status, or "could not reach the provider: ..." /
// "unexpected answer from the provider (<status>)". The status is not judged.
Result<int> gitOAuthPostText(const GitDeps& deps, const Context& ctx, std::string_view address,
                             std::string_view client_id, std::string_view client_secret,
                             const gitOAuthEndpoint& ep, http::Values form, std::string& body);
template <class T>
Result<int> gitOAuthPost(const GitDeps& deps, const Context& ctx, std::string_view address,
                         std::string_view client_id, std::string_view client_secret,
                         const gitOAuthEndpoint& ep, http::Values form, T& answer) {
  std::string body;
  auto status =
      gitOAuthPostText(deps, ctx, address, client_id, client_secret, ep, std::move(form), body);
  if (!status) return status;
  auto v = json::Parse(body);
  if (!v || !v->is_object() || !json::Unmarshal(body, answer)) {
    return Fail(Sprintf("unexpected answer from the provider (%d)", *status));
  }
  return status;
}
// A token request to the row's token address; refusals read "the provider refused: <reason>".
Result<gitOAuthToken> gitOAuthExchange(const GitDeps& deps, const Context& ctx,
                                       std::string_view client_id, std::string_view client_secret,
                                       http::Values form, const gitOAuthEndpoint& ep);

// An audit entry in the name of `user` (the callback has no signed-in caller) with `role`.
void gitAuditAs(const http::Request& r, std::string_view user, std::string_view action,
                std::string_view target, std::string_view detail, const Error* err = nullptr,
                std::string_view role = {});

// The account a provider sign-in makes, before its login is known.
gitAccount gitSignedInAccount(const GitDeps& deps, std::string_view user,
                              const gitOAuthEndpoint& ep, std::string_view provider,
                              std::string_view via, int64_t expires_in);

// Applies `change` to one provider's app inside config.json under the config writer lock; the
// other members are kept as they were read.
Result<void> updateGitSignInApp(
    const GitDeps& deps, const http::Request& r, std::string_view provider,
    const std::function<std::optional<gitOAuthApp>(gitOAuthApp)>& change);

// GitLab's password grant.
struct gitPasswordOffer {
  gitOAuthApp app;
  gitOAuthEndpoint endpoint;
  bool offered = false;
};
gitPasswordOffer gitLabPasswordFor(const GitDeps& deps, const http::Request& r,
                                   std::string_view host);
std::vector<std::string> gitPasswordOffered(const GitDeps& deps, const http::Request& r);
void gitLabPasswordSignIn(const GitDeps& deps, http::ResponseWriter& w, http::Request& r,
                          const std::string& person, const std::string& host,
                          const std::string& username, const std::string& password,
                          const gitrepo::Repo& tmpl);

// Renewal of an expiring token; the message for the person when the account must be connected
// again.
Result<std::string> refreshGitAccount(const GitDeps& deps, const http::Request& r,
                                      const std::string& token, gitAccount& account);
Error markGitReconnect(const Context& ctx, cfgstore::Store& store, std::string_view cause,
                       const gitAccount& account);
Result<std::string> gitRefreshHook(const GitDeps& deps, const http::Request& r,
                                   const std::string& token, gitAccount& account);

void handleGitOAuthStart(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitOAuthTicket(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitOAuthGo(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitOAuthCallback(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitDeviceStart(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitDevicePoll(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitSignInApps(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);

}  // namespace vl::modules::utilities::git
