// The environment metric store that start-up opens, and its gauges on the metrics registry.
#pragma once

#include <memory>

namespace vl::envmetrics {
class Store;
}

namespace vl::api::core {

// Where start-up opens the store, relative to the data directory (the working folder).
inline constexpr const char* kEnvMetricsPath = "logs/env_metrics.jsonl";

// Opens the store on logs/env_metrics.jsonl (30 days, 500 samples per series) into `into`, the
// one start-up keeps and hands to the modules that read it; a history that did not load fully
// is logged and the store is kept all the same. Called once by start-up, in both modes.
void InitEnvMetrics(std::shared_ptr<envmetrics::Store>& into);

// Sets the gauge vl_env_<name> of the newest sample of every series of `store`, labelled with
// env (the sample's environment, which a sample label of that name never overrides) and the
// sample's own labels. Nothing without a store. Series that stop reporting keep their last
// value.
void PublishEnvMetrics(const std::shared_ptr<envmetrics::Store>& store);

}  // namespace vl::api::core
