// A service's log for the log viewer: /api/logs/stream follows it live over a WebSocket (its
// last lines, then every new one), /api/logs/download returns the whole log as a file.
//
// The open log-follow sockets are counted process-wide, together with the process-log
// follower of the memory diagnostics; when the count falls back to zero the panel returns
// freed memory to the system half a second later.
#pragma once

#include <functional>
#include <string>

#include "actions/actions.h"
#include "base/duration.h"
#include "base/http/mux.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace vl::modules::services {

// The follower of a process of this machine (environment id, process id text, environment),
// to which the stream route hands requests with a `pid`.
using ProcessLogStreamHandler =
    std::function<void(http::ResponseWriter& w, http::Request& r, const std::string& env_id,
                       const std::string& pid, const actions::Env& env)>;

// What the log routes take. Start-up gives the memory diagnostics' follower; without one
// requests with a `pid` are refused.
struct LogStreamDeps {
  ProcessLogStreamHandler process_logs;
  // Returns freed memory to the system once the last follow socket has closed; empty trims the
  // heap. Start-up gives the panel's own.
  std::function<void()> memory_trim;
  // How long a stream may stay open; tests shorten it.
  Duration max_life = std::chrono::hours(8);
};

// Registers /api/logs/stream and /api/logs/download for operators. The trim follows the open
// sockets of the whole process (the memory diagnostics' follower counts with them), so the
// registration's `memory_trim` becomes the process's; the last registration's holds.
void RegisterLogStreamRoutes(http::ServeMux& mux, LogStreamDeps deps = {});

// The open-stream counter. A stream calls LogStreamOpened before its upgrade and
// LogStreamClosed when its handler ends.
void LogStreamOpened();
void LogStreamClosed();
int OpenLogStreams();
// Shutdown: drops a pending trim and refuses new ones; waits at most `limit` for one under way.
bool StopLogStreamTrims(Duration limit);

}  // namespace vl::modules::services
