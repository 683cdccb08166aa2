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

// A connection string keeps its password back in each form the database clients read.
TEST(URLPassword, ConnectionStrings) {
  struct Case {
    const char* connection;
    const char* shown;
  } cases[] = {
      {"postgres://cu:S3CR3T@db.mine:5432/shop", "postgres://cu:[REDACTED]@db.mine:5432/shop"},
      {"postgres://db/shop?user=cu&password=S3CR3T&sslmode=require",
       "postgres://db/shop?user=cu&password=[REDACTED]&sslmode=require"},
      {"mongodb://cu:S3CR3T@db1,db2/shop?authSource=admin",
       "mongodb://cu:[REDACTED]@db1,db2/shop?authSource=admin"},
      {"redis://:S3CR3T@cache:6379/0", "redis://:[REDACTED]@cache:6379/0"},
      {"host=db user=cu password=S3CR3T dbname=shop",
       "host=db user=cu password=[REDACTED] dbname=shop"},
      {R"(host=db password='a b\' c' dbname=shop)", "host=db password='[REDACTED]' dbname=shop"},
      {"host=db sslpassword=S3CR3T user=passenger",
       "host=db sslpassword=[REDACTED] user=passenger"},
      {"Server=db;User Id=cu;Password=S3CR3T;Database=shop",
       "Server=db;User Id=cu;Password=[REDACTED];Database=shop"},
      {"Driver=x;PWD={S3;CR3T};UID=cu", "Driver=x;PWD={[REDACTED]};UID=cu"},
      {"cu:S3CR3T@tcp(db:3306)/shop", "cu:[REDACTED]@tcp(db:3306)/shop"},
      {"cu@tcp(db:3306)/shop", "cu@tcp(db:3306)/shop"},
      {"host=db password= user=cu", "host=db password= user=cu"},
      {"orders", "orders"},  // a saved connection's name
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HideConnectionPassword(c.connection), c.shown) << c.connection;
  }
}

}  // namespace
}  // namespace vl
