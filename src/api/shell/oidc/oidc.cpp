/*
 * Signs a browser in through an OpenID Connect provider and ends with a panel session cookie. At
 * start-up, InitOIDC runs discovery and stores the settings and provider in SingleSignOn, which
 * both route handlers share. The login handler records a flight under a random state, sets that
 * state as a cookie and redirects to the provider. The callback matches query state to cookie,
 * consumes the flight, exchanges the code for claims, then resolves a role and persona before
 * creating the session. The mutex mu guards settings and provider, flights_mu guards the open
 * flights, and no code here holds both at once.
 */
#include "api/shell/oidc/oidc.h"

#include <mutex>

#include "api/core/config/cfg.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/with_deps.h"
#include "api/shell/signin/signin.h"
#include "auth/pkce.h"
#include "auth/session.h"
#include "auth/user_store.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/log.h"
#include "base/net.h"
#include "base/strings.h"

namespace vl::shell::oidc {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStateCookie = "vl_oidc_state";
constexpr std::string_view kNotConfigured = "OIDC SSO is not configured";
constexpr std::string_view kStartFailed = "failed to start login";
constexpr std::string_view kTooManyFlights =
    "too many sign-ins are in progress; try again in a few minutes";
constexpr std::string_view kStateMismatch = "state mismatch (possible CSRF)";
constexpr std::string_view kUnknownState = "unknown or expired login state";
constexpr std::string_view kMissing = "missing state or code";
constexpr std::string_view kSignInFailed = "sign-in failed";
constexpr std::string_view kNotAuthorized = "your account is not authorized for this panel";
constexpr std::string_view kBadEnvRoles =
    "your account has invalid environment roles; ask an administrator";
constexpr std::string_view kCreateFailed = "failed to create session";
constexpr std::string_view kDefaultScopes = "openid email profile";
// Keep in step with the cookie age of 600 seconds set in handleOIDCLogin: 10 min is the same span,
// so browser and table forget a sign-in together.
constexpr Duration kFlightLife = 10min;
// Covers the token and user-info requests together. Each has its own timeout, 10 s by default, so
// without this bound the two could hold a callback for about 20 s.
constexpr Duration kExchangeDeadline = 15s;
// Sign-in starts are open to anybody, so the table of open flights is bounded.
constexpr size_t kMaxFlights = 5000;

using Flight = SingleSignOn::Flight;

// Lets issuers that differ only in trailing slashes compare equal, and keeps the discovery path
// from getting a double slash: "a//" becomes "a".
std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// https, or http to a loopback host (a provider on this machine).
bool SafeAddress(std::string_view url) {
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  // Cut at the first delimiter before looking for '@', so that an '@' inside a path or query is
  // not taken for the end of the user part.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The host is what follows the last '@'. For "localhost@other:80" this leaves "other:80", so a
  // user name of "localhost" cannot pass for a loopback host.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host(rest);
  // Without a port the split gives nothing and host stays the whole of rest, which is why a
  // bracketed IPv6 host still has to lose its brackets below.
  if (auto hp = SplitHostPort(rest)) host = hp->first;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (ToLower(host) == "localhost") return true;
  auto ip = IP::Parse(host);
  // Unmap first, so that an IPv4 loopback address written in IPv6-mapped form counts as loopback
  // too.
  return ip && ip->Unmap().IsLoopback();
}

// Providers send a claim as one string or as a list, and both come out as a vector in the
// provider's order, which decides the match in ResolveRole and ResolvePersona. Members that are
// not strings are skipped; a missing claim gives an empty vector.
std::vector<std::string> ClaimValues(const json::Object& raw, const std::string& name) {
  std::vector<std::string> out;
  auto it = raw.find(name);
  if (it == raw.end()) return out;
  if (it->value().is_string()) {
    out.emplace_back(it->value().as_string());
  } else if (it->value().is_array()) {
    for (const auto& v : it->value().as_array()) {
      if (v.is_string()) out.emplace_back(v.as_string());
    }
  }
  return out;
}

// A missing claim and one of another type both give "", so a caller that must tell them apart has
// to check the type itself, as Exchange does for the token fields.
std::string StringClaim(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(it->value().as_string());
}

// Whether the provider says outright that the e-mail address is not verified.
bool EmailUnverified(const json::Object& raw) {
  // Only an outright false counts, as a boolean or as the text "false" in any letter case. A
  // missing claim or a value of another type does not block the sign-in.
  auto it = raw.find("email_verified");
  if (it == raw.end()) return false;
  if (it->value().is_bool()) return !it->value().as_bool();
  if (it->value().is_string()) return EqualFold(std::string_view(it->value().as_string()), "false");
  return false;
}

using Sec = const api::core::Security*;

// A positive max_age sets the cookie; callers clear it with an empty value and -1. Name and path
// must be the same in both cases, or the browser would treat them as two cookies.
void StateCookie(Sec sec, http::ResponseWriter& w, std::string value, int max_age) {
  http::Cookie c;
  c.name = std::string(kStateCookie);
  c.value = std::move(value);
  c.path = "/";
  c.http_only = true;
  if (max_age > 0) {
    c.secure = sec && sec->SecureCookies;
    // The provider returns the browser by a cross-site navigation. Lax still sends the cookie
    // then; Strict would withhold it and the callback would report a state mismatch.
    c.same_site = "Lax";
  }
  c.max_age = max_age;
  w.Header().Add("Set-Cookie", c.String());
}

void Redirect(http::ResponseWriter& w, std::string_view to) {
  w.Header().Set("Location", std::string(to));
  w.WriteHeader(302);
}

// Ends a failed callback: drops the state cookie and shows the message through the start page's
// query. Escaping is needed because the message can contain the provider's own error text.
void Fail302(Sec sec, http::ResponseWriter& w, std::string_view message) {
  StateCookie(sec, w, "", -1);
  Redirect(w, "/?sso_error=" + http::QueryEscape(message));
}

void handleOIDCLogin(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  // Keep held in scope for as long as sec is used, since sec is only a plain pointer into it.
  auto held = d.security();
  Sec sec = held.get();
  if (!oidcEnabled(*d.sso, sec)) return api::core::WriteJSONError(w, 404, kNotConfigured);
  auto pkce = auth::NewPKCE();
  auto state = auth::RandomState();
  if (!pkce || !state) return api::core::WriteJSONError(w, 500, kStartFailed);
  SingleSignOn& m = *d.sso;
  {
    std::lock_guard lock(m.flights_mu);
    Time now = Now();
    // Expired flights go before the size check, so that abandoned sign-ins do not count against
    // the limit. At 5000 live flights a new start gets 503, with no flight stored and no cookie
    // set.
    for (auto it = m.flights.begin(); it != m.flights.end();) {
      it = now - it->second.created > kFlightLife ? m.flights.erase(it) : std::next(it);
    }
    if (m.flights.size() >= kMaxFlights) {
      return api::core::WriteJSONError(w, 503, kTooManyFlights);
    }
    // The verifier stays on the server under the state; the browser carries only the state and the
    // challenge. The callback needs this entry to finish the exchange.
    m.flights[*state] = Flight{*pkce, now};
  }
  StateCookie(sec, w, *state, 600);
  std::string url;
  {
    std::lock_guard lock(m.mu);
    if (m.provider) url = m.provider->AuthCodeURL(*state, pkce->Verifier, pkce->Challenge);
  }
  Redirect(w, url);
}

void handleOIDCCallback(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  auto held = d.security();
  Sec sec = held.get();
  if (!oidcEnabled(*d.sso, sec)) return api::core::WriteJSONError(w, 404, kNotConfigured);
  const auto& q = r.Query();
  const std::string error = q.Get("error"), state = q.Get("state"), code = q.Get("code");
  if (!error.empty()) return Fail302(sec, w, "identity provider returned: " + error);
  if (state.empty() || code.empty()) return Fail302(sec, w, kMissing);
  auto cookie = r.CookieValue(kStateCookie);
  // Ties the callback to the browser that began the sign-in. It comes before the flight lookup, so
  // a request without the matching cookie cannot use up somebody else's flight.
  if (!cookie || *cookie != state) return Fail302(sec, w, kStateMismatch);

  SingleSignOn& m = *d.sso;
  std::optional<Flight> flight;
  {
    std::lock_guard lock(m.flights_mu);
    if (auto it = m.flights.find(state); it != m.flights.end()) {
      flight = it->second;
      // A state works once. Finding and erasing under one lock means that of two callbacks with
      // the same state, one gets the flight and the other is told the state is unknown.
      m.flights.erase(it);
    }
  }
  if (!flight) return Fail302(sec, w, kUnknownState);

  OIDCConfig cfg;
  std::shared_ptr<const OIDCProvider> provider;
  {
    // Copy under the lock and use the copies afterwards, so that the network exchange does not
    // hold mu and the shared pointer keeps the provider alive throughout.
    std::lock_guard lock(m.mu);
    cfg = m.cfg;
    provider = m.provider;
  }
  // The sign-in provider is the panel's own setting (config.json, saved with the reach of this
  // machine), not the signing-in caller's: the exchange goes there with the system's reach.
  auto [ctx, cancel] = Context::WithTimeout(Context::WithReach(r.ctx, true), kExchangeDeadline);
  auto claims = provider->Exchange(ctx, code, flight->pkce.Verifier, flight->pkce.Challenge);
  cancel();
  if (!claims) {
    api::core::AuditAccount(r, "-", "", "oidc.login", "", "", "error: " + claims.error().message());
    return Fail302(sec, w, kSignInFailed);
  }
  const std::string username = claims->Username();
  // A provider that says the address is unproven must not sign in under that address.
  if (EmailUnverified(claims->Raw)) {
    api::core::AuditAccount(r, username, "", "oidc.login", "", "email not verified", "denied");
    return Fail302(sec, w, kNotAuthorized);
  }
  auto role = ResolveRole(cfg, *claims);
  if (!role) {
    api::core::AuditAccount(r, username, "", "oidc.login", "", "no role mapping matched", "denied");
    return Fail302(sec, w, kNotAuthorized);
  }
  auth::Persona persona = ResolvePersona(cfg, *claims);

  if (!sec || !sec->Sessions) return Fail302(sec, w, kCreateFailed);
  auth::EnvRoles env_roles;
  if (sec->Users) {
    // A local account is optional here. When one has the same name, its environment roles apply to
    // this session; if they do not parse, the sign-in is refused instead of going on without them.
    if (auto local = sec->Users->Get(TrimSpace(username))) {
      auto parsed = auth::ParseEnvRoles(local->EnvRoles);
      if (!parsed) return Fail302(sec, w, kBadEnvRoles);
      env_roles = std::move(*parsed);
    }
  }
  auth::SessionStore& sessions = *sec->Sessions;
  const std::string role_name = auth::String(*role);
  if (api::core::SingleSessionEnabled && api::core::SingleSessionEnabled()) {
    // Read the other session before DeleteAll, as the audit entry names its user. DeleteAll in
    // turn must come before Create, or it would remove the new session as well.
    if (auto other = sessions.ActiveOther("")) {
      api::core::AuditAccount(r, username, role_name, "login.takeover", "",
                              "revoked active session of " + other->Username, "ok");
    }
    sessions.DeleteAll();
  }
  auto created = sessions.Create(username, *role, persona, env_roles, /*external=*/true);
  if (!created) return Fail302(sec, w, kCreateFailed);

  http::Cookie c;
  c.name = std::string(signin::kSessionCookie);
  c.value = created->Token;
  c.path = "/";
  c.http_only = true;
  c.secure = sec->SecureCookies;
  c.same_site = "Strict";
  // The cookie lasts as long as the store's longest session life, converted to whole seconds.
  c.max_age =
      static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(sessions.MaxTTL()).count());
  w.Header().Add("Set-Cookie", c.String());
  StateCookie(sec, w, "", -1);
  api::core::AuditAccount(r, username, role_name, "oidc.login", "", "", "ok");
  Redirect(w, "/");
}

}  // namespace

// The callback uses this name for the session, the audit log and the local account lookup, so
// changing the order changes which account a person matches. The result refers to a member and
// must not outlive the Claims.
const std::string& Claims::Username() const {
  if (!Email.empty()) return Email;
  if (!Name.empty()) return Name;
  return Subject;
}

// Values are tried in claim order, and one that is unmapped or maps to an invalid role name is
// passed over. With values "a", "b" and a map holding only "b", the role of "b" wins. If the
// default role does not parse either, the result is empty and the callback refuses the sign-in.
std::optional<auth::Role> ResolveRole(const OIDCConfig& cfg, const Claims& c) {
  if (!cfg.RoleClaim.empty() && !cfg.RoleMap.empty()) {
    for (const auto& v : ClaimValues(c.Raw, cfg.RoleClaim)) {
      auto it = cfg.RoleMap.find(v);
      if (it == cfg.RoleMap.end()) continue;
      if (auto role = auth::ParseRole(it->second)) return *role;
    }
  }
  if (auto role = auth::ParseRole(cfg.DefaultRole)) return *role;
  return std::nullopt;
}

// Works like ResolveRole, except that no match gives a default Persona and does not stop the
// sign-in.
auth::Persona ResolvePersona(const OIDCConfig& cfg, const Claims& c) {
  if (!cfg.PersonaClaim.empty() && !cfg.PersonaMap.empty()) {
    for (const auto& v : ClaimValues(c.Raw, cfg.PersonaClaim)) {
      auto it = cfg.PersonaMap.find(v);
      if (it == cfg.PersonaMap.end()) continue;
      if (auto p = auth::ParsePersona(it->second)) return *p;
    }
  }
  return auth::Persona();
}

Result<std::shared_ptr<const OIDCProvider>> NewOIDCProvider(const OIDCConfig& cfg,
                                                            Duration timeout) {
  if (cfg.Issuer.empty() || cfg.ClientID.empty() || cfg.RedirectURL.empty()) {
    return Fail("oidc requires issuer, clientId, and redirectUrl");
  }
  constexpr std::string_view kNeedTLS = "oidc issuer must use https";
  // Checked before any request goes out, because the endpoints used later are taken from what this
  // address answers.
  if (!SafeAddress(cfg.Issuer)) return Fail(std::string(kNeedTLS));
  http::ClientRequest req;
  req.ctx = Context::SystemReach();  // the panel's own sign-in setting
  req.url = TrimSlashes(cfg.Issuer) + "/.well-known/openid-configuration";
  req.timeout = timeout;
  req.header.Set("Accept", "application/json");
  auto resp = http::Do(req);
  if (!resp)
    return Fail(Error::WithCause("oidc discovery failed: " + resp.error().message(), resp.error()));
  if (resp->status != 200) return Fail(Sprintf("oidc discovery returned %d", resp->status));
  auto doc = json::Parse(resp->body);
  if (!doc || !doc->is_object()) {
    std::string why = doc ? "not a JSON object" : doc.error().message();
    return Fail("oidc discovery parse: " + why);
  }
  const json::Object& o = doc->as_object();
  auto p = std::shared_ptr<OIDCProvider>(new OIDCProvider());
  p->cfg_ = cfg;
  p->timeout_ = timeout;
  p->auth_url_ = StringClaim(o, "authorization_endpoint");
  p->token_url_ = StringClaim(o, "token_endpoint");
  p->userinfo_url_ = StringClaim(o, "userinfo_endpoint");
  p->issuer_ = StringClaim(o, "issuer");
  // Exchange compares the ID token's issuer with this value, so it falls back to the configured
  // issuer when the document names none.
  if (p->issuer_.empty()) p->issuer_ = cfg.Issuer;
  if (p->auth_url_.empty() || p->token_url_.empty()) {
    return Fail("oidc discovery missing endpoints");
  }
  // The token endpoint receives the code and any client secret, and the claims come from these two
  // addresses. User info is optional: an empty address passes, and Exchange then skips that
  // request.
  if (!SafeAddress(p->token_url_) ||
      (!p->userinfo_url_.empty() && !SafeAddress(p->userinfo_url_))) {
    return Fail(std::string(kNeedTLS));
  }
  // The fields are filled through a non-const pointer and handed out as const, so nothing changes
  // once other threads can see the provider.
  return std::shared_ptr<const OIDCProvider>(std::move(p));
}

std::string OIDCProvider::AuthCodeURL(std::string_view state, std::string_view verifier,
                                      std::string_view challenge) const {
  http::Values v;
  v.Set("client_id", cfg_.ClientID);
  v.Set("code_challenge", challenge);
  v.Set("code_challenge_method", "S256");
  v.Set("redirect_uri", cfg_.RedirectURL);
  v.Set("response_type", "code");
  v.Set("scope", cfg_.Scopes.empty() ? std::string(kDefaultScopes) : Join(cfg_.Scopes, " "));
  v.Set("state", state);
  return auth_url_ + "?" + v.Encode();
}

Result<Claims> OIDCProvider::Exchange(const Context& ctx, std::string_view code,
                                      std::string_view verifier, std::string_view challenge) const {
  http::Values form;
  form.Set("grant_type", "authorization_code");
  form.Set("code", code);
  // Must be the same redirect address that AuthCodeURL sent, as the provider compares the two.
  form.Set("redirect_uri", cfg_.RedirectURL);
  form.Set("client_id", cfg_.ClientID);
  if (!cfg_.ClientSecret.empty()) form.Set("client_secret", cfg_.ClientSecret);
  form.Set("code_verifier", verifier);
  http::ClientRequest req;
  req.method = "POST";
  req.url = token_url_;
  req.body = form.Encode();
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.header.Set("Accept", "application/json");
  req.timeout = timeout_;
  // The form carries the code, the verifier and perhaps the client secret; following a redirect
  // could pass them on to another address.
  req.max_redirects = 0;
  req.ctx = ctx;
  auto resp = http::Do(req);
  if (!resp) {
    return Fail(Error::WithCause("oidc token exchange: " + resp.error().message(), resp.error()));
  }
  if (resp->status != 200) {
    return Fail(
        Sprintf("oidc token exchange returned %d: %s", resp->status, TrimSpace(resp->body)));
  }
  auto tok = json::Parse(resp->body);
  if (!tok || !tok->is_object()) {
    return Fail("oidc token parse: " +
                (tok ? std::string("not a JSON object") : tok.error().message()));
  }
  const json::Object& t = tok->as_object();
  // StringClaim would turn a wrongly typed value into "", and a malformed id_token would then look
  // absent and skip the checks below. Failing here prevents that.
  for (auto key : {"access_token", "id_token", "token_type"}) {
    if (auto it = t.find(key); it != t.end() && !it->value().is_string()) {
      return Fail(Sprintf("oidc token parse: %s is not a string", key));
    }
  }
  Claims c;
  const std::string id_token = StringClaim(t, "id_token");
  // The ID token is optional. Without one, the claims have to come from the user-info answer, or
  // the last check in this method fails.
  if (!id_token.empty()) {
    auto claims = auth::parseIDTokenClaims(id_token);
    if (!claims) return Fail(claims.error().Wrap("oidc id_token"));
    if (TrimSlashes(StringClaim(*claims, "iss")) != TrimSlashes(issuer_)) {
      return Fail("oidc id_token: issuer does not match");
    }
    // The audience may be one string or a list. With client id "panel" and audience ["x",
    // "panel"], the first entry leaves this false and the second makes it true. A missing audience
    // fails.
    bool aud_ok = false;
    if (auto it = claims->find("aud"); it != claims->end()) {
      if (it->value().is_string()) aud_ok = it->value().as_string() == cfg_.ClientID;
      if (it->value().is_array()) {
        for (const auto& a : it->value().as_array()) {
          aud_ok |= a.is_string() && a.as_string() == cfg_.ClientID;
        }
      }
    }
    if (!aud_ok) return Fail("oidc id_token: audience does not include the client id");
    auto exp = claims->find("exp");
    if (exp == claims->end() || !exp->value().is_number() ||
        exp->value().to_number<double>() <= static_cast<double>(UnixSeconds(Now()))) {
      return Fail("oidc id_token: expired");
    }
    c.Raw = *claims;
    c.Subject = StringClaim(*claims, "sub");
    c.Email = StringClaim(*claims, "email");
    c.Name = StringClaim(*claims, "name");
  }
  const std::string access = StringClaim(t, "access_token");
  if (!userinfo_url_.empty() && !access.empty()) {
    http::ClientRequest ui;
    ui.url = userinfo_url_;
    ui.header.Set("Authorization", "Bearer " + access);
    ui.header.Set("Accept", "application/json");
    ui.timeout = timeout_;
    ui.ctx = ctx;
    // User info only adds to the claims. A failed request, another status or an unreadable body is
    // passed over, and the ID token's claims stand.
    if (auto got = http::Do(ui); got && got->status == 200) {
      if (auto info = json::Parse(got->body); info && info->is_object()) {
        const json::Object& u = info->as_object();
        // When the ID token named a subject, an answer with a different or missing one is dropped
        // whole, so that two people's claims are never mixed.
        if (c.Subject.empty() || StringClaim(u, "sub") == c.Subject) {
          // User-info values replace those of the ID token in Raw, which is where role, persona
          // and email_verified are later read.
          for (const auto& kv : u) c.Raw[kv.key()] = kv.value();
          for (auto [key, out] : {std::pair{"sub", &c.Subject}, std::pair{"email", &c.Email},
                                  std::pair{"name", &c.Name}}) {
            std::string v = StringClaim(u, key);
            // An empty or missing value keeps what the ID token gave, so a blank name does not
            // erase a known one.
            if (!v.empty()) *out = v;
          }
        }
      }
    }
  }
  // A name alone is not enough to identify a person.
  if (c.Subject.empty() && c.Email.empty()) return Fail("oidc: no subject/email in claims");
  return c;
}

OIDCConfig loadOIDCConfig() {
  OIDCConfig cfg;
  auto text = api::core::ReadConfigFile("config.json");
  // Each failure in this function gives default settings, where Enabled is false: a missing or
  // broken file leaves single sign-on off and does not stop the start.
  if (!text) return cfg;
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return cfg;
  auto it = doc->as_object().find("oidc");
  if (it == doc->as_object().end()) return cfg;
  // Returns a fresh object, not cfg, so that fields filled before the failure cannot end up in
  // use.
  if (!json::FromValue(it->value(), cfg)) return OIDCConfig{};
  return cfg;
}

void InitOIDC(SingleSignOn& m, const OIDCConfig& cfg) {
  {
    // Flights of an earlier provider can never complete.
    std::lock_guard flights(m.flights_mu);
    m.flights.clear();
  }
  std::lock_guard lock(m.mu);
  m.cfg = cfg;
  // Reset first, so that disabled settings or a failed discovery leave no provider; oidcEnabled is
  // then false and both routes answer 404. A failure is only logged, and discovery runs again only
  // when InitOIDC is called again.
  m.provider = nullptr;
  if (!cfg.Enabled) return;
  auto p = NewOIDCProvider(cfg);
  if (!p) {
    log::Printf("WARNING: OIDC SSO disabled: %v", p.error().message());
    return;
  }
  m.provider = *p;
  log::Printf("OIDC SSO enabled (issuer %s)", cfg.Issuer);
}

bool oidcEnabled(const SingleSignOn& m, const api::core::Security* sec) {
  // A true result also tells the caller that sec is not null.
  std::lock_guard lock(m.mu);
  if (!m.provider) return false;
  return sec && sec->Enabled;
}

void RegisterOIDCRoutes(http::ServeMux& mux, Deps deps) {
  // The handlers dereference sso unchecked, so a null one is replaced by an empty one, which reads
  // as not configured. This happens before the two registrations because both routes must share
  // one flights table.
  if (!deps.sso) deps.sso = std::make_shared<SingleSignOn>();
  mux.Handle("/api/auth/oidc/login", api::core::WithDeps(deps, handleOIDCLogin));
  mux.Handle("/api/auth/oidc/callback", api::core::WithDeps(deps, handleOIDCCallback));
}

}  // namespace vl::shell::oidc
