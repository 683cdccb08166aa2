// The environment a request acts on, known before the handler has parsed anything: from the
// query parameters envId, env, environmentId or environment, or the same members of a JSON
// body of at most 1 MiB. Two different values, or a body that must be examined but cannot be,
// make the target undeterminable.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "auth/session.h"
#include "auth/token.h"
#include "base/http/request.h"

namespace vl::api::core {

inline constexpr size_t kTargetEnvBodyLimit = 1 << 20;
// The panel's own machine as an environment: what the host file and shell routes act on.
inline constexpr std::string_view kPanelHostEnv = "local";

struct TargetEnvResult {
  std::string id;  // empty: the request names no environment
  bool determinable = true;
};

// Leaves the body yielding exactly the bytes it would have yielded before, unless the result
// is undeterminable (the gate then refuses the request).
TargetEnvResult TargetEnv(http::Request& r);
// Makes `env_id` the request's target whatever the request names, for routes that always act
// on one environment. Call before the gate runs.
void FixTargetEnv(http::Request& r, std::string env_id);

struct SessionEnvRole {
  auth::Role role = auth::Role::kNone;
  bool determinable = true;
};
// The role the session acts with on the request's target environment. A session without
// per-environment roles never looks at the request.
SessionEnvRole sessionEnvRole(http::Request& r, const auth::Session* s);
// The same for an API token; a token without per-environment roles acts with its own role
// (kNone when that does not parse) and never looks at the request.
SessionEnvRole tokenEnvRole(http::Request& r, const auth::Token* t);

}  // namespace vl::api::core
