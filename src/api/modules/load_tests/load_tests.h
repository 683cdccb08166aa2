// The load-test module: the JMeter routes (/api/jmeter/...) and the native service's routes
// (/api/loadtest/...), both over one run registry that start-up owns.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "api/modules/load_tests/registry.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/http/mux.h"
#include "cfgstore/store.h"
#include "loadgen/watcher.h"
#include "monitor/checker.h"
#include "sysmem/reclaim.h"

namespace vl::modules::load_tests {

// Ends the module's own background work (clean-up retries of compare folders, host readings
// still running after their caller gave up) and waits for it within `limit`; true when none is
// left. Called once, at shutdown; later work is refused.
bool StopBackgroundTasks(Duration limit);

// What the routes need; start-up builds one, tests their own. Empty members take the
// production behaviour.
class DeployTimers;

struct Deps {
  // The run registry of both engines; shared by every route of the module.
  std::shared_ptr<Registry> registry;
  // Finds a program on the search path (LookPath); empty when absent.
  std::function<std::string(std::string_view name)> look_path;
  // The fallback launcher when no `jmeter` is on the search path (VL_JMETER at start).
  std::string launcher;
  // How long a stop waits after SIGTERM before SIGKILL.
  Duration kill_grace = std::chrono::seconds(5);
  // The reclaim of the free-memory route and the pause before the second reading.
  std::function<std::vector<sysmem::Step>()> reclaim;
  Duration reclaim_settle = std::chrono::milliseconds(250);
  // The wall clock of generated plan names (nanoseconds since 1970).
  const Clock* clock = nullptr;
  // Makes the host sampler of a monitored environment (targetSampler when empty).
  std::function<Result<loadgen::SampleTarget>(std::shared_ptr<cfgstore::Store> store,
                                              const actions::Env& env)>
      target_sampler;
  // Called after a single-host save of the suites, so that changed schedules take effect
  // (the shared scheduler's rebuild).
  std::function<void()> schedules_changed;
  // The alert hook of uptime monitoring at the moment of the alert; none drops alerts.
  std::function<std::function<void(const monitor::Event&)>()> alert_hook;
  // The after-deploy timers, stopped at shutdown.
  std::shared_ptr<DeployTimers> timers;
  // The browser that prints PDFs (HeadlessBrowser), the limit of one print, and the two print
  // slots shared by every request.
  std::function<std::string()> pdf_browser;
  Duration pdf_limit = std::chrono::seconds(60);
  std::shared_ptr<std::atomic<int>> pdf_slots;
};

// The empty members filled with the production behaviour (a new registry, LookPath, the
// system's reclaim). Fill once and hand the result to both registrations, so they share one
// registry.
Deps WithDefaults(Deps d);

// Registers every /api/jmeter/ route behind RequireRole and RequireFeature("jmeter").
void RegisterJMeterRoutes(http::ServeMux& mux, const Deps& deps);

// Registers /api/loadtest/suites, run, result, live and import on the same registry.
void RegisterLoadTestRoutes(http::ServeMux& mux, const Deps& deps);

}  // namespace vl::modules::load_tests
