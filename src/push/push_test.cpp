#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/testing/net_fixture.h"
#include "push/fcm.h"
#include "push/push_testing.h"
#include "push/relay.h"

namespace vl::push {
namespace {

using testing::PushFakes;

TEST(FirebaseBody, CarriesDataAndCollapseKeyOnlyWhenGiven) {
  struct Case {
    std::string name;
    Message m;
    std::string want;
  } cases[] = {
      {"bare",
       {.Token = "t1", .Title = "T", .Body = "B"},
       R"({"message":{"token":"t1","notification":{"title":"T","body":"B"},)"
       R"("android":{"priority":"HIGH","notification":{"channel_id":"alerts"}},)"
       R"("apns":{"headers":{"apns-priority":"10"},"payload":{"aps":{"sound":"default"}}}}})"},
      {"data and collapse key",
       {.Token = "t2", .Title = "T", .Body = "B", .Data = {{"kind", "test"}}, .Collapse = "m-1"},
       R"({"message":{"token":"t2","notification":{"title":"T","body":"B"},)"
       R"("android":{"priority":"HIGH","notification":{"channel_id":"alerts","tag":"m-1"},)"
       R"("collapse_key":"m-1"},"apns":{"headers":{"apns-priority":"10","apns-collapse-id":"m-1"},)"
       R"("payload":{"aps":{"sound":"default"}}},"data":{"kind":"test"}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::Write(FirebaseBody(c.m), {"", false}), c.want) << c.name;
  }
}

TEST(FirebaseBody, CollapseKeyOverSixtyFourBytesIsHashed) {
  const std::string exact(64, 'k'), longer(65, 'k');
  EXPECT_EQ(FirebaseCollapseKey(exact), exact);
  std::string hashed = FirebaseCollapseKey(longer);
  EXPECT_EQ(hashed.size(), 34u);
  EXPECT_EQ(hashed, "c-" + HexEncode(Sha256(longer).substr(0, 16)));
  auto body = FirebaseBody({.Token = "t", .Collapse = longer});
  EXPECT_EQ(json::GetString(*json::Get(body.at("message"), "android"), "collapse_key"), hashed);
}

TEST(FirebaseErrorText, ReadsTheServicesErrorObject) {
  struct Case {
    int status;
    std::string body, want;
    bool unregistered;
  } cases[] = {
      {404,
       R"({"error":{"code":404,"message":"Requested entity was not found.","status":"NOT_FOUND",)"
       R"("details":[{"@type":"x","errorCode":""},{"@type":"x","errorCode":"UNREGISTERED"}]}})",
       "404 UNREGISTERED Requested entity was not found.", true},
      {403,
       R"({"error":{"status":"SENDER_ID_MISMATCH_NOT","details":[{"errorCode":"SENDER_ID_MISMATCH"}]}})",
       "403 SENDER_ID_MISMATCH", true},
      {403, R"({"error":{"code":403,"status":"PERMISSION_DENIED"}})", "403 PERMISSION_DENIED",
       false},
      {500, "upstream broke", "500", false},
      {502, R"({"error":"flat text"})", "502", false},
      {400,
       R"({"error":{"status":"INVALID_ARGUMENT","message":")" + std::string(300, 'm') + R"("}})",
       "400 INVALID_ARGUMENT " + std::string(200, 'm'), false},
  };
  for (const auto& c : cases) {
    auto [text, unregistered] = FirebaseErrorText(c.status, c.body);
    EXPECT_EQ(text, c.want) << c.body;
    EXPECT_EQ(unregistered, c.unregistered) << c.body;
  }
}

TEST(NewFCM, RefusesAccountsWithoutProjectOrNotJSON) {
  auto none = NewFCM(Context::SystemReach(), R"({"type":"service_account","client_email":"a"})");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "push: the service account JSON names no project_id");
  auto broken = NewFCM(Context::SystemReach(), "{not json");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("push: reading the Firebase service account: "))
      << broken.error().message();
  ASSERT_NE(broken.error().cause(), nullptr);
  auto made = NewFCM(Context::SystemReach(), R"({"project_id":"p1","client_email":"a"})");
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->Name(), "fcm");
  EXPECT_EQ((*made)->project_id, "p1");
  EXPECT_EQ((*made)->parallel, 8);
  EXPECT_EQ((*made)->timeout, std::chrono::seconds(15));
  EXPECT_EQ((*made)->endpoint, "https://fcm.googleapis.com");
}

class FCMSend : public ::testing::Test {
 protected:
  PushFakes fakes_;
  std::shared_ptr<FCM> Make(const std::string& account) {
    auto f = NewFCM(Context::SystemReach(), account);
    EXPECT_TRUE(f) << (f ? "" : f.error().message());
    if (!f) return nullptr;
    (*f)->endpoint = fakes_.URL();
    return *f;
  }
};

TEST_F(FCMSend, EightAtMostInOrderWithOneTokenPerCall) {
  auto fcm = Make(fakes_.ServiceAccount());
  ASSERT_TRUE(fcm);
  std::vector<Message> msgs;
  for (int i = 0; i < 20; ++i) {
    msgs.push_back({.Token = "slow-" + std::to_string(i), .Title = "T", .Body = "B"});
  }
  msgs[3].Token = "unreg-3";
  msgs[7].Token = "status-only-7";
  msgs[11].Token = "nonjson-11";
  auto out = fcm->Send(Context::SystemReach(), msgs);
  ASSERT_FALSE(out.error) << out.error->message();
  ASSERT_EQ(out.results.size(), 20u);
  for (size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(out.results[i].Token, msgs[i].Token);
  EXPECT_TRUE(out.results[0].OK);
  EXPECT_TRUE(out.results[3].Unregistered);
  EXPECT_FALSE(out.results[3].OK);
  EXPECT_TRUE(out.results[3].Error.starts_with("404 UNREGISTERED ")) << out.results[3].Error;
  EXPECT_EQ(out.results[7].Error, "403 PERMISSION_DENIED");
  EXPECT_FALSE(out.results[7].Unregistered);
  EXPECT_EQ(out.results[11].Error, "500");

  auto stats = fakes_.Stats();
  const int64_t open = json::Get(stats, "maxOpen")->as_int64();
  EXPECT_LE(open, 8);
  EXPECT_GT(open, 1) << "the messages went one by one";
  EXPECT_EQ(json::Get(stats, "tokenCalls")->as_int64(), 1);
  const auto& auth = json::Get(stats, "fcmAuth")->as_array();
  ASSERT_EQ(auth.size(), 20u);
  for (const auto& a : auth) EXPECT_EQ(a, auth[0]);
  const auto& sent = json::Get(stats, "fcm")->as_array();
  EXPECT_EQ(json::GetString(sent[0], "project"), "velmora-test");

  // The access token is kept for the next call.
  auto again = fcm->Send(Context::SystemReach(), {{.Token = "t", .Title = "T", .Body = "B"}});
  ASSERT_EQ(again.results.size(), 1u);
  EXPECT_TRUE(again.results[0].OK) << again.results[0].Error;
  EXPECT_EQ(json::Get(fakes_.Stats(), "tokenCalls")->as_int64(), 1);
}

TEST_F(FCMSend, RefusedAssertionEndsTheCallWithoutResults) {
  vl::testing::TempDir dir("vl-push-other");
  const std::string other = dir.File("other.pem");
  ASSERT_EQ(
      std::system(("openssl genpkey -algorithm RSA -out '" + other + "' 2>/dev/null").c_str()), 0);
  auto fcm = Make(fakes_.ServiceAccount("velmora-test", other));
  ASSERT_TRUE(fcm);
  auto out = fcm->Send(Context::SystemReach(), {{.Token = "t"}});
  EXPECT_TRUE(out.results.empty());
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(),
            "push: Firebase access token: the token endpoint answered 400 (invalid_grant: bad "
            "signature)");
  EXPECT_EQ(json::Get(fakes_.Stats(), "fcm")->as_array().size(), 0u);
}

TEST_F(FCMSend, UnreachableServiceIsAResultNotAnError) {
  auto fcm = Make(fakes_.ServiceAccount());
  ASSERT_TRUE(fcm);
  auto port = vl::testing::ClosedLoopbackPort();
  ASSERT_TRUE(port);
  fcm->endpoint = "http://127.0.0.1:" + std::to_string(*port);
  auto out = fcm->Send(Context::SystemReach(), {{.Token = "secret-token"}});
  ASSERT_FALSE(out.error);
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_FALSE(out.results[0].OK);
  EXPECT_FALSE(out.results[0].Error.empty());
  EXPECT_EQ(out.results[0].Error.find("secret-token"), std::string::npos);
}

class RelaySend : public ::testing::Test {
 protected:
  PushFakes fakes_;
  Relay relay_;
  void SetUp() override {
    relay_.URL = fakes_.URL();
    relay_.credential = [] { return std::string(" relay-secret "); };
  }
  static std::vector<Message> Many(size_t n) {
    std::vector<Message> out;
    for (size_t i = 0; i < n; ++i) out.push_back({.Token = "t" + std::to_string(i)});
    return out;
  }
  std::vector<int64_t> Batches() {
    std::vector<int64_t> out;
    auto stats = fakes_.Stats();
    for (const auto& b : json::Get(stats, "relayBatches")->as_array()) {
      out.push_back(b.as_int64());
    }
    return out;
  }
};

TEST_F(RelaySend, BatchesOfFiveHundredInOrder) {
  EXPECT_EQ(relay_.Name(), "relay");
  auto msgs = Many(1001);
  msgs[1000].Token = "unreg-last";
  auto out = relay_.Send(Context::SystemReach(), msgs);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(Batches(), (std::vector<int64_t>{500, 500, 1}));
  ASSERT_EQ(out.results.size(), 1001u);
  EXPECT_EQ(out.results[999].Token, "t999");
  EXPECT_TRUE(out.results[1000].Unregistered);
  EXPECT_EQ(out.results[1000].Error, "gone");
  auto stats = fakes_.Stats();
  for (const auto& a : json::Get(stats, "relayAuth")->as_array()) {
    EXPECT_EQ(a, "Bearer relay-secret");
  }
  fakes_.Reset();
  EXPECT_FALSE(relay_.Send(Context::SystemReach(), {}).error);
  EXPECT_TRUE(Batches().empty());
}

TEST_F(RelaySend, RefusedSecondBatchKeepsTheFirstResults) {
  fakes_.Post("/test/relay", R"({"refuseBatch": 2, "status": 503, "error": "relay is busy"})");
  auto out = relay_.Send(Context::SystemReach(), Many(1001));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "push: relay refused (503): relay is busy");
  EXPECT_EQ(out.results.size(), 500u);
  EXPECT_EQ(Batches(), (std::vector<int64_t>{500, 500}));

  fakes_.Reset();
  fakes_.Post("/test/relay", R"({"refuseBatch": 1, "status": 502, "error": ""})");
  out = relay_.Send(Context::SystemReach(), Many(1));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "push: relay refused (502): Bad Gateway");
}

TEST_F(RelaySend, AddressWithTrailingSlashesAndNoCredential) {
  relay_.URL = fakes_.URL("///");
  relay_.credential = [] { return std::string("  "); };
  ASSERT_FALSE(relay_.Send(Context::SystemReach(), Many(1)).error);
  relay_.URL = fakes_.URL("/relay/");
  ASSERT_FALSE(relay_.Send(Context::SystemReach(), Many(1)).error);
  auto stats = fakes_.Stats();
  EXPECT_EQ(json::Write(*json::Get(stats, "relayPaths")), R"(["/v1/send","/relay/v1/send"])");
  EXPECT_EQ(json::Write(*json::Get(stats, "relayAuth")), R"(["",""])");
}

TEST_F(RelaySend, UnreachableAndUnreadableTexts) {
  fakes_.Post("/test/relay", R"({"garbage": true})");
  auto out = relay_.Send(Context::SystemReach(), Many(2));
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->message().starts_with("push: unreadable relay answer: "))
      << out.error->message();

  auto port = vl::testing::ClosedLoopbackPort();
  ASSERT_TRUE(port);
  relay_.URL = "http://127.0.0.1:" + std::to_string(*port);
  out = relay_.Send(Context::SystemReach(), Many(2));
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->message().starts_with("push: relay unreachable: "))
      << out.error->message();
  EXPECT_EQ(out.error->message().find("relay-secret"), std::string::npos);
  ASSERT_NE(out.error->cause(), nullptr);
}

// A password in the relay's address never reaches an error.
TEST_F(RelaySend, TheAddressPasswordStaysOutOfErrors) {
  auto port = vl::testing::ClosedLoopbackPort();
  ASSERT_TRUE(port);
  relay_.URL = "http://ru:RELAYPASS@127.0.0.1:" + std::to_string(*port);
  auto out = relay_.Send(Context::SystemReach(), Many(1));
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->message().starts_with("push: relay unreachable: "));
  EXPECT_EQ(out.error->message().find("RELAYPASS"), std::string::npos) << out.error->message();
  relay_.URL = "http://ru:RELAYPASS@[::1";
  out = relay_.Send(Context::SystemReach(), Many(1));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(),
            R"(push: the relay address "http://ru:[REDACTED]@[::1" is not a valid URL)");
}

TEST(ReadRelayResults, Table) {
  struct Case {
    std::string body;
    bool ok;
    size_t n;
  } cases[] = {
      {R"({"results":[{"token":"a","ok":true},{"token":"b","ok":false,"unregistered":true}]})",
       true, 2},
      {R"({"results":null})", true, 0},
      {R"({})", true, 0},
      {R"({"results":[{"token":1}]})", false, 0},
      {R"([1,2])", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    auto r = ReadRelayResults(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    if (r) {
      EXPECT_EQ(r->size(), c.n) << c.body;
    }
  }
}

}  // namespace
}  // namespace vl::push
