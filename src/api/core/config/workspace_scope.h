// Which workspace a request belongs to, whether the panel runs in workspace mode and where a
// workspace's documents live. The gate puts the workspace on the request and start-up throws
// the switch and installs the store factory; the configuration helpers read them here (the
// store that serves a request, secret references), below the gate.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/http/request.h"
#include "cfgstore/store.h"

namespace vl::api::core {

struct Tenant {
  std::string ID;
  std::string Slug;
  std::string DataPath;
};

// Puts the workspace on the request (the gate and phone authentication call it once they know
// the caller's workspace) and gives the request back.
http::Request& RequestWithTenant(http::Request& r, Tenant t);
std::optional<Tenant> TenantFrom(const http::Request& r);

// The workspace switch, set during start-up before any route is registered.
void SetSaaSMode(bool on);
bool SaaSMode();

// Installs the workspace store factory (workspace id -> store); called once by start-up in
// workspace mode, before any route is registered. An empty function removes it.
using TenantConfigFactory =
    std::function<std::shared_ptr<cfgstore::Store>(const std::string& workspace_id)>;
void SetTenantConfig(TenantConfigFactory factory);
// The factory's store of the workspace; nullptr without a factory or when it gives none.
std::shared_ptr<cfgstore::Store> TenantStore(const std::string& workspace_id);

}  // namespace vl::api::core
