/*
 * Opens the metric history at start-up and copies the newest sample of each series onto the
 * metrics registry as a gauge.
 */
#include "api/core/exec/envmetrics.h"

#include "base/log.h"
#include "envmetrics/store.h"
#include "metrics/metrics.h"

namespace vl::api::core {

void InitEnvMetrics(std::shared_ptr<envmetrics::Store>& into) {
  auto [store, err] =
      envmetrics::NewStore(kEnvMetricsPath, envmetrics::kDefaultRetention, envmetrics::kDefaultCap);
  if (err) log::Printf("env metrics: history not fully loaded: %v", *err);
  into = std::move(store);
}

void PublishEnvMetrics(const std::shared_ptr<envmetrics::Store>& store) {
  if (!store) return;
  // The store's lock is released before the registry's is taken.
  for (const auto& s : store->Latest()) {
    metrics::Labels labels{{"env", s.Env}};
    for (const auto& [k, v] : s.Labels) {
      // A sample from prod labelled env=x is still published as env=prod.
      if (k != "env") labels[k] = v;
    }
    std::string name = envmetrics::PromName(s.Name);
    // Runs for every sample, so when two actions report one name the later one supplies the help
    // text.
    metrics::Describe(name, "gauge", "Reported by scheduled custom action " + s.Action + ".");
    metrics::Set(name, labels, s.Value);
  }
}

}  // namespace vl::api::core
