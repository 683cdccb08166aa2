// The settings routes of environments and services.
#pragma once

#include "base/http/mux.h"

namespace vl::modules::settings::environments {

// /api/environments, /api/services, /api/environments/credential, /protect-service,
// /service-groups, /test and /namespaces, each behind the gate with its role. The services
// module registers /api/environments/reachable beside them.
void RegisterEnvironmentRoutes(http::ServeMux& mux);

}  // namespace vl::modules::settings::environments
