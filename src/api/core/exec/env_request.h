// The environment a route names, loaded for its request: the caller's scope on it, the record
// through the request's configuration store, and the workspace's host guard, in the order and
// with the answers every environment route gives. Routes whose rules differ in a step say so
// through EnvAccess rather than writing the steps again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/core/exec/env.h"
#include "auth/role.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace vl::api::core {

// The start of the answer and of the error for an id that environments.json lacks; the id
// follows it.
inline constexpr std::string_view kUnknownEnvironment = "unknown environment: ";

// "unknown environment: " and the id.
std::string UnknownEnvironment(std::string_view id);

// How one route loads its environment. The defaults are the common route: scope first (a caller
// scoped elsewhere learns nothing of the record), then the lookup, then the host guard.
struct EnvAccess {
  enum class Scope {
    kBefore,  // the caller's scope is checked before the record is looked up
    kAfter,   // after the lookup, so an unknown id is a 404 for every caller
    kNone,    // the route makes its own check
  };
  Scope scope = Scope::kBefore;
  // With a role the scope check is EnsureEnvRole (scope and per-environment role, refusals
  // worded with `words`); without one it is EnsureEnvAllowed.
  std::optional<auth::Role> role;
  std::string_view words;
  // The id in the 404 text where the route echoes the id as sent; empty: the id looked up.
  std::string_view shown_id;
  // False where the route applies GuardHostTarget itself, later than the lookup.
  bool host_guard = true;
};

// The environment `id` for this request, or nullopt after answering the refusal: 403 from the
// scope check (audited), 404 "unknown environment: " and the id, 403 for a record that points
// at this machine when the caller may not reach it (EnsureEnvReach, audited), 403 from the host
// guard (audited). The record comes with its runtime shell, as LoadEnvByID gives it, and is read
// under the request's context, so that a workspace store's query ends with the request.
std::optional<Env> LoadEnvForRequest(http::ResponseWriter& w, http::Request& r, std::string_view id,
                                     const EnvAccess& access = {});

// An environment that points at the panel's own machine (IsThisMachine) is that machine: the
// caller must reach it as environment "local" requires (EnsureMachineReach), with the access's
// role and words. True, without a check, for "local" itself (its own scope check holds it), for
// an environment outside the caller's scope (the route refuses it as such), for a caller who
// reaches this machine, and for every other host; otherwise false after answering the refusal.
// Either way `env` comes back marked as MarkEnvReach marks it, so that the connections the route
// makes with it check the address they dial: a name may lead here only later. A temporary
// record (a save's check) is checked alike.
bool EnsureEnvReach(http::ResponseWriter& w, http::Request& r, Env& env,
                    const EnvAccess& access = {});
bool EnsureEnvReach(http::ResponseWriter& w, http::Request& r, Env&& env,
                    const EnvAccess& access = {});

// Whether a record of environment `env_id` handed to this caller is held off this machine: every
// environment but "local" itself (which its scope check holds) for a caller who may not reach
// this machine with role `min`, and every one in workspace mode. The one answer MarkEnvReach and
// the database client's tunnels give.
bool HeldOffThisMachine(const http::Request& r, std::string_view env_id, auth::Role min);

// Sets Env::RefuseThisMachine on a record handed to a caller who may not reach this machine
// with role `min` (every environment but "local" itself, which its scope check holds), and
// clears it for one who may.
void MarkEnvReach(const http::Request& r, Env& env, auth::Role min);
// The same for work with no request behind it: the record reaches this machine exactly when
// `ctx` does (Context::SystemReach() for the panel's own work, the reach recorded with a saved
// entry for work that follows it).
void MarkEnvReach(const Context& ctx, Env& env);

// What a route that looks its environment up itself, later, must hand on to the record it
// loads.
struct EnvReach {
  bool refuse_this_machine = true;  // for Env::RefuseThisMachine
};
// EnsureEnvReach for such a route: the record `id` names, read under the request's context (an
// id environments.json lacks passes: the route answers it). The mark for the record the route
// loads, or nullopt after answering the refusal.
std::optional<EnvReach> EnsureEnvReachByID(http::ResponseWriter& w, http::Request& r,
                                           std::string_view id, const EnvAccess& access = {});

// Why the caller may not name environment `id` in what the panel later runs there or through it
// with role `min` (a saved monitoring target, self-healing rule, connection or schedule, a
// tunnel): outside its reach (EnvOutOfReach), or a record that points at this machine where
// the caller may not reach it (MachineOutOfReach). Empty when it may; an id environments.json
// lacks is judged by its scope and role alone.
std::string NamedEnvOutOfReach(http::Request& r, std::string_view id, auth::Role min);

// Why the caller may not write settings document `name` as `incoming` over `stored` (nullopt:
// not stored) for what the panel later runs on the environments it names: each environment the
// document newly names, or names in an item it drops or changes (ChangedNamedEnvironments),
// must pass NamedEnvOutOfReach, and the refusal says what names it ("the monitoring target
// \"web\" checks environment staging: ..."). Empty
// when it may. Documents the items refer to are read from `store` under the request's context.
std::string NamedEnvironmentsOutOfReach(http::Request& r, cfgstore::Store& store,
                                        std::string_view name,
                                        const std::optional<std::string>& stored,
                                        std::string_view incoming);

}  // namespace vl::api::core
