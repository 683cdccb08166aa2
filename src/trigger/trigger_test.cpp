/*
 * Checks the fallbacks for an absent flag and a blank name, then the JSON mapping.
 */
#include "trigger/trigger.h"

#include <gtest/gtest.h>

namespace vl::trigger {
namespace {

TEST(TriggerRule, EnabledAndLabel) {
  Config c;
  c.ID = "cpu-high";
  EXPECT_TRUE(c.IsEnabled());
  c.Enabled = false;
  EXPECT_FALSE(c.IsEnabled());
  c.Name = "  \t";
  EXPECT_EQ(c.Label(), "cpu-high");
  // Blanks only decide the fallback; the name itself comes back untrimmed.
  c.Name = " CPU ";
  EXPECT_EQ(c.Label(), " CPU ");
}

TEST(TriggerRule, RoundTripKeepsOrderAndLeavesEmptyOut) {
  Config c;
  auto ok = json::Unmarshal(
      R"({"kind":"metric","id":"r1","threshold":90.5,"labelMatch":{"env":"prod"},"unknown":1})", c);
  ASSERT_TRUE(ok);
  // Keys follow JsonFields, not the input, and the unknown one is gone.
  EXPECT_EQ(json::Marshal(c),
            R"({"id":"r1","kind":"metric","labelMatch":{"env":"prod"},"threshold":90.5})");
}

}  // namespace
}  // namespace vl::trigger
