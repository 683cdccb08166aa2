/*
 * Runs service commands under one time limit: EnvRunner binds a store and environment into a
 * callable that goes through RunOnEnv.
 */
#include "api/modules/services/env_runner.h"

#include "api/core/exec/exec.h"

namespace vl::modules::services {

actions::RunResult RunOnEnv(const std::shared_ptr<cfgstore::Store>& store,
                            const std::string& command, const actions::Env& env) {
  return api::core::RunEnvCommandTimeout(store, command, kServiceCommandTimeout, env);
}

actions::Runner EnvRunner(std::shared_ptr<cfgstore::Store> store, actions::Env env) {
  // The closure owns both, so it can outlive the caller's variables.
  return [store = std::move(store), env = std::move(env)](const std::string& command_line) {
    return RunOnEnv(store, command_line, env);
  };
}

}  // namespace vl::modules::services
