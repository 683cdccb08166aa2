// The environment runner of the services module: a Runner that runs each command line in one
// environment through command execution, with the two-minute limit every service command gets.
// The Kubernetes readers, the inspection's pod listing and the autoscaler warning take it.
#pragma once

#include <memory>

#include "actions/actions.h"
#include "base/duration.h"
#include "cfgstore/store.h"

namespace vl::modules::services {

// The limit of one command of a service operation.
inline constexpr Duration kServiceCommandTimeout = std::chrono::seconds(120);

// A Runner over `env` as loaded from environments.json (it decides how a command travels);
// commands are built by the caller for the environment mapped to the requested runtime. The
// runner keeps the store alive and may be called from several threads at once.
actions::Runner EnvRunner(std::shared_ptr<cfgstore::Store> store, actions::Env env);

// One command on the loaded environment with the service limit.
actions::RunResult RunOnEnv(const std::shared_ptr<cfgstore::Store>& store,
                            const std::string& command, const actions::Env& env);

}  // namespace vl::modules::services
