// One reading of the host that serves the system under test: CPU, memory, disk and load, read
// directly on the panel's own machine and through the host-metrics command elsewhere.
#pragma once

#include <memory>
#include <string_view>

#include "actions/actions.h"
#include "base/error.h"
#include "cfgstore/store.h"
#include "loadgen/records.h"
#include "loadgen/watcher.h"

namespace vl::modules::load_tests {

// The figures of the host-metrics command's output (top, free -m, df -h /, /proc/loadavg).
loadgen::TargetReading parseHostMetrics(std::string_view output);

// The sampler of one environment (already loaded and checked by the caller). `run` runs a
// command in the environment with a time-out (RunEnvCommandTimeout when empty).
using EnvRunner = std::function<actions::RunResult(std::string_view command, Duration timeout)>;
Result<loadgen::SampleTarget> targetSampler(std::shared_ptr<cfgstore::Store> store,
                                            const actions::Env& env, EnvRunner run = nullptr);

}  // namespace vl::modules::load_tests
