/*
 * Checks a password sign-in, opens the session behind it and closes it again on sign-out.
 * handleLogin runs from the cheap refusals through the limiter and the password check to
 * startSession, which settles conflicts with other sessions, creates the new one and adds its
 * cookie. That order matters: a failed step answers the request itself and returns, so later steps
 * can rely on the earlier ones. Both handlers take the security record once and use that same
 * record until they return.
 */
#include "api/shell/signin/signin.h"

#include <set>

#include "api/core/gate/audit_log.h"
#include "api/core/gate/client_addr.h"
#include "api/core/gate/login_limiter.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/with_deps.h"
#include "auth/session.h"
#include "auth/user_store.h"
#include "base/format.h"
#include "base/json/json.h"

namespace vl::shell::signin {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCrossOrigin = "cross-origin request rejected";
constexpr std::string_view kAuthNotEnabled = "authentication is not enabled on this server";
constexpr std::string_view kTooManyAttempts = "too many failed attempts; try again later";
constexpr std::string_view kBadCredentials = "invalid username or password";
constexpr std::string_view kBadEnvRoles =
    "your account has invalid environment roles; ask an administrator";
constexpr std::string_view kCreateFailed = "failed to create session";
constexpr std::string_view kInUseFormat = "The panel is in use by %s (last active %d min ago).";

constexpr size_t kLoginBodyLimit = 1 << 20;
// The session store's maximum lifetime of a remember-me session.
constexpr Duration kRememberMaxTTL = 30 * 24h;

struct LoginRequest {
  std::string Username;
  std::string Password;
  bool Force = false;
  bool Remember = false;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(
        Field("username", &LoginRequest::Username), Field("password", &LoginRequest::Password),
        Field("force", &LoginRequest::Force), Field("remember", &LoginRequest::Remember));
  }
};

// The idle time is told by the session store's own clock, the one that stamped LastSeen.
void WriteInUse(http::ResponseWriter& w, const auth::SessionStore& sessions,
                const auth::Session& other) {
  // The cast drops the part of a minute: 3 minutes 10 seconds gives 3, and 59 seconds gives 0.
  auto idle =
      std::chrono::duration_cast<std::chrono::minutes>(sessions.clock().Now() - other.LastSeen);
  // A LastSeen later than the clock's present reading would give a negative count; it is shown as
  // 0.
  int64_t minutes = std::max<int64_t>(0, idle.count());
  json::Object o;
  o["error"] = Sprintf(kInUseFormat, other.Username, minutes);
  o["inUseBy"] = other.Username;
  o["idleMinutes"] = minutes;
  api::core::WritePlainJSON(w, 409, o);
}

// Ends every session but `keep`. A session restored from the remembered-session file carries
// no token and can only be ended together with all others; then `keep` goes too and a fresh
// session of the same account takes its place.
Result<auth::Session> EndOtherSessions(auth::SessionStore& store, auth::Session keep) {
  // Remembers the tokens already deleted. If ActiveOther names one of them again, the deletion had
  // no effect and the loop would not end, so that case also falls back to ending everything.
  std::set<std::string> ended;
  while (auto other = store.ActiveOther(keep.Token)) {
    if (other->Token.empty() || !ended.insert(other->Token).second) {
      store.DeleteAll();
      return store.Create(keep.Username, keep.Role, keep.Persona, keep.EnvRoles);
    }
    store.Delete(other->Token);
  }
  return keep;
}

void SetSessionCookie(http::ResponseWriter& w, const api::core::Security& sec, std::string token,
                      Duration lifetime) {
  http::Cookie c;
  c.name = std::string(kSessionCookie);
  c.value = std::move(token);
  c.path = "/";
  c.http_only = true;
  c.secure = sec.SecureCookies;
  c.same_site = "Strict";
  // Max-Age is in seconds: 12 hours become 43200, 30 days 2592000.
  c.max_age = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(lifetime).count());
  w.Header().Add("Set-Cookie", c.String());
}

void ClearSessionCookie(http::ResponseWriter& w) {
  http::Cookie c;
  c.name = std::string(kSessionCookie);
  // A browser matches cookies by name and path, so both must be those of SetSessionCookie for this
  // one to replace it.
  c.path = "/";
  c.http_only = true;
  c.max_age = -1;
  w.Header().Add("Set-Cookie", c.String());
}

}  // namespace

bool startSession(const api::core::Security* sec, http::ResponseWriter& w, http::Request& r,
                  const std::string& username, auth::Role role, const auth::Persona& persona,
                  bool remember, bool force, std::string_view action) {
  if (!sec || !sec->Sessions) {
    api::core::WriteJSONError(w, 500, kCreateFailed);
    return false;
  }
  auth::SessionStore& sessions = *sec->Sessions;
  const std::string role_name = auth::String(role);

  // Single-session rule: another live session (the same user's other browser included) either
  // refuses this sign-in or, when forced, is ended below.
  const bool single = api::core::SingleSessionEnabled && api::core::SingleSessionEnabled();
  std::optional<auth::Session> displaced;
  if (single) {
    // The browser's own session is no conflict. Without a cookie the token is empty and excludes
    // nothing, so any live session counts as another.
    std::string own = r.CookieValue(kSessionCookie).value_or("");
    displaced = sessions.ActiveOther(own);
    if (displaced && !force) {
      api::core::AuditAccount(r, username, role_name, action, "",
                              "single-session: panel in use by " + displaced->Username, "denied");
      WriteInUse(w, sessions, *displaced);
      return false;
    }
  }

  auth::EnvRoles env_roles;
  if (sec->Users) {
    if (auto user = sec->Users->Get(username)) {
      auto parsed = auth::ParseEnvRoles(user->EnvRoles);
      // Unreadable roles refuse the sign-in: going on without them would give the account its full
      // role where a lower one was meant to apply.
      if (!parsed) {
        api::core::AuditAccount(r, username, "", action, "",
                                "invalid environment roles: " + parsed.error().message(), "denied");
        api::core::WriteJSONError(w, 403, kBadEnvRoles);
        return false;
      }
      env_roles = std::move(*parsed);
    }
  }

  auto created = sessions.Create(username, role, persona, env_roles);
  if (!created) {
    api::core::WriteJSONError(w, 500, kCreateFailed);
    return false;
  }
  // Everyone else is signed out only now that the new session exists, so a failed sign-in
  // never leaves the panel without any.
  if (single) {
    // May hand back a different session than the one just created, so the token is read from
    // created only after this.
    created = EndOtherSessions(sessions, std::move(*created));
    if (!created) {
      api::core::WriteJSONError(w, 500, kCreateFailed);
      return false;
    }
    // displaced was copied before the deletions, so its name is still known. When the browser's
    // own old session was the one ended, displaced is empty and no takeover is logged.
    if (displaced) {
      api::core::AuditAccount(r, username, role_name, "login.takeover", "",
                              "revoked active session of " + displaced->Username, "ok");
    }
  }

  Duration lifetime = sessions.MaxTTL();
  if (remember) {
    // Marked this late because EndOtherSessions may have replaced the session; a mark on the first
    // token would be lost.
    sessions.MarkRemember(created->Token);
    lifetime = kRememberMaxTTL;
  }
  SetSessionCookie(w, *sec, created->Token, lifetime);
  api::core::AuditAccount(r, username, role_name, action, "", "", "ok");
  return true;
}

void handleLogin(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  if (!api::core::CheckOrigin(r)) return api::core::WriteJSONError(w, 403, kCrossOrigin);
  auto sec = deps.security();
  if (!sec || !sec->Enabled) return api::core::WriteJSONError(w, 400, kAuthNotEnabled);

  // A blocked address is refused before the body is read, and the attempt is not counted.
  const std::string key = api::core::ClientIP(r);
  api::core::LoginLimiter& limiter = api::core::SignInLimiter();
  if (limiter.Blocked(key)) {
    api::core::AuditAccount(r, "-", "", "login", "", "rate limited", "denied");
    return api::core::WriteJSONError(w, 429, kTooManyAttempts);
  }

  LoginRequest req;
  if (!httpx::DecodeBody(w, r, req, kLoginBodyLimit)) return;

  std::optional<auth::UserStore::SignIn> signed_in;
  // Without a user store signed_in stays empty and the request takes the wrong-password path.
  if (sec->Users) signed_in = sec->Users->Authenticate(req.Username, req.Password);
  // Successes are recorded too, since one clears the failures counted so far. It must come before
  // the early return below, or wrong passwords would go uncounted.
  limiter.Record(key, req.Username, signed_in.has_value());
  if (!signed_in) {
    api::core::AuditAccount(r, req.Username, "", "login", "", "", "failed");
    return api::core::WriteJSONError(w, 401, kBadCredentials);
  }

  // The name is the stored one, not the one typed: signing in as ADA opens a session for ada.
  if (!startSession(sec.get(), w, r, signed_in->username, signed_in->role, signed_in->persona,
                    req.Remember, req.Force, "login")) {
    return;
  }
  json::Object o;
  o["username"] = signed_in->username;
  o["role"] = auth::String(signed_in->role);
  api::core::WriteJSON(w, 200, json::Value(std::move(o)));
}

void handleLogout(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  if (!api::core::CheckOrigin(r)) return api::core::WriteJSONError(w, 403, kCrossOrigin);
  auto sec = deps.security();
  auto token = r.CookieValue(kSessionCookie);
  if (sec && sec->Enabled && sec->Sessions && token) {
    // Looked up before the deletion, which would take the name and role needed for the entry. A
    // token that opens nothing is not logged.
    if (auto s = sec->Sessions->Get(*token)) {
      api::core::AuditAccount(r, s->Username, auth::String(s->Role), "logout", "", "", "ok");
    }
    sec->Sessions->Delete(*token);
  }
  // Reached whether or not a session was found, so a stale cookie is dropped too.
  ClearSessionCookie(w);
  w.WriteHeader(200);
}

void RegisterAuthRoutes(http::ServeMux& mux, Deps deps) {
  using api::core::WithDeps;
  mux.Handle("/api/login", WithDeps(deps, handleLogin));
  mux.Handle("/api/logout", WithDeps(deps, handleLogout));
  mux.Handle("/api/session", WithDeps(deps, handleSession));
}

}  // namespace vl::shell::signin
