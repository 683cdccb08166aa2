/*
 * Works out why a caller can't reach an environment or the panel's machine, as a sentence that is
 * empty when it can. The checks for settings, secret references and key files add only their
 * reason and leave the decision to MachineOutOfReach. RefuseReach turns a sentence into the
 * answer.
 */
#include "api/core/gate/reach.h"

#include <algorithm>

#include "api/core/config/redact.h"
#include "api/core/config/secret_refs.h"
#include "api/core/config/target_env.h"
#include "api/core/gate/security_roles.h"
#include "auth/token.h"
#include "base/strings.h"

namespace vl::api::core {
namespace {

// The leading space is part of the result, so callers append it directly and an empty reason
// leaves no trace.
std::string Parenthesised(std::string_view why) {
  return why.empty() ? std::string() : " (" + std::string(why) + ")";
}

}  // namespace

std::string CallerSubject(const http::Request& r) {
  return TokenFrom(r) != nullptr ? "this token" : "your account";
}

bool CallerLimited(const http::Request& r) {
  // A token without a scope goes on to the test of lowered roles.
  if (const auth::Token* t = TokenFrom(r); t != nullptr && t->Scoped()) return true;
  return !LoweredEnvRoles(r).empty();
}

std::string EnvOutOfReach(const http::Request& r, std::string_view env, Role min) {
  const std::string id(env);
  if (!RequestEnvAllowed(r, id)) return CallerSubject(r) + " is not scoped to environment " + id;
  auto lowered = LoweredEnvRoles(r);
  // An environment missing from the map is not lowered and passes. With staging lowered to viewer,
  // a `min` of operator is refused and a `min` of viewer is not.
  if (auto it = lowered.find(id); it != lowered.end() && it->second < min) {
    return CallerSubject(r) + " is restricted to " + auth::String(it->second) + " on environment " +
           id;
  }
  return "";
}

std::string MachineOutOfReach(const http::Request& r, std::string_view why, Role min) {
  // This call alone decides; what follows only picks the wording, which is why the lowered role is
  // not compared with `min` again.
  if (MachineReachAllowed(r, min)) return "";
  const std::string local(kPanelHostEnv);
  if (!RequestEnvAllowed(r, local)) {
    return CallerSubject(r) + " is not scoped to environment " + local + Parenthesised(why);
  }
  auto lowered = LoweredEnvRoles(r);
  if (auto it = lowered.find(local); it != lowered.end()) {
    return CallerSubject(r) + " is restricted to " + auth::String(it->second) + " on environment " +
           local + Parenthesised(why);
  }
  // Keeps a refusal from ending in an empty string, which callers would read as permission.
  return CallerSubject(r) + " may not reach environment " + local + Parenthesised(why);
}

std::string PanelSettingsOutOfReach(const http::Request& r, std::string_view what) {
  return MachineOutOfReach(r, std::string(what) + " belongs to the panel itself", Role::kAdmin);
}

std::string SecretRefOutOfReach(const http::Request& r, std::string_view value, Role min) {
  if (!IsRef(value)) return "";
  return MachineOutOfReach(r, "a secret reference reads this machine", min);
}

std::string KeyOutOfReach(const http::Request& r, std::string_view value, Role min) {
  // Asked before the path test, which would otherwise take a reference for a file name and give
  // the wrong reason.
  if (IsRef(value)) return SecretRefOutOfReach(r, value, min);
  // Trimmed before the search for a line break, so "id_rsa" followed by a newline still counts as
  // a file name, not as key text.
  std::string_view key = TrimSpace(value);
  // Key text carries itself, and a hidden key stays as saved. Any other text names a key file of
  // this machine: an absolute path, a name in ~/.ssh, or a path below the working folder.
  if (key.empty() || key == kRedacted || key.find("-----BEGIN") != std::string_view::npos ||
      key.find('\n') != std::string_view::npos) {
    return "";
  }
  return MachineOutOfReach(r, "a key file path reads this machine", min);
}

bool RefuseReach(http::ResponseWriter& w, const http::Request& r, std::string_view why) {
  if (why.empty()) return true;
  // The response is written here, so a handler that gets false must return without writing its
  // own.
  RefuseRequest(w, r, why);
  return false;
}

}  // namespace vl::api::core
