// The timed work of a single-host panel: the health-check cycle (screenshots of the
// health-check pages, then the custom actions that keep a snapshot and have no schedule of
// their own) and every custom action with a cron schedule, run on its schedule environments.
// One schedule source feeds both to the shared cron scheduler.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/modules/custom_actions/definitions.h"
#include "base/cron/cron.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace vl::envmetrics {
class Store;
}

namespace vl::modules::services {

// What the scheduled runs take.
struct ScheduleDeps {
  // Where the metric samples that the actions print go: start-up passes the store it opened,
  // tests their own. Null: the samples are dropped.
  std::shared_ptr<envmetrics::Store> env_metrics;
};

// Registers the schedule source with the shared scheduler, once; its jobs use `deps`.
void RegisterScheduleSources(ScheduleDeps deps);

// The source: adds the health-check job and one job per scheduled action; returns how many.
int addHealthAndActionSchedules(cron::Scheduler& s, const ScheduleDeps& deps);
void runHealthCheckCycle(const ScheduleDeps& deps);
// One scheduled run of the action on each of its schedule environments.
void runScheduledAction(const ScheduleDeps& deps, std::string_view trigger,
                        const custom_actions::CustomAction& action);
// (reason, skip): whether a scheduled run must pass over the environment.
std::pair<std::string, bool> scheduledRunUnreachable(std::string_view env_id);
bool claimActionRun(const std::string& id);
void releaseActionRun(const std::string& id);

// POST /api/snapshot/reload (admin): rebuilds the shared scheduler; 200 with an empty body.
void HandleReloadCron(http::ResponseWriter& w, http::Request& r);

}  // namespace vl::modules::services
