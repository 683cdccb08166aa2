#include "api/core/config/workspace_scope.h"

#include <atomic>

namespace vl::api::core {
namespace {

// The request-scoped slot of the workspace.
struct TenantSlot {
  Tenant tenant;
};

// What start-up installs for workspaces, once, before the server takes requests: one record
// for the whole panel.
struct WorkspaceSetup {
  std::atomic<bool> saas_mode{false};
  TenantConfigFactory tenant_config;
};
WorkspaceSetup workspaceSetup;

}  // namespace

http::Request& RequestWithTenant(http::Request& r, Tenant t) {
  r.SetValue(std::make_shared<TenantSlot>(TenantSlot{std::move(t)}));
  return r;
}

std::optional<Tenant> TenantFrom(const http::Request& r) {
  auto slot = r.GetValue<TenantSlot>();
  if (!slot) return std::nullopt;
  return slot->tenant;
}

void SetSaaSMode(bool on) { workspaceSetup.saas_mode = on; }
bool SaaSMode() { return workspaceSetup.saas_mode; }

void SetTenantConfig(TenantConfigFactory factory) {
  workspaceSetup.tenant_config = std::move(factory);
}

std::shared_ptr<cfgstore::Store> TenantStore(const std::string& workspace_id) {
  const auto& factory = workspaceSetup.tenant_config;
  return factory ? factory(workspace_id) : nullptr;
}

}  // namespace vl::api::core
