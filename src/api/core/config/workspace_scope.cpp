#include "api/core/config/workspace_scope.h"

#include <atomic>

namespace vl::api::core {
namespace {

// The request-scoped slot of the workspace.
struct TenantSlot {
  Tenant tenant;
};

// The process's mode: one switch for the whole panel, thrown once by start-up.
std::atomic<bool> saasMode{false};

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

void SetSaaSMode(bool on) { saasMode = on; }
bool SaaSMode() { return saasMode; }

}  // namespace vl::api::core
