#include "api/modules/settings/accounts/accounts.h"

#include <gtest/gtest.h>

namespace vl::modules::settings {
namespace {

// The reloader runs from the object it was installed into, and only from that one.
TEST(Accounts, TheReloaderRunsFromTheObjectItWasInstalledInto) {
  Accounts installed, other;
  std::vector<std::shared_ptr<cfgstore::Store>> seen;
  SetDBClientReloader(installed,
                      [&](std::shared_ptr<cfgstore::Store> store) { seen.push_back(store); });
  ReloadDBClient(other, nullptr);  // none installed there: nothing
  EXPECT_TRUE(seen.empty());
  ReloadDBClient(installed, nullptr);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_FALSE(InstalledCloneBroker(installed));
  EXPECT_FALSE(InstalledProfileAccount(installed));
}

}  // namespace
}  // namespace vl::modules::settings
