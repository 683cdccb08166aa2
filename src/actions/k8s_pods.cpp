/*
 * Lists a deployment's pods and condenses them into rows for the inspection. K8sPodsCommand builds
 * the kubectl line, ParseK8sPods decodes its JSON into the small P structs, which hold just the
 * pod fields needed here, and ApplyK8sPods copies rows and totals into an Inspection. A label
 * selector can match pods of other workloads too, so the parser keeps a pod only if one of its
 * owners is a ReplicaSet named after the deployment.
 */
#include "actions/k8s_pods.h"

#include <algorithm>
#include <optional>

#include "actions/kubectl.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::actions {
namespace {

using json::Field;

struct POwner {
  std::string kind, name;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("kind", &POwner::kind), Field("name", &POwner::name));
  }
};
struct PMeta {
  std::string name, deletionTimestamp;
  std::vector<POwner> ownerReferences;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &PMeta::name),
                           Field("deletionTimestamp", &PMeta::deletionTimestamp),
                           Field("ownerReferences", &PMeta::ownerReferences));
  }
};
struct PSpec {
  std::string nodeName;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("nodeName", &PSpec::nodeName));
  }
};
struct PRunning {
  std::string startedAt;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("startedAt", &PRunning::startedAt));
  }
};
struct PReason {
  std::string reason;
  static constexpr auto JsonFields() { return std::make_tuple(Field("reason", &PReason::reason)); }
};
// Kubernetes fills in one of the three states for a container, and the optionals show which one
// was present in the JSON.
struct PState {
  std::optional<PRunning> running;
  std::optional<PReason> waiting, terminated;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("running", &PState::running), Field("waiting", &PState::waiting),
                           Field("terminated", &PState::terminated));
  }
};
struct PContainerStatus {
  bool ready = false;
  int64_t restartCount = 0;
  PState state;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("ready", &PContainerStatus::ready),
                           Field("restartCount", &PContainerStatus::restartCount),
                           Field("state", &PContainerStatus::state));
  }
};
struct PStatus {
  std::string phase, reason, podIP, startTime;
  std::vector<PContainerStatus> containerStatuses;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("phase", &PStatus::phase), Field("reason", &PStatus::reason),
                           Field("podIP", &PStatus::podIP), Field("startTime", &PStatus::startTime),
                           Field("containerStatuses", &PStatus::containerStatuses));
  }
};
struct PItem {
  PMeta metadata;
  PSpec spec;
  PStatus status;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("metadata", &PItem::metadata), Field("spec", &PItem::spec),
                           Field("status", &PItem::status));
  }
};
struct PList {
  std::vector<PItem> items;
  static constexpr auto JsonFields() { return std::make_tuple(Field("items", &PList::items)); }
};

// Allows the characters of plain "key=value,key=value" selectors. Blanks, quotes, parentheses and
// "!" are refused, so set-based forms such as "app in (a,b)" don't pass. The absence of quotes
// matters because K8sPodsCommand puts the text between single quotes.
bool SelectorChars(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '/' || c == '=' || c == ',' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<std::string> K8sPodsCommand(std::string_view ns, std::string_view selector, const Env& env) {
  // The environment type is checked first, so a wrong environment is reported even when namespace
  // and selector are bad as well.
  if (auto r = requireK8s(env); !r) return Fail(r.error());
  if (TrimSpace(ns).empty()) return Fail("no namespace given");
  // A selector that begins with "-" could only be mistaken for an option.
  if (!selector.empty() && (!SelectorChars(selector) || selector.starts_with("-"))) {
    return Fail(Sprintf("invalid label selector %q", selector));
  }
  auto p = kubectlPrefixForNamespace(ns, env);
  if (!p) return Fail(p.error());
  if (selector.empty()) return *p + " get pods -o json";
  return *p + " get pods -l '" + std::string(selector) + "' -o json";
}

// For deployment "web", "web-7d4b9c" leaves "7d4b9c" and matches, while "web-api-5d9f7" leaves
// "api-5d9f7", whose "-" shows it belongs to "web-api". The size test comes before the index, so a
// name equal to the deployment's is never read past its end.
bool ownedByDeployment(std::string_view rs, std::string_view deployment) {
  if (!rs.starts_with(deployment) || rs.size() <= deployment.size() ||
      rs[deployment.size()] != '-') {
    return false;
  }
  std::string_view rest = rs.substr(deployment.size() + 1);
  return !rest.empty() && rest.find('-') == std::string_view::npos;
}

Result<K8sPods> ParseK8sPods(std::string_view output, std::string_view deployment) {
  PList list;
  // Text before the JSON, such as a kubectl warning line, is tolerated; output without any JSON is
  // an error and not an empty list.
  if (auto r = decodeFirstJSON(output, list); !r) {
    return Fail(Sprintf("could not read the pod list: %v", r.error()));
  }
  K8sPods out;
  for (const auto& item : list.items) {
    bool ours =
        std::any_of(item.metadata.ownerReferences.begin(), item.metadata.ownerReferences.end(),
                    [&](const POwner& o) {
                      return o.kind == "ReplicaSet" && ownedByDeployment(o.name, deployment);
                    });
    if (!ours) continue;
    PodInfo row;
    row.Name = item.metadata.name;
    // The status is settled in steps, each overriding the one before: phase, then the pod's own
    // reason (such as "Evicted"), then a container's reason, then "Terminating".
    row.Status = item.status.reason.empty() ? item.status.phase : item.status.reason;
    row.Started = item.status.startTime;
    row.Node = item.spec.nodeName;
    row.IP = item.status.podIP;
    int ready = 0;
    std::string latest_run;
    bool status_set = false;
    for (const auto& cs : item.status.containerStatuses) {
      row.Restarts += cs.restartCount;
      if (cs.ready) ready++;
      if (cs.state.running) {
        // Timestamps are compared as text. That orders them by time because Kubernetes writes them
        // in UTC with a fixed layout, and an empty string sorts before any of them.
        if (cs.state.running->startedAt > latest_run) latest_run = cs.state.running->startedAt;
      } else if (!status_set) {
        if (cs.state.waiting && !cs.state.waiting->reason.empty()) {
          row.Status = cs.state.waiting->reason;
          status_set = true;
        } else if (cs.state.terminated && !cs.state.terminated->reason.empty()) {
          row.Status = cs.state.terminated->reason;
          status_set = true;
        }
      }
    }
    // A deletion time marks a pod that is being removed, which outranks what its containers
    // report, so this must come after the loop.
    if (!item.metadata.deletionTimestamp.empty()) row.Status = "Terminating";
    // The total is the number of reported container statuses, so a pod not yet placed on a node
    // shows "0/0".
    row.Ready = Sprintf("%d/%d", ready, item.status.containerStatuses.size());
    // The pod's start time is only the fallback. A container restarted later moves Started forward
    // to that restart.
    if (!latest_run.empty()) row.Started = latest_run;
    out.Restarts += row.Restarts;
    if (row.Started > out.Started) out.Started = row.Started;
    out.Pods.push_back(std::move(row));
  }
  // Sorted by name so the rows don't depend on the order in which the server lists the pods.
  std::sort(out.Pods.begin(), out.Pods.end(),
            [](const PodInfo& a, const PodInfo& b) { return a.Name < b.Name; });
  return out;
}

void ApplyK8sPods(Inspection& in, const K8sPods& pods) {
  in.Pods = pods.Pods;
  // Without a start among the pods, the value already in the inspection stays. The restart count
  // is set in either case, so zero pods give an explicit 0.
  if (!pods.Started.empty()) in.Started = pods.Started;
  in.RestartCount = pods.Restarts;
}

}  // namespace vl::actions
