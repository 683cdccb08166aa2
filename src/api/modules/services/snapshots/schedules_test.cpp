// Scheduled custom actions and the health-check cycle, on a fake clock, over a real sshd.
#include "api/modules/services/snapshots/schedules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "api/core/gate/gate_test_support.h"
#include "api/modules/services/snapshots/snapshot.h"
#include "auth/token.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/json/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/log_capture.h"
#include "base/testing/scoped_env.h"
#include "envmetrics/store.h"
#include "ssh/testing/sshd_fixture.h"

namespace vl::modules::services {
namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& cond, Duration limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

json::Object action(std::string id, std::string command,
                    std::initializer_list<std::pair<std::string, json::Value>> more = {}) {
  json::Object a;
  a["id"] = id;
  a["name"] = id;
  a["command"] = command;
  a["timeoutSec"] = 20;
  for (const auto& [k, v] : more) a[k] = v;
  return a;
}

class SchedulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(wd_.File("config"));
    share_ = wd_.File("share");
    std::filesystem::create_directories(share_);
    ::chmod(share_.c_str(), 0777);
    ::chmod(wd_.path().c_str(), 0755);
    metrics_ = envmetrics::NewStore("", 24h, 100).store;
  }
  void TearDown() override {
    if (scheduler_) scheduler_->Stop();
    scheduler_.reset();
  }
  void StartSshd() {
    VL_SKIP_WITHOUT_TEST_USER();
    ASSERT_TRUE(ssh::testing::EnsureTestUser());
    ssh::testing::SshdOptions opts;
    opts.extra_config = {"ListenAddress 127.0.0.2"};
    auto sshd = ssh::testing::Sshd::Start(opts);
    ASSERT_TRUE(sshd) << sshd.error().message();
    sshd_ = std::move(*sshd);
    auto key = sshd_->AddKey("id_panel");
    ASSERT_TRUE(key);
    key_ = *key;
    known_hosts_ =
        std::make_unique<ssh::testing::ScopedEnv>("VL_KNOWN_HOSTS", wd_.File("known_hosts"));
  }
  json::Object env(std::string id, int port) {
    json::Object e;
    e["id"] = id;
    e["type"] = "linux";
    e["host"] = "127.0.0.2";
    e["port"] = port;
    e["username"] = ssh::testing::kTestUser;
    e["targetKey"] = key_;
    return e;
  }
  void Write(std::string_view doc, const json::Array& a) {
    ASSERT_TRUE(WriteFile(wd_.File("config/" + std::string(doc)), json::Write(a)));
  }
  // A scheduler on the fake clock with the jobs of the source, started.
  int StartScheduler() {
    cron::Options o;
    o.clock = &clock_;
    scheduler_ = std::make_unique<cron::Scheduler>(o);
    int n = addHealthAndActionSchedules(*scheduler_, ScheduleDeps{metrics_});
    scheduler_->Start();
    return n;
  }
  void NextMinute() {
    clock_.Advance(60s);
    scheduler_->Wake();
  }
  std::vector<std::string> Audits() {
    std::vector<std::string> out;
    for (const auto& e : audit_.Take()) {
      out.push_back(e.User + "|" + e.Role + "|" + e.Action + "|" + e.Target + "|" + e.Detail + "|" +
                    e.Result);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  api::core::testing::GateScope gate_;
  ssh::testing::WorkDir wd_{"vl-schedules"};
  std::string share_;
  std::unique_ptr<ssh::testing::Sshd> sshd_;
  std::unique_ptr<ssh::testing::ScopedEnv> known_hosts_;
  ssh::testing::ScopedEnv no_cred_key_{"VL_CRED_KEY", nullptr};
  std::string key_;
  FakeClock clock_{FromUnix(1767261630)};  // half a minute past a full minute
  std::unique_ptr<cron::Scheduler> scheduler_;
  api::core::testing::AuditCapture audit_;
  std::shared_ptr<envmetrics::Store> metrics_;
};

TEST_F(SchedulesTest, ScheduledRunsOverSshd) {
  StartSshd();
  if (IsSkipped() || HasFatalFailure()) return;
  auto closed = ssh::testing::FreeLoopbackPort();
  ASSERT_TRUE(closed);
  Write("environments.json", {env("box", sshd_->port()), env("down", *closed)});
  const std::string every = "* * * * *";
  Write("custom_actions.json",
        {action("disk",
                "echo used; echo '#METRIC disk_used_pct{mount=\"/\"} 42'; echo '#METRIC up 1'",
                {{"cron", json::Value(every)}, {"scheduleEnvs", json::Array{"down", "box"}}}),
         action("picked", "true", {{"cron", json::Value(every)}, {"target", "env"}}),
         action("badcron", "true", {{"cron", "61 * * * *"}})});
  vl::testing::LogCapture logs;
  EXPECT_EQ(StartScheduler(), 2);
  EXPECT_TRUE(Contains(logs.Text(), "Custom action disk scheduled \"* * * * *\" on [down box]"));
  EXPECT_TRUE(Contains(logs.Text(), "Custom action picked scheduled \"* * * * *\" on []"));
  EXPECT_TRUE(Contains(logs.Text(), "Custom action badcron: cannot schedule \"61 * * * *\": "));
  NextMinute();
  std::vector<std::string> got;
  ASSERT_TRUE(waitFor([&] {
    for (auto& a : Audits()) got.push_back(a);
    return got.size() >= 3;
  })) << Join(got, "\n");
  std::sort(got.begin(), got.end());
  const std::string reach = Sprintf(
      "cannot reach 127.0.0.2:%d (connection refused (host reachable, port closed))", *closed);
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "scheduler|system|custom_action.run|disk|" + reach + " on down|skipped: " + reach,
                "scheduler|system|custom_action.run|disk|cron * * * * * on box|ok",
                "scheduler|system|custom_action.run|picked|cron * * * * *|skipped: no "
                "schedule environments configured",
            }));
  // The run's #METRIC lines reached the metric history, under the environment they ran on.
  auto samples = metrics_->Latest();
  std::vector<std::string> shown;
  for (const auto& sample : samples) shown.push_back(sample.String());
  EXPECT_TRUE(std::any_of(samples.begin(), samples.end(), [](const envmetrics::Sample& s) {
    return s.Env == "box" && s.Name == "disk_used_pct" && s.Value == 42;
  })) << Join(shown, "\n");
}

TEST_F(SchedulesTest, AFiringWhileTheLastRunIsUnderWaySkips) {
  const std::string go = share_ + "/go", began = share_ + "/began";
  Write("custom_actions.json",
        {action("slow", "touch " + began + "; while [ ! -e " + go + " ]; do sleep 0.05; done",
                {{"cron", "* * * * *"}})});
  StartScheduler();
  NextMinute();
  ASSERT_TRUE(waitFor([&] { return FileExists(began); }));
  NextMinute();
  std::vector<std::string> got;
  ASSERT_TRUE(waitFor([&] {
    for (auto& a : Audits()) got.push_back(a);
    return !got.empty();
  }));
  EXPECT_EQ(got, std::vector<std::string>{"scheduler|system|custom_action.run|slow|cron * * * * "
                                          "*|skipped: previous run still in progress"});
  ASSERT_TRUE(WriteFile(go, ""));
  got.clear();
  ASSERT_TRUE(waitFor([&] {
    for (auto& a : Audits()) got.push_back(a);
    return !got.empty();
  }));
  // The panel host is never probed; the run ended and released its claim.
  EXPECT_EQ(got, std::vector<std::string>{"scheduler|system|custom_action.run|slow|cron * * * * "
                                          "* on panel|ok"});
  EXPECT_TRUE(claimActionRun("slow"));
  releaseActionRun("slow");
}

// The real capture: node runs the capture script with @playwright/test and Debian's chromium.
TEST_F(SchedulesTest, HealthCheckCycleKeepsPositionsAndThenRunsSnapshotActions) {
  const char* src = std::getenv("VL_SOURCE_DIR");
  const std::string modules = JoinPath(src == nullptr ? "" : src, "node_modules");
  std::string chromium = LookPath("chromium");
  if (chromium.empty()) chromium = LookPath("chromium-browser");
  if (LookPath("node").empty() || chromium.empty() || !DirExists(modules + "/@playwright/test")) {
    GTEST_SKIP() << "needs node, chromium and npm's @playwright/test (cmake/install_deps.sh)";
  }
  auto script = ReadFile(JoinPath(src, "scripts/capture_screenshots.js"));
  ASSERT_TRUE(script);
  std::filesystem::create_directories(wd_.File("scripts"));
  ASSERT_TRUE(WriteFile(wd_.File("scripts/capture_screenshots.js"), *script));
  vl::testing::ScopedEnv node_path("NODE_PATH", modules);
  vl::testing::ScopedEnv browser("VL_SNAPSHOT_BROWSER", nullptr);

  http::ServeMux site;
  site.Handle("/page", [](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write("<!doctype html><title>health</title><h1>OK</h1>");
  });
  api::core::testing::LiveServer page(site.AsHandler());
  json::Object cfg;
  cfg["healthCheckEnabled"] = true;
  cfg["healthCheckCron"] = "* * * * *";
  cfg["healthCheckUrls"] = json::Array{json::Value(page.URL("/page")), json::Value("  "),
                                       json::Value(page.URL("/page?second"))};
  ASSERT_TRUE(WriteFile(wd_.File("config/config.json"), json::Write(cfg)));
  Write("custom_actions.json",
        {action("snap", "echo kept", {{"snapshot", true}}),
         action("own", "echo own", {{"snapshot", true}, {"cron", "@yearly"}})});
  EXPECT_EQ(StartScheduler(), 2);
  NextMinute();
  std::vector<std::string> got;
  ASSERT_TRUE(waitFor(
      [&] {
        for (auto& a : Audits()) got.push_back(a);
        return !got.empty();
      },
      120s));
  // The snapshot actions run after every page was captured.
  EXPECT_EQ(got, std::vector<std::string>{"scheduler|system|custom_action.run|snap|scheduled "
                                          "health-check snapshot on panel|ok"});
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator("web/static/snapshots")) {
    files.push_back(e.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 3u) << Join(files, " ");
  EXPECT_TRUE(files[0].starts_with("action_snap_panel_")) << files[0];
  EXPECT_TRUE(files[1].starts_with("health_0_")) << files[1];
  EXPECT_TRUE(files[2].starts_with("health_2_")) << files[2];
  auto png = ReadFile("web/static/snapshots/" + files[2]);
  ASSERT_TRUE(png);
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
}

TEST_F(SchedulesTest, NoHealthCheckJobWithoutACron) {
  ASSERT_TRUE(WriteFile(wd_.File("config/config.json"),
                        R"({"healthCheckEnabled": true, "healthCheckUrls": ["http://a/"]})"));
  EXPECT_EQ(StartScheduler(), 0);
  ASSERT_TRUE(WriteFile(wd_.File("config/config.json"),
                        R"({"healthCheckEnabled": true, "healthCheckCron": "bad"})"));
  vl::testing::LogCapture logs;
  EXPECT_EQ(StartScheduler(), 0);
  EXPECT_TRUE(Contains(logs.Text(), "Failed to schedule health checks: ")) << logs.Text();
}

TEST_F(SchedulesTest, ReloadRoute) {
  auto sec = api::core::testing::EnableTokenAuth(wd_.File("users.json"), wd_.File("tokens.json"));
  auto admin = sec->Tokens->Create("admin", auth::Role::kAdmin, {}, Duration::zero());
  auto op = sec->Tokens->Create("op", auth::Role::kOperator, {}, Duration::zero());
  ASSERT_TRUE(admin && op);
  http::ServeMux mux;
  RegisterSnapshotRoutes(mux);
  api::core::testing::LiveServer server(mux.AsHandler());
  auto call = [&](std::string method, const std::string& secret) {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = method;
    req.url = server.URL("/api/snapshot/reload");
    req.header.Set("Authorization", "Bearer " + secret);
    auto res = http::Do(req);
    EXPECT_TRUE(res);
    return res ? *res : http::ClientResponse{};
  };
  EXPECT_EQ(call("POST", op->secret).status, 403);
  EXPECT_EQ(call("GET", admin->secret).status, 405);
  auto ok = call("POST", admin->secret);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "");
}

}  // namespace
}  // namespace vl::modules::services
