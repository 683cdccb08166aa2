#include "api/core/config/secret_refs.h"

namespace vl::api::core {
namespace {

// Made when the program loads, before start-up reads the .env files: VAULT_ADDR and
// VAULT_TOKEN come from the environment the process was started with.
const secrets::Resolver kProcessResolver = secrets::New();

std::function<bool()>& workspaceMode() {
  static std::function<bool()> query;
  return query;
}

}  // namespace

void SetWorkspaceModeQuery(std::function<bool()> query) { workspaceMode() = std::move(query); }

Result<std::string> ResolveSecret(std::string_view value) {
  if (IsRef(value) && workspaceMode() && workspaceMode()()) {
    return Fail("secret references (env:, file:, vault:) are not available in workspace mode");
  }
  return kProcessResolver.Resolve(value);
}

}  // namespace vl::api::core
