#include "push/fcm.h"

#include <gtest/gtest.h>

namespace vl::push {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// The lifetime comes from the remote server: one past every clock (1e300, 1e10 seconds) or
// below zero is taken as an hour instead of overflowing the conversion or the expiry.
TEST(ReadTokenAnswer, LifetimeIsBoundedToADay) {
  struct Case {
    std::string expires_in;  // the member's JSON text, or "" for none
    Duration want;
  } cases[] = {
      {"3599", seconds(3599)},
      {"0", seconds(0)},
      {"86400", hours(24)},
      {"86401", hours(1)},
      {"1e300", hours(1)},
      {"-1e300", hours(1)},
      {"10000000000", hours(1)},
      {"18446744073709551615", hours(1)},
      {"-9223372036854775808", hours(1)},
      {"-5", hours(1)},
      {"120.9", seconds(120)},
      {"\"120\"", hours(1)},
      {"null", hours(1)},
      {"", hours(1)},
  };
  for (const auto& c : cases) {
    std::string body = R"({"access_token":"ya29.x")";
    if (!c.expires_in.empty()) body += R"(,"expires_in":)" + c.expires_in;
    body += "}";
    auto got = ReadTokenAnswer(body);
    ASSERT_TRUE(got) << body << ": " << got.error().message();
    EXPECT_EQ(got->access_token, "ya29.x");
    EXPECT_EQ(got->lifetime, c.want) << body;
  }
}

TEST(ReadTokenAnswer, RefusesAnswersWithoutAToken) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"not json", "the token endpoint's answer is not JSON"},
      {R"({"expires_in":3600})", "the token endpoint's answer holds no access_token"},
      {R"({"access_token":""})", "the token endpoint's answer holds no access_token"},
      {R"({"access_token":7})", "the token endpoint's answer holds no access_token"},
      {"[]", "the token endpoint's answer holds no access_token"},
  };
  for (const auto& c : cases) {
    auto got = ReadTokenAnswer(c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().message(), c.want) << c.body;
  }
}

}  // namespace
}  // namespace vl::push
