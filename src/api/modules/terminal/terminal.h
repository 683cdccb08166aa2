// The web terminal: /api/terminal upgrades to a WebSocket and joins it to an interactive shell,
// on an environment's host over SSH (its login shell, or `docker exec` / `kubectl exec` into a
// service there) or, for the panel's own machine, in one of its containers through a local
// pseudo terminal.
#pragma once

#include "base/http/mux.h"
#include "base/http/request.h"

namespace vl::modules::terminal {

// Registers /api/terminal for administrators with the persona feature "terminal".
void RegisterTerminalRoutes(http::ServeMux& mux);

// Whether the container shell of the panel's own machine may be opened for this request (its
// desktop switch VL_LOCALSHELL); the session answer reports it to the page.
bool LocalShellAvailable(const http::Request& r);

}  // namespace vl::modules::terminal
