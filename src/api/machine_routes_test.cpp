// The routes that act on the panel's own machine, over the whole route table: each refuses a
// token whose scope leaves this machine out, and, where its feature has a switch or its answer
// depends on where the caller sits, a switched-off gate and a caller elsewhere.
#include <gtest/gtest.h>

#include <set>

#include "api/core/gate/gate_test_support.h"
#include "api/routes.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http/mux.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "base/testing/work_dir.h"
#include "cfgstore/store.h"

namespace vl::api {
namespace {

using namespace std::chrono_literals;
using auth::Role;
using core::testing::AuditCapture;
using core::testing::GateScope;
using vl::testing::ScopedEnv;

constexpr std::string_view kElsewhereAddr = "203.0.113.9:4000";
constexpr std::string_view kOnThisMachine = "127.0.0.1:4000";

// A feature's switch as its module declares it.
struct Switch {
  const char* var;
  const char* label;
  std::string workspace;  // the refusal of a caller elsewhere in workspace mode; empty: none
};

const Switch kDeviceSync{
    "VL_DEVICESYNC", "device import",
    "device import copies files off a phone plugged into the Velmora's own machine, and this "
    "panel is serving a workspace over the network — the USB ports on that machine are not "
    "yours, and anything imported would land on shared infrastructure. Run the panel on your "
    "desktop (VL_MODE=offline) to import from a phone, or set VL_DEVICESYNC=1 if this is a "
    "desktop instance reached through a proxy."};
const Switch kUpdates{"VL_UPDATES", "updating the panel",
                      "this panel is served over the network, so it updates with the deployment "
                      "that runs it rather than from a browser session"};
const Switch kVPN{"VL_VPN", "VPN connect",
                  "the VPN button connects the Velmora's own machine, and this panel is serving a "
                  "workspace over the network -- that machine is shared infrastructure, and its "
                  "VPN is not yours to start. Set VL_VPN=1 if this is a desktop instance reached "
                  "through a proxy."};
const Switch kHostClean{
    "VL_HOSTCLEAN", "host cleanup",
    "host cleanup operates on the Velmora's own machine, and this panel is serving a workspace "
    "over the network — that machine is shared infrastructure, not yours to empty. Run the "
    "panel self-hosted (VL_MODE=offline) to clean its host, or set VL_HOSTCLEAN=1 if this is a "
    "desktop instance reached through a proxy."};
// The desktop recorder's routes exist only on a single-host panel.
const Switch kDesktopRecord{"VL_DESKTOPRECORD", "desktop recording", ""};

const std::string kVPNElsewhere =
    "the VPN button connects the Velmora's own machine, and opens its VPN app on that machine's "
    "screen, not this one -- connect the VPN there";
const std::string kNotYourScreen =
    "desktop recording captures the Velmora's own screen, not yours — open the panel on that "
    "machine, or record this browser tab instead";

struct Route {
  std::string method, path;
  const Switch* gate = nullptr;
  std::string elsewhere;  // the refusal of a caller elsewhere on a single-host panel; empty: none
  // A request that gets past the rule without doing anything: a method the route does not
  // answer where the rule names the methods, else a body the handler refuses or runs harmlessly.
  std::string probe_method = "PATCH", probe_body;
};

std::vector<Route> MachineRoutes() {
  std::vector<Route> out;
  auto add = [&](std::string method, std::string path, const Switch* gate,
                 std::string elsewhere = "") {
    out.push_back({std::move(method), std::move(path), gate, std::move(elsewhere)});
  };
  for (const char* p : {"/api/devices", "/api/devices/browse", "/api/devices/discover",
                        "/api/devices/stats", "/api/devices/thumb", "/api/devices/contacts",
                        "/api/devices/progress", "/api/devices/pair/qr"})
    add("GET", p, &kDeviceSync);
  for (const char* p :
       {"/api/devices/connect", "/api/devices/preview", "/api/devices/import",
        "/api/devices/cancel", "/api/devices/contacts/export", "/api/devices/contacts/parse"})
    add("POST", p, &kDeviceSync);
  for (const char* p : {"/api/updates/check", "/api/updates/install", "/api/updates/settings"})
    add("POST", p, &kUpdates);
  add("GET", "/api/vpn", &kVPN, kVPNElsewhere);
  add("GET", "/api/vpn/custom", &kVPN, kVPNElsewhere);
  add("POST", "/api/vpn/connect", &kVPN, kVPNElsewhere);
  add("POST", "/api/vpn/disconnect", &kVPN, kVPNElsewhere);
  add("PUT", "/api/vpn/credentials", &kVPN, kVPNElsewhere);
  add("POST", "/api/record-windows", &kDesktopRecord, kNotYourScreen);
  for (const char* p :
       {"/api/hostclean/categories", "/api/hostclean/progress", "/api/hostclean/schedules",
        "/api/diskmap/scopes", "/api/diskmap/progress", "/api/dupfind/progress"})
    add("GET", p, &kHostClean);
  for (const char* p :
       {"/api/hostclean/scan", "/api/hostclean/clean", "/api/hostclean/schedules/run",
        "/api/diskmap/analyze", "/api/diskmap/tree", "/api/diskmap/largest", "/api/diskmap/cancel",
        "/api/diskmap/delete", "/api/dupfind/search", "/api/dupfind/results", "/api/dupfind/cancel",
        "/api/dupfind/delete"})
    add("POST", p, &kHostClean);
  // No switch: the token's scope alone.
  add("POST", "/api/screenshot", nullptr);
  add("POST", "/api/recording", nullptr);
  add("GET", "/api/startup", nullptr);
  add("GET", "/api/host/processes", nullptr);
  add("GET", "/api/host/metrics", nullptr);
  add("GET", "/api/app/memory", nullptr);
  add("POST", "/api/host/pick-folder", nullptr);
  // The host file and shell routes answer every method: their probe is a harmless request.
  for (const char* p : {"/api/fs/exists", "/api/fs/read", "/api/fs/write", "/api/fs/writeb64",
                        "/api/fs/append", "/api/fs/list"}) {
    add("POST", p, nullptr);
    out.back().probe_method = "POST";
    out.back().probe_body = "{}";  // no path: refused by the path check, nothing touched
  }
  for (const char* p : {"/api/shell/run", "/api/shell/expand"}) {
    add("POST", p, nullptr);
    out.back().probe_method = "POST";
    out.back().probe_body = R"({"command": "true", "wait": true})";
  }
  // Programs, schedules and clones of other modules that run here.
  for (const char* p : {"/api/custom-actions/save",
                        "/api/jmeter/run",
                        "/api/jmeter/run-dynamic",
                        "/api/jmeter/stop",
                        "/api/jmeter/clear",
                        "/api/jmeter/free-memory",
                        "/api/loadtest/run",
                        "/api/loadtest/suites",
                        "/api/artifacts/collect",
                        "/api/jenkins/download",
                        "/api/services/setup",
                        "/api/git/repos",
                        "/api/git/repos/scan",
                        "/api/git/branches",
                        "/api/git/compare",
                        "/api/git/compare/file",
                        "/api/git/fetch",
                        "/api/git/update",
                        "/api/git/workspace",
                        "/api/git/checkout",
                        "/api/git/push",
                        "/api/git/clone"})
    add("POST", p, nullptr);
  add("GET", "/api/jmeter/memory", nullptr);
  add("GET", "/api/git/refs", nullptr);
  for (const char* p : {"/api/apiclient/files", "/api/apiclient/files/tree",
                        "/api/apiclient/files/item", "/api/apiclient/files/rename"})
    add("POST", p, nullptr);
  return out;
}

// The routes under the prefixes checked below that name the machine in each request, each with
// a request that names this one; the handler holds it to the token's scope of "local".
struct PerRequest {
  std::string method, path, body;
};
const std::vector<PerRequest> kPerRequest = {
    {"POST", "/api/custom-actions/run", R"({"id": "t"})"},
    {"POST", "/api/custom-actions/try", R"({"action": {"name": "t", "command": "true"}})"},
    {"GET", "/api/custom-actions/toolchains", ""},
    {"POST", "/api/custom-actions/toolchains/detect", "{}"},
    {"POST", "/api/custom-actions/toolchains/save", R"({"language": "python", "path": "/x"})"},
    {"POST", "/api/services/control", R"({"action": "start", "target": "web"})"},
    {"GET", "/api/services/status?target=web", ""},
    {"GET", "/api/services/logs?target=web", ""},
};

// The routes that run on an environment the request names, each naming prod, which points at
// this machine: a token scoped to prod alone reaches it only as far as it reaches "local".
const std::vector<PerRequest> kOnAnEnvironment = {
    {"POST", "/api/custom-actions/run", R"({"id": "e", "envId": "prod"})"},
    {"POST", "/api/custom-actions/run", R"({"id": "e", "envId": "prod", "stream": true})"},
    {"POST", "/api/custom-actions/try",
     R"({"action": {"name": "t", "command": "true", "target": "env"}, "envId": "prod"})"},
    {"GET", "/api/custom-actions/toolchains?env=prod", ""},
    {"POST", "/api/custom-actions/toolchains/detect", R"({"envId": "prod"})"},
    {"POST", "/api/custom-actions/toolchains/save",
     R"({"envId": "prod", "language": "python", "path": "/x"})"},
    {"POST", "/api/actions/run", R"({"action": "service.status", "envId": "prod"})"},
    {"POST", "/api/services/control", R"({"action": "start", "target": "web", "envId": "prod"})"},
    {"GET", "/api/services/status?target=web&envId=prod", ""},
    {"GET", "/api/services/logs?target=web&envId=prod", ""},
    {"POST", "/api/services/compose-export", R"({"envId": "prod", "services": ["web"]})"},
    {"GET", "/api/terminal?env=prod&service=web", ""},
    {"GET", "/api/logs/stream?env=prod&service=web", ""},
    {"GET", "/api/logs/download?env=prod&service=web", ""},
    {"GET", "/api/files/download?env=prod&path=/etc/hostname", ""},
    {"GET", "/api/files/home?env=prod", ""},
    {"POST", "/api/files/upload/init", R"({"envId": "prod", "path": "/tmp/x", "size": 1})"},
    {"POST", "/api/ssh/fs", R"({"action": "list", "envId": "prod", "path": "/"})"},
    {"POST", "/api/portforwards", R"({"envId": "prod", "service": "web", "port": 80})"},
    {"POST", "/api/debug/tunnels", R"({"envId": "prod", "target": "127.0.0.1:5005"})"},
    {"GET", "/api/processes?envId=prod", ""},
    {"GET", "/api/heapdump/list?envId=prod", ""},
    {"POST", "/api/memwatch/start", R"({"envId": "prod"})"},
    {"POST", "/api/monitor/probe", R"({"url": "http://127.0.0.1:9/", "env": "prod"})"},
    {"POST", "/api/http/request",
     R"({"via": "ssh", "envId": "prod", "method": "GET", "url": "http://127.0.0.1:9/"})"},
    {"GET", "/api/environments/namespaces?envId=prod", ""},
    {"POST", "/api/environments/test", R"({"envId": "prod"})"},
    // Pointing prod at this machine is reaching it as well.
    {"POST", "/api/environments/test",
     R"({"envId": "prod", "id": "prod", "host": "127.0.0.1", "type": "linux"})"},
    {"POST", "/api/environments",
     R"([{"id": "local", "type": "linux", "host": "localhost"},
         {"id": "prod", "type": "docker", "host": "localhost"}])"},
};

// The routes under those prefixes that touch nothing of this machine: saved documents, the
// hosting provider, and the load tests' own results.
const std::set<std::string> kElsewhereOnly = {
    "/api/custom-actions/list",
    "/api/jmeter/templates",
    "/api/jmeter/scripts",
    "/api/jmeter/reports",
    "/api/jmeter/status",
    "/api/jmeter/console",
    "/api/jmeter/report-files/",
    "/api/loadtest/result",
    "/api/loadtest/live",
    "/api/loadtest/import",
    "/api/loadtest/baseline",
    "/api/loadtest/compare",
    "/api/loadtest/trend",
    "/api/loadtest/export",
    "/api/git/hosts",
    "/api/git/pulls",
    "/api/git/pull",
    "/api/git/pull/create",
    "/api/git/pull/comment",
    "/api/git/pull/approve",
    "/api/git/pull/merge",
    "/api/git/pulls/multi",
    "/api/git/pull/status",
    "/api/git/pull/decline",
    "/api/git/users",
    "/api/git/branch/create",
    "/api/git/siblings",
    "/api/git/workspaces",
    "/api/git/accounts",
    "/api/git/accounts/repos",
    "/api/git/accounts/apps",
    "/api/git/accounts/oauth/start",
    "/api/git/accounts/oauth/go",
    "/api/git/accounts/oauth/ticket",
    "/api/git/accounts/oauth/callback",
    "/api/git/accounts/device/start",
    "/api/git/accounts/device/poll",
};

class MachineRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        WriteFile(wd_.File("users.json"),
                  R"({"users": [{"username": "ada", "passwordHash": "", "role": "admin"}]})"));
    auto sec = core::testing::EnableTokenAuth(wd_.File("users.json"), wd_.File("tokens.json"));
    prod_ = sec->Tokens->Create("ci", Role::kAdmin, {"prod"}, 0s)->secret;
    local_ = sec->Tokens->Create("ops", Role::kAdmin, {"prod", "local"}, 0s)->secret;
    cookie_ = sec->Sessions->Create("ada", Role::kAdmin, {}, {})->Token;
    RegisterAll(mux_, {});
  }

  struct Reply {
    int code = 0;
    std::string error;
  };
  // `bearer` empty: the admin's session.
  Reply Call(const std::string& method, const std::string& path, std::string_view remote,
             const std::string& bearer = "", const std::string& body = "") {
    auto req = http::NewRequest(method, path, body);
    req->remote_addr = std::string(remote);
    if (!body.empty()) req->header.Set("Content-Type", "application/json");
    if (bearer.empty()) {
      req->header.Set("Cookie", "vl_session=" + cookie_);
    } else {
      req->header.Set("Authorization", "Bearer " + bearer);
    }
    http::Recorder w;
    mux_.Serve(w, *req);
    auto v = json::ParseFirst(w.body);
    return {w.code, v ? json::GetString(v->value, "error") : ""};
  }

  vl::testing::WorkDir wd_;
  vl::testing::TempDir tmp_{"vl-machine-routes"};
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};
  ScopedEnv display_{"DISPLAY", nullptr};
  GateScope gate_;
  AuditCapture audit_;
  std::string prod_, local_, cookie_;
  http::ServeMux mux_;
};

TEST_F(MachineRoutesTest, EveryRouteOnThisMachineDeclaresItsRule) {
  const auto routes = MachineRoutes();
  // Every route under these prefixes works on this machine and must be in the table.
  // A route registered under them that runs a program, a schedule, a clone or a file operation
  // here is refused by this test until it declares its rule and is listed above; one that does
  // not act here is listed as such.
  std::set<std::string> listed;
  for (const auto& r : routes) listed.insert(r.path);
  for (const auto& r : kPerRequest) listed.insert(r.path.substr(0, r.path.find('?')));
  for (const auto& pattern : mux_.Patterns()) {
    for (std::string_view prefix : {"/api/devices",
                                    "/api/vpn",
                                    "/api/hostclean",
                                    "/api/diskmap",
                                    "/api/dupfind",
                                    "/api/fs/",
                                    "/api/shell/",
                                    "/api/updates/",
                                    "/api/record-windows",
                                    "/api/screenshot",
                                    "/api/recording",
                                    "/api/startup",
                                    "/api/host/",
                                    "/api/custom-actions/",
                                    "/api/jmeter/",
                                    "/api/loadtest/",
                                    "/api/artifacts/",
                                    "/api/jenkins/",
                                    "/api/services/setup",
                                    "/api/services/control",
                                    "/api/services/status",
                                    "/api/services/logs",
                                    "/api/git/",
                                    "/api/apiclient/files"}) {
      if (pattern.starts_with(prefix)) {
        EXPECT_TRUE(listed.contains(pattern) != kElsewhereOnly.contains(pattern)) << pattern;
      }
    }
  }

  for (const auto& route : routes) {
    SCOPED_TRACE(route.method + " " + route.path);
    (void)audit_.Take();

    // A token scoped to other environments: refused and audited, whatever the switches say.
    {
      ScopedEnv on(route.gate ? route.gate->var : "VL_UNUSED", "1");
      Reply scoped = Call(route.method, route.path, kOnThisMachine, prod_);
      EXPECT_EQ(scoped.code, 403);
      EXPECT_EQ(scoped.error, "this token is not scoped to environment local");
      auto entries = audit_.Take();
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].Action, "request.denied");
      EXPECT_EQ(entries[0].User, "token:ci");
      EXPECT_EQ(entries[0].Target, route.path);
      EXPECT_EQ(entries[0].Detail, "this token not scoped to environment local");
    }

    // A token that takes in this machine gets past the rule.
    Reply passed = Call(route.probe_method, route.path, kOnThisMachine, local_, route.probe_body);
    if (route.probe_method == "PATCH") {
      EXPECT_EQ(passed.code, 405) << passed.error;
    } else {
      EXPECT_NE(passed.code, 403) << passed.error;
    }
    (void)audit_.Take();

    if (route.gate != nullptr) {
      ScopedEnv off(route.gate->var, "0");
      Reply refused = Call(route.method, route.path, kOnThisMachine);
      EXPECT_EQ(refused.code, 403);
      EXPECT_EQ(refused.error, Sprintf("%s is switched off on this install (%s=0)",
                                       route.gate->label, route.gate->var));
      // The method is told first, as the route's own check would.
      EXPECT_EQ(Call("PATCH", route.path, kOnThisMachine).code, 405);
    }

    if (!route.elsewhere.empty()) {
      (void)audit_.Take();
      Reply away = Call(route.method, route.path, kElsewhereAddr);
      EXPECT_EQ(away.code, 403);
      EXPECT_EQ(away.error, route.elsewhere);
      // Audited with the caller, as the gate's own refusals are.
      auto entries = audit_.Take();
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].Action, "request.denied");
      EXPECT_EQ(entries[0].User, "ada");
      EXPECT_EQ(entries[0].Role, "admin");
      EXPECT_EQ(entries[0].Target, route.path);
      EXPECT_EQ(entries[0].Detail, route.elsewhere);
      // Forced on, the switch lets a caller elsewhere through.
      ScopedEnv on(route.gate->var, "yes");
      EXPECT_NE(Call(route.probe_method, route.path, kElsewhereAddr).error, route.elsewhere);
    } else if (route.gate != nullptr) {
      // On a single-host panel a caller elsewhere is not refused for being elsewhere.
      EXPECT_EQ(Call(route.probe_method, route.path, kElsewhereAddr).code, 405);
    }

    if (route.gate != nullptr && !route.gate->workspace.empty()) {
      core::SetSaaSMode(true);
      Reply away = Call(route.method, route.path, kElsewhereAddr);
      core::SetSaaSMode(false);
      EXPECT_EQ(away.code, 403);
      EXPECT_EQ(away.error, route.gate->workspace);
    }
    (void)audit_.Take();
  }
}

TEST_F(MachineRoutesTest, RoutesThatNameTheMachineInTheRequestHoldItToTheTokensScope) {
  // A saved action that runs on the panel's machine.
  ASSERT_TRUE(cfgstore::DesktopStore().Write(Context::Background(), "custom_actions.json",
                                             R"([{"id": "t", "name": "t", "command": "true"}])"));
  for (const auto& route : kPerRequest) {
    SCOPED_TRACE(route.method + " " + route.path);
    (void)audit_.Take();
    Reply scoped = Call(route.method, route.path, kOnThisMachine, prod_, route.body);
    EXPECT_EQ(scoped.code, 403);
    EXPECT_EQ(scoped.error, "this token is not scoped to environment local");
    auto entries = audit_.Take();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Action, "request.denied");
    EXPECT_EQ(entries[0].User, "token:ci");
    EXPECT_EQ(entries[0].Detail, "this token not scoped to environment local");
  }
}

TEST_F(MachineRoutesTest, RoutesThatRunOnAnEnvironmentOnThisMachineHoldItToTheScopeOfLocal) {
  ASSERT_TRUE(
      cfgstore::DesktopStore().Write(Context::Background(), "environments.json",
                                     R"([{"id": "local", "type": "linux", "host": "localhost"},
          {"id": "prod", "type": "linux", "host": "127.0.0.1"}])"));
  ASSERT_TRUE(cfgstore::DesktopStore().Write(
      Context::Background(), "custom_actions.json",
      R"([{"id": "e", "name": "e", "command": "true", "target": "env"}])"));
  const std::string environments =
      *cfgstore::DesktopStore().Read(Context::Background(), "environments.json");
  const std::string refusal =
      "this token is not scoped to environment local (environment prod points at this machine)";
  for (const auto& route : kOnAnEnvironment) {
    SCOPED_TRACE(route.method + " " + route.path + " " + route.body);
    (void)audit_.Take();
    Reply scoped = Call(route.method, route.path, kOnThisMachine, prod_, route.body);
    EXPECT_EQ(scoped.code, 403);
    EXPECT_EQ(scoped.error, refusal);
    auto entries = audit_.Take();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Action, "request.denied");
    EXPECT_EQ(entries[0].User, "token:ci");
    EXPECT_EQ(entries[0].Target, route.path.substr(0, route.path.find('?')));
    EXPECT_EQ(entries[0].Detail,
              "this token not scoped to environment local (environment prod points at this "
              "machine)");
  }
  EXPECT_EQ(*cfgstore::DesktopStore().Read(Context::Background(), "environments.json"),
            environments);
}

}  // namespace
}  // namespace vl::api
