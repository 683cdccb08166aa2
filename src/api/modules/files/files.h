// The files module: uploads to and downloads from the panel's own machine and environments'
// POSIX hosts, and the remote file browser (/api/ssh/fs) on those hosts.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/duration.h"
#include "base/http/mux.h"

namespace vl::modules::files {

class ChunkRegistry;

// What the module needs from the rest of the panel; start-up builds it once, tests their own.
struct Deps {
  // The time source of the stall guard.
  const Clock* clock = &SystemClock();
  // An upload through which no data moved for this long fails.
  Duration stall_timeout = std::chrono::seconds(60);
  // How often the guard looks; zero means a quarter of the time-out. Tests with a fake clock
  // look often.
  Duration stall_tick = Duration::zero();
  // The chunked uploads in progress; the registration makes the registry when empty.
  std::shared_ptr<ChunkRegistry> chunks;
};

// Registers /api/files/upload (and its chunked init, chunk, complete and abort),
// /api/files/download and /api/ssh/fs behind the role guard. Call
// once, before serving.
void RegisterFileTransferRoutes(http::ServeMux& mux, Deps deps);

}  // namespace vl::modules::files
