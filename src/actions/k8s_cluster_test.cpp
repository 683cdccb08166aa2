/*
 * Tests the cluster reading from its small parsers up to the complete run. The network and node
 * tests feed literal text or fixtures straight to the parsing functions and compare the fields.
 * The tests of the complete reading put FakeKubectl behind the Runner, give it answers keyed by a
 * piece of the command line, and check which parts were filled, which were recorded as errors and
 * how many commands ran. Healthy supplies a working cluster, and single tests overwrite its
 * answers to make chosen parts fail.
 */
#include "actions/k8s_cluster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "actions/k8s_network.h"
#include "actions/test_fixtures.h"
#include "base/json/json.h"

namespace vl::actions {
namespace {

using ::testing::ElementsAre;
using testing::Fixture;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The environment shared by the tests. Its context turns up as --context=prod in the expected
// commands, and its ID is quoted in the expected error messages.
Env K8s() {
  Env e;
  e.ID = "c1";
  e.Type = "k8s";
  e.Context = "prod";
  return e;
}

// ---- Network ----------------------------------------------------------------------------------

TEST(K8sNetworkTest, Helpers) {
  // Covers the flag forms in one line: a repeated flag keeps its last value, so a is 3; b takes
  // the next word; c is followed by another dash word and stays empty; d is split at its first
  // equals sign; the bare word is ignored.
  Flags f = commandFlags("--a=1 --b 2 --c -x --d=x=y plain --a=3 --e");
  EXPECT_EQ(f, (Flags{{"a", "3"}, {"b", "2"}, {"c", ""}, {"d", "x=y"}, {"e", ""}}));
  EXPECT_THAT(cidrList("10.244.1.5/16, 10.244.0.0/16\nfd00::1/64 bad 10.1.1.1/33 10.244.1.0/24,"),
              ElementsAre("10.244.0.0/16", "fd00::/64", "10.244.1.0/24"));
  // The node template can print a node's range in just this way, once from podCIDRs and once from
  // podCIDR.
  EXPECT_THAT(cidrList("10.244.1.0/24,10.244.1.0/24,"), ElementsAre("10.244.1.0/24"));
  EXPECT_THAT(cidrList("0.0.0.0/0"), ElementsAre("0.0.0.0/0"));
  // Unlike cidrList, repeats are kept here. Empty and invalid entries are dropped, and IPv6 comes
  // out in its short form.
  EXPECT_THAT(ipList("10.96.0.10,,10.96.0.10 fd00:0:0::a x 999.1.1.1"),
              ElementsAre("10.96.0.10", "10.96.0.10", "fd00::a"));
  // An IPv4 address wrapped in IPv6 is unwrapped, while an address with a zone is refused.
  EXPECT_EQ(normalIP("::ffff:10.0.0.1"), "10.0.0.1");
  EXPECT_FALSE(normalIP("fe80::1%eth0"));
  // Each line holds addresses, then "@@", then ports. IPv6 gets brackets before its port, an
  // address without a port stands alone, and both the invalid "x" and the line without a separator
  // are left out.
  EXPECT_THAT(endpointList("10.0.0.1,10.0.0.2,@@6443,\nfd00::1,@@6443,x,\n10.0.0.9,@@\nnoat\n"),
              ElementsAre("10.0.0.1:6443", "10.0.0.2:6443", "[fd00::1]:6443", "10.0.0.9"));
  Flags k = kubeadmNetworking(Fixture("k8s_kubeadm_config.yaml"));
  EXPECT_EQ(k, (Flags{{"dnsDomain", "cluster.local"},
                      {"podSubnet", "10.244.0.0/16"},
                      {"serviceSubnet", "10.96.0.0/12"}}));
  // A value with a blank in it, one with unequal quotes and an empty one all count as not set.
  EXPECT_TRUE(kubeadmNetworking("podSubnet: \"a b\"\npodSubnet: 'x\"\nserviceSubnet:\n").empty());
  auto [api, cm] = controlPlaneFlags(Fixture("k8s_control_plane.txt"));
  ASSERT_TRUE(api);
  ASSERT_TRUE(cm);
  EXPECT_EQ(api->at("service-cluster-ip-range"), "10.96.0.0/12");  // the first line wins
  EXPECT_EQ(api->at("enable-admission-plugins"), "NodeRestriction");
  EXPECT_EQ(cm->at("cluster-cidr"), "10.244.0.0/16");
  // A listing with neither of the two components gives two empty results rather than empty flag
  // sets, so "not seen" differs from "seen without flags".
  auto [none_api, none_cm] = controlPlaneFlags("etcd@@etcd --data-dir=/x\n");
  EXPECT_FALSE(none_api);
  EXPECT_FALSE(none_cm);
}

TEST(K8sNetworkTest, Commands) {
  auto cmds = K8sClusterNetworkCommands(K8s());
  ASSERT_TRUE(cmds);
  // UnreachableCluster counts on this number for its total of commands.
  EXPECT_EQ(cmds->size(), 8u);
  EXPECT_EQ(cmds->at("apiService"),
            "kubectl --context=prod -n default get service kubernetes -o "
            "go-template='{{.spec.clusterIP}}'");
  EXPECT_EQ(cmds->at("kubeadm"),
            "kubectl --context=prod -n kube-system get configmap kubeadm-config -o "
            "jsonpath='{.data.ClusterConfiguration}'");
  // Compared in full because the quoting and the "," and "@@" separators are what the parsers rely
  // on. ServiceCIDR objects belong to no namespace, so this command has no -n.
  EXPECT_EQ(cmds->at("serviceCIDRs"),
            "kubectl --context=prod get servicecidrs.networking.k8s.io -o go-template='{{range "
            ".items}}{{range .spec.cidrs}}{{.}},{{end}}{{end}}'");
  EXPECT_EQ(cmds->at("controlPlane"),
            "kubectl --context=prod -n kube-system get pods -l 'component in "
            "(kube-apiserver,kube-controller-manager)' -o go-template='{{range "
            ".items}}{{.metadata.labels.component}}@@{{range .spec.containers}}{{range "
            ".command}}{{.}} {{end}}{{range .args}}{{.}} {{end}}{{end}}{{println}}{{end}}'");
  EXPECT_EQ(cmds->at("dns"),
            "kubectl --context=prod -n kube-system get services -l k8s-app=kube-dns -o "
            "go-template='{{range .items}}{{.spec.clusterIP}},{{end}}'");
  EXPECT_EQ(cmds->at("apiEndpoints"),
            "kubectl --context=prod -n default get endpointslices -l "
            "kubernetes.io/service-name=kubernetes -o go-template='{{range .items}}{{range "
            ".endpoints}}{{range .addresses}}{{.}},{{end}}{{end}}@@{{range "
            ".ports}}{{.port}},{{end}}{{println}}{{end}}'");
  EXPECT_EQ(
      cmds->at("kubeProxy"),
      "kubectl --context=prod -n kube-system get daemonset kube-proxy -o go-template='{{range "
      ".spec.template.spec.containers}}{{range .command}}{{.}} {{end}}{{range .args}}{{.}} "
      "{{end}}{{end}}'");
  EXPECT_EQ(cmds->at("kubeProxyConfig"),
            "kubectl --context=prod -n kube-system get configmap kube-proxy -o "
            "go-template='{{range .data}}{{.}}{{println}}{{end}}'");
  // The type is checked before any command is built, and the message names both the environment
  // and its type.
  Env docker = K8s();
  docker.Type = "docker";
  EXPECT_EQ(K8sClusterNetworkCommands(docker).error().message(),
            "environment \"c1\" is \"docker\", not a kubernetes environment");
}

TEST(K8sNetworkTest, Layout) {
  // Several inputs can name the same range. The control plane flags and the kubeadm config both
  // give the pod and service ranges, and the recorded source shows that the running flags win.
  auto n = parseK8sNetwork({{"controlPlane", Fixture("k8s_control_plane.txt")},
                            {"kubeadm", Fixture("k8s_kubeadm_config.yaml")},
                            {"dns", "10.96.0.10,"},
                            {"apiService", "10.96.0.1"},
                            {"apiEndpoints", "192.168.49.2,@@8443,\n"}});
  ASSERT_TRUE(n);
  EXPECT_THAT(n->ServiceCIDRs, ElementsAre("10.96.0.0/12"));
  EXPECT_EQ(n->ServiceCIDRSource, "apiserver");
  EXPECT_THAT(n->PodCIDRs, ElementsAre("10.244.0.0/16"));
  EXPECT_EQ(n->PodCIDRSource, "controller-manager");
  // This is the Kubernetes default range, and the flag beside it marks it as such.
  EXPECT_EQ(n->NodePortRange, "30000-32767");
  EXPECT_TRUE(n->NodePortDefault);
  EXPECT_EQ(n->AdvertiseAddress, "192.168.49.2");
  EXPECT_EQ(n->APIServiceIP, "10.96.0.1");
  EXPECT_THAT(n->APIEndpoints, ElementsAre("192.168.49.2:8443"));
  EXPECT_THAT(n->DNSServiceIPs, ElementsAre("10.96.0.10"));
  EXPECT_EQ(n->DNSDomain, "cluster.local");

  // A managed cluster: no control plane pods; ranges from ServiceCIDR objects and kube-proxy.
  n = parseK8sNetwork({{"serviceCIDRs", "10.0.0.0/16,fd00:10::/108,"},
                       {"kubeProxy", "kube-proxy --cluster-cidr=10.1.0.0/16 --v=2 "},
                       {"kubeProxyConfig", "clusterCIDR: 10.9.0.0/16\n"}});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->ServiceCIDRSource, "servicecidr");
  EXPECT_THAT(n->ServiceCIDRs, ElementsAre("10.0.0.0/16", "fd00:10::/108"));
  EXPECT_EQ(n->PodCIDRSource, "kube-proxy");
  // Without API server flags the default port range is not assumed; the field stays empty.
  EXPECT_EQ(n->NodePortRange, "");
  EXPECT_EQ(n->AdvertiseAddress, "");

  n = parseK8sNetwork({{"kubeProxyConfig",
                        "bindAddress: 0.0.0.0\nclusterCIDR: \"10.9.0.0/16\"\n"
                        "clusterCIDR: 10.8.0.0/16\n"}});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->PodCIDRSource, "kube-proxy-config");
  EXPECT_THAT(n->PodCIDRs, ElementsAre("10.9.0.0/16"));

  // The first clusterCIDR line decides, even an empty one; kubeadm is the last resort.
  n = parseK8sNetwork({{"kubeProxyConfig", "clusterCIDR: \"\"\nclusterCIDR: 10.8.0.0/16\n"},
                       {"kubeadm", "  podSubnet: 10.7.0.0/16\n  serviceSubnet: 10.6.0.0/16\n"}});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->PodCIDRSource, "kubeadm");
  EXPECT_THAT(n->PodCIDRs, ElementsAre("10.7.0.0/16"));
  EXPECT_EQ(n->ServiceCIDRSource, "kubeadm");

  // An explicit port range is reported without the default mark, and the advertised address is
  // normalised from fd00:0::5 to fd00::5.
  n = parseK8sNetwork({{"controlPlane",
                        "kube-apiserver@@kube-apiserver --service-node-port-range=20000-22767 "
                        "--advertise-address=fd00:0::5\n"}});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->NodePortRange, "20000-22767");
  EXPECT_FALSE(n->NodePortDefault);
  EXPECT_EQ(n->AdvertiseAddress, "fd00::5");

  // A DNS domain alone doesn't make a layout. ReadK8sClusterInfo turns such an empty result into
  // an empty K8sNetwork.
  EXPECT_FALSE(parseK8sNetwork({{"kubeadm", "dnsDomain: cluster.local\n"}}));
  EXPECT_FALSE(parseK8sNetwork({}));
  // Every field is left out when empty; UnreachableCluster relies on this when it looks for
  // "network":{}.
  EXPECT_EQ(json::Marshal(K8sNetwork{}), "{}");
}

// ---- Nodes and quantities ---------------------------------------------------------------------

TEST(K8sNodesTest, Listing) {
  // The parser sorts by name, so the indexes below follow the names and not the order of lines in
  // the fixture.
  auto nodes = parseK8sNodes(Fixture("k8s_nodes.txt"));
  ASSERT_EQ(nodes.size(), 3u);
  const K8sNode& cp = nodes[0];
  EXPECT_EQ(cp.Name, "cp-1");
  // Shows both halves of the status: the Ready condition and the suffix for a cordoned node.
  EXPECT_EQ(cp.Status, "Ready,SchedulingDisabled");
  EXPECT_EQ(cp.Roles, "control-plane,master");
  EXPECT_EQ(cp.Version, "v1.29.3");
  EXPECT_EQ(cp.OS, "Ubuntu 22.04.4 LTS");
  EXPECT_EQ(cp.Runtime, "containerd://1.7.13");
  EXPECT_EQ(cp.CPU, "4");
  EXPECT_EQ(cp.Memory, "15.56 GiB");
  EXPECT_EQ(cp.Created, "2024-01-10T09:00:00Z");
  EXPECT_THAT(cp.InternalIPs, ElementsAre("10.0.0.10", "fd00::10"));
  EXPECT_THAT(cp.ExternalIPs, ElementsAre("203.0.113.7"));
  EXPECT_THAT(cp.PodCIDRs, ElementsAre("10.244.0.0/24"));
  EXPECT_EQ(cp.managed, "");
  EXPECT_EQ(nodes[1].Name, "worker-a");
  // The value a node keeps when its Ready condition says neither True nor False, or isn't there.
  EXPECT_EQ(nodes[1].Status, "Unknown");
  EXPECT_EQ(nodes[1].managed, "eks");
  EXPECT_EQ(nodes[1].Memory, "7.451 GiB");
  EXPECT_THAT(nodes[1].InternalIPs, IsEmpty());
  EXPECT_EQ(nodes[2].Name, "worker-b");
  EXPECT_EQ(nodes[2].Status, "NotReady");
  EXPECT_EQ(nodes[2].Roles, "node");
  EXPECT_EQ(nodes[2].managed, "aks");
  EXPECT_THAT(nodes[2].PodCIDRs, ElementsAre("10.244.2.0/24"));

  // Usage is added to nodes already parsed, matched by name. Memory is converted to a readable
  // size, while CPU and the percentages stay as kubectl printed them.
  applyNodeUsage(nodes, Fixture("k8s_top_nodes.txt"));
  EXPECT_EQ(nodes[0].CPUUsage, "250m");
  EXPECT_EQ(nodes[0].CPUPct, "12%");
  EXPECT_EQ(nodes[0].MemUsage, "3.43 GiB");
  EXPECT_EQ(nodes[0].MemPct, "22%");
  EXPECT_EQ(nodes[1].MemUsage, "2 GiB");
  EXPECT_EQ(nodes[2].CPUUsage, "");  // <unknown> rows are skipped
  // The managed field serves managedPlatform alone and is left out of JsonFields, so it must not
  // reach the JSON.
  EXPECT_THAT(json::Marshal(nodes[2]), ::testing::Not(HasSubstr("managed")));
}

TEST(K8sNodesTest, Quantities) {
  // 16310956 times 1024 is 16702418944 bytes, and divided by 1073741824 that is 15.56.
  EXPECT_EQ(humanQuantity("16310956Ki"), "15.56 GiB");
  EXPECT_EQ(humanQuantity("1024"), "1 KiB");
  EXPECT_EQ(humanQuantity("512"), "512 B");
  EXPECT_EQ(humanQuantity(" 2Gi "), "2 GiB");
  EXPECT_EQ(humanQuantity("1.5Mi"), "1.5 MiB");
  // A decimal unit goes in and a binary one comes out: 1000000000 bytes divided by 1048576 is
  // 953.7.
  EXPECT_EQ(humanQuantity("1G"), "953.7 MiB");
  // From here on the input can't be read as a byte size and comes back as it was: an unlisted
  // suffix, a negative number, a suffix without a number, a "nan" that parses but isn't finite,
  // and empty text.
  EXPECT_EQ(humanQuantity("500m"), "500m");
  EXPECT_EQ(humanQuantity("-1Mi"), "-1Mi");
  EXPECT_EQ(humanQuantity("Mi"), "Mi");
  EXPECT_EQ(humanQuantity("nanKi"), "nanKi");
  EXPECT_EQ(humanQuantity(""), "");
}

TEST(K8sNodesTest, ManagedPlatform) {
  std::vector<K8sNode> none;
  // The port has to be cut off first, or the host would not end with the domain.
  EXPECT_EQ(managedPlatform("https://prod-dns-1a2b.hcp.westeurope.azmk8s.io:443", "", none), "aks");
  // The mixed case shows that the host is lowered before it is compared.
  EXPECT_EQ(managedPlatform("https://ABCD.GR7.eu-west-1.EKS.amazonaws.com", "", none), "eks");
  EXPECT_EQ(managedPlatform("https://gke-123.europe-west1.gke.goog", "", none), "gke");
  // An IP address as host tells nothing, so the build tag in the server version decides.
  EXPECT_EQ(managedPlatform("https://34.1.2.3", "v1.29.1-gke.1589000", none), "gke");
  EXPECT_EQ(managedPlatform("https://10.0.0.1:6443", "v1.28.5-eks-5e0fdde", none), "eks");
  // The domain must end the host name; at the front of another domain it doesn't count.
  EXPECT_EQ(managedPlatform("https://azmk8s.io.example.com", "v1.29.0", none), "");
  K8sNode b;
  b.Name = "b";
  b.managed = "aks";
  K8sNode a;
  a.Name = "a";
  a.managed = "eks";
  // Node b is passed first, yet the answer comes from a, because the nodes are taken by name.
  EXPECT_EQ(managedPlatform("https://10.0.0.1:6443", "v1.29.0", {b, a}), "eks");
  // Without "://" there is no host, and with no version and no nodes either the result is empty.
  EXPECT_EQ(managedPlatform("not a url", "", {}), "");
}

// ---- The whole reading ------------------------------------------------------------------------

struct FakeKubectl {
  std::map<std::string, RunResult> answers;  // by a word of the command
  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<int> in_flight{0}, max_in_flight{0};

  Runner runner() {
    return [this](const std::string& cmd) -> RunResult {
      int now = ++in_flight;
      int seen = max_in_flight.load();
      // Raises the maximum without a lock. When another thread got in first, the failed exchange
      // reloads seen, and the loop ends once the stored value is no longer smaller.
      while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
      }
      // Holds each command open for a moment so that the workers overlap; otherwise the count in
      // flight might hardly rise above one.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      RunResult out{"", Error("no answer")};
      {
        std::lock_guard lock(mu);
        calls.push_back(cmd);
        for (const auto& [word, r] : answers) {
          if (cmd.find(word) != std::string::npos) {
            out = r;
            break;
          }
        }
      }
      --in_flight;
      return out;
    };
  }
};

// Answers the five base reads and the namespace listing, but no network reads. Assigning to the
// same key afterwards replaces an answer, which is how the tests break single parts.
void Healthy(FakeKubectl& k) {
  k.answers[" version -o json"] = {Fixture("k8s_version.json"), std::nullopt};
  k.answers[" config view --minify -o json"] = {Fixture("k8s_config_minify.json"), std::nullopt};
  k.answers[" auth whoami -o json"] = {Fixture("k8s_whoami.json"), std::nullopt};
  k.answers[" get nodes -o go-template="] = {Fixture("k8s_nodes.txt"), std::nullopt};
  k.answers[" top node --no-headers"] = {Fixture("k8s_top_nodes.txt"), std::nullopt};
  k.answers[" get namespaces "] = {"default\nkube-system\nshop\n", std::nullopt};
}

TEST(ReadK8sClusterInfoTest, FullReading) {
  FakeKubectl k;
  Healthy(k);
  // A fixed clock makes ReadAt predictable.
  FakeClock clock(FromUnix(1714557600));  // 2024-05-01T10:00:00Z
  auto info = ReadK8sClusterInfo(k.runner(), false, K8s(), clock);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Context, "prod");
  EXPECT_EQ(info->Cluster, "prod-cluster");
  EXPECT_EQ(info->User, "clusterUser_prod");
  EXPECT_EQ(info->ContextNamespace, "shop");
  EXPECT_EQ(info->Server, "https://prod-dns-1a2b3c4d.hcp.westeurope.azmk8s.io:443");
  EXPECT_EQ(info->ServerVersion, "v1.29.3");
  EXPECT_EQ(info->Platform, "linux/arm64");
  EXPECT_EQ(info->ClientVersion, "v1.30.1");
  // The name the server reports for the caller, which need not be the user entry of the kubeconfig
  // checked above.
  EXPECT_EQ(info->Identity, "kubernetes-admin");
  EXPECT_THAT(info->Groups, ElementsAre("system:masters", "system:authenticated"));
  EXPECT_EQ(info->Nodes.size(), 3u);
  EXPECT_EQ(info->Nodes[0].CPUUsage, "250m");
  EXPECT_THAT(info->Namespaces, ElementsAre("default", "kube-system", "shop"));
  EXPECT_EQ(info->NamespacesSource, "namespaces");
  // The host name decides here. By the Listing test the same nodes fixture has an "eks" node
  // before the "aks" one, so going by labels would give another answer.
  EXPECT_EQ(info->Managed, "aks");
  EXPECT_FALSE(info->Network.has_value());
  EXPECT_TRUE(info->Errors.empty());
  EXPECT_EQ(info->ReadAt, "2024-05-01T10:00:00Z");
  // Five base reads and one namespace listing; no network read was asked for.
  EXPECT_EQ(k.calls.size(), 6u);
  // An upper bound only, since how many workers really overlap depends on scheduling.
  EXPECT_LE(k.max_in_flight.load(), 6);
  std::string text = json::Marshal(*info);
  // Empty parts are left out of the JSON, so a reading without errors has no "errors" key at all.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("\"errors\"")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("\"network\"")));
  EXPECT_THAT(text, HasSubstr(R"("readAt":"2024-05-01T10:00:00Z")"));
}

TEST(ReadK8sClusterInfoTest, PartsFailOnTheirOwn) {
  FakeKubectl k;
  Healthy(k);
  k.answers[" auth whoami -o json"] = {
      "",
      Error(
          "exit status 1: error: the server doesn't have a resource type \"selfsubjectreviews\"")};
  k.answers[" top node --no-headers"] = {"",
                                         Error("exit status 1: error: Metrics API not available")};
  k.answers[" get namespaces "] = {"", Error("exit status 1: Error from server (Forbidden): "
                                             "namespaces is forbidden: User \"dev\" cannot list")};
  // Gives the catalog something to fall back on when listing namespaces is forbidden.
  k.answers["projects.project.openshift.io"] = {"team-a\n", std::nullopt};
  auto info = ReadK8sClusterInfo(k.runner(), false, K8s());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Errors.at("identity").Kind, "unsupported");
  // The "exit status 1: " in front of the runner's text is removed from the recorded message.
  EXPECT_EQ(info->Errors.at("metrics"),
            (K8sPartError{"no-metrics", "error: Metrics API not available"}));
  EXPECT_EQ(info->Nodes.size(), 3u);
  EXPECT_EQ(info->Nodes[0].CPUUsage, "");
  EXPECT_THAT(info->Namespaces, ElementsAre("team-a"));
  EXPECT_EQ(info->NamespacesSource, "projects");
  // The fallback succeeded, so the refused first attempt is not reported as an error.
  EXPECT_FALSE(info->Errors.contains("namespaces"));

  // Nodes failed too: only nodes is recorded, the metrics are not looked at.
  k.answers[" get nodes -o go-template="] = {"", Error("exit status 1: Error from server "
                                                       "(Forbidden): nodes is forbidden: x")};
  // With the fallback failing as well, the error that is kept must be the one from the namespace
  // listing, as the message check below shows.
  k.answers["projects.project.openshift.io"] = {"", Error("projects is forbidden: no")};
  info = ReadK8sClusterInfo(k.runner(), false, K8s());
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->Errors.contains("nodes"));
  // The answer for metrics is still the failing one set earlier, which proves that it was passed
  // over.
  EXPECT_FALSE(info->Errors.contains("metrics"));
  EXPECT_EQ(info->Errors.at("namespaces").Kind, "forbidden");
  EXPECT_THAT(info->Errors.at("namespaces").Message, HasSubstr("namespaces is forbidden"));
  EXPECT_TRUE(info->Namespaces.empty());
}

TEST(ReadK8sClusterInfoTest, UnreachableCluster) {
  FakeKubectl k;
  const Error down(
      "exit status 1: Unable to connect to the server: dial tcp 10.0.0.1:6443: i/o "
      "timeout");
  // kubectl version prints the client part and then fails.
  k.answers[" version -o json"] = {R"({"clientVersion":{"gitVersion":"v1.30.1"}})"
                                   "\n",
                                   down};
  k.answers[" config view --minify -o json"] = {Fixture("k8s_config_minify.json"), std::nullopt};
  // Catches every other command. The keys are tried in sorted order and a blank sorts before "k",
  // so the two specific answers above are still found first.
  k.answers["kubectl"] = {"", down};
  auto info = ReadK8sClusterInfo(k.runner(), true, K8s());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ClientVersion, "v1.30.1");
  EXPECT_EQ(info->ServerVersion, "");
  // The client version was decoded from the same failed command, so one read can both fill a field
  // and be recorded as an error.
  EXPECT_EQ(info->Errors.at("version").Kind, "unreachable");
  EXPECT_EQ(info->Errors.at("version").Message,
            "Unable to connect to the server: dial tcp 10.0.0.1:6443: i/o timeout");
  EXPECT_EQ(info->Context, "prod");  // the kubeconfig is read locally
  for (const char* part : {"identity", "nodes", "namespaces", "network.dns", "network.kubeadm",
                           "network.serviceCIDRs"}) {
    ASSERT_TRUE(info->Errors.contains(part)) << part;
    EXPECT_EQ(info->Errors.at(part).Kind, "unreachable") << part;
  }
  // The metrics read failed like the rest, but with no nodes its result is not looked at.
  EXPECT_FALSE(info->Errors.contains("metrics"));
  // Network is set although all its reads failed, which tells "asked for but empty" from "not
  // asked for".
  ASSERT_TRUE(info->Network.has_value());
  EXPECT_EQ(*info->Network, K8sNetwork{});
  EXPECT_THAT(json::Marshal(*info), HasSubstr(R"("network":{})"));
  // Five base reads, eight network reads and one namespace listing. The projects fallback isn't
  // tried when the server can't be reached.
  EXPECT_EQ(k.calls.size(), 14u);
  EXPECT_LE(k.max_in_flight.load(), 6);
}

TEST(ReadK8sClusterInfoTest, VersionWithoutServer) {
  FakeKubectl k;
  Healthy(k);
  k.answers[" version -o json"] = {R"({"clientVersion":{"gitVersion":"v1.30.1"}})", std::nullopt};
  auto info = ReadK8sClusterInfo(k.runner(), false, K8s());
  ASSERT_TRUE(info);
  // The command itself succeeded, so there is no runner error to pass on and a text of the
  // reading's own is used.
  EXPECT_EQ(info->Errors.at("version"),
            (K8sPartError{"error", "the server did not report its version"}));
  // An output that is no JSON leaves the config fields empty, with no error.
  k.answers[" config view --minify -o json"] = {"garbage", std::nullopt};
  info = ReadK8sClusterInfo(k.runner(), false, K8s());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Context, "");
  EXPECT_FALSE(info->Errors.contains("config"));
}

TEST(ReadK8sClusterInfoTest, BuildErrors) {
  FakeKubectl k;
  Env docker = K8s();
  docker.Type = "linux";
  // The error from building the commands ends the reading; this is the one sort of failure that
  // isn't recorded by part.
  EXPECT_EQ(ReadK8sClusterInfo(k.runner(), false, docker).error().message(),
            "environment \"c1\" is \"linux\", not a kubernetes environment");
  Env bad = K8s();
  // A context that starts with dashes would look like an option on the command line; it is refused
  // while the prefix is built.
  bad.Context = "--as=admin";
  EXPECT_EQ(ReadK8sClusterInfo(k.runner(), true, bad).error().message(),
            "invalid kubeconfig context \"--as=admin\"");
  // Neither failure above reached the runner, so commands are built completely before the first
  // one starts.
  EXPECT_TRUE(k.calls.empty());
  auto cmds = K8sClusterCommands(K8s());
  ASSERT_TRUE(cmds);
  // The base commands carry the context but no -n option, because the prefix is asked for with an
  // empty namespace.
  EXPECT_EQ(cmds->at("version"), "kubectl --context=prod version -o json");
  EXPECT_EQ(cmds->at("identity"), "kubectl --context=prod auth whoami -o json");
  EXPECT_EQ(cmds->at("metrics"), "kubectl --context=prod top node --no-headers");
  EXPECT_THAT(cmds->at("nodes"),
              ::testing::StartsWith("kubectl --context=prod get nodes -o go-template='{{range "
                                    ".items}}{{.metadata.name}}@@"));
  // The line break is printed inside the loop over the nodes, giving parseK8sNodes one line for
  // each, and the single quote closes the template.
  EXPECT_TRUE(cmds->at("nodes").ends_with("{{println}}{{end}}'"));
}

}  // namespace
}  // namespace vl::actions
