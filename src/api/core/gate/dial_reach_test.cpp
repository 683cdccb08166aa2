#include "api/core/gate/dial_reach.h"

#include <gtest/gtest.h>

#include "base/net.h"

namespace vl::api::core {
namespace {

// The rule judges the address actually dialled: this machine's loopback, unspecified and
// interface addresses need the reach, and one without it never asks the next rule.
TEST(DialReachRule, RefusesThisMachineWithoutTheReach) {
  std::vector<std::string> addresses = {"127.0.0.1:80", "127.9.9.9:443", "[::1]:80", "0.0.0.0:22",
                                        "[::ffff:127.0.0.1]:80"};
  for (const IP& ip : InterfaceAddrs()) addresses.push_back(JoinHostPort(ip.String(), "80"));
  int asked = 0;
  auto next = [&asked](const std::string&) -> Result<void> {
    asked++;
    return Ok();
  };
  for (const Context& held :
       {Context::Background(), Context::WithReach(Context::Background(), false)}) {
    auto rule = DialReachRule(held, next);
    for (const auto& a : addresses) {
      auto ok = rule(a);
      ASSERT_FALSE(ok) << a;
      EXPECT_TRUE(IsThisMachineRefusal(ok.error())) << a << ": " << ok.error().message();
    }
    // Elsewhere passes on to the next rule; a text that is no address is refused as well.
    EXPECT_TRUE(rule("198.51.100.7:80"));
    EXPECT_FALSE(rule("not-an-address"));
  }
  EXPECT_EQ(asked, 2);
  auto reaching = DialReachRule(Context::WithReach(Context::Background(), true), next);
  for (const auto& a : addresses) EXPECT_TRUE(reaching(a)) << a;
  EXPECT_EQ(asked, 2 + static_cast<int>(addresses.size()));
}

// The next rule still refuses what it refuses for a caller that reaches this machine.
TEST(DialReachRule, KeepsTheNextRule) {
  auto rule = DialReachRule(Context::SystemReach(),
                            [](const std::string& a) -> Result<void> { return Fail("no " + a); });
  auto ok = rule("127.0.0.1:80");
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "no 127.0.0.1:80");
  EXPECT_FALSE(IsThisMachineRefusal(ok.error()));
}

}  // namespace
}  // namespace vl::api::core
