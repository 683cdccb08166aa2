#include "api/core/gate/security.h"

#include "api/core/config/target_env.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/client_addr.h"
#include "api/core/gate/device_auth.h"
#include "api/core/gate/gate_state.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "api/core/gate/token_admin.h"
#include "auth/user_store.h"
#include "base/strings.h"
#include "cfgstore/store.h"

namespace vl::api::core {
namespace {

constexpr std::string_view kSessionCookie = "vl_session";

// Request-scoped slots under types private to this file.
struct SessionSlot {
  auth::Session session;
};
struct TokenSlot {
  auth::Token token;
};
struct GateRoleSlot {
  Role min = Role::kNone;
};

// The gate marks nearly every request with its route's least role: the slots of the named
// roles live for the process and are handed out without an owner, so no request allocates one
// or moves a shared count.
std::shared_ptr<GateRoleSlot> GateRoleSlotOf(Role min) {
  static GateRoleSlot slots[] = {
      {Role::kNone}, {Role::kViewer}, {Role::kOperator}, {Role::kDeployer}, {Role::kAdmin}};
  auto i = static_cast<int64_t>(min);
  if (i < 0 || i >= static_cast<int64_t>(std::size(slots))) {
    return std::make_shared<GateRoleSlot>(GateRoleSlot{min});
  }
  return std::shared_ptr<GateRoleSlot>(std::shared_ptr<GateRoleSlot>(), &slots[i]);
}

GateState gateState;

// Bumped after each swap of the security record. Every request reads the record several times;
// through a copy kept per thread, renewed when the count moves, those reads touch no lock (the
// shared pointer's atomic load takes one, and every worker waited on it).
std::atomic<uint64_t> securityGeneration{1};

struct SecurityCache {
  uint64_t generation = 0;
  std::shared_ptr<const Security> security;
};

const std::shared_ptr<const Security>& CachedSecurity() {
  thread_local SecurityCache cache;
  uint64_t now = securityGeneration.load(std::memory_order_acquire);
  if (cache.generation != now) {
    cache.security = Gate().security.load();
    cache.generation = now;
  }
  return cache.security;
}

std::string DefaultBaseURL(const http::Request& r) {
  std::string scheme;
  std::string proto = r.header.Get("X-Forwarded-Proto");
  if (!proto.empty()) {
    scheme = ToLower(TrimSpace(proto.substr(0, proto.find(','))));
  } else {
    auto sec = CurrentSecurity();
    scheme = (r.tls || (sec && sec->SecureCookies)) ? "https" : "http";
  }
  return scheme + "://" + r.host;
}

bool DefaultSingleSession() {
  auto doc = cfgstore::DesktopStore().Read(Context::Background(), "config.json");
  if (!doc) return false;
  auto v = json::Parse(*doc);
  if (!v || !v->is_object()) return false;
  const json::Value* flag = v->get_object().if_contains("singleSession");
  return flag != nullptr && flag->is_bool() && flag->get_bool();
}

void RefuseHost(http::ResponseWriter& w, http::Request& r) {
  AuditDenied(r, "-", "",
              "request for a host this loopback panel does not serve (host: " +
                  truncateDetail(r.host, 200) + ")");
  WriteJSONError(w, 403,
                 "this panel answers only on localhost, its -addr host and the hosts of "
                 "VL_TRUSTED_ORIGINS; open it through one of those addresses");
}

void RefuseTokenRole(http::ResponseWriter& w, http::Request& r, const auth::Token& t,
                     std::string_view role_text, Role min) {
  AuditDenied(r, "token:" + t.Name, role_text, "requires role " + auth::String(min));
  WriteJSONError(w, 403, "requires " + auth::String(min) + " role");
}

// A local token is checked like a session: on the environment the request targets, through
// the per-environment roles it was created with.
bool EnsureTokenRole(http::ResponseWriter& w, http::Request& r, const auth::Token& t, Role min) {
  auto eff = tokenEnvRole(r, &t);
  if (!eff.determinable) {
    AuditDenied(r, "token:" + t.Name, t.Role,
                "cannot determine target environment for a scoped user");
    WriteJSONError(w, 403, "cannot determine which environment this request targets");
    return false;
  }
  if (eff.role >= min) return true;
  Role own = auth::ParseRole(t.Role).value_or(Role::kNone);
  if (eff.role == own) {
    RefuseTokenRole(w, r, t, t.Role, min);
    return false;
  }
  AuditDenied(r, "token:" + t.Name, auth::String(eff.role),
              "requires role " + auth::String(min) + " (restricted to " + auth::String(eff.role) +
                  " on this environment)");
  WriteJSONError(w, 403, "requires " + auth::String(min) + " role");
  return false;
}

bool IsWebSocketUpgrade(const http::Request& r) {
  return EqualFoldASCII(r.header.Get("Upgrade"), "websocket");
}

// A socket opened with the session cookie must come from a page of this panel. Browsers always
// send Origin on an upgrade, so one without it (a foreign Referer at most) is not let through.
bool UpgradeOriginAllowed(const http::Request& r) {
  std::string origin = r.header.Get("Origin");
  return !origin.empty() && originMatchesHost(origin, r.host);
}

// `message` is the answer's sentence; the audit entry is the same for every origin refusal.
void RefuseCrossOrigin(http::ResponseWriter& w, http::Request& r,
                       std::string_view message = "cross-origin request rejected") {
  std::string seen = r.header.Get("Origin") + r.header.Get("Referer");
  AuditDenied(r, "-", "",
              "cross-origin request blocked (origin: " + truncateDetail(seen, 200) + ")");
  WriteJSONError(w, 403, message);
}

bool RoleAtLeast(std::string_view role_text, Role min) {
  auto role = auth::ParseRole(role_text);
  return role && *role >= min;
}

}  // namespace

std::function<std::string(const http::Request& r)> RequestBaseURL = DefaultBaseURL;
std::function<bool()> SingleSessionEnabled = DefaultSingleSession;

GateState& Gate() { return gateState; }

void InitSecurity(std::shared_ptr<const Security> s) {
  if (s && s->Users && s->Sessions)
    s->Sessions->SetUserLookup(auth::LiveUserLookup(s->Users), auth::LiveUserGeneration(s->Users));
  Gate().security.store(std::move(s));
  securityGeneration.fetch_add(1, std::memory_order_acq_rel);
}

std::shared_ptr<const Security> CurrentSecurity() { return CachedSecurity(); }

const Security* CurrentSecurityView() { return CachedSecurity().get(); }

bool AuthEnabled() {
  const auto& s = CachedSecurity();
  return s && s->Enabled;
}

void SetAccountTokens(AccountTokenCheck check) { Gate().account_tokens = std::move(check); }

void SetAccountAuth(AccountLookup lookup) {
  Gate().account_auth = std::move(lookup);
  if (Gate().account_auth) SetSaaSMode(true);
}
bool AccountAuthInstalled() { return static_cast<bool>(Gate().account_auth); }

// ---- Request values -------------------------------------------------------------------------

const auth::Session* SessionFrom(const http::Request& r) {
  auto slot = r.GetValue<SessionSlot>();
  return slot ? &slot->session : nullptr;
}

const auth::Token* TokenFrom(const http::Request& r) {
  auto slot = r.GetValue<TokenSlot>();
  return slot ? &slot->token : nullptr;
}

http::Request& RequestWithToken(http::Request& r, auth::Token token) {
  r.SetValue(std::make_shared<TokenSlot>(TokenSlot{std::move(token)}));
  return r;
}

Role GateMinRole(const http::Request& r) {
  auto slot = r.GetValue<GateRoleSlot>();
  return slot ? slot->min : Role::kNone;
}

http::Request& RequestWithSession(http::Request& r, auth::Session session) {
  r.SetValue(std::make_shared<SessionSlot>(SessionSlot{std::move(session)}));
  return r;
}

std::optional<std::string> bearerSecret(const http::Request& r) {
  std::string_view h = r.header.GetView("Authorization");
  if (h.size() <= 6 || !h.starts_with("Bearer ")) return std::nullopt;
  return std::string(TrimSpace(h.substr(7)));
}

std::optional<std::pair<auth::Token, WorkspaceAccount>> AccountToken(const http::Request& r) {
  const auto& check = Gate().account_tokens;
  if (!check) return std::nullopt;
  auto secret = bearerSecret(r);
  if (!secret) return std::nullopt;
  return check(r.ctx, *secret);
}

std::optional<AccountSessionResult> AccountSession(const http::Request& r) {
  const auto& lookup = Gate().account_auth;
  if (!lookup) return std::nullopt;
  auto account = lookup(r);
  if (!account) return std::nullopt;
  auto role = auth::ParseRole(account->Role);
  auto persona = auth::ParsePersona(account->Persona);
  auto env_roles = auth::ParseEnvRoles(account->EnvRoles);
  if (!role || !persona || !env_roles) return std::nullopt;
  AccountSessionResult out;
  out.session.Username = account->Username;
  out.session.Role = *role;
  out.session.Persona = *persona;
  out.session.EnvRoles = *env_roles;
  out.tenant_id = account->TenantID;
  out.tenant_slug = account->TenantSlug;
  out.data_path = account->DataPath;
  return out;
}

std::pair<std::string, std::string> RequestUser(const http::Request& r) {
  if (const auth::Session* s = SessionFrom(r)) return {s->Username, auth::String(s->Role)};
  if (const auth::Token* t = TokenFrom(r)) return {"token:" + t->Name, t->Role};
  if (AuthEnabled() || AccountAuthInstalled()) return {"", ""};
  return {"local", "admin"};
}

std::pair<std::string, std::string> PresentedUser(const http::Request& r) {
  if (SessionFrom(r) != nullptr || TokenFrom(r) != nullptr) return RequestUser(r);
  if (!AuthEnabled() && !AccountAuthInstalled()) return RequestUser(r);
  if (auto account = AccountSession(r)) {
    return {account->session.Username, auth::String(account->session.Role)};
  }
  if (auto cookie = r.CookieValue(kSessionCookie)) {
    auto sec = CurrentSecurity();
    if (auto s = sec && sec->Sessions ? sec->Sessions->Get(*cookie) : std::nullopt) {
      return {s->Username, auth::String(s->Role)};
    }
  }
  return {"-", ""};
}

// ---- The gate -------------------------------------------------------------------------------

void CarryCallerReach(http::Request& r, Role min) {
  // In workspace mode the panel's host belongs to no workspace, unless this install lets its
  // workspaces reach internal addresses at all.
  const bool here = !WorkspaceHoldsPanelHost() && MachineReachAllowed(r, min);
  r.ctx = Context::WithReach(r.ctx, here);
}

http::Handler RequireServedHost(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!HostAllowed(r)) return RefuseHost(w, r);
    next(w, r);
  };
}

http::Handler RequireRole(Role min, http::Handler next) {
  return [min, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!HostAllowed(r)) return RefuseHost(w, r);
    // Kept for the checks a handler makes on another environment than the one the gate saw.
    if (min > GateMinRole(r)) r.SetValue(GateRoleSlotOf(min));

    // A body larger than the server reads ahead is held until the caller is known (see
    // Request::HoldBody): each branch below admits it once the caller is identified, before
    // the role check, which may read the body for the environment it names.

    // 1. A paired phone is handled completely by its own path.
    if (auto secret = presentedDeviceSecret(r)) return serveAsDevice(w, r, *secret, min, next);

    // 2. API tokens.
    if (SaaSMode()) {
      if (auto found = AccountToken(r)) {
        const auto& [token, account] = *found;
        r.AdmitBody();
        if (!RoleAtLeast(account.Role, min)) return RefuseTokenRole(w, r, token, account.Role, min);
        RequestWithTenant(r, Tenant{account.TenantID, account.TenantSlug, account.DataPath});
        // Checked like a single-host token on the target environment; its environment list
        // reaches the handlers' checks through the request's token.
        if (!EnsureTokenRole(w, r, token, min)) return;
        RequestWithToken(r, token);
        CarryCallerReach(r, min);
        return next(w, r);
      }
    } else if (const Security* sec = CurrentSecurityView(); sec && sec->Tokens) {
      // The token store is of the auth layer, which never asks for the record: `sec` lasts.
      if (auto secret = bearerSecret(r)) {
        if (auto token = sec->Tokens->Verify(*secret)) {
          r.AdmitBody();
          if (!EnsureTokenRole(w, r, *token, min)) return;
          RequestWithToken(r, std::move(*token));
          CarryCallerReach(r, min);
          return next(w, r);
        }
      }
    }

    // 3. Browsers may change state only from the panel's own pages.
    if (!CheckOrigin(r)) return RefuseCrossOrigin(w, r);
    bool cookie_auth = (AccountAuthInstalled() || AuthEnabled()) && r.header.Has("Cookie");
    if (cookie_auth && IsWebSocketUpgrade(r) && !UpgradeOriginAllowed(r)) {
      // Worded as the socket routes refuse a foreign page themselves.
      return RefuseCrossOrigin(w, r, "cross-origin websocket rejected");
    }

    // 4. Workspace accounts.
    if (AccountAuthInstalled()) {
      auto account = AccountSession(r);
      if (!account) return WriteJSONError(w, 401, "sign in to your workspace");
      r.AdmitBody();
      RequestWithTenant(r, Tenant{account->tenant_id, account->tenant_slug, account->data_path});
      if (!ensureSessionRole(w, r, &account->session, min)) return;
      RequestWithSession(r, std::move(account->session));
      CarryCallerReach(r, min);
      return next(w, r);
    }

    // 5. The session cookie.
    if (AuthEnabled()) {
      auto cookie = r.CookieValue(kSessionCookie);
      if (!cookie) return WriteJSONError(w, 401, "authentication required");
      const Security* sec = CurrentSecurityView();  // the session store never asks for it
      auto session = sec && sec->Sessions ? sec->Sessions->Get(*cookie) : std::nullopt;
      if (!session) return WriteJSONError(w, 401, "session expired");
      r.AdmitBody();
      if (!ensureSessionRole(w, r, &*session, min)) return;
      RequestWithSession(r, std::move(*session));
      CarryCallerReach(r, min);
      return next(w, r);
    }

    // 6. Authentication off: the local admin.
    r.AdmitBody();
    CarryCallerReach(r, min);
    next(w, r);
  };
}

http::Handler ActsOnEnvironment(std::string env_id, http::Handler next) {
  return [env_id = std::move(env_id), next = std::move(next)](http::ResponseWriter& w,
                                                              http::Request& r) {
    FixTargetEnv(r, env_id);
    next(w, r);
  };
}

http::Handler RequireFeature(std::string feature, http::Handler next) {
  return [feature = std::move(feature), next = std::move(next)](http::ResponseWriter& w,
                                                                http::Request& r) {
    if (!EnsureFeature(w, r, feature, "this action")) return;
    next(w, r);
  };
}

http::Handler ProtectDBClient(http::Handler service) {
  return RequireRole(Role::kOperator, RequireFeature("db.read", std::move(service)));
}

std::pair<bool, bool> DBClientGuard(const http::Request& r) {
  return {RequestHasFeature(r, "db.read"), RequestHasFeature(r, "db.write")};
}

void SetWorkspaceTokens(std::shared_ptr<TokenAdmin> admin) {
  Gate().workspace_tokens = std::move(admin);
}
std::shared_ptr<TokenAdmin> WorkspaceTokens() { return Gate().workspace_tokens; }

}  // namespace vl::api::core
