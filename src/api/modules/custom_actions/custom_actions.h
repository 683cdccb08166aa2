// Custom actions: commands and short programs that administrators define once and users run on
// the panel's machine or on an environment, on demand (buffered or streamed), on a schedule,
// or when a monitored endpoint goes down.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "actions/actions.h"
#include "api/modules/custom_actions/definitions.h"
#include "api/modules/custom_actions/process.h"
#include "base/http/mux.h"
#include "cfgstore/store.h"
#include "monitor/checker.h"

namespace vl::modules::custom_actions {

// Where the alert events of a run go.
using AlertHook = std::function<void(const monitor::Event&)>;

// A resolved target of the toolchain routes.
struct toolchainTarget {
  std::string key;
  actions::Env env;
  std::string label;
  bool powerShell = false;
};
// Runs the probe or check script of the toolchain routes on the target: (output, error).
using ToolchainProbeRunner = std::function<std::pair<std::string, std::optional<Error>>(
    const std::shared_ptr<cfgstore::Store>& store, const std::string& posix,
    const std::string& powershell, const toolchainTarget& target)>;

// What the custom-action routes use, given to their registration by start-up; tests give their
// own.
struct Deps {
  // The alert hook as it stands when a run ends (the monitoring module installs it once its
  // monitor runs); none, or an empty hook, means runs raise no alerts.
  std::function<AlertHook()> alert_hook;
  // Runs the toolchain probes and path checks; empty runs them on the target itself.
  ToolchainProbeRunner toolchain_probe;
};

// Registers /api/custom-actions/list, /save, /run, /try and the toolchain routes (/toolchains,
// /toolchains/detect, /toolchains/save) behind the gate and the persona feature "customactions".
void RegisterCustomActionRoutes(http::ServeMux& mux, Deps deps);

// Runs an action on a run target (empty, "panel" or "local" for the panel's machine, else an
// environment id of the store) and returns its collected output (8 MiB at most).
CollectedRun RunCustomActionIn(const std::shared_ptr<cfgstore::Store>& store,
                               std::string_view target, const CustomAction& action);
// The same on the panel's own configuration folder.
CollectedRun RunCustomAction(std::string_view target, const CustomAction& action);

// Saves the output of a run under web/static/snapshots and gives its address
// ("/static/snapshots/action_<id>_<target>_<unix>.txt").
Result<std::string> SaveActionSnapshot(std::string_view target, std::string_view output,
                                       const std::optional<Error>& err, const CustomAction& action);

}  // namespace vl::modules::custom_actions
