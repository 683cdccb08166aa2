/*
 * Drives the push alert routes and NotifyPhones from end to end, mostly with a FakeSender standing
 * where the push relay would be. PushRoutes posts to the panel as a paired phone, and Notify
 * builds on it with a sender and a config store in place before each test. Requests are answered
 * in line, while an alert is delivered in the background, so a test has to stop the Phones object,
 * or wait on the fake, before it looks at tokens, counters or audit entries. Time is the fixture's
 * clock_, moved by hand to get past the throttle on test notifications.
 */
#include <gtest/gtest.h>

#include "api/modules/settings/mobile_app/mobile_testing.h"
#include "base/strings.h"
#include "base/testing/log_capture.h"
#include "base/testing/net_fixture.h"
#include "cfgstore/store.h"
#include "metrics/metrics.h"
#include "monitor/checker.h"
#include "monitor/config.h"
#include "push/relay.h"

namespace vl::modules::settings::mobile_app {
namespace {

using namespace std::chrono_literals;
using testing::FakeSender;
using testing::MobilePanel;

// No sender is installed here, so the routes answer 409 until a test calls SetPushSender itself.
// Both route tests begin by checking that state.
class PushRoutes : public MobilePanel {
 protected:
  std::shared_ptr<FakeSender> sender_ = std::make_shared<FakeSender>();
  api::core::testing::JSONReply Push(const std::string& secret, const std::string& body) {
    return Call("POST", "/api/mobile/push", body, {.bearer = secret});
  }
};

// The steps share two phones and run in order, each relying on the registration the earlier ones
// left behind, so a row can't be moved or dropped on its own.
TEST_F(PushRoutes, RegisterAndEnableTable) {
  auto [a, a_id] = Pair("bob", "A");
  auto [b, b_id] = Pair("bob", "B");
  // The refused call must not store its token: the first row of the table still finds this phone
  // unregistered.
  EXPECT_EQ(Push(a, R"({"enabled": true, "token": "tok-1"})").status, 409);
  SetPushSender(*phones_, sender_, false);
  // The padded token of phone A must be trimmed before it is stored. When B then registers plain
  // "tok-1", the token moves to B, and A is back to "has not registered" in the next row. A token
  // therefore belongs to one phone at a time.
  struct Step {
    std::string secret, body;
    int status;
    std::string want;  // error text, or the push state
  } steps[] = {
      {a, R"({"enabled": true})", 400, "this phone has not registered for notifications"},
      {a, R"({"enabled": false})", 200,
       R"({"available":true,"sender":"relay","registered":false,"enabled":false})"},
      {a, R"({"enabled": true, "token": " tok-1 "})", 200,
       R"({"available":true,"sender":"relay","registered":true,"enabled":true})"},
      {a, R"({"enabled": false})", 200,
       R"({"available":true,"sender":"relay","registered":true,"enabled":false})"},
      {b, R"({"enabled": true, "token": "tok-1"})", 200,
       R"({"available":true,"sender":"relay","registered":true,"enabled":true})"},
      {a, R"({"enabled": true})", 400, "this phone has not registered for notifications"},
      {a, R"({"enabled": true, "token": ")" + std::string(4097, 't') + R"("})", 500,
       "push token is too long"},
      {a, "{", 400, "invalid request body"},
  };
  for (const auto& s : steps) {
    auto r = Push(s.secret, s.body);
    EXPECT_EQ(r.status, s.status) << s.body.substr(0, 60) << " " << r.body;
    // One column serves both outcomes: a 200 is compared as the whole JSON state, anything else by
    // its error text.
    EXPECT_EQ(r.status == 200 ? json::Write(r.json) : r.error(), s.want) << s.body.substr(0, 60);
  }
  auto get = Call("GET", "/api/mobile/push", "", {.bearer = b});
  EXPECT_EQ(json::Write(get.json),
            R"({"available":true,"sender":"relay","registered":true,"enabled":true})");
  // A browser session of the same user is turned away, since the push state belongs to a paired
  // phone and not to the account.
  auto browser = Call("GET", "/api/mobile/push", "", Browser("bob"));
  EXPECT_EQ(browser.status, 400);
  EXPECT_EQ(browser.error(), "push alerts are set from the mobile app");
  auto put = Call("PUT", "/api/mobile/push", "{}", {.bearer = b});
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.header.Get("Allow"), "GET, POST");
  // One entry for A's registration and one for B's. The refused requests and the two that turned
  // alerts off add nothing under this action.
  EXPECT_EQ(Audited("mobile.push.on").size(), 2u);
  EXPECT_EQ(json::GetString(Audited("mobile.push.on")[0], "detail"), "A (android)");
}

TEST_F(PushRoutes, TestNotification) {
  auto [a, a_id] = Pair("bob", "A");
  auto r = Call("POST", "/api/mobile/push/test", "", {.bearer = a});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.error(), "this panel is not set up to send push alerts");
  SetPushSender(*phones_, sender_, false);
  EXPECT_EQ(Call("POST", "/api/mobile/push/test", "", Browser("bob")).error(),
            "a test notification is sent from the mobile app");
  // Neither refusal counts toward the throttle: the next request goes through to the sender
  // although the clock has not moved.
  EXPECT_EQ(Call("POST", "/api/mobile/push/test", "", {.bearer = a}).error(),
            "this phone has not registered for notifications");
  // Alerts off: a test still goes out.
  ASSERT_EQ(Push(a, R"({"enabled": false, "token": "tok-a"})").status, 200);
  // The raw error names the relay's address. The phone must get only the general sentence checked
  // below.
  sender_->error = Error("push: relay unreachable: Post \"http://x\": connection refused");
  r = Call("POST", "/api/mobile/push/test", "", {.bearer = a});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.error(), "the push relay could not be reached from this panel");
  // Five seconds later, after a failed send: still throttled.
  clock_.Advance(5s);
  r = Call("POST", "/api/mobile/push/test", "", {.bearer = a});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.error(), "a test was just sent; wait a few seconds");
  // The fake records failed sends too, so a count of one shows that the throttled request never
  // reached it.
  ASSERT_EQ(sender_->calls.size(), 1u);
  const push::Message& m = sender_->calls[0][0];
  EXPECT_EQ(m.Token, "tok-a");
  EXPECT_EQ(m.Title, "Notifications work");
  EXPECT_EQ(m.Body, "Alerts from Velmora will arrive like this.");
  EXPECT_EQ(m.Data, (std::map<std::string, std::string>{{"kind", "test"}, {"device", a_id}}));
  EXPECT_TRUE(m.Collapse.empty());

  // The answer depends on the result carrying this phone's token, not on the first in the list.
  // With "other" accepted and "tok-a" denied the reply is 502, and with the two outcomes swapped
  // it is 200.
  struct Case {
    // nullopt leaves the fake to its own default answer, which the first row expects to be a
    // success. An empty list is a different case: the send worked but said nothing about this
    // phone, and that counts as a failure.
    std::optional<std::vector<push::Result>> results;
    int status;
    std::string answer;
  } cases[] = {
      {std::nullopt, 200, R"({"sent":true})"},
      {std::vector<push::Result>{}, 502,
       "the notification service did not accept it: no result came back for this phone"},
      {std::vector<push::Result>{{.Token = "tok-a", .Error = "quota"}}, 502,
       "the notification service did not accept it: quota"},
      {std::vector<push::Result>{{.Token = "other", .OK = true},
                                 {.Token = "tok-a", .Error = "denied"}},
       502, "the notification service did not accept it: denied"},
      {std::vector<push::Result>{{.Token = "other", .Error = "x"}, {.Token = "tok-a", .OK = true}},
       200, R"({"sent":true})"},
  };
  // Clears the relay error set earlier, so that the rows are decided by their results alone.
  sender_->error.reset();
  for (const auto& c : cases) {
    // Five seconds was still too soon above; sixteen is enough to leave the throttle behind before
    // each send.
    clock_.Advance(16s);
    sender_->results = c.results;
    r = Call("POST", "/api/mobile/push/test", "", {.bearer = a});
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.status == 200 ? json::Write(r.json) : r.error(), c.answer);
  }
  clock_.Advance(16s);
  // An unregistered token is dropped as well as reported: the GET at the end shows the phone
  // neither registered nor enabled.
  sender_->results = std::vector<push::Result>{{.Token = "tok-a", .Unregistered = true}};
  r = Call("POST", "/api/mobile/push/test", "", {.bearer = a});
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(r.error(),
            "this phone's notification registration has expired; turn Alerts off and on again");
  EXPECT_EQ(json::Write(Call("GET", "/api/mobile/push", "", {.bearer = a}).json),
            R"({"available":true,"sender":"relay","registered":false,"enabled":false})");
}

// Uses the real Relay against a loopback port where nothing listens, so the 502 comes from a true
// connection failure and not from an error text set on the fake.
TEST_F(PushRoutes, RelayOnAClosedPortIs502) {
  auto port = vl::testing::ClosedLoopbackPort();
  ASSERT_TRUE(port);
  auto relay = std::make_shared<push::Relay>();
  relay->URL = "http://127.0.0.1:" + std::to_string(*port);
  // The last argument is what the reply shows as "generic". The other tests pass false, and their
  // JSON has no such key.
  SetPushSender(*phones_, relay, true);
  auto [a, a_id] = Pair("bob");
  auto reg = Push(a, R"({"enabled": true, "token": "tok-a"})");
  EXPECT_TRUE(json::Get(reg.json, "generic")->as_bool());
  auto r = Call("POST", "/api/mobile/push/test", "", {.bearer = a});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.error(), "the push relay could not be reached from this panel");
}

// ---- NotifyPhones ----------------------------------------------------------------------------

double Metric(const std::string& event, const std::string& result) {
  const std::string want = Sprintf("vl_mobile_push_total{event=%q,result=%q} ", event, result);
  for (const auto& line : Split(metrics::Render(), "\n")) {
    if (line.starts_with(want)) return std::stod(line.substr(want.size()));
  }
  return -1;
}

// Starts each test with a working sender and a panel titled "Ops", the text expected as the body
// of an alert.
class Notify : public PushRoutes {
 protected:
  void SetUp() override {
    PushRoutes::SetUp();
    // Must come before the first Phone() call, because registering without a sender is answered
    // with 409.
    SetPushSender(*phones_, sender_, false);
    store_ = std::make_shared<cfgstore::FileStore>(work_.File("config"));
    ASSERT_TRUE(WriteFile(work_.File("config/config.json"), R"({"appTitle": "Ops"})"));
  }
  // A phone of `user` registered for alerts with `token`.
  std::string Phone(const std::string& user, const std::string& token, bool enabled = true) {
    auto [secret, id] = Pair(user, user + "-phone");
    EXPECT_EQ(Push(secret, Sprintf(R"({"enabled": true, "token": %q})", token)).status, 200);
    // Alerts are switched off by a second request without a token, which leaves the phone
    // registered but disabled.
    if (!enabled) {
      EXPECT_EQ(Push(secret, R"({"enabled": false})").status, 200);
    }
    return id;
  }
  static monitor::Event Ev(std::string type) {
    monitor::Event e;
    e.Type = std::move(type);
    e.Target.Name = "api";
    return e;
  }
  // Notifies and waits for the delivery; the tokens the sender was given.
  std::vector<std::string> Deliver(const monitor::Event& e, const monitor::AlertConfig& a = {}) {
    // The fake keeps its calls for the whole test, so only those after this index belong to this
    // delivery.
    const size_t before = sender_->calls.size();
    NotifyPhones(*phones_, "", store_, e, a);
    phones_->Stop();  // waits for the delivery
    // The stopped object is replaced so that a test can deliver again. The new one starts without
    // a sender and needs it set once more.
    phones_ = std::make_shared<Phones>(api::core::CurrentSecurity, clock_);
    SetPushSender(*phones_, sender_, false);
    std::vector<std::string> out;
    for (size_t i = before; i < sender_->calls.size(); ++i) {
      for (const auto& m : sender_->calls[i]) out.push_back(m.Token);
    }
    return out;
  }
  std::shared_ptr<cfgstore::FileStore> store_;
};

// With a single enabled phone, each row yields one token or none. Muting or switching off the
// downtime trigger silences "down", while "metric_alert" and "test" events don't go to phones even
// under the default config.
TEST_F(Notify, EventTypesMutedAndDowntimeTrigger) {
  Phone("bob", "tok-bob");
  monitor::AlertConfig muted;
  muted.Muted = true;
  monitor::AlertConfig off;
  off.Triggers.OnDowntime = false;
  monitor::AlertConfig on;
  on.Triggers.OnDowntime = true;
  struct Case {
    std::string type;
    monitor::AlertConfig alerts;
    bool reached;
  } cases[] = {
      {"down", {}, true},        {"recovery", {}, true},      {"reachable", {}, true},
      {"unreachable", {}, true}, {"metric_alert", {}, false}, {"test", {}, false},
      {"down", muted, false},    {"down", off, false},        {"down", on, true},
  };
  for (const auto& c : cases) {
    auto tokens = Deliver(Ev(c.type), c.alerts);
    EXPECT_EQ(tokens.size(), c.reached ? 1u : 0u) << c.type;
  }
}

TEST_F(Notify, OwnersWhoMaySeeMonitoringAreReached) {
  Phone("vic", "tok-vic");  // viewer, persona user (has status)
  Phone("ada", "tok-ada");  // admin, persona qa
  Phone("bob", "tok-off", false);
  // A phone whose account is gone is skipped.
  auto rex = sec_->Devices->Create("rex", "", "pair", {.Name = "R"});
  ASSERT_TRUE(rex);
  ASSERT_TRUE(sec_->Devices->SetPush(rex->device.ID, "", "tok-rex", true));
  auto tokens = Deliver(Ev("down"));
  // Sorted because the order in which phones are reached is not part of what is checked.
  std::sort(tokens.begin(), tokens.end());
  EXPECT_EQ(tokens, (std::vector<std::string>{"tok-ada", "tok-vic"}));
  ASSERT_FALSE(sender_->calls.empty());
  EXPECT_EQ(sender_->calls.back()[0].Title, "api is down");
  EXPECT_EQ(sender_->calls.back()[0].Body, "Ops");

  sec_->Enabled = false;  // the phones' accounts no longer resolve
  EXPECT_TRUE(Deliver(Ev("down")).empty());
}

TEST_F(Notify, CountsAuditsAndForgetsUnregisteredTokens) {
  Phone("vic", "tok-vic");
  Phone("ada", "tok-ada");
  // The counters may already hold values from other tests, so the checks compare differences. max
  // turns the -1 of a missing series into 0.
  const double sent0 = std::max(0.0, Metric("down", "sent"));
  const double err0 = std::max(0.0, Metric("down", "error"));
  sender_->results = std::vector<push::Result>{{.Token = "tok-vic", .OK = true},
                                               {.Token = "tok-ada", .Unregistered = true}};
  // Three phones now; the sender answers for two: only the results it gave are counted.
  Phone("bob", "tok-bob");
  // All three tokens are handed over, yet tok-bob gets no result and so shows up neither as sent
  // nor as failed.
  ASSERT_EQ(Deliver(Ev("down")).size(), 3u);
  EXPECT_EQ(Metric("down", "sent"), sent0 + 1);
  EXPECT_EQ(Metric("down", "error"), err0 + 1);
  auto audits = Audited("mobile.push");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(json::GetString(audits[0], "detail"), "down: 1 phone(s), 1 failed");
  EXPECT_EQ(json::GetString(audits[0], "user"), "system");
  EXPECT_EQ(json::GetString(audits[0], "target"), "api");
  EXPECT_EQ(json::GetString(audits[0], "result"), "ok");
  EXPECT_TRUE(sec_->Devices->PushTargets("").size() == 2u) << "tok-ada was forgotten";

  // Nothing sent: "sent" is still counted (with 0), and the entry is an error.
  sender_->results = std::vector<push::Result>{};
  sender_->error = Error("push: relay refused (503): busy");
  // Two phones remain because tok-ada was dropped after the first delivery. When the send itself
  // fails, both count as failed.
  ASSERT_EQ(Deliver(Ev("recovery")).size(), 2u);
  // Metric gives -1 for a missing series, so this passes only if the series was created, even with
  // nothing sent.
  EXPECT_GE(Metric("recovery", "sent"), 0);
  audits = Audited("mobile.push");
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(json::GetString(audits[1], "detail"),
            "recovery: 0 phone(s), 2 failed: push: relay refused (503): busy");
  EXPECT_EQ(json::GetString(audits[1], "result"), "error");
}

TEST_F(Notify, WorkspaceLineGoesToTheProcessLog) {
  auto d = sec_->Devices->Create("bob", "ws1", "pair", {.Name = "W"});
  ASSERT_TRUE(d);
  ASSERT_TRUE(sec_->Devices->SetPush(d->device.ID, "ws1", "tok-ws", true));
  // Stands in for the workspace's account lookup: it knows every user of ws1 and nobody elsewhere.
  api::core::SetDeviceAccountResolver(
      [](const Context&, std::string_view tenant,
         std::string_view user) -> std::optional<api::core::WorkspaceAccount> {
        if (tenant != "ws1") return std::nullopt;
        return api::core::WorkspaceAccount{.Username = std::string(user),
                                           .Role = "viewer",
                                           .TenantID = "ws1",
                                           .TenantSlug = "acme"};
      });
  api::core::SetSaaSMode(true);
  vl::testing::LogCapture log;
  NotifyPhones(*phones_, "ws1", store_, Ev("down"), {});
  // Waits for the delivery, so the log line is written before it is checked and the resolver is
  // not removed while still in use.
  phones_->Stop();
  api::core::SetDeviceAccountResolver(nullptr);
  EXPECT_TRUE(log.Contains("monitor[ws1]: push api down: 1 phone(s)")) << log.Text();
  EXPECT_TRUE(Audited("mobile.push").empty());
}

// The caller must not wait for the push service, so the send has to run apart from NotifyPhones.
TEST_F(Notify, ReturnsWhileTheSenderIsBlocked) {
  Phone("bob", "tok-bob");
  sender_->block = true;
  const auto start = std::chrono::steady_clock::now();
  NotifyPhones(*phones_, "", store_, Ev("down"), {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Makes sure the delivery has really reached the sender. Otherwise the missing audit entry below
  // could just mean that it had not started.
  ASSERT_TRUE(sender_->WaitCalls(1));
  EXPECT_TRUE(Audited("mobile.push").empty());
  // Has to come before Stop, which waits for the delivery and would hang on a blocked sender.
  sender_->Release();
  phones_->Stop();
  EXPECT_EQ(Audited("mobile.push").size(), 1u);
}

}  // namespace
}  // namespace vl::modules::settings::mobile_app
