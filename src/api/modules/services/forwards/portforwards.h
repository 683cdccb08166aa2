// Port forwards: a port of a service in an environment put on this machine's loopback
// interface (127.0.0.1:<local>), kept open until it is stopped or the panel ends. A `pod`
// forward runs `kubectl port-forward` (here, or on the environment's SSH host with an SSH
// tunnel to it) under a supervisor that restarts it with back-off; a `host` forward is an SSH
// tunnel to the same port on the host's loopback interface.
//
// Forwards are kept per workspace: a request sees, counts and closes only the forwards of its
// own workspace (and of the environments it may touch). Local ports are one resource of the
// machine, so no two forwards of any workspace share one.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "actions/actions.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http/mux.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace vl::modules::services {

// The clock of a forward's supervisor and watcher.
struct forwardTimings {
  // How long kubectl may take to report that it forwards.
  Duration startLimit = std::chrono::seconds(30);
  // The waits before a restart, by the number of quick failures in a row.
  std::array<Duration, 5> backoff = {std::chrono::seconds(1), std::chrono::seconds(2),
                                     std::chrono::seconds(5), std::chrono::seconds(10),
                                     std::chrono::seconds(20)};
  // A run that forwarded for less than this counts as a quick failure.
  Duration shortRun = std::chrono::seconds(10);
  // How often a host forward's SSH connection is checked.
  Duration hostCheck = std::chrono::seconds(10);
};

// What the port-forward route takes; tests shorten the timings.
struct PortForwardDeps {
  forwardTimings timings;
  // A port the system assigns on 127.0.0.1, or 0 (empty: the system's); tests give their own.
  std::function<int()> free_port;
};

// /api/portforwards: GET lists (viewer), POST opens (operator), DELETE closes (operator).
http::Handler PortForwardsHandler(PortForwardDeps deps = {});

// Takes every forward out of the registry and ends it; does not wait for the supervisors or
// the kubectl processes. Called at shutdown, after CloseDebugTunnels.
void CloseAllPortForwards();

// Shutdown: refuses new forwards, ends every open one and waits at most `limit` for their
// supervisors and watchers to return. True when none is left.
bool StopPortForwards(Duration limit);

// Whether the port-forward desktop switch (VL_PORTFORWARD) allows forwards for this request.
bool PortForwardAvailable(const http::Request& r);

// 12 characters of unpadded URL-safe base64 from 9 secure random bytes: the id of forwards and
// tunnels.
Result<std::string> newDebugTunnelID();

// The workspace a request's registries belong to: its configuration store's scope; empty for
// the single-host panel.
std::string requestScope(const http::Request& r);

}  // namespace vl::modules::services
