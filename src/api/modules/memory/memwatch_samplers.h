// The samplers behind the timeline kinds: `docker stats` of a Docker host, `kubectl top pod` of
// a cluster's workloads, and this machine's process table (/proc) with the local Docker engine.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/modules/memory/memwatch_routes.h"

namespace vl::modules::memory {

// Runs a command on an environment within the context's deadline (the runner kills the local
// process group when it passes).
using EnvRunner = std::function<actions::RunResult(
    const Context& ctx, const std::shared_ptr<cfgstore::Store>& store, const std::string& command,
    const actions::Env& env)>;
EnvRunner DefaultEnvRunner();

// One reading per container, sorted by key; a largest limit of 1 GiB or more that two or more
// containers share reads as no limit.
std::vector<memwatch::MemReading> containerReadings(
    const std::map<std::string, procmem::Stat>& stats);

// The readings of the Java and Node programs among the rows, one per label in the order first
// met: the memory of every process with that label added up, the process id only when one
// process has it.
std::vector<memwatch::MemReading> discoverProcesses(
    const std::vector<procmem::Process>& rows,
    const std::function<std::string(const procmem::Process&)>& labelOf);

// The Kubernetes error classes shown on a source: (code, hint).
std::pair<std::string, std::string> k8sErrorClass(std::string_view kind);

// Workload readings from pods: a pod goes to the longest listed workload it belongs to, else a
// numbered replica "name-N" to "name"; others are not recorded.
std::vector<memwatch::MemReading> workloadReadings(std::string_view home,
                                                   const std::vector<std::string>& workloads,
                                                   const std::vector<procmem::Pod>& pods);

// Chooses a process's service among the configured ids: the longest "<id>.jar" in the command
// line, else the longest id in the name or command line; empty when none.
std::string chooseService(const std::vector<std::string>& ids, const procmem::Process& p);

// The ids of services.json for the environment (or "default"); empty when unreadable.
std::vector<std::string> configuredServices(cfgstore::Store& store, std::string_view env_id);

struct LocalSamplerDeps {
  std::function<Result<std::pair<procmem::Host, std::vector<procmem::Process>>>()> read_local;
  std::function<Result<std::vector<std::string>>(int pid)> command_line;
  // The local Docker engine's stats output (a 10 s limit of its own).
  std::function<actions::RunResult(const Context& ctx)> local_docker;
  std::function<Time()> now;
};

std::shared_ptr<memwatch::Sampler> newDockerSampler(std::shared_ptr<cfgstore::Store> store,
                                                    actions::Env env, EnvRunner run);
std::shared_ptr<memwatch::Sampler> newK8sSampler(std::shared_ptr<cfgstore::Store> store,
                                                 actions::Env env, EnvRunner run);
std::shared_ptr<memwatch::Sampler> newLocalSampler(std::shared_ptr<cfgstore::Store> store,
                                                   actions::Env env, LocalSamplerDeps deps);

}  // namespace vl::modules::memory
