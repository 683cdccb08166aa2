// What a caller reaches, asked in one place: the environments within its scope, its role on
// each (lowered by per-environment roles), and the panel's own machine, which it reaches as it
// reaches environment "local".
//
// The functions answer why the caller may not do something, empty when it may; the caller
// refuses with that sentence (RefuseReach answers and audits it). They never look anything up:
// whether a record points at this machine is asked of the record (api/core/exec/env.h).
#pragma once

#include <string>
#include <string_view>

#include "api/core/gate/security.h"

namespace vl::api::core {

// The subject of the refusal sentences: "this token" for a request that carries an API token,
// "your account" for every other caller.
std::string CallerSubject(const http::Request& r);

// A caller held to some environments: a token scoped to some, or a caller whose role is lowered
// on some by per-environment roles.
bool CallerLimited(const http::Request& r);

// Why the caller may not act with role `min` on environment `env`: outside its scope ("this
// token is not scoped to environment staging"), or its role lowered below `min` there ("your
// account is restricted to viewer on environment staging"). Its own role is the gate's to check.
std::string EnvOutOfReach(const http::Request& r, std::string_view env, Role min);

// Why the caller may not reach the panel's own machine with role `min`: as EnvOutOfReach of
// environment "local", with the gate's own minimum role, and `why` (when not empty) in
// parentheses after it: "this token is not scoped to environment local (environment prod points
// at this machine)".
std::string MachineOutOfReach(const http::Request& r, std::string_view why, Role min);

// Why the caller may not change the panel's own settings (config.json with its sign-in,
// forwarding and channels; the assistant's program): they need the reach of environment "local"
// with the admin role. `what` names the setting in the sentence.
std::string PanelSettingsOutOfReach(const http::Request& r, std::string_view what);

// Why the caller may not save `value` in a setting: a secret reference ("env:", "file:",
// "vault:") reads this machine's variables, files or vault token, so it needs the reach of
// environment "local" with the route's role, or `min` where the change itself needs more than
// the route. Empty for every other value.
std::string SecretRefOutOfReach(const http::Request& r, std::string_view value,
                                Role min = Role::kNone);

// Why the caller may not save or use `value` as an environment's key (targetKey, bastionKey):
// a reference as SecretRefOutOfReach, and any text that is not key material, which names a key
// file of this machine (an absolute path, a name in ~/.ssh, a path below the working folder).
// Key text, a hidden key kept as saved, and an empty value pass.
std::string KeyOutOfReach(const http::Request& r, std::string_view value, Role min = Role::kNone);

// Answers 403 {"error": why}, audited as "request.denied", and returns false when `why` is not
// empty; true otherwise.
bool RefuseReach(http::ResponseWriter& w, const http::Request& r, std::string_view why);

}  // namespace vl::api::core
