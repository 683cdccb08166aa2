// The overview of the Kubernetes cluster behind a "k8s" environment: context, cluster, server and
// user of the kubeconfig, server and client versions, the identity the cluster sees, nodes with
// capacity and usage, the namespaces the user may list, the managed platform, and on request the
// network layout. The reads run in parallel (at most six at a time) through the caller's Runner;
// one failed read never fails the reading, it is recorded per part.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "actions/actions.h"
#include "actions/k8s_network.h"
#include "base/clock.h"

namespace vl::actions {

struct K8sPartError {
  std::string Kind;
  std::string Message;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("kind", &K8sPartError::Kind),
                           json::Field("message", &K8sPartError::Message));
  }
  bool operator==(const K8sPartError&) const = default;
};

struct K8sNode {
  std::string Name;
  std::string Status;  // Ready, NotReady or Unknown, with ",SchedulingDisabled" when cordoned
  std::string Roles;
  std::string Version;
  std::string OS;
  std::string Runtime;
  std::string CPU;
  std::string Memory;
  std::string Created;
  std::string CPUUsage;
  std::string CPUPct;
  std::string MemUsage;
  std::string MemPct;
  std::vector<std::string> InternalIPs;
  std::vector<std::string> ExternalIPs;
  std::vector<std::string> PodCIDRs;
  std::string managed;  // "aks", "eks" or "gke" from the node's labels; not written
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    using N = K8sNode;
    return std::make_tuple(
        Field("name", &N::Name), Field("status", &N::Status), Field("roles", &N::Roles, kOmitEmpty),
        Field("version", &N::Version, kOmitEmpty), Field("os", &N::OS, kOmitEmpty),
        Field("runtime", &N::Runtime, kOmitEmpty), Field("cpu", &N::CPU, kOmitEmpty),
        Field("memory", &N::Memory, kOmitEmpty), Field("created", &N::Created, kOmitEmpty),
        Field("cpuUsage", &N::CPUUsage, kOmitEmpty), Field("cpuPct", &N::CPUPct, kOmitEmpty),
        Field("memUsage", &N::MemUsage, kOmitEmpty), Field("memPct", &N::MemPct, kOmitEmpty),
        Field("internalIPs", &N::InternalIPs, kOmitEmpty),
        Field("externalIPs", &N::ExternalIPs, kOmitEmpty),
        Field("podCIDRs", &N::PodCIDRs, kOmitEmpty));
  }
  bool operator==(const K8sNode&) const = default;
};

struct K8sClusterInfo {
  std::string Context;
  std::string Cluster;
  std::string Server;
  std::string User;
  std::string ContextNamespace;
  std::string ServerVersion;
  std::string Platform;
  std::string ClientVersion;
  std::string Identity;
  std::vector<std::string> Groups;
  std::vector<K8sNode> Nodes;
  std::vector<std::string> Namespaces;
  std::string NamespacesSource;
  std::string Managed;
  std::optional<K8sNetwork> Network;  // present only when the network reads were asked for
  std::map<std::string, K8sPartError> Errors;
  std::string ReadAt;  // UTC, RFC 3339 with whole seconds
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    using C = K8sClusterInfo;
    return std::make_tuple(
        Field("context", &C::Context, kOmitEmpty), Field("cluster", &C::Cluster, kOmitEmpty),
        Field("server", &C::Server, kOmitEmpty), Field("user", &C::User, kOmitEmpty),
        Field("contextNamespace", &C::ContextNamespace, kOmitEmpty),
        Field("serverVersion", &C::ServerVersion, kOmitEmpty),
        Field("platform", &C::Platform, kOmitEmpty),
        Field("clientVersion", &C::ClientVersion, kOmitEmpty),
        Field("identity", &C::Identity, kOmitEmpty), Field("groups", &C::Groups, kOmitEmpty),
        Field("nodes", &C::Nodes, kOmitEmpty), Field("namespaces", &C::Namespaces, kOmitEmpty),
        Field("namespacesSource", &C::NamespacesSource, kOmitEmpty),
        Field("managed", &C::Managed, kOmitEmpty), Field("network", &C::Network, kOmitEmpty),
        Field("errors", &C::Errors, kOmitEmpty), Field("readAt", &C::ReadAt));
  }
};

// Reads the overview; `network` asks for the network reads too. Fails only when a command line
// cannot be built; every failed read is recorded in Errors. The runner is called from up to six
// threads at once.
Result<K8sClusterInfo> ReadK8sClusterInfo(const Runner& run, bool network, const Env& env,
                                          const Clock& clock = SystemClock());
// The five base reads by key: version, config, identity, nodes, metrics.
Result<std::map<std::string, std::string>> K8sClusterCommands(const Env& env);

// Nodes of the node listing (twelve "@@" fields a line), sorted by name.
std::vector<K8sNode> parseK8sNodes(std::string_view output);
// Fills current usage from `kubectl top node` output.
void applyNodeUsage(std::vector<K8sNode>& nodes, std::string_view output);
// A Kubernetes quantity as a byte size ("16310956Ki" is "15.56 GiB"); other text unchanged.
std::string humanQuantity(std::string_view quantity);
// "aks", "eks", "gke" from the API server's host name, the server version or the nodes' labels.
std::string managedPlatform(std::string_view server, std::string_view server_version,
                            const std::vector<K8sNode>& nodes);

}  // namespace vl::actions
