// What start-up installs in workspace mode once the control plane is up: the adapters before
// the module routes are registered, and the database client and workspace monitoring after
// them.
#pragma once

#include <functional>
#include <string>

#include "api/modules/monitoring/monitoring.h"
#include "base/http/mux.h"
#include "controlplane/setup.h"

namespace vl::saas {

// The phone-account resolver of the gate, and the clone broker and profile account of the
// settings module. `svc` must
// outlive every request.
void InstallWorkspaceAdapters(controlplane::Service& svc);

// Mounts /api/dbclient/ (operator, feature db.read) on one TenantDBClients when the database
// client has registered its factory, makes it the settings module's reloader, and starts
// workspace monitoring into `monitors`. The returned function stops the monitors.
std::function<void()> StartWorkspaceServices(controlplane::Service& svc, http::ServeMux& mux,
                                             const std::string& version,
                                             std::shared_ptr<modules::monitoring::Wiring> monitors);

}  // namespace vl::saas
