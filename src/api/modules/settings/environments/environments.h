// The settings routes of environments and services.
#pragma once

#include "base/http/mux.h"

namespace vl::modules::settings::environments {

// /api/environments, /api/services, /api/environments/credential, /protect-service,
// /service-groups, /test, /namespaces and /reachable (served by the services module), each
// behind the gate with its role.
void RegisterEnvironmentRoutes(http::ServeMux& mux);

}  // namespace vl::modules::settings::environments
