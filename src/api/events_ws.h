// The events socket: one WebSocket per open page at /api/ws/events relays the event hub's
// notices (what changed: audit, deploy, monitor, envmetrics) and the host memory figures, which
// a broadcaster publishes every 3 seconds while anyone listens.
#pragma once

#include <functional>
#include <thread>

#include "base/duration.h"
#include "base/http/mux.h"
#include "events/hub.h"
#include "sysmem/sysmem.h"

namespace vl::api {

// Registers /api/ws/events for viewers and starts the process's memory broadcaster (once).
void RegisterEventsWSRoute(http::ServeMux& mux);

// The socket handler, behind the gate: refuses foreign origins, upgrades, and relays until the
// browser goes away or a write fails. Deploy and audit notices of another workspace are not
// sent, and theirs go out without their records.
void handleEventsWS(http::ResponseWriter& w, http::Request& r);

// Publishes the host memory figures as "memory" at every tick while the hub has subscribers;
// reads nothing while nobody listens. Stops when destroyed.
class MemoryBroadcaster {
 public:
  MemoryBroadcaster(events::Hub& hub, Duration interval, std::function<sysmem::Stats()> read);

 private:
  std::jthread thread_;
};

}  // namespace vl::api
