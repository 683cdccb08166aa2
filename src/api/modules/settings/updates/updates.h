// The update routes: anyone signed in reads the update status; an administrator at the panel's
// machine checks now, installs a newer release and changes the update preferences. The three
// administrator routes pass the updates desktop gate (VL_UPDATES).
#pragma once

#include <memory>
#include <string>

#include "api/core/gate/tenancy.h"
#include "base/http/mux.h"
#include "base/http/request.h"
#include "base/json/json.h"
#include "updates/updates.h"

namespace vl::modules::settings::updates {

// The desktop gate of updating the panel.
extern const api::core::DesktopGate updatesGate;

// Hands the process's checker to the handlers; before it, or with none, they see no checker.
// Call once during start-up, before serving.
void InitUpdates(std::shared_ptr<::vl::updates::Checker> checker);

// Registers /api/updates, /api/updates/check, /api/updates/install and /api/updates/settings.
void RegisterUpdateRoutes(http::ServeMux& mux);

// The checker's status with this caller's view: `allowed`, and `canInstall` false with the gate's
// reason when the gate refuses.
json::Value currentUpdateStatus(const http::Request& r);

// The audit detail of a preference change, from the values as sent.
std::string describePrefs(const ::vl::updates::Preferences& p);

}  // namespace vl::modules::settings::updates
