/*
 * Takes an environment id from a route to a record the caller may use, or to a refusal.
 * LoadEnvForRequest runs the scope check, lookup, reach check and host guard in turn; the reach
 * check marks the record through MarkEnvReach, which asks HeldOffThisMachine. Functions given a
 * ResponseWriter have answered the request when they fail, so the caller must just return, while
 * the two OutOfReach functions only return the reason as text.
 */
#include "api/core/exec/env_request.h"

#include "api/core/config/cfg.h"
#include "api/core/config/named_envs.h"
#include "api/core/config/target_env.h"
#include "api/core/gate/reach.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "base/strings.h"

namespace vl::api::core {

std::string UnknownEnvironment(std::string_view id) {
  std::string text(kUnknownEnvironment);
  text += id;
  return text;
}

namespace {

// What counts is whether a role was given, not its value: an explicit kNone still goes through
// EnsureEnvRole.
bool allowed(http::ResponseWriter& w, http::Request& r, std::string_view id,
             const EnvAccess& access) {
  if (access.role) return EnsureEnvRole(w, r, id, *access.role, access.words);
  return EnsureEnvAllowed(w, r, id);
}

}  // namespace

std::optional<Env> LoadEnvForRequest(http::ResponseWriter& w, http::Request& r, std::string_view id,
                                     const EnvAccess& access) {
  using Scope = EnvAccess::Scope;
  if (access.scope == Scope::kBefore && !allowed(w, r, id, access)) return std::nullopt;
  auto [env, found] = LoadEnvByID(r.ctx, *Cfg(r), id);
  if (!found) {
    // A route that cleaned up the id before the lookup can still echo what was sent, through
    // shown_id.
    WriteJSONError(w, 404, UnknownEnvironment(access.shown_id.empty() ? id : access.shown_id));
    return std::nullopt;
  }
  if (access.scope == Scope::kAfter && !allowed(w, r, id, access)) return std::nullopt;
  // Needs the loaded record, since its host decides the matter, and marks it before the guard and
  // the route see it.
  if (!EnsureEnvReach(w, r, env, access)) return std::nullopt;
  if (access.host_guard && !GuardHostTarget(w, r, env)) return std::nullopt;
  // A structured binding is not moved implicitly on return, so without std::move the record would
  // be copied.
  return std::move(env);
}

bool HeldOffThisMachine(const http::Request& r, std::string_view env_id, auth::Role min) {
  // In workspace mode the panel's host is no caller's, whatever its role there.
  if (WorkspaceHoldsPanelHost()) return true;
  return TrimSpace(env_id) != kPanelHostEnv && !MachineReachAllowed(r, min);
}

void MarkEnvReach(const http::Request& r, Env& env, auth::Role min) {
  env.RefuseThisMachine = HeldOffThisMachine(r, env.ID, min);
}

void MarkEnvReach(const Context& ctx, Env& env) {
  env.RefuseThisMachine = !ctx.ReachesThisMachine();
}

bool EnsureEnvReach(http::ResponseWriter& w, http::Request& r, Env& env, const EnvAccess& access) {
  const Role role = access.role.value_or(Role::kNone);
  // Marked ahead of every return, so a record that passes still carries the restriction to later
  // connections.
  MarkEnvReach(r, env, role);
  // Only a caller held off this machine needs to know where the host leads.
  if (!env.RefuseThisMachine || !RequestEnvAllowed(r, env.ID) || !IsThisMachine(env)) return true;
  std::string words(access.words);
  if (words.empty()) {
    words = env.ID.empty() ? "reaching this machine"
                           : "reaching this machine through environment " + env.ID;
  }
  return EnsureMachineReach(w, r, env.ID, role, words);
}

// Inside the body env is an lvalue, so this calls the overload above and not itself. The mark ends
// with the temporary.
bool EnsureEnvReach(http::ResponseWriter& w, http::Request& r, Env&& env, const EnvAccess& access) {
  return EnsureEnvReach(w, r, env, access);
}

std::optional<EnvReach> EnsureEnvReachByID(http::ResponseWriter& w, http::Request& r,
                                           std::string_view id, const EnvAccess& access) {
  const Role role = access.role.value_or(Role::kNone);
  // Most callers reach this machine anyway: their environment is not read twice.
  if (!HeldOffThisMachine(r, id, role)) return EnvReach{.refuse_this_machine = false};
  auto [env, found] = LoadEnvByID(r.ctx, *Cfg(r), id);
  // An unknown id falls through to the restrictive mark, as does a host that leads elsewhere now.
  if (found && !EnsureEnvReach(w, r, env, access)) return std::nullopt;
  return EnvReach{.refuse_this_machine = true};
}

std::string NamedEnvOutOfReach(http::Request& r, std::string_view id, auth::Role min) {
  // "local" is judged as the machine itself and needs no record.
  if (id == kPanelHostEnv) return MachineOutOfReach(r, "", min);
  if (std::string why = EnvOutOfReach(r, id, min); !why.empty()) return why;
  // The record is read only for a caller without machine reach, as where its host leads changes
  // nothing for the others.
  if (MachineReachAllowed(r, min)) return "";
  auto [env, found] = LoadEnvByID(r.ctx, *Cfg(r), id);
  if (!found || !IsThisMachine(env)) return "";
  return MachineOutOfReach(r, "environment " + std::string(id) + " points at this machine", min);
}

std::string NamedEnvironmentsOutOfReach(http::Request& r, cfgstore::Store& store,
                                        std::string_view name,
                                        const std::optional<std::string>& stored,
                                        std::string_view incoming) {
  // A document that is absent and one that cannot be read both come back as nullopt.
  const StoredDocuments others = [&](std::string_view other) -> std::optional<std::string> {
    auto doc = cfgstore::ReadExisting(r.ctx, store, other);
    if (!doc || !*doc) return std::nullopt;
    return std::move(**doc);
  };
  // Stops at the first refusal, so the answer names one item even when several are out of reach.
  for (const auto& named : ChangedNamedEnvironments(name, stored, incoming, others)) {
    if (std::string why = NamedEnvOutOfReach(r, named.env, named.min); !why.empty()) {
      return named.what + ": " + why;
    }
  }
  return "";
}

}  // namespace vl::api::core
