/*
 * Checks that readAlertSettings drops downtime notices while monitoring is off and keeps the other
 * alert settings.
 */
#include "main/monitoring.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/work_dir.h"
#include "monitor/config.h"

namespace vl::main {
namespace {

// The third case leaves monitoring on and turns the trigger off in the file, so both sources of a
// false are covered.
TEST(AlertSettings, DowntimeNoticesFollowTheMonitorSwitch) {
  struct Case {
    const char* monitoring;
    bool downtime;
  } cases[] = {
      {R"({"enabled": true, "alerts": {"enabled": true}})", true},
      {R"({"enabled": false, "alerts": {"enabled": true}})", false},
      {R"({"enabled": true, "alerts": {"enabled": true, "triggers": {"onDowntime": false}}})",
       false},
  };
  for (const auto& c : cases) {
    // Each case writes its own config/config.json in a fresh working directory, as the path is
    // relative.
    vl::testing::WorkDir dir;
    ASSERT_TRUE(MkdirAll("config"));
    ASSERT_TRUE(
        WriteFile(kMonitorConfigPath, std::string(R"({"monitoring": )") + c.monitoring + "}"));
    monitor::AlertConfig a = readAlertSettings();
    EXPECT_TRUE(a.Enabled);
    EXPECT_EQ(a.Triggers.NotifyOnDowntime(), c.downtime) << c.monitoring;
    // Other kinds of events still go out while monitoring is off.
    EXPECT_TRUE(a.allows("test"));
    EXPECT_EQ(a.allows("down"), c.downtime);
  }
}

}  // namespace
}  // namespace vl::main
