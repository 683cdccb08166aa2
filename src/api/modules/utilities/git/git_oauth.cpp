// Connect: a person signs in at GitHub, GitLab or Bitbucket Cloud (authorization code with PKCE
// where the provider takes it), from the git page or the phone app, and the callback turns the
// code into their personal account. Also what every provider sign-in shares: the endpoint
// table, the sign-in apps, the form post and the token request.
#include <algorithm>

#include "api/core/config/cfg.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/dial_reach.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/modules/utilities/git/git_signin.h"
#include "audit/log.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/http/client.h"
#include "base/strings.h"
#include "httpx/httpx.h"

namespace vl::modules::utilities::git {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kStartBodyLimit = 4096;
constexpr size_t kAuditDetailLimit = 1000;
// One MiB. A longer answer arrives marked as truncated and is refused rather than parsed in part.
constexpr size_t kAnswerLimit = 1 << 20;
// Used when deps.oauth_limit is zero or negative. It is shorter than kClientLimit, so by default
// this limit ends the call first, while a longer configured limit is still capped by the client's.
constexpr Duration kPostLimit = 20s;
// The client's own ceiling over any one exchange.
constexpr Duration kClientLimit = 30s;
constexpr std::string_view kTooMany =
    "too many connections are in progress; try again in a few minutes";
constexpr std::string_view kFlightExpired =
    "this connection has expired, or was already used; start it again";
constexpr std::string_view kOtherBrowser =
    "this connection was started in another browser; start it again here";
constexpr std::string_view kLinkExpired = "this link has expired; start again from the app";

// Builds one provider's entry from a host and paths. The two flags at the end are both bool, so
// swapping them would compile without a warning: the first is PKCE, the second is Basic
// authentication for the token request.
gitOAuthEndpoint row(std::string host, std::string authorize, std::string token, std::string device,
                     std::string scope, bool pkce, bool basic) {
  // An empty path stays an empty address instead of becoming the bare host, so a missing endpoint
  // can be told from a real one.
  auto addr = [&](const std::string& path) { return path.empty() ? "" : "https://" + host + path; };
  return gitOAuthEndpoint{host, addr(authorize), addr(token), addr(device), scope, pkce, basic};
}

struct startBody {
  std::string provider;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("provider", &startBody::provider));
  }
};

// The caller must hold s.mu. An entry whose age equals its lifetime is kept, which agrees with the
// age checks in the go and callback handlers. Those handlers do not purge, so they have to check
// the age themselves.
void purgeGitOAuthLocked(gitSignInState& s, Time now) {
  std::erase_if(s.flights, [&](const auto& e) { return now - e.second.createdAt > kFlightLife; });
  std::erase_if(s.tickets, [&](const auto& e) { return now - e.second.createdAt > kTicketLife; });
}

// Ties a flight to the browser that started it: the callback compares this value with the state in
// the address. Name and path are fixed, so a later start in the same browser replaces the earlier
// value.
void setFlightCookie(const GitDeps& deps, http::ResponseWriter& w, const http::Request& r,
                     const std::string& state) {
  http::Cookie c;
  c.name = std::string(kOAuthCookie);
  c.value = state;
  c.path = std::string(kOAuthCookiePath);
  c.http_only = true;
  // The provider sends the browser back by a top-level GET from another site. Lax lets the cookie
  // travel with that, while Strict would hold it back and the callback would fail.
  c.same_site = "Lax";
  // Set only for https, since a browser may refuse to keep a Secure cookie that came over plain
  // http.
  c.secure = gitRequestScheme(deps, r) == "https";
  c.max_age =
      static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kFlightLife).count());
  w.Header().Add("Set-Cookie", c.String());
}

// Name and path must equal those in setFlightCookie, or the browser treats this as a different
// cookie and keeps the first. The negative age asks for its removal.
void expireFlightCookie(http::ResponseWriter& w) {
  http::Cookie c;
  c.name = std::string(kOAuthCookie);
  c.path = std::string(kOAuthCookiePath);
  c.http_only = true;
  c.max_age = -1;
  w.Header().Add("Set-Cookie", c.String());
}

// The start of a flight: the authorize address, with the cookie set on `w`.
Result<std::string> beginGitOAuth(const GitDeps& deps, http::ResponseWriter& w,
                                  const http::Request& r, const std::string& provider,
                                  const std::string& user, bool phone) {
  // Checked here even though the ticket handler has done so already, because the settings may
  // change between the making of a ticket and its use.
  auto offer = gitConnectFor(deps, r, provider, loadGitOAuthConfig(r), gitServers(r));
  if (!offer.offered) {
    return Fail(gitProviderName(provider) + " is not set up for Connect on this panel");
  }
  auto state = auth::RandomState();
  if (!state) return Fail(state.error());
  Time at = gitNow(deps);
  std::string redirect = gitOAuthCallback(deps, r);
  http::Values q;
  q.Set("response_type", "code");
  q.Set("client_id", TrimSpace(offer.app.ClientID));
  q.Set("redirect_uri", redirect);
  q.Set("state", *state);
  if (!offer.endpoint.scope.empty()) q.Set("scope", offer.endpoint.scope);
  // The redirect address is kept because the token request must repeat the one sent to the
  // authorize page. The empty braces are the PKCE pair, filled in below only for a provider that
  // takes it.
  gitOAuthFlight f{provider, user, {}, redirect, phone, at};
  if (offer.endpoint.pkce) {
    auto pkce = auth::NewPKCE();
    if (!pkce) return Fail(pkce.error());
    f.pkce = *pkce;
    // Only the challenge leaves in the address. The verifier stays in the flight until the token
    // request, so a code alone is not enough to get a token.
    q.Set("code_challenge", pkce->Challenge);
    q.Set("code_challenge_method", "S256");
  }
  {
    std::lock_guard lock(deps.signin->mu);
    // Purging comes before the count, so expired flights do not use up places under kPendingLimit.
    purgeGitOAuthLocked(*deps.signin, at);
    if (deps.signin->flights.size() >= kPendingLimit) return Fail(std::string(kTooMany));
    deps.signin->flights[*state] = std::move(f);
  }
  // Comes after the flight is stored, so a start that fails leaves no cookie behind.
  setFlightCookie(deps, w, r, *state);
  return offer.endpoint.authorize + "?" + q.Encode();
}

// The address can carry a one-time state or an error text, so the answer is marked no-store to
// keep a cached copy from being replayed.
void redirectTo(http::ResponseWriter& w, const std::string& location) {
  w.Header().Set("Location", location);
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(302);
}

// The closing redirect: to the page, or to the phone app's own scheme.
void gitOAuthFinish(http::ResponseWriter& w, bool phone, std::string_view provider,
                    const Error* err) {
  http::Values q;
  if (err != nullptr) {
    q.Set("git_error", err->message());
  } else {
    q.Set(phone ? "git" : "git_connected", provider);
  }
  redirectTo(w, std::string(phone ? "vlmobile://auth?" : "/?") + q.Encode());
}

// Works in a fixed order: exchange the code, ask the host whose token it is, then save. A failure
// at any step before the save leaves no account stored.
Result<gitAccount> completeGitOAuth(const GitDeps& deps, const http::Request& r,
                                    std::string_view code, const gitOAuthFlight& f) {
  if (TrimSpace(code).empty()) return Fail("the provider sent no authorization code");
  auto servers = gitServers(r);
  // The offer is worked out again because the app's settings or the server list may have changed
  // while the person was at the provider.
  auto offer = gitConnectFor(deps, r, f.provider, loadGitOAuthConfig(r), servers);
  if (!offer.offered) {
    return Fail(gitProviderName(f.provider) + " is no longer set up for Connect on this panel");
  }
  http::Values form;
  form.Set("grant_type", "authorization_code");
  form.Set("code", code);
  form.Set("redirect_uri", f.redirect);
  if (offer.endpoint.pkce) form.Set("code_verifier", f.pkce.Verifier);
  auto tok = gitOAuthExchange(deps, r.ctx, TrimSpace(offer.app.ClientID),
                              TrimSpace(offer.app.ClientSecret), std::move(form), offer.endpoint);
  if (!tok) return Fail(tok.error());
  const std::string& host = offer.endpoint.host;
  // Keys are lower-case hosts. An offer already requires this host to be among the templates, so
  // the default Repo is only a fallback.
  auto it = servers.templates.find(ToLower(host));
  gitrepo::Repo tmpl;
  if (it != servers.templates.end()) tmpl = it->second;
  auto id = gitVerifyAccount(deps, api::core::CallerReach(r), "", tok->AccessToken, tmpl, true);
  if (!id) {
    return Fail(Sprintf("signed in, but %s would not say whose account it is: %v", host,
                        id.error().message()));
  }
  // The owner is f.user, recorded when the flight began, and not anyone read from the callback
  // request.
  gitAccount a =
      gitSignedInAccount(deps, f.user, offer.endpoint, f.provider, "oauth", tok->ExpiresIn);
  a.Login = id->Login;
  a.Name = id->Name;
  // The tokens are passed beside the record and are not put into it.
  if (auto s = saveGitAccount(r, "", tok->AccessToken, a, tok->RefreshToken); !s) {
    return Fail(s.error());
  }
  return a;
}

}  // namespace

// Built on first use and kept for the life of the process, so references and pointers into it stay
// valid. Bitbucket's row has no device address and no scope, and uses Basic authentication instead
// of PKCE.
const gitOAuthTable& gitOAuthEndpoints() {
  static const gitOAuthTable table = {
      {"github",
       row(std::string(gitrepo::kGitHubHost), "/login/oauth/authorize", "/login/oauth/access_token",
           "/login/device/code", "repo read:user", true, false)},
      {"gitlab", row(std::string(gitrepo::kGitLabHost), "/oauth/authorize", "/oauth/token",
                     "/oauth/authorize_device", "api", true, false)},
      {"bitbucket", row(std::string(gitrepo::kBitbucketHost), "/site/oauth2/authorize",
                        "/site/oauth2/access_token", "", "", false, true)},
  };
  return table;
}

// A table in deps replaces the built-in one as a whole. Rows are not merged, so a provider missing
// from it is unknown.
const gitOAuthTable& gitEndpoints(const GitDeps& deps) {
  return deps.oauth_endpoints ? *deps.oauth_endpoints : gitOAuthEndpoints();
}

// Returns null for an unknown provider. Otherwise the pointer refers into the table itself, so it
// must not outlive it.
const gitOAuthEndpoint* gitEndpointOf(const GitDeps& deps, std::string_view provider) {
  const auto& t = gitEndpoints(deps);
  auto it = t.find(provider);
  return it == t.end() ? nullptr : &it->second;
}

// A missing or malformed document, or a gitAccounts member that is not an object, gives an empty
// set of apps. The caller then sees providers as not set up, not an error.
gitOAuthApps loadGitOAuthConfig(const http::Request& r) {
  auto doc = api::core::ReadDoc(r, "config.json", "{}");
  if (!doc) return {};
  auto v = json::Parse(*doc);
  if (!v || !v->is_object()) return {};
  const json::Value* member = json::Get(*v, "gitAccounts");
  if (member == nullptr || !member->is_object()) return {};
  gitOAuthApps apps;
  // The member is written out and parsed again to reach the typed decoder. If that fails the
  // result is empty, not a partly filled set.
  if (!json::Unmarshal(json::Write(*member), apps)) return {};
  return apps;
}

// Surrounding blanks are forgiven, inner ones are not: " abc " passes, "my app" does not, nor does
// anything with an at sign. Code that sends the id must trim it too, as this only checks.
bool usable(const gitOAuthApp& app) {
  std::string_view id = TrimSpace(app.ClientID);
  return !id.empty() && id.find_first_of("@ \t") == std::string_view::npos;
}

bool gitOAuthAvailable() { return !api::core::SaaSMode() && !api::core::AccountAuthInstalled(); }

// Decides whether Connect can be used. It takes a usable client id, a secret that is not blank, a
// server template for the host, and a panel mode that allows it. Endpoint and app are filled in
// even when the answer is no, so callers must look at offered first.
gitOffer gitConnectFor(const GitDeps& deps, const http::Request&, std::string_view provider,
                       const gitOAuthApps& apps, const serverSet& servers) {
  gitOffer out;
  const auto* ep = gitEndpointOf(deps, provider);
  if (ep == nullptr) return out;
  out.endpoint = *ep;
  if (auto it = apps.find(std::string(provider)); it != apps.end()) out.app = it->second;
  out.offered = gitOAuthAvailable() && usable(out.app) &&
                !TrimSpace(out.app.ClientSecret).empty() &&
                servers.templates.contains(ToLower(ep->host));
  return out;
}

// Settings and servers are read once for all three providers, and the result keeps the order of
// the list below.
std::vector<std::string> gitConnectHook(const GitDeps& deps, const http::Request& r) {
  std::vector<std::string> out;
  auto apps = loadGitOAuthConfig(r);
  auto servers = gitServers(r);
  for (std::string p : {"github", "gitlab", "bitbucket"}) {
    if (gitConnectFor(deps, r, p, apps, servers).offered) out.push_back(p);
  }
  return out;
}

// The hook in deps wins when set. Otherwise the scheme is that of this connection, so behind a
// proxy that ends TLS it would read http.
std::string gitRequestScheme(const GitDeps& deps, const http::Request& r) {
  if (deps.request_scheme) return deps.request_scheme(r);
  return r.tls ? "https" : "http";
}

std::string gitOAuthCallback(const GitDeps& deps, const http::Request& r) {
  std::string base = deps.base_url ? deps.base_url(r) : api::core::RequestBaseURL(r);
  return base + std::string(kOAuthCallbackPath);
}

// An error means that the call failed or the answer was too long. A refusal by the provider, such
// as a 400, is returned as a normal status with its body, and `body` is written only then or on
// success.
Result<int> gitOAuthPostText(const GitDeps& deps, const Context& ctx, std::string_view address,
                             std::string_view client_id, std::string_view client_secret,
                             const gitOAuthEndpoint& ep, http::Values form, std::string& body) {
  // The client's credentials go either into the form or into the Basic header, never both. An
  // empty secret is left out of the form instead of being sent blank.
  if (!ep.basicAuth) {
    form.Set("client_id", client_id);
    if (!client_secret.empty()) form.Set("client_secret", client_secret);
  }
  // The sign-in endpoints are the panel's own table (the providers' published hosts), never a
  // caller's address: they are reached as the panel's work, with the request's cancellation.
  auto [pctx, cancel] =
      Context::WithTimeout(Context::WithReach(ctx, true),
                           deps.oauth_limit > Duration::zero() ? deps.oauth_limit : kPostLimit);
  http::ClientRequest req;
  req.method = "POST";
  req.url = std::string(address);
  req.body = form.Encode();
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  // GitHub's token endpoint answers in form encoding unless JSON is asked for.
  req.header.Set("Accept", "application/json");
  if (ep.basicAuth) {
    req.header.Set("Authorization", "Basic " + Base64Encode(std::string(client_id) + ":" +
                                                            std::string(client_secret)));
  }
  req.timeout = kClientLimit;
  // The form carries the code and perhaps the secret, so it must not follow a redirect to another
  // address.
  req.max_redirects = 0;
  req.max_body = kAnswerLimit;
  req.ctx = pctx;
  auto res = http::Do(req);
  cancel();
  if (!res) {
    return Fail(
        Error::WithCause("could not reach the provider: " + res.error().message(), res.error()));
  }
  // Checked before the body is handed over, as JSON cut off at the limit could not be read.
  if (res->truncated) {
    return Fail(Sprintf("unexpected answer from the provider (%d)", res->status));
  }
  body = std::move(res->body);
  return res->status;
}

Result<gitOAuthToken> gitOAuthExchange(const GitDeps& deps, const Context& ctx,
                                       std::string_view client_id, std::string_view client_secret,
                                       http::Values form, const gitOAuthEndpoint& ep) {
  gitOAuthToken tok;
  auto status =
      gitOAuthPost(deps, ctx, ep.token, client_id, client_secret, ep, std::move(form), tok);
  if (!status) return Fail(status.error());
  // The status alone is not enough, since GitHub reports a refused code with a 200 and an error
  // field. A token counts only with no error, a status below 300 and a value that is not empty.
  if (tok.Error.empty() && *status < 300 && !tok.AccessToken.empty()) return tok;
  // The most telling text wins: the description, then the error code, then the status text. A 400
  // with neither reads "the provider refused: Bad Request".
  std::string reason = !tok.ErrorDescription.empty() ? tok.ErrorDescription : tok.Error;
  if (reason.empty()) reason = std::string(http::StatusText(*status));
  return Fail("the provider refused: " + reason);
}

// The user is passed in because the request may not show who is meant, as in a callback. An error
// is joined to the detail, so "GitHub" and a failure read "GitHub; " and the message, cut to the
// detail limit.
void gitAuditAs(const http::Request& r, std::string_view user, std::string_view action,
                std::string_view target, std::string_view detail, const Error* err,
                std::string_view role) {
  audit::Entry e;
  e.User = user;
  e.Role = role;
  e.Action = action;
  e.Target = target;
  std::string text(detail);
  if (err != nullptr) text = std::string(TrimSpace(text + "; " + err->message()));
  e.Detail = api::core::truncateDetail(text, kAuditDetailLimit);
  e.Result = err != nullptr ? "error" : "ok";
  api::core::AuditLog(r, std::move(e));
}

// Fills in what is known without asking the provider; Login and Name are left to the caller. Time
// is cut to whole seconds: connected at second 1000 with expires_in 7200 gives an expiry at 8200.
// Zero or less leaves ExpiresAt unset.
gitAccount gitSignedInAccount(const GitDeps& deps, std::string_view user,
                              const gitOAuthEndpoint& ep, std::string_view provider,
                              std::string_view via, int64_t expires_in) {
  Time now = std::chrono::time_point_cast<std::chrono::seconds>(gitNow(deps));
  gitAccount a;
  a.User = user;
  a.Host = ToLower(ep.host);
  a.Provider = provider;
  a.Via = via;
  a.ConnectedAt = now;
  if (expires_in > 0) a.ExpiresAt = now + std::chrono::seconds(expires_in);
  return a;
}

void handleGitOAuthStart(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  startBody body;
  if (!httpx::DecodeBody(w, r, body, kStartBodyLimit, httpx::kInvalidJSONBody)) return;
  std::string person = gitPerson(r);
  if (person.empty()) return api::core::WriteJSONError(w, 409, kForPeople);
  // Must run before the reply is written, because it adds the cookie to the headers of this same
  // answer.
  auto url = beginGitOAuth(deps, w, r, body.provider, person, false);
  if (!url) return api::core::WriteJSONError(w, 400, url.error().message());
  json::Object out;
  out["url"] = *url;
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

// The app and the browser it opens do not share cookies, so no flight starts here. The ticket
// carries provider and person over to the browser, where handleGitOAuthGo starts the flight and
// sets the cookie.
void handleGitOAuthTicket(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  startBody body;
  if (!httpx::DecodeBody(w, r, body, kStartBodyLimit, httpx::kInvalidJSONBody)) return;
  std::string person = gitPerson(r);
  if (person.empty()) return api::core::WriteJSONError(w, 409, kForPeople);
  // Asked already now, so the app gets the reason in this reply and not only after the browser has
  // opened.
  if (!gitConnectFor(deps, r, body.provider, loadGitOAuthConfig(r), gitServers(r)).offered) {
    return api::core::WriteJSONError(
        w, 400, gitProviderName(body.provider) + " is not set up for Connect on this panel");
  }
  auto ticket = auth::RandomState();
  if (!ticket) return api::core::WriteJSONError(w, 500, ticket.error().message());
  Time at = gitNow(deps);
  {
    std::lock_guard lock(deps.signin->mu);
    purgeGitOAuthLocked(*deps.signin, at);
    if (deps.signin->tickets.size() >= kPendingLimit) {
      return api::core::WriteJSONError(w, 503, kTooMany);
    }
    deps.signin->tickets[*ticket] = gitOAuthTicket{body.provider, person, at};
  }
  json::Object out;
  out["path"] = std::string(kOAuthGoPath) + http::QueryEscape(*ticket);
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

// Reads no signed-in person from the request: the ticket alone says who is connecting, which is
// why it works once and for a short time.
void handleGitOAuthGo(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  std::string value = r.Query().Get("ticket");
  std::optional<gitOAuthTicket> ticket;
  {
    std::lock_guard lock(deps.signin->mu);
    if (auto it = deps.signin->tickets.find(value); it != deps.signin->tickets.end()) {
      ticket = std::move(it->second);
      // Removed under the same lock that found it, so two openings of one link cannot both start a
      // flight. An expired ticket is dropped here too.
      deps.signin->tickets.erase(it);
    }
  }
  if (ticket && !value.empty() && gitNow(deps) - ticket->createdAt <= kTicketLife) {
    auto url = beginGitOAuth(deps, w, r, ticket->provider, ticket->user, true);
    if (!url) return gitOAuthFinish(w, true, ticket->provider, &url.error());
    return redirectTo(w, *url);
  }
  // Without a ticket the provider is unknown, so it stays empty. The answer still goes to the app,
  // as this route serves only the phone.
  Error err{std::string(kLinkExpired)};
  gitOAuthFinish(w, true, "", &err);
}

// Ends a flight in a fixed order: take it out, check its age, compare the cookie, look for a
// refusal by the provider, and only then spend the code.
void handleGitOAuthCallback(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  const auto& q = r.Query();
  std::string state = q.Get("state");
  std::optional<gitOAuthFlight> flight;
  {
    std::lock_guard lock(deps.signin->mu);
    if (auto it = deps.signin->flights.find(state); it != deps.signin->flights.end()) {
      flight = std::move(it->second);
      // Taken out before any check, so a state works once. A callback that then fails on the
      // cookie has used up the flight too, and the person has to start again.
      deps.signin->flights.erase(it);
    }
  }
  expireFlightCookie(w);
  // Without a flight there is no telling whether it began on the phone, so this case closes at the
  // page.
  if (!flight || state.empty() || gitNow(deps) - flight->createdAt > kFlightLife) {
    Error err{std::string(kFlightExpired)};
    return gitOAuthFinish(w, false, "", &err);
  }
  auto cookie = r.CookieValue(kOAuthCookie);
  // Knowing the state is not enough: it must come from the browser that began the flight. Without
  // this check, opening someone else's callback address would finish their flight in the wrong
  // browser.
  if (!cookie || !ConstantTimeEqual(*cookie, state)) {
    Error err{std::string(kOtherBrowser)};
    return gitOAuthFinish(w, flight->phone, flight->provider, &err);
  }
  std::string name = gitProviderName(flight->provider);
  // Read only after the state and cookie have matched, so text from the address is shown only for
  // a real flight. A refusal here makes no token request and no audit entry.
  if (std::string e = q.Get("error"); !e.empty()) {
    std::string desc = q.Get("error_description");
    Error err{Sprintf("%s said: %s", name, desc.empty() ? e : desc)};
    return gitOAuthFinish(w, flight->phone, flight->provider, &err);
  }
  auto account = completeGitOAuth(deps, r, q.Get("code"), *flight);
  if (!account) {
    const auto* ep = gitEndpointOf(deps, flight->provider);
    // The endpoint can be null if the provider is not in the table, and the entry then has an
    // empty target.
    gitAuditAs(r, flight->user, "git.account.connect", ep ? ep->host : "", name, &account.error());
    return gitOAuthFinish(w, flight->phone, flight->provider, &account.error());
  }
  gitAuditAs(r, flight->user, "git.account.connect", account->Host, "as " + account->Login);
  gitOAuthFinish(w, flight->phone, flight->provider, nullptr);
}

// Replaces any hooks already in deps, so a caller that wants its own must set them afterwards.
void InstallGitSignIn(GitDeps& deps) {
  deps.connect_hook = gitConnectHook;
  deps.device_hook = gitDeviceHook;
  deps.refresh_hook = gitRefreshHook;
}

}  // namespace vl::modules::utilities::git
