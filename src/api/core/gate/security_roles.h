// Finer checks that handlers make inside the gate: an operation's own minimum role,
// environment scopes of tokens and per-environment roles of sessions, persona features.
//
// The Ensure functions answer and audit a refusal themselves and return false; the caller then
// returns without writing anything. `words` name the operation in the caller's terms ("this
// command", "custom action deploy", "writing to /srv/app") and begin the refusal texts.
#pragma once

#include <string_view>

#include "api/core/gate/security.h"

namespace vl::api::core {

// The gate's refusal for a check a handler makes itself: audited as "request.denied" with
// `detail` (the message when empty), answered 403 with {"error": message}.
void RefuseRequest(http::ResponseWriter& w, const http::Request& r, std::string_view message,
                   std::string_view detail = {});
// The same refusal audited only, for a route that answers its 403 in its own form.
void AuditRefusal(const http::Request& r, std::string_view detail);
// The refusal of a route the gate does not guard (it checks its own credential): audited with
// the caller PresentedUser names, answered 403 with {"error": message}.
void RefuseUnguarded(http::ResponseWriter& w, const http::Request& r, std::string_view message);

bool EnsureRole(http::ResponseWriter& w, http::Request& r, Role min, std::string_view words);
bool EnsureEnvAllowed(http::ResponseWriter& w, http::Request& r, std::string_view env_id);
bool EnsureEnvRole(http::ResponseWriter& w, http::Request& r, std::string_view env_id, Role min,
                   std::string_view words);
bool RequestEnvAllowed(const http::Request& r, std::string_view env_id);
// For environment `via` (empty: an unsaved one), which points at the panel's own machine: the
// caller must reach that machine as environment "local" requires, its scope taking in "local"
// and its role there (where per-environment roles lower it) at least `min` and the gate's own
// minimum. A refusal names `via`, begins its role sentence with `words`, is audited as
// "request.denied" and answered 403; false then.
bool EnsureMachineReach(http::ResponseWriter& w, http::Request& r, std::string_view via, Role min,
                        std::string_view words);
// Whether EnsureMachineReach lets the caller through, without answering or auditing anything.
bool MachineReachAllowed(const http::Request& r, Role min);
// The environments on which per-environment roles lower the caller's role (its session's or
// its token's), with the lowered role; empty for every other caller.
auth::EnvRoles LoweredEnvRoles(const http::Request& r);
bool RequestHasFeature(const http::Request& r, std::string_view feature);
bool EnsureFeature(http::ResponseWriter& w, http::Request& r, std::string_view feature,
                   std::string_view words);

// The gate's role check of a session on the request's target environment; answers 401
// without a session and audits and answers 403 when the role falls short.
bool ensureSessionRole(http::ResponseWriter& w, http::Request& r, const auth::Session* s, Role min);

}  // namespace vl::api::core
