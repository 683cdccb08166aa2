// The process-wide environment metric store and its gauges on the metrics registry.
#pragma once

#include <memory>

namespace vl::envmetrics {
class Store;
}

namespace vl::api::core {

// Where start-up opens the store, relative to the data directory (the working folder).
inline constexpr const char* kEnvMetricsPath = "logs/env_metrics.jsonl";

// Opens the store on logs/env_metrics.jsonl (30 days, 500 samples per series) and installs it;
// a history that did not load fully is logged and the store is installed all the same. Called
// once by start-up, in both modes.
void InitEnvMetrics();
// The installed store, or nullptr before InitEnvMetrics. Tests may install their own.
std::shared_ptr<envmetrics::Store> EnvMetricStore();
void SetEnvMetricStore(std::shared_ptr<envmetrics::Store> store);

// Sets the gauge vl_env_<name> of the newest sample of every series, labelled with env (the
// sample's environment, which a sample label of that name never overrides) and the sample's
// own labels. Nothing without a store. Series that stop reporting keep their last value.
void PublishEnvMetrics();

}  // namespace vl::api::core
