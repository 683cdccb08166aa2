// One Kubernetes Deployment named by a user: resolving the reference to namespace and name,
// listing the horizontal pod autoscalers of a namespace (a scale request warns when one will undo
// it), and `kubectl port-forward` to a pod of the Deployment with the local port kubectl chose
// read back from its output. Builders and parsers only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actions/actions.h"

namespace vl::actions {

struct K8sAutoscaler {
  std::string Name;
  std::string Kind;    // kind of the scale target, as printed
  std::string Target;  // name of the scale target
  int Min = 0;
  int Max = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("name", &K8sAutoscaler::Name), Field("kind", &K8sAutoscaler::Kind),
                           Field("target", &K8sAutoscaler::Target),
                           Field("min", &K8sAutoscaler::Min), Field("max", &K8sAutoscaler::Max));
  }
  bool operator==(const K8sAutoscaler&) const = default;
};

// The namespace (empty: the kubeconfig context's) and Deployment name of one reference; a bare
// name takes the first namespace the environment watches.
Result<std::pair<std::string, std::string>> K8sWorkloadRef(std::string_view ref, const Env& env);

// Lists the autoscalers of a namespace, one line of five blank-separated fields each.
Result<std::string> K8sAutoscalersCommand(std::string_view ns, const Env& env);
// Lines of exactly five fields whose last two are (signed) decimal integers, in output order.
std::vector<K8sAutoscaler> ParseK8sAutoscalers(std::string_view output);
// The first autoscaler whose kind is "Deployment" (any letter case) and whose target is `name`.
std::optional<K8sAutoscaler> AutoscalerFor(const std::vector<K8sAutoscaler>& list,
                                           std::string_view name);

// A forward from 127.0.0.1:<local> (0: kubectl chooses) to <pod> of the Deployment's pod.
Result<std::string> K8sPortForwardCommand(std::string_view ref, int local_port, int pod_port,
                                          const Env& env);
// The local port of the first "Forwarding from 127.0.0.1:<n> -> <m>" line, when it is a port.
std::optional<int> ParseForwardingPort(std::string_view text);

}  // namespace vl::actions
