// Debug tunnels: a loopback port of this machine that leads, through an environment's SSH
// connection, to a host:port as that environment sees it (a debugger attaching to a service
// only the environment can reach). Nothing supervises a tunnel; it lives until it is closed
// or the panel stops. Tunnels are kept per workspace, like port forwards.
#pragma once

#include "actions/actions.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace vl::modules::services {

// /api/debug/tunnels: GET lists (viewer), POST opens (operator), DELETE ?id= closes
// (operator).
void HandleDebugTunnels(http::ResponseWriter& w, http::Request& r);

// Takes every tunnel out of the registry and closes it. Called at shutdown, before
// CloseAllPortForwards.
void CloseDebugTunnels();

}  // namespace vl::modules::services
