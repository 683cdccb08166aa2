#include "base/url_password.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

TEST(URLPassword, OneURL) {
  struct Case {
    const char* url;
    const char* hidden;   // HideURLPassword
    const char* without;  // URLWithoutPassword
    const char* origin;   // URLOrigin
  } cases[] = {
      {"http://mon:S3CR3T@127.0.0.1:7/health", "http://mon:[REDACTED]@127.0.0.1:7/health",
       "http://mon@127.0.0.1:7/health", "http://127.0.0.1:7"},
      // The last "@" of the authority ends the user information; the first ":" in it starts
      // the password.
      {"https://a:p@ss:w@h/x?q=1", "https://a:[REDACTED]@h/x?q=1", "https://a@h/x?q=1",
       "https://h"},
      {"http://admin@h/x", "http://admin@h/x", "http://admin@h/x", "http://h"},
      {"http://admin:@h/x", "http://admin:@h/x", "http://admin:@h/x", "http://h"},
      {"http://h/a:b@c", "http://h/a:b@c", "http://h/a:b@c", "http://h"},
      {"http://u:p@h?x=@y", "http://u:[REDACTED]@h?x=@y", "http://u@h?x=@y", "http://h"},
      {"jdbc:postgresql://u:p@db/x", "jdbc:postgresql://u:[REDACTED]@db/x",
       "jdbc:postgresql://u@db/x", "jdbc:postgresql://db"},
      {"https://hooks.slack/T0/tok", "https://hooks.slack/T0/tok", "https://hooks.slack/T0/tok",
       "https://hooks.slack"},
      {"h:7", "h:7", "h:7", "[REDACTED]"},
      {"", "", "", "[REDACTED]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HideURLPassword(c.url), c.hidden) << c.url;
    EXPECT_EQ(URLWithoutPassword(c.url), c.without) << c.url;
    EXPECT_EQ(URLOrigin(c.url), c.origin) << c.url;
    // Hiding twice changes nothing more, and the hidden form names the same destination.
    EXPECT_EQ(HideURLPassword(HideURLPassword(c.url)), c.hidden) << c.url;
    EXPECT_EQ(URLWithoutPassword(c.hidden), c.without) << c.url;
  }
  EXPECT_TRUE(HasHiddenURLPassword("http://u:[REDACTED]@h"));
  EXPECT_FALSE(HasHiddenURLPassword("http://u:x@h"));
  EXPECT_FALSE(HasHiddenURLPassword("http://h/[REDACTED]"));
  EXPECT_EQ(URLPassword("http://u:pw@h").value_or(""), "pw");
  EXPECT_FALSE(URLPassword("http://u@h"));
  EXPECT_EQ(WithURLPassword("http://u:[REDACTED]@h/x", "pw"), "http://u:pw@h/x");
  EXPECT_EQ(WithURLPassword("http://u@h/x", "pw"), "http://u@h/x");

  auto a = SplitURLAuthority("https://u:p@[::1]:8443/x#f");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->scheme, "https");
  EXPECT_EQ(a->userinfo, "u:p");
  EXPECT_EQ(a->host, "[::1]:8443");
  EXPECT_EQ(a->rest, "/x#f");
  EXPECT_FALSE(SplitURLAuthority("no scheme here"));
}

TEST(URLPassword, EveryURLOfAText) {
  struct Case {
    const char* text;
    const char* hidden;
  } cases[] = {
      {R"(Get "http://mon:S3CR3T@127.0.0.1:7/health": Empty reply from server)",
       R"(Get "http://mon:[REDACTED]@127.0.0.1:7/health": Empty reply from server)"},
      // Without a path the URL ends at the closing quote, not at a later "@".
      {R"(Get "http://mon:S3CR3T@h": refused by a@b)",
       R"(Get "http://mon:[REDACTED]@h": refused by a@b)"},
      {"redirect from http://a:1@x/ to https://b:2@y/z ok",
       "redirect from http://a:[REDACTED]@x/ to https://b:[REDACTED]@y/z ok"},
      {"dial tcp 127.0.0.1:7: connect: connection refused",
       "dial tcp 127.0.0.1:7: connect: connection refused"},
      {"at http://user@h only", "at http://user@h only"},
      {"://", "://"},
  };
  for (const auto& c : cases) EXPECT_EQ(HideURLPasswords(c.text), c.hidden) << c.text;
}

}  // namespace
}  // namespace vl
