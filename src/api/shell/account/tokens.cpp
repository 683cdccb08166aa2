#include "api/shell/account/tokens.h"

#include <algorithm>
#include <limits>
#include <set>

#include "api/core/gate/audit_log.h"
#include "api/core/gate/reach.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "api/core/gate/token_admin.h"
#include "api/core/with_deps.h"
#include "auth/token.h"
#include "base/format.h"
#include "base/json/json.h"
#include "base/strings.h"

namespace vl::shell::account {
namespace {

using namespace std::chrono_literals;
using api::core::CallerLimited;
using api::core::CallerSubject;

constexpr std::string_view kNoStore =
    "token store is not initialized (enable authentication first)";
constexpr std::string_view kNoStoreRevoke = "token store is not initialized";
constexpr std::string_view kTTLTooLarge =
    "ttlDays %d is too large: the expiry cannot be represented";
// A revocation whose file could not be written did not happen: the token is still in the store
// and in the file, and still lets its holder in.
constexpr std::string_view kRevokeNotWritten = "could not revoke the token: %v; it still works";
constexpr std::string_view kUnscopedFromScoped =
    "a token scoped to environments can only create tokens scoped to some of them";

// A caller administers only the tokens within its own reach (what it could have created).
constexpr std::string_view kRevokeBeyond = "%s cannot revoke token %q: %s";
constexpr std::string_view kCreateBeyond = "%s cannot create this token: %s";
constexpr std::string_view kListFailed = "could not list tokens";

constexpr size_t kBodyLimit = 1 << 20;

// A token as the routes answer it.
struct TokenRecord {
  std::string ID;
  std::string Name;
  std::string Hash;
  std::string Role;
  std::vector<std::string> Envs;
  auth::EnvRoleNames EnvRoles;
  Time CreatedAt{};
  std::optional<Time> ExpiresAt;
  std::optional<Time> LastUsed;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("id", &TokenRecord::ID), Field("name", &TokenRecord::Name),
                           Field("hash", &TokenRecord::Hash), Field("role", &TokenRecord::Role),
                           Field("envs", &TokenRecord::Envs, kOmitEmpty),
                           Field("envRoles", &TokenRecord::EnvRoles, kOmitEmpty),
                           Field("createdAt", &TokenRecord::CreatedAt),
                           Field("expiresAt", &TokenRecord::ExpiresAt, kOmitEmpty),
                           Field("lastUsed", &TokenRecord::LastUsed, kOmitEmpty));
  }
};

TokenRecord RecordOf(const auth::Token& t) {
  return {t.ID,        t.Name,      t.Hash,    t.Role, t.Envs, auth::EnvRoleNamesOf(t.EnvRoles),
          t.CreatedAt, t.ExpiresAt, t.LastUsed};
}

// What a caller or a token may do, environment by environment: the environments it reaches
// (all without a list), its role there, lowered on single environments.
struct Reach {
  std::optional<std::vector<std::string>> envs;
  auth::Role role = auth::Role::kNone;
  auth::EnvRoles lowered;

  auth::Role On(std::string_view env) const {
    if (envs && std::find(envs->begin(), envs->end(), env) == envs->end()) {
      return auth::Role::kNone;
    }
    return auth::EffectiveRole(role, lowered, env);
  }
  // On an environment that neither side names.
  auth::Role Elsewhere() const { return envs ? auth::Role::kNone : role; }
};

Reach ReachOf(const std::vector<std::string>& envs, std::string_view role,
              const auth::EnvRoles& lowered) {
  Reach out;
  if (!envs.empty()) out.envs = envs;
  out.role = auth::ParseRole(role).value_or(auth::Role::kNone);
  out.lowered = lowered;
  return out;
}

Reach ReachOf(const auth::Token& t) { return ReachOf(t.Envs, t.Role, t.EnvRoles); }
Reach ReachOf(const api::core::TokenInfo& t) { return ReachOf(t.Envs, t.Role, {}); }

// The caller's reach: its token's or its session's; nullopt for a caller without either
// (authentication off), who reaches everything.
std::optional<Reach> CallerReach(const http::Request& r) {
  if (const auth::Token* t = api::core::TokenFrom(r)) return ReachOf(t->Envs, t->Role, t->EnvRoles);
  if (const auth::Session* s = api::core::SessionFrom(r)) {
    Reach out;
    out.role = s->Role;
    out.lowered = s->EnvRoles;
    return out;
  }
  return std::nullopt;
}

// Why a token that reaches `t` goes beyond the caller (an environment the caller does not
// reach, or a higher role than the caller's on one); empty when it lies within the caller's
// reach, which is what the caller itself could have created.
std::string BeyondCaller(const http::Request& r, const Reach& t) {
  auto caller = CallerReach(r);
  if (!caller) return "";
  const std::string subject = CallerSubject(r);
  if (t.Elsewhere() > caller->Elsewhere()) {
    if (caller->envs) {
      return "it is not limited to environments, and " + subject + " is scoped to " +
             Join(*caller->envs, ", ");
    }
    return "it holds " + auth::String(t.Elsewhere()) + ", where " + subject + " holds " +
           auth::String(caller->Elsewhere());
  }
  std::set<std::string> named;
  if (t.envs) {
    named.insert(t.envs->begin(), t.envs->end());
  } else {
    if (caller->envs) named.insert(caller->envs->begin(), caller->envs->end());
    for (const auto& [env, _] : caller->lowered) named.insert(env);
    for (const auto& [env, _] : t.lowered) named.insert(env);
  }
  for (const auto& env : named) {
    auth::Role theirs = t.On(env);
    auth::Role mine = caller->On(env);
    if (theirs <= mine) continue;
    if (mine == auth::Role::kNone) {
      return "it reaches environment " + env + ", outside the scope of " + subject;
    }
    return "it holds " + auth::String(theirs) + " on environment " + env + ", where " + subject +
           " holds " + auth::String(mine);
  }
  return "";
}

// Refuses, audited, the revocation of the token `t` beyond the caller's reach. False when the
// refusal was answered.
template <class T>
bool EnsureRevocable(http::ResponseWriter& w, const http::Request& r, const T& t) {
  std::string why = BeyondCaller(r, ReachOf(t));
  if (why.empty()) return true;
  api::core::RefuseRequest(w, r, Sprintf(kRevokeBeyond, CallerSubject(r), t.ID, why));
  return false;
}

struct CreateRequest {
  std::string Name;
  std::string Role;
  std::vector<std::string> Envs;
  int64_t TTLDays = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("name", &CreateRequest::Name), Field("role", &CreateRequest::Role),
                           Field("envs", &CreateRequest::Envs),
                           Field("ttlDays", &CreateRequest::TTLDays));
  }
};

struct RevokeRequest {
  std::string ID;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &RevokeRequest::ID));
  }
};

// The lifetime of `days` 24-hour days; none for 0 or less. A lifetime whose expiry would not fit
// the time type is refused instead of wrapping round into the past (one day is kept in hand so
// the store's own reading of the clock cannot tip it over).
Result<Duration> Lifetime(int64_t days, Time now) {
  if (days < 1) return Duration::zero();
  constexpr int64_t kDay = std::chrono::duration_cast<Duration>(24h).count();
  const int64_t headroom_days = (Time::max() - now).count() / kDay;
  if (days >= headroom_days) return Fail(Sprintf(kTTLTooLarge, days));
  return Duration(days * kDay);
}

// A caller sees only the tokens within its own reach.
void ListTokens(http::ResponseWriter& w, const http::Request& r, const auth::TokenStore& store) {
  json::Array list;
  for (const auth::Token& t : store.List()) {
    if (BeyondCaller(r, ReachOf(t)).empty()) list.push_back(json::ToValue(RecordOf(t)));
  }
  json::Object o;
  o["tokens"] = std::move(list);
  api::core::WriteJSON(w, 200, json::Value(std::move(o)));
}

// A token never holds more than the caller that creates it: it carries the caller's lowered
// per-environment roles, and a scoped token can only hand on environments of its own scope.
// False when the refusal was answered.
bool InheritLimits(http::ResponseWriter& w, http::Request& r, auth::Role role,
                   const std::vector<std::string>& envs, auth::EnvRoles& env_roles) {
  if (const auth::Token* creator = api::core::TokenFrom(r); creator && creator->Scoped()) {
    if (envs.empty()) {
      auto [user, user_role] = api::core::RequestUser(r);
      api::core::AuditDenied(r, user, user_role, kUnscopedFromScoped);
      api::core::WriteJSONError(w, 403, kUnscopedFromScoped);
      return false;
    }
    for (const auto& env : envs) {
      if (!api::core::EnsureEnvAllowed(w, r, env)) return false;
    }
  }
  for (const auto& [env, lowered] : api::core::LoweredEnvRoles(r)) {
    if (lowered < role) env_roles.emplace(env, lowered);
  }
  return true;
}

void CreateToken(http::ResponseWriter& w, http::Request& r, auth::TokenStore& store) {
  CreateRequest req;
  if (!httpx::DecodeBody(w, r, req, kBodyLimit)) return;
  auto role = auth::ParseRole(req.Role);
  if (!role) return api::core::WriteJSONError(w, 400, role.error().message());
  auto lifetime = Lifetime(req.TTLDays, Now());
  if (!lifetime) return api::core::WriteJSONError(w, 400, lifetime.error().message());
  auth::EnvRoles env_roles;
  if (!InheritLimits(w, r, *role, req.Envs, env_roles)) return;
  auto created = store.Create(req.Name, *role, req.Envs, *lifetime, env_roles);
  if (!created) return api::core::WriteJSONError(w, 400, created.error().message());
  const auth::Token& t = created->token;
  auto [caller, caller_role] = api::core::RequestUser(r);
  api::core::AuditAccount(r, caller, caller_role, "token.create", t.Name,
                          "id=" + t.ID + " role=" + t.Role, "ok");
  json::Object o;
  o["token"] = json::ToValue(RecordOf(t));
  o["secret"] = created->secret;
  api::core::WriteJSON(w, 200, json::Value(std::move(o)));
}

// ---- Workspace mode: the tokens of the caller's workspace -----------------------------------

struct WorkspaceRecord {
  std::string ID, Name, Role;
  std::vector<std::string> Envs;
  Time CreatedAt{};
  std::optional<Time> LastUsed, ExpiresAt;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("id", &WorkspaceRecord::ID), Field("name", &WorkspaceRecord::Name),
                           Field("role", &WorkspaceRecord::Role),
                           Field("envs", &WorkspaceRecord::Envs, kOmitEmpty),
                           Field("createdAt", &WorkspaceRecord::CreatedAt),
                           Field("lastUsed", &WorkspaceRecord::LastUsed, kOmitEmpty),
                           Field("expiresAt", &WorkspaceRecord::ExpiresAt, kOmitEmpty));
  }
};

WorkspaceRecord RecordOf(const api::core::TokenInfo& t) {
  return {t.ID, t.Name, t.Role, t.Envs, t.CreatedAt, t.LastUsed, t.ExpiresAt};
}

}  // namespace

std::optional<std::string> workspaceOf(http::ResponseWriter& w, const http::Request& r) {
  auto t = api::core::TenantFrom(r);
  if (!t || t->ID.empty()) {
    api::core::WriteJSONError(w, 403, "no workspace for this request");
    return std::nullopt;
  }
  return t->ID;
}

void handleWorkspaceTokens(http::ResponseWriter& w, http::Request& r) {
  auto tenant = workspaceOf(w, r);
  if (!tenant) return;
  auto admin = api::core::WorkspaceTokens();
  if (r.method == "GET") {
    auto list = admin->List(r.ctx, *tenant);
    if (!list) return api::core::WriteJSONError(w, 500, kListFailed);
    json::Array out;
    for (const auto& t : *list) {
      if (BeyondCaller(r, ReachOf(t)).empty()) out.push_back(json::ToValue(RecordOf(t)));
    }
    json::Object o;
    o["tokens"] = std::move(out);
    return api::core::WriteJSON(w, 200, json::Value(std::move(o)));
  }
  if (r.method != "POST") return api::core::MethodNotAllowed(w, r, {"GET", "POST"});
  CreateRequest req;
  if (!httpx::DecodeBody(w, r, req, kBodyLimit)) return;
  auto role = auth::ParseRole(req.Role);
  if (!role) return api::core::WriteJSONError(w, 400, role.error().message());
  auto lifetime = Lifetime(req.TTLDays, Now());
  if (!lifetime) return api::core::WriteJSONError(w, 400, lifetime.error().message());
  // A workspace token cannot carry its creator's lowered roles, so a token that would reach
  // beyond the creator is refused rather than lowered.
  if (std::string why = BeyondCaller(r, ReachOf(req.Envs, auth::String(*role), {})); !why.empty()) {
    return api::core::RefuseRequest(w, r, Sprintf(kCreateBeyond, CallerSubject(r), why));
  }
  auto created = admin->Create(r.ctx, *tenant, req.Name, auth::String(*role), req.Envs, *lifetime);
  if (!created) return api::core::WriteJSONError(w, 400, created.error().message());
  const auto& t = created->second;
  auto [caller, caller_role] = api::core::RequestUser(r);
  api::core::AuditAccount(r, caller, caller_role, "token.create", t.Name,
                          "id=" + t.ID + " role=" + t.Role, "ok");
  json::Object o;
  o["token"] = json::ToValue(RecordOf(t));
  o["secret"] = created->first;
  api::core::WriteJSON(w, 200, json::Value(std::move(o)));
}

void handleWorkspaceTokenRevoke(http::ResponseWriter& w, http::Request& r) {
  auto tenant = workspaceOf(w, r);
  if (!tenant) return;
  RevokeRequest req;
  if (!httpx::DecodeBody(w, r, req, kBodyLimit)) return;
  auto admin = api::core::WorkspaceTokens();
  if (CallerLimited(r)) {
    auto list = admin->List(r.ctx, *tenant);
    if (!list) return api::core::WriteJSONError(w, 500, kListFailed);
    for (const auto& t : *list) {
      if (t.ID == req.ID && !EnsureRevocable(w, r, t)) return;
    }
  }
  if (!admin->Revoke(r.ctx, *tenant, req.ID)) {
    return api::core::WriteJSONError(w, 404, "token not found");
  }
  auto [caller, caller_role] = api::core::RequestUser(r);
  api::core::AuditAccount(r, caller, caller_role, "token.revoke", req.ID, "", "ok");
  w.WriteHeader(200);
}

void handleTokens(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (api::core::SaaSMode()) return handleWorkspaceTokens(w, r);
  auto sec = deps.security();
  if (!sec || !sec->Tokens) return api::core::WriteJSONError(w, 503, kNoStore);
  if (r.method == "GET") return ListTokens(w, r, *sec->Tokens);
  if (r.method == "POST") return CreateToken(w, r, *sec->Tokens);
  api::core::MethodNotAllowed(w, r, {"GET", "POST"});
}

void handleTokenRevoke(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  if (api::core::SaaSMode()) return handleWorkspaceTokenRevoke(w, r);
  auto sec = deps.security();
  if (!sec || !sec->Tokens) return api::core::WriteJSONError(w, 503, kNoStoreRevoke);
  RevokeRequest req;
  if (!httpx::DecodeBody(w, r, req, kBodyLimit)) return;
  // An id the store does not hold is left to the revocation, which answers 404.
  for (const auth::Token& t : sec->Tokens->List()) {
    if (t.ID == req.ID && !EnsureRevocable(w, r, t)) return;
  }
  auto done = sec->Tokens->Revoke(req.ID);
  if (!done && done.error().Is(auth::ErrTokenNotFound())) {
    return api::core::WriteJSONError(w, 404, done.error().message());
  }
  auto [caller, caller_role] = api::core::RequestUser(r);
  api::core::AuditAccount(r, caller, caller_role, "token.revoke", req.ID, "",
                          done ? "ok" : "error: " + done.error().message());
  if (!done) return api::core::WriteJSONError(w, 500, Sprintf(kRevokeNotWritten, done.error()));
  w.WriteHeader(200);
}

void RegisterTokenRoutes(http::ServeMux& mux, Deps deps) {
  // Workspace tokens are administered per workspace through the installed administration;
  // without one the single-host store must not answer for them.
  if (api::core::SaaSMode() && !api::core::WorkspaceTokens()) return;
  using api::core::WithDeps;
  mux.Handle("/api/tokens",
             api::core::RequireRole(auth::Role::kAdmin, WithDeps(deps, handleTokens)));
  mux.Handle("/api/tokens/revoke",
             api::core::RequireRole(auth::Role::kAdmin, WithDeps(deps, handleTokenRevoke)));
}

}  // namespace vl::shell::account
