/*
 * Builds the OpenAPI document from a fixed table of operations and serves it, along with the
 * documentation page, over HTTP. A request for the document reads the mux's current patterns,
 * keeps the table rows whose path is among them, groups those rows by path and adds the fixed info
 * and security sections. The result is then rebuilt with its object members sorted, and the action
 * table is attached last so that its own member order survives. The table is constant and nothing
 * is cached between requests, so the one thing the handlers share is a pointer to the mux that
 * holds them.
 */
#include "api/openapi.h"

#include <set>

#include "actions/actions.h"
#include "api/core/gate/reply.h"
#include "api/routes.h"
#include "base/strings.h"

namespace vl::api {
namespace {

// One row describes one method on one path. Rows with the same path end up in one path item, so a
// path with two methods simply takes two rows, as /api/tokens does with get and post. None of the
// strings may be null, since they are read without a check.
struct Operation {
  // Used unchanged as the member name inside the path item, where OpenAPI expects lower-case
  // method names.
  const char* method;  // lower case
  // Compared byte for byte with the registered patterns, so it has to be spelled exactly as the
  // route is, without a method in front.
  const char* path;
  const char* summary;
  const char* description;  // empty for none
  const char* ok;           // the 200 answer's description
  // Affects the listed responses only. The security section of the document is the same whatever
  // this says.
  bool guarded;             // carries 401 and 403 too
};

// In the order of the document.
constexpr Operation kOperations[] = {
    {"get", "/api/session", "Current session / auth status", "", "session state", false},
    {"post", "/api/login", "Authenticate and receive a session cookie", "", "logged in", true},
    {"get", "/api/auth/oidc/login", "Begin OIDC SSO (redirects to the identity provider)", "",
     "302 redirect", false},
    {"get", "/api/auth/oidc/callback",
     "OIDC redirect URI — exchanges the code and issues a session", "", "302 redirect", false},
    {"get", "/api/monitor/status", "Fleet monitoring status (viewer)", "",
     "targets, incidents, uptime", true},
    {"post", "/api/monitor/check", "Run all health checks now (operator)", "", "refreshed status",
     true},
    {"get", "/api/actions/list", "List available named actions", "", "action registry", true},
    {"get", "/api/processes", "Processes in an environment with live memory usage (viewer)",
     "Query envId (required) and limit. Answers the host's memory reading and its process table "
     "biggest first, or a Kubernetes environment's nodes and pods, with command lines redacted.",
     "host reading, processes or pods, and a by-program breakdown", true},
    {"post", "/api/processes/kill", "Signal processes on an environment's host (operator)",
     "Body envId, pids and force. Sends SIGTERM, or SIGKILL with force (Stop-Process on a Windows "
     "panel host); pids below 2 and the panel's own process are refused, and every signal is "
     "audited.",
     "the signal sent and the host's output", true},
    {"post", "/api/processes/pod/delete", "Delete one kubernetes pod (operator)",
     "Body envId, pod and namespace. Namespaces the environment does not watch are refused; the "
     "deletion is audited.",
     "the pod deleted and the cluster's output", true},
    {"get", "/api/heapdump/list", "Heap dumps captured on an environment (operator)",
     "Query envId. Gives the name, size and time of each dump.", "the captured dumps, newest first",
     true},
    {"post", "/api/heapdump/capture", "Capture a JVM heap dump (deployer)",
     "Body envId with a pid or a service. Uses jcmd, falling back to jmap, after checking the free "
     "space; audited.",
     "the dump's name, size and directory", true},
    {"get", "/api/heapdump/rules", "Automatic heap dump rules for an environment (operator)",
     "Query envId and an optional service. Each rule comes with its watcher state.",
     "the rules, and the environment's own memory alert", true},
    {"post", "/api/heapdump/rules", "Arm or disarm automatic heap dumps for one service (admin)",
     "Body envId, service, enabled, limitMb, keep and cooldownMinutes. A rule fires once per "
     "breach; changes are audited.",
     "the stored rule", true},
    {"get", "/api/heapdump/fetch", "Download a captured heap dump (admin)",
     "Query envId and name. The dump is streamed as an attachment; audited.", "the hprof file",
     true},
    {"post", "/api/heapdump/delete", "Delete a captured heap dump from the host (deployer)",
     "Body envId and name (a validated name, never a path); audited.", "the dump deleted", true},
    {"post", "/api/heapdump/analyze", "Read a captured heap dump in the panel (deployer)",
     "Body envId and name. The dump is streamed through the parser and nothing is stored.",
     "the histogram, biggest objects and roots", true},
    {"post", "/api/heapdump/import", "Analyse an uploaded heap dump (deployer)",
     "A multipart file part, parsed while it uploads and not stored; audited.",
     "the histogram, biggest objects and roots", true},
    {"get", "/api/processes/service", "What one service is running, with memory usage (viewer)",
     "Query envId, service and limit. Gives a container's processes, a workload's pods or the host "
     "processes that name the service.",
     "processes or pods for one service", true},
    {"post", "/api/memwatch/start",
     "Start, join or resume a memory timeline recording (viewer; pin: operator)",
     "Body envId, viewer, intervalSec, fresh and pinMinutes. Viewers share a recording through "
     "leases, and pinning keeps it running.",
     "the recording's status", true},
    {"post", "/api/memwatch/stop",
     "Leave a recording, or stop it for everyone (viewer; force: operator)",
     "Body envId, viewer and force.", "the recording's status and notes", true},
    {"get", "/api/memwatch/live", "Read a recording incrementally (viewer)",
     "Query envId, viewer, since and maxPoints. Answers the readings and markers after the cursor.",
     "readings and markers since the cursor", true},
    {"post", "/api/memwatch/mark", "Place or rename a marker on a recording (viewer)",
     "Body envId, label and an optional id to rename an existing marker.", "the marker", true},
    {"get", "/api/memwatch/events", "An environment's kept events, newest first (viewer)",
     "Query envId, limit, before and beforeId for paging.",
     "a page of events and whether there are older ones", true},
    {"delete", "/api/memwatch/events",
     "Delete kept events for good (viewer for your own manual markers, otherwise operator)",
     "Body envId with ids, before or all.", "how many events were deleted", true},
    {"get", "/api/memwatch/summary", "Sum up a range of a recording (viewer)",
     "Query envId, from, to, baselineAt and top.", "the range's summary", true},
    {"get", "/api/memwatch/sessions", "Recordings in the caller's workspace (viewer)",
     "Lists the recordings and whether the panel records its own machine.",
     "recordings and localAllowed", true},
    {"get", "/api/memwatch/export", "Download a recording (viewer)",
     "Query envId, format, from and to. The answer is an attachment with a name.",
     "the readings as CSV or JSON", true},
    {"get", "/api/memwatch/now", "Memory right now, without recording (viewer)",
     "Query envId, pid and series.", "pids and series as of now", true},
    {"post", "/api/actions/run", "Run a named action (role per action)",
     "Body action, envId, services and lines. The server builds the command itself; no shell "
     "string is accepted.",
     "command output", true},
    {"get", "/api/deploy/history",
     "Deployment history (viewer); ?env=<id> adds current + rollback target", "", "history", true},
    {"post", "/api/deploy/record", "Record a completed deployment (deployer)", "", "record", true},
    {"post", "/api/deploy/rollback", "Get the rollback target build and log the intent (deployer)",
     "", "rollback target", true},
    {"get", "/api/report/summary",
     "DORA + SLA report (viewer); ?days=<n> sets the window (default 30)", "",
     "deploy frequency, change-failure rate, MTTR, uptime", true},
    {"get", "/api/report/summary.csv", "Report as CSV (viewer)", "", "CSV attachment", true},
    {"get", "/api/report/access",
     "Access-review matrix — users/tokens → role → environments (admin)", "", "access grants",
     true},
    {"get", "/api/report/access.csv", "Access-review matrix as CSV (admin)", "", "CSV attachment",
     true},
    {"post", "/api/report/digest/send", "Send the email digest now (admin)", "", "sent", true},
    {"post", "/api/webhooks/ci", "Record a deployment from CI (HMAC-signed, no session)",
     "Body envId, build, source, result and services. The X-VL-Signature header carries the "
     "HMAC-SHA256 of the raw body, keyed by the CI webhook secret setting.",
     "recorded deployment", false},
    {"get", "/api/tokens", "List API tokens (admin)", "", "tokens", true},
    {"post", "/api/tokens", "Create an API token (admin)", "", "token + one-time secret", true},
    {"get", "/api/mobile/info", "What kind of panel this is, for the mobile app (no auth)", "",
     "version, mode, pairing and password sign-in availability", false},
    {"post", "/api/mobile/pair/start",
     "Show a code that pairs a phone to the signed-in person (browser session)",
     "Body serverUrl. Gives a single-use code valid five minutes with its QR image and pairing "
     "link; refused for API tokens and paired phones.",
     "code, qr, link, expiresAt, loopback", true},
    {"post", "/api/mobile/pair/complete",
     "Redeem a pairing code for a device token (no auth, rate limited)",
     "Body code and the device details. The phone token acts as the person who showed the code.",
     "token, device, user, server", false},
    {"post", "/api/mobile/login",
     "Self-hosted only: sign a phone in with a password (no auth, rate limited)", "",
     "token, device, user, server", false},
    {"get", "/api/mobile/me", "The caller's identity and the server, for the mobile app (viewer)",
     "", "user, server, device", true},
    {"get", "/api/mobile/devices", "The caller's paired phones; ?all=1 lists every phone (admin)",
     "", "devices", true},
    {"post", "/api/mobile/devices/revoke",
     "Sign a phone out: your own, or anyone's (admin). Body: {id}", "", "revoked id", true},
    {"post", "/api/mobile/signout", "A paired phone revokes its own token (device token)", "",
     "204", true},
    {"get", "/metrics", "Prometheus exposition (bearer token or session)", "", "metrics text",
     false},
};

// Members in sorted order, all the way down.
json::Value Sorted(const json::Value& v) {
  // Array elements keep their positions, because order carries meaning there; only the objects
  // inside them are sorted.
  if (v.is_array()) {
    json::Array out;
    for (const auto& e : v.get_array()) out.push_back(Sorted(e));
    return json::Value(std::move(out));
  }
  // Strings, numbers, booleans and null end the recursion and are returned as a copy.
  if (!v.is_object()) return v;
  // Holds pointers to the values so that sorting moves only names and addresses, not whole
  // subtrees. They stay valid because v is not changed while they are in use.
  std::vector<std::pair<std::string, const json::Value*>> members;
  for (const auto& kv : v.get_object()) members.emplace_back(std::string(kv.key()), &kv.value());
  // Plain byte order, so "200" comes before "401" and upper-case letters before lower-case ones.
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Object out;
  // Relies on json::Object keeping members in the order they are inserted: {"openapi":…,"info":…}
  // is refilled as info, then openapi. Each value is sorted on the way in, which carries the order
  // to every depth.
  for (const auto& [k, e] : members) out[k] = Sorted(*e);
  return json::Value(std::move(out));
}

// Wraps a sentence as an OpenAPI response object, whose one required member is the description:
// Text("sent") gives {"description":"sent"}.
json::Value Text(std::string_view description) {
  json::Object o;
  o["description"] = description;
  return json::Value(std::move(o));
}

// The paths of the table's patterns, method prefixes dropped.
std::set<std::string, std::less<>> ServedPaths(const http::ServeMux& mux) {
  // The transparent comparator lets openAPISpec look up a const char* path without building a
  // std::string for each row. As a set, it also folds "GET /x" and "POST /x" into the single entry
  // "/x".
  std::set<std::string, std::less<>> out;
  for (const auto& pattern : mux.Patterns()) {
    std::string_view p = pattern;
    // For "GET /api/tokens" the first space is at index 3, so the part from index 4 on,
    // "/api/tokens", is kept. A pattern with no space is already a bare path and is taken whole.
    if (size_t sp = p.find(' '); sp != std::string_view::npos) p = TrimSpace(p.substr(sp + 1));
    out.emplace(p);
  }
  return out;
}

// Builds the document during the request, so routes added to the mux after RegisterDocsRoutes
// still appear in it.
void handleOpenAPI(const http::ServeMux* mux, http::ResponseWriter& w) {
  core::WriteJSON(w, 200, openAPISpec(mux));
}

void handleDocsPage(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(docsPage());
}

}  // namespace

// Filtering goes by path alone and ignores the method: a mux that has just "GET /api/tokens" still
// gets both the get and the post row of that path.
json::Value openAPISpec(const http::ServeMux* served) {
  std::set<std::string, std::less<>> paths;
  if (served != nullptr) paths = ServedPaths(*served);
  json::Object items;
  for (const auto& op : kOperations) {
    // The null test has to be here as well, because paths stays empty without a mux and the lookup
    // alone would then drop every row. A served path that has no row is left out of the document
    // without any notice.
    if (served != nullptr && !paths.contains(op.path)) continue;
    json::Object responses;
    responses["200"] = Text(op.ok);
    if (op.guarded) {
      responses["401"] = Text("authentication required");
      responses["403"] = Text("insufficient role or environment scope");
    }
    json::Object operation;
    operation["summary"] = op.summary;
    // An empty description leaves the member out altogether instead of writing an empty string.
    if (*op.description != '\0') operation["description"] = op.description;
    operation["responses"] = std::move(responses);
    // Indexing creates a null value the first time a path is seen and finds the existing item
    // after that. The reference is used only within this pass, before another insertion into items
    // could move the value.
    json::Value& item = items[op.path];
    // Only a new item is turned into an object. Doing this for every row would wipe the earlier
    // method, so /api/tokens would lose its get when the post row arrives.
    if (!item.is_object()) item = json::Object{};
    // A second row with the same path and method would silently replace the first one.
    item.get_object()[op.method] = std::move(operation);
  }

  json::Object info;
  info["title"] = "Velmora API";
  info["version"] = "1.0.0";
  // The three hex escapes are the UTF-8 bytes of an ellipsis. A hex escape takes in every hex
  // digit that follows it, so the next character must not be one of 0-9 or a-f; here it is a
  // space.
  info["description"] =
      "JSON API for the Velmora. Authenticate with a session cookie (browser) or an Authorization: "
      "Bearer roppx_\xe2\x80\xa6 API token (automation). Roles: viewer < operator < deployer < "
      "admin.";
  json::Object bearer;
  bearer["type"] = "http";
  bearer["scheme"] = "bearer";
  bearer["description"] = "An API token (roppx_\xe2\x80\xa6) created at /api/tokens.";
  json::Object cookie;
  // OpenAPI describes cookie sign-in as an apiKey scheme that is located in a cookie.
  cookie["type"] = "apiKey";
  cookie["in"] = "cookie";
  cookie["name"] = "vl_session";
  json::Object schemes;
  schemes["bearerToken"] = std::move(bearer);
  schemes["sessionCookie"] = std::move(cookie);
  json::Object components;
  components["securitySchemes"] = std::move(schemes);
  json::Array security;
  // Each scheme gets a requirement object of its own, which in OpenAPI means that either one is
  // enough; both names in one object would demand both at once. The names must match the keys
  // under securitySchemes above.
  for (const char* scheme : {"bearerToken", "sessionCookie"}) {
    json::Object req;
    // The list is for scopes, which these two scheme types do not have, but the member must still
    // be an array.
    req[scheme] = json::Array{};
    security.push_back(std::move(req));
  }

  json::Object doc;
  doc["openapi"] = "3.0.3";
  doc["info"] = std::move(info);
  doc["components"] = std::move(components);
  doc["security"] = std::move(security);
  doc["paths"] = std::move(items);
  // Sorting has to come before the action table is attached, since Sorted would descend into its
  // rows and reorder their members. A new top-level member whose name sorts after "x-actions"
  // would break the overall order.
  json::Value sorted = Sorted(json::Value(std::move(doc)));
  // Last in sorted order; the action rows keep their record order (name, minRole, mutating,
  // summary, params).
  sorted.get_object()["x-actions"] = json::ToValue(actions::ActionTable());
  return sorted;
}

// The first handler keeps the address of the mux it is stored in, so the mux must stay where it is
// for as long as it serves requests. Handlers in a copy would go on describing the original.
void RegisterDocsRoutes(http::ServeMux& mux) {
  const http::ServeMux* served = &mux;
  // Neither pattern names a method, so any method gets the same answer. The table has no rows for
  // these two paths, so the document does not list them.
  mux.Handle("/api/openapi.json",
             [served](http::ResponseWriter& w, http::Request&) { handleOpenAPI(served, w); });
  mux.Handle("/api/docs", [](http::ResponseWriter& w, http::Request&) { handleDocsPage(w); });
}

}  // namespace vl::api
