// The status page's view of the uptime monitor: for every monitored target one word for its
// state now ("working", "problems", "down" or "unknown") and its most recent incident.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/http/mux.h"
#include "base/timefmt.h"

namespace vl::modules::status {

// What the overview reads of one monitor (its settings and check history). Implementations
// return copies and guard their own data; calls may come from any request thread.
class MonitorSource {
 public:
  struct Incident {
    std::string Target;
    Time Start{};
    std::optional<Time> End;  // absent while ongoing
    bool Ongoing = false;
  };
  struct Uptime {
    int Counted = 0;
    int Skipped = 0;     // failures marked suspect, counted neither way
    double Percent = 0;  // of the counted results; 0 when none were counted
  };

  virtual ~MonitorSource() = default;
  // The names of the configured targets, in the order of the settings.
  virtual std::vector<std::string> Targets() = 0;
  // The newest incidents (by start), at most `limit`.
  virtual std::vector<Incident> Incidents(int limit) = 0;
  // Whether the newest check of the target succeeded; nullopt before its first check.
  virtual std::optional<bool> LastUp(std::string_view target) = 0;
  // The target's results inside the window before now.
  virtual Uptime UptimeDetail(std::string_view target, Duration window) = 0;
};

// The monitor that serves a request: the workspace's own in workspace mode, the panel's single
// monitor otherwise; nullptr when there is none (monitoring not started, or no history store).
using MonitorLookup = std::function<std::shared_ptr<MonitorSource>(const http::Request& r)>;

// What the status overview reads, given to its registration by start-up; tests give their own.
struct Deps {
  // The monitoring module's view of its monitors; without one every request gets 503.
  MonitorLookup monitor_of;
};

// /api/status/overview for viewers with the feature "status".
void RegisterStatusRoutes(http::ServeMux& mux, Deps deps);

}  // namespace vl::modules::status
