/*
 * Tests the overview route against a fake monitor, from registration to the JSON reply. Each test
 * registers the route on a new mux with a lookup of its choice and serves a recorded request
 * without a network. The fake also notes the limits and windows it was asked for, so the tests can
 * check how the handler queries a monitor as well as what it answers.
 */
#include "api/modules/status/status.h"

#include <gtest/gtest.h>

#include <map>

#include "api/core/gate/gate_test_support.h"
#include "base/json/json.h"

namespace vl::modules::status {
namespace {

using namespace std::chrono_literals;

Time At(std::string_view t) { return ParseRFC3339(t).value(); }

// A monitor whose settings and history the test writes down.
class FakeMonitor : public MonitorSource {
 public:
  std::vector<std::string> targets;
  std::vector<Incident> incidents;  // newest start first
  std::map<std::string, bool, std::less<>> last_up;
  std::map<std::string, Uptime, std::less<>> uptime;
  std::vector<int> incident_limits;
  std::vector<Duration> windows;

  std::vector<std::string> Targets() override { return targets; }
  std::vector<Incident> Incidents(int limit) override {
    incident_limits.push_back(limit);
    std::vector<Incident> out = incidents;
    // Honours the limit as the interface promises; the test of an incident out of reach depends on
    // this cut.
    if (limit > 0 && out.size() > static_cast<size_t>(limit)) out.resize(limit);
    return out;
  }
  std::optional<bool> LastUp(std::string_view target) override {
    auto it = last_up.find(target);
    // No entry stands for a target that has not been checked yet, which is different from an entry
    // of false.
    if (it == last_up.end()) return std::nullopt;
    return it->second;
  }
  Uptime UptimeDetail(std::string_view target, Duration window) override {
    windows.push_back(window);
    auto it = uptime.find(target);
    // A target without figures gets zero counted results, which the handler must not take for an
    // uptime of 0 percent.
    return it == uptime.end() ? Uptime{} : it->second;
  }
};

class StatusOverview : public ::testing::Test {
 protected:
  // The route as start-up registers it, with the given view of the monitors.
  void Register(MonitorLookup lookup) {
    // Each call starts from an empty mux, so one test can register the same path twice.
    mux_ = std::make_unique<http::ServeMux>();
    RegisterStatusRoutes(*mux_, {.monitor_of = std::move(lookup)});
  }
  void Install(std::shared_ptr<FakeMonitor> m) {
    // The lambda holds the shared pointer, so the monitor lives as long as the registered route.
    Register([m](const http::Request&) { return m; });
  }
  http::Recorder Get() {
    http::Recorder rec;
    auto req = http::NewRequest("GET", "/api/status/overview");
    req->remote_addr = "127.0.0.1:5000";
    mux_->Serve(rec, *req);
    return rec;
  }

  api::core::testing::GateScope gate_;
  std::unique_ptr<http::ServeMux> mux_;
};

// Covers both ways to have no monitor: an empty lookup function, which must not be called, and a
// lookup that returns null.
TEST_F(StatusOverview, WithoutAMonitorItIsUnavailable) {
  Register(nullptr);
  auto rec = Get();
  EXPECT_EQ(rec.code, 503);
  EXPECT_EQ(rec.body, "{\"error\":\"status is not available\"}\n");
  Register([](const http::Request&) { return nullptr; });
  EXPECT_EQ(Get().code, 503);
}

TEST_F(StatusOverview, NoTargetsGiveAnEmptyList) {
  Install(std::make_shared<FakeMonitor>());
  auto rec = Get();
  ASSERT_EQ(rec.code, 200);
  auto v = json::Parse(rec.body).value();
  // No targets must give an empty array, not null or a missing key.
  EXPECT_EQ(json::Write(v.at("services")), "[]");
  auto generated = ParseRFC3339(json::GetString(v, "generatedAt"));
  ASSERT_TRUE(generated);
  // The time is taken while the request is served, so it is only compared with the clock within a
  // minute.
  EXPECT_LT(std::chrono::abs(*generated - Now()), 60s);
  EXPECT_TRUE(json::GetString(v, "generatedAt").ends_with("Z"));
}

TEST_F(StatusOverview, StateAndLastIncidentOfEveryTarget) {
  auto m = std::make_shared<FakeMonitor>();
  // One target per path through the state rules. "new" has no check yet, so it is unknown. "flaky"
  // at 99.0 is below 99.5 and "steady" at 99.6 is above it. "broken" is down despite its 100
  // percent, because its last check failed. "gone" has no uptime figures and counts as working.
  m->targets = {"new", "flaky", "steady", "suspect", "broken", "gone"};
  m->last_up = {
      {"flaky", true}, {"steady", true}, {"suspect", true}, {"broken", false}, {"gone", true}};
  m->uptime = {{"flaky", {1000, 0, 99.0}},
               {"steady", {1000, 0, 99.6}},
               // Only suspect failures in the day: nothing counted, so not "problems".
               {"suspect", {0, 12, 0}},
               {"broken", {1000, 0, 100}}};
  m->incidents = {
      {"broken", At("2025-03-01T10:00:00Z"), std::nullopt, true},
      {"flaky", At("2025-03-01T09:00:00Z"), At("2025-03-01T09:05:00Z"), false},
      {"flaky", At("2025-03-01T08:00:00Z"), At("2025-03-01T08:01:00Z"), false},
  };
  // 200 newer incidents of another target push "gone"'s only incident out of reach.
  for (int i = 0; i < 197; i++)
    m->incidents.push_back({"other", At("2025-02-01T00:00:00Z"), std::nullopt, false});
  // The three incidents above and the 197 from the loop fill the limit of 200, which makes this
  // the 201st.
  m->incidents.push_back({"gone", At("2025-01-01T00:00:00Z"), At("2025-01-01T01:00:00Z"), false});
  Install(m);
  auto rec = Get();
  ASSERT_EQ(rec.code, 200) << rec.body;
  auto services = json::Parse(rec.body).value().at("services").as_array();
  ASSERT_EQ(services.size(), 6u);
  std::vector<std::string> states;
  for (const auto& s : services) states.push_back(json::GetString(s, "status"));
  EXPECT_EQ(states, (std::vector<std::string>{"unknown", "problems", "working", "working", "down",
                                              "working"}));
  EXPECT_FALSE(services[0].as_object().contains("lastIncident"));
  // Of the two incidents of "flaky", the one from 09:00 must win over the one from 08:00.
  EXPECT_EQ(
      json::Write(services[1].at("lastIncident")),
      json::Write(json::Parse(R"({"start":")" + FormatRFC3339Nano(At("2025-03-01T09:00:00Z")) +
                              R"(","end":")" + FormatRFC3339Nano(At("2025-03-01T09:05:00Z")) +
                              R"(","ongoing":false})")
                      .value()));
  // An ongoing incident is written without an "end" key.
  EXPECT_EQ(
      json::Write(services[4].at("lastIncident")),
      R"({"start":")" + FormatRFC3339Nano(At("2025-03-01T10:00:00Z")) + R"(","ongoing":true})");
  EXPECT_FALSE(services[5].as_object().contains("lastIncident"));
  EXPECT_EQ(m->incident_limits, std::vector<int>{200});
  // Only targets whose last check succeeded get this far: a state of unknown or down is settled
  // without asking for the uptime.
  for (Duration w : m->windows) EXPECT_EQ(w, 24h);
}

}  // namespace
}  // namespace vl::modules::status
