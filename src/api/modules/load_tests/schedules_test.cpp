// Background runs: the cron source on a fake clock, after-deploy timers with an immediate
// sleeper, and the alerts through a test hook.
#include "api/modules/load_tests/schedules.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/core/gate/gate_test_support.h"
#include "api/core/gate/security.h"
#include "api/modules/load_tests/routes_fixture_test.h"
#include "api/modules/load_tests/service.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/testing/scoped_env.h"
#include "monitor/nginx_fixture.h"

namespace vl::modules::load_tests {
namespace {

using vl::testing::ScopedEnv;

class Background : public ::testing::Test {
 protected:
  void SetUp() override {
    auto n = monitor::testing::Nginx::Start();
    ASSERT_TRUE(n) << n.error().message();
    nginx_ = std::move(*n);
    ASSERT_TRUE(MkdirAll("config"));
    deps_.registry = std::make_shared<Registry>(RegistryOptions{.clock = &clock_});
    deps_.timers = std::make_shared<DeployTimers>([this](Duration d, std::stop_token) {
      std::lock_guard lock(mu_);
      delays_.push_back(d);
      return false;  // the delay has passed at once
    });
    deps_.alert_hook = [this] {
      return [this](const monitor::Event& e) {
        std::lock_guard lock(mu_);
        alerts_.push_back(e);
      };
    };
    deps_ = WithDefaults(deps_);
    InstallLoadRunEndedHook(deps_);
  }
  void TearDown() override {
    deps_.timers->Stop();
    deps_.registry->StopAll();
    deps_.registry->waitIdle();
  }
  void Suites(const std::string& extra, const std::string& name = "nightly") {
    ASSERT_TRUE(
        WriteFile("config/loadtest-suites.json",
                  Sprintf(R"([{"name":%q,"baseUrl":%q,"steps":[{"name":"home","url":"/200"}],)"
                          R"("load":{"users":1,"loops":1}%s}])",
                          name, nginx_->URL(""), extra)));
  }
  std::vector<audit::Entry> Actions(const std::string& action) {
    std::vector<audit::Entry> out;
    for (auto& e : audit_.Take()) {
      if (e.Action == action) out.push_back(e);
    }
    return out;
  }
  std::vector<monitor::Event> Alerts() {
    std::lock_guard lock(mu_);
    return alerts_;
  }
  jmeterRun Ended(std::string status, std::string verdict, std::string notify,
                  std::string trigger = "schedule") {
    jmeterRun r;
    r.ID = "nightly-20250314-091502047";
    r.Script = "nightly";
    r.Engine = "native";
    r.Status = std::move(status);
    r.Verdict = std::move(verdict);
    r.Notify = std::move(notify);
    r.Trigger = std::move(trigger);
    r.StartedAt = testfix::kStart;
    return r;
  }

  api::core::testing::GateScope gate_;
  vl::testing::WorkDir wd_{"vl-loadtest-bg"};
  api::core::testing::AuditCapture audit_;
  std::unique_ptr<monitor::testing::Nginx> nginx_;
  FakeClock clock_{testfix::kStart};
  std::mutex mu_;
  std::vector<Duration> delays_;
  std::vector<monitor::Event> alerts_;
  Deps deps_;
};

TEST_F(Background, ScheduleFiresOnTheFakeClock) {
  Suites(R"(,"schedule":" */5 * * * * ")");
  FakeClock cron_clock(FromUnix(1741943700));  // 09:15:00
  cron::Scheduler s({.clock = &cron_clock, .zone = cron::Zone::kUTC});
  EXPECT_EQ(registerLoadSchedules(deps_, s), 1);
  s.Start();
  cron_clock.Advance(std::chrono::minutes(5));
  s.Wake();
  std::vector<audit::Entry> runs;
  for (int i = 0; i < 500 && runs.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    runs = Actions("loadtest.run");
  }
  s.Stop();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].User, "scheduler");
  EXPECT_EQ(runs[0].Role, "system");
  EXPECT_NE(runs[0].Detail.find("trigger=schedule"), std::string::npos);
  deps_.registry->waitIdle();
  auto rec = deps_.registry->Snapshot("");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].Trigger, "schedule");

  // Workspace mode schedules nothing; a bad expression is skipped.
  api::core::SetSaaSMode(true);
  EXPECT_EQ(registerLoadSchedules(deps_, s), 0);
  api::core::SetSaaSMode(false);
  Suites(R"(,"schedule":"61 * * * *")");
  cron::Scheduler s2({.clock = &cron_clock});
  EXPECT_EQ(registerLoadSchedules(deps_, s2), 0);
}

TEST_F(Background, AfterDeploy) {
  Suites(R"(,"runAfterDeploy":[" prod","PROD"],"afterDeploySec":30,"notify":"always")");
  deploy::Record rec{.EnvID = "Prod", .Build = "b-7", .Result = "ok"};
  for (auto bad : {deploy::Record{.EnvID = "Prod", .Result = "failed"},
                   deploy::Record{.Tenant = "acme", .EnvID = "Prod", .Result = "ok"},
                   deploy::Record{.EnvID = "", .Result = "ok"},
                   deploy::Record{.EnvID = "stage", .Result = "ok"}}) {
    LoadTestsAfterDeploy(deps_, bad);
  }
  api::core::SetSaaSMode(true);
  LoadTestsAfterDeploy(deps_, rec);
  api::core::SetSaaSMode(false);
  EXPECT_TRUE(Actions("loadtest.queued").empty());

  LoadTestsAfterDeploy(deps_, rec);
  auto queued = Actions("loadtest.queued");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].User, "deploy-hook");
  EXPECT_EQ(queued[0].Target, "nightly");
  EXPECT_EQ(queued[0].Detail, "after deploy of b-7 to Prod, in 30s");
  for (int i = 0; i < 500 && deps_.registry->Snapshot("").empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  deps_.registry->waitIdle();
  auto runs = deps_.registry->Snapshot("");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Trigger, "deploy:Prod");
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(delays_, std::vector<Duration>{std::chrono::seconds(30)});
  }
  auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);  // "always"
  EXPECT_EQ(alerts[0].Details.at("verdict"), "completed");
  EXPECT_FALSE(alerts[0].Incident.Ongoing);
  EXPECT_TRUE(alerts[0].Message.starts_with(
      "Load test \"nightly\" after a deploy to Prod: COMPLETED. 1 samples, 0.00% errors, p95 "))
      << alerts[0].Message;
}

TEST_F(Background, AlertTable) {
  struct Case {
    std::string status, verdict, notify, trigger;
    bool alert;
    std::string word;
  };
  std::vector<Case> cases = {
      {"completed", "", "fail", "schedule", false, ""},
      {"completed", "", "always", "schedule", true, "completed"},
      {"completed", "passed", "always", "schedule", true, "passed"},
      {"completed", "failed", "fail", "schedule", true, "failed"},
      {"stopped", "", "fail", "schedule", true, "stopped"},
      {"failed", "", "never", "schedule", false, ""},
      {"failed", "", "always", "manual", false, ""},
  };
  ScopedEnv base("VL_BASE_URL", "https://panel.example/");
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu_);
      alerts_.clear();
    }
    notifyLoadRunEnded(deps_, Ended(c.status, c.verdict, c.notify, c.trigger));
    auto alerts = Alerts();
    ASSERT_EQ(alerts.size(), c.alert ? 1u : 0u) << c.status << " " << c.notify;
    if (!c.alert) continue;
    const auto& e = alerts[0];
    EXPECT_EQ(e.Type, "loadtest");
    EXPECT_EQ(e.Target.Name, "load test: nightly");
    EXPECT_EQ(e.Target.URL,
              "https://panel.example/api/jmeter/report-files/nightly-20250314-091502047/report/"
              "index.html");
    EXPECT_EQ(e.Incident.Target, "loadtest:nightly");
    EXPECT_EQ(e.Incident.Ongoing, c.word != "completed" && c.word != "passed");
    EXPECT_EQ(e.Details.at("verdict"), c.word);
    EXPECT_EQ(e.Details.at("trigger"), c.trigger);
    EXPECT_EQ(e.Message, "Load test \"nightly\" on its schedule: " + ToUpper(c.word) +
                             ". Report: " + e.Target.URL);
  }
}

TEST_F(Background, NotStartedAndGoneSuites) {
  Suites("");
  for (int i = 0; i < 4; i++) {
    auto rec = std::make_shared<jmeterRun>();
    rec->ID = "held-" + std::to_string(i);
    rec->Status = "running";
    deps_.registry->addForTest(rec);
  }
  runSuiteInBackground(deps_, "nightly", "schedule");
  auto runs = Actions("loadtest.run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Result, "skipped: 4 load test(s) are already running (the limit is 4)");
  auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].Details, (std::map<std::string, std::string>{{"verdict", "not started"}}));
  EXPECT_TRUE(alerts[0].Incident.Ongoing);
  EXPECT_EQ(alerts[0].Target.URL, "");
  EXPECT_EQ(alerts[0].Message,
            "Load test \"nightly\" (on its schedule) could not start: 4 load test(s) are already "
            "running (the limit is 4)");
  deps_.registry->MarkStopped("", "");

  runSuiteInBackground(deps_, "renamed", "deploy:prod");
  runs = Actions("loadtest.run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].User, "deploy-hook");
  EXPECT_EQ(runs[0].Result, "skipped: the suite no longer exists");
  EXPECT_EQ(Alerts().size(), 1u);  // no new alert
  EXPECT_EQ(describeTrigger("deploy:prod"), "after a deploy to prod");
  EXPECT_EQ(describeTrigger("x"), "x");
}

}  // namespace
}  // namespace vl::modules::load_tests
