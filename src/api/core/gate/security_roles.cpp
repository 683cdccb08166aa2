/*
 * Judges operations against the caller already recorded on a request and turns a refusal into an
 * audit entry and a 403 reply. Nothing here authenticates: the checks read the session or API
 * token that the gate put on the request, so they must run after it. Handlers start at the Ensure
 * functions, which rest on the silent predicates RequestEnvAllowed, MachineReachAllowed and
 * RequestHasFeature. A request with neither session nor token fails EnsureRole while
 * authentication is on, yet passes the environment and feature checks, so those two do not replace
 * a role check.
 */
#include "api/core/gate/security_roles.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "api/core/config/target_env.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reach.h"
#include "api/core/gate/reply.h"

namespace vl::api::core {
namespace {

constexpr std::string_view kUndeterminable =
    "cannot determine which environment this request targets";

std::string RequiresText(std::string_view words, Role min) {
  return std::string(words) + " requires " + auth::String(min) + " role";
}

}  // namespace

bool ensureSessionRole(http::ResponseWriter& w, http::Request& r, const auth::Session* s,
                       Role min) {
  // Without a session there is no caller to name, so the 401 is not audited, unlike the two 403
  // refusals below.
  if (s == nullptr) {
    WriteJSONError(w, 401, "authentication required");
    return false;
  }
  auto eff = sessionEnvRole(r, s);
  if (!eff.determinable) {
    AuditDenied(r, s->Username, auth::String(s->Role),
                "cannot determine target environment for a scoped user");
    WriteJSONError(w, 403, kUndeterminable);
    return false;
  }
  if (eff.role >= min) return true;
  std::string detail = "requires role " + auth::String(min);
  // The suffix appears only when the environment changed the role. A deployer who is viewer on
  // prod and needs operator is audited as "requires role operator (restricted to viewer on this
  // environment)"; a plain viewer gets just "requires role operator".
  if (eff.role != s->Role) {
    detail += " (restricted to " + auth::String(eff.role) + " on this environment)";
  }
  AuditDenied(r, s->Username, auth::String(eff.role), detail);
  WriteJSONError(w, 403, "requires " + auth::String(min) + " role");
  return false;
}

void AuditRefusal(const http::Request& r, std::string_view detail) {
  auto [user, role] = RequestUser(r);
  AuditDenied(r, user, role, detail);
}

void RefuseRequest(http::ResponseWriter& w, const http::Request& r, std::string_view message,
                   std::string_view detail) {
  AuditRefusal(r, detail.empty() ? message : detail);
  WriteJSONError(w, 403, message);
}

void RefuseUnguarded(http::ResponseWriter& w, const http::Request& r, std::string_view message) {
  auto [user, role] = PresentedUser(r);
  AuditDenied(r, user, role, message);
  WriteJSONError(w, 403, message);
}

bool EnsureRole(http::ResponseWriter& w, http::Request& r, Role min, std::string_view words) {
  if (!AuthEnabled() && !AccountAuthInstalled()) return true;
  // Stays kNone when the request carries neither session nor token, so with authentication on such
  // a request fails any minimum from viewer up.
  Role role = Role::kNone;
  if (const auth::Session* s = SessionFrom(r)) {
    auto eff = sessionEnvRole(r, s);
    if (!eff.determinable) {
      RefuseRequest(w, r, kUndeterminable, "cannot determine target environment for a scoped user");
      return false;
    }
    role = eff.role;
  } else if (const auth::Token* t = TokenFrom(r)) {
    auto eff = tokenEnvRole(r, t);
    if (!eff.determinable) {
      RefuseRequest(w, r, kUndeterminable, "cannot determine target environment for a scoped user");
      return false;
    }
    role = eff.role;
  }
  if (role >= min) return true;
  auto [user, role_name] = RequestUser(r);
  AuditDenied(r, user, role_name, std::string(words) + " requires role " + auth::String(min));
  WriteJSONError(w, 403, RequiresText(words, min));
  return false;
}

bool RequestEnvAllowed(const http::Request& r, std::string_view env_id) {
  if (env_id.empty()) return true;
  if (const auth::Token* t = TokenFrom(r)) {
    // Two limits must both pass: the token's environment scope, then the roles it carries from its
    // creator. An empty role table sets no limit, so the second test is skipped for it.
    return t->AllowsEnv(env_id) && (t->EnvRoles.empty() || t->RoleFor(env_id) >= Role::kViewer);
  }
  if (const auth::Session* s = SessionFrom(r)) return s->RoleFor(env_id) >= Role::kViewer;
  return true;
}

auth::EnvRoles LoweredEnvRoles(const http::Request& r) {
  Role own = Role::kNone;
  const auth::EnvRoles* table = nullptr;
  if (const auth::Session* s = SessionFrom(r)) {
    own = s->Role;
    table = &s->EnvRoles;
  } else if (const auth::Token* t = TokenFrom(r)) {
    // A role name that does not parse counts as kNone. No role in the table is then lower, and the
    // result is empty.
    own = auth::ParseRole(t->Role).value_or(Role::kNone);
    table = &t->EnvRoles;
  }
  auth::EnvRoles out;
  if (table == nullptr) return out;
  for (const auto& [env, role] : *table) {
    // Strictly lower: for an admin with {a: viewer, b: admin} only a is returned.
    if (role < own) out.emplace(env, role);
  }
  return out;
}

bool EnsureEnvAllowed(http::ResponseWriter& w, http::Request& r, std::string_view env_id) {
  if (RequestEnvAllowed(r, env_id)) return true;
  std::string subject = CallerSubject(r);
  auto [user, role] = RequestUser(r);
  AuditDenied(r, user, role, subject + " not scoped to environment " + std::string(env_id));
  WriteJSONError(w, 403, subject + " is not scoped to environment " + std::string(env_id));
  return false;
}

bool EnsureEnvRole(http::ResponseWriter& w, http::Request& r, std::string_view env_id, Role min,
                   std::string_view words) {
  // Must come first: it answers and audits its own refusal, so returning here keeps a second reply
  // from being written.
  if (!EnsureEnvAllowed(w, r, env_id)) return false;
  std::string user;
  Role on_env = Role::kNone;
  if (const auth::Session* s = SessionFrom(r)) {
    user = s->Username;
    on_env = s->RoleFor(env_id);
  } else if (const auth::Token* t = TokenFrom(r); t != nullptr && !t->EnvRoles.empty()) {
    // A token's own role is checked by EnsureRole; only the roles it carries from its creator
    // are applied here.
    user = "token:" + t->Name;
    on_env = t->RoleFor(env_id);
  } else {
    return true;
  }
  if (on_env >= min) return true;
  AuditDenied(r, user, auth::String(on_env),
              std::string(words) + " requires role " + auth::String(min) + " (restricted to " +
                  auth::String(on_env) + " on this environment)");
  WriteJSONError(w, 403, RequiresText(words, min));
  return false;
}

namespace {

// The caller's role on the panel's own machine where per-environment roles apply to it, with
// the name the refusal gives it; nullopt where only its own role counts (checked by the gate).
std::optional<std::pair<std::string, Role>> roleOnThisMachine(const http::Request& r) {
  if (const auth::Session* s = SessionFrom(r)) {
    return std::pair{s->Username, s->RoleFor(kPanelHostEnv)};
  }
  if (const auth::Token* t = TokenFrom(r); t != nullptr && !t->EnvRoles.empty()) {
    return std::pair{"token:" + t->Name, t->RoleFor(kPanelHostEnv)};
  }
  return std::nullopt;
}

}  // namespace

bool MachineReachAllowed(const http::Request& r, Role min) {
  if (!RequestEnvAllowed(r, kPanelHostEnv)) return false;
  auto on_local = roleOnThisMachine(r);
  // The stricter minimum wins. On a route gated at operator, a call with min viewer still refuses
  // a session whose role on "local" is viewer, because max(viewer, operator) is operator.
  return !on_local || on_local->second >= std::max(min, GateMinRole(r));
}

bool EnsureMachineReach(http::ResponseWriter& w, http::Request& r, std::string_view via, Role min,
                        std::string_view words) {
  if (MachineReachAllowed(r, min)) return true;
  const std::string why = via.empty()
                              ? std::string("the environment points at this machine")
                              : "environment " + std::string(via) + " points at this machine";
  // MachineReachAllowed does not say which test failed, so the scope is asked again to choose the
  // text: a caller outside "local" hears about scope, one inside it about its role.
  if (!RequestEnvAllowed(r, kPanelHostEnv)) {
    std::string subject = CallerSubject(r);
    std::string scope = " scoped to environment " + std::string(kPanelHostEnv) + " (" + why + ")";
    auto [user, role] = RequestUser(r);
    AuditDenied(r, user, role, subject + " not" + scope);
    WriteJSONError(w, 403, subject + " is not" + scope);
    return false;
  }
  min = std::max(min, GateMinRole(r));
  // The optional holds a value here. The scope test passed, so MachineReachAllowed can only have
  // failed on a role that roleOnThisMachine returned.
  auto [user, on_local] = *roleOnThisMachine(r);
  AuditDenied(r, user, auth::String(on_local),
              std::string(words) + " requires role " + auth::String(min) + " (restricted to " +
                  auth::String(on_local) + " on environment " + std::string(kPanelHostEnv) + ": " +
                  why + ")");
  WriteJSONError(w, 403, RequiresText(words, min));
  return false;
}

bool RequestHasFeature(const http::Request& r, std::string_view feature) {
  const auth::Session* s = SessionFrom(r);
  if (s == nullptr) return true;
  // Tested before the persona, so an admin whose persona lacks the feature still has it.
  if (s->Role == Role::kAdmin) return true;
  return s->Persona.Allows(feature);
}

bool EnsureFeature(http::ResponseWriter& w, http::Request& r, std::string_view feature,
                   std::string_view words) {
  if (RequestHasFeature(r, feature)) return true;
  auto [user, role] = RequestUser(r);
  AuditDenied(r, user, role,
              std::string(words) + " requires persona feature " + std::string(feature));
  WriteJSONError(w, 403, std::string(words) + " is not included in your persona");
  return false;
}

}  // namespace vl::api::core
