// The one entry through which the panel resolves secret settings (env:, file:, vault:).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "secrets/resolver.h"

namespace vl::api::core {

using secrets::IsRef;

// The resolved text of a secret setting. In workspace mode a reference is refused (a workspace
// must not read the panel's own variables, files or Vault; see SaaSMode); plain values resolve
// to themselves.
Result<std::string> ResolveSecret(std::string_view value);

}  // namespace vl::api::core
