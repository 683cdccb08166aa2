/*
 * Tests the start-up wiring with in-memory neighbours and fakes in place of the monitor and the
 * push sender. Fixture supplies neighbours that write each call into Record as one string, so a
 * test drives MonitoringCallbacks or startMonitoring and then compares whole lists. Self-healing
 * runs write from their own threads, so a test that starts one waits for it before it reads the
 * lists. The push cases work through environment variables and captured log text, and the last
 * test checks EventLineWriter under concurrent use.
 */
#include "main/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/testing/log_capture.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "main/eventlines.h"
#include "monitor/checker.h"

namespace vl::main {
namespace {

using namespace std::chrono_literals;

using vl::testing::LogCapture;
using vl::testing::ScopedEnv;
using vl::testing::TempDir;

monitor::Event Ev(std::string type, std::string target, std::string message) {
  monitor::Event e;
  e.Type = std::move(type);
  e.Target.Name = std::move(target);
  e.Message = std::move(message);
  return e;
}

// Everything the callbacks did, in order.
struct Record {
  // Guards the lists in Add, since a self-healing run audits from its own thread. The tests read
  // the lists without it, once no run is left that could write.
  std::mutex mu;
  std::vector<std::string> counts, audits, alerts, phones, lines;
  void Add(std::vector<std::string>& to, std::string s) {
    std::lock_guard lock(mu);
    to.push_back(std::move(s));
  }
};

// The closures made here keep a pointer to the fixture, so it must outlive the callbacks built
// from it. The tests declare the fixture first, which destroys it last.
struct Fixture {
  Record rec;
  // The default is off, which would make onEvent drop the alert events that most tests send.
  MonitorSettings settings{.enabled = true};
  std::map<std::string, std::function<Result<void>(const std::string&)>> actions;
  EventLineWriter lines{[this](std::string_view l) { rec.Add(rec.lines, std::string(l)); }};

  MonitoringNeighbours Neighbours() {
    MonitoringNeighbours n;
    // Gives a copy of the current settings at each call, so a change to the fixture is seen by
    // callbacks that already exist.
    n.settings = [this] { return settings; };
    n.describe_counter = [this](const std::string& name, const std::string& help) {
      rec.Add(rec.counts, "describe " + name + ": " + help);
    };
    n.count = [this](const std::string& name, const Labels& labels) {
      std::string s = name;
      // Labels is a sorted map, so the text follows the key order and not the order in the call:
      // target and then result in onResult come out as "result=up target=api".
      for (const auto& [k, v] : labels) s += " " + k + "=" + v;
      rec.Add(rec.counts, s);
    };
    n.audit = [this](const AuditRecord& a) {
      rec.Add(rec.audits,
              a.user + "|" + a.action + "|" + a.target + "|" + a.detail + "|" + a.result);
    };
    n.find_action = [this](const std::string& id)
        -> std::optional<std::function<Result<void>(const std::string&)>> {
      auto it = actions.find(id);
      // Stands for a rule whose action no longer exists.
      if (it == actions.end()) return std::nullopt;
      return it->second;
    };
    n.notify = [this](const MonitorEvent& e) { rec.Add(rec.alerts, e.Type + " " + e.Target.Name); };
    n.notify_phones = [this](const MonitorEvent& e) {
      rec.Add(rec.phones, e.Type + " " + e.Target.Name);
    };
    n.lines = &lines;
    return n;
  }
};

TEST(MonitoringCallbacks, ADownEventCountsAuditsHealsAlertsAndPrints) {
  Fixture f;
  // One rule that matches and has an action, one that matches but whose action is not registered,
  // and one for another target, which must not run.
  f.settings.self_healing = {
      {"shop", "restart", "prod"}, {"shop", "gone", "prod"}, {"other", "restart", "prod"}};
  // Atomic because the action increments it on the thread of the run.
  std::atomic<int> runs = 0;
  f.actions["restart"] = [&](const std::string& env) -> Result<void> {
    runs++;
    // Both ways fail, but with different texts, so the audit entry also proves that the rule's
    // environment reached the action.
    if (env != "prod") return Fail("wrong environment");
    return Fail("exit status 3");
  };
  MonitoringCallbacks cb(f.Neighbours());
  cb.onEvent(Ev("down", "shop", "shop is down: 503"));
  // Without this wait the complete entry and the run count might not be there yet when they are
  // checked.
  cb.waitForSelfHealing();

  EXPECT_EQ(f.rec.counts, std::vector<std::string>{"vl_monitor_incidents_total target=shop"});
  EXPECT_EQ(runs, 1);
  // Both matching rules trigger; the one whose action is gone never completes.
  std::vector<std::string> audits = f.rec.audits;
  // The complete entry comes from another thread and may land before or after the later entries of
  // onEvent, so the order is made fixed before comparing.
  std::sort(audits.begin(), audits.end());
  EXPECT_EQ(audits, (std::vector<std::string>{
                        "system|monitor.down|shop|shop is down: 503|ok",
                        "system|self_healing.complete|restart||error: exit status 3",
                        "system|self_healing.trigger|gone|Triggered by shop downtime|starting",
                        "system|self_healing.trigger|restart|Triggered by shop downtime|starting",
                    }));
  EXPECT_EQ(f.rec.alerts, std::vector<std::string>{"down shop"});
  EXPECT_EQ(f.rec.phones, std::vector<std::string>{"down shop"});
  EXPECT_EQ(
      f.rec.lines,
      std::vector<std::string>{
          "@vl-event {\"kind\":\"event\",\"message\":\"shop is down: 503\",\"target\":\"shop\","
          "\"type\":\"down\"}\n"});
}

TEST(MonitoringCallbacks, ASwitchedOffMonitorDropsAlertEventsOnly) {
  Fixture f;
  f.settings.enabled = false;
  MonitoringCallbacks cb(f.Neighbours());
  // Each of these returns at the top of onEvent, so not even the incident and unreachable counters
  // move.
  for (const char* type : {"down", "recovery", "reachable", "unreachable"})
    cb.onEvent(Ev(type, "shop", "m"));
  EXPECT_TRUE(f.rec.counts.empty());
  EXPECT_TRUE(f.rec.audits.empty());
  EXPECT_TRUE(f.rec.alerts.empty());
  EXPECT_TRUE(f.rec.phones.empty());
  EXPECT_TRUE(f.rec.lines.empty());
  // The monitor is still switched off here; the event passes because its kind is not one of the
  // four.
  cb.onEvent(Ev("test", "shop", "a test alert"));
  EXPECT_EQ(f.rec.audits, std::vector<std::string>{"system|monitor.test|shop|a test alert|ok"});
  EXPECT_EQ(f.rec.alerts, std::vector<std::string>{"test shop"});
  EXPECT_TRUE(f.rec.lines.empty());  // only the four alert types print
}

TEST(MonitoringCallbacks, UnreachableCountsOnceAndResultsNameTheirState) {
  Fixture f;
  MonitoringCallbacks cb(f.Neighbours());
  cb.onEvent(Ev("unreachable", "api", "cannot measure"));
  // The three results cover the choice of state: up, then failed and suspect, which is
  // "unreachable", then failed and not suspect, which is "down".
  cb.onResult({"api", true, false});
  cb.onResult({"api", false, true});
  cb.onResult({"api", false, false});
  Error e("smtp: refused");
  // A pointer to an error counts as "error" and a null pointer as "ok".
  cb.onChannelResult("email", &e);
  cb.onChannelResult("slack", nullptr);
  EXPECT_EQ(f.rec.counts, (std::vector<std::string>{
                              "vl_monitor_unreachable_total route=api",
                              "vl_monitor_checks_total result=up target=api",
                              "vl_monitor_checks_total result=unreachable target=api",
                              "vl_monitor_checks_total result=down target=api",
                              "vl_monitor_alerts_total channel=email result=error",
                              "vl_monitor_alerts_total channel=slack result=ok",
                          }));
  EXPECT_EQ(f.rec.audits,
            std::vector<std::string>{"system|monitor.unreachable|api|cannot measure|ok"});
  // One line for the event and three for the results; channel results print none. Index 2 is
  // therefore the second result, the suspect one.
  ASSERT_EQ(f.rec.lines.size(), 4u);
  EXPECT_EQ(f.rec.lines[2],
            "@vl-event {\"kind\":\"result\",\"state\":\"unreachable\",\"target\":\"api\"}\n");
}

class FakeMonitor : public MonitorService {
 public:
  // Keeps the path even when it fails, so a test can see which file was asked for. Retention and
  // threshold are not recorded.
  Result<void> openHistory(const std::string& path, int retention, int threshold) override {
    opened = path;
    if (fail) return Fail("open logs/monitor_history.jsonl: permission denied");
    return Ok();
  }
  // Holding the callbacks shows that the start was reached; they stay null when startMonitoring
  // gives up earlier.
  void start(std::shared_ptr<MonitoringCallbacks> cb) override { callbacks = std::move(cb); }
  bool fail = false;
  std::string opened;
  std::shared_ptr<MonitoringCallbacks> callbacks;
};

TEST(StartMonitoring, OpensTheHistoryFirstAndSaysWhatItWatches) {
  LogCapture logs;
  {
    // The null value stands for a variable that is not set, which selects the default path. The
    // inner block ends this scope before the second half sets a path of its own.
    ScopedEnv h("VL_MONITOR_HISTORY", nullptr);
    Fixture f;
    f.settings.own_targets = 3;
    f.settings.interval = std::chrono::seconds(60);
    FakeMonitor m;
    ASSERT_TRUE(startMonitoring(m, f.Neighbours()));
    EXPECT_EQ(m.opened, "logs/monitor_history.jsonl");
    EXPECT_TRUE(m.callbacks);
    // The four counter descriptions; nothing has been counted yet.
    EXPECT_EQ(f.rec.counts.size(), 4u);
    // The interval of 60 seconds is logged as 1m0s. Take also empties the capture, which the last
    // check of this test relies on.
    EXPECT_NE(logs.Take().find("Uptime monitoring: 3 target(s), every 1m0s"), std::string::npos);
  }
  ScopedEnv h("VL_MONITOR_HISTORY", "/elsewhere/history.jsonl");
  Fixture f;
  FakeMonitor m;
  // The failure comes from the first step, so neither the counters nor the start may follow.
  m.fail = true;
  auto r = startMonitoring(m, f.Neighbours());
  ASSERT_FALSE(r);
  EXPECT_EQ(m.opened, "/elsewhere/history.jsonl");
  EXPECT_FALSE(m.callbacks);
  EXPECT_TRUE(f.rec.counts.empty());  // no counters without a history
  EXPECT_EQ(logs.Take(), "");
}

class FakePush : public PushService {
 public:
  // Accepts text that contains project_id and fails otherwise, which is enough to tell the good
  // file from the bad one.
  Result<void> installFirebase(const std::string& json, bool generic) override {
    if (json.find("project_id") == std::string::npos) {
      return Fail("push: the service account JSON names no project_id");
    }
    // to_string turns the flag into 1 or 0, as the expected strings in the table have it.
    installed = "firebase generic=" + std::to_string(generic);
    return Ok();
  }
  void installRelay(const std::string& url, bool generic) override {
    installed = "relay " + url + " generic=" + std::to_string(generic);
  }
  std::string installed;
};

TEST(ConfigurePush, ChoosesFirebaseThenTheRelay) {
  TempDir tmp("vl-push");
  const std::string& dir = tmp.path();
  ASSERT_TRUE(WriteFile(dir + "/good.json", "{\"project_id\": \"p\"}"));
  ASSERT_TRUE(WriteFile(dir + "/bad.json", "{}"));
  // The spaces around the good path check that the variable is trimmed before the file is opened.
  std::string good = " " + dir + "/good.json ", bad = dir + "/bad.json",
              missing = dir + "/none.json";
  // The C strings point into the path strings above, which live until the test ends. A null
  // pointer leaves the variable unset, and an empty installed means that no sender was installed.
  struct Case {
    const char* fcm;
    const char* relay;
    const char* detail;
    std::string installed, log;
  };
  // The first two cases also set a relay: Firebase wins over it, and a failed Firebase setup does
  // not fall back to it. The last case has a blank credentials value, which counts as none, so the
  // relay is used.
  const Case cases[] = {
      {good.c_str(), "https://relay.example", " Generic ", "firebase generic=1",
       "Push alerts: sent directly through Firebase"},
      {bad.c_str(), "https://relay.example", nullptr, "",
       "WARNING: push alerts are off: push: the service account JSON names no project_id"},
      {missing.c_str(), nullptr, nullptr, "",
       "WARNING: push alerts are off: VL_PUSH_FCM_CREDENTIALS: open " + missing +
           ": no such file or directory"},
      {nullptr, " OFF ", nullptr, "",
       "Push alerts: off (no relay configured; see docs/MOBILE_PUSH.md)"},
      {nullptr, nullptr, nullptr, "",
       "Push alerts: off (no relay configured; see docs/MOBILE_PUSH.md)"},
      {"  ", " https://relay.example ", "detailed", "relay https://relay.example generic=0",
       "Push alerts: through the relay at https://relay.example"},
  };
  LogCapture logs;
  for (const auto& c : cases) {
    // Scoped to one turn of the loop, so no case sees the variables of the one before.
    ScopedEnv a("VL_PUSH_FCM_CREDENTIALS", c.fcm), b("VL_PUSH_RELAY", c.relay),
        d("VL_PUSH_DETAIL", c.detail);
    // A new fake for each case, or the sender of an earlier case would still show in installed.
    FakePush push;
    configurePush(push);
    EXPECT_EQ(push.installed, c.installed);
    // Taking the log here also clears it for the next case.
    std::string log = logs.Take();
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

// Eight threads write 200 lines each, so 1600 lines must arrive, each in one call of the sink.
TEST(EventLineWriter, KeepsConcurrentLinesWhole) {
  std::mutex mu;
  std::vector<std::string> lines;
  EventLineWriter w([&](std::string_view l) {
    // Protects the test's own vector, which the sink may reach from several threads.
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) w.result("t" + std::to_string(t), "up");
    });
  }
  // After the joins nothing writes any more, so the lines can be read without the lock.
  for (auto& t : threads) t.join();
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) {
    // The order of the threads is not fixed, so only the parts around the thread number are
    // compared. A line mixed from two would break the start or the end.
    ASSERT_TRUE(l.starts_with("@vl-event {\"kind\":\"result\",\"state\":\"up\",\"target\":\"t"))
        << l;
    ASSERT_TRUE(l.ends_with("\"}\n")) << l;
  }
  EventLineWriter silent(nullptr);
  silent.emit({{"kind", "event"}});  // writes nowhere, and does not fail
}

}  // namespace
}  // namespace vl::main
