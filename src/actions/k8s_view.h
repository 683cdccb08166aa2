// Kubernetes status and usage views: which namespaces one reading covers, the kubectl commands
// that list Deployments (replica and port state) and pod usage, and the reading itself — one
// cluster-wide command filtered here, or one command per namespace with at most six at a time —
// with a per-namespace outcome in words a user can act on. Commands run through the caller's
// Runner only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "actions/actions.h"

namespace vl::actions {

// The most namespaces one reading may name, and the most read one at a time.
inline constexpr int kMaxViewNamespaces = 5000;
inline constexpr int kMaxEachNamespaces = 200;
// How many kubectl commands of one reading run at once.
inline constexpr int kK8sReadSlots = 6;

struct K8sNamespaceRead {
  std::string Name;  // the namespace, or "all namespaces" for a whole read that failed
  int Count = 0;
  std::string Error;    // failure kind
  std::string Message;  // one-line reason
  int64_t TookMs = 0;   // per-namespace reads only
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    using R = K8sNamespaceRead;
    return std::make_tuple(
        Field("name", &R::Name), Field("count", &R::Count), Field("error", &R::Error, kOmitEmpty),
        Field("message", &R::Message, kOmitEmpty), Field("tookMs", &R::TookMs, kOmitEmpty));
  }
  bool operator==(const K8sNamespaceRead&) const = default;
};

struct K8sRead {
  std::string Home;
  bool Scoped = false;
  std::vector<K8sNamespaceRead> Namespaces;
  bool All = false;
  std::string Note;
  int64_t TookMs = 0;
  bool Wide = false;
  int Scanned = 0;
  int Catalog = 0;                // namespaces the cluster listed during this reading; not written
  std::vector<std::string> Rows;  // not written
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    using R = K8sRead;
    return std::make_tuple(Field("home", &R::Home, kOmitEmpty), Field("scoped", &R::Scoped),
                           Field("namespaces", &R::Namespaces), Field("all", &R::All, kOmitEmpty),
                           Field("note", &R::Note, kOmitEmpty), Field("tookMs", &R::TookMs),
                           Field("wide", &R::Wide, kOmitEmpty),
                           Field("scanned", &R::Scanned, kOmitEmpty));
  }
  // At least one entry, and every entry failed.
  bool Failed() const;
  // The one line to show when it failed: the shared message, or "ns: message; ..." (600 bytes).
  std::string Summary() const;
};

// One piece of a reading, delivered while it runs.
struct K8sReadPart {
  int Index = 0;  // position of the namespace in the view; 0 for a whole read
  int Of = 1;     // namespaces in the view; 1 for a whole read
  std::vector<K8sNamespaceRead> Namespaces;
  std::optional<std::vector<std::string>> Rows;  // null when there are none
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("index", &K8sReadPart::Index), Field("of", &K8sReadPart::Of),
                           Field("namespaces", &K8sReadPart::Namespaces),
                           Field("rows", &K8sReadPart::Rows));
  }
};
using K8sPartFunc = std::function<void(const K8sReadPart&)>;

// Rows and per-namespace counts of one command's output; `keep` (when given) filters namespaces.
struct ViewRows {
  std::vector<std::string> rows;
  std::map<std::string, int> counts;
};
using rowsFunc = std::function<ViewRows(std::string_view output, std::string_view ns,
                                        const std::set<std::string>* keep)>;

// The plan of one reading.
struct K8sView {
  std::string Home;  // namespace whose rows carry no namespace prefix
  bool Scoped = false;
  std::vector<std::string> Namespaces;  // empty when All
  bool All = false;
  int Catalog = 0;  // known namespace count of the cluster (0: unknown); the caller fills it

  // The bare name in the home namespace, else namespace/name.
  std::string RowID(std::string_view ns, std::string_view name) const;
  // Deployment status rows ("id@@ready/desired@@ports ") of `kubectl get deploy` output.
  ViewRows StatusRows(std::string_view output, std::string_view ns,
                      const std::set<std::string>* keep) const;
  // Pod usage rows ("[ns ]pod cpu memory") of `kubectl top pod` output; `ns` "*" for
  // cluster-wide output.
  ViewRows StatsRows(std::string_view output, std::string_view ns,
                     const std::set<std::string>* keep) const;
};

// Plans which namespaces a reading covers from the requested names ("*" for all).
Result<K8sView> PlanK8sView(const std::vector<std::string>& requested,
                            std::string_view context_namespace, const Env& env);

// Deployment status rows; parts are delivered to `on_part` (when given) as they are read, one at
// a time. Never fails as a whole.
K8sRead ReadK8sStatusStream(const K8sView& view, const Runner& run, const Env& env,
                            const K8sPartFunc& on_part);
K8sRead ReadK8sStatus(const K8sView& view, const Runner& run, const Env& env);
// Pod usage rows; a forbidden cluster-wide read does not fall back. Never fails as a whole.
K8sRead ReadK8sStats(const K8sView& view, const Runner& run, const Env& env);

// The commands for one namespace, or "*" for every namespace.
Result<std::string> K8sStatusCommand(std::string_view ns, const Env& env);
Result<std::string> K8sStatsCommand(std::string_view ns, const Env& env);
// The kubectl prefix and suffix for a namespace ("*": no namespace and " --all-namespaces").
Result<std::pair<std::string, std::string>> k8sViewPrefix(std::string_view ns, const Env& env);

// Whether one cluster-wide read beats `n` per-namespace reads in a cluster of `catalog`
// namespaces (0: unknown).
bool wideReadPays(int n, int catalog);

}  // namespace vl::actions
