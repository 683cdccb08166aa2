// Phone alerts of the panel as a process: two people pair phones through the routes and turn
// alerts on, a third phone keeps them off; the monitored loopback target then goes down and the
// push relay fake receives one "<check> is down" message for each phone that has them on.
#include <gtest/gtest.h>

#include "auth/password.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/testing/temp_dir.h"
#include "monitor/channel_fakes.h"
#include "monitor_panel.h"
#include "push/push_testing.h"

namespace vl {
namespace {

using namespace std::chrono_literals;
using vl::testing::WaitFor;

// What a test needs from one answer. `status` stays 0 when the request itself failed, so comparing
// it with 200 fails in that case too.
struct Reply {
  int status = 0;
  json::Value json;
  std::string cookie;
};

// Sends one request and flattens the answer into a Reply. Empty `body`, `cookie` and `bearer`
// arguments leave out their headers, so a caller picks cookie or bearer authentication by which
// argument it fills.
Reply Call(const std::string& method, const std::string& url, const std::string& body,
           const std::string& cookie = "", const std::string& bearer = "") {
  http::ClientRequest req;
  req.ctx = vl::Context::SystemReach();
  req.method = method;
  req.url = url;
  req.body = body;
  if (!body.empty()) req.header.Set("Content-Type", "application/json");
  if (!cookie.empty()) req.header.Set("Cookie", cookie);
  if (!bearer.empty()) req.header.Set("Authorization", "Bearer " + bearer);
  auto r = http::Do(req);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  Reply out;
  if (!r) return out;
  out.status = r->status;
  // A body that isn't JSON becomes a default value rather than an error; callers judge by `status`
  // first.
  out.json = json::Parse(r->body).value_or(json::Value());
  std::string set = r->header.Get("Set-Cookie");
  // Keeps the name=value part, ready to send back: "sid=abc; Path=/" becomes "sid=abc". Without a
  // Set-Cookie header, `find` gives npos and the result is empty.
  out.cookie = set.substr(0, set.find(';'));
  return out;
}

TEST(PhoneAlerts, DownTargetReachesEveryPhoneWithAlertsOn) {
  push::testing::PushFakes fakes;
  monitor::testing::ChannelFakes target;
  vl::testing::TempDir data("vl-phone-alerts");
  ASSERT_TRUE(MkdirAll(data.File("config")));
  auto hash = auth::HashPassword("pw-123456");
  ASSERT_TRUE(hash);
  ASSERT_TRUE(WriteFile(data.File("config/users.json"), Sprintf(R"({"users": [
      {"username": "ada", "passwordHash": %q, "role": "admin", "persona": "qa"},
      {"username": "vic", "passwordHash": %q, "role": "viewer", "persona": "user"},
      {"username": "bob", "passwordHash": %q, "role": "operator"}]})",
                                                                *hash, *hash, *hash)));
  // With a threshold of 1 a single failed check raises the alert, so the test needs just one 10 s
  // interval after the target goes down.
  ASSERT_TRUE(WriteFile(data.File("config/config.json"),
                        R"({"monitoring": {"enabled": true, "intervalSeconds": 10,
      "failureThreshold": 1, "targets": [{"name": "shop-api", "url": ")" +
                            target.URL("/health") + R"("}]}})"));
  vl::testing::MonitorPanel panel(
      data.path(), {"VL_PUSH_RELAY=" + fakes.URL("/"), "VL_PUSH_RELAY_TOKEN=relay-secret"});
  // The target must have been contacted before its status is switched below; otherwise the test
  // would not show a change from up to down.
  ASSERT_TRUE(WaitFor([&] { return target.Posts().size() >= 1; }, 20s)) << panel.Output();
  EXPECT_NE(panel.Output().find("Push alerts: through the relay at " + fakes.URL("/")),
            std::string::npos);

  // Order matters for each user: the login cookie authorises pair/start, its code is exchanged
  // without a cookie at pair/complete, and the device token from there is the bearer for the push
  // registration. The "tok-<user>" value is a separate token, the one the relay is expected to
  // receive.
  for (const auto& [user, alerts] : {std::pair{"ada", true}, {"vic", true}, {"bob", false}}) {
    auto login = Call("POST", panel.URL("/api/login"),
                      Sprintf(R"({"username": %q, "password": "pw-123456"})", user));
    ASSERT_EQ(login.status, 200) << user;
    auto start = Call("POST", panel.URL("/api/mobile/pair/start"), "", login.cookie);
    ASSERT_EQ(start.status, 200) << user;
    auto done = Call("POST", panel.URL("/api/mobile/pair/complete"),
                     Sprintf(R"({"code": %q, "device": {"name": "%s's phone"}})",
                             json::GetString(start.json, "code"), user));
    ASSERT_EQ(done.status, 200) << user;
    const std::string secret = json::GetString(done.json, "token");
    auto reg =
        Call("POST", panel.URL("/api/mobile/push"),
             Sprintf(R"({"token": "tok-%s", "enabled": %s})", user, alerts ? "true" : "false"), "",
             secret);
    ASSERT_EQ(reg.status, 200) << user;
  }

  target.SetGenericStatus(503);
  // Gives the relay's messages by value, because `stats` dies with the call; a missing or
  // non-array field counts as no messages.
  auto messages = [&] {
    auto stats = fakes.Stats();
    const json::Value* m = json::Get(stats, "relayMessages");
    return m && m->is_array() ? m->as_array() : json::Array();
  };
  ASSERT_TRUE(WaitFor([&] { return !messages().empty(); }, 40s)) << panel.Output();
  // The wait above ends at the first message. The pause lets the second arrive, and also a wrong
  // third or a duplicate, which the exact comparison below would then catch.
  std::this_thread::sleep_for(500ms);
  std::vector<std::string> tokens;
  for (const auto& m : messages()) {
    EXPECT_EQ(json::GetString(m, "title"), "shop-api is down");
    tokens.push_back(json::GetString(m, "token"));
  }
  // Delivery order between phones isn't fixed, so the tokens are sorted before comparing.
  std::sort(tokens.begin(), tokens.end());
  EXPECT_EQ(tokens, (std::vector<std::string>{"tok-ada", "tok-vic"}));
  auto stats = fakes.Stats();
  // Two messages were sent, yet one distinct header value is expected: the token given in
  // VL_PUSH_RELAY_TOKEN.
  EXPECT_EQ(json::Write(*json::Get(stats, "relayAuth")), R"(["Bearer relay-secret"])");
}

}  // namespace
}  // namespace vl
