// The monitoring module's registrations: the single-host monitor set (store, checker, settings
// reader) and the process-wide alert hook, set once during start-up and read by the routes;
// the status overview's view of the monitor; and the in-environment HTTP status probe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "actions/actions.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"
#include "cfgstore/store.h"
#include "monitor/checker.h"
#include "monitor/config.h"
#include "monitor/store.h"

namespace vl::modules::monitoring {

using EventHook = std::function<void(const monitor::Event&)>;

// The store, checker and settings reader that serve a request.
struct MonitorSet {
  std::shared_ptr<monitor::Store> Store;
  std::shared_ptr<monitor::Checker> Checker;
  std::function<monitor::Config()> Config;
};

// Single-host registrations, each made once at start-up. `hook` is also the process-wide alert
// hook of the other alert producers.
void InitMonitor(std::shared_ptr<monitor::Store> store, std::shared_ptr<monitor::Checker> checker,
                 EventHook hook);
void SetMonitorConfigLoader(std::function<monitor::Config()> loader);
// The process-wide alert hook; empty when none was installed (producers then skip events).
EventHook AlertHook();

// The monitor set that serves the request, or nothing (no monitor was started).
std::optional<MonitorSet> MonitorOf(const http::Request& r);

// Hands the status overview its view of MonitorOf.
void InstallStatusOverview();

// The HTTP status of `url` fetched from inside the environment `env_id` of `store` (the
// panel's own file store when null): curl on POSIX shells, Invoke-WebRequest on PowerShell.
Result<int> EnvHTTPStatus(const Context& ctx, std::shared_ptr<cfgstore::Store> store,
                          std::string_view env_id, std::string_view url);
// The command EnvHTTPStatus runs for the environment.
std::string envProbeCommand(const actions::Env& env, std::string_view url);
// The status found in probe output, or 0: the last line that is a number from 100 to 599, or
// whose last word is.
int lastStatusCode(std::string_view output);

}  // namespace vl::modules::monitoring
