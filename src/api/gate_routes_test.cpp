// The gate on the panel's real routes, through the real HTTP server: an admin whose role on the
// panel's own environment is lowered to viewer must not reach that environment through routes
// that name no environment, and bodies and sockets from foreign pages are refused.
#include <gtest/gtest.h>

#include <functional>

#include "api/core/gate/gate_test_support.h"
#include "api/routes.h"
#include "auth/user_store.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/http/mux.h"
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
using core::testing::LiveServer;

// The rewrite of local in the test cuts the last character off this text and appends a member, so
// it must end in its closing brace with nothing after it.
constexpr std::string_view kLocal =
    R"({"host": "localhost", "id": "local", "name": "Local", "type": "docker"})";
constexpr std::string_view kProd = R"({"host": "10.0.0.9", "id": "prod", "type": "linux"})";
// Reset writes this text and services_changed compares the stored document with it byte for byte.
// It has no "local" key, so a list for local appears only when a request adds one.
constexpr std::string_view kServices = R"({"default": [], "prod": ["api"]})";

// What the audit entry says when an operator route refuses pete. The reply to the caller is the
// shorter "requires operator role", so rows carry both wordings.
constexpr std::string_view kLoweredOnLocal =
    "requires role operator (restricted to viewer on this environment)";

// A document that is missing or can't be read comes back as an empty string. The checks for a
// removed entry or a changed list then report true, which makes a row that expects a refusal fail
// rather than pass unnoticed.
std::string Doc(std::string_view name) {
  return cfgstore::ReadOr(Context::Background(), cfgstore::DesktopStore(), name, "").value_or("");
}

// Runs the registered routes behind a live server with two admins, of whom only pete is limited on
// local. Request builds a call for a session or a token, MakeToken fills the secrets that token
// callers need, and Reset puts the two stored documents back between calls.
class GateOnRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MkdirAll("config", 0755));
    // pete's limit is stated twice, in this user record and in the session made for him below.
    // Keep the two the same, so that both describe one user.
    ASSERT_TRUE(WriteFile(wd_.File("users.json"), R"({"users": [
      {"username": "ada", "passwordHash": "", "role": "admin"},
      {"username": "pete", "passwordHash": "", "role": "admin", "envRoles": {"local": "viewer"}}]})"));
    auto users = auth::LoadUserStore(wd_.File("users.json"));
    auto tokens = auth::LoadTokenStore(wd_.File("tokens.json"));
    // Both results are dereferenced just below, so a failed load has to stop SetUp here.
    ASSERT_TRUE(users && tokens);
    auto sec = std::make_shared<core::Security>();
    sec->Users = *users;
    sec->Tokens = *tokens;
    sec->Sessions = std::make_shared<auth::SessionStore>(0s, 0s);
    sec->Enabled = true;
    core::InitSecurity(sec);
    // Sessions are created straight in the store, with no login request. Request later sends the
    // token kept here as the vl_session cookie.
    cookies_["ada"] = sec->Sessions->Create("ada", Role::kAdmin, {}, {})->Token;
    cookies_["pete"] =
        sec->Sessions->Create("pete", Role::kAdmin, {}, {{"local", Role::kViewer}})->Token;
    // The mux is filled before the server is built on its handler, so the first request already
    // finds the whole route table.
    RegisterAll(mux_, {});
    server_ = std::make_unique<LiveServer>(mux_.AsHandler());
  }
  // Stops the server before the fixture's members are destroyed, while the mux, the audit capture
  // and the temp directory are still there for it.
  void TearDown() override { server_.reset(); }

  // Makes each row start from the same two documents, whatever the row before it saved. A failed
  // ASSERT leaves only this function: the calling test goes on, with the failure recorded.
  static void Reset() {
    auto& store = cfgstore::DesktopStore();
    ASSERT_TRUE(store.Write(Context::Background(), "environments.json",
                            "[" + std::string(kLocal) + "," + std::string(kProd) + "]"));
    ASSERT_TRUE(store.Write(Context::Background(), "services.json", kServices));
  }

  // `caller` is a user with a session, or "token:" and the name of a token made below.
  http::ClientRequest Request(const std::string& caller, const std::string& method,
                              const std::string& path, const std::string& body) {
    // The request is only built here, not sent, so the caller can still set more headers on it
    // before http::Do.
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = method;
    req.url = server_->URL(path);
    req.body = body;
    req.timeout = 30s;
    // The prefix is six characters long: "token:pete-admin" looks up "pete-admin" in secrets_.
    // MakeToken must have run for that name, because operator[] yields an empty secret for an
    // unknown one.
    if (caller.starts_with("token:")) {
      req.header.Set("Authorization", "Bearer " + secrets_[caller.substr(6)]);
    } else {
      req.header.Set("Cookie", "vl_session=" + cookies_[caller]);
    }
    return req;
  }

  // Makes a token through the route, as the caller; gives the answer's token record.
  json::Value MakeToken(const std::string& caller, const std::string& name) {
    auto resp = http::Do(
        Request(caller, "POST", "/api/tokens", Sprintf(R"({"name":%q,"role":"admin"})", name)));
    // EXPECT is used because gtest's ASSERT macros can't return from a function with a result. It
    // doesn't stop the function, so the next line repeats the condition and returns null before
    // the body is parsed.
    EXPECT_TRUE(resp && resp->status == 200) << (resp ? resp->body : resp.error().message());
    if (!resp || resp->status != 200) return nullptr;
    auto doc = json::Parse(resp->body);
    // Stored under the token's name, which is what a caller written as "token:" plus that name
    // looks up.
    secrets_[name] = std::string(doc->at("secret").as_string());
    return doc->at("token");
  }

  std::string Tmp(std::string_view name) const { return tmp_.File(name); }

  vl::testing::WorkDir wd_;
  vl::testing::ScopedEnv no_key_{"VL_CRED_KEY", nullptr};
  // Must stay declared before tmpdir_, whose initializer reads this directory's path; members are
  // initialized in declaration order.
  vl::testing::TempDir tmp_{"vl-gate-routes"};
  vl::testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};
  GateScope gate_;
  AuditCapture audit_;
  // cookies_ maps a user name to a session token, secrets_ a token name to its bearer secret.
  std::map<std::string, std::string> cookies_, secrets_;
  http::ServeMux mux_;
  std::unique_ptr<LiveServer> server_;
};

// One request and all that is expected of it: status, error text, audit entry and effect on disk.
// An empty `denied` means no refusal may be audited; a filled `denied` with an empty `denied_role`
// marks a refusal made before the caller is known.
struct Row {
  std::string name;
  std::string caller;
  std::string method;
  std::string path;
  std::string body;
  int status;
  std::string error;                // the reply's error; empty for a success
  std::string denied_role, denied;  // the request.denied entry's role and detail, if any
  // Null for the socket rows, which have no stored effect to look for; the loop then skips this
  // check.
  std::function<bool()> done;       // whether the route did its work
  // Stays last with a default, so rows without extra headers can leave it out.
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// Makes one token for each admin, then sends every row of a table through the server. Each row is
// checked three ways: the reply, whether the work was done, and the request.denied entries it
// left.
TEST_F(GateOnRoutes, LoweredRolesOriginsAndOutOfRangeNumbers) {
  // pete's tokens carry his limit on local; ada's carry none.
  json::Value petes = MakeToken("pete", "pete-admin");
  EXPECT_EQ(json::Write(petes.at("envRoles")), R"({"local":"viewer"})");
  json::Value adas = MakeToken("ada", "ada-admin");
  EXPECT_FALSE(adas.as_object().contains("envRoles"));

  // Drops the closing brace of kLocal and adds a member, so local becomes {"host": "localhost",
  // ..., "type": "docker", "rootPath": "/"} while prod keeps its text.
  const std::string environments_local_root =
      "[" + std::string(kLocal).substr(0, std::string(kLocal).size() - 1) +
      R"(, "rootPath": "/"},)" + std::string(kProd) + "]";
  const std::string environments_prod_changed =
      "[" + std::string(kLocal) + R"(,{"host": "10.0.0.10", "id": "prod", "type": "linux"}])";
  // Matches the saved text, including the space after the colon, so it depends on how the document
  // is written out as well as on its content.
  auto local_root = [] {
    return Doc("environments.json").find(R"("rootPath": "/")") != std::string::npos;
  };
  // The quotes on both sides matter: "localhost" and the name "Local" don't match, so only the id
  // counts.
  auto local_gone = [] { return Doc("environments.json").find(R"("local")") == std::string::npos; };
  auto prod_changed = [] {
    return Doc("environments.json").find("10.0.0.10") != std::string::npos;
  };
  // Any difference in the text counts as a change, even one of spacing, so a refused request must
  // leave the document untouched.
  auto services_changed = [] { return Doc("services.json") != kServices; };
  const std::string written = Tmp("written.txt");
  const std::string marker = Tmp("marker");
  auto wrote = [=] { return FileExists(written); };
  auto ran = [=] { return FileExists(marker); };
  const std::string write_body = Sprintf(R"({"path":%q,"content":"x"})", written);
  // The marker is looked for as soon as the reply arrives, so the request asks to wait for the
  // command.
  const std::string run_body = Sprintf(R"({"command":%q,"wait":true})", "touch " + marker);
  // Puts the headers of a WebSocket handshake ahead of the given ones; without them the request
  // would be a plain GET and not an upgrade.
  const auto upgrade = [](std::vector<std::pair<std::string, std::string>> more) {
    more.insert(more.begin(), {{"Upgrade", "websocket"},
                               {"Connection", "Upgrade"},
                               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                               {"Sec-WebSocket-Version", "13"}});
    return more;
  };
  // The server's own address without a path, which is the form an Origin header takes. It is read
  // from the running server, not written as a constant.
  const std::string self = server_->URL("");
  // The reply and the audit entry word the same refusal differently: the caller reads "requires
  // admin role", while the entry also says that the role was restricted on this environment.
  const std::string env_refused = "changing environment local requires admin role";
  const std::string env_denied =
      "changing environment local requires role admin (restricted to viewer on this environment)";
  const std::string list_refused = "changing the service list of local requires admin role";
  const std::string list_denied =
      "changing the service list of local requires role admin (restricted to viewer on this "
      "environment)";
  const std::string cross = "cross-origin request rejected";
  const std::string cross_ws = "cross-origin websocket rejected";
  const std::string protect_body = R"({"envId": "local", "service": "web", "protect": true})";
  const std::string admin_lowered =
      "requires role admin (restricted to viewer on this environment)";
  // Reset's documents have no such key, so finding it anywhere means the request was carried out.
  auto protected_web = [] {
    return Doc("environments.json").find("protectedServices") != std::string::npos;
  };

  // Rows don't depend on each other, since the loop restores the state before each one. In a new
  // row, `done` must be true exactly when the status is 200, and `denied` must be filled for a
  // refusal that is audited; the malformed body answered with 400 leaves it empty.
  const Row rows[] = {
      // The environment list names no environment: each entry it touches is checked.
      {"pete rewrites local", "pete", "POST", "/api/environments", environments_local_root, 403,
       env_refused, "viewer", env_denied, local_root},
      {"pete removes local", "pete", "POST", "/api/environments", "[" + std::string(kProd) + "]",
       403, env_refused, "viewer", env_denied, local_gone},
      {"pete changes only prod", "pete", "POST", "/api/environments", environments_prod_changed,
       200, "", "", "", prod_changed},
      {"ada rewrites local", "ada", "POST", "/api/environments", environments_local_root, 200, "",
       "", "", local_root},
      // The service list: local's own list, and "default", which local falls back to.
      {"pete sets local's list", "pete", "POST", "/api/services",
       R"({"default": [], "local": ["web"], "prod": ["api"]})", 403, list_refused, "viewer",
       list_denied, services_changed},
      {"pete changes the default list", "pete", "POST", "/api/services",
       R"({"default": ["web"], "prod": ["api"]})", 403, list_refused, "viewer", list_denied,
       services_changed},
      {"pete changes only prod's list", "pete", "POST", "/api/services",
       R"({"default": [], "prod": ["api", "worker"]})", 200, "", "", "", services_changed},
      {"ada sets local's list", "ada", "POST", "/api/services",
       R"({"default": [], "local": ["web"], "prod": ["api"]})", 200, "", "", "", services_changed},
      // Files and commands of the panel's machine are environment local.
      {"pete writes a file", "pete", "POST", "/api/fs/write", write_body, 403,
       "requires operator role", "viewer", std::string(kLoweredOnLocal), wrote},
      {"pete names another environment", "pete", "POST", "/api/fs/write?env=prod", write_body, 403,
       "requires operator role", "viewer", std::string(kLoweredOnLocal), wrote},
      {"ada writes a file", "ada", "POST", "/api/fs/write", write_body, 200, "", "", "", wrote},
      {"pete runs a command", "pete", "POST", "/api/shell/run", run_body, 403,
       "requires operator role", "viewer", std::string(kLoweredOnLocal), ran},
      {"ada runs a command", "ada", "POST", "/api/shell/run", run_body, 200, "", "", "", ran},
      // A token pete made holds no more than pete.
      {"pete's token sets local's list", "token:pete-admin", "POST", "/api/services",
       R"({"default": [], "local": ["web"], "prod": ["api"]})", 403, list_refused, "viewer",
       list_denied, services_changed},
      {"pete's token writes a file", "token:pete-admin", "POST", "/api/fs/write", write_body, 403,
       "requires operator role", "viewer", std::string(kLoweredOnLocal), wrote},
      {"pete's token protects a service of local", "token:pete-admin", "POST",
       "/api/environments/protect-service", protect_body, 403, "requires admin role", "viewer",
       admin_lowered, protected_web},
      {"pete protects a service of local", "pete", "POST", "/api/environments/protect-service",
       protect_body, 403, "requires admin role", "viewer", admin_lowered, protected_web},
      {"ada's token protects a service of local", "token:ada-admin", "POST",
       "/api/environments/protect-service", protect_body, 200, "", "", "", protected_web},
      {"ada's token sets local's list", "token:ada-admin", "POST", "/api/services",
       R"({"default": [], "local": ["web"], "prod": ["api"]})", 200, "", "", "", services_changed},
      // Any method reaches these routes, but a body from a foreign page is refused as a POST is.
      {"GET with a body from a foreign page writes",
       "ada",
       "GET",
       "/api/fs/write",
       write_body,
       403,
       cross,
       "",
       "cross-origin request blocked (origin: http://evil.example)",
       wrote,
       {{"Origin", "http://evil.example"}}},
      {"GET with a body from a foreign page runs",
       "ada",
       "GET",
       "/api/shell/run",
       run_body,
       403,
       cross,
       "",
       "cross-origin request blocked (origin: http://evil.example)",
       ran,
       {{"Origin", "http://evil.example"}}},
      {"GET with a body from the panel runs",
       "ada",
       "GET",
       "/api/shell/run",
       run_body,
       200,
       "",
       "",
       "",
       ran,
       {{"Origin", self}}},
      // The sockets on the session cookie need the panel's Origin, refused in the words of the
      // socket routes; with it, the request reaches the handler, which does not know the
      // environment.
      {"terminal upgrade, foreign referer", "ada", "GET", "/api/terminal?env=nope", "", 403,
       cross_ws, "", "cross-origin request blocked (origin: http://evil.example/page)", nullptr,
       upgrade({{"Referer", "http://evil.example/page"}})},
      {"log stream upgrade, foreign origin", "ada", "GET", "/api/logs/stream?env=prod&service=api",
       "", 403, cross_ws, "", "cross-origin request blocked (origin: http://evil.example)", nullptr,
       upgrade({{"Origin", "http://evil.example"}})},
      {"events upgrade, foreign origin", "ada", "GET", "/api/ws/events", "", 403, cross_ws, "",
       "cross-origin request blocked (origin: http://evil.example)", nullptr,
       upgrade({{"Origin", "http://evil.example"}})},
      {"log stream upgrade, own origin", "ada", "GET", "/api/logs/stream?env=nope&service=api", "",
       404, "unknown environment: nope", "", "", nullptr, upgrade({{"Origin", self}})},
      {"terminal upgrade, own origin", "ada", "GET", "/api/terminal?env=nope", "", 404,
       "unknown environment: nope", "", "", nullptr, upgrade({{"Origin", self}})},
      // A number no double holds makes the body malformed instead of being stored as null.
      {"out-of-range port", "ada", "POST", "/api/services",
       R"({"default": [], "prod": [{"name": "api", "port": 1e999999}]})", 400,
       "invalid services payload: json: number 1e999999 is out of range", "", "", services_changed},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Documents, files and audit entries left by the previous row are cleared before the request
    // goes out. Otherwise a file written for ada would look like the work of a refused request.
    Reset();
    (void)RemoveFile(written);
    (void)RemoveFile(marker);
    (void)audit_.Take();
    http::ClientRequest req = Request(row.caller, row.method, row.path, row.body);
    // Set after Request has added the caller's credentials, so a foreign Origin travels together
    // with a valid session cookie.
    for (const auto& [k, v] : row.headers) req.header.Set(k, v);
    auto resp = http::Do(req);
    // No reply at all ends the whole test, since the lines below read the response.
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, row.status) << resp->body;
    auto reply = json::Parse(resp->body);
    // A body that isn't JSON counts as having no error, so a successful route may answer in
    // another format.
    EXPECT_EQ(reply ? json::GetString(*reply, "error") : "", row.error) << resp->body;
    if (row.done) {
      // Checks both directions: a 200 must have done its work, and a 403 or 400 must have left
      // nothing behind.
      EXPECT_EQ(row.done(), row.status == 200);
    }

    std::vector<audit::Entry> denied;
    for (auto& e : audit_.Take()) {
      // Entries of other actions are ignored, so a row says nothing about what else a route
      // audits.
      if (e.Action == "request.denied") denied.push_back(e);
    }
    if (row.denied.empty()) {
      // Reading denied[0] here is fine although the list should be empty: gtest evaluates the
      // message only when the expectation fails, and then there is an entry.
      EXPECT_TRUE(denied.empty()) << denied.size() << " refusals, first: " << denied[0].Detail;
      continue;
    }
    // Exactly one entry per refusal; a second one for the same request would fail here too. ASSERT
    // also guards the indexing below.
    ASSERT_EQ(denied.size(), 1u);
    EXPECT_EQ(denied[0].Result, "denied");
    // The audited target has no query: "/api/fs/write?env=prod" is recorded as "/api/fs/write".
    // Without a question mark, find gives npos and substr keeps the whole path.
    EXPECT_EQ(denied[0].Target, row.path.substr(0, row.path.find('?')));
    // Origin refusals come before anyone is known.
    EXPECT_EQ(denied[0].User, row.denied_role.empty() ? "-" : row.caller);
    // For pete this is the lowered role, viewer, and not the admin role of his account or token.
    EXPECT_EQ(denied[0].Role, row.denied_role);
    EXPECT_EQ(denied[0].Detail, row.denied);
  }
}

}  // namespace
}  // namespace vl::api
