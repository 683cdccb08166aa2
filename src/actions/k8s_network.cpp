/*
 * Builds the kubectl commands that describe a cluster's network and turns their raw output into
 * one K8sNetwork. K8sClusterNetworkCommands only returns command text by key; parseK8sNetwork
 * later looks up the outputs under the same keys, so a key changed in one must be changed in the
 * other. Small text parsers sit between them and drop what they can't read, and a missing output
 * reads as empty text. For the pod and service ranges several sources are tried in a fixed order,
 * and the first with a valid range wins.
 */
#include "actions/k8s_network.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "actions/kubectl.h"
#include "actions/patterns.h"
#include "base/strings.h"

namespace vl::actions {
namespace {

// An address in network byte order. When v4 is set, just the first four bytes of b count and the
// rest may hold leftovers.
struct Addr {
  bool v4 = false;
  unsigned char b[16] = {};
};

std::optional<Addr> ParseAddr(std::string_view text) {
  // The length limit refuses long text before it is copied; a written IPv6 address is well below
  // 64 characters.
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  Addr a;
  if (inet_pton(AF_INET, s.c_str(), a.b) == 1) {
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.b) == 1) {
    // An IPv4 address written as IPv6 is the IPv4 address.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.b, kMapped, 12) == 0) {
      std::memmove(a.b, a.b + 12, 4);
      a.v4 = true;
    }
    return a;
  }
  return std::nullopt;
}

std::string FormatAddr(const Addr& a) {
  // INET6_ADDRSTRLEN is large enough for both families, terminator included.
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(a.v4 ? AF_INET : AF_INET6, a.b, buf, sizeof buf);
  return buf;
}

std::optional<std::string> NormalCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view bits_text = text.substr(slash + 1);
  // At most three digits are let through, so std::stoi sees 999 at the largest and cannot
  // overflow.
  if (bits_text.empty() || bits_text.size() > 3 || !IsDigits(bits_text)) return std::nullopt;
  int bits = std::stoi(std::string(bits_text));
  // A range is written with the address family it was given in.
  std::string addr_text(text.substr(0, slash));
  Addr a;
  // ParseAddr is not used here because it folds IPv4-mapped addresses to IPv4, and a prefix such
  // as /104 would then no longer fit the address.
  if (inet_pton(AF_INET, addr_text.c_str(), a.b) == 1) {
    a.v4 = true;
  } else if (inet_pton(AF_INET6, addr_text.c_str(), a.b) != 1) {
    return std::nullopt;
  }
  int max = a.v4 ? 32 : 128;
  if (bits > max) return std::nullopt;
  int bytes = a.v4 ? 4 : 16;
  for (int i = 0; i < bytes; i++) {
    int keep = std::clamp(bits - i * 8, 0, 8);
    a.b[i] &= static_cast<unsigned char>(keep == 0 ? 0 : (0xFF << (8 - keep)) & 0xFF);
  }
  return FormatAddr(a) + "/" + std::to_string(bits);
}

// Doubled or trailing separators yield empty pieces, such as the one after the last comma the
// templates print. The list functions drop them because an empty piece parses as neither an
// address nor a range.
std::vector<std::string> Pieces(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ',' || c == '\n' || c == ' ') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

// Picks the first capture that isn't empty. RE2 sets a string capture to empty when its group took
// no part in the match, so at most the groups that matched compete.
std::string Value(const std::string& a, const std::string& b, const std::string& c) {
  if (!a.empty()) return a;
  if (!b.empty()) return b;
  return c;
}

// A missing key and an empty value look the same to callers; they treat both as "not found".
std::string Get(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

std::string FlagOf(const std::optional<Flags>& flags, const std::string& name) {
  if (!flags) return "";
  return Get(*flags, name);
}

}  // namespace

std::optional<std::string> normalIP(std::string_view text) {
  auto a = ParseAddr(text);
  if (!a) return std::nullopt;
  return FormatAddr(*a);
}

std::vector<std::string> ipList(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& p : Pieces(text)) {
    if (auto ip = normalIP(TrimSpace(p))) out.push_back(*ip);
  }
  return out;
}

std::vector<std::string> cidrList(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& p : Pieces(text)) {
    auto c = NormalCIDR(TrimSpace(p));
    if (c && std::find(out.begin(), out.end(), *c) == out.end()) out.push_back(*c);
  }
  return out;
}

std::vector<std::string> endpointList(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& raw : Split(text, "\n")) {
    std::string_view line = TrimSpace(raw);
    size_t at = line.find("@@");
    if (at == std::string_view::npos) continue;
    std::vector<std::string> addrs = ipList(line.substr(0, at));
    std::vector<std::string> ports;
    for (const auto& p : Split(line.substr(at + 2), ",")) {
      std::string_view t = TrimSpace(p);
      if (!t.empty()) ports.emplace_back(t);
    }
    for (const auto& a : addrs) {
      // With no port listed the bare address is kept. This differs from ports that are listed but
      // not numeric, which add no endpoint.
      if (ports.empty()) {
        out.push_back(a);
        continue;
      }
      for (const auto& port : ports) {
        if (!IsDigits(port)) continue;
        // A colon marks IPv6, whose brackets keep the port apart from the address.
        out.push_back(a.find(':') != std::string::npos ? "[" + a + "]:" + port : a + ":" + port);
      }
    }
  }
  return out;
}

// Words not starting with "--", such as the program's name, are ignored unless they serve as the
// value of the flag before them.
Flags commandFlags(std::string_view command_line) {
  Flags flags;
  std::vector<std::string> f = Fields(command_line);
  for (size_t i = 0; i < f.size(); i++) {
    if (!f[i].starts_with("--")) continue;
    std::string body = f[i].substr(2);
    // The split is at the first "=", so "--feature-gates=A=true" gives the value "A=true".
    size_t eq = body.find('=');
    if (eq != std::string::npos) {
      // A later flag with the same name overwrites the earlier one.
      flags[body.substr(0, eq)] = body.substr(eq + 1);
    } else if (i + 1 < f.size() && !f[i + 1].starts_with("-")) {
      flags[body] = f[i + 1];
      i++;
    } else {
      flags[body] = "";
    }
  }
  return flags;
}

// Each line is "component@@command line". A component that is listed without a command gets an
// empty but present Flags, which parseK8sNetwork tells apart from a component not listed at all.
std::pair<std::optional<Flags>, std::optional<Flags>> controlPlaneFlags(std::string_view output) {
  std::optional<Flags> api, cm;
  for (const auto& raw : Split(output, "\n")) {
    std::string_view line = TrimSpace(raw);
    std::string_view component, command;
    if (!Cut(line, "@@", &component, &command)) {
      component = line;
      command = {};
    }
    component = TrimSpace(component);
    // With several control plane nodes there is one line per pod, and the first for each component
    // is used.
    if (component == "kube-apiserver" && !api) api = commandFlags(command);
    if (component == "kube-controller-manager" && !cm) cm = commandFlags(command);
  }
  return {api, cm};
}

Flags kubeadmNetworking(std::string_view text) {
  Flags out;
  for (const auto& line : Split(text, "\n")) {
    std::string key, dq, sq, plain;
    std::string_view l = line;
    if (l.ends_with("\r")) l.remove_suffix(1);
    if (!re2::RE2::PartialMatch(l, detail::P().kubeadm_line, &key, &dq, &sq, &plain)) continue;
    // The first line for a key is kept even if its value is empty.
    if (!out.contains(key)) out[key] = Value(dq, sq, plain);
  }
  return out;
}

// Runs nothing itself. Each template prints the separators its parser expects, "@@" between parts
// and a comma or blank after each value, so template and parser have to change together. A failed
// prefix for any of the three scopes fails the whole table.
Result<std::map<std::string, std::string>> K8sClusterNetworkCommands(const Env& env) {
  if (auto r = requireK8s(env); !r) return Fail(r.error());
  auto none = kubectlPrefixForNamespace("", env);
  if (!none) return Fail(none.error());
  auto sys = kubectlPrefixForNamespace("kube-system", env);
  if (!sys) return Fail(sys.error());
  auto def = kubectlPrefixForNamespace("default", env);
  if (!def) return Fail(def.error());
  std::map<std::string, std::string> m;
  m["serviceCIDRs"] = *none +
                      " get servicecidrs.networking.k8s.io -o go-template='{{range .items}}{{range "
                      ".spec.cidrs}}{{.}},{{end}}{{end}}'";
  m["controlPlane"] = *sys +
                      " get pods -l 'component in (kube-apiserver,kube-controller-manager)' -o "
                      "go-template='{{range .items}}{{.metadata.labels.component}}@@{{range "
                      ".spec.containers}}{{range .command}}{{.}} {{end}}{{range .args}}{{.}} "
                      "{{end}}{{end}}{{println}}{{end}}'";
  m["dns"] = *sys +
             " get services -l k8s-app=kube-dns -o go-template='{{range "
             ".items}}{{.spec.clusterIP}},{{end}}'";
  m["apiService"] = *def + " get service kubernetes -o go-template='{{.spec.clusterIP}}'";
  m["apiEndpoints"] = *def +
                      " get endpointslices -l kubernetes.io/service-name=kubernetes -o "
                      "go-template='{{range .items}}{{range .endpoints}}{{range "
                      ".addresses}}{{.}},{{end}}{{end}}@@{{range "
                      ".ports}}{{.port}},{{end}}{{println}}{{end}}'";
  m["kubeadm"] = *sys + " get configmap kubeadm-config -o jsonpath='{.data.ClusterConfiguration}'";
  m["kubeProxy"] = *sys +
                   " get daemonset kube-proxy -o go-template='{{range "
                   ".spec.template.spec.containers}}{{range .command}}{{.}} {{end}}{{range "
                   ".args}}{{.}} {{end}}{{end}}'";
  m["kubeProxyConfig"] = *sys +
                         " get configmap kube-proxy -o go-template='{{range "
                         ".data}}{{.}}{{println}}{{end}}'";
  return m;
}

std::optional<K8sNetwork> parseK8sNetwork(const std::map<std::string, std::string>& outputs) {
  auto [api, cm] = controlPlaneFlags(Get(outputs, "controlPlane"));
  Flags kubeadm = kubeadmNetworking(Get(outputs, "kubeadm"));
  K8sNetwork n;

  // Service ranges come from the ServiceCIDR objects first, then the API server's flag, then
  // kubeadm's configuration. A source whose text holds no valid range counts as absent and the
  // next is tried.
  if (auto v = cidrList(Get(outputs, "serviceCIDRs")); !v.empty()) {
    n.ServiceCIDRs = v;
    n.ServiceCIDRSource = "servicecidr";
  } else if (auto a = cidrList(FlagOf(api, "service-cluster-ip-range")); !a.empty()) {
    n.ServiceCIDRs = a;
    n.ServiceCIDRSource = "apiserver";
  } else if (auto k = cidrList(Get(kubeadm, "serviceSubnet")); !k.empty()) {
    n.ServiceCIDRs = k;
    n.ServiceCIDRSource = "kubeadm";
  }

  std::string proxy_config_cidr;
  for (const auto& line : Split(Get(outputs, "kubeProxyConfig"), "\n")) {
    std::string dq, sq, plain;
    std::string_view l = line;
    if (l.ends_with("\r")) l.remove_suffix(1);
    if (re2::RE2::PartialMatch(l, detail::P().cluster_cidr_line, &dq, &sq, &plain)) {
      proxy_config_cidr = Value(dq, sq, plain);
      // Stops at the first matching line, so later data entries of the config map cannot replace
      // its value.
      break;
    }
  }
  // Pod ranges follow the same scheme: controller manager flag, kube-proxy flag, kube-proxy's
  // config map, then kubeadm.
  if (auto c = cidrList(FlagOf(cm, "cluster-cidr")); !c.empty()) {
    n.PodCIDRs = c;
    n.PodCIDRSource = "controller-manager";
  } else if (auto p = cidrList(Get(commandFlags(Get(outputs, "kubeProxy")), "cluster-cidr"));
             !p.empty()) {
    n.PodCIDRs = p;
    n.PodCIDRSource = "kube-proxy";
  } else if (auto pc = cidrList(proxy_config_cidr); !pc.empty()) {
    n.PodCIDRs = pc;
    n.PodCIDRSource = "kube-proxy-config";
  } else if (auto k = cidrList(Get(kubeadm, "podSubnet")); !k.empty()) {
    n.PodCIDRs = k;
    n.PodCIDRSource = "kubeadm";
  }

  // The default range is filled in only when an API server line was seen without the flag. Without
  // such a line the range stays empty, since the server may well have been given another one.
  if (api) {
    n.NodePortRange = Get(*api, "service-node-port-range");
    if (n.NodePortRange.empty()) {
      n.NodePortRange = "30000-32767";
      n.NodePortDefault = true;
    }
    if (auto ip = normalIP(Get(*api, "advertise-address"))) n.AdvertiseAddress = *ip;
  }
  if (auto ips = ipList(Get(outputs, "apiService")); !ips.empty()) n.APIServiceIP = ips.front();
  n.DNSServiceIPs = ipList(Get(outputs, "dns"));
  n.DNSDomain = Get(kubeadm, "dnsDomain");
  n.APIEndpoints = endpointList(Get(outputs, "apiEndpoints"));

  // The DNS domain is not part of this test, so a domain found alone still yields nothing.
  if (n.ServiceCIDRs.empty() && n.PodCIDRs.empty() && n.NodePortRange.empty() &&
      n.APIServiceIP.empty() && n.DNSServiceIPs.empty() && n.APIEndpoints.empty() &&
      n.AdvertiseAddress.empty()) {
    return std::nullopt;
  }
  return n;
}

}  // namespace vl::actions
