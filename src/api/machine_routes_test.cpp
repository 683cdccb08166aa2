// The routes that act on the panel's own machine or on an environment, over the whole route
// table as the panel registers it: every registered route is either in the tables of routes that
// run here or on an environment, and is probed, or in the reasoned list of routes that reach
// neither. Each route that runs here refuses a token whose scope leaves this machine out, and,
// where its feature has a switch or its answer depends on where the caller sits, a switched-off
// gate and a caller elsewhere; each that runs on an environment refuses it for an environment
// that points at this machine.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "api/core/gate/gate_test_support.h"
#include "api/modules/settings/accounts/accounts.h"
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
#include "dbclient/webui/desktop.h"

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
  // The page snapshots: a capture program and its schedules here.
  add("POST", "/api/snapshot", nullptr);
  add("POST", "/api/snapshot/reload", nullptr);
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
  std::string content_type = "application/json";
};

// A multipart form of the legacy upload naming prod.
const std::string kUploadForm =
    "--b\r\nContent-Disposition: form-data; name=\"envId\"\r\n\r\nprod\r\n"
    "--b\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n/tmp/vl-upload-probe\r\n"
    "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\nx\r\n--b--\r\n";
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
    {"POST", "/api/files/upload", kUploadForm, "multipart/form-data; boundary=b"},
    {"GET", "/api/processes?envId=prod", ""},
    {"GET", "/api/processes/service?envId=prod&service=web", ""},
    {"POST", "/api/processes/kill", R"({"envId": "prod", "pids": [4242]})"},
    {"POST", "/api/processes/pod/delete",
     R"({"envId": "prod", "pod": "web-1", "namespace": "default"})"},
    {"GET", "/api/heapdump/list?envId=prod", ""},
    {"POST", "/api/heapdump/capture", R"({"envId": "prod", "pid": 4242})"},
    {"GET", "/api/heapdump/fetch?envId=prod&name=web.hprof", ""},
    {"POST", "/api/heapdump/delete", R"({"envId": "prod", "name": "web.hprof"})"},
    {"POST", "/api/heapdump/analyze", R"({"envId": "prod", "name": "web.hprof"})"},
    {"GET", "/api/heapdump/rules?envId=prod", ""},
    {"POST", "/api/heapdump/rules",
     R"({"envId": "prod", "service": "web", "enabled": true, "limitMb": 100})"},
    {"POST", "/api/memwatch/start", R"({"envId": "prod"})"},
    {"POST", "/api/memwatch/stop", R"({"envId": "prod"})"},
    {"GET", "/api/memwatch/live?envId=prod", ""},
    {"POST", "/api/memwatch/mark", R"({"envId": "prod", "label": "x"})"},
    {"GET", "/api/memwatch/events?envId=prod", ""},
    {"GET", "/api/memwatch/summary?envId=prod", ""},
    {"GET", "/api/memwatch/export?envId=prod", ""},
    {"GET", "/api/memwatch/now?envId=prod", ""},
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

// The routes that change what the panel later runs here or on an environment: each refuses
// the prod token, whose scope leaves this machine out, with the reason `held_to` names.
struct Held {
  PerRequest probe;
  std::string held_to;
};
const std::vector<Held> kHeldDocuments = {
    {{"POST", "/api/config",
      R"({"oidc": {"issuer": "https://idp.invalid", "defaultRole": "admin"}})"},
     "config.json is the panel's own: the reach of local with admin (PanelSettingsOutOfReach), "
     "and every environment its monitoring and self-healing name (NamedEnvOutOfReach)"},
    {{"POST", "/api/settings/import",
      R"({"documents": {"config.json": {"auditForward": {"url": "https://collector.invalid"}}}})"},
     "each document it writes to the reach of that document: config.json to the reach of local, "
     "every environment named inside one to NamedEnvOutOfReach"},
    {{"POST", "/api/settings/reset", R"({"documents": ["config.json"]})"},
     "as /api/settings/import"},
    {{"POST", "/api/git/accounts/apps", R"({"provider": "github", "clientId": "Iv1.abc"})"},
     "the git sign-in apps are kept in config.json: as /api/config"},
    {{"POST", "/api/assistant/config", R"({"cliPath": "/bin/sh"})"},
     "the assistant's program runs here: the reach of local with admin (PanelSettingsOutOfReach)"},
    // Mounted by start-up beside the module routes, as SetUp mounts it.
    {{"POST", "/api/dbclient/sessions",
      R"({"type": "postgres", "dsn": "postgres://app@127.0.0.1:5432/shop", "via": "prod"})"},
     "a session's, a saved connection's and a schedule's via to NamedEnvOutOfReach: "
     "/api/dbclient/connections and /api/dbclient/schedules alike"},
    {{"POST", "/api/dbclient/connections",
      R"({"name": "shop", "type": "postgres", "dsn": "postgres://app@10.0.0.7/shop",
          "via": "prod"})"},
     "as /api/dbclient/sessions"},
};

// The database client's own routes, one by one, by what holds each to the caller's reach.
struct DBClientGroup {
  std::string why;
  std::vector<std::string> patterns;
};
const std::vector<DBClientGroup> kDBClientRoutes = {
    {"dials the database its body names under the caller's reach: an address of this machine "
     "(or a name that resolves to one) and a SQLite file need the reach of local, a via "
     "environment NamedEnvOutOfReach",
     {"POST /api/dbclient/sessions"}},
    {"saves what a backup opens later with no caller: a via held to NamedEnvOutOfReach, and the "
     "saver's reach kept beside the destination for the run",
     {"/api/dbclient/connections", "DELETE /api/dbclient/connections/{name}",
      "/api/dbclient/schedules", "/api/dbclient/schedules/", "/api/dbclient/schedules/run",
      "/api/dbclient/schedules/enable"}},
    {"uses one of the caller's own open sessions: its via held to the caller's reach again, a "
     "SQLite session to the reach of local",
     {"POST /api/dbclient/sessions/{id}/query", "GET /api/dbclient/sessions/{id}/preview",
      "POST /api/dbclient/sessions/{id}/edits", "GET /api/dbclient/sessions/{id}/databases",
      "POST /api/dbclient/sessions/{id}/database", "GET /api/dbclient/sessions/{id}/schemas",
      "GET /api/dbclient/sessions/{id}/objects", "GET /api/dbclient/sessions/{id}/columns",
      "GET /api/dbclient/sessions/{id}/indexes", "GET /api/dbclient/sessions/{id}/foreignkeys",
      "GET /api/dbclient/sessions/{id}/ddl", "GET /api/dbclient/sessions/{id}/rowcount",
      "/api/dbclient/sessions/{id}/readonly", "/api/dbclient/transfer/copy",
      "/api/dbclient/transfer/plan"}},
    {"reads or writes the transfer folder, a folder of this machine: OnThisMachine",
     {"/api/dbclient/settings/transferdir", "/api/dbclient/transfer/files",
      "/api/dbclient/transfer/export", "/api/dbclient/transfer/download",
      "/api/dbclient/transfer/import"}},
    {"reaches neither: the engines' catalog, the environments' names, the settings, the "
     "session list and its closing, the transfer jobs, the next runs of a cron text, and the "
     "answer to an unknown path",
     {"GET /api/dbclient/engines", "GET /api/dbclient/environments", "GET /api/dbclient/sessions",
      "DELETE /api/dbclient/sessions/{id}", "GET /api/dbclient/settings",
      "/api/dbclient/transfer/capabilities", "/api/dbclient/transfer/jobs",
      "/api/dbclient/transfer/cancel", "/api/dbclient/schedules/preview", "/api/dbclient/"}},
};

// The routes that reach neither an environment nor this machine, with why.
struct Neither {
  std::string why;
  std::vector<std::string> paths;
};
const std::vector<Neither> kReachesNeither = {
    {"the assistant's turns: each tool call is one of the panel's own routes, served in process "
     "as the caller, whose own door holds it",
     {"/api/assistant/chat", "/api/assistant/chat/stream", "/api/assistant/confirm",
      "/api/assistant/mcp/call"}},
    {"checks the saved monitoring targets now: what they run was held to the reach of whoever "
     "saved them, and the caller chooses nothing of it",
     {"/api/monitor/check"}},
    {"signing in and the caller's own account, tokens and phones: records of the panel's users",
     {"/api/login",
      "/api/logout",
      "/api/session",
      "/api/webauthn/login/begin",
      "/api/webauthn/login/finish",
      "/api/webauthn/register/begin",
      "/api/webauthn/register/finish",
      "/api/webauthn/credentials",
      "/api/auth/oidc/login",
      "/api/auth/oidc/callback",
      "/api/auth/social/google/login",
      "/api/auth/social/google/callback",
      "/api/auth/social/microsoft/login",
      "/api/auth/social/microsoft/callback",
      "/api/auth/social/apple/login",
      "/api/auth/social/apple/callback",
      "/api/auth/social/facebook/login",
      "/api/auth/social/facebook/callback",
      "/api/auth/social/link",
      "/api/auth/social/identities",
      "/api/auth/social/unlink",
      "/api/mobile/social/complete",
      "/api/mobile/social/apple/nonce",
      "/api/mobile/social/apple",
      "/api/mobile/info",
      "/api/mobile/pair/complete",
      "/api/mobile/login",
      "/api/mobile/pair/start",
      "/api/mobile/pair/cancel",
      "/api/mobile/me",
      "/api/mobile/devices",
      "/api/mobile/devices/revoke",
      "/api/mobile/signout",
      "/api/mobile/push",
      "/api/tokens",
      "/api/tokens/revoke",
      "/api/profile",
      "/api/profile/avatar",
      "/api/onboarding",
      "/api/branding/logo"}},
    {"saved documents, each change held to the environments it names by its own check (the "
     "environment list and its vault, service lists, the API client's documents)",
     {"/api/settings/export/documents",
      "/api/settings/export",
      "/api/services",
      "/api/environments/credential",
      "/api/environments/protect-service",
      "/api/environments/service-groups",
      "/api/custom-actions/list",
      "/api/templates",
      "/api/templates/render",
      "/api/apiclient/collections",
      "/api/apiclient/environments",
      "/api/apiclient/globals",
      "/api/apiclient/bodies",
      "/api/apiclient/folders",
      "/api/apiclient/import",
      "/api/overview/links",
      "/api/overview/checklist",
      "/api/briefing/config",
      "/api/monitor/email-templates",
      "/api/monitor/metric-alert"}},
    {"what the panel already holds: statuses, histories, metrics, reports, recordings, the "
     "description of the API, the event socket",
     {"/api/status/overview",     "/api/updates",
      "/api/actions/list",        "/api/monitor/status",
      "/api/monitor/activity",    "/metrics",
      "/api/env-metrics/latest",  "/api/env-metrics/series",
      "/api/env-metrics/insight", "/api/overview/workspace",
      "/api/overview/banner",     "/api/deploy/history",
      "/api/deploy/record",       "/api/deploy/rollback",
      "/api/openapi.json",        "/api/docs",
      "/api/ws/events",           "/api/report/summary",
      "/api/report/summary.csv",  "/api/report/access",
      "/api/report/access.csv",   "/api/memwatch/sessions",
      "/static/snapshots/",       "/api/page/start-failure"}},
    {"the CI webhook records a deployment under its own secret, with no caller",
     {"/api/webhooks/ci"}},
    {"sends to destinations the panel's own settings name (alert and digest channels, the audit "
     "collector, the phones' push service) or fetches public pages",
     {"/api/monitor/test-alert", "/api/report/digest/send", "/api/audit/test-forward",
      "/api/mobile/push/test", "/api/briefing", "/api/briefing/places"}},
    {"the API client's cookies, sign-ins and kept bodies of the caller's own sends",
     {"/api/http/cookies", "/api/http/oauth2", "/api/http/response-body"}},
    {"an upload continues on the target its init checked; a dump import is parsed and not kept",
     {"/api/files/upload/chunk", "/api/files/upload/complete", "/api/files/upload/abort",
      "/api/heapdump/import"}},
    {"the assistant's own records and the lists of its providers",
     {"/api/assistant/features", "GET /api/assistant/chats", "GET /api/assistant/chats/{id}",
      "PATCH /api/assistant/chats/{id}", "DELETE /api/assistant/chats/{id}",
      "/api/assistant/mcp/tools", "/api/assistant/tts", "/api/assistant/models"}},
    {"saved pieces of the load tests, git hosts and pull requests of the hosting providers",
     {"/api/jmeter/templates",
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
      "/api/git/accounts/oauth/start",
      "/api/git/accounts/oauth/go",
      "/api/git/accounts/oauth/ticket",
      "/api/git/accounts/oauth/callback",
      "/api/git/accounts/device/start",
      "/api/git/accounts/device/poll"}},
};

// Routes that probe every environment in the caller's scope and answer per environment: one
// that leads here is reported, not probed, for a caller held off this machine.
const std::vector<PerRequest> kListsEnvironments = {
    {"GET", "/api/environments/reachable", ""},
};

// The routes that exist only in workspace mode, with why each reaches neither an environment
// nor this machine.
const std::vector<Neither> kWorkspaceOnly = {
    {"a clone between workspaces goes through the control plane's broker: asking, listing and "
     "deciding touch only its requests, and an apply writes documents held by what they add and "
     "remove, as an import is, and dials nothing",
     {"/api/settings/clone/requests", "/api/settings/clone/request", "/api/settings/clone/approve",
      "/api/settings/clone/deny", "/api/settings/clone/apply"}},
};

// A broker that answers nothing: the workspace-mode table only needs the clone routes to exist.
class NoCloneBroker : public modules::settings::CloneBroker {
 public:
  Result<void> Approve(const Context&, const std::string&, const std::string&, const std::string&,
                       const modules::settings::Documents&) override {
    return Fail(Error("no broker"));
  }
  Result<modules::settings::Documents> Consume(const Context&, const std::string&,
                                               const std::string&) override {
    return Fail(Error("no broker"));
  }
  Result<modules::settings::CloneRequestInfo> Create(const Context&, const std::string&,
                                                     const std::string&, const std::string&,
                                                     const std::string&) override {
    return Fail(Error("no broker"));
  }
  Result<void> Deny(const Context&, const std::string&, const std::string&) override {
    return Fail(Error("no broker"));
  }
  Result<std::vector<modules::settings::CloneRequestInfo>> Incoming(const Context&,
                                                                    const std::string&) override {
    return Fail(Error("no broker"));
  }
  Result<std::vector<modules::settings::CloneRequestInfo>> Outgoing(const Context&,
                                                                    const std::string&) override {
    return Fail(Error("no broker"));
  }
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
    // Start-up mounts the database client beside the module routes, this way.
    auto db = dbclient::webui::NewDesktopServer("test", {});
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    mux_.Handle("/api/dbclient/", core::ProtectDBClient(db_->Handler()));
  }

  struct Reply {
    int code = 0;
    std::string error;
  };
  // `bearer` empty: the admin's session.
  Reply Call(const std::string& method, const std::string& path, std::string_view remote,
             const std::string& bearer = "", const std::string& body = "",
             const std::string& content_type = "application/json") {
    auto req = http::NewRequest(method, path, body);
    req->remote_addr = std::string(remote);
    if (!body.empty()) req->header.Set("Content-Type", content_type);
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
  std::shared_ptr<dbclient::webui::Server> db_;
};

// The paths of a table of requests, without their queries.
std::set<std::string> PathsOf(const std::vector<PerRequest>& table) {
  std::set<std::string> out;
  for (const auto& r : table) out.insert(r.path.substr(0, r.path.find('?')));
  return out;
}

// Where each path is listed: the routes that run here or on an environment, or change what runs
// there later (each probed below).
std::map<std::string, std::set<std::string>> ListedPaths() {
  std::map<std::string, std::set<std::string>> listed;
  for (const auto& r : MachineRoutes()) listed[r.path].insert("runs here");
  for (const auto& p : PathsOf(kPerRequest)) listed[p].insert("names the machine per request");
  for (const auto& p : PathsOf(kOnAnEnvironment)) listed[p].insert("runs on an environment");
  for (const auto& p : PathsOf(kListsEnvironments)) listed[p].insert("runs on an environment");
  for (const auto& p : kHeldDocuments) {
    std::string path = p.probe.path.substr(0, p.probe.path.find('?'));
    // The database client is one registration; its routes are probed under it.
    if (path.starts_with("/api/dbclient/")) path = "/api/dbclient/";
    listed[path].insert("changes what runs later");
  }
  return listed;
}

// The paths of a reasoned list, each listed once.
std::set<std::string> PathsOf(const std::vector<Neither>& groups) {
  std::set<std::string> out;
  for (const auto& group : groups) {
    for (const auto& p : group.paths) EXPECT_TRUE(out.insert(p).second) << p << " is listed twice";
  }
  return out;
}

// Every pattern of `patterns` stands in exactly one of the tables.
void ExpectEachInOneTable(const std::vector<std::string>& patterns,
                          const std::map<std::string, std::set<std::string>>& listed,
                          const std::set<std::string>& neither, std::string_view mode) {
  for (const auto& pattern : patterns) {
    const bool runs = listed.contains(pattern);
    // A route registered without a place in the tables is refused here until it is probed as a
    // route that runs here or on an environment, or is listed, with why, as reaching neither.
    EXPECT_TRUE(runs || neither.contains(pattern)) << pattern << " is in no table (" << mode << ")";
    EXPECT_FALSE(runs && neither.contains(pattern))
        << pattern << " is in both tables (" << mode << ")";
  }
}

TEST_F(MachineRoutesTest, EveryRegisteredRouteIsInTheTables) {
  const auto listed = ListedPaths();
  const std::set<std::string> neither = PathsOf(kReachesNeither);
  const auto patterns = mux_.Patterns();
  const std::set<std::string> registered(patterns.begin(), patterns.end());
  ExpectEachInOneTable(patterns, listed, neither, "single-host");
  // A table entry the panel no longer registers is a stale one.
  for (const auto& [path, where] : listed) {
    EXPECT_TRUE(registered.contains(path))
        << path << " (" << *where.begin() << ") is not registered";
  }
  for (const auto& path : neither) {
    EXPECT_TRUE(registered.contains(path)) << path << " (reaches neither) is not registered";
  }
}

// Workspace mode registers a table of its own (the clone routes exist only there, the
// single-host extras do not): each of its routes stands in the same tables, or in the list of
// workspace-only routes with why.
TEST_F(MachineRoutesTest, EveryRouteOfWorkspaceModeIsInTheTables) {
  modules::settings::Accounts accounts;
  modules::settings::SetCloneBroker(accounts, std::make_shared<NoCloneBroker>());
  core::SetSaaSMode(true);
  http::ServeMux workspace;
  ModuleDeps deps;
  deps.settings_accounts = &accounts;
  RegisterAll(workspace, deps);
  // Start-up mounts each workspace's database client at the same path; its routes are the ones
  // checked one by one below.
  workspace.Handle("/api/dbclient/", core::ProtectDBClient(db_->Handler()));
  core::SetSaaSMode(false);

  const auto listed = ListedPaths();
  std::set<std::string> neither = PathsOf(kReachesNeither);
  const std::set<std::string> only = PathsOf(kWorkspaceOnly);
  for (const auto& p : only) {
    EXPECT_FALSE(neither.contains(p) || listed.contains(p)) << p << " is listed twice";
  }
  neither.insert(only.begin(), only.end());
  const auto patterns = workspace.Patterns();
  const std::set<std::string> registered(patterns.begin(), patterns.end());
  ASSERT_FALSE(patterns.empty());
  ExpectEachInOneTable(patterns, listed, neither, "workspace");

  // The workspace-only list holds just what single-host mode leaves out.
  const auto single = mux_.Patterns();
  const std::set<std::string> single_host(single.begin(), single.end());
  for (const auto& p : only) {
    EXPECT_TRUE(registered.contains(p)) << p << " is not registered in workspace mode";
    EXPECT_FALSE(single_host.contains(p)) << p << " is registered on a single-host panel too";
  }
  // Every route of workspace mode that a single-host panel lacks is listed as workspace-only.
  for (const auto& p : patterns) {
    EXPECT_TRUE(single_host.contains(p) || only.contains(p))
        << p << " exists only in workspace mode but is not listed as such";
  }
}

TEST_F(MachineRoutesTest, EveryDatabaseClientRouteIsInItsTable) {
  std::set<std::string> listed;
  for (const auto& group : kDBClientRoutes) {
    for (const auto& p : group.patterns) {
      EXPECT_TRUE(listed.insert(p).second) << p << " is listed twice";
    }
  }
  const auto routes = db_->Routes();
  const std::set<std::string> registered(routes.begin(), routes.end());
  for (const auto& p : registered) EXPECT_TRUE(listed.contains(p)) << p << " is in no group";
  for (const auto& p : listed) EXPECT_TRUE(registered.contains(p)) << p << " is not registered";
}

// The database client's routes that dial or open something of this machine refuse the prod
// token, whose scope leaves this machine out, and say why.
TEST_F(MachineRoutesTest, TheDatabaseClientHoldsThisMachineToTheReachOfLocal) {
  const std::string sqlite = tmp_.path() + "/held.db";
  const std::vector<PerRequest> probes = {
      {"POST", "/api/dbclient/sessions",
       R"({"type": "postgres", "dsn": "postgres://app@127.0.0.1:5432/shop"})"},
      {"POST", "/api/dbclient/sessions", R"({"type": "redis", "dsn": "redis://localhost/0"})"},
      {"POST", "/api/dbclient/sessions", R"({"type": "mysql", "dsn": "app@tcp(127.1:3306)/shop"})"},
      {"POST", "/api/dbclient/sessions", R"({"type": "sqlite", "dsn": ")" + sqlite + R"("})"},
      {"GET", "/api/dbclient/transfer/files", ""},
      {"POST", "/api/dbclient/settings/transferdir", R"({"dir": "/tmp"})"},
  };
  for (const auto& probe : probes) {
    SCOPED_TRACE(probe.method + " " + probe.path + " " + probe.body);
    (void)audit_.Take();
    Reply r = Call(probe.method, probe.path, kOnThisMachine, prod_, probe.body);
    EXPECT_EQ(r.code, 403);
    EXPECT_TRUE(r.error.starts_with("this token is not scoped to environment local")) << r.error;
    auto entries = audit_.Take();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().Action, "request.denied");
    EXPECT_EQ(entries.back().User, "token:ci");
  }
  EXPECT_FALSE(FileExists(sqlite));
}

TEST_F(MachineRoutesTest, EveryRouteOnThisMachineDeclaresItsRule) {
  const auto routes = MachineRoutes();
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
    Reply scoped =
        Call(route.method, route.path, kOnThisMachine, prod_, route.body, route.content_type);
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

  for (const auto& p : kHeldDocuments) {
    SCOPED_TRACE(p.probe.method + " " + p.probe.path);
    (void)audit_.Take();
    Reply scoped = Call(p.probe.method, p.probe.path, kOnThisMachine, prod_, p.probe.body,
                        p.probe.content_type);
    EXPECT_EQ(scoped.code, 403);
    EXPECT_TRUE(scoped.error.starts_with("this token is not scoped to environment local"))
        << scoped.error;
    auto entries = audit_.Take();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Action, "request.denied");
  }
}

// The saves of work that runs later on an environment with no caller (scheduled custom actions,
// a suite's watched environment) hold each environment they name to the caller's reach, even
// for a caller who reaches this machine.
TEST_F(MachineRoutesTest, ScheduledWorkNamesOnlyEnvironmentsTheCallerReaches) {
  ASSERT_TRUE(
      cfgstore::DesktopStore().Write(Context::Background(), "environments.json",
                                     R"([{"id": "local", "type": "linux", "host": "localhost"},
          {"id": "prod", "type": "linux", "host": "prod.invalid"},
          {"id": "staging", "type": "linux", "host": "staging.invalid"}])"));
  auto action = [](std::string_view env) {
    return Sprintf(R"({"actions": [{"id": "nightly", "name": "Nightly", "command": "true",)"
                   R"( "target": "env", "cron": "0 3 * * *", "scheduleEnvs": [%q]}]})",
                   env);
  };
  auto suite = [](std::string_view env) {
    return Sprintf(R"([{"name": "s", "baseUrl": "http://127.0.0.1:9", "steps": [{"name": "h",)"
                   R"( "url": "/"}], "load": {"users": 1, "loops": 1},)"
                   R"( "monitor": {"environment": %q}}])",
                   env);
  };
  struct Case {
    std::string path, body, error;
  };
  const std::vector<Case> refused = {
      {"/api/custom-actions/save", action("staging"),
       "the custom action \"nightly\" runs on schedule on environment staging: this token is "
       "not scoped to environment staging"},
      {"/api/loadtest/suites", suite("staging"),
       "the load-test suite \"s\" watches environment staging: this token is not scoped to "
       "environment staging"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    (void)audit_.Take();
    Reply got = Call("POST", c.path, kOnThisMachine, local_, c.body);
    EXPECT_EQ(got.code, 403);
    EXPECT_EQ(got.error, c.error);
    auto entries = audit_.Take();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].Action, "request.denied");
  }
  EXPECT_FALSE(cfgstore::DesktopStore().Read(Context::Background(), "custom_actions.json"));
  // Within its reach the same saves go through.
  EXPECT_EQ(Call("POST", "/api/custom-actions/save", kOnThisMachine, local_, action("prod")).code,
            200);
  EXPECT_EQ(Call("POST", "/api/loadtest/suites", kOnThisMachine, local_, suite("prod")).code, 200);
}

// A route that answers for every environment in the caller's scope reports one that leads
// here without probing it, to a caller held off this machine; one that may reach it is told.
TEST_F(MachineRoutesTest, ListsOfEnvironmentsDoNotProbeThisMachineForAHeldCaller) {
  ASSERT_TRUE(
      cfgstore::DesktopStore().Write(Context::Background(), "environments.json",
                                     R"([{"id": "local", "type": "linux", "host": "localhost"},
          {"id": "prod", "type": "", "host": "127.0.0.1", "port": 1}])"));
  for (const auto& route : kListsEnvironments) {
    SCOPED_TRACE(route.path);
    auto answer = [&](const std::string& bearer) {
      auto req = http::NewRequest(route.method, route.path, route.body);
      req->remote_addr = std::string(kOnThisMachine);
      req->header.Set("Authorization", "Bearer " + bearer);
      http::Recorder w;
      mux_.Serve(w, *req);
      EXPECT_EQ(w.code, 200) << w.body;
      auto v = json::Parse(w.body);
      return v ? *v : json::Value();
    };
    json::Value held = answer(prod_);
    EXPECT_EQ(
        json::Write(held.at("reachable").at("prod")),
        R"({"reachable":false,"ms":0,"error":"this machine, which the caller may not reach"})");
    json::Value free = answer(local_);
    EXPECT_EQ(json::GetString(free.at("reachable").at("prod"), "target"), "127.0.0.1:1")
        << "probed for a caller who reaches this machine";
  }
}

}  // namespace
}  // namespace vl::api
