// The dashboard's briefing routes: the built briefing and its settings (read by viewers with
// secrets masked, changed by admins).
#pragma once

#include "base/http/mux.h"

namespace vl::modules::dashboard {

// /api/briefing and /api/briefing/config for viewers with the "briefing" feature. Installs the
// workspace egress policy as the briefing's socket control first. Call once, before serving.
void RegisterBriefingRoutes(http::ServeMux& mux);

}  // namespace vl::modules::dashboard
