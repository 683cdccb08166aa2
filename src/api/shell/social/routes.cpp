/*
 * Carries a social sign-in from the login link to a session, a link to an account, or a ticket for
 * the mobile app. The login handler stores a flight under a random state, puts that state in a
 * cookie and sends the browser to the provider. The callback takes the flight out again, checks it
 * against the cookie, exchanges the code for an identity and settles it on an account. Flights,
 * link waits and tickets live in the runtime's tables, which are read and changed under their
 * mutex and purged of old entries before each insert made here.
 */
#include <atomic>

#include "api/core/config/cfg.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/with_deps.h"
#include "api/shell/signin/signin.h"
#include "api/shell/social/internal.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace vl::shell::social {
namespace {

using namespace std::chrono_literals;

// The state cookie's max_age of 600 matches this life; change the two together, or one will
// outlast the other.
constexpr Duration kFlightLife = 600s;
// Matches the max_age of the cookie set by WriteLinkCookie.
constexpr Duration kWaitLife = 600s;
constexpr Duration kTicketLife = 120s;
constexpr Duration kNonceLife = 600s;
// Bounds the whole Exchange call, which may make a discovery request as well as the token request.
constexpr Duration kExchangeDeadline = 20s;
constexpr size_t kCallbackBody = 65536;

constexpr std::string_view kNotAvailable = "Social sign-in is not available on this panel.";
constexpr std::string_view kCouldNotStart = "Could not start the sign-in.";
constexpr std::string_view kTooMany =
    "Too many sign-ins are in progress; try again in a few minutes.";
constexpr std::string_view kUnreadable = "The sign-in response could not be read.";
constexpr std::string_view kExpired = "That sign-in has expired; start it again.";
constexpr std::string_view kOtherBrowser =
    "That sign-in did not start in this browser; start it again.";
constexpr std::string_view kCouldNotContinue = "Could not continue the sign-in.";
constexpr std::string_view kCouldNotFinish = "Could not finish the sign-in.";
constexpr std::string_view kBadRoles = "Your account's roles are not valid; ask an administrator.";
constexpr std::string_view kClosed =
    "There is no account on this panel for that sign-in. Ask an administrator to add you, or "
    "sign in with your password and link it from your profile.";

// Browsers follow a 302 with a GET, so this also works as the answer to a provider's POST
// callback.
void Redirect(http::ResponseWriter& w, std::string_view to) {
  w.Header().Set("Location", std::string(to));
  w.WriteHeader(302);
}

// Ties the flight to the browser that began it: the callback accepts a state only when this cookie
// holds the same value. Browsers take SameSite None only together with Secure, so the form_post
// case sets Secure whatever the panel's setting is. A plain redirect back is a top-level GET, for
// which Lax is enough.
void StateCookie(Sec sec, http::ResponseWriter& w, const std::string& state, bool form_post) {
  http::Cookie c;
  c.name = std::string(kStateCookie);
  c.value = state;
  c.path = std::string(kCookiePath);
  c.http_only = true;
  c.max_age = 600;
  if (form_post) {
    // The provider posts back from its own site: only SameSite None lets the cookie come along.
    c.secure = true;
    c.same_site = "None";
  } else {
    c.secure = sec && sec->SecureCookies;
    c.same_site = "Lax";
  }
  w.Header().Add("Set-Cookie", c.String());
}

std::string HostOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest);
}

// Finding and erasing happen under one lock, so of two callbacks with the same state only one gets
// the flight. `out` stays as it was when the state is unknown.
void flightTaken(Tables& t, const std::string& state, std::optional<socialFlight>& out) {
  std::lock_guard lock(t.mu);
  if (auto it = t.flights.find(state); it != t.flights.end()) {
    out = std::move(it->second);
    t.flights.erase(it);
  }
}

// Gives an empty text when the identity may register, else the message to show. A mode other than
// "anyone" or "domains", blank or misspelt included, counts as closed.
std::string registrationRefusal(const socialRegistration& reg, const SocialIdentity& id) {
  const std::string mode = ToLower(TrimSpace(reg.Mode));
  if (mode == "anyone") return "";
  if (mode == "domains") {
    if (!id.EmailVerified || id.Email.empty()) {
      return socialDisplayName(id.Provider) +
             " did not confirm your email address, which signing up here needs. Ask an "
             "administrator to add you.";
    }
    size_t at = id.Email.rfind('@');
    std::string domain = ToLower(at == std::string::npos ? id.Email : id.Email.substr(at + 1));
    for (const auto& d : reg.Domains) {
      std::string_view entry = TrimSpace(d);
      if (entry.starts_with("@")) entry.remove_prefix(1);
      std::string want = ToLower(entry);
      // Without the empty check, a blank entry or a lone "@" would admit an address that ends in
      // "@".
      if (!want.empty() && want == domain) return "";
    }
    return "Signing up here is open to some email domains, and " + domain +
           " is not one of them. Ask an administrator to add you.";
  }
  return std::string(kClosed);
}

// Registration can't hand out the admin role: a setting of admin, like one that does not parse,
// leaves the new account a viewer. A persona that does not parse leaves the default one.
std::pair<auth::Role, auth::Persona> registrationGrant(const socialRegistration& reg) {
  auth::Role role = auth::Role::kViewer;
  if (auto parsed = auth::ParseRole(TrimSpace(reg.Role)); parsed && *parsed != auth::Role::kAdmin) {
    role = *parsed;
  }
  auth::Persona persona;
  if (auto p = auth::ParsePersona(TrimSpace(reg.Persona))) persona = *p;
  return {role, persona};
}

// Decides what a proven identity leads to. A flight with linkTo only adds the identity to that
// account and starts no session; otherwise resolveSocialAccount picks the account, and its kind
// selects refusal, password confirmation or sign-in.
void socialSettle(const Deps& d, Sec sec, http::ResponseWriter& w, http::Request& r,
                  const std::string& key, const SocialIdentity& id, const socialFlight& flight,
                  const socialConfig& cfg) {
  const std::string display = socialDisplayName(key);
  if (!flight.linkTo.empty()) {
    auto linked = sec->Users->LinkIdentity(flight.linkTo, key, id.Subject, id.Email, Now());
    // Written before the result is checked, so failed links are audited too.
    api::core::AuditAccount(r, flight.linkTo, "", "social.link", key,
                            "from the profile: " + identityLabel(id),
                            linked ? "ok" : "error: " + linked.error().message());
    if (!linked) {
      return socialFinishError(w, r, "Could not link " + display + ": " + linked.error().message(),
                               flight);
    }
    return Redirect(w, "/?social_linked=" + http::QueryEscape(key));
  }
  Resolved res = resolveSocialAccount(sec, r, id, cfg);
  if (res.kind == 0) {
    api::core::AuditAccount(r, "-", "", "login." + key, "", identityLabel(id) + ": " + res.message,
                            "denied");
    return socialFinishError(w, r, res.message, flight);
  }
  // The account has a password, so the identity is parked with its flight until the link page
  // confirms it. Nothing is linked yet.
  if (res.kind == 4) {
    auto token = auth::RandomState();
    if (!token) return socialFinishError(w, r, kCouldNotContinue, flight);
    {
      Tables& t = d.runtime->tables;
      std::lock_guard lock(t.mu);
      Time now = d.clock->Now();
      // Purging comes before the size check, so expired waits don't use up places in the table.
      purgeSocialLocked(t, now);
      if (t.waits.size() >= kTableLimit) return socialFinishError(w, r, kTooMany, flight);
      socialLinkWait wait;
      wait.username = res.account->Username;
      wait.identity = auth::LinkedIdentity{key, id.Subject, id.Email, Time{}};
      wait.flight = flight;
      wait.createdAt = now;
      t.waits[*token] = std::move(wait);
    }
    WriteLinkCookie(sec, w, *token);
    return Redirect(w, "/api/auth/social/link?t=" + http::QueryEscape(*token));
  }
  // Kinds 1, 2 and 3 are left here, and each of them carries an account.
  socialFinishSignIn(d, sec, w, r, key, flight, *res.account);
}

// Fills the flight step by step, because socialFinishError reads it to choose where an error goes.
// The mobile challenge is therefore handled first: once it is set, later errors reach the app and
// not the web page.
void socialLoginHandler(const Deps& d, const std::string& key, http::ResponseWriter& w,
                        http::Request& r) {
  auto held = d.security();
  Sec sec = held.get();
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  const http::Values& q = r.Query();
  socialFlight flight;
  flight.provider = key;
  flight.remember = q.Get("remember") == "1";
  flight.createdAt = d.clock->Now();
  const std::string display = socialDisplayName(key);
  if (std::string mobile = q.Get("mobile"); !mobile.empty()) {
    // Answered with JSON rather than a redirect, as the flight has no usable challenge yet.
    if (!validCodeChallenge(mobile)) {
      return api::core::WriteJSONError(w, 400, "invalid code challenge");
    }
    flight.mobile = mobile;
  }
  if (!socialAvailable(sec) || (!flight.mobile.empty() && !sec->Devices)) {
    return socialFinishError(w, r, kNotAvailable, flight);
  }
  socialConfig cfg = loadSocialConfig(r);
  auto provider = d.runtime->providers.Get(key, cfg);
  if (!provider) {
    return socialFinishError(w, r, display + " sign-in is not set up on this panel.", flight);
  }
  if (std::string base = cfg.configuredBase(); !base.empty() && q.Get("moved") != "1") {
    std::string host = HostOf(base);
    if (!host.empty() && !EqualFold(host, r.host) &&
        !EqualFold(host, r.header.Get("X-Forwarded-Host"))) {
      http::Values moved = q;
      moved.Set("moved", "1");
      return Redirect(w, base + r.path + "?" + moved.Encode());
    }
  }
  // A link request from the app is ignored here, so linkTo and mobile are never both set by this
  // handler.
  if (q.Get("link") == "1" && flight.mobile.empty()) {
    auto session = browserSession(sec, r);
    // A provider's own session (single sign-on) stands for no local account to link to.
    if (!session || session->External) {
      return socialFinishError(w, r, "Sign in first, then link " + display + " from your profile.",
                               flight);
    }
    flight.linkTo = session->Username;
  }
  auto pkce = auth::NewPKCE();
  auto state = auth::RandomState();
  if (!pkce || !state) return socialFinishError(w, r, kCouldNotStart, flight);
  flight.pkce = *pkce;
  // Kept in the flight because OAuth wants the code exchange to repeat the redirect address that
  // the authorization request used.
  flight.redirect = cfg.baseURL(sec, r) + socialCallbackPath(key);
  // May run a discovery request, so it is called before the table lock is taken. The cause goes to
  // the log, and the browser gets a general message.
  auto url = provider->AuthURL(*state, flight.redirect, flight.pkce);
  if (!url) {
    log::Printf("social sign-in: %s: %v", key, url.error().message());
    return socialFinishError(w, r, "Could not reach " + display + "; try again in a moment.",
                             flight);
  }
  {
    Tables& t = d.runtime->tables;
    std::lock_guard lock(t.mu);
    purgeSocialLocked(t, d.clock->Now());
    if (t.flights.size() >= kTableLimit) return socialFinishError(w, r, kTooMany, flight);
    // Stored before the redirect is sent, so the flight is in place when the browser comes back.
    t.flights[*state] = flight;
  }
  StateCookie(sec, w, *state, provider->FormPost());
  Redirect(w, *url);
}

// The flight is taken out before the other checks, so a state is used up even when the sign-in
// then fails. Until a valid flight is found, errors are reported with an empty one and so go to
// the web sign-in page.
void socialCallbackHandler(const Deps& d, const std::string& key, http::ResponseWriter& w,
                           http::Request& r) {
  auto held = d.security();
  Sec sec = held.get();
  if (!api::core::AllowMethods(w, r, {"GET", "POST"})) return;
  http::Values params;
  if (r.method == "POST") {
    auto body = r.ReadAll(kCallbackBody);
    std::string err;
    if (body) params = http::ParseQuery(*body, &err);
    if (!body || !err.empty()) {
      ClearCookie(w, kStateCookie);
      return socialFinishError(w, r, kUnreadable, socialFlight{});
    }
  } else {
    params = r.Query();
  }
  const std::string state = params.Get("state");
  std::optional<socialFlight> flight;
  if (!state.empty()) flightTaken(d.runtime->tables, state, flight);
  ClearCookie(w, kStateCookie);
  // The age is checked again because purging happens only on inserts, so an old flight may still
  // be in the table. A flight of exactly 600 seconds passes. The provider check stops a state
  // issued for one provider from being used at another's callback.
  if (!flight || flight->provider != key || d.clock->Now() - flight->createdAt > kFlightLife) {
    return socialFinishError(w, r, kExpired, socialFlight{});
  }
  const std::string display = socialDisplayName(key);
  if (!socialAvailable(sec)) return socialFinishError(w, r, kNotAvailable, *flight);
  // ClearCookie above changed only the response; the request still holds the cookie the browser
  // sent.
  auto cookie = r.CookieValue(kStateCookie);
  if (!cookie || !ConstantTimeEqual(*cookie, state)) {
    return socialFinishError(w, r, kOtherBrowser, *flight);
  }
  if (std::string error = params.Get("error"); !error.empty()) {
    if (error == "access_denied" || error == "user_cancelled_authorize") {
      return socialFinishError(w, r, "Signing in with " + display + " was cancelled.", *flight);
    }
    // The error text comes from the request, so it is clipped before it goes into the redirect
    // address.
    return socialFinishError(w, r, display + " did not sign you in (" + Clip(error, 80) + ").",
                             *flight);
  }
  const std::string code = params.Get("code");
  if (code.empty())
    return socialFinishError(w, r, display + " sent no sign-in code back.", *flight);
  // Loaded afresh, since the provider may have been removed from the settings while the browser
  // was away.
  socialConfig cfg = loadSocialConfig(r);
  auto provider = d.runtime->providers.Get(key, cfg);
  if (!provider) {
    return socialFinishError(w, r, display + " sign-in is not set up on this panel.", *flight);
  }
  // The provider is the panel's own sign-in setting, not the caller's: the system's reach.
  auto [ctx, cancel] = Context::WithTimeout(Context::WithReach(r.ctx, true), kExchangeDeadline);
  auto id = provider->Exchange(ctx, code, flight->redirect, flight->pkce, params);
  cancel();
  if (!id) {
    // The detailed cause is kept for the audit log; the message to the browser only points there.
    api::core::AuditAccount(r, "-", "", "login." + key, "", "", "error: " + id.error().message());
    return socialFinishError(w, r,
                             "Signing in with " + display +
                                 " failed. Try again, or ask an administrator to check the "
                                 "panel's audit log.",
                             *flight);
  }
  socialSettle(d, sec, w, r, key, *id, *flight, cfg);
}

}  // namespace

// The caller must hold t.mu. Entries are dropped only when older than their life, so one of
// exactly that age stays. Nonces map straight to their creation time.
void purgeSocialLocked(Tables& t, Time now) {
  std::erase_if(t.flights, [&](const auto& kv) { return now - kv.second.createdAt > kFlightLife; });
  std::erase_if(t.waits, [&](const auto& kv) { return now - kv.second.createdAt > kWaitLife; });
  std::erase_if(t.tickets, [&](const auto& kv) { return now - kv.second.createdAt > kTicketLife; });
  std::erase_if(t.nonces, [&](const auto& kv) { return now - kv.second > kNonceLife; });
}

void ClearCookie(http::ResponseWriter& w, std::string_view name) {
  http::Cookie c;
  c.name = std::string(name);
  c.path = std::string(kCookiePath);
  // A negative max age makes the browser drop the cookie. The path has to equal the one it was set
  // with, or the browser would treat this as a different cookie.
  c.max_age = -1;
  w.Header().Add("Set-Cookie", c.String());
}

void WriteLinkCookie(Sec sec, http::ResponseWriter& w, const std::string& token) {
  http::Cookie c;
  c.name = std::string(kLinkCookie);
  c.value = token;
  c.path = std::string(kCookiePath);
  c.http_only = true;
  c.secure = sec && sec->SecureCookies;
  c.same_site = "Lax";
  c.max_age = 600;
  w.Header().Add("Set-Cookie", c.String());
}

std::string identityLabel(const SocialIdentity& id) {
  std::string label = socialDisplayName(id.Provider);
  if (!id.Email.empty()) {
    label += " " + id.Email;
    // The mark shows audit readers that the provider did not vouch for the address.
    if (!id.EmailVerified) label += " (unverified)";
  }
  return label;
}

std::optional<auth::Session> browserSession(Sec sec, const http::Request& r) {
  auto cookie = r.CookieValue(signin::kSessionCookie);
  if (!sec || !sec->Sessions || !cookie || cookie->empty()) return std::nullopt;
  return sec->Sessions->Get(*cookie);
}

// Tries the provider's subject first, then the email, then registration. Kind 0 is a refusal with
// its message, 1 an account already linked, 2 one linked just now, 3 a new account, and 4 an
// account whose password must be confirmed before linking. Only kind 0 comes without an account.
Resolved resolveSocialAccount(Sec sec, const http::Request& r, const SocialIdentity& id,
                              const socialConfig& cfg) {
  auth::UserStore& users = *sec->Users;
  const std::string display = socialDisplayName(id.Provider);
  if (auto u = users.FindByIdentity(id.Provider, id.Subject)) return {1, "", std::move(*u)};
  if (!id.Email.empty()) {
    if (auto u = users.FindByEmail(id.Email)) {
      // Addresses in users.json are typed in, never proven: only an account that has no
      // password to confirm with is linked on the provider's word alone.
      if (!u->PasswordHash.empty()) return {4, "", std::move(*u)};
      // Refused here rather than passed on to registration, which could create a second account
      // for the same address.
      if (!id.EmailVerified) {
        return {0,
                "An account here already uses " + id.Email +
                    ". Sign in the way you usually do, then link " + display +
                    " from your profile.",
                std::nullopt};
      }
      auto linked = users.LinkIdentity(u->Username, id.Provider, id.Subject, id.Email, Now());
      if (!linked) {
        return {0, "Could not link " + display + " to your account: " + linked.error().message(),
                std::nullopt};
      }
      api::core::AuditAccount(r, u->Username, u->Role, "social.link", id.Provider,
                              "automatic: " + display + " verified " + id.Email, "ok");
      // Read again because `u` was fetched before the link was added, and the account may have
      // been removed since.
      auto again = users.Get(u->Username);
      if (!again) return {0, "That account no longer exists.", std::nullopt};
      return {2, "", std::move(*again)};
    }
  }
  if (std::string refusal = registrationRefusal(cfg.Registration, id); !refusal.empty()) {
    return {0, refusal, std::nullopt};
  }
  auto [role, persona] = registrationGrant(cfg.Registration);
  // An unconfirmed email is left out of the first argument, but is still passed on beside the
  // subject as what the provider reported.
  auto created = users.CreateExternal(id.EmailVerified ? id.Email : "", id.Name, role, persona,
                                      id.Provider, id.Subject, id.Email, Time{});
  if (!created) {
    return {0, "Could not create your account: " + created.error().message(), std::nullopt};
  }
  api::core::AuditAccount(r, created->Username, created->Role, "social.register", id.Provider,
                          identityLabel(id), "ok");
  return {3, "", std::move(*created)};
}

// A mobile flight gets no session here: the app receives a short-lived code through its own
// address scheme, and the ticket under that code keeps the app's challenge. A browser flight
// starts a session and lands on the front page.
void socialFinishSignIn(const Deps& d, Sec sec, http::ResponseWriter& w, http::Request& r,
                        const std::string& key, const socialFlight& flight,
                        const auth::User& account) {
  if (!flight.mobile.empty()) {
    auto code = auth::RandomState();
    if (!code) return socialFinishError(w, r, kCouldNotFinish, flight);
    {
      Tables& t = d.runtime->tables;
      std::lock_guard lock(t.mu);
      Time now = d.clock->Now();
      purgeSocialLocked(t, now);
      if (t.tickets.size() >= kTableLimit) return socialFinishError(w, r, kTooMany, flight);
      t.tickets[*code] = socialTicket{account.Username, key, flight.mobile, now};
    }
    http::Values q;
    q.Set("code", *code);
    return Redirect(w, "vlmobile://auth?" + q.Encode());
  }
  auto role = auth::ParseRole(account.Role);
  auto persona = auth::ParsePersona(account.Persona);
  auto env = auth::ParseEnvRoles(account.EnvRoles);
  // A stored value that does not parse denies the sign-in instead of falling back to a default.
  // The environment roles are parsed only for this check.
  if (!role || !persona || !env) {
    api::core::AuditAccount(r, account.Username, "", "login." + key, "",
                            "invalid role, persona or environment roles", "denied");
    return socialFinishError(w, r, kBadRoles, flight);
  }
  // On false nothing more is written here, so the reply is left to startSession.
  if (signin::startSession(sec, w, r, account.Username, *role, *persona, flight.remember, true,
                           "login." + key)) {
    Redirect(w, "/");
  }
}

// Sends the message where the flight began: to the app, to the page that asked for a link
// (social_error), or to the sign-in page (sso_error). An empty flight takes the last way.
void socialFinishError(http::ResponseWriter& w, http::Request&, std::string_view message,
                       const socialFlight& flight) {
  if (!flight.mobile.empty()) {
    http::Values q;
    q.Set("error", message);
    return Redirect(w, "vlmobile://auth?" + q.Encode());
  }
  if (!flight.linkTo.empty()) return Redirect(w, "/?social_error=" + http::QueryEscape(message));
  Redirect(w, "/?sso_error=" + http::QueryEscape(message));
}

void RegisterSocialRoutes(http::ServeMux& mux, Deps deps) {
  using api::core::WithDeps;
  // Made once, before the handlers copy deps, so that they share one runtime. With a runtime each,
  // the callback would not find the flights that login stored.
  if (!deps.runtime) deps.runtime = std::make_shared<Runtime>(deps.providers, deps.apple_keys_url);
  for (const auto& key : ProviderKeys()) {
    mux.Handle("/api/auth/social/" + key + "/login",
               [deps, key](http::ResponseWriter& w, http::Request& r) {
                 socialLoginHandler(deps, key, w, r);
               });
    mux.Handle(socialCallbackPath(key), [deps, key](http::ResponseWriter& w, http::Request& r) {
      socialCallbackHandler(deps, key, w, r);
    });
  }
  // Needs no role, because someone confirming a link during sign-in has no session yet. The
  // identities and unlink routes act for a signed-in user and ask for at least viewer.
  mux.Handle("/api/auth/social/link", WithDeps(deps, handleSocialLinkConfirm));
  mux.Handle("/api/auth/social/identities",
             api::core::RequireRole(auth::Role::kViewer, WithDeps(deps, handleSocialIdentities)));
  mux.Handle("/api/auth/social/unlink",
             api::core::RequireRole(auth::Role::kViewer, WithDeps(deps, handleSocialUnlink)));
  mux.Handle("/api/mobile/social/complete", WithDeps(deps, handleMobileSocialComplete));
  mux.Handle("/api/mobile/social/apple/nonce", WithDeps(deps, handleMobileAppleNonce));
  mux.Handle("/api/mobile/social/apple", WithDeps(deps, handleMobileSocialApple));
}

}  // namespace vl::shell::social
