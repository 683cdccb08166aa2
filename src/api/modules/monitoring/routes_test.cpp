// The monitoring, metrics and report routes through the real HTTP server, with a running
// single-host monitor over a working directory of the test's, and the workspace pieces.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "api/core/gate/gate_test_support.h"
#include "api/core/gate/tenancy.h"
#include "api/modules/monitoring/internal.h"
#include "api/modules/monitoring/monitoring.h"
#include "auth/token.h"
#include "auth/user_store.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/strings.h"
#include "base/testing/log_capture.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "base/testing/work_dir.h"
#include "cfgstore/store.h"
#include "deploy/store.h"
#include "envmetrics/store.h"
#include "monitor/channel_fakes.h"
#include "monitor/email.h"
#include "monitor/nginx_fixture.h"
#include "smtp/smtpd_fixture.h"

namespace vl::modules::monitoring {
namespace {

using namespace std::chrono_literals;
using api::core::testing::AuditCapture;
using api::core::testing::GateScope;
using api::core::testing::LiveServer;

http::ClientResponse Call(const std::string& method, const std::string& url,
                          const std::string& body = "", const std::string& bearer = "") {
  http::ClientRequest req;
  req.ctx = vl::Context::SystemReach();
  req.method = method;
  req.url = url;
  req.body = body;
  req.max_redirects = 0;
  if (!body.empty()) req.header.Set("Content-Type", "application/json");
  if (!bearer.empty()) req.header.Set("Authorization", bearer);
  auto r = http::Do(req);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : http::ClientResponse{};
}

json::Value Body(const http::ClientResponse& r) {
  auto v = json::Parse(r.body);
  return v ? *v : json::Value();
}

const json::Object* TargetNamed(const json::Value& status, std::string_view name) {
  for (const auto& t : status.at("targets").as_array()) {
    if (t.as_object().at("name").as_string() == name) return &t.as_object();
  }
  return nullptr;
}

// A single-host panel: config/ and logs/ in a working directory of the test's, the monitor
// running over them, and the monitoring and report routes on a loopback server.
class Panel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MkdirAll(wd_.File("config")));
    WriteConfig(R"({"monitoring": {"enabled": true, "targets": []}})");
    auto store = monitor::NewStore(wd_.File("logs/monitor_history.jsonl"), 30, 1);
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
    auto reader = [] { return monitor::LoadConfig("config/config.json"); };
    monitor::Notifier::Options own;
    own.ctx = Context::SystemReach();
    notifier_ = monitor::NewNotifier([reader] { return reader().Alerts; }, nullptr, own);
    checker_ = std::make_shared<monitor::Checker>(
        store_, reader, [this](const monitor::Event& e) { notifier_->Send(e); });
    checker_->Reach = Context::SystemReach();
    InitMonitor(*deps_.wiring, store_, checker_, [this](const monitor::Event& e) {
      hooked_.push_back(e);
      notifier_->Send(e);
    });
    SetMonitorConfigLoader(*deps_.wiring, reader);
    SetMonitorNotifier(*deps_.wiring, notifier_);
    deps_.env_metrics = env_metrics_;
    RegisterMonitorRoutes(mux_, deps_);
    RegisterReportRoutes(mux_, deps_);
    server_ = std::make_unique<LiveServer>(
        [this](http::ResponseWriter& w, http::Request& r) { mux_.Serve(w, r); });
  }
  void TearDown() override {
    server_.reset();
    vl::deploy::InitDeploy(nullptr);
  }
  void WriteConfig(const std::string& doc) {
    ASSERT_TRUE(WriteFile(wd_.File("config/config.json"), doc));
  }
  std::string URL(std::string_view path) const { return server_->URL(path); }
  void Record(const std::string& target, bool up, bool suspect, Duration ago = 1min) {
    monitor::Result r;
    r.Time = Now() - ago;
    r.Target = target;
    r.Up = up;
    r.Suspect = suspect;
    r.LatencyMs = 250;
    if (!up) {
      r.Error = "dial tcp: i/o timeout";
      r.Class = "timeout";
    }
    store_->Append(r);
  }

  GateScope gate_;
  vl::testing::WorkDir wd_{"vl-monitor-routes"};
  std::shared_ptr<monitor::Store> store_;
  std::shared_ptr<monitor::Notifier> notifier_;
  std::shared_ptr<monitor::Checker> checker_;
  std::vector<monitor::Event> hooked_;
  std::shared_ptr<envmetrics::Store> env_metrics_ = envmetrics::NewStore("", 0s, 0).store;
  Deps deps_;
  http::ServeMux mux_;
  std::unique_ptr<LiveServer> server_;
};

TEST_F(Panel, StatusCases) {
  WriteConfig(R"({"monitoring": {"enabled": true, "intervalSeconds": 5, "targets": [
      {"name": "fresh", "url": "http://127.0.0.1:1/"},
      {"name": "suspect", "url": "http://10.255.0.1/"},
      {"name": "old", "url": "http://127.0.0.1:2/", "type": "tcp"},
      {"name": "db", "url": "ignored", "type": "db", "connection": "main"},
      {"name": "signed", "url": "http://admin:URLPASS@127.0.0.1:3/health"}],
    "alerts": {"enabled": true, "muted": true}}})");
  Record("suspect", false, true);
  Record("suspect", false, true, 2min);
  Record("old", true, false, 48h);
  auto r = Call("GET", URL("/api/monitor/status"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json; charset=utf-8");
  json::Value v = Body(r);
  EXPECT_EQ(v.at("intervalSeconds").as_int64(), 60);
  EXPECT_EQ(v.at("alertsEnabled").as_bool(), false);
  EXPECT_EQ(v.at("unreachable").as_int64(), 1);

  const json::Object* fresh = TargetNamed(v, "fresh");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(json::Write(*fresh),
            R"({"name":"fresh","url":"http://127.0.0.1:1/","type":"http","state":"unknown",)"
            R"("latencyMs":0,"samples24h":0,"skipped24h":0,"series":[]})");
  const json::Object* suspect = TargetNamed(v, "suspect");
  EXPECT_EQ(suspect->at("state"), "unreachable");
  EXPECT_EQ(suspect->at("skipped24h").as_int64(), 2);
  EXPECT_EQ(suspect->at("samples24h").as_int64(), 0);
  EXPECT_FALSE(suspect->contains("uptime24h"));
  EXPECT_EQ(suspect->at("classLabel"),
            "no response before timeout (host down, or blocked from here)");
  EXPECT_EQ(suspect->at("series").as_array().size(), 2u);
  EXPECT_EQ(suspect->at("series").as_array()[0].at("suspect"), true);
  const json::Object* old = TargetNamed(v, "old");
  EXPECT_EQ(old->at("state"), "up");
  EXPECT_FALSE(old->contains("uptime24h"));
  EXPECT_EQ(old->at("uptime7d").to_number<double>(), 100);
  const json::Object* db = TargetNamed(v, "db");
  EXPECT_EQ(db->at("url"), "");
  EXPECT_EQ(db->at("connection"), "main");
  EXPECT_EQ(db->at("type"), "db");
  // A password in a target's address is the settings' secret, not the status's.
  const json::Object* signed_in = TargetNamed(v, "signed");
  ASSERT_NE(signed_in, nullptr);
  EXPECT_EQ(signed_in->at("url"), "http://admin:[REDACTED]@127.0.0.1:3/health");
  EXPECT_EQ(r.body.find("URLPASS"), std::string::npos);

  WriteConfig(R"({"monitoring": {"intervalSeconds": 30}})");
  EXPECT_EQ(Body(Call("GET", URL("/api/monitor/status"))).at("intervalSeconds").as_int64(), 30);

  // Without a monitor the routes say so.
  InitMonitor(*deps_.wiring, nullptr, nullptr, nullptr);
  auto none = Call("GET", URL("/api/monitor/status"));
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, "{\"error\":\"monitoring is not initialized\"}\n");
}

// A database target's connection string is shown to every reader without its password, also
// where it names an unnamed target and its incidents; the settings keep it whole.
TEST_F(Panel, StatusHidesConnectionPasswords) {
  WriteConfig(R"({"monitoring": {"enabled": true, "targets": [
      {"name": "shop", "type": "db", "connection": "postgres://cu:CONNPASS@db.mine:5432/shop"},
      {"type": "db", "connection": "host=db.mine user=cu password=CONNPASS dbname=shop"}]}})");
  Record("host=db.mine user=cu password=CONNPASS dbname=shop", false, false);
  for (const auto& [method, path] :
       {std::pair{"GET", "/api/monitor/status"}, std::pair{"POST", "/api/monitor/check"}}) {
    auto r = Call(method, URL(path));
    ASSERT_EQ(r.status, 200) << path << ": " << r.body;
    EXPECT_EQ(r.body.find("CONNPASS"), std::string::npos) << path << ": " << r.body;
    json::Value v = Body(r);
    const json::Object* shop = TargetNamed(v, "shop");
    ASSERT_NE(shop, nullptr) << path;
    EXPECT_EQ(shop->at("connection"), "postgres://cu:[REDACTED]@db.mine:5432/shop");
    const json::Object* unnamed =
        TargetNamed(v, "host=db.mine user=cu password=[REDACTED] dbname=shop");
    ASSERT_NE(unnamed, nullptr) << path;
    EXPECT_EQ(unnamed->at("connection"), "host=db.mine user=cu password=[REDACTED] dbname=shop");
  }
  bool shown = false;
  const json::Value status = Body(Call("GET", URL("/api/monitor/status")));
  for (const auto& i : status.at("incidents").as_array()) {
    shown |= json::GetString(i, "target") == "host=db.mine user=cu password=[REDACTED] dbname=shop";
  }
  EXPECT_TRUE(shown);
}

TEST_F(Panel, CheckNowFlushesAtOnceAndAudits) {
  monitor::testing::ChannelFakes fakes;
  // A long digest window: only the flush of the check route sends before it ends.
  WriteConfig(R"({"monitoring": {"enabled": true, "failureThreshold": 1, "targets": [
      {"name": "closed", "url": "127.0.0.1:1", "type": "tcp"}],
    "alerts": {"enabled": true, "digestSeconds": 600,
               "channels": [{"type": "webhook", "url": ")" +
              fakes.URL("/hook") + R"("}]}}})");
  AuditCapture audits;
  auto r = Call("POST", URL("/api/monitor/check"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(TargetNamed(Body(r), "closed")->at("state"), "down");
  auto posts = fakes.PostsTo("/hook");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].body.find("closed"), std::string::npos);
  auto entries = audits.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "monitor.check");
  EXPECT_EQ(entries[0].Detail, "manual check of all targets");
  EXPECT_EQ(entries[0].Result, "ok");
  EXPECT_EQ(entries[0].User, "local");

  WriteConfig(R"({"monitoring": {"enabled": false}})");
  ASSERT_EQ(Call("POST", URL("/api/monitor/check")).status, 200);
  entries = audits.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Detail, "manual check skipped: monitoring is disabled");
  EXPECT_EQ(entries[0].Result, "skipped");

  auto wrong = Call("GET", URL("/api/monitor/check"));
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header.Get("Allow"), "POST");
}

TEST_F(Panel, ProbeFromThePanel) {
  auto nginx = monitor::testing::Nginx::Start();
  ASSERT_TRUE(nginx) << nginx.error().message();
  struct Case {
    std::string body;
    int status;
    std::string check;  // a fragment of the answer
  };
  const Case cases[] = {
      {R"({"url": ")" + (*nginx)->URL("/redirect") + R"("})", 200, R"("ok":true,"status":302)"},
      {R"({"url": ")" + (*nginx)->URL("/503") + R"("})", 200, R"("ok":false,"status":503)"},
      {R"({"url": "http://127.0.0.1:1/"})", 200, R"("ok":false,"latencyMs":)"},
      {R"({"url": "ftp://x/"})", 400, R"({"error":"url must be an http:// or https:// address"})"},
      {R"(not json)", 400, R"({"error":"invalid request body"})"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", URL("/api/monitor/probe"), c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_NE(r.body.find(c.check), std::string::npos) << r.body;
  }
}

TEST_F(Panel, ProbeWithATokenScopedToAnotherEnvironment) {
  auto sec = api::core::testing::EnableTokenAuth(wd_.File("config/users.json"),
                                                 wd_.File("config/tokens.json"));
  auto tok = sec->Tokens->Create("ci", auth::Role::kOperator, {"prod"}, Duration::zero());
  ASSERT_TRUE(tok);
  AuditCapture audits;
  auto r = Call("POST", URL("/api/monitor/probe"),
                R"({"url": "http://127.0.0.1:1/", "env": "stage"})", "Bearer " + tok->secret);
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_NE(r.body.find("stage"), std::string::npos) << r.body;
  bool audited = false;
  for (const auto& e : audits.Take()) audited = audited || e.Result == "denied";
  EXPECT_TRUE(audited);
}

TEST_F(Panel, TestAlertRestoresHiddenSecretsAndReportsFailures) {
  monitor::testing::ChannelFakes fakes;
  WriteConfig(R"({"monitoring": {"alerts": {"channels": [
      {"type": "slack", "url": ")" +
              fakes.URL("/slack/stored") + R"("},
      {"type": "webhook", "url": ")" +
              fakes.URL("/stored-hook") + R"("}]}}})");
  // The settings page shows the stored urls hidden; the posted channels carry the placeholder
  // and the reference of the channel it was read from.
  auto r =
      Call("POST", URL("/api/monitor/test-alert"),
           R"({"enabled": true, "channels": [{"id": "#0", "type": "slack", "url": "[REDACTED]"},
                    {"id": "#7", "type": "slack", "url": "[REDACTED]"}]})");
  EXPECT_EQ(r.status, 400);  // the second was read from no stored channel
  EXPECT_EQ(json::GetString(json::Parse(r.body).value_or(json::Value()), "error"),
            "alert channel 2 holds a hidden url, but the saved alert channel it was read from no "
            "longer exists; enter the url again");
  EXPECT_TRUE(fakes.PostsTo("/slack/stored").empty());
  // The stored Slack address is not posted to as a channel of another type.
  r = Call(
      "POST", URL("/api/monitor/test-alert"),
      R"({"enabled": true, "channels": [{"id": "#0", "type": "teams", "url": "[REDACTED]"}]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::GetString(json::Parse(r.body).value_or(json::Value()), "error"),
            "alert channel 1 has a new type; enter the url again to send it to a new destination");
  EXPECT_TRUE(fakes.Posts().empty());
  r = Call("POST", URL("/api/monitor/test-alert"),
           R"({"enabled": true, "channels": [{"id": "#0", "type": "slack", "url": "[REDACTED]"},
               {"type": "slack"}]})");
  EXPECT_EQ(r.status, 500);  // the second has no address at all
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "channel has no url configured\n");
  auto slack = fakes.PostsTo("/slack/stored");
  ASSERT_EQ(slack.size(), 1u);
  EXPECT_EQ(slack[0].json().at("text"), "This is a test notification from the Velmora.");

  fakes.SetGenericStatus(500);
  r = Call("POST", URL("/api/monitor/test-alert"),
           R"({"enabled": true, "channels": [{"type": "webhook", "url": ")" + fakes.URL("/other") +
               R"("}]})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "webhook returned status 500\n");

  size_t before = fakes.Posts().size();
  r = Call("POST", URL("/api/monitor/test-alert"),
           R"({"enabled": false, "channels": [{"type": "webhook", "url": ")" + fakes.URL("/other") +
               R"("}]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(fakes.Posts().size(), before);
  EXPECT_EQ(Call("POST", URL("/api/monitor/test-alert"), "[1]").body,
            "{\"error\":\"invalid request\"}\n");
}

TEST_F(Panel, MetricAlertChecksTheEnvironmentAndAudits) {
  WriteConfig(R"({"monitoring": {"alerts": {"enabled": true, "triggers": {"onResource": true}}}})");
  AuditCapture audits;
  auto r = Call("POST", URL("/api/monitor/metric-alert"),
                R"({"environmentId": "prod", "metricName": "cpu", "value": "97%"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  ASSERT_EQ(hooked_.size(), 1u);
  EXPECT_EQ(hooked_[0].Type, "metric_alert");
  EXPECT_EQ(hooked_[0].Message, "High resource usage in prod: cpu is at 97%");
  auto entries = audits.Take();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].User, "local");
  EXPECT_EQ(entries[0].Target, "prod");

  auto sec = api::core::testing::EnableTokenAuth(wd_.File("config/users.json"),
                                                 wd_.File("config/tokens.json"));
  auto tok = sec->Tokens->Create("ci", auth::Role::kOperator, {"stage"}, Duration::zero());
  ASSERT_TRUE(tok);
  r = Call("POST", URL("/api/monitor/metric-alert"),
           R"({"environmentId": "prod", "metricName": "cpu", "value": "1"})",
           "Bearer " + tok->secret);
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(hooked_.size(), 1u);
}

TEST_F(Panel, EmailTemplatesAndActivity) {
  auto r = Call("GET", URL("/api/monitor/email-templates"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  json::Value v = Body(r);
  EXPECT_EQ(v.at("templates").as_array().size(), 4u);
  EXPECT_EQ(v.at("placeholders").as_array().size(), 13u);
  EXPECT_EQ(Call("POST", URL("/api/monitor/email-templates")).status, 405);
  auto a = Call("GET", URL("/api/monitor/activity"));
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(Body(a).at("entries").as_array().size(), 0u);
}

// The page as promtool reads it, or empty when promtool is not installed.
std::string Promtool(const std::string& page, int* rc) {
  vl::testing::TempDir dir("vl-promtool");
  std::string file = dir.File("metrics.txt");
  EXPECT_TRUE(WriteFile(file, page));
  std::string cmd = "promtool check metrics < '" + file + "' 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  *rc = p ? ::pclose(p) : -1;
  return out;
}

TEST_F(Panel, MetricsPageRefreshesTheGaugesOfItsEnvironmentMetricStore) {
  ASSERT_TRUE(
      env_metrics_->Add({envmetrics::Sample{Now(), "prod", "nightly", "mr_queue_depth", {}, 4}}));
  auto r = Call("GET", URL("/metrics"));
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("vl_env_mr_queue_depth{env=\"prod\"} 4\n"), std::string::npos) << r.body;
}

TEST_F(Panel, MetricsAccessAndPage) {
  WriteConfig(R"({"monitoring": {"targets": [{"name": "api", "url": "http://127.0.0.1:1/"},
                                             {"name": "never", "url": "http://127.0.0.1:2/"}]}})");
  Record("api", true, false);
  auto open = Call("GET", URL("/metrics"));
  ASSERT_EQ(open.status, 200);
  EXPECT_EQ(open.header.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(open.body.find("vl_monitor_target_latency_seconds{target=\"api\"} 0.25\n"),
            std::string::npos);
  EXPECT_NE(open.body.find("vl_monitor_target_up{target=\"api\"} 1\n"), std::string::npos);
  EXPECT_NE(open.body.find("vl_monitor_target_uptime_24h_ratio{target=\"api\"} 1\n"),
            std::string::npos);
  EXPECT_EQ(open.body.find("target=\"never\""), std::string::npos);
  int rc = 0;
  std::string lint = Promtool(open.body, &rc);
  EXPECT_EQ(rc, 0) << lint;

  {
    vl::testing::ScopedEnv token("VL_METRICS_TOKEN", "s3cret");
    struct Case {
      std::string header;
      int status;
    };
    const Case cases[] = {{"Bearer s3cret", 200}, {"s3cret", 200}, {"bearer s3cret", 401},
                          {"Bearer s3cre", 401},  {"", 401},       {"Bearer  s3cret", 401}};
    for (const auto& c : cases) {
      auto r = Call("GET", URL("/metrics"), "", c.header);
      EXPECT_EQ(r.status, c.status) << c.header;
      if (c.status == 401) {
        EXPECT_EQ(r.body, "{\"error\":\"metrics token required\"}\n");
      }
    }
  }

  // Authentication on, no token: a live session cookie is needed.
  auto sec = std::make_shared<api::core::Security>();
  sec->Sessions = std::make_shared<auth::SessionStore>(1h, 1h);
  sec->Enabled = true;
  api::core::InitSecurity(sec);
  auto refused = Call("GET", URL("/metrics"));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body,
            "{\"error\":\"authentication required (or set VL_METRICS_TOKEN for scrapers)\"}\n");
  auto session = sec->Sessions->Create("ann", auth::Role::kViewer, {}, {});
  ASSERT_TRUE(session);
  http::ClientRequest req;
  req.ctx = vl::Context::SystemReach();
  req.url = URL("/metrics");
  req.header.Set("Cookie", "vl_session=" + session->Token);
  auto ok = http::Do(req);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  {
    // With a token configured a session is not enough.
    vl::testing::ScopedEnv token("VL_METRICS_TOKEN", "s3cret");
    EXPECT_EQ(http::Do(req)->status, 401);
  }
}

TEST_F(Panel, ReportDaysAndCSV) {
  auto history = vl::deploy::NewStore(wd_.File("logs/deploy_history.jsonl"));
  ASSERT_TRUE(history);
  vl::deploy::InitDeploy(*history);
  vl::deploy::Record rec;
  rec.EnvID = "prod";
  rec.Build = "v1";
  rec.Result = "ok";
  rec.Time = Now() - 40 * 24h;  // inside 365 days, outside 30
  rec.ID = "0000000000000001";
  ASSERT_TRUE((*history)->Add(rec));
  struct Case {
    const char* query;
    int days;
  };
  const Case cases[] = {{"", 30},           {"?days=0", 30},    {"?days=366", 30},
                        {"?days=week", 30}, {"?days=365", 365}, {"?days=7", 7}};
  for (const auto& c : cases) {
    auto r = Call("GET", URL(std::string("/api/report/summary") + c.query));
    ASSERT_EQ(r.status, 200) << c.query;
    json::Value v = Body(r);
    EXPECT_EQ(v.at("windowDays").as_int64(), c.days) << c.query;
    EXPECT_EQ(v.at("totalDeploys").as_int64(), c.days == 365 ? 1 : 0) << c.query;
    auto csv = Call("GET", URL(std::string("/api/report/summary.csv") + c.query));
    EXPECT_EQ(csv.header.Get("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(csv.header.Get("Content-Disposition"), "attachment; filename=\"velmora-report.csv\"");
    EXPECT_TRUE(csv.body.starts_with("# Velmora report \xe2\x80\x94 " + std::to_string(c.days) +
                                     " day window"))
        << csv.body;
  }
}

TEST_F(Panel, DigestSendNow) {
  auto smtpd = smtp::testing::Smtpd::Start();
  ASSERT_TRUE(smtpd) << smtpd.error().message();
  AuditCapture audits;
  WriteConfig(R"({"reports": {"digest": {"windowDays": 7, "from": "panel@example.org",
                  "to": ["ops@example.org"]}}})");
  auto bad = Call("POST", URL("/api/report/digest/send"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"digest needs smtpHost, from, and at least one recipient\"}\n");
  auto entries = audits.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Result, "error: digest needs smtpHost, from, and at least one recipient");

  WriteConfig(R"({"reports": {"digest": {"windowDays": 7, "from": "panel@example.org",
                  "to": ["ops@example.org"], "smtpHost": "127.0.0.1:)" +
              std::to_string((*smtpd)->plain_port()) + R"("}}})");
  auto r = Call("POST", URL("/api/report/digest/send"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"sent":true})");
  auto mails = (*smtpd)->Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find(
                monitor::subjectField("[velmora] 7-day summary \xe2\x80\x94 0 deploys, 0.0% SLA")),
            std::string::npos)
      << mails[0];
  EXPECT_NE(mails[0].find("Deployments: 0"), std::string::npos) << mails[0];
  entries = audits.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "report.digest.send");
  EXPECT_EQ(entries[0].Result, "ok");
  EXPECT_EQ(Call("GET", URL("/api/report/digest/send")).status, 405);

  // A server address without a port fails in the SMTP client, answered as 400.
  WriteConfig(R"({"reports": {"digest": {"from": "panel@example.org", "to": ["ops@example.org"],
                  "smtpHost": "127.0.0.1"}}})");
  auto no_port = Call("POST", URL("/api/report/digest/send"));
  EXPECT_EQ(no_port.status, 400);
  EXPECT_NE(no_port.body.find("127.0.0.1"), std::string::npos) << no_port.body;
}

TEST_F(Panel, DigestScheduleStartsOnlyWhenOnWithACron) {
  vl::testing::LogCapture logs;
  WriteConfig(R"({"reports": {"digest": {"enabled": true, "cron": ""}}})");
  StartDigestScheduler(*deps_.wiring);
  WriteConfig(R"({"reports": {"digest": {"enabled": false, "cron": "@daily"}}})");
  StartDigestScheduler(*deps_.wiring);
  EXPECT_EQ(logs.Messages(), "");
  WriteConfig(R"({"reports": {"digest": {"enabled": true, "cron": "@often"}}})");
  StartDigestScheduler(*deps_.wiring);
  EXPECT_EQ(logs.Messages(),
            "report digest: bad cron \"@often\": unrecognized descriptor: @often\n");
  WriteConfig(R"({"reports": {"digest": {"enabled": true, "cron": "@yearly"}}})");
  StartDigestScheduler(*deps_.wiring);
  EXPECT_NE(logs.Messages().find("Report digest scheduled: @yearly\n"), std::string::npos);
  WriteConfig(R"({"reports": {"digest": {"enabled": false}}})");
  StartDigestScheduler(*deps_.wiring);  // the schedule started above is stopped
}

TEST_F(Panel, AccessReviewSingleHost) {
  auto sec = api::core::testing::EnableTokenAuth(wd_.File("config/users.json"),
                                                 wd_.File("config/tokens.json"));
  ASSERT_TRUE(sec->Users->Set("aaa", "pw-aa-12345678", auth::Role::kAdmin));
  ASSERT_TRUE(sec->Users->Set("qa-user", "pw-qa-12345678", auth::Role::kViewer));
  ASSERT_TRUE(sec->Users->SetPersona("qa-user", auth::Persona("qa")));
  auto admin = sec->Tokens->Create("zz", auth::Role::kAdmin, {}, Duration::zero());
  auto scoped = sec->Tokens->Create("scoped", auth::Role::kViewer, {"prod", "stage"}, 24h);
  ASSERT_TRUE(admin && scoped);
  AuditCapture audits;
  auto r = Call("GET", URL("/api/report/access"), "", "Bearer " + admin->secret);
  ASSERT_EQ(r.status, 200) << r.body;
  auto entries = audits.Take();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].Action, "report.access");
  EXPECT_EQ(entries[0].User, "token:zz");
  json::Value v = Body(r);
  const auto& grants = v.at("grants").as_array();
  ASSERT_EQ(grants.size(), 4u);
  EXPECT_EQ(grants[0].at("principal"), "aaa");
  EXPECT_FALSE(grants[0].as_object().contains("detail"));
  EXPECT_EQ(grants[1].at("detail"), "persona qa");
  EXPECT_EQ(grants[2].at("kind"), "token");

  auto csv = Call("GET", URL("/api/report/access.csv"), "", "Bearer " + admin->secret);
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.header.Get("Content-Disposition"),
            "attachment; filename=\"velmora-access-review.csv\"");
  auto lines = Split(csv.body, "\n");
  ASSERT_GE(lines.size(), 6u);
  EXPECT_TRUE(lines[0].starts_with("# Access review \xe2\x80\x94 generated "));
  EXPECT_EQ(lines[1], "principal,kind,role,environments,detail");
  EXPECT_TRUE(lines[2].starts_with("scoped,token,viewer,prod;stage,expires ")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("zz,token,admin,*,")) << lines[3];
  EXPECT_EQ(lines[4], "aaa,user,admin,*,");
  EXPECT_EQ(audits.Take()[0].Action, "report.access.export");

  auto viewer = sec->Tokens->Create("v", auth::Role::kViewer, {}, Duration::zero());
  EXPECT_EQ(Call("GET", URL("/api/report/access"), "", "Bearer " + viewer->secret).status, 403);
}

// ---- Workspace mode -------------------------------------------------------------------------

TEST(SafeFileName, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"3f2a-9b_c", "3f2a-9b_c"}, {"a.b", "a_b"}, {"../x/y", "___x_y"}, {"caf\xc3\xa9", "caf__"}};
  for (auto [in, want] : cases) EXPECT_EQ(safeFileName(in), want) << in;
}

// A workspace's documents in memory.
// Like a database-backed workspace store, it gives up on a read whose context has ended.
class MemoryStore : public cfgstore::Store {
 public:
  std::string ETag(const Context&, std::string_view) override { return ""; }
  Result<std::string> Read(const Context& ctx, std::string_view name) override {
    if (auto err = ctx.Err()) {
      ended_reads++;
      return Fail(*err);
    }
    std::lock_guard lock(mu_);
    auto it = docs_.find(std::string(name));
    if (it == docs_.end()) return Fail(cfgstore::ErrNotFound());
    return it->second;
  }
  Result<void> Write(const Context&, std::string_view name, std::string_view data) override {
    std::lock_guard lock(mu_);
    docs_[std::string(name)] = std::string(data);
    return Ok();
  }
  std::atomic<int> ended_reads = 0;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> docs_;
};

class Workspaces : public ::testing::Test {
 protected:
  void SetUp() override { api::core::SetSaaSMode(true); }
  void TearDown() override { registry_.reset(); }
  std::shared_ptr<MemoryStore> StoreFor(const std::string& id) {
    auto& s = stores_[id];
    if (!s) s = std::make_shared<MemoryStore>();
    return s;
  }
  MonitorRegistry& Registry() {
    if (!registry_) {
      registry_ =
          std::make_unique<MonitorRegistry>(*deps_.wiring, dir_.File("monitors"),
                                            [this](const std::string& id) { return StoreFor(id); });
    }
    return *registry_;
  }

  GateScope gate_;
  Deps deps_;
  vl::testing::TempDir dir_{"vl-workspaces"};
  std::map<std::string, std::shared_ptr<MemoryStore>> stores_;
  std::unique_ptr<MonitorRegistry> registry_;
};

TEST_F(Workspaces, RegistryStartsSyncsAndCloses) {
  auto a = Registry().Get("ws.a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Registry().Get("ws.a"), a);
  EXPECT_TRUE(FileExists(dir_.File("monitors/ws_a.jsonl")));
  Registry().Sync({"b", "b", "ws.a"});
  EXPECT_EQ(Registry().Running(), 2u);
  EXPECT_EQ(Registry().Get("ws.a"), a);
  Registry().Sync({"b"});
  EXPECT_EQ(Registry().Running(), 1u);
  Registry().Sync({});
  EXPECT_EQ(Registry().Running(), 0u);
  // A set that cannot be built is logged and not remembered.
  ASSERT_TRUE(WriteFile(dir_.File("blocked"), "x"));
  MonitorRegistry broken(*deps_.wiring, dir_.File("blocked/monitors"),
                         [this](const std::string& id) { return StoreFor(id); });
  vl::testing::LogCapture logs;
  EXPECT_EQ(broken.Get("c"), nullptr);
  EXPECT_NE(logs.Messages().find("monitor: could not start for tenant c: "), std::string::npos);
  EXPECT_EQ(broken.Running(), 0u);
}

TEST_F(Workspaces, MonitorOfInBothModes) {
  SetWorkspaceMonitors(*deps_.wiring, [this](const std::string& id) { return Registry().Get(id); });
  auto bare = http::NewRequest("GET", "/api/monitor/status");
  EXPECT_FALSE(MonitorOf(*deps_.wiring, *bare));
  api::core::RequestWithTenant(*bare, api::core::Tenant{"t1", "acme", ""});
  auto set = MonitorOf(*deps_.wiring, *bare);
  ASSERT_TRUE(set);
  EXPECT_NE(set->Notifier, nullptr);
  EXPECT_EQ(Registry().Running(), 1u);

  Wiring none;
  api::core::SetSaaSMode(false);
  auto plain = http::NewRequest("GET", "/");
  EXPECT_FALSE(MonitorOf(none, *plain));  // the single-host history could not be opened
}

TEST_F(Workspaces, InternalAddressesAreRefusedUnlessAllowed) {
  monitor::testing::ChannelFakes fakes;
  auto store = StoreFor("w1");
  ASSERT_TRUE(store->Write(Context::Background(), "config.json",
                           R"({"monitoring": {"enabled": true, "targets": [
                               {"name": "local", "url": "http://127.0.0.1:1/"},
                               {"name": "tcp", "url": "127.0.0.1:1", "type": "tcp"}],
                             "alerts": {"enabled": true, "channels": [
                               {"type": "webhook", "url": ")" +
                               fakes.URL("/hook") + R"("}]}}})"));
  auto set = NewWorkspaceMonitor(*deps_.wiring, "w1", store, dir_.File("monitors"));
  ASSERT_TRUE(set) << set.error().message();
  vl::testing::LogCapture logs;
  auto results = (*set)->Checker->RunOnce((*set)->Config());
  // The workspace's events are logged with its id (two failures open the incident).
  (*set)->Checker->RunOnce((*set)->Config());
  EXPECT_NE(logs.Messages().find("monitor[w1]: down local: DOWN: local"), std::string::npos)
      << logs.Messages();
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    EXPECT_FALSE(r.Up);
    EXPECT_NE(r.Error.find("this address is not reachable from workspace mode"), std::string::npos)
        << r.Error;
  }
  // The workspace's alerts reach only public addresses too.
  monitor::Event test{.Type = "test", .Message = "hello"};
  (*set)->Notifier->SendNow(test);
  EXPECT_TRUE(fakes.Posts().empty());

  vl::testing::ScopedEnv allow("VL_ALLOW_INTERNAL_EGRESS", "true");
  for (const auto& r : (*set)->Checker->RunOnce((*set)->Config())) {
    EXPECT_EQ(r.Error.find("not reachable from workspace mode"), std::string::npos) << r.Error;
  }
  (*set)->Notifier->SendNow(test);
  EXPECT_EQ(fakes.Posts().size(), 1u);
  (*set)->Close();
}

TEST_F(Workspaces, DisabledMonitoringSeesAlertsOff) {
  monitor::testing::ChannelFakes fakes;
  auto store = StoreFor("w2");
  ASSERT_TRUE(store->Write(Context::Background(), "config.json",
                           R"({"monitoring": {"enabled": false, "alerts": {"enabled": true,
                             "channels": [{"type": "webhook", "url": ")" +
                               fakes.URL("/hook") + R"("}]}}})"));
  vl::testing::ScopedEnv allow("VL_ALLOW_INTERNAL_EGRESS", "true");
  auto set = NewWorkspaceMonitor(*deps_.wiring, "w2", store, dir_.File("monitors"));
  ASSERT_TRUE(set);
  (*set)->Notifier->SendNow(monitor::Event{.Type = "test", .Message = "hello"});
  EXPECT_TRUE(fakes.Posts().empty());
  (*set)->Close();
}

TEST_F(Workspaces, RoutesThatDoNotExistThere) {
  http::ServeMux mux;
  RegisterMonitorRoutes(mux, deps_);
  RegisterReportRoutes(mux, deps_);
  LiveServer server([&](http::ResponseWriter& w, http::Request& r) { mux.Serve(w, r); });
  for (const char* path : {"/api/monitor/test-alert", "/api/monitor/metric-alert"}) {
    for (const char* method : {"POST", "GET"}) {
      auto r = Call(method, server.URL(path), "{}");
      EXPECT_EQ(r.status, 501) << path << method;
      EXPECT_EQ(r.body, "{\"error\":\"sending alerts is not available in workspace mode\"}\n");
    }
  }
  auto m = Call("GET", server.URL("/metrics"));
  EXPECT_EQ(m.status, 401);
  EXPECT_EQ(m.body, "{\"error\":\"set VL_METRICS_TOKEN to scrape this panel's metrics\"}\n");
  EXPECT_NE(Call("POST", server.URL("/api/report/digest/send")).status, 200);
}

TEST_F(Workspaces, AProbeForAnEndedRequestStopsAtTheWorkspaceStore) {
  auto store = StoreFor("t1");
  ASSERT_TRUE(store->Write(Context::Background(), "environments.json",
                           R"([{"id": "box", "type": "linux", "host": "h"}])"));
  struct Factory {
    explicit Factory(api::core::TenantConfigFactory f) { api::core::SetTenantConfig(std::move(f)); }
    ~Factory() { api::core::SetTenantConfig(nullptr); }
  } factory(
      [this](const std::string& id) -> std::shared_ptr<cfgstore::Store> { return StoreFor(id); });
  http::ServeMux mux;
  RegisterMonitorRoutes(mux, deps_);
  // The request has ended (its caller went away) before its handler reads the store.
  LiveServer server([&](http::ResponseWriter& w, http::Request& r) {
    api::core::RequestWithTenant(r, api::core::Tenant{"t1", "acme", ""});
    auto [ended, cancel] = Context::WithCancel(r.ctx);
    cancel();
    r.ctx = ended;
    mux.Serve(w, r);
  });
  auto r = Call("POST", server.URL("/api/monitor/probe"), R"({"url": "http://h/", "env": "box"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("error":"context canceled")"), std::string::npos) << r.body;
  EXPECT_EQ(store->ended_reads.load(), 1);
}

TEST_F(Workspaces, AccessReviewNotesFailedListings) {
  SetWorkspaceMembers(
      *deps_.wiring,
      [](const Context&, const std::string&) -> Result<std::vector<WorkspaceMember>> {
        return Fail("control plane unavailable");
      });
  SetWorkspaceTokenAdmin(
      *deps_.wiring,
      [](const Context&, const std::string& id) -> Result<std::vector<WorkspaceToken>> {
        EXPECT_EQ(id, "t1");
        return std::vector<WorkspaceToken>{
            {"deploy-bot", "operator", {"prod"}, std::nullopt, std::nullopt}};
      });
  auto req = http::NewRequest("GET", "/api/report/access");
  json::Value without = JsonEncode(buildAccessMatrix(deps_, *req));  // no workspace on the request
  EXPECT_TRUE(without.at("grants").is_null());
  EXPECT_EQ(without.as_object().size(), 2u);
  api::core::RequestWithTenant(*req, api::core::Tenant{"t1", "acme", ""});
  vl::testing::LogCapture logs;
  auto m = buildAccessMatrix(deps_, *req);
  ASSERT_EQ(m.Grants.size(), 1u);
  EXPECT_EQ(m.Grants[0].Principal, "deploy-bot");
  ASSERT_EQ(m.Incomplete.size(), 1u);
  EXPECT_EQ(m.Incomplete[0], "the workspace's members could not be listed");
  EXPECT_NE(
      logs.Messages().find("access review: listing members of acme: control plane unavailable"),
      std::string::npos);
  auto lines = Split(m.CSV(), "\n");
  EXPECT_TRUE(lines[0].starts_with("# Access review"));
  EXPECT_EQ(lines[1], "# INCOMPLETE: the workspace's members could not be listed");

  SetWorkspaceMembers(
      *deps_.wiring,
      [](const Context&, const std::string&) -> Result<std::vector<WorkspaceMember>> {
        return std::vector<WorkspaceMember>{{"ann@x",
                                             "admin",
                                             true,
                                             "dba",
                                             {{"prod", "viewer"}, {"stage", "operator"}},
                                             "suspended"},
                                            {"bob@x", "viewer", false, "", {}, "active"}};
      });
  m = buildAccessMatrix(deps_, *req);
  ASSERT_EQ(m.Grants.size(), 3u);
  EXPECT_EQ(m.Grants[0].Detail,
            "suspended; 2FA enabled; persona dba; lowered on prod viewer, stage operator");
  EXPECT_EQ(m.Grants[1].Detail, "no second factor");
  EXPECT_TRUE(m.Incomplete.empty());
}

}  // namespace
}  // namespace vl::modules::monitoring
