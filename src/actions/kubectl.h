// Command lines for a Kubernetes environment (type "k8s"), driven through kubectl: the common
// prefix of an environment (kubeconfig, context, namespace), the checks of namespace, workload,
// context, kubeconfig and container names, the one-call actions of the action table, and the
// shell, connection-test and namespace-list commands. Names that pass these checks hold no
// shell metacharacters and never begin with "-", so they are written unquoted and can never be
// read by kubectl as an option.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "actions/actions.h"

namespace vl::actions {

// The annotation in which a stop remembers a deployment's replica count.
inline constexpr std::string_view kPreviousReplicasAnnotation = "velmora-previous-replicas";
// The largest replica count service.scale accepts.
inline constexpr int kMaxReplicas = 100;

// One Kubernetes workload named by the user; an empty namespace writes no "-n" option.
struct workloadRef {
  std::string Namespace;
  std::string Name;
  bool operator==(const workloadRef&) const = default;
};

// The namespaces of a list text (cut at commas and line breaks, trimmed, blanks skipped, later
// duplicates dropped); the first invalid one fails the call.
Result<std::vector<std::string>> k8sNamespaces(std::string_view list);
// k8sNamespaces of the environment's Namespace; the first is its default namespace.
Result<std::vector<std::string>> EnvNamespaces(const Env& env);

// Empty, or at most 253 characters of ^[a-z0-9]([a-z0-9-]*[a-z0-9])?$ (after trimming).
Result<void> validateNamespace(std::string_view ns);

// "kubectl" with the environment's --kubeconfig='...' and --context=... and " -n <ns>" when the
// trimmed namespace is not empty.
Result<std::string> kubectlPrefixForNamespace(std::string_view ns, const Env& env);
// kubectlPrefixForNamespace with the environment's default namespace.
Result<std::string> kubectlPrefix(const Env& env);

// Checks workload references (bare names taken in `default_namespace`, or namespace/name).
Result<std::vector<workloadRef>> validateWorkloadRefs(const std::vector<std::string>& names,
                                                      std::string_view default_namespace);

// The kubectl command line of an action for a "k8s" environment.
Result<std::string> BuildKubectlCommand(std::string_view action, const Env& env,
                                        const CommandOptions& opts);
// BuildKubectlCommand for a "k8s" environment, BuildDockerCommand for every other.
Result<std::string> BuildServiceCommand(std::string_view action, const Env& env,
                                        const CommandOptions& opts);

// An interactive shell in one pod of the deployment.
Result<std::string> K8sExecCommand(std::string_view workload, const Env& env);
// The client and server versions, then the deployment names of the default namespace.
Result<std::string> K8sTestCommand(const Env& env);
// Every namespace of the cluster, one name a line.
Result<std::string> K8sNamespacesCommand(const Env& env);

// "environment %q is %q, not a kubernetes environment" unless the environment is "k8s".
Result<void> requireK8s(const Env& env);

}  // namespace vl::actions
