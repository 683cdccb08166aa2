// The environment a request acts on, known before the handler has parsed anything: from the
// query parameters envId, env, environmentId or environment, or the same members of a JSON
// body of at most 1 MiB. Two different values, or a body that must be examined but cannot be,
// make the target undeterminable.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "auth/session.h"
#include "base/http/request.h"

namespace vl::api::core {

inline constexpr size_t kTargetEnvBodyLimit = 1 << 20;

struct TargetEnvResult {
  std::string id;  // empty: the request names no environment
  bool determinable = true;
};

// Leaves the body yielding exactly the bytes it would have yielded before, unless the result
// is undeterminable (the gate then refuses the request).
TargetEnvResult TargetEnv(http::Request& r);

struct SessionEnvRole {
  auth::Role role = auth::Role::kNone;
  bool determinable = true;
};
// The role the session acts with on the request's target environment. A session without
// per-environment roles never looks at the request.
SessionEnvRole sessionEnvRole(http::Request& r, const auth::Session* s);

}  // namespace vl::api::core
