/*
 * Drives the notifier against fake HTTP channels, with a fixed clock and timers the test fires by
 * hand, so no test waits for a window. The fixture supplies the settings and collects one result
 * line per delivery; a test queues events, fires or flushes, then inspects the posts received.
 * Everything runs in the test's own thread, so the posts are there as soon as the call returns.
 * Separate tests at the end check the Teams card, the PagerDuty keys and the digest texts without
 * sending.
 */
#include "monitor/notifier.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "monitor/channel_fakes.h"
#include "monitor/digest.h"

namespace vl::monitor {
namespace {

using namespace std::chrono_literals;

// Timers that fire only when the test says so.
class FakeTimers {
 public:
  // The flag is shared with the timer handed to the notifier, so it can still be read here after
  // that timer is destroyed.
  struct Entry {
    Duration after;
    std::function<void()> fire;
    std::shared_ptr<bool> alive;
  };
  // The factory keeps a pointer to this object, which therefore has to outlive the notifier that
  // uses it.
  Notifier::TimerFactory Factory() {
    return [this](Duration after, std::function<void()> fire) -> std::unique_ptr<Notifier::Timer> {
      auto alive = std::make_shared<bool>(true);
      entries_.push_back({after, std::move(fire), alive});
      struct T : Notifier::Timer {
        std::shared_ptr<bool> alive;
        // Destroying the timer is how the notifier stops it, so this is what marks an entry as
        // stopped.
        ~T() override { *alive = false; }
      };
      auto t = std::make_unique<T>();
      t->alive = alive;
      return t;
    };
  }
  // Counts the timers ever created, stopped ones included, which shows whether a second event
  // opened a second window.
  size_t Started() const { return entries_.size(); }
  bool Running() const { return !entries_.empty() && *entries_.back().alive; }
  // Needs at least one started timer.
  Duration LastWindow() const { return entries_.back().after; }
  // Fires the last timer as its thread would; a stopped timer never fires.
  void Fire() {
    // A copy, because firing runs Flush, and a timer started during that call would grow the list
    // and invalidate a reference into it.
    auto e = entries_.back();
    if (*e.alive) e.fire();
  }

 private:
  std::vector<Entry> entries_;
};

// The start is a parameter because it is part of the PagerDuty key, together with the name.
Event Down(const std::string& name, int64_t start = 1700000000) {
  Event e;
  e.Type = "down";
  e.Target = {.Name = name, .URL = "http://" + name + ".example/health"};
  e.Incident.Target = name;
  e.Incident.Start = FromUnix(start);
  e.Incident.Ongoing = true;
  e.Incident.Checks = 3;
  e.Incident.LastError = "connection refused";
  e.Message = name + " is down";
  e.Details["class"] = "refused";
  return e;
}
Event Recovery(const std::string& name, int64_t start = 1700000000) {
  // Built from the outage with the same name and start, so both events belong to one incident;
  // only the end, 303 seconds later, and the state differ.
  Event e = Down(name, start);
  e.Type = "recovery";
  e.Incident.End = FromUnix(start + 303);
  e.Incident.Ongoing = false;
  e.Message = name + " recovered";
  return e;
}
// Meant for types outside the digest window. It carries no incident and no URL.
Event Other(const std::string& type) {
  Event e;
  e.Type = type;
  e.Target.Name = "cpu";
  e.Message = type + " event";
  return e;
}

// The mutex guards the settings and the results, which the notifier reaches through its two
// callbacks. A test must release it before it sends, fires or flushes, or the callback would lock
// it a second time.
class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.Enabled = true;
    SetChannels(json::Array{
        json::Object{{"type", "slack"}, {"url", fakes_.URL("/slack/T0/B0/token")}},
        json::Object{
            {"type", "pagerduty"}, {"routingKey", "R0UT1NG"}, {"url", fakes_.URL("/v2/enqueue")}},
    });
  }
  void SetChannels(json::Array channels) {
    std::lock_guard lock(mu_);
    // The loader hands out the settings as a copy at each call, so a change is seen from the next
    // call on, even by an existing notifier.
    cfg_.Channels = std::move(channels);
  }
  std::unique_ptr<Notifier> Make() {
    Notifier::Options o;
    o.clock = &clock_;
    o.timer = timers_.Factory();
    // The channels here are the panel's own settings, which may send to this machine.
    o.ctx = Context::SystemReach();
    // Both callbacks capture the fixture. The tests hold the notifier in a local variable, so it
    // is gone before the members declared below.
    return NewNotifier(
        [this] {
          std::lock_guard lock(mu_);
          return cfg_;
        },
        [this](const std::string& type, const Error* err) {
          std::lock_guard lock(mu_);
          // One line per delivery in the order made, such as "slack: ok" or the type followed by
          // the error text.
          results_.push_back(type + ": " + (err ? err->message() : "ok"));
        },
        o);
  }
  std::vector<std::string> Results() {
    std::lock_guard lock(mu_);
    return results_;
  }

  std::mutex mu_;
  AlertConfig cfg_;
  std::vector<std::string> results_;
  FakeClock clock_{FromUnix(1700000600)};
  FakeTimers timers_;
  testing::ChannelFakes fakes_;
};

TEST_F(NotifierTest, WindowRunsFromTheFirstEventAndEndsInOneDigestPerChannel) {
  auto n = Make();
  n->Send(Down("api-b"));
  ASSERT_EQ(timers_.Started(), 1u);
  EXPECT_EQ(timers_.LastWindow(), 20s);  // digestSeconds absent
  n->Send(Down("api-a"));
  EXPECT_EQ(timers_.Started(), 1u);  // neither extended nor restarted
  EXPECT_TRUE(fakes_.Posts().empty());

  timers_.Fire();
  auto slack = fakes_.PostsTo("/slack/");
  ASSERT_EQ(slack.size(), 1u);
  EXPECT_EQ(slack[0].status, 200);
  EXPECT_EQ(slack[0].content_type, "application/json");
  std::string text(slack[0].json().at("text").as_string());
  // The digest sorts by name, so api-a leads although api-b arrived first; the PagerDuty posts
  // below keep the order of arrival.
  EXPECT_TRUE(text.starts_with("2 down\n\nDOWN (2)\n  - api-a")) << text;
  auto pd = fakes_.PostsTo("/v2/enqueue");
  ASSERT_EQ(pd.size(), 2u);  // each event its own PagerDuty event, in arrival order
  EXPECT_EQ(pd[0].status, 202);
  EXPECT_EQ(pd[0].json().at("dedup_key"), "velmora:api-b:1700000000");
  EXPECT_EQ(pd[1].json().at("dedup_key"), "velmora:api-a:1700000000");
  EXPECT_EQ(Results(), (std::vector<std::string>{"slack: ok", "pagerduty: ok", "pagerduty: ok"}));
  // Flush gave up its timer, so the next outage would start a new window.
  EXPECT_FALSE(timers_.Running());
  n->Flush();  // nothing left
  // One Slack digest and two PagerDuty events; the empty flush added nothing.
  EXPECT_EQ(fakes_.Posts().size(), 3u);
}

TEST_F(NotifierTest, WindowLengthFollowsDigestSeconds) {
  cfg_.DigestSeconds = 5;
  auto n = Make();
  n->Send(Down("a"));
  EXPECT_EQ(timers_.LastWindow(), 5s);
}

TEST_F(NotifierTest, NegativeDigestSecondsSendsEachAtOnce) {
  // A negative value switches the window off, so outages take the same direct path as other
  // events.
  cfg_.DigestSeconds = -1;
  auto n = Make();
  n->Send(Down("a"));
  n->Send(Down("b"));
  EXPECT_EQ(timers_.Started(), 0u);
  auto slack = fakes_.PostsTo("/slack/");
  ASSERT_EQ(slack.size(), 2u);
  EXPECT_EQ(slack[0].json().at("text"), "a is down");
  EXPECT_EQ(slack[1].json().at("text"), "b is down");
}

TEST_F(NotifierTest, OtherEventsGoAtOnceWithoutFlushingTheWindow) {
  auto n = Make();
  n->Send(Down("a"));
  // These two overtake the outage queued before them, which stays in the window until it is fired.
  n->Send(Other("test"));
  n->Send(Other("metric_alert"));
  auto slack = fakes_.PostsTo("/slack/");
  ASSERT_EQ(slack.size(), 2u);
  EXPECT_EQ(slack[0].json().at("text"), "test event");
  EXPECT_EQ(slack[1].json().at("text"), "metric_alert event");
  EXPECT_TRUE(timers_.Running());
  timers_.Fire();
  slack = fakes_.PostsTo("/slack/");
  ASSERT_EQ(slack.size(), 3u);
  EXPECT_EQ(slack[2].json().at("text"), "a is down");  // one event: a single message
}

TEST_F(NotifierTest, MuteDuringTheWindowDiscards) {
  auto n = Make();
  n->Send(Down("a"));
  // Two events, so that without muting there would be a digest to send.
  n->Send(Down("b"));
  {
    // The inner block releases the mutex before the timer fires, since Flush calls the loader,
    // which locks it.
    std::lock_guard lock(mu_);
    cfg_.Muted = true;
  }
  timers_.Fire();
  EXPECT_TRUE(fakes_.Posts().empty());
  {
    std::lock_guard lock(mu_);
    cfg_.Muted = false;
  }
  // With the mute lifted, anything still queued would go out now, so silence shows that the events
  // were dropped and not held back.
  n->Flush();  // the discarded events are gone
  EXPECT_TRUE(fakes_.Posts().empty());
}

TEST_F(NotifierTest, OnDowntimeFalseDropsDowntimeOnly) {
  cfg_.Triggers.OnDowntime = false;
  auto n = Make();
  n->Send(Down("a"));
  // The event is turned away before it reaches the queue, so no window starts.
  EXPECT_EQ(timers_.Started(), 0u);
  // Four types outside the downtime trigger, each posted to Slack at once.
  for (auto t : {"test", "metric_alert", "action_failure", "action_audit"}) n->Send(Other(t));
  EXPECT_EQ(fakes_.PostsTo("/slack/").size(), 4u);
}

TEST_F(NotifierTest, DisabledOrMutedSendsNothing) {
  // The first pair is disabled, the second enabled but muted: either alone is enough to stop Send
  // and SendNow, and no timer may start.
  for (auto [enabled, muted] : {std::pair{false, false}, std::pair{true, true}}) {
    cfg_.Enabled = enabled;
    cfg_.Muted = muted;
    auto n = Make();
    n->Send(Other("test"));
    n->SendNow(Other("test"));
    n->Send(Down("a"));
  }
  EXPECT_TRUE(fakes_.Posts().empty());
  EXPECT_EQ(timers_.Started(), 0u);
}

TEST_F(NotifierTest, DownAndRecoveryOfOneIncidentShareTheDedupKey) {
  auto n = Make();
  n->Send(Down("api"));
  // The end time of the recovery plays no part in the key, only the target and the start.
  n->Send(Recovery("api"));
  n->Flush();  // a manual flush stops the timer
  EXPECT_FALSE(timers_.Running());
  auto pd = fakes_.PostsTo("/v2/enqueue");
  // Two queued events make a digest for Slack, while PagerDuty still gets one post for each.
  ASSERT_EQ(pd.size(), 2u);
  EXPECT_EQ(pd[0].json().at("event_action"), "trigger");
  EXPECT_EQ(pd[1].json().at("event_action"), "resolve");
  EXPECT_EQ(pd[0].json().at("dedup_key"), pd[1].json().at("dedup_key"));
  EXPECT_EQ(pd[1].status, 202);
  // The whole body as posted: members in alphabetical order.
  EXPECT_EQ(pd[0].body,
            R"({"dedup_key":"velmora:api:1700000000","event_action":"trigger","payload":)"
            R"({"severity":"critical","source":"http://api.example/health","summary":"api is )"
            R"(down"},"routing_key":"R0UT1NG"})");
}

TEST_F(NotifierTest, ChannelErrors) {
  // Each channel shows one outcome: a type in mixed case that works, an unknown type, a missing
  // address, a bad status, a missing key and a port where no server is expected. The results come
  // in this order, so they are checked by index.
  SetChannels(json::Array{
      json::Object{{"type", "Slack"}, {"url", fakes_.URL("/slack/T/B/x")}},
      json::Object{{"type", "sms"}},
      json::Object{{"type", "teams"}},
      json::Object{{"type", "webhook"}, {"url", fakes_.URL("/generic")}},
      json::Object{{"type", "pagerduty"}},
      json::Object{{"type", "webhook"}, {"url", "http://127.0.0.1:1/hooks/SECRET-TOKEN?k=v"}},
  });
  fakes_.SetGenericStatus(404);
  vl::testing::LogCapture log;
  auto n = Make();
  n->SendNow(Other("test"));
  auto results = Results();
  // Six results for six channels: a failure does not stop the channels after it.
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(results[0], "Slack: ok");
  EXPECT_EQ(results[1], "sms: unknown channel type \"sms\"");
  // The configured spelling is reported, as "Slack" above shows, although types are matched
  // without regard to case.
  EXPECT_EQ(results[2], "teams: channel has no url configured");
  EXPECT_EQ(results[3], "webhook: webhook returned status 404");
  EXPECT_EQ(results[4], "pagerduty: pagerduty channel has no routingKey");
  // The channel's token never shows: only the scheme and host.
  EXPECT_TRUE(results[5].starts_with("webhook: Post \"http://127.0.0.1:1\": ")) << results[5];
  EXPECT_EQ(results[5].find("SECRET"), std::string::npos);
  EXPECT_TRUE(log.Contains("alert: sms notification failed: unknown channel type \"sms\""));
  EXPECT_TRUE(log.Contains("alert: webhook notification failed: Post \"http://127.0.0.1:1\": "));
  EXPECT_FALSE(log.Contains("SECRET"));
  // Without a routing key the send fails before any request is made.
  EXPECT_EQ(fakes_.PostsTo("/v2/enqueue").size(), 0u);

  fakes_.SetGenericStatus(204);
  n->SendNow(Other("test"));
  // The second round adds six results from index 6 on; the generic webhook is the fourth channel,
  // hence 6 + 3 = 9. Status 204 counts as success although it has no body.
  EXPECT_EQ(Results()[9], "webhook: ok");
}

TEST_F(NotifierTest, TeamsAndWebhookPayloadsAreAccepted) {
  SetChannels(json::Array{
      json::Object{{"type", "teams"}, {"url", fakes_.URL("/teams/hook")}},
      json::Object{{"type", "webhook"}, {"url", fakes_.URL("/generic")}},
  });
  auto n = Make();
  n->Send(Down("api"));
  // Waits in the same window as the outage, so both end up in one digest.
  n->Send(Event{.Type = "unreachable",
                .Target = {.Name = "vpn-group"},
                .Message = "2 targets not measurable",
                .Details = {{"targets", "a, b"}}});
  n->Flush();
  auto teams = fakes_.PostsTo("/teams/");
  ASSERT_EQ(teams.size(), 1u);
  EXPECT_EQ(teams[0].status, 200) << teams[0].body;
  auto body = teams[0].json().at("attachments").at(0).at("content").at("body");
  EXPECT_EQ(body.at(0).at("text"), "Monitoring digest \xE2\x80\x94 1 down, 1 unreachable");
  EXPECT_EQ(body.at(0).at("color"), "Attention");
  // The facts of the outage are at index 2 and those of the unreachable group at index 4, which
  // shows the targets from its details.
  EXPECT_EQ(body.at(2).at("facts").at(0).at("value"),
            "connection refused (host up, nothing listening)");
  EXPECT_EQ(body.at(4).at("facts").at(0).at("value"), "a, b");
  auto hook = fakes_.PostsTo("/generic");
  ASSERT_EQ(hook.size(), 1u);
  auto v = hook[0].json();
  EXPECT_EQ(v.at("type"), "digest");
  EXPECT_EQ(v.at("summary"), "1 down, 1 unreachable");
  EXPECT_EQ(v.at("events").as_array().size(), 2u);
  // The webhook gets times as ISO 8601 text in UTC; this one is 1700000000.
  EXPECT_EQ(v.at("events").at(0).at("incident").at("start"), "2023-11-14T22:13:20Z");
}

TEST(TeamsCard, TitlesAndColours) {
  struct Case {
    // An empty verdict means that the event has no such detail at all, not that it has an empty
    // one.
    std::string type, verdict, title, colour;
  } cases[] = {
      {"down", "", "Service down", "Attention"},
      {"recovery", "", "Service recovered", "Good"},
      {"reachable", "", "Targets visible again", "Good"},
      {"unreachable", "", "Targets not measurable", "Warning"},
      {"test", "", "Test alert", "Attention"},
      {"metric_alert", "", "Resource alert", "Attention"},
      {"action_failure", "", "Custom action failed", "Attention"},
      {"action_audit", "", "Custom action ran", "Attention"},
      {"loadtest", "failed", "Load test failed", "Attention"},
      {"loadtest", "passed", "Load test passed", "Good"},
      {"loadtest", "completed", "Load test completed", "Good"},
  };
  for (const auto& c : cases) {
    Event e{.Type = c.type, .Target = {.Name = "t", .URL = "http://t/"}, .Message = "m"};
    if (!c.verdict.empty()) e.Details["verdict"] = c.verdict;
    auto card = teamsPayload(e).at("attachments").at(0).at("content");
    EXPECT_EQ(card.at("body").at(0).at("text"), c.title.c_str()) << c.type;
    EXPECT_EQ(card.at("body").at(0).at("color"), c.colour.c_str()) << c.type;
    // The second fact is the URL, after the target's name.
    EXPECT_EQ(card.at("body").at(2).at("facts").at(1).at("value"), "http://t/");
  }
}

TEST(PagerDuty, KeysAndDefaultAddress) {
  EXPECT_EQ(pagerDutyKey(Down("x")),
            std::make_pair(std::string("trigger"), std::string("velmora:x:1700000000")));
  // Both reachability types share one key that does not contain the target, so the later "resolve"
  // finds the earlier "trigger".
  EXPECT_EQ(pagerDutyKey(Event{.Type = "reachable"}).second, "velmora:unreachable");
  EXPECT_EQ(pagerDutyKey(Event{.Type = "unreachable"}).first, "trigger");
  // An empty key means that the post carries no "dedup_key" member.
  EXPECT_EQ(pagerDutyKey(Event{.Type = "test"}).second, "");
  EXPECT_EQ(pagerDutyURL(ChannelConfig{}), "https://events.pagerduty.com/v2/enqueue");
  EXPECT_EQ(pagerDutyURL(ChannelConfig{.URL = "http://own/"}), "http://own/");
}

TEST(Digest, GroupsSummaryAndReasons) {
  Event b = Down("api-b"), a = Down("api-a");
  // Says more than the standard explanation of a refused connection, so it is expected after it,
  // behind a dash. The plain "connection refused" of api-b adds nothing and is not repeated.
  a.Incident.LastError = "dial tcp 10.0.0.1:80: connect: connection refused by peer";
  Event c = Down("c");
  // With neither a class nor an error text there is nothing to explain, and the reason is empty.
  c.Details.clear();
  c.Incident.LastError.clear();
  // The second outage in this list sorts before the first, so api-a is expected at index 0.
  Digest d = buildDigest({b, a, Recovery("web")});
  EXPECT_EQ(d.Summary(), "2 down, 1 recovered");
  EXPECT_EQ(d.Subject(), "[velmora] 2 down, 1 recovered");
  EXPECT_EQ(d.Down[0].Target.Name, "api-a");
  EXPECT_EQ(digestReason(b), "connection refused (host up, nothing listening)");
  EXPECT_EQ(digestReason(a),
            "connection refused (host up, nothing listening) \xE2\x80\x94 dial tcp 10.0.0.1:80: "
            "connect: connection refused by "
            "peer");
  EXPECT_EQ(digestReason(c), "");
  // A digest of no events still has a readable summary.
  EXPECT_EQ(buildDigest({}).Summary(), "no changes");
}

}  // namespace
}  // namespace vl::monitor
