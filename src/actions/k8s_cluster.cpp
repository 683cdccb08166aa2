/*
 * Builds the kubectl reads for a Kubernetes environment, runs them through the caller's runner on
 * six threads and folds their outputs into one K8sClusterInfo. The command builder supplies keyed
 * command lines, the workers store each result under its key, and after the join the calling
 * thread decodes them part by part: JSON into the small private structs, the node and usage
 * listings through text parsers. A failed part goes into Errors while the others still fill their
 * fields. The managed platform is worked out late, because it needs the server address, the server
 * version and the parsed nodes.
 */
#include "actions/k8s_cluster.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "actions/inspect.h"
#include "actions/k8s_errors.h"
#include "actions/kubectl.h"
#include "base/strings.h"

namespace vl::actions {
namespace {

using json::Field;

// Prints one line a node, with twelve fields parted by "@@" that parseK8sNodes reads by position,
// so a change here must be matched there. Labels are printed as keys without their values. The
// command wraps this text in single quotes, so it must hold none itself. The last field prints
// podCIDRs and then podCIDR, which can repeat a range; cidrList drops the repeat.
constexpr std::string_view kNodeTemplate =
    "{{range .items}}{{.metadata.name}}@@{{range "
    ".status.conditions}}{{.type}}={{.status}},{{end}}@@{{range $k, $v := "
    ".metadata.labels}}{{$k}},{{end}}@@{{.status.nodeInfo.kubeletVersion}}@@{{.status.nodeInfo."
    "osImage}}@@{{.status.nodeInfo.containerRuntimeVersion}}@@{{.status.capacity.cpu}}@@{{.status."
    "capacity.memory}}@@{{.metadata.creationTimestamp}}@@{{if "
    ".spec.unschedulable}}cordoned{{end}}@@{{range "
    ".status.addresses}}{{.type}}={{.address}},{{end}}"
    "@@{{range .spec.podCIDRs}}{{.}},{{end}}{{if "
    ".spec.podCIDR}}{{.spec.podCIDR}},{{end}}{{println}}"
    "{{end}}";

// The public domains under which the managed services name their clusters' API servers.
constexpr std::string_view kAKSDomain = ".azmk8s.io";
constexpr std::string_view kEKSDomain = ".eks.amazonaws.com";
constexpr std::string_view kGKEDomain = ".gke.goog";

struct VGit {
  std::string gitVersion, platform;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("gitVersion", &VGit::gitVersion),
                           Field("platform", &VGit::platform));
  }
};
// The server half is optional, so output holding the client half alone still decodes and the two
// cases can be told apart.
struct VDoc {
  VGit clientVersion;
  std::optional<VGit> serverVersion;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("clientVersion", &VDoc::clientVersion),
                           Field("serverVersion", &VDoc::serverVersion));
  }
};
struct CCluster {
  std::string server;
  static constexpr auto JsonFields() { return std::make_tuple(Field("server", &CCluster::server)); }
};
struct CNamedCluster {
  std::string name;
  CCluster cluster;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &CNamedCluster::name),
                           Field("cluster", &CNamedCluster::cluster));
  }
};
// The member is called ns because namespace is a C++ keyword; the JSON key keeps the full word.
struct CContext {
  std::string cluster, user, ns;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("cluster", &CContext::cluster), Field("user", &CContext::user),
                           Field("namespace", &CContext::ns));
  }
};
struct CNamedContext {
  std::string name;
  CContext context;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &CNamedContext::name),
                           Field("context", &CNamedContext::context));
  }
};
// The config is read with --minify, which keeps just the current context and what it refers to, so
// the reader takes the front entry of each list.
struct CDoc {
  std::string current;
  std::vector<CNamedCluster> clusters;
  std::vector<CNamedContext> contexts;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("current-context", &CDoc::current),
                           Field("clusters", &CDoc::clusters), Field("contexts", &CDoc::contexts));
  }
};
struct IUser {
  std::string username;
  std::vector<std::string> groups;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("username", &IUser::username), Field("groups", &IUser::groups));
  }
};
struct IStatus {
  IUser userInfo;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("userInfo", &IStatus::userInfo));
  }
};
struct IDoc {
  IStatus status;
  static constexpr auto JsonFields() { return std::make_tuple(Field("status", &IDoc::status)); }
};

// Formats in UTC whatever the local time zone is. gmtime_r fills a local struct, where gmtime
// would use shared static storage. A four-digit year gives 20 characters, which fits the buffer
// with its terminator.
std::string UTCStamp(Time t) {
  time_t secs = static_cast<time_t>(UnixSeconds(t));
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::vector<std::string> SplitComma(std::string_view s) { return Split(s, ","); }

std::string HostOf(std::string_view server) {
  size_t scheme = server.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = server.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 host has colons of its own, so it must be taken from its brackets before the port is
  // cut at the first colon: "[fd00::1]:6443" gives "fd00::1".
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    return ToLower(
        rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return ToLower(rest.substr(0, rest.find(':')));
}

}  // namespace

// Both checks come before any command text is made, so a failure here means nothing has run. The
// keys are the names ReadK8sClusterInfo looks results up by and, for failed reads, the part names
// in Errors.
Result<std::map<std::string, std::string>> K8sClusterCommands(const Env& env) {
  if (auto r = requireK8s(env); !r) return Fail(r.error());
  auto p = kubectlPrefixForNamespace("", env);
  if (!p) return Fail(p.error());
  return std::map<std::string, std::string>{
      {"version", *p + " version -o json"},
      {"config", *p + " config view --minify -o json"},
      {"identity", *p + " auth whoami -o json"},
      {"nodes", *p + " get nodes -o go-template='" + std::string(kNodeTemplate) + "'"},
      {"metrics", *p + " top node --no-headers"},
  };
}

std::vector<K8sNode> parseK8sNodes(std::string_view output) {
  std::vector<K8sNode> nodes;
  for (const auto& raw : Split(output, "\n")) {
    std::string_view line = raw;
    while (line.ends_with("\r")) line.remove_suffix(1);
    std::vector<std::string> f = Split(line, "@@");
    // Fields 0 to 9 are read below without further checks, so a shorter line is dropped, as is one
    // without a name. The two address fields are optional and tested separately.
    if (f.size() < 10 || TrimSpace(f[0]).empty()) continue;
    K8sNode n;
    // Stands when no Ready condition is listed or when its status is neither True nor False.
    n.Status = "Unknown";
    n.Name = std::string(TrimSpace(f[0]));
    n.Version = f[3];
    n.OS = f[4];
    n.Runtime = f[5];
    n.CPU = f[6];
    n.Memory = humanQuantity(f[7]);
    n.Created = f[8];
    for (const auto& pair : SplitComma(f[1])) {
      std::string_view type, status;
      if (!Cut(pair, "=", &type, &status)) continue;
      if (type != "Ready") continue;
      if (status == "True") n.Status = "Ready";
      if (status == "False") n.Status = "NotReady";
    }
    // Must follow the condition loop, which assigns Status outright and would wipe the suffix. A
    // ready, cordoned node ends as "Ready,SchedulingDisabled".
    if (TrimSpace(f[9]) == "cordoned") n.Status += ",SchedulingDisabled";
    std::vector<std::string> roles;
    for (const auto& key : SplitComma(f[2])) {
      constexpr std::string_view kRole = "node-role.kubernetes.io/";
      // The role is the tail of the label key: "node-role.kubernetes.io/master" gives "master". A
      // key that ends at the slash names no role and is passed over.
      if (key.starts_with(kRole) && key.size() > kRole.size()) {
        roles.push_back(key.substr(kRole.size()));
      } else if (key == "kubernetes.io/role") {
        roles.push_back("node");
      }
      // The first matching label key decides; later ones can't change it.
      if (n.managed.empty()) {
        if (key.starts_with("kubernetes.azure.com/")) {
          n.managed = "aks";
        } else if (key.starts_with("eks.amazonaws.com/")) {
          n.managed = "eks";
        } else if (key.starts_with("cloud.google.com/gke-")) {
          n.managed = "gke";
        }
      }
    }
    // Makes the joined text independent of the order in which the labels were printed.
    std::sort(roles.begin(), roles.end());
    n.Roles = Join(roles, ",");
    if (f.size() >= 12) {
      for (const auto& pair : SplitComma(f[10])) {
        std::string_view type, addr;
        if (!Cut(pair, "=", &type, &addr)) continue;
        // Drops entries whose value is no IP address, such as host names. The check is a filter
        // here: the address is stored as it was printed.
        if (!normalIP(addr)) continue;
        if (type == "InternalIP") n.InternalIPs.emplace_back(addr);
        if (type == "ExternalIP") n.ExternalIPs.emplace_back(addr);
      }
      n.PodCIDRs = cidrList(f[11]);
    }
    nodes.push_back(std::move(n));
  }
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const K8sNode& a, const K8sNode& b) { return a.Name < b.Name; });
  return nodes;
}

// Joins usage rows to nodes by name and changes the nodes in place. The map holds pointers into
// the vector, so the vector must not grow or be reordered while they are in use. Nodes without a
// usable row keep their empty usage fields.
void applyNodeUsage(std::vector<K8sNode>& nodes, std::string_view output) {
  std::map<std::string, K8sNode*, std::less<>> by_name;
  for (auto& n : nodes) by_name[n.Name] = &n;
  for (const auto& line : Split(output, "\n")) {
    std::vector<std::string> f = Fields(line);
    if (f.size() != 5) continue;
    auto it = by_name.find(f[0]);
    if (it == by_name.end()) continue;
    // A row without measurements has text such as "<unknown>" here, so a leading digit is required
    // before anything is copied.
    if (f[1].empty() || f[1][0] < '0' || f[1][0] > '9') continue;
    it->second->CPUUsage = f[1];
    it->second->CPUPct = f[2];
    it->second->MemUsage = humanQuantity(f[3]);
    it->second->MemPct = f[4];
  }
}

std::string humanQuantity(std::string_view quantity) {
  std::string_view t = TrimSpace(quantity);
  struct Suffix {
    std::string_view text;
    double factor;
  };
  static const Suffix kSuffixes[] = {
      {"Ki", 1024.0}, {"Mi", 1048576.0}, {"Gi", 1073741824.0}, {"Ti", 1099511627776.0},
      {"k", 1e3},     {"M", 1e6},        {"G", 1e9},           {"T", 1e12},
  };
  double factor = 1;
  std::string_view num = t;
  for (const auto& s : kSuffixes) {
    if (t.ends_with(s.text)) {
      factor = s.factor;
      num = t.substr(0, t.size() - s.text.size());
      break;
    }
  }
  // std::from_chars takes no leading plus sign, so it is removed first.
  if (num.starts_with("+")) num.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  // The whole text must be used up, so trailing letters are refused. std::from_chars also accepts
  // "nan" and "inf", which is why finiteness is tested.
  if (num.empty() || ec != std::errc() || ptr != num.data() + num.size() || !std::isfinite(v) ||
      v < 0) {
    return std::string(t);
  }
  double bytes = std::trunc(v * factor);
  // Casting a double beyond the int64_t range is undefined, so values are capped from 9.2e18, a
  // little below the limit of about 9.223e18. A product that overflowed to infinity is capped too.
  int64_t n = bytes >= 9.2e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(bytes);
  return humanBytes(n);
}

// Tries the signs in a fixed order: host name, server version, then node labels. The first hit
// wins, so a node label can't overrule the host. An empty result means no sign was found.
std::string managedPlatform(std::string_view server, std::string_view server_version,
                            const std::vector<K8sNode>& nodes) {
  std::string host = HostOf(server);
  if (!host.empty()) {
    if (host.ends_with(kAKSDomain)) return "aks";
    if (host.ends_with(kEKSDomain)) return "eks";
    if (host.ends_with(kGKEDomain)) return "gke";
  }
  if (server_version.find("-gke.") != std::string_view::npos) return "gke";
  if (server_version.find("-eks-") != std::string_view::npos) return "eks";
  // Sorts pointers, leaving the caller's vector alone, so that nodes with differing labels give
  // the same answer in whatever order they are passed.
  std::vector<const K8sNode*> sorted;
  for (const auto& n : nodes) sorted.push_back(&n);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const K8sNode* a, const K8sNode* b) { return a->Name < b->Name; });
  for (const auto* n : sorted) {
    if (!n->managed.empty()) return n->managed;
  }
  return "";
}

Result<K8sClusterInfo> ReadK8sClusterInfo(const Runner& run, bool network, const Env& env,
                                          const Clock& clock) {
  auto base = K8sClusterCommands(env);
  if (!base) return Fail(base.error());
  std::map<std::string, std::string> commands = *base;
  if (network) {
    auto net = K8sClusterNetworkCommands(env);
    if (!net) return Fail(net.error());
    // The prefix keeps these keys apart from the base ones in the shared map, and the final step
    // picks the network results out by it.
    for (const auto& [k, v] : *net) commands["network." + k] = v;
  }

  // One task per read plus one for the namespace catalog; six workers run them, so at most six
  // commands are in flight. Results land in one map under one lock; the catalog's results are
  // written by its task alone and read after the workers have been joined.
  std::vector<std::pair<std::string, std::string>> tasks(commands.begin(), commands.end());
  // One past the last command, so this index stands for the catalog and must never be used on
  // tasks.
  const size_t catalog_task = tasks.size();
  std::map<std::string, RunResult> results;
  std::mutex mu;
  Result<K8sNamespaceCatalog> catalog = Fail("not read");
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // The atomic increment hands each index to exactly one worker. A worker stops once it draws an
    // index past the catalog's.
    for (size_t t = next++; t <= catalog_task; t = next++) {
      if (t == catalog_task) {
        catalog = ReadK8sNamespaceCatalog(run, env);
        continue;
      }
      // The command runs outside the lock; holding it here would make the reads run one after
      // another.
      RunResult r = run(tasks[t].second);
      std::lock_guard lock(mu);
      results[tasks[t].first] = std::move(r);
    }
  };
  {
    // A std::jthread joins when destroyed, so leaving this block waits for all the workers. The
    // code below reads results and catalog without the lock on the strength of that.
    std::vector<std::jthread> pool;
    for (size_t w = 0; w < 6; w++) pool.emplace_back(worker);
  }

  K8sClusterInfo info;
  info.ReadAt = UTCStamp(clock.Now());
  auto record = [&](const std::string& part, const Error& err) {
    info.Errors[part] = {K8sErrorKind(err), K8sErrorMessage(err)};
  };

  const RunResult& version = results["version"];
  VDoc vdoc;
  // Decoded without asking whether the command succeeded, because kubectl can print its client
  // version and still fail for want of a server.
  if (decodeFirstJSON(version.output, vdoc)) {
    info.ClientVersion = vdoc.clientVersion.gitVersion;
    if (vdoc.serverVersion) {
      info.ServerVersion = vdoc.serverVersion->gitVersion;
      info.Platform = vdoc.serverVersion->platform;
    }
  }
  // The test is the missing server version, not the exit status, so a command that succeeded with
  // the client half alone is recorded too.
  if (info.ServerVersion.empty()) {
    record("version",
           version.error ? *version.error : Error("the server did not report its version"));
  }

  const RunResult& config = results["config"];
  if (!config.ok()) {
    record("config", *config.error);
  } else {
    CDoc c;
    if (decodeFirstJSON(config.output, c)) {
      if (!c.contexts.empty()) {
        info.Context = c.contexts.front().name;
        info.Cluster = c.contexts.front().context.cluster;
        info.User = c.contexts.front().context.user;
        info.ContextNamespace = c.contexts.front().context.ns;
      }
      if (!c.clusters.empty()) info.Server = c.clusters.front().cluster.server;
    }
  }

  const RunResult& identity = results["identity"];
  if (!identity.ok()) {
    record("identity", *identity.error);
  } else {
    IDoc d;
    if (decodeFirstJSON(identity.output, d)) {
      info.Identity = d.status.userInfo.username;
      info.Groups = d.status.userInfo.groups;
    }
  }

  const RunResult& nodes = results["nodes"];
  if (!nodes.ok()) {
    record("nodes", *nodes.error);
  } else {
    info.Nodes = parseK8sNodes(nodes.output);
    // Usage is looked at only when there are nodes to attach it to; if the node read failed, a
    // metrics failure isn't recorded as well.
    const RunResult& metrics = results["metrics"];
    if (!metrics.ok()) {
      record("metrics", *metrics.error);
    } else {
      applyNodeUsage(info.Nodes, metrics.output);
    }
  }

  if (!catalog) {
    record("namespaces", catalog.error());
  } else {
    info.Namespaces = catalog->Names;
    info.NamespacesSource = catalog->Source;
  }

  // Needs the three fields filled above. Any of them may be empty after a failed read, and the
  // remaining signs are then used.
  info.Managed = managedPlatform(info.Server, info.ServerVersion, info.Nodes);

  if (network) {
    std::map<std::string, std::string> outputs;
    for (const auto& [key, r] : results) {
      if (!key.starts_with("network.")) continue;
      if (!r.ok()) {
        // Errors keep the full key, "network.dns" for example, while the parser gets the bare
        // "dns".
        record(key, *r.error);
      } else {
        outputs[key.substr(std::string_view("network.").size())] = r.output;
      }
    }
    // When the outputs yield no layout an empty one is stored, so a set Network still tells that
    // the network reads were asked for.
    info.Network = parseK8sNetwork(outputs).value_or(K8sNetwork{});
  }
  return info;
}

}  // namespace vl::actions
