// The shared cron scheduler of single-host mode: modules register schedule sources at start,
// and every change of a schedule rebuilds the whole scheduler from all of them.
#pragma once

#include <functional>

#include "base/cron/cron.h"

namespace vl::api::core {

// Adds its jobs to the scheduler it is given and returns how many.
using ScheduleSource = std::function<int(cron::Scheduler&)>;

// Appends a source; called by modules while the program starts, before any rebuild.
void RegisterSchedules(ScheduleSource source);
// Builds (or rebuilds) and starts the shared scheduler from every source; does nothing in
// workspace mode.
void StartHealthCheckScheduler();

}  // namespace vl::api::core
