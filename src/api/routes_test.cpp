/*
 * Checks which paths RegisterAll puts into a mux, and in what order, for the single-host panel and
 * for workspace mode. The tests mostly fill a fresh mux and inspect Patterns(), whose sequence
 * they treat as registration order. The mode has to be set before RegisterAll, because the
 * registrations read it while they run. Two tests go further and serve requests: one sends a host
 * path to the catch-all, the other sends through the API client and looks for its mark in the
 * memory timelines.
 */
#include "api/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/core/config/cfg_testing.h"
#include "api/core/gate/gate_test_support.h"
#include "api/modules/settings/accounts/accounts.h"
#include "api/openapi.h"
#include "base/context.h"
#include "httpx/httpx.h"
#include "memwatch/test_support.h"

namespace vl::api {
namespace {

// Builds a table for one mode and returns its patterns; the mux and its handlers are gone
// afterwards, so the result serves for inspection only. The empty deps mean that registrations
// have to cope with default-constructed dependencies, null pointers included.
std::vector<std::string> RegisteredBy(bool workspace) {
  core::testing::GateScope gate;
  core::SetSaaSMode(workspace);
  http::ServeMux mux;
  RegisterAll(mux, {});
  return mux.Patterns();
}

// Looks for the named paths without demanding an exact list, so a newly added module does not
// break this test.
TEST(RegisterAll, SingleHostPanel) {
  auto patterns = RegisteredBy(false);
  for (const char* p : {"/api/fs/exists",
                        "/api/fs/read",
                        "/api/fs/write",
                        "/api/fs/writeb64",
                        "/api/fs/append",
                        "/api/fs/list",
                        "/api/shell/run",
                        "/api/shell/expand",
                        "/api/status/overview",
                        "/api/openapi.json",
                        "/api/docs",
                        "/api/ws/events",
                        "/api/snapshot",
                        "/api/snapshot/reload",
                        "/static/snapshots/",
                        "/api/custom-actions/list",
                        "/api/custom-actions/save",
                        "/api/custom-actions/run",
                        "/api/custom-actions/try",
                        "/api/vpn",
                        "/api/vpn/custom",
                        "/api/vpn/connect",
                        "/api/vpn/disconnect",
                        "/api/vpn/credentials"}) {
    EXPECT_THAT(patterns, ::testing::Contains(p));
  }
  for (const char* p : {"/api/screenshot", "/api/recording", "/api/record-windows"}) {
    EXPECT_THAT(patterns, ::testing::Contains(p));
  }
  for (const char* p : {"/api/custom-actions/toolchains", "/api/custom-actions/toolchains/detect",
                        "/api/custom-actions/toolchains/save"}) {
    EXPECT_THAT(patterns, ::testing::Contains(p));
  }
  // In the fixed order: the single-host extras, the status page, the documentation, the socket.
  auto at = [&](const char* p) {
    // Gives a pattern's index, or patterns.size() when it is absent. An absent path on the right
    // of EXPECT_LT would therefore pass as "later"; the Contains checks above rule that out for
    // the paths compared below.
    return std::find(patterns.begin(), patterns.end(), p) - patterns.begin();
  };
  EXPECT_LT(at("/api/shell/expand"), at("/api/status/overview"));
  EXPECT_LT(at("/api/status/overview"), at("/api/openapi.json"));
  EXPECT_LT(at("/api/docs"), at("/api/ws/events"));
}

// Checks both sides of the mode switch: host routes must be absent, while routes that work per
// workspace must remain. A route moved into or out of RegisterEndpoints shows up here.
TEST(RegisterAll, WorkspaceModeLeavesOutTheHostRoutes) {
  auto patterns = RegisteredBy(true);
  // Matches by prefix, so a new /api/fs/ route that slipped into workspace mode would fail too,
  // without being listed here.
  EXPECT_THAT(patterns, ::testing::Not(::testing::Contains(::testing::StartsWith("/api/fs/"))));
  EXPECT_THAT(patterns, ::testing::Not(::testing::Contains("/api/shell/run")));
  EXPECT_THAT(patterns, ::testing::Contains("/api/status/overview"));
  EXPECT_THAT(patterns, ::testing::Not(::testing::Contains("/api/snapshot")));
  EXPECT_THAT(patterns, ::testing::Not(::testing::Contains("/api/snapshot/reload")));
  for (const char* p : {"/api/screenshot", "/api/recording", "/api/record-windows"}) {
    EXPECT_THAT(patterns, ::testing::Not(::testing::Contains(p)));
  }
  EXPECT_THAT(patterns, ::testing::Contains("/api/custom-actions/run"));
  EXPECT_THAT(patterns, ::testing::Not(::testing::Contains("/api/jenkins/download")));
  for (const char* p : {"/api/artifacts/collect", "/api/services/setup", "/api/templates",
                        "/api/config", "/api/settings/export", "/api/settings/import",
                        "/api/settings/reset", "/api/vpn", "/api/vpn/connect"}) {
    EXPECT_THAT(patterns, ::testing::Contains(p));
  }
  // The sign-in shortcut and the forward test belong to the panel's own machine.
  EXPECT_THAT(patterns, ::testing::Not(::testing::Contains("/api/startup")));
  EXPECT_THAT(patterns, ::testing::Not(::testing::Contains("/api/audit/test-forward")));
  // Confirms that both paths do exist on a single host. Without this, a renamed route would
  // satisfy the two absence checks above for the wrong reason.
  EXPECT_THAT(RegisteredBy(false),
              ::testing::IsSupersetOf({"/api/startup", "/api/audit/test-forward"}));
  // The files stay behind the gate, which signs in workspace accounts.
  EXPECT_THAT(patterns, ::testing::Contains("/static/snapshots/"));

  // Such a path falls through to the catch-all of the table.
  core::testing::GateScope gate;
  // Needed again: the last RegisteredBy call ran with false, and its gate scope ended with it.
  core::SetSaaSMode(true);
  http::ServeMux mux;
  // The reply repeats the requested path, so the body check below can tell this catch-all from a
  // 404 written by some other handler.
  mux.Handle("/", [](http::ResponseWriter& w, http::Request& r) {
    httpx::Error(w, 404, "no such endpoint: " + r.path);
  });
  RegisterAll(mux, {});
  http::Recorder rec;
  auto req = http::NewRequest("POST", "/api/fs/read", R"({"path":"/etc/passwd"})");
  mux.Serve(rec, *req);
  EXPECT_EQ(rec.code, 404);
  // httpx::Error wraps the message in a JSON object and ends it with a newline, which the exact
  // comparison includes.
  EXPECT_EQ(rec.body, "{\"error\":\"no such endpoint: /api/fs/read\"}\n");
}

// Branding, profile, checklist and start reports, in this order, in both modes.
TEST(RegisterAll, SettingsAidsInTheirOrder) {
  for (bool workspace : {false, true}) {
    SCOPED_TRACE(workspace ? "workspace" : "single host");
    auto patterns = RegisteredBy(workspace);
    std::vector<std::string> seen;
    // Keeps just the five paths of interest, in table order. Other routes may sit between them,
    // but a missing, repeated or swapped one makes the comparison below fail.
    for (const auto& p : patterns) {
      if (p == "/api/branding/logo" || p == "/api/profile" || p == "/api/profile/avatar" ||
          p == "/api/onboarding" || p == "/api/page/start-failure")
        seen.push_back(p);
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{"/api/branding/logo", "/api/profile", "/api/profile/avatar",
                                        "/api/onboarding", "/api/page/start-failure"}));
  }
}

// Answers nothing: the route table only asks whether one is installed.
class NoBroker : public modules::settings::CloneBroker {
 public:
  // This and the other overrides fail, so a route that did reach the broker would get an error
  // instead of an invented success.
  Result<void> Approve(const Context&, const std::string&, const std::string&, const std::string&,
                       const modules::settings::Documents&) override {
    return Fail(Error("unused"));
  }
  Result<modules::settings::Documents> Consume(const Context&, const std::string&,
                                               const std::string&) override {
    return Fail(Error("unused"));
  }
  Result<modules::settings::CloneRequestInfo> Create(const Context&, const std::string&,
                                                     const std::string&, const std::string&,
                                                     const std::string&) override {
    return Fail(Error("unused"));
  }
  Result<void> Deny(const Context&, const std::string&, const std::string&) override {
    return Fail(Error("unused"));
  }
  Result<std::vector<modules::settings::CloneRequestInfo>> Incoming(const Context&,
                                                                    const std::string&) override {
    return Fail(Error("unused"));
  }
  Result<std::vector<modules::settings::CloneRequestInfo>> Outgoing(const Context&,
                                                                    const std::string&) override {
    return Fail(Error("unused"));
  }
};

// The clone routes need both workspace mode and a broker; the cases take away one condition at a
// time.
TEST(RegisterAll, CloneRoutesAfterThePhoneRoutesOnlyWithAWorkspaceBroker) {
  const std::vector<std::string> clone = {
      "/api/settings/clone/requests", "/api/settings/clone/request", "/api/settings/clone/approve",
      "/api/settings/clone/deny", "/api/settings/clone/apply"};
  // Declared outside the loop because ModuleDeps carries a raw pointer to them, so they must
  // outlive each mux built below.
  modules::settings::Accounts with, without;
  modules::settings::SetCloneBroker(with, std::make_shared<NoBroker>());
  // The last case has a broker but runs on a single host: a broker alone must not bring the routes
  // in.
  struct Case {
    bool workspace;
    modules::settings::Accounts* accounts;
    bool want;
  } cases[] = {{true, &with, true}, {true, &without, false}, {false, &with, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.workspace ? "workspace" : "single host") +
                 (c.accounts == &with ? ", broker" : ", no broker"));
    core::testing::GateScope gate;
    core::SetSaaSMode(c.workspace);
    http::ServeMux mux;
    ModuleDeps deps;
    deps.settings_accounts = c.accounts;
    RegisterAll(mux, deps);
    auto patterns = mux.Patterns();
    std::vector<std::string> seen;
    // Starting at patterns.size() lets std::min settle on the earliest clone route: with matches
    // at 40 and 41, first becomes 40 and stays there. branding starts at 0, so a missing branding
    // route fails the EXPECT_LT below, as no unsigned index is less than 0.
    size_t first = patterns.size(), last_phone = 0, branding = 0;
    for (size_t i = 0; i < patterns.size(); i++) {
      if (patterns[i].starts_with("/api/settings/clone/")) {
        seen.push_back(patterns[i]);
        first = std::min(first, i);
      }
      // Overwritten at each match, so it ends on the last phone route.
      if (patterns[i].starts_with("/api/mobile/")) last_phone = i;
      if (patterns[i] == "/api/branding/logo") branding = i;
    }
    // Without clone routes there is no position to compare, so the order checks are skipped.
    if (!c.want) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    EXPECT_EQ(seen, clone);
    // Comparing the earliest clone route with the last phone route places the whole clone group
    // after the phone group.
    EXPECT_GT(first, last_phone);
    EXPECT_LT(first, branding);
  }
}

// Checks one direction: a described path must be served. A served route that the description omits
// does not fail here.
TEST(RegisterAll, TheDescriptionNamesOnlyServedRoutes) {
  core::testing::GateScope gate;
  http::ServeMux mux;
  RegisterAll(mux, {});
  auto served = mux.Patterns();
  // Built after RegisterAll, since the description depends on what the mux already holds.
  json::Value doc = openAPISpec(&mux);
  for (const auto& kv : doc.at("paths").as_object()) {
    EXPECT_THAT(served, ::testing::Contains(std::string(kv.key())));
  }
}

// A request the API client sends marks the memory timelines of the registry the route table
// is handed, as start-up hands it the one of the memory routes.
TEST(RegisterAll, APIClientSendsMarkTheGivenMemoryTimelines) {
  core::testing::GateScope gate;
  core::testutil::WorkDir wd;
  core::testutil::TempDir events;
  modules::memory::MemWatchDeps md;
  // Discards the loop it is handed, so no sampling runs beside the test and the marker count
  // depends on the request alone.
  md.spawn_loop = [](std::function<void()>) {};
  md.background = false;
  // Captures events by reference; the directory is declared before deps and so outlives the
  // registry that calls this.
  md.events_dir = [&] { return events.path(); };
  md.sampler_factory = [](const std::shared_ptr<cfgstore::Store>&,
                          const modules::memory::mwTarget&) {
    return std::make_shared<memwatch::testing::ScriptSampler>(nullptr);
  };
  ModuleDeps deps;
  // The test keeps this pointer in deps and reads the registry through it at the end, while the
  // routes work on the same object.
  deps.memwatch = modules::memory::MemWatch::New(md);
  http::ServeMux mux;
  RegisterAll(mux, deps);
  modules::memory::mwTarget target;
  target.kind = "docker";
  target.env.ID = "d1";
  target.env.Type = "docker";
  target.env.Host = "10.0.0.7";
  // The recording must be running before the request is sent, as the mark needs a session to land
  // in. ASSERT stops the test here, because the lookup of "d1" at the end is dereferenced
  // unchecked.
  ASSERT_TRUE(deps.memwatch->start(Context::Background(), "", nullptr, target, {}, false, "local",
                                   {memwatch::Holder{.Kind = "viewer", .ID = "local:t"}}));

  // A real local server, because the API client route sends an actual HTTP request. It answers
  // 204, which keeps its status distinct from the panel's own 200 checked below.
  core::testing::LiveServer peer(
      [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
  core::testing::LiveServer panel(mux.AsHandler());
  json::Object send;
  send["method"] = "GET";
  send["url"] = peer.URL("/health");
  auto r = core::testing::CallJSON(core::testing::BearerRequest(
      "POST", panel.URL("/api/http/request"), json::Write(json::Value(send)), ""));
  ASSERT_EQ(r.status, 200) << r.body;
  int api_marks = 0;
  for (const auto& m : deps.memwatch->get("", "d1")->sess->Since("", 0).markers) {
    // The comparison adds 1 for a marker of kind "api" and 0 for others, so unrelated markers do
    // not disturb the count.
    api_marks += m.Kind == "api";
  }
  // Exactly one: 0 would mean the hook was not connected to this registry, 2 that a single send
  // was marked twice.
  EXPECT_EQ(api_marks, 1);
}

}  // namespace
}  // namespace vl::api
