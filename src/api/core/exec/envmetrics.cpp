#include "api/core/exec/envmetrics.h"

#include <mutex>

#include "base/log.h"
#include "envmetrics/store.h"
#include "metrics/metrics.h"

namespace vl::api::core {
namespace {

std::mutex store_mu;
std::shared_ptr<envmetrics::Store>& installed() {
  static auto* s = new std::shared_ptr<envmetrics::Store>();
  return *s;
}

}  // namespace

void InitEnvMetrics() {
  auto [store, err] =
      envmetrics::NewStore(kEnvMetricsPath, envmetrics::kDefaultRetention, envmetrics::kDefaultCap);
  if (err) log::Printf("env metrics: history not fully loaded: %v", *err);
  SetEnvMetricStore(std::move(store));
}

std::shared_ptr<envmetrics::Store> EnvMetricStore() {
  std::lock_guard lock(store_mu);
  return installed();
}

void SetEnvMetricStore(std::shared_ptr<envmetrics::Store> store) {
  std::lock_guard lock(store_mu);
  installed() = std::move(store);
}

void PublishEnvMetrics() {
  auto store = EnvMetricStore();
  if (!store) return;
  // The store's lock is released before the registry's is taken.
  for (const auto& s : store->Latest()) {
    metrics::Labels labels{{"env", s.Env}};
    for (const auto& [k, v] : s.Labels) {
      if (k != "env") labels[k] = v;
    }
    std::string name = envmetrics::PromName(s.Name);
    metrics::Describe(name, "gauge", "Reported by scheduled custom action " + s.Action + ".");
    metrics::Set(name, labels, s.Value);
  }
}

}  // namespace vl::api::core
