// The network layout of a Kubernetes cluster, read on request with eight extra reads: pod and
// service address ranges with where each was found, the NodePort range, the API service address
// and endpoints, the API server's advertise address and the DNS service. The command table and
// the pure parsers live here; the reading itself is the cluster reader's.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "actions/actions.h"

namespace vl::actions {

struct K8sNetwork {
  std::vector<std::string> PodCIDRs;
  std::string PodCIDRSource;  // controller-manager, kube-proxy, kube-proxy-config or kubeadm
  std::vector<std::string> ServiceCIDRs;
  std::string ServiceCIDRSource;  // servicecidr, apiserver or kubeadm
  std::string NodePortRange;
  bool NodePortDefault = false;
  std::string APIServiceIP;
  std::vector<std::string> APIEndpoints;  // address:port, IPv6 in brackets
  std::string AdvertiseAddress;
  std::vector<std::string> DNSServiceIPs;
  std::string DNSDomain;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    using N = K8sNetwork;
    return std::make_tuple(Field("podCIDRs", &N::PodCIDRs, kOmitEmpty),
                           Field("podCIDRSource", &N::PodCIDRSource, kOmitEmpty),
                           Field("serviceCIDRs", &N::ServiceCIDRs, kOmitEmpty),
                           Field("serviceCIDRSource", &N::ServiceCIDRSource, kOmitEmpty),
                           Field("nodePortRange", &N::NodePortRange, kOmitEmpty),
                           Field("nodePortDefault", &N::NodePortDefault, kOmitEmpty),
                           Field("apiServiceIP", &N::APIServiceIP, kOmitEmpty),
                           Field("apiEndpoints", &N::APIEndpoints, kOmitEmpty),
                           Field("advertiseAddress", &N::AdvertiseAddress, kOmitEmpty),
                           Field("dnsServiceIPs", &N::DNSServiceIPs, kOmitEmpty),
                           Field("dnsDomain", &N::DNSDomain, kOmitEmpty));
  }
  bool operator==(const K8sNetwork&) const = default;
};

// The eight network reads by key (serviceCIDRs, controlPlane, dns, apiService, apiEndpoints,
// kubeadm, kubeProxy, kubeProxyConfig).
Result<std::map<std::string, std::string>> K8sClusterNetworkCommands(const Env& env);
// The layout from the outputs of the successful reads by key (a missing read counts as empty);
// nothing when no value was found.
std::optional<K8sNetwork> parseK8sNetwork(const std::map<std::string, std::string>& outputs);

using Flags = std::map<std::string, std::string>;
// The API server's and the controller manager's flags, when their lines are there.
std::pair<std::optional<Flags>, std::optional<Flags>> controlPlaneFlags(std::string_view output);
// "--name=value", "--name value" and "--name" (empty) flags of a command line; last one wins.
Flags commandFlags(std::string_view command_line);
// podSubnet, serviceSubnet and dnsDomain of a kubeadm ClusterConfiguration; first one wins.
Flags kubeadmNetworking(std::string_view text);
// Address ranges (written as their network), without repeats, in order.
std::vector<std::string> cidrList(std::string_view text);
// IP addresses in their normal form, repeats kept.
std::vector<std::string> ipList(std::string_view text);
// "addr,addr,@@port,port," lines as address:port endpoints.
std::vector<std::string> endpointList(std::string_view text);
// The text as an IP address in its normal form, when it is one.
std::optional<std::string> normalIP(std::string_view text);

}  // namespace vl::actions
