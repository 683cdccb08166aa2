// The overview page's routes: the shared board, and the metric routes: the newest value of every
// environment metric, one series over a span of hours, the analysis of one metric with the deploys
// shortly before a change of level, and the panel host's processor, memory, disk and uptime
// figures.
#pragma once

#include <functional>
#include <memory>

#include "base/http/mux.h"

namespace vl::envmetrics {
class Store;
}  // namespace vl::envmetrics

namespace vl::modules::overview {

// What the metric routes read.
struct EnvMetricsDeps {
  // The metric store at the time of each request: start-up hands the one InitEnvMetrics
  // opened, tests their own. Unset or null: no store.
  std::function<std::shared_ptr<envmetrics::Store>()> store;
};

// /api/env-metrics/latest, /series and /insight for viewers, over the store of `deps`. In
// workspace mode that store holds only the panel's own single-host history, which no workspace
// may read, so the routes answer as for an empty store.
void RegisterEnvMetricsRoutes(http::ServeMux& mux, EnvMetricsDeps deps);

// /api/host/metrics for viewers.
void RegisterHostMetricsRoutes(http::ServeMux& mux);

// The overview board: /api/overview/workspace for viewers; /banner, /links and /checklist for
// operators. A workspace request uses the board of its own data folder.
void RegisterWorkspaceRoutes(http::ServeMux& mux);

}  // namespace vl::modules::overview
