/*
 * Holds the catalogue of actions, with the role each one asks for, and the checks on the service
 * names a request carries. The catalogue is built once, on first use, and then shared read-only;
 * Lookup finds an action in it by name. Names go through validateNames, which trims them and
 * refuses the whole list at the first bad one. The protection check is separate: ProtectedAmongFor
 * works out an environment's default namespace, and ProtectedAmong uses it to compare requested
 * services with the protected ones. Both report matches and leave it to the caller to act on them.
 */
#include "actions/actions.h"

#include "actions/kubectl.h"
#include "actions/patterns.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::actions {

// An unset Type counts as a POSIX host, so an environment saved without one behaves like "linux".
// The comparison is exact: "Linux" does not match.
bool Env::IsPosix() const {
  return Type.empty() || Type == "linux" || Type == "docker" || Type == "k8s";
}
bool Env::IsK8s() const { return Type == "k8s"; }
bool Env::IsPowerShell() const { return Shell == "powershell"; }

// The switch has no default, so a compiler that warns about unhandled enum values points here when
// a role is added. kNone, and a value outside the enum, come out as an empty string. The views
// refer to string literals and stay valid for the life of the process.
std::string_view RoleName(Role r) {
  switch (r) {
    case Role::kViewer:
      return "viewer";
    case Role::kOperator:
      return "operator";
    case Role::kDeployer:
      return "deployer";
    case Role::kAdmin:
      return "admin";
    case Role::kNone:
      break;
  }
  return "";
}

namespace {

// The role is stored twice, as the enum for comparing and as text. Both come from the one
// argument, so they cannot drift apart.
Def Row(std::string name, Role role, bool mutating, std::vector<std::string> params,
        std::string summary) {
  Def d;
  d.Name = std::move(name);
  d.MinRole = role;
  d.Role = std::string(RoleName(role));
  d.Mutating = mutating;
  d.Summary = std::move(summary);
  d.Params = std::move(params);
  return d;
}

// The role and the mutating flag are set independently: service.logs changes nothing and still
// asks for kOperator, as do service.inspect and service.describe. Names have to be unique, because
// Lookup stops at the first match.
std::vector<Def> BuildTable() {
  using enum Role;
  return {
      Row("service.status", kViewer, false, {"envId", "namespaces", "runtime"},
          "List containers (docker) or deployments (k8s) and their state. On k8s, namespaces "
          "picks which namespaces to read; a namespace the account may not read is reported "
          "beside the rows that could be read. runtime reads the containers or the cluster on any "
          "environment's host, beside its own services."),
      Row("runtime.detect", kViewer, false, {"envId"},
          "Report which container platforms an environment's host has beside its own services: "
          "whether docker and kubectl are installed and answering, their versions, and the "
          "kubeconfig context kubectl uses."),
      Row("service.stats", kViewer, false, {"envId", "namespaces", "runtime"},
          "Read live memory and CPU usage per service."),
      Row("cluster.info", kViewer, false, {"envId", "detail", "runtime"},
          "Read a Kubernetes environment's cluster: server version, context and API server, the "
          "identity the kubeconfig signs in as, nodes with their status, addresses, pod ranges, "
          "capacity and usage, and the namespaces the account can see. detail adds the network: "
          "pod and service ranges, NodePort range, cluster DNS and the API server's addresses."),
      Row("service.logs", kOperator, false, {"envId", "services", "lines", "runtime"},
          "Fetch recent logs for one or more services."),
      Row("service.inspect", kOperator, false, {"envId", "services", "reveal", "runtime"},
          "Read one service's configuration: image, entrypoint and command, environment, ports, "
          "mounts and binds, labels and resource limits. Secret-looking values are masked unless "
          "an admin asks to reveal them."),
      Row("service.describe", kOperator, false, {"envId", "services", "reveal", "runtime"},
          "Describe one Kubernetes deployment and its pods, as kubectl describe does: conditions, "
          "pod template, each pod's node, IP, container states and controller, and the recent "
          "events. Also lists the Secrets the deployment uses (names and keys). Secret-looking "
          "environment values are masked, and the Secrets' own values are not read, unless an "
          "admin asks to reveal them: a reveal also returns each of those Secrets' decoded "
          "values."),
      Row("service.start", kOperator, true, {"envId", "services", "runtime"},
          "Start one or more services: docker start, or scale a k8s deployment back to its "
          "previous replica count."),
      Row("service.stop", kOperator, true, {"envId", "services", "runtime"},
          "Stop one or more services: docker stop, or scale a k8s deployment to zero replicas."),
      Row("service.restart", kOperator, true, {"envId", "services", "runtime"},
          "Restart one or more services: docker restart, or roll out a k8s deployment."),
      Row("service.scale", kOperator, true, {"envId", "services", "replicas", "runtime"},
          "Set how many replicas a Kubernetes deployment runs (kubectl scale). Zero is the same "
          "as service.stop, and service.start puts back the count it had. Refused for a "
          "container, which has no replica count."),
      Row("service.remove", kDeployer, true, {"envId", "services", "runtime"},
          "Delete one or more services: force stop + rm the docker container, or delete the k8s "
          "deployment."),
      Row("service.setenv", kDeployer, true, {"envId", "services", "env", "runtime"},
          "Change a service's environment variables and redeploy it: recreate the docker "
          "container with the new values, or roll out the change on a k8s deployment."),
      Row("system.metrics", kViewer, false, {"envId", "uptime", "load", "net"},
          "Read CPU, memory and disk usage from a POSIX host."),
  };
}

}  // namespace

// The static local is built by the first caller, and C++ makes other threads wait until it is
// ready. The reference stays valid until the process exits.
const std::vector<Def>& ActionTable() {
  static const std::vector<Def> table = BuildTable();
  return table;
}

// Matches the full name, case included, and returns a copy, so changing the result leaves the
// table as it was.
std::optional<Def> Lookup(std::string_view name) {
  for (const auto& d : ActionTable()) {
    if (d.Name == name) return d;
  }
  return std::nullopt;
}

// A value out of range is replaced by the default and not clamped to the nearest limit: 100000
// stays, while 100001, 0 and -5 all become 200.
int EffectiveLines(int lines) { return lines >= 1 && lines <= 100000 ? lines : 200; }

// Returns the trimmed names in request order, duplicates included: {" web ", "", "web"} gives
// {"web", "web"}. One bad name fails the whole list, so a caller does not act on part of a
// request. error_format needs one placeholder, which receives the trimmed name.
Result<std::vector<std::string>> validateNames(const std::vector<std::string>& names,
                                               const re2::RE2& pattern, size_t max_len,
                                               std::string_view error_format) {
  if (names.empty()) return Fail("no services specified");
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& raw : names) {
    std::string_view name = TrimSpace(raw);
    if (name.empty()) continue;
    // A max_len of 0 means no limit; otherwise the length is counted in bytes. PartialMatch
    // accepts a match anywhere in the name, so a pattern meant to cover the whole name has to
    // bring its own ^ and $ anchors.
    if ((max_len > 0 && name.size() > max_len) || !re2::RE2::PartialMatch(name, pattern)) {
      return Fail(Sprintf(error_format, name));
    }
    out.emplace_back(name);
  }
  // Reached when the list had entries but all of them were blank. Without this the caller would
  // get an empty list as a success, and ProtectedAmong reads an empty list as every service.
  if (out.empty()) return Fail("no valid services specified");
  return out;
}

Result<std::vector<std::string>> validateServiceNames(const std::vector<std::string>& names) {
  return validateNames(names, detail::P().service_name, 0, "invalid service name %q");
}

// Returns the requested entries that are protected, trimmed but spelled as in the request. An
// empty result means no match. When the request covers every service, the protected list itself
// comes back, since there is no single entry to name.
std::vector<std::string> ProtectedAmong(const std::vector<std::string>& protected_list,
                                        const std::vector<std::string>& requested,
                                        std::string_view default_namespace) {
  if (protected_list.empty()) return {};
  // An empty request stands for every service, as do "all" and "0" anywhere in the list, so
  // {"web", "all"} counts as a request for everything. These two words are compared exactly,
  // unlike the names below.
  bool every = requested.empty();
  for (const auto& r : requested) {
    std::string_view t = TrimSpace(r);
    if (t == "all" || t == "0") every = true;
  }
  if (every) return protected_list;

  std::string_view home = TrimSpace(default_namespace);
  std::vector<std::string> out;
  for (const auto& raw : requested) {
    std::string_view entry = TrimSpace(raw);
    if (entry.empty()) continue;
    size_t slash = entry.rfind('/');
    // The part after the last slash: "shop/cart" gives "cart". Comparing it too lets a protection
    // written as plain "cart" cover that service in whatever namespace the request names.
    std::string_view short_form = slash == std::string_view::npos ? entry : entry.substr(slash + 1);
    // A bare name is the workload of the default namespace, so "cart" in "shop" is the same
    // service as "shop/cart" and a protection written either way must catch it.
    std::string resolved;
    if (slash == std::string_view::npos && !home.empty()) {
      resolved = std::string(home) + "/" + std::string(entry);
    }
    for (const auto& p : protected_list) {
      std::string_view prot = TrimSpace(p);
      if (prot.empty()) continue;
      // With "shop/cart" protected and "cart" requested, the first two comparisons fail and the
      // resolved form matches if home is "shop"; with home "blog" it is "blog/cart" and nothing
      // matches. Two different namespaces do not match either: "blog/cart" against "shop/cart"
      // fails on all counts. Case is ignored throughout.
      if (EqualFold(prot, entry) || EqualFold(prot, short_form) ||
          (!resolved.empty() && EqualFold(prot, resolved))) {
        out.emplace_back(entry);
        // One match is enough; going on would list the entry twice when both "cart" and
        // "shop/cart" are protected.
        break;
      }
    }
  }
  return out;
}

// Picks the namespace that bare names belong to, then leaves the comparison to ProtectedAmong.
// Outside k8s home stays empty, so no name is resolved and entries are compared as written.
std::vector<std::string> ProtectedAmongFor(const std::vector<std::string>& protected_list,
                                           const std::vector<std::string>& requested,
                                           const Env& env, std::string_view context_namespace) {
  std::string home;
  if (env.IsK8s()) {
    // An environment whose namespace list does not read has no default namespace to resolve
    // against; the plain comparison still applies.
    if (auto ns = EnvNamespaces(env); ns && !ns->empty()) {
      // The first namespace listed is the default one: for "shop, blog" a bare "cart" is checked
      // as "shop/cart".
      home = ns->front();
    } else if (ns) {
      // The list was read but is empty, so the environment names no namespace itself and the
      // caller's context namespace decides. If that is blank too, home stays empty.
      home = std::string(TrimSpace(context_namespace));
    }
  }
  return ProtectedAmong(protected_list, requested, home);
}

}  // namespace vl::actions
