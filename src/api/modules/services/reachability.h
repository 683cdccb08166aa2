// Which environments the panel can reach right now: one TCP connection attempt per environment
// to the port the panel would use (SSH, or WinRM for Windows hosts), all in parallel under a
// short time-out, with a plain-words reason for each failure. The browser asks through
// GET /api/environments/reachable; the scheduled runs of custom actions probe an environment
// with probeEnv before they run a command on it.
//
// Probes follow the workspace rules: in workspace mode an environment that may not be used is
// not probed, and a connection to an internal address is refused before it is made.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "actions/actions.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http/mux.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"

namespace vl::modules::services {

// The outcome of one probe.
struct ReachResult {
  bool Reachable = false;
  bool Local = false;  // the panel's own machine, or no host: nothing was probed
  std::string Target;  // "host:port"
  int64_t MS = 0;      // whole milliseconds the attempt took
  std::string Error;   // one of the fixed texts below

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("reachable", &ReachResult::Reachable),
                           Field("local", &ReachResult::Local, kOmitEmpty),
                           Field("target", &ReachResult::Target, kOmitEmpty),
                           Field("ms", &ReachResult::MS),
                           Field("error", &ReachResult::Error, kOmitEmpty));
  }
  bool operator==(const ReachResult&) const = default;
};

// The reasons a probe gives.
inline constexpr std::string_view kReachTimeout = "no route or no response before timeout";
inline constexpr std::string_view kReachRefused =
    "connection refused (host reachable, port closed)";
inline constexpr std::string_view kReachNoHost = "hostname does not resolve";
inline constexpr std::string_view kReachUnreachable = "unreachable";
inline constexpr std::string_view kReachNotRun = "probe did not run";
// For a caller who may not reach the panel's own machine, an environment that leads there is
// not probed.
inline constexpr std::string_view kReachThisMachine =
    "this machine, which the caller may not reach";
inline constexpr std::string_view kReachPolicy =
    "this address is not reachable from workspace mode";

// At most this many probes connect at once.
inline constexpr int kReachSlots = 8;

// VL_REACH_TIMEOUT_MS when it reads as a number of milliseconds above 0, else 2 s; read at
// every call.
Duration reachTimeout();
// The "host:port" a probe connects to, or local (true) when there is nothing to probe.
std::pair<std::string, bool> reachTarget(const actions::Env& env);
// One probe, bounded by reachTimeout and by `ctx`. A successful connect is closed at once and
// tells the SSH host gate that the address answers again.
ReachResult probeEnv(const Context& ctx, const actions::Env& env);
// The fixed text for a failed connect.
std::string reachErrorText(const Error& err);
// The ids of a comma-separated list, or none when the list names none.
std::optional<std::set<std::string>> parseIDSet(std::string_view text);

// GET /api/environments/reachable[?ids=a,b]: the environments the caller may see, probed.
void HandleEnvReachable(http::ResponseWriter& w, http::Request& r);
// Registers HandleEnvReachable for viewers, beside the environment settings routes.
void RegisterReachabilityRoutes(http::ServeMux& mux);

}  // namespace vl::modules::services
