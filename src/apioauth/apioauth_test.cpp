#include "apioauth/apioauth.h"

#include <gtest/gtest.h>

#include "base/duration.h"
#include "base/hash.h"

namespace vl::apioauth {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

const Time kNow = Time{} + 1'000'000h;

TEST(Check, RefusesInOrder) {
  struct Case {
    Config c;
    std::string want;
  } cases[] = {
      {{"implicit", "https://a/t"},
       "the \"implicit\" grant is not one the panel can fetch a token for"},
      {{"client_credentials", " ftp://a/t"},
       "the access token URL \" ftp://a/t\" is not an http or https address"},
      {{"client_credentials", "http://"},
       "the access token URL \"http://\" is not an http or https address"},
      {{"password", "https://a/t"}, "the password grant needs a username"},
      {{"client_credentials", " https://a/t "}, ""},
  };
  for (const auto& tc : cases) {
    auto r = tc.c.check();
    EXPECT_EQ(r ? "" : r.error().message(), tc.want);
  }
}

TEST(Key, EveryValueCounts) {
  Config base{"client_credentials", "https://a/t", "id", "secret", "read", "", "", "basic"};
  std::string in = "client_credentials\0https://a/t\0id\0secret\0read\0\0\0basic\0"s;
  EXPECT_EQ(base.Key(), Sha256Hex(in));
  EXPECT_EQ(base.Key().size(), 64u);
  Config scope = base;
  scope.Scope = "write";
  Config secret = base;
  secret.ClientSecret = "other";
  EXPECT_NE(base.Key(), scope.Key());
  EXPECT_NE(base.Key(), secret.Key());
}

TEST(Request, FormsOfEachGrant) {
  Config cc{"client_credentials", "https://a/t", "my id", "s&1", "a b", "", "", ""};
  auto [h, form] = cc.request("");
  EXPECT_EQ(form, "client_id=my+id&client_secret=s%261&grant_type=client_credentials&scope=a+b");
  EXPECT_EQ(h.at("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(h.at("Accept"), "application/json");
  EXPECT_FALSE(h.contains("Authorization"));

  Config basic = cc;
  basic.CredentialsIn = "basic";
  auto [bh, bform] = basic.request("");
  EXPECT_EQ(bform, "grant_type=client_credentials&scope=a+b");
  EXPECT_EQ(bh.at("Authorization"), "Basic " + Base64Encode("my id:s&1"));

  Config pw{"password", "https://a/t", "id", "", "", "u", "p w", "form"};
  EXPECT_EQ(pw.request("").second, "client_id=id&grant_type=password&password=p+w&username=u");
  // A refresh names no scope and no user.
  Config scoped = pw;
  scoped.Scope = "x";
  EXPECT_EQ(scoped.request("r1").second, "client_id=id&grant_type=refresh_token&refresh_token=r1");
}

TEST(Parse, Answers) {
  struct Case {
    int status;
    std::string ctype, body, err, token;
    Duration expires;
  } cases[] = {
      {200, "application/json", R"({"access_token":"t1","token_type":"Bearer","expires_in":3600})",
       "", "t1", 3600s},
      {200, "application/json", R"({"access_token":"t1","expires_in":"3600"})", "", "t1", 3600s},
      {200, "application/json", R"({"access_token":"t1","expires_in":1.5})", "", "t1", 1500ms},
      {200, "application/json", R"({"access_token":"t1","expires_in":0})", "", "t1", 0s},
      {200, "application/json", R"({"access_token":"t1","expires_in":-5})", "", "t1", 0s},
      {200, "application/json", R"({"access_token":"t1"})", "", "t1", 0s},
      {200, "application/json", "access_token=t2&expires_in=60", "", "t2", 60s},
      {200, "text/plain", "a=1", "the token endpoint's answer is not a token (text/plain): a=1", "",
       0s},
      {200, "application/json", R"({"error":"invalid_client"})",
       "the token endpoint refused: invalid_client ", "", 0s},
      {200, "application/json", R"({"error":"invalid_grant","error_description":"bad"})",
       "the token endpoint refused: invalid_grant bad", "", 0s},
      {200, "application/json", R"({"token":"x"})",
       "the token endpoint's answer has no access_token: {\"token\":\"x\"}", "", 0s},
      {401, "", "", "the token endpoint answered 401: (no body)", "", 0s},
      {500, "text/plain", " oops \n", "the token endpoint answered 500: oops", "", 0s},
  };
  for (const auto& tc : cases) {
    auto t = Parse(tc.status, tc.ctype, tc.body, kNow);
    SCOPED_TRACE(tc.body);
    EXPECT_EQ(t ? "" : t.error().message(), tc.err);
    if (!t) continue;
    EXPECT_EQ(t->AccessToken, tc.token);
    if (tc.expires == 0s)
      EXPECT_TRUE(IsZero(t->Expires));
    else
      EXPECT_EQ(t->Expires - kNow, tc.expires);
  }
  // A number member is read as its shortest plain decimal text.
  auto t = Parse(200, "",
                 R"({"access_token":12345678901234567890,"scope":1e3,"token_type":0.00025})", kNow);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->AccessToken, "12345678901234567000");
  EXPECT_EQ(t->Scope, "1000");
  EXPECT_EQ(t->TokenType, "0.00025");
}

TEST(Brief, CutsLongAnswers) {
  EXPECT_EQ(brief(std::string(400, 'x')), std::string(297, 'x') + "...");
  EXPECT_EQ(brief(std::string(300, 'x')), std::string(300, 'x'));
  EXPECT_EQ(brief("  \n"), "(no body)");
}

TEST(Valid, ThirtySecondsMargin) {
  Token t{"a", "", "", "", kNow + 31s};
  EXPECT_TRUE(t.valid(kNow));
  t.Expires = kNow + 29s;
  EXPECT_FALSE(t.valid(kNow));
  t.Expires = {};
  EXPECT_TRUE(t.valid(kNow));
  EXPECT_FALSE(Token{}.valid(kNow));
}

// The cache over a scripted endpoint: what each call sent and what it answers.
struct Endpoint {
  std::vector<std::string> forms;
  std::vector<SendResult> answers;
  SendFunc fn() {
    return [this](const std::string&, const std::map<std::string, std::string>&,
                  const std::string& form) -> Result<SendResult> {
      forms.push_back(form);
      if (answers.empty()) return Fail("connection refused");
      SendResult r = answers.front();
      answers.erase(answers.begin());
      return r;
    };
  }
};

TEST(Cache, CachedRefreshedFetched) {
  Time now = kNow;
  Cache cache([&] { return now; });
  Config c{"password", "https://a/t", "", "", "", "u", "p", ""};
  Endpoint ep;
  ep.answers = {{200, "", R"({"access_token":"a1","refresh_token":"r1","expires_in":100})"},
                {200, "", R"({"access_token":"a2","expires_in":100})"},
                {400, "", R"({"error":"invalid_grant"})"},
                {200, "", R"({"access_token":"a3"})"}};
  auto t = cache.token(ep.fn(), c);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first, "fetched");
  now += 69s;  // 31 s left
  t = cache.token(ep.fn(), c);
  EXPECT_EQ(t->first, "cached");
  now += 2s;  // 29 s left
  t = cache.token(ep.fn(), c);
  EXPECT_EQ(t->first, "refreshed");
  EXPECT_EQ(t->second.AccessToken, "a2");
  EXPECT_EQ(t->second.RefreshToken, "r1");  // kept from the earlier answer
  EXPECT_EQ(ep.forms.back(), "grant_type=refresh_token&refresh_token=r1");
  now += 80s;
  // The refresh fails and a new token is fetched instead.
  t = cache.token(ep.fn(), c);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first, "fetched");
  EXPECT_EQ(t->second.AccessToken, "a3");
  EXPECT_EQ(ep.forms.back(), "grant_type=password&password=p&username=u");
}

TEST(Cache, FailuresStoreNothingAndForgetEmpties) {
  Cache cache;
  Config c{"client_credentials", "https://a/t"};
  Endpoint ep;
  auto t = cache.token(ep.fn(), c);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "the token request failed: connection refused");
  EXPECT_EQ(cache.size(), 0u);
  ep.answers = {{200, "", R"({"access_token":"a"})"}};
  ASSERT_TRUE(cache.token(ep.fn(), c));
  EXPECT_EQ(cache.size(), 1u);
  cache.Forget();
  EXPECT_EQ(cache.size(), 0u);
}

TEST(Cache, EmptiedAtItsLimit) {
  Cache cache;
  Endpoint ep;
  for (size_t i = 0; i <= Cache::kMaxTokens; i++) {
    ep.answers = {{200, "", R"({"access_token":"a"})"}};
    Config c{"client_credentials", "https://a/t", std::to_string(i)};
    ASSERT_TRUE(cache.token(ep.fn(), c));
  }
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace vl::apioauth
