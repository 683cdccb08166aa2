/*
 * Carries one run's printed samples through parsing, stamping, storing and publishing, in that
 * order.
 */
#include "api/modules/services/action_metrics.h"

#include "api/core/exec/envmetrics.h"
#include "base/log.h"
#include "envmetrics/parse.h"
#include "envmetrics/store.h"

namespace vl::modules::services {

void recordActionMetrics(const std::shared_ptr<envmetrics::Store>& store, std::string_view env_id,
                         std::string_view output, std::string_view action_id) {
  if (!store) return;
  auto samples = envmetrics::Parse(output);
  if (samples.empty()) return;
  // Read once, so all samples of a run share one timestamp.
  Time now = Now();
  for (auto& s : samples) {
    s.Time = now;
    s.Env = std::string(env_id);
    s.Action = std::string(action_id);
  }
  if (auto r = store->Add(std::move(samples)); !r) {
    log::Printf("env metrics: %s on %s: %v", action_id, env_id, r.error());
  }
  // Runs after a failed add too: the batch can still be in memory.
  api::core::PublishEnvMetrics(store);
}

}  // namespace vl::modules::services
