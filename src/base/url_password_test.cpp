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
      // libpq skips white space after "=": what follows is the password, whatever it reads like.
      {"host=db password= user=cu", "host=db password= [REDACTED]"},
      {"host=127.0.0.1 port=1 user=u password = S3CR04 dbname=x",
       "host=127.0.0.1 port=1 user=u password = [REDACTED] dbname=x"},
      {"host=127.0.0.1 user=u password= S3CR80", "host=127.0.0.1 user=u password= [REDACTED]"},
      {"host=db password\t=\t'S3 CR' user=cu", "host=db password\t=\t'[REDACTED]' user=cu"},
      {"host=db password=\"\" user=cu", "host=db password=\"\" user=cu"},
      {"Server=db;User Id=cu;Password=S3 CR3T;Database=shop",
       "Server=db;User Id=cu;Password=[REDACTED];Database=shop"},
      {"Server=db; Password = S3CR3T ;Database=shop",
       "Server=db; Password = [REDACTED];Database=shop"},
      {R"({"host":"127.0.0.1","port":1,"user":"u","password":"S3CR07"})",
       R"({"host":"127.0.0.1","port":1,"user":"u","password":"[REDACTED]"})"},
      {R"({ "Password" : "S3\"CR", "pwd": 1234, "note": "password" })",
       R"({ "Password" : "[REDACTED]", "pwd": [REDACTED], "note": "password" })"},
      {R"({"dsn": "host=db password=S3CR3T"})", R"({"dsn": "host=db password=[REDACTED]"})"},
      // The last "@" before the address ends the user information, in URLs and the driver form.
      {"u:S3CR09@S3CR10@tcp(127.0.0.1:1)/db", "u:[REDACTED]@tcp(127.0.0.1:1)/db"},
      {"u:S3/CR@tcp(db)/shop?loc=UTC", "u:[REDACTED]@tcp(db)/shop?loc=UTC"},
      {"postgres://u:S3CR@09@127.0.0.1:1/db?x=@y", "postgres://u:[REDACTED]@127.0.0.1:1/db?x=@y"},
      {"mysql://u:p@ss/w@rd@db/app", "mysql://u:[REDACTED]@db/app"},
      {"host=db user=a@b:c password=x", "host=db user=a@b:c password=[REDACTED]"},
      {"u:S3 CR@tcp(db)/shop", "u:[REDACTED]@tcp(db)/shop"},
      {"api: ops@example.org", "api: ops@example.org"},  // a target's name
      {"orders", "orders"},                              // a saved connection's name
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HideConnectionPassword(c.connection), c.shown) << c.connection;
    // Hiding what is shown changes nothing more.
    EXPECT_EQ(HideConnectionPassword(c.shown), c.shown) << c.connection;
  }
}

// What names each secret, so that a form that sends the mask back can be given the one stored
// at the same place.
TEST(URLPassword, ConnectionSecretsNameTheirPlace) {
  const std::string s = "u:p1@tcp(db)/x?password=p2&Api_Key= p3";
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : ConnectionSecrets(s)) {
    got.emplace_back(c.key, s.substr(c.begin, c.end - c.begin));
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"@password", "p1"}, {"password", "p2"}, {"api_key", "p3"}}));
  EXPECT_EQ(HideConnectionPassword(s, "****"), "u:****@tcp(db)/x?password=****&Api_Key= ****");
}

// An error that quotes a connection's secret (a dial of "user:password@host", a driver's echo of
// its options) loses it; a short secret is not cut out of other words.
TEST(URLPassword, SecretsOfAConnectionInAText) {
  struct Case {
    const char* text;
    const char* connection;
    const char* hidden;
  } cases[] = {
      {"dial tcp u:S3CR20@127.0.0.1:1: address u:S3CR20@127.0.0.1:1: too many colons",
       "tcp://u:S3CR20@127.0.0.1:1",
       "dial tcp u:[REDACTED]@127.0.0.1:1: address u:[REDACTED]@127.0.0.1:1: too many colons"},
      {R"(missing "=" after "{"user":"u","password":"S3CR07"}" in connection info string)",
       R"({"user":"u","password":"S3CR07"})",
       R"(missing "=" after "{"user":"u","password":"[REDACTED]"}" in connection info string)"},
      {"auth failed for on: password on rejected", "host=h password=on",
       "auth failed for [REDACTED]: password [REDACTED] rejected"},
      {"connection refused (online)", "host=h password=on", "connection refused (online)"},
      {"Get \"http://a:b@h/x\": refused", "host=h", "Get \"http://a:[REDACTED]@h/x\": refused"},
      {"no secret here", "orders", "no secret here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HideConnectionSecretsIn(c.text, c.connection), c.hidden) << c.text;
  }
}

}  // namespace
}  // namespace vl
