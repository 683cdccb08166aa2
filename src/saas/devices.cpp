/*
 * Turns a workspace id and a user name into the member's current account by reading the tenant and
 * then its members from the store. Nothing is cached, so a changed role or status counts from the
 * next call.
 */
#include "saas/devices.h"

#include "base/strings.h"

namespace vl::saas {

api::core::DeviceAccountResolver WorkspaceDeviceAccount(controlplane::Store* store) {
  return [store](const Context& ctx, std::string_view tenant_id,
                 std::string_view owner) -> std::optional<api::core::WorkspaceAccount> {
    if (tenant_id.empty() || TrimSpace(owner).empty()) return std::nullopt;
    auto tenant = store->TenantByID(ctx, std::string(tenant_id));
    if (!tenant) return std::nullopt;
    auto members = store->Members(ctx, tenant->ID);
    if (!members) return std::nullopt;
    const std::string want = ToLower(std::string(owner));
    for (const auto& m : *members) {
      if (ToLower(m.Email) != want) continue;
      // The first match decides: a suspended member's phone does not act for anybody.
      if (m.Status != "active") return std::nullopt;
      return api::core::WorkspaceAccount{m.Email,   m.Role,     tenant->ID,      tenant->Slug,
                                         m.Persona, m.EnvRoles, tenant->DataPath};
    }
    return std::nullopt;
  };
}

}  // namespace vl::saas
