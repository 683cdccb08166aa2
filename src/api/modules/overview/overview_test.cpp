// The metric routes through the real HTTP server, over histories written as JSON Lines first.
#include "api/modules/overview/overview.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "api/core/exec/envmetrics.h"
#include "api/core/gate/gate_test_support.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/testing/temp_dir.h"
#include "deploy/store.h"
#include "envmetrics/store.h"

namespace vl::modules::overview {
namespace {

using namespace std::chrono_literals;
using api::core::testing::GateScope;
using api::core::testing::LiveServer;

// The store's clock is set to this moment, so the windows do not move with the real time. The
// default 24 hours reach back to 13:00 the day before; the one old_metric sample is 49 hours old.
const Time kNow = ParseRFC3339("2025-03-01T13:00:00Z").value();

struct Reply {
  int status = 0;
  std::string body, type, cache, allow;
  json::Value json;
};

// Builds one history record by joining text. The names are not escaped, so they must be plain, and
// labels must already be a JSON object; an empty string leaves that field out.
std::string Line(std::string_view time, std::string_view env, std::string_view name, double v,
                 std::string_view labels = "") {
  std::string out = R"({"time":")" + std::string(time) + R"(","env":")" + std::string(env) +
                    R"(","action":"probe","name":")" + std::string(name) + "\"";
  if (!labels.empty()) out += R"(,"labels":)" + std::string(labels);
  return out + R"(,"value":)" + json::Write(json::Value(v)) + "}\n";
}

// Turns an offset from 08:00 into a timestamp on the test day: 250 gives 12:10. Offsets from 0 to
// 959 stay within that day.
std::string Clock(int minutes_after_eight) {
  int h = 8 + minutes_after_eight / 60, m = minutes_after_eight % 60;
  char buf[32];
  std::snprintf(buf, sizeof buf, "2025-03-01T%02d:%02d:00Z", h, m);
  return buf;
}

std::string DeployLine(std::string_view id, std::string_view time, std::string_view env,
                       std::string_view build, std::string_view tenant = "") {
  std::string out = R"({"id":")" + std::string(id) + R"(","time":")" + std::string(time) + "\"";
  if (!tenant.empty()) out += R"(,"tenant":")" + std::string(tenant) + "\"";
  return out + R"(,"envId":")" + std::string(env) + R"(","source":"jenkins","build":")" +
         std::string(build) + R"(","services":["api"],"user":"ci","result":"ok"})" + "\n";
}

class MetricRoutes : public ::testing::Test {
 protected:
  // Both files are written before their stores are opened, so the tests read history loaded from
  // disk and not samples added in memory.
  void SetUp() override {
    // Samples every ten minutes from 08:00; queue_depth steps from 10 to 20 at 12:00.
    std::string history;
    // Thirty samples: 24 at 10 up to 11:50, then 6 at 20 from 12:00 to 12:50.
    for (int m = 0; m < 5 * 60; m += 10) {
      history += Line(Clock(m), "prod", "queue_depth", m < 4 * 60 ? 10 : 20);
    }
    history += Line("2025-03-01T12:55:00Z", "prod", "disk_free_gb", 40.5, R"({"mount":"/data"})");
    history += Line("2025-03-01T12:56:00Z", "prod", "disk_free_gb", 7.25, R"({"mount":"/"})");
    history += Line("2025-03-01T12:30:00Z", "dev", "queue_depth", 3);
    history += Line("2025-02-27T12:00:00Z", "dev", "old_metric", 1);  // before 24 h
    // The line that is no JSON must not keep the store from opening or hide the samples after it.
    history += Line("2025-03-01T12:59:00Z", "dev", "broken", 0) + "not a sample\n";
    // Nine label sets, one more than the insight route shows.
    for (int i = 0; i < 9; i++) {
      history += Line("2025-03-01T12:00:00Z", "prod", "per_host", i,
                      R"({"host":"h)" + std::to_string(i) + "\"}");
    }
    ASSERT_TRUE(MkdirAll(dir_.File("logs")));
    ASSERT_TRUE(WriteFile(dir_.File("logs/env_metrics.jsonl"), history, 0600));

    // The records probe the edges of the window before the 12:00 change: b-early falls exactly on
    // its start at 10:50, b-out a second before it, and b-after a second past the change. b-late
    // comes first in the file although it is later than b-early, so the route has to sort.
    std::string deploys =
        DeployLine("00000000000000a1", "2025-03-01T11:58:40Z", "prod", "b-late") +
        DeployLine("00000000000000a2", "2025-03-01T10:50:00Z", "prod", "b-early") +
        DeployLine("00000000000000a3", "2025-03-01T10:49:59Z", "prod", "b-out") +
        DeployLine("00000000000000a4", "2025-03-01T12:00:01Z", "prod", "b-after") +
        DeployLine("00000000000000a5", "2025-03-01T11:30:00Z", "dev", "b-dev") +
        DeployLine("00000000000000a6", "2025-03-01T11:00:00Z", "prod", "b-ws", "acme");
    ASSERT_TRUE(WriteFile(dir_.File("logs/deploy_history.jsonl"), deploys, 0600));

    auto opened = envmetrics::NewStore(dir_.File("logs/env_metrics.jsonl"), 0s, 0,
                                       envmetrics::StoreOptions{&clock_, nullptr, nullptr});
    ASSERT_FALSE(opened.error) << opened.error->message();
    store_ = opened.store;
    reading_ = store_;
    auto deploy_store = deploy::Store::Open(dir_.File("logs/deploy_history.jsonl"));
    ASSERT_TRUE(deploy_store) << deploy_store.error().message();
    deploy::InitDeploy(*deploy_store);

    // The routes ask for reading_ at each request, so a test can swap the store or set it to null
    // between calls.
    RegisterEnvMetricsRoutes(mux_, EnvMetricsDeps{[this] { return reading_; }});
    RegisterHostMetricsRoutes(mux_);
  }
  // The deploy history is installed for the whole process; left in place, it would reach the next
  // test.
  void TearDown() override { deploy::InitDeploy(nullptr); }

  // Sends one real request to the live server. A transport failure is recorded and returns a reply
  // with status 0, and a body that is not JSON leaves json null.
  Reply Call(std::string method, std::string_view target,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = std::move(method);
    req.url = server_.URL(target);
    req.timeout = 20s;
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    auto resp = http::Do(req);
    EXPECT_TRUE(resp) << resp.error().message();
    if (!resp) return {};
    Reply out{resp->status,
              resp->body,
              resp->header.Get("Content-Type"),
              resp->header.Get("Cache-Control"),
              resp->header.Get("Allow"),
              nullptr};
    if (auto v = json::Parse(resp->body)) out.json = *v;
    return out;
  }
  // Gives an empty string for an answer without an error field, which the table of insight cases
  // relies on.
  static std::string Error(const Reply& r) { return json::GetString(r.json, "error"); }
  // Returns a reference into the reply, so the reply has to be a named variable that outlives its
  // use.
  const json::Array& Series(const Reply& r) { return r.json.at("series").as_array(); }

  GateScope gate_;
  vl::testing::TempDir dir_{"vl-overview"};
  FakeClock clock_{kNow};
  std::shared_ptr<envmetrics::Store> store_;
  // The store the routes read, as their dependencies hand it.
  std::shared_ptr<envmetrics::Store> reading_;
  http::ServeMux mux_;
  // Declared last, so it is destroyed first, while the mux and the stores still exist. It takes
  // its handler before SetUp adds the routes, so that handler has to see routes registered later.
  LiveServer server_{mux_.AsHandler()};
};

TEST_F(MetricRoutes, Latest) {
  auto r = Call("GET", "/api/env-metrics/latest");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.type, "application/json");
  EXPECT_EQ(r.cache, "");
  EXPECT_EQ(json::Write(r.json.at("envs")), R"(["dev","prod"])");
  std::vector<std::string> seen;
  for (const auto& s : r.json.at("samples").as_array()) {
    seen.push_back(json::GetString(s, "env") + "/" + json::GetString(s, "name"));
  }
  // One entry per series, its newest value, ordered by environment and name. old_metric is here
  // despite its age, because this route applies no span of hours.
  EXPECT_EQ(seen.front(), "dev/broken");
  EXPECT_EQ(seen[1], "dev/old_metric");
  EXPECT_EQ(seen[2], "dev/queue_depth");
  EXPECT_EQ(seen[3], "prod/disk_free_gb");
  EXPECT_EQ(seen.size(), 15u);  // 3 dev, 2 disk, 9 per_host, 1 queue
  // The root mount comes ahead of /data although its sample is newer, so the order follows the
  // labels and not the time.
  EXPECT_EQ(json::Write(r.json.at("samples").as_array()[3]),
            R"({"time":"2025-03-01T12:56:00Z","env":"prod","action":"probe","name":"disk_free_gb",)"
            R"("labels":{"mount":"/"},"value":7.25})");
  // Any method is served.
  EXPECT_EQ(Call("POST", "/api/env-metrics/latest").status, 200);

  // Values JSON cannot hold are left out instead of breaking the answer.
  ASSERT_TRUE(store_->Add({envmetrics::Sample{kNow, "prod", "", "bad", {}, std::nan("")}}));
  auto with_nan = Call("GET", "/api/env-metrics/latest");
  ASSERT_EQ(with_nan.status, 200) << with_nan.body;
  // Still 15: the NaN sample was added to the store but is not in the answer.
  EXPECT_EQ(with_nan.json.at("samples").as_array().size(), 15u);

  // An empty store, and none at all.
  reading_ = envmetrics::NewStore("", 0s, 0).store;
  EXPECT_EQ(Call("GET", "/api/env-metrics/latest").body, "{\"envs\":null,\"samples\":[]}\n");
  reading_ = nullptr;
  EXPECT_EQ(Call("GET", "/api/env-metrics/latest").body, "{\"envs\":[],\"samples\":[]}\n");
}

TEST_F(MetricRoutes, Series) {
  auto r = Call("GET", "/api/env-metrics/series?env=prod&name=disk_free_gb");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.type, "application/json");
  EXPECT_EQ(json::GetString(r.json, "env"), "prod");
  auto samples = r.json.at("samples").as_array();
  ASSERT_EQ(samples.size(), 2u);  // both label sets, in time order
  EXPECT_EQ(samples[0].at("value").as_double(), 40.5);
  EXPECT_EQ(samples[1].at("value").as_double(), 7.25);

  // hours: 24 unless a whole number from 1 to 2160.
  struct Case {
    const char* hours;
    // Number of old_metric samples expected. The only one is 49 hours old, so 48 misses it while
    // 72 and 2160 reach it; 0, -5, 2161, abc and 1.5 fall back to 24 hours. In the last case %2B
    // is an encoded plus, so the route sees +72.
    size_t old_samples;
  } cases[] = {{"", 0},    {"0", 0},  {"-5", 0}, {"2161", 0}, {"abc", 0},
               {"1.5", 0}, {"48", 0}, {"72", 1}, {"2160", 1}, {"%2B72", 1}};
  for (const auto& c : cases) {
    auto s = Call("GET",
                  std::string("/api/env-metrics/series?env=dev&name=old_metric&hours=") + c.hours);
    ASSERT_EQ(s.status, 200) << c.hours;
    if (c.old_samples == 0) {
      EXPECT_TRUE(s.json.at("samples").is_null()) << c.hours << s.body;
    } else {
      EXPECT_EQ(s.json.at("samples").as_array().size(), c.old_samples) << c.hours;
    }
  }
  // The first of two hours values counts: 1 gives the six samples from 12:00, while 100 would give
  // all thirty. The sample exactly an hour old is still inside.
  auto first = Call("GET", "/api/env-metrics/series?env=prod&name=queue_depth&hours=1&hours=100");
  EXPECT_EQ(first.json.at("samples").as_array().size(), 6u);  // 12:00 to 12:50

  for (const char* q : {"", "?env=prod", "?name=x", "?env=&name=x"}) {
    auto bad = Call("GET", std::string("/api/env-metrics/series") + q);
    EXPECT_EQ(bad.status, 400) << q;
    EXPECT_EQ(bad.body, "{\"error\":\"env and name are required\"}\n");
    EXPECT_EQ(bad.type, "application/json; charset=utf-8");
  }
  reading_ = nullptr;
  EXPECT_EQ(Call("GET", "/api/env-metrics/series?env=prod&name=x").body, "{\"samples\":[]}\n");
}

TEST_F(MetricRoutes, InsightWithDeploysBeforeTheChange) {
  // The threshold arrives as 12.5 with a space on either side, which the route trims.
  auto r = Call("GET",
                "/api/env-metrics/insight?env=prod&name=queue_depth&hours=24&threshold=%2012.5%20");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.type, "application/json; charset=utf-8");
  EXPECT_EQ(r.cache, "no-store");
  std::vector<std::string> keys;
  for (const auto& kv : r.json.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"env", "name", "hours", "series", "computedBy"}));
  EXPECT_EQ(r.json.at("hours").as_int64(), 24);
  EXPECT_EQ(json::GetString(r.json, "computedBy"),
            "the panel, from the recorded samples. Report these figures as given; do not "
            "recompute or extend them.");
  ASSERT_EQ(Series(r).size(), 1u);
  const auto& s = Series(r)[0].as_object();
  // queue_depth has no labels, so all thirty samples form one group and the labels key is left
  // out.
  EXPECT_FALSE(s.contains("labels"));
  EXPECT_EQ(s.at("samples").as_int64(), 30);
  EXPECT_EQ(json::GetString(s.at("change"), "at"), "2025-03-01T12:00:00Z");
  EXPECT_EQ(s.at("trend").at("threshold").at("value").as_double(), 12.5);
  // The window runs from 10:50 (an hour before the 11:50 sample) to the change at 12:00.
  ASSERT_TRUE(s.contains("deploysBeforeChange")) << r.body;
  // b-early is 70 minutes ahead and b-late 80 seconds, which rounds to 1. b-ws is listed although
  // its record names a tenant. b-out, b-after and b-dev are missing for being too early, too late
  // and in another environment.
  EXPECT_EQ(
      json::Write(s.at("deploysBeforeChange")),
      R"([{"time":"2025-03-01T10:50:00Z","build":"b-early","source":"jenkins","services":["api"],)"
      R"("result":"ok","minutesBeforeChange":70},)"
      R"({"time":"2025-03-01T11:00:00Z","build":"b-ws","source":"jenkins","services":["api"],)"
      R"("result":"ok","minutesBeforeChange":60},)"
      R"({"time":"2025-03-01T11:58:40Z","build":"b-late","source":"jenkins","services":["api"],)"
      R"("result":"ok","minutesBeforeChange":1}])");
}

TEST_F(MetricRoutes, InsightWithoutTheDeployFeatureOrHistory) {
  // Both users are viewers and differ in persona; the test expects the developer persona to bring
  // the deploy feature and the dba persona not to.
  ASSERT_TRUE(WriteFile(dir_.File("users.json"), R"({"users": [
      {"username": "dana", "passwordHash": "", "role": "viewer", "persona": "dba"},
      {"username": "devon", "passwordHash": "", "role": "viewer", "persona": "developer"}]})"));
  auto sec = api::core::testing::EnableTokenAuth(dir_.File("users.json"), dir_.File("tokens.json"));
  auto dba = sec->Sessions->Create("dana", auth::Role::kViewer, auth::Persona("dba"), {});
  auto dev = sec->Sessions->Create("devon", auth::Role::kViewer, auth::Persona("developer"), {});
  // Both sessions are dereferenced below, so a failure to create one has to end the test here.
  ASSERT_TRUE(dba && dev);
  const std::string path = "/api/env-metrics/insight?env=prod&name=queue_depth";
  auto without = Call("GET", path, {{"Cookie", "vl_session=" + dba->Token}});
  ASSERT_EQ(without.status, 200) << without.body;
  // Lacking the feature hides the deploys only; the change itself is still reported.
  EXPECT_TRUE(Series(without)[0].as_object().contains("change"));
  EXPECT_FALSE(Series(without)[0].as_object().contains("deploysBeforeChange"));
  auto with = Call("GET", path, {{"Cookie", "vl_session=" + dev->Token}});
  EXPECT_TRUE(Series(with)[0].as_object().contains("deploysBeforeChange"));
  EXPECT_EQ(Call("GET", path).status, 401);

  // With the history removed, even the user who has the feature gets no deploys, and the request
  // still succeeds.
  deploy::InitDeploy(nullptr);
  auto no_history = Call("GET", path, {{"Cookie", "vl_session=" + dev->Token}});
  ASSERT_EQ(no_history.status, 200);
  EXPECT_FALSE(Series(no_history)[0].as_object().contains("deploysBeforeChange"));
}

TEST_F(MetricRoutes, InsightNineLabelSetsAndBadInput) {
  auto r = Call("GET", "/api/env-metrics/insight?env=prod&name=per_host");
  ASSERT_EQ(r.status, 200) << r.body;
  // The groups are ordered by key, so h8 is the one left out.
  ASSERT_EQ(Series(r).size(), 8u);
  EXPECT_EQ(json::Write(Series(r)[0].at("labels")), R"({"host":"h0"})");
  EXPECT_EQ(json::Write(Series(r)[7].at("labels")), R"({"host":"h7"})");
  EXPECT_EQ(json::GetString(r.json, "note"),
            "This metric is recorded under 9 label sets; the first 8 are shown.");
  EXPECT_EQ(r.json.at("hours").as_int64(), 168);

  // 1e999 is too large for a double and is refused, while hexadecimal 0x1p4, which is 16, and NaN
  // pass as numbers. An empty threshold counts as none, and a metric with no samples is not an
  // error.
  struct Case {
    const char* query;
    int status;
    const char* error;
  } cases[] = {
      {"?env=prod&name=queue_depth&threshold=ten", 400, "threshold must be a number"},
      {"?env=prod&name=queue_depth&threshold=1e999", 400, "threshold must be a number"},
      {"?env=prod&name=queue_depth&threshold=", 200, ""},
      {"?env=prod&name=queue_depth&threshold=0x1p4", 200, ""},
      {"?env=prod&name=queue_depth&threshold=NaN", 200, ""},
      {"?env=prod", 400, "env and name are required"},
      {"?env=prod&name=nothing&hours=0", 200, ""},
  };
  for (const auto& c : cases) {
    auto got = Call("GET", std::string("/api/env-metrics/insight") + c.query);
    EXPECT_EQ(got.status, c.status) << c.query << got.body;
    EXPECT_EQ(Error(got), c.error) << c.query;
  }
  auto empty = Call("GET", "/api/env-metrics/insight?env=prod&name=nothing&hours=0");
  // A metric without samples gives an empty array here, where the series route gives null.
  EXPECT_EQ(json::Write(empty.json.at("series")), "[]");
  EXPECT_EQ(empty.json.at("hours").as_int64(), 168);

  auto post = Call("POST", "/api/env-metrics/insight?env=prod&name=queue_depth");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.allow, "GET");
  EXPECT_EQ(Error(post), "method POST not allowed");
}

TEST_F(MetricRoutes, WorkspaceModeReadsAsAnEmptyStore) {
  // The mode is read at each request, so setting it works although the routes are already
  // registered. store_ still holds the samples, which must not show through.
  api::core::SetSaaSMode(true);
  EXPECT_EQ(Call("GET", "/api/env-metrics/latest").body, "{\"envs\":null,\"samples\":[]}\n");
  EXPECT_EQ(Call("GET", "/api/env-metrics/series?env=prod&name=queue_depth").body,
            "{\"env\":\"prod\",\"name\":\"queue_depth\",\"samples\":null}\n");
  auto insight = Call("GET", "/api/env-metrics/insight?env=prod&name=queue_depth");
  EXPECT_EQ(json::Write(insight.json.at("series")), "[]");
}

TEST_F(MetricRoutes, HostMetrics) {
  auto r = Call("GET", "/api/host/metrics");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.type, "application/json; charset=utf-8");
  EXPECT_EQ(r.cache, "");
  std::vector<std::string> keys;
  for (const auto& kv : r.json.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"cpuPercent", "memPercent", "diskPercent", "totalMemMB",
                                      "usedMemMB", "totalDiskGB", "usedDiskGB", "uptimeSeconds",
                                      "serverTime", "timezone", "winMetric"}));
  // The figures come from the machine running the test, so only their presence and shape can be
  // checked.
  EXPECT_GT(r.json.at("totalMemMB").as_double(), 0);
  EXPECT_TRUE(json::GetString(r.json, "winMetric").starts_with("WIN_METRIC:CPU:"));
  auto post = Call("POST", "/api/host/metrics");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.allow, "GET");
}

}  // namespace
}  // namespace vl::modules::overview
