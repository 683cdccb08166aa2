#include "api/core/schedules.h"

#include <gtest/gtest.h>

#include "api/core/gate/security.h"

namespace vl::api::core {
namespace {

TEST(SharedSchedules, WorkspaceModeStartsNothing) {
  int calls = 0;
  RegisterSchedules([&](cron::Scheduler&) {
    calls++;
    return 0;
  });
  SetSaaSMode(true);
  StartHealthCheckScheduler();
  EXPECT_EQ(calls, 0);
  SetSaaSMode(false);
  StartHealthCheckScheduler();
  EXPECT_EQ(calls, 1);
  StartHealthCheckScheduler();
  EXPECT_EQ(calls, 2);
  cron::Shared().Stop();
}

}  // namespace
}  // namespace vl::api::core
