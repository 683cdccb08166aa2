// The /api/loadtest/ routes through the request gate, with native runs against nginx on
// loopback.
#include "api/modules/load_tests/service.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/modules/load_tests/common.h"
#include "api/modules/load_tests/routes_fixture_test.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/testing/scoped_env.h"
#include "monitor/nginx_fixture.h"
#include "ssh/testing/sshd_fixture.h"

namespace vl::modules::load_tests {
namespace {

using testfix::Panel;

TEST(RunNames, SafeNamesAndIDs) {
  std::vector<std::pair<std::string, std::string>> names = {
      {"Load test (EU)", "Load_test__EU"},
      {"...", "suite"},
      {"#$%", "suite"},
      {"_a_", "a"},
      {"aä-b", "a__b"},
      {std::string(70, 'x'), std::string(60, 'x')},
      {"v1.2_x", "v1.2_x"},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(safeRunName(in), want) << in;
  std::vector<std::pair<std::string, bool>> ids = {
      {"load-20250314-091502047", true},
      {"x.JMX-1", true},
      {"", false},
      {"...", false},
      {"a..b", false},
      {"a/b", false},
      {std::string(121, 'a'), false},
      {"a b", false},
  };
  for (const auto& [id, ok] : ids) EXPECT_EQ(validRunID(id), ok) << id;
}

class Service : public Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    auto n = monitor::testing::Nginx::Start();
    ASSERT_TRUE(n) << n.error().message();
    nginx_ = std::move(*n);
  }
  std::string Suite(const std::string& name, const std::string& load = R"({"users":2,"loops":3})",
                    const std::string& extra = "") {
    return Sprintf(R"({"name":%q,"baseUrl":%q,"variables":{"path":"/200"},)"
                   R"("steps":[{"name":"home","url":"${path}"}],"load":%s%s})",
                   name, nginx_->URL(""), load, extra);
  }
  std::string Wait(const std::string& id) {
    deps_.registry->waitIdle();
    return deps_.registry->Find("", id)->Status;
  }
  std::unique_ptr<monitor::testing::Nginx> nginx_;
};

TEST_F(Service, MethodsOfEveryRoute) {
  struct Case {
    std::string method, path, allow;
  };
  std::vector<Case> cases = {
      {"PUT", "/api/loadtest/suites", "GET, POST"}, {"GET", "/api/loadtest/run", "POST"},
      {"POST", "/api/loadtest/result", "GET"},      {"POST", "/api/loadtest/live", "GET"},
      {"GET", "/api/loadtest/import", "POST"},      {"PUT", "/api/loadtest/baseline", "GET, POST"},
      {"POST", "/api/loadtest/compare", "GET"},     {"POST", "/api/loadtest/trend", "GET"},
      {"POST", "/api/loadtest/export", "GET"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, "{}", "admin");
    EXPECT_EQ(r.status, 405) << c.path;
    EXPECT_EQ(r.header.Get("Allow"), c.allow) << c.path;
    EXPECT_EQ(r.error(), "method " + c.method + " not allowed") << c.path;
    EXPECT_EQ(Call("GET", c.path, "", "devops").status, 403) << c.path;
  }
  EXPECT_EQ(Call("POST", "/api/loadtest/import", "{}", "viewer").status, 403);
}

TEST_F(Service, SuitesRoute) {
  auto empty = Call("GET", "/api/loadtest/suites", "", "viewer");
  EXPECT_EQ(empty.body, "[]");
  EXPECT_EQ(empty.header.Get("Content-Type"), "application/json");
  struct Case {
    std::string body, who;
    int status;
    std::string error;
  };
  std::vector<Case> cases = {
      {"[]", "viewer", 403, "editing load-test suites requires operator role"},
      {"{}", "operator", 400, ""},
      // A null would decode as no suites and wipe them all.
      {"null", "operator", 400,
       "suites must be a JSON array of {name, baseUrl, steps, load} objects: got null"},
      {"[" + Suite("a") + "," + Suite("a") + "]", "operator", 400,
       "two suites are both named \"a\" — names are how a suite is chosen, so they have to be "
       "unique"},
      {R"([{"name":"b","steps":[]}])", "operator", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/loadtest/suites", c.body, c.who);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_TRUE(
      Call("POST", "/api/loadtest/suites", "{}", "operator")
          .error()
          .starts_with("suites must be a JSON array of {name, baseUrl, steps, load} objects: "));
  EXPECT_TRUE(Call("POST", "/api/loadtest/suites", R"([{"name":"b","steps":[]}])", "operator")
                  .error()
                  .starts_with("suite 1 (\"b\"): "));
  auto bad = Call("DELETE", "/api/loadtest/suites");
  EXPECT_EQ(bad.status, 405);
  EXPECT_EQ(bad.header.Get("Allow"), "GET, POST");
  EXPECT_FALSE(FileExists("config/loadtest-suites.json"));

  auto saved = Call("POST", "/api/loadtest/suites", "[" + Suite("a") + "]", "operator");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "{\"status\":\"ok\",\"count\":1}\n");
  auto audits = audit_.Take();
  EXPECT_EQ(audits.back().Action, "loadtest.suites.save");
  EXPECT_EQ(audits.back().Target, "config/loadtest-suites.json");
  EXPECT_EQ(audits.back().Detail, "1 suite(s)");
}

TEST_F(Service, SecretsAreMaskedAndKeptOnResave) {
  std::string suite = Sprintf(
      R"([{"name":"s","baseUrl":%q,"variables":{"apiToken":"tok-123","region":"eu"},)"
      R"("headers":[{"name":"X-Api-Key","value":"k-1"},{"name":"Accept","value":"*/*"}],)"
      R"("steps":[{"name":"a","url":"/200","headers":[{"name":"Authorization","value":"Bearer abc"}]}],)"
      R"("load":{"users":1,"loops":1}}])",
      nginx_->URL(""));
  ASSERT_EQ(Call("POST", "/api/loadtest/suites", suite, "operator").status, 200);
  auto viewer = Call("GET", "/api/loadtest/suites", "", "viewer");
  EXPECT_EQ(viewer.body.find("tok-123"), std::string::npos) << viewer.body;
  EXPECT_EQ(viewer.body.find("Bearer abc"), std::string::npos);
  EXPECT_EQ(viewer.body.find("k-1"), std::string::npos);
  EXPECT_NE(viewer.body.find("\"eu\""), std::string::npos);
  EXPECT_NE(viewer.body.find("*/*"), std::string::npos);
  EXPECT_NE(viewer.body.find("****"), std::string::npos);
  // An editor saves what it was shown: the masks keep the stored values.
  ASSERT_EQ(Call("POST", "/api/loadtest/suites", viewer.body, "operator").status, 200);
  std::string stored = *ReadFile("config/loadtest-suites.json");
  EXPECT_NE(stored.find("tok-123"), std::string::npos);
  EXPECT_NE(stored.find("Bearer abc"), std::string::npos);
  EXPECT_NE(stored.find("k-1"), std::string::npos);
}

TEST_F(Service, RunRouteRefusals) {
  ASSERT_EQ(Call("POST", "/api/loadtest/suites", "[" + Suite("a") + "]", "operator").status, 200);
  struct Case {
    std::string body, who;
    int status;
    std::string error;
  };
  std::vector<Case> cases = {
      {"nope", "operator", 400, "invalid request body"},
      {R"({"suite":"  "})", "operator", 400, "name a saved suite or send one inline"},
      {R"({"suite":"b"})", "operator", 400, "no saved suite named \"b\""},
      {R"({"suite":" a"})", "operator", 400, "no saved suite named \" a\""},
      {R"({"suite":"a"})", "viewer", 403, ""},
      {R"({"suite":"a"})", "devops", 403, "this action is not included in your persona"},
      {R"({"inline":{"name":"x","steps":[]}})", "operator", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/loadtest/run", c.body, c.who);
    EXPECT_EQ(r.status, c.status) << c.body << " " << c.who << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(Call("GET", "/api/loadtest/run").header.Get("Allow"), "POST");
  for (int i = 0; i < 4; i++) {
    auto rec = std::make_shared<jmeterRun>();
    rec->Scope = i % 2 ? "other" : "";
    rec->ID = "held-" + std::to_string(i);
    rec->Status = "running";
    deps_.registry->addForTest(rec);
  }
  auto busy = Call("POST", "/api/loadtest/run", R"({"suite":"a"})", "operator");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.error(), "4 load test(s) are already running (the limit is 4)");
  deps_.registry->MarkStopped("", "");
  deps_.registry->MarkStopped("other", "");

  auto res = Call("GET", "/api/loadtest/result?run=a/b", "", "viewer");
  EXPECT_EQ(res.error(), "name the run: ?run=<run id>, as /api/loadtest/run returned it");
  EXPECT_EQ(Call("GET", "/api/loadtest/result?run=none-1", "", "viewer").error(),
            "no run \"none-1\"");
  EXPECT_EQ(Call("GET", "/api/loadtest/live?run=..", "", "viewer").error(), "not a run id");
  EXPECT_EQ(Call("GET", "/api/loadtest/live?run=held-0", "", "viewer").error(),
            "run \"held-0\" is not a built-in run this panel is holding");
  EXPECT_EQ(Call("GET", "/api/loadtest/live?run=held-1", "", "viewer").error(),
            "run \"held-1\" is not a built-in run this panel is holding");
}

TEST_F(Service, NativeRunOnNginx) {
  auto r = Call("POST", "/api/loadtest/run",
                R"({"inline":)" +
                    Suite("Load test (EU)", R"({"users":2,"loops":3})",
                          R"(,"criteria":[{"metric":"errorPct","max":1}])") +
                    "}",
                "operator");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = r.str("run_id");
  EXPECT_EQ(id, "Load_test__EU-20250314-091502047");
  EXPECT_EQ(r.json.at("engine"), "native");
  EXPECT_EQ(r.json.at("expectedSamples"), 6);
  auto live = Call("GET", "/api/loadtest/live?run=" + id, "", "viewer");
  EXPECT_EQ(live.status, 200) << live.body;
  EXPECT_EQ(live.header.Get("Cache-Control"), "no-store");
  EXPECT_TRUE(live.json.as_object().contains("activeUsers"));
  EXPECT_EQ(Wait(id), "completed");
  auto res = Call("GET", "/api/loadtest/result?run=" + id, "", "viewer");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json.at("status"), "completed");
  EXPECT_EQ(res.json.at("complete"), true);
  EXPECT_EQ(res.json.at("verdict"), "passed");
  EXPECT_EQ(res.json.at("summary").at("samples"), 6);
  EXPECT_EQ(res.json.at("summary").at("errors"), 0);
  EXPECT_EQ(res.json.at("criteria").as_array().size(), 1u);
  EXPECT_EQ(res.str("report"), "/api/jmeter/report-files/" + id + "/report/index.html");
  EXPECT_EQ(res.str("junit"), "/api/jmeter/report-files/" + id + "/report/junit.xml");
  EXPECT_TRUE(ReadFile("tests/jmeter/results/" + id + "/console.log")
                  ->ends_with("\n--- RUN COMPLETED SUCCESSFULLY ---\n"));
  auto audits = audit_.Take();
  bool audited = false;
  for (const auto& e : audits) {
    if (e.Action != "loadtest.run") continue;
    audited = true;
    EXPECT_EQ(e.Detail, Sprintf("suite=\"Load test (EU)\" base=%s users=2 rampup=0s loops=3 "
                                "duration=0s steps=1 trigger=manual",
                                nginx_->URL("")));
  }
  EXPECT_TRUE(audited);
  // The same start in the same millisecond gets a folder of its own.
  auto again = Call("POST", "/api/loadtest/run", R"({"inline":)" + Suite("Load test (EU)") + "}",
                    "operator");
  EXPECT_EQ(again.str("run_id"), "Load_test__EU-20250314-091502048");
  Wait(again.str("run_id"));

  // Trimmed from the registry, the run is still found on disk.
  deps_.registry->ClearEnded("");
  auto from_disk = Call("GET", "/api/loadtest/result?run=" + id, "", "viewer");
  EXPECT_EQ(from_disk.json.at("engine"), "native");
  EXPECT_EQ(from_disk.json.at("status"), "completed");
  ASSERT_TRUE(MkdirAll("tests/jmeter/results/bare-1"));
  EXPECT_EQ(Call("GET", "/api/loadtest/result?run=bare-1", "", "viewer").json.at("status"),
            "unknown");
  EXPECT_EQ(Call("GET", "/api/loadtest/live?run=" + id, "", "viewer").status, 404);
}

// A run's virtual users connect with the reach it was started with: without the reach of this
// machine, or with none, every sample to the loopback target fails before it connects.
TEST_F(Service, ARunReachesThisMachineOnlyWithItsReach) {
  loadgen::Suite suite;
  auto doc = json::Parse(Suite("reach", R"({"users":1,"loops":2})"));
  ASSERT_TRUE(doc && json::FromValue(*doc, suite));
  const Deps d = filled(deps_);
  struct Case {
    const char* what;
    Context reach;
    int64_t errors;
  } cases[] = {
      {"no reach", Context::Background(), 2},
      {"held off this machine", Context::WithReach(Context::Background(), false), 2},
      {"the panel's own", Context::SystemReach(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto started =
        startLoadRun(d, {.Scope = "", .Suite = suite, .Trigger = "manual", .Reach = c.reach});
    ASSERT_TRUE(started) << started.error().message;
    const std::string id = (*started)->ID;
    EXPECT_EQ(Wait(id), "completed");
    auto res = Call("GET", "/api/loadtest/result?run=" + id, "", "viewer");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.json.at("summary").at("samples"), 2);
    EXPECT_EQ(res.json.at("summary").at("errors"), c.errors) << res.body;
  }
}

TEST_F(Service, OverrideAndVariables) {
  ASSERT_EQ(Call("POST", "/api/loadtest/suites",
                 "[" + Suite("saved", R"({"users":3,"loops":2,"rampUpSec":1})") + "]", "operator")
                .status,
            200);
  // The override replaces the whole load; the request's variable wins over the suite's.
  auto r =
      Call("POST", "/api/loadtest/run",
           R"({"suite":"saved","override":{"users":1},"variables":{"path":"/404"}})", "operator");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = r.str("run_id");
  Wait(id);
  auto run = deps_.registry->Find("", id);
  EXPECT_EQ(run->Threads, 1);
  EXPECT_EQ(run->RampUp, 0);
  auto res = Call("GET", "/api/loadtest/result?run=" + id, "", "viewer");
  EXPECT_EQ(res.json.at("summary").at("samples"), res.json.at("summary").at("errors"));
  EXPECT_NE(*ReadFile("config/loadtest-suites.json"), "");
  EXPECT_NE(ReadFile("config/loadtest-suites.json")->find("/200"), std::string::npos);
}

TEST_F(Service, StopANativeRun) {
  auto r =
      Call("POST", "/api/loadtest/run",
           R"({"inline":)" + Suite("long", R"({"users":1,"durationSec":120})") + "}", "operator");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = r.str("run_id");
  EXPECT_EQ(r.json.at("expectedSamples"), 0);
  auto stopped = Call("POST", "/api/jmeter/stop", R"({"id":")" + id + R"("})", "operator");
  EXPECT_EQ(stopped.json.at("stopped"), 1);
  EXPECT_EQ(Wait(id), "stopped");
  EXPECT_TRUE(ReadFile("tests/jmeter/results/" + id + "/console.log")
                  ->ends_with("\n--- RUN STOPPED BY USER ---\n"));
  auto res = Call("GET", "/api/loadtest/result?run=" + id, "", "viewer");
  EXPECT_EQ(res.json.at("status"), "stopped");
  EXPECT_EQ(res.json.at("complete"), false);
  auto status = Call("GET", "/api/jmeter/status", "", "viewer");
  EXPECT_EQ(status.json.at("runs").at(0).at("engine"), "native");
  EXPECT_EQ(status.json.at("runs").at(0).at("progress").at("message"), "RUN STOPPED BY USER");
}

TEST_F(Service, MonitoredHostOverSSH) {
  VL_SKIP_WITHOUT_TEST_USER();
  ASSERT_TRUE(ssh::testing::EnsureTestUser());
  auto sshd = ssh::testing::Sshd::Start();
  ASSERT_TRUE(sshd) << sshd.error().message();
  vl::testing::ScopedEnv known("VL_KNOWN_HOSTS", (*sshd)->dir() + "/known_hosts");
  vl::testing::ScopedEnv no_key("VL_CRED_KEY", nullptr);
  auto key = (*sshd)->AddKey("id_env");
  ASSERT_TRUE(key) << key.error().message();
  ASSERT_TRUE(WriteFile("config/environments.json",
                        Sprintf(R"([{"id":"box","type":"","host":%q,"port":%d,"username":%q,)"
                                R"("targetKey":%q}])",
                                (*sshd)->host(), (*sshd)->port(), ssh::testing::kTestUser, *key)));
  auto r = Call("POST", "/api/loadtest/run",
                R"({"inline":)" +
                    Suite("watched", R"({"users":1,"durationSec":3})",
                          R"(,"monitor":{"environment":"box","intervalSec":1})") +
                    "}",
                "operator");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = r.str("run_id");
  EXPECT_EQ(Wait(id), "completed");
  auto st = json::Parse(*ReadFile("tests/jmeter/results/" + id + "/report/statistics.json"));
  ASSERT_TRUE(st);
  const auto& target = st->at("target");
  EXPECT_EQ(target.at("environment"), "box");
  ASSERT_FALSE(target.at("points").as_array().empty()) << json::Write(target);
  const auto& p = target.at("points").at(0);
  EXPECT_TRUE(p.as_object().contains("cpu")) << json::Write(p);
  EXPECT_TRUE(p.as_object().contains("mem")) << json::Write(p);
  EXPECT_TRUE(p.as_object().contains("load")) << json::Write(p);
}

TEST_F(Service, MonitorNeedsTheEnvironment) {
  // The run itself is on this machine, which the token reaches; the watched host is not.
  auto made = sec_->Tokens->Create("box-here", auth::Role::kAdmin, {"box", "local"}, Duration(0));
  ASSERT_TRUE(made);
  tokens_["box-here"] = made->secret;
  auto r = Call("POST", "/api/loadtest/run",
                R"({"inline":)" +
                    Suite("watched", R"({"users":1,"loops":1})",
                          R"(,"monitor":{"environment":"other","intervalSec":1})") +
                    "}",
                "box-here");
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.error(), "this token is not scoped to environment other");
  EXPECT_TRUE(deps_.registry->Snapshot("").empty());
}

TEST_F(Service, MonitorRefusedInWorkspaceMode) {
  ASSERT_TRUE(WriteFile("config/environments.json",
                        R"([{"id":"self","type":"linux","host":"localhost"}])"));
  api::core::InitSecurity(nullptr);
  api::core::SetSaaSMode(true);
  auto r = Call("POST", "/api/loadtest/run",
                R"({"inline":)" +
                    Suite("self", R"({"users":1,"loops":1})",
                          R"(,"monitor":{"environment":"self","intervalSec":1})") +
                    "}",
                "");
  api::core::SetSaaSMode(false);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = r.str("run_id");
  Wait(id);
  auto st = json::Parse(*ReadFile("tests/jmeter/results/" + id + "/report/statistics.json"));
  ASSERT_TRUE(st);
  EXPECT_EQ(json::GetString(st->at("target"), "lastError"),
            "environments cannot target the panel host in workspace mode");
}

TEST_F(Service, HARImportLimit) {
  std::string har = R"({"log":{"entries":[{"startedDateTime":"2025-01-01T00:00:00Z","time":5,)"
                    R"("request":{"method":"GET","url":")" +
                    nginx_->URL("/200") +
                    R"(","headers":[]},"response":{"status":200,"headers":[],)"
                    R"("content":{"mimeType":"text/html"}}}]}})";
  auto small = Call("POST", "/api/loadtest/import?name=rec", har, "operator");
  ASSERT_EQ(small.status, 200) << small.body;
  EXPECT_EQ(small.json.at("suite").at("name"), "rec");
  EXPECT_TRUE(small.json.at("notes").is_array());
  EXPECT_EQ(audit_.Take().back().Action, "loadtest.import");
  EXPECT_EQ(Call("POST", "/api/loadtest/import?format=csv", har, "operator").error(),
            "format must be har");

  const size_t limit = 64u << 20;
  std::string exact = har + std::string(limit - har.size(), ' ');
  EXPECT_EQ(Call("POST", "/api/loadtest/import", exact, "operator").status, 200);
  auto over = Call("POST", "/api/loadtest/import", exact + " ", "operator");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.error(), "the recording is over 64 MB; export it without response bodies");
}

}  // namespace
}  // namespace vl::modules::load_tests
