// What start-up installs in workspace mode once the control plane is up: the adapters before
// the module routes are registered, and the database client and workspace monitoring after
// them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/core/gate/device_auth.h"
#include "api/modules/monitoring/monitoring.h"
#include "api/modules/settings/accounts/accounts.h"
#include "base/http/mux.h"
#include "controlplane/setup.h"
#include "saas/dbclient_factory.h"

namespace vl::saas {

// The workspace layer's answers to the seams of the gate and the settings module, which start-up
// installs (SetDeviceAccountResolver, SetCloneBroker, SetProfileAccount). `svc` must outlive
// every request.
struct WorkspaceAdapters {
  api::core::DeviceAccountResolver device_account;  // the phone-account resolver
  std::shared_ptr<modules::settings::CloneBroker> clone_broker;
  std::shared_ptr<modules::settings::ProfileAccount> profile_account;
};
WorkspaceAdapters NewWorkspaceAdapters(controlplane::Service& svc);

// Mounts /api/dbclient/ (operator, feature db.read) on one TenantDBClients when start-up has the
// database client's `factory` (may be null), makes it the settings module's reloader in
// `accounts`, and starts workspace monitoring into `monitors`. The returned function stops the
// monitors.
std::function<void()> StartWorkspaceServices(controlplane::Service& svc, http::ServeMux& mux,
                                             const std::string& version,
                                             std::shared_ptr<modules::monitoring::Wiring> monitors,
                                             std::shared_ptr<DBClientFactory> factory,
                                             modules::settings::Accounts& accounts);

}  // namespace vl::saas
