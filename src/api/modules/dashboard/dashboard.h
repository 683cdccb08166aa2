// The dashboard's briefing routes: the built briefing, its settings (read by viewers with
// secrets masked, changed by admins) and the location search of the settings form.
#pragma once

#include "base/http/mux.h"

namespace vl::modules::dashboard {

// /api/briefing, /api/briefing/config and /api/briefing/places for viewers with the "briefing"
// feature. Installs the workspace egress policy as the briefing's socket control first. Call once,
// before serving.
void RegisterBriefingRoutes(http::ServeMux& mux);

}  // namespace vl::modules::dashboard
