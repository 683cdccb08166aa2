#include "api/core/schedules.h"

#include "api/core/gate/security.h"

namespace vl::api::core {

void RegisterSchedules(ScheduleSource source) { cron::Shared().AddSource(std::move(source)); }

void StartHealthCheckScheduler() {
  if (SaaSMode()) return;
  cron::Shared().Rebuild();
}

}  // namespace vl::api::core
