#include "api/core/config/secret_refs.h"

#include "api/core/config/workspace_scope.h"

namespace vl::api::core {
namespace {

// Made when the program loads, before start-up reads the .env files: VAULT_ADDR and
// VAULT_TOKEN come from the environment the process was started with.
const secrets::Resolver kProcessResolver = secrets::New();

}  // namespace

Result<std::string> ResolveSecret(std::string_view value) {
  if (IsRef(value) && SaaSMode()) {
    return Fail("secret references (env:, file:, vault:) are not available in workspace mode");
  }
  return kProcessResolver.Resolve(value);
}

}  // namespace vl::api::core
