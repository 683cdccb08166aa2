// The metric samples that a finished scheduled custom action printed.
#pragma once

#include <memory>
#include <string_view>

namespace vl::envmetrics {
class Store;
}

namespace vl::modules::services {

// Parses the samples out of the output; when there are any, stamps them with the current time
// in UTC, the environment and the action's id, adds them to the environment metric `store` (a
// failure is logged) and refreshes the vl_env_ gauges. Nothing without a store or samples.
void recordActionMetrics(const std::shared_ptr<envmetrics::Store>& store, std::string_view env_id,
                         std::string_view output, std::string_view action_id);

}  // namespace vl::modules::services
