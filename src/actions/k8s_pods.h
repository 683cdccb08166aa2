// The pods of an inspected deployment: the command that lists the pods under its label selector,
// the parser that keeps the pods its ReplicaSets made and turns them into rows, and the step that
// puts them into the inspection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "actions/actions.h"
#include "actions/inspect.h"

namespace vl::actions {

struct K8sPods {
  std::vector<PodInfo> Pods;  // sorted by name
  std::string Started;        // the latest start among the pods
  int64_t Restarts = 0;       // summed over the pods
};

// "<prefix> get pods -l '<selector>' -o json", or every pod of the namespace without a selector.
Result<std::string> K8sPodsCommand(std::string_view ns, std::string_view selector, const Env& env);
// The ReplicaSet was made by the deployment: "<deployment>-<hash>" with a hash holding no "-".
bool ownedByDeployment(std::string_view replica_set, std::string_view deployment);
// The deployment's pods among the listed ones.
Result<K8sPods> ParseK8sPods(std::string_view output, std::string_view deployment);
// Puts the pods, the latest start (when any) and the restart total into the inspection.
void ApplyK8sPods(Inspection& in, const K8sPods& pods);

}  // namespace vl::actions
