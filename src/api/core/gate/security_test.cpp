/*
 * Checks the gate and the finer handler checks by what a client and the audit log see: status,
 * reply text and audit entry. The matrix tests send real HTTP requests to a live server, while the
 * EnsureChecks tests put a session or token on a request by hand and call the functions directly.
 * The security record, the workspace hooks and the workspace switch are process-wide, so a
 * GateScope stands in every test, and tests that change mode midway reset it first.
 * AuditCapture::Take empties what it returns, so each call sees only the entries written since the
 * last one.
 */
#include "api/core/gate/security.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "api/core/gate/gate_test_support.h"
#include "api/core/gate/machine_rule.h"
#include "api/core/gate/security_roles.h"
#include "auth/user_store.h"
#include "base/files.h"
#include "base/http/mux.h"
#include "base/json/json.h"
#include "base/testing/temp_dir.h"
#include "httpx/httpx.h"

namespace vl::api::core {
namespace {

using namespace std::chrono_literals;
using auth::Role;
using testing::AuditCapture;
using testing::GateScope;
using testing::LiveServer;

// One text for three cases: a phone secret the panel does not know, any phone while authentication
// is off, and a phone whose account was deleted.
constexpr std::string_view kSignedOut =
    "this phone is signed out of the panel (it was removed, or not used for 90 days); pair it "
    "again";

// A panel with one route per minimum role that answers who called it.
http::ServeMux* NewMux() {
  // The caller owns the mux. Tests hold it in a unique_ptr declared before the LiveServer, so the
  // server is destroyed first and never outlives its routes.
  auto* mux = new http::ServeMux;
  for (Role min : {Role::kViewer, Role::kOperator, Role::kDeployer, Role::kAdmin}) {
    // The path ends in the role's name, so a matrix row picks its gate by naming a role:
    // "operator" leads to /api/t/operator.
    mux->Handle("/api/t/" + auth::String(min),
                RequireRole(min, [](http::ResponseWriter& w, http::Request& r) {
                  auto [user, role] = RequestUser(r);
                  json::Object o;
                  o["user"] = user;
                  o["role"] = role;
                  o["tenant"] = TenantSlug(r);
                  httpx::WriteJSON(w, 200, json::Value(std::move(o)));
                }));
  }
  // A route that acts on the panel's own machine whatever the request names.
  mux->Handle("/api/t/host",
              ActsOnEnvironment("local", RequireRole(Role::kOperator, [](http::ResponseWriter& w,
                                                                         http::Request& r) {
                                  auto [user, role] = RequestUser(r);
                                  json::Object o;
                                  o["user"] = user;
                                  httpx::WriteJSON(w, 200, json::Value(std::move(o)));
                                })));
  // The outer gate asks only for viewer, so a 403 for a signed-in caller here comes from the
  // feature check and not from the role.
  mux->Handle("/api/t/feature",
              RequireRole(Role::kViewer,
                          RequireFeature("deploy", [](http::ResponseWriter& w, http::Request&) {
                            httpx::WriteJSON(w, 200, json::Object{});
                          })));
  return mux;
}

// Selects which security record Enter installs and whether the workspace hooks are added.
// kWorkspace keeps the record with authentication on.
enum class Mode { kAuthOn, kAuthOff, kWorkspace };

// The audit entry a refused row must leave. The tenant may be left out of the initialiser and is
// then expected to be empty.
struct Expected {
  std::string user, role, detail, tenant;
};

// One request and its full expected outcome. The fields are filled by position, so a new field
// belongs at the end with a default, or every row in the table shifts.
struct Row {
  std::string name;
  Mode mode;
  std::string caller;  // "session:<user>", "token:<name>", "phone:<user>", "ws:<user>",
                       // "wstoken:<name>", raw header text
  std::string route;   // minimum role name
  std::string query;
  std::string method;
  std::string origin;  // "", "self" or a URL
  int status;
  std::string reply;  // the user on 200, the error otherwise
  // No value means that the row must leave no audit entry at all, which is also checked for 401
  // replies.
  std::optional<Expected> audit;
  // Replaces the body Build chose. Left empty, a POST keeps "{}" and a GET is sent without a body,
  // a difference that the origin rows depend on.
  std::string body = "";
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// The headers of a WebSocket upgrade, with more after them.
std::vector<std::pair<std::string, std::string>> Upgrade(
    std::vector<std::pair<std::string, std::string>> more = {}) {
  // Put in front because Build sets headers in list order, so a header the row adds under the same
  // name is set last.
  more.insert(more.begin(), {{"Upgrade", "websocket"},
                             {"Connection", "Upgrade"},
                             {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                             {"Sec-WebSocket-Version", "13"}});
  return more;
}

// Holds one set of accounts, sessions, tokens and a paired phone, shared by two security records
// that differ in whether authentication is on. SetUp makes the credentials but installs nothing. A
// test must call Enter before its first request, and may call it again to change mode.
class GateMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // Each account stands for a case: ada is an admin with a persona and no environment limits,
    // opal a plain operator, dee a deployer lowered to viewer on prod, vic a viewer with a
    // persona, and pete an admin lowered to viewer on the panel's own machine.
    ASSERT_TRUE(WriteFile(dir_ + "/users.json", R"({"users": [
      {"username": "ada", "passwordHash": "", "role": "admin", "persona": "qa"},
      {"username": "opal", "passwordHash": "", "role": "operator"},
      {"username": "dee", "passwordHash": "", "role": "deployer", "envRoles": {"prod": "viewer"}},
      {"username": "vic", "passwordHash": "", "role": "viewer", "persona": "user"},
      {"username": "pete", "passwordHash": "", "role": "admin", "envRoles": {"local": "viewer"}}]})"));
    auto users = auth::LoadUserStore(dir_ + "/users.json");
    ASSERT_TRUE(users);
    auto tokens = auth::LoadTokenStore(dir_ + "/tokens.json");
    ASSERT_TRUE(tokens);
    auto devices = auth::LoadDeviceStore(dir_ + "/devices.json");
    ASSERT_TRUE(devices);
    auto sessions = std::make_shared<auth::SessionStore>(0s, 0s);
    // Sessions are made straight in the store with the account's own role, persona and environment
    // roles, so no test has to sign in. The session's Token is the value of the vl_session cookie.
    for (const auto& name : {"ada", "opal", "dee", "vic", "pete"}) {
      auto u = (*users)->Get(name);
      auto s = sessions->Create(name, *auth::ParseRole(u->Role), auth::Persona(u->Persona),
                                *auth::ParseEnvRoles(u->EnvRoles));
      cookies_[name] = s->Token;
    }
    for (auto [name, role] :
         {std::pair{"ci-viewer", Role::kViewer}, std::pair{"ci-admin", Role::kAdmin}}) {
      // The secret is taken from the result of Create and kept by token name, so rows can name a
      // token instead of carrying its secret.
      secrets_[name] = (*tokens)->Create(name, role, {}, Duration::zero())->secret;
    }
    // An admin token made by an admin whose role on prod is viewer carries that limit.
    secrets_["ci-lowered"] =
        (*tokens)
            ->Create("ci-lowered", Role::kAdmin, {}, Duration::zero(), {{"prod", Role::kViewer}})
            ->secret;
    // The key keeps the "phone:" prefix, so Build can look up the row's whole caller text, and a
    // phone's owner cannot collide with a token name in the same map.
    secrets_["phone:opal"] = (*devices)->Create("opal", "", "pair", {})->secret;

    on_ = std::make_shared<Security>();
    on_->Users = *users;
    on_->Sessions = sessions;
    on_->Tokens = *tokens;
    on_->Devices = *devices;
    on_->Enabled = true;
    // A copy that shares the same stores and differs only in Enabled. The row "off: phone refused"
    // therefore presents a secret that the device store knows and is still answered 401.
    auto off = std::make_shared<Security>(*on_);
    off->Enabled = false;
    off_ = off;
  }

  void Enter(Mode mode) {
    // Clears what the previous row installed. The first workspace row is followed by single-host
    // rows, which must not find its hooks still in place.
    GateScope::Reset();
    if (mode == Mode::kAuthOff) {
      InitSecurity(off_);
      return;
    }
    // The workspace mode installs this record too. The rows "ws: local token" and "ws: local
    // cookie" thus present credentials that exist in the stores, and show that workspace mode does
    // not accept them.
    InitSecurity(on_);
    if (mode != Mode::kWorkspace) return;
    // Knows a single member, wendy, by the value of the "ws" cookie. She is an operator lowered to
    // viewer on prod, so the operator route answers 200 without an environment and 403 with
    // ?envId=prod.
    SetAccountAuth([](const http::Request& r) -> std::optional<WorkspaceAccount> {
      if (r.CookieValue("ws") != "wendy") return std::nullopt;
      return WorkspaceAccount{"wendy@acme.io",      "operator", "t1", "acme", "",
                              {{"prod", "viewer"}}, "/data/t1"};
    });
    // Knows two secrets, one for an admin token and one for a viewer token, both of workspace
    // acme. Any other secret gives nullopt, which is how the row with the single-host token
    // ci-admin ends in a 401.
    SetAccountTokens([](const Context&, std::string_view secret)
                         -> std::optional<std::pair<auth::Token, WorkspaceAccount>> {
      auth::Token t;
      if (secret == "ws-admin-secret") {
        t.Name = "bot";
        t.Role = "admin";
      } else if (secret == "ws-viewer-secret") {
        t.Name = "botv";
        t.Role = "viewer";
      } else {
        return std::nullopt;
      }
      return std::pair{t, WorkspaceAccount{"token:" + t.Name, t.Role, "t1", "acme", "", {}, ""}};
    });
  }

  // Turns a row into a client request: method and address first, then the credential chosen by the
  // caller's prefix, then the row's own headers and last the Origin.
  http::ClientRequest Build(const Row& row, const LiveServer& server) {
    http::ClientRequest req;
    // The live server runs on this machine, and connections are held to the reach their context
    // carries; a context without reach could not connect to it.
    req.ctx = vl::Context::SystemReach();
    req.method = row.method.empty() ? "GET" : row.method;
    req.url = server.URL("/api/t/" + row.route + row.query);
    req.timeout = 10s;
    if (req.method != "GET") req.body = "{}";
    std::string_view c = row.caller;
    // Cuts the prefix off the caller, so "session:ada" gives "ada". The prefix passed must be the
    // one just matched, since only its length is used.
    auto rest = [&](std::string_view prefix) { return std::string(c.substr(prefix.size())); };
    // An empty caller matches no branch and sends no credential. starts_with looks only at the
    // beginning, so "lowertoken:" is never taken for "token:".
    if (c.starts_with("session:")) {
      // operator[] gives an empty string for a name SetUp did not create, so a misspelt user shows
      // up as a refused request and not as an error here. The same holds for secrets_ below.
      req.header.Set("Cookie", "vl_session=" + cookies_[rest("session:")]);
    } else if (c.starts_with("cookie:")) {
      req.header.Set("Cookie", "vl_session=" + rest("cookie:"));
    } else if (c.starts_with("token:")) {
      req.header.Set("Authorization", "Bearer " + secrets_[rest("token:")]);
    } else if (c.starts_with("lowertoken:")) {
      // The secret is a real one; only the scheme is in lower case. The gate takes "Bearer" in
      // this spelling exactly, so the row expects a 401.
      req.header.Set("Authorization", "bearer " + secrets_[rest("lowertoken:")]);
    } else if (c.starts_with("phone:")) {
      req.header.Set("Authorization", "Bearer " + secrets_[std::string(c)]);
    } else if (c.starts_with("lowerphone:")) {
      req.header.Set("Authorization", "bearer " + secrets_["phone:" + rest("lowerphone:")]);
    } else if (c.starts_with("ws:")) {
      req.header.Set("Cookie", "ws=" + rest("ws:"));
    } else if (c.starts_with("bearer:")) {
      req.header.Set("Authorization", "Bearer " + rest("bearer:"));
    }
    for (const auto& [k, v] : row.headers) req.header.Set(k, v);
    if (row.origin == "self") {
      // The server's port is known only at run time, so rows write "self" for the panel's own
      // origin.
      req.header.Set("Origin", "http://127.0.0.1:" + std::to_string(server.port()));
    } else if (!row.origin.empty()) {
      req.header.Set("Origin", row.origin);
    }
    return req;
  }

  // Declared first and so destroyed last: the stores below were loaded from files in this
  // directory. scope_ stands at the end and is destroyed before the records and stores.
  vl::testing::TempDir tmp_{"vl-gate"};
  std::string dir_;
  std::shared_ptr<Security> on_;
  std::shared_ptr<const Security> off_;
  std::map<std::string, std::string> cookies_, secrets_;
  GateScope scope_;
};

TEST_F(GateMatrix, CallersRolesEnvironmentsOriginsAndModes) {
  // Names both the role the route asks for and the lowered role that fell short. Every row that is
  // refused because of prod shares it.
  const std::string prod_restricted =
      "requires role operator (restricted to viewer on this environment)";
  // The rows vary one thing at a time. Take dee, a deployer lowered on prod: operator with
  // ?env=prod is a 403, deployer with ?env=dev is a 200 because dev is not in her table, and two
  // different environments are a 403 even on the viewer route, since the gate cannot tell which
  // role applies. For ada, who has no such table, the same two environments are a 200. Origin
  // refusals expect the user "-" and an empty role, whichever credential the request carried.
  const Row rows[] = {
      // Single-host, authentication on: sessions.
      {"no caller", Mode::kAuthOn, "", "viewer", "", "", "", 401, "authentication required", {}},
      {"unknown cookie",
       Mode::kAuthOn,
       "cookie:nope",
       "viewer",
       "",
       "",
       "",
       401,
       "session expired",
       {}},
      {"viewer on viewer", Mode::kAuthOn, "session:vic", "viewer", "", "", "", 200, "vic", {}},
      {"viewer on operator", Mode::kAuthOn, "session:vic", "operator", "", "", "", 403,
       "requires operator role", Expected{"vic", "viewer", "requires role operator"}},
      {"admin on admin", Mode::kAuthOn, "session:ada", "admin", "", "", "", 200, "ada", {}},
      {"env role lowers on prod", Mode::kAuthOn, "session:dee", "operator", "?env=prod", "", "",
       403, "requires operator role", Expected{"dee", "viewer", prod_restricted}},
      {"env role only on its env",
       Mode::kAuthOn,
       "session:dee",
       "deployer",
       "?env=dev",
       "",
       "",
       200,
       "dee",
       {}},
      {"scoped user, two envs", Mode::kAuthOn, "session:dee", "viewer", "?env=a&envId=b", "", "",
       403, "cannot determine which environment this request targets",
       Expected{"dee", "deployer", "cannot determine target environment for a scoped user"}},
      {"unscoped user, two envs",
       Mode::kAuthOn,
       "session:ada",
       "viewer",
       "?env=a&envId=b",
       "",
       "",
       200,
       "ada",
       {}},
      {"body names prod", Mode::kAuthOn, "session:dee", "operator", "", "POST", "self", 403,
       "requires operator role", Expected{"dee", "viewer", prod_restricted}, R"({"env": "prod"})"},
      {"foreign origin", Mode::kAuthOn, "session:ada", "viewer", "", "POST", "http://evil.example",
       403, "cross-origin request rejected",
       Expected{"-", "", "cross-origin request blocked (origin: http://evil.example)"}},
      {"own origin", Mode::kAuthOn, "session:ada", "admin", "", "POST", "self", 200, "ada", {}},
      {"null origin", Mode::kAuthOn, "session:ada", "viewer", "", "POST", "null", 403,
       "cross-origin request rejected",
       Expected{"-", "", "cross-origin request blocked (origin: null)"}},
      {"foreign GET",
       Mode::kAuthOn,
       "session:ada",
       "viewer",
       "",
       "GET",
       "http://evil.example",
       200,
       "ada",
       {}},
      // A GET that carries a body is checked like a POST; one without a body is not.
      {"GET with a body, foreign origin", Mode::kAuthOn, "session:ada", "viewer", "", "GET",
       "http://evil.example", 403, "cross-origin request rejected",
       Expected{"-", "", "cross-origin request blocked (origin: http://evil.example)"},
       R"({"command": "touch x"})"},
      {"GET with a body, own origin",
       Mode::kAuthOn,
       "session:ada",
       "viewer",
       "",
       "GET",
       "self",
       200,
       "ada",
       {},
       R"({"command": "touch x"})"},
      // A WebSocket upgrade on the session cookie needs this panel's Origin; the refusal is
      // worded as the socket routes word their own.
      {"upgrade without origin, foreign referer", Mode::kAuthOn, "session:ada", "viewer", "", "GET",
       "", 403, "cross-origin websocket rejected",
       Expected{"-", "", "cross-origin request blocked (origin: http://evil.example/term)"}, "",
       Upgrade({{"Referer", "http://evil.example/term"}})},
      {"upgrade without origin or referer", Mode::kAuthOn, "session:ada", "viewer", "", "GET", "",
       403, "cross-origin websocket rejected",
       Expected{"-", "", "cross-origin request blocked (origin: )"}, "", Upgrade()},
      {"upgrade, foreign origin", Mode::kAuthOn, "session:ada", "viewer", "", "GET",
       "http://evil.example", 403, "cross-origin websocket rejected",
       Expected{"-", "", "cross-origin request blocked (origin: http://evil.example)"}, "",
       Upgrade()},
      {"upgrade, own origin",
       Mode::kAuthOn,
       "session:ada",
       "viewer",
       "",
       "GET",
       "self",
       200,
       "ada",
       {},
       "",
       Upgrade()},
      {"upgrade, token without origin",
       Mode::kAuthOn,
       "token:ci-viewer",
       "viewer",
       "",
       "GET",
       "",
       200,
       "token:ci-viewer",
       {},
       "",
       Upgrade()},
      {"ws: upgrade without origin", Mode::kWorkspace, "ws:wendy", "viewer", "", "GET", "", 403,
       "cross-origin websocket rejected",
       Expected{"-", "", "cross-origin request blocked (origin: )"}, "", Upgrade()},
      // A route that acts on the panel's machine applies the role on environment local.
      {"host route, lowered on local", Mode::kAuthOn, "session:pete", "host", "?env=dev", "", "",
       403, "requires operator role",
       Expected{"pete", "viewer",
                "requires role operator (restricted to viewer on this environment)"}},
      {"host route, body names another env", Mode::kAuthOn, "session:pete", "host", "", "POST",
       "self", 403, "requires operator role",
       Expected{"pete", "viewer",
                "requires role operator (restricted to viewer on this environment)"},
       R"({"env": "dev"})"},
      {"host route, unrestricted",
       Mode::kAuthOn,
       "session:ada",
       "host",
       "?env=a&envId=b",
       "",
       "",
       200,
       "ada",
       {}},
      {"lowered elsewhere, plain route",
       Mode::kAuthOn,
       "session:pete",
       "admin",
       "",
       "",
       "",
       200,
       "pete",
       {}},
      // API tokens.
      {"token lowered on prod", Mode::kAuthOn, "token:ci-lowered", "operator", "?env=prod", "", "",
       403, "requires operator role", Expected{"token:ci-lowered", "viewer", prod_restricted}},
      {"token lowered only on prod",
       Mode::kAuthOn,
       "token:ci-lowered",
       "admin",
       "?env=dev",
       "",
       "",
       200,
       "token:ci-lowered",
       {}},
      {"lowered token, two envs", Mode::kAuthOn, "token:ci-lowered", "viewer", "?env=a&envId=b", "",
       "", 403, "cannot determine which environment this request targets",
       Expected{"token:ci-lowered", "admin",
                "cannot determine target environment for a scoped user"}},
      {"token skips origin",
       Mode::kAuthOn,
       "token:ci-viewer",
       "viewer",
       "",
       "POST",
       "http://evil.example",
       200,
       "token:ci-viewer",
       {}},
      {"token below role", Mode::kAuthOn, "token:ci-viewer", "admin", "", "", "", 403,
       "requires admin role", Expected{"token:ci-viewer", "viewer", "requires role admin"}},
      {"admin token",
       Mode::kAuthOn,
       "token:ci-admin",
       "admin",
       "?env=prod",
       "",
       "",
       200,
       "token:ci-admin",
       {}},
      {"unknown token",
       Mode::kAuthOn,
       "bearer:roppx_000000000000000000000000000000000000000000000000",
       "viewer",
       "",
       "",
       "",
       401,
       "authentication required",
       {}},
      {"unknown token, foreign", Mode::kAuthOn,
       "bearer:roppx_000000000000000000000000000000000000000000000000", "viewer", "", "POST",
       "http://evil.example", 403, "cross-origin request rejected",
       Expected{"-", "", "cross-origin request blocked (origin: http://evil.example)"}},
      {"lower-case bearer",
       Mode::kAuthOn,
       "lowertoken:ci-admin",
       "viewer",
       "",
       "",
       "",
       401,
       "authentication required",
       {}},
      // Paired phones.
      {"phone as owner",
       Mode::kAuthOn,
       "phone:opal",
       "operator",
       "",
       "POST",
       "http://evil.example",
       200,
       "opal",
       {}},
      {"phone below role", Mode::kAuthOn, "phone:opal", "deployer", "", "", "", 403,
       "requires deployer role", Expected{"opal", "operator", "requires role deployer"}},
      {"unknown phone",
       Mode::kAuthOn,
       "bearer:pgoxj_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       "viewer",
       "",
       "",
       "",
       401,
       std::string(kSignedOut),
       {}},
      {"lower-case phone bearer",
       Mode::kAuthOn,
       "lowerphone:opal",
       "viewer",
       "",
       "",
       "",
       401,
       "authentication required",
       {}},
      // Authentication off.
      {"off: local admin", Mode::kAuthOff, "", "admin", "", "POST", "self", 200, "local", {}},
      {"off: phone refused",
       Mode::kAuthOff,
       "phone:opal",
       "viewer",
       "",
       "",
       "",
       401,
       std::string(kSignedOut),
       {}},
      {"off: foreign origin", Mode::kAuthOff, "", "viewer", "", "POST", "http://evil.example", 403,
       "cross-origin request rejected",
       Expected{"-", "", "cross-origin request blocked (origin: http://evil.example)"}},
      {"off: upgrade without origin",
       Mode::kAuthOff,
       "",
       "viewer",
       "",
       "GET",
       "",
       200,
       "local",
       {},
       "",
       Upgrade()},
      // Workspace mode.
      {"ws: no caller",
       Mode::kWorkspace,
       "",
       "viewer",
       "",
       "",
       "",
       401,
       "sign in to your workspace",
       {}},
      {"ws: member",
       Mode::kWorkspace,
       "ws:wendy",
       "operator",
       "",
       "",
       "",
       200,
       "wendy@acme.io",
       {}},
      {"ws: member on prod", Mode::kWorkspace, "ws:wendy", "operator", "?envId=prod", "", "", 403,
       "requires operator role", Expected{"wendy@acme.io", "viewer", prod_restricted, "acme"}},
      {"ws: token",
       Mode::kWorkspace,
       "bearer:ws-admin-secret",
       "admin",
       "",
       "POST",
       "http://evil.example",
       200,
       "token:bot",
       {}},
      {"ws: token below role", Mode::kWorkspace, "bearer:ws-viewer-secret", "admin", "", "", "",
       403, "requires admin role", Expected{"token:botv", "viewer", "requires role admin"}},
      {"ws: local token",
       Mode::kWorkspace,
       "token:ci-admin",
       "viewer",
       "",
       "",
       "",
       401,
       "sign in to your workspace",
       {}},
      {"ws: local cookie",
       Mode::kWorkspace,
       "session:ada",
       "viewer",
       "",
       "",
       "",
       401,
       "sign in to your workspace",
       {}},
      {"ws: foreign origin", Mode::kWorkspace, "ws:wendy", "viewer", "", "POST",
       "http://evil.example", 403, "cross-origin request rejected",
       Expected{"-", "", "cross-origin request blocked (origin: http://evil.example)"}},
  };

  // One mux and one server serve the whole table. The gate looks up the security record while it
  // handles a request, so changing the record between rows is enough to change the mode.
  std::unique_ptr<http::ServeMux> mux(NewMux());
  LiveServer server(mux->AsHandler());
  AuditCapture capture;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Enter(row.mode);
    http::ClientRequest req = Build(row, server);
    // Applied after Build so that a GET can carry a body too; Build gives one only to other
    // methods.
    if (!row.body.empty()) req.body = row.body;
    auto resp = http::Do(req);
    ASSERT_TRUE(resp) << resp.error().message();
    auto body = json::Parse(resp->body);
    ASSERT_TRUE(body) << resp->body;
    // Taken for every row, including those that expect nothing, so no entry is left over to be
    // counted against the next row.
    auto entries = capture.Take();
    EXPECT_EQ(resp->status, row.status) << resp->body;
    // The routes answer the caller's name under "user" and refusals answer under "error", so the
    // status the row expects decides which key is read.
    EXPECT_EQ(json::GetString(*body, row.status == 200 ? "user" : "error"), row.reply)
        << resp->body;
    if (row.mode == Mode::kWorkspace && row.status == 200) {
      // Holds for the member's session and for the workspace token alike: both must reach the
      // handler with their workspace recorded on the request.
      EXPECT_EQ(json::GetString(*body, "tenant"), "acme");
    }
    if (!row.audit) {
      // entries[0] is evaluated only when the expectation fails, which means that the list has at
      // least one element.
      EXPECT_TRUE(entries.empty()) << entries.size() << " entries, first: " << entries[0].Detail;
      continue;
    }
    // An ASSERT and not an EXPECT, because the lines below read element 0.
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    EXPECT_EQ(e.Action, "request.denied");
    EXPECT_EQ(e.Result, "denied");
    // The target is the path alone: a row with ?env=prod still expects /api/t/operator, without
    // its query.
    EXPECT_EQ(e.Target, "/api/t/" + row.route);
    EXPECT_EQ(e.User, row.audit->user);
    EXPECT_EQ(e.Role, row.audit->role);
    EXPECT_EQ(e.Detail, row.audit->detail);
    // Only wendy's refusal on prod expects a tenant. Her origin refusals expect an empty one, as
    // they expect the user "-".
    EXPECT_EQ(e.Tenant, row.audit->tenant);
    EXPECT_EQ(e.Remote, "127.0.0.1");
    // A phone acts under its owner's name, so User is "opal" in the row "phone below role", and
    // Via is what tells the phone from the owner's browser.
    EXPECT_EQ(e.Via, row.caller.starts_with("phone:") ? "mobile: Phone" : "");
  }
}

TEST_F(GateMatrix, SessionsFollowTheirAccount) {
  Enter(Mode::kAuthOn);
  std::unique_ptr<http::ServeMux> mux(NewMux());
  LiveServer server(mux->AsHandler());
  // Sends the user's original cookie each time and never signs in again, so any change in the
  // answer comes from the account. A request that fails to complete gives status 0, which equals
  // no expected status, instead of reading an absent response.
  auto get = [&](const std::string& user, const std::string& route) {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.url = server.URL("/api/t/" + route);
    req.header.Set("Cookie", "vl_session=" + cookies_[user]);
    auto resp = http::Do(req);
    EXPECT_TRUE(resp);
    return resp ? std::pair{resp->status, json::GetString(*json::Parse(resp->body), "error")}
                : std::pair{0, std::string()};
  };
  EXPECT_EQ(get("opal", "operator").first, 200);
  // The session was created while opal was an operator. The next request with the same cookie must
  // already see viewer: the operator route turns to 403 and the viewer route still answers 200.
  ASSERT_TRUE(on_->Users->Set("opal", "pw", Role::kViewer));  // role lowered
  EXPECT_EQ(get("opal", "operator"), std::pair(403, std::string("requires operator role")));
  EXPECT_EQ(get("opal", "viewer").first, 200);
  ASSERT_TRUE(on_->Users->Delete("opal"));
  EXPECT_EQ(get("opal", "viewer"), std::pair(401, std::string("session expired")));
  // Giving the name to a new account, even an admin, must not bring the old session back to life.
  ASSERT_TRUE(on_->Users->Set("opal", "pw", Role::kAdmin));  // a new account of that name
  EXPECT_EQ(get("opal", "viewer"), std::pair(401, std::string("session expired")));

  // A phone's account is looked up the same way.
  http::ClientRequest phone;
  // The pairing was made in SetUp for the owner name opal. It answers 200 while an account of that
  // name exists, here the admin just created, and 401 once that account is deleted. The pairing
  // itself is not touched in between.
  phone.ctx = vl::Context::SystemReach();
  phone.url = server.URL("/api/t/viewer");
  phone.header.Set("Authorization", "Bearer " + secrets_["phone:opal"]);
  EXPECT_EQ(http::Do(phone)->status, 200);
  ASSERT_TRUE(on_->Users->Delete("opal"));
  auto gone = http::Do(phone);
  EXPECT_EQ(gone->status, 401);
  EXPECT_EQ(json::GetString(*json::Parse(gone->body), "error"), kSignedOut);
}

TEST_F(GateMatrix, FeaturesFollowThePersonaExceptForAdmins) {
  Enter(Mode::kAuthOn);
  std::unique_ptr<http::ServeMux> mux(NewMux());
  LiveServer server(mux->AsHandler());
  AuditCapture capture;
  // Asks the feature route with a single credential header, so a session cookie and a bearer token
  // go through the same helper.
  auto status = [&](const std::string& header, const std::string& value) {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.url = server.URL("/api/t/feature");
    req.header.Set(header, value);
    return http::Do(req)->status;
  };
  // The persona qa does not include deploy, so this 200 comes from the admin role alone.
  EXPECT_EQ(status("Cookie", "vl_session=" + cookies_["ada"]), 200);   // admin with persona qa
  EXPECT_EQ(status("Cookie", "vl_session=" + cookies_["opal"]), 200);  // no persona
  // A token puts no session on the request, and without a session there is no persona to restrict
  // it.
  EXPECT_EQ(status("Authorization", "Bearer " + secrets_["ci-viewer"]), 200);
  EXPECT_TRUE(capture.Take().empty());
  http::ClientRequest req;
  req.ctx = vl::Context::SystemReach();
  req.url = server.URL("/api/t/feature");
  // vic is a viewer and passes the outer gate; the persona "user" lacks deploy, so the inner check
  // refuses.
  req.header.Set("Cookie", "vl_session=" + cookies_["vic"]);
  auto refused = http::Do(req);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(json::GetString(*json::Parse(refused->body), "error"),
            "this action is not included in your persona");
  auto entries = capture.Take();
  ASSERT_EQ(entries.size(), 1u);
  // The log names the missing feature, while the reply above says only that the action is not in
  // the persona.
  EXPECT_EQ(entries[0].Detail, "this action requires persona feature deploy");
  EXPECT_EQ(entries[0].User, "vic");
}

// ---- The host check of a loopback panel -------------------------------------------------------

TEST(HostGuard, ALoopbackPanelServesOnlyItsOwnNames) {
  GateScope scope;
  std::unique_ptr<http::ServeMux> mux(NewMux());
  LiveServer server(mux->AsHandler());
  AuditCapture capture;
  std::string port = std::to_string(server.port());
  // The connection always goes to the live server; only the Host header changes, so a different
  // answer can only come from the host check.
  auto status = [&](const std::string& host) {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.url = server.URL("/api/t/admin");
    req.header.Set("Host", host);
    auto resp = http::Do(req);
    EXPECT_TRUE(resp);
    return resp ? resp->status : 0;
  };

  // The check travels in the security record, as start-up installs it.
  auto install = [](const std::string& addr, bool loopback, std::vector<std::string> origins) {
    auto sec = std::make_shared<Security>();
    // Must run before the next line, which moves origins away and would leave the guard with an
    // emptied list.
    sec->Hosts = HostGuardFor(addr, loopback, origins);
    sec->ExtraOrigins = std::move(origins);
    InitSecurity(sec);
  };
  // Without users every request acts as the local admin, so the host decides.
  install("localhost:" + port, true, {"https://panel.example.com:8443"});
  // Shows what counts as the panel's own name: the case of letters does not matter, the port may
  // be missing, other 127.x.x.x addresses and the bracketed IPv6 loopback are served, and so is
  // the host of a trusted origin, here without that origin's port 8443.
  for (const std::string& ok :
       std::vector<std::string>{"localhost:" + port, "LOCALHOST", "127.0.0.1:" + port, "127.9.9.9",
                                "[::1]:" + port, "panel.example.com"}) {
    EXPECT_EQ(status(ok), 200) << ok;
  }
  EXPECT_TRUE(capture.Take().empty());

  // Built by hand because the reply text and the audit entry are checked here too, and the status
  // helper returns only a number.
  http::ClientRequest rebound;
  rebound.ctx = vl::Context::SystemReach();
  rebound.url = server.URL("/api/t/admin");
  rebound.header.Set("Host", "attacker.example:" + port);
  auto resp = http::Do(rebound);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 403);
  EXPECT_EQ(
      json::GetString(*json::Parse(resp->body), "error"),
      "this panel answers only on localhost, its -addr host and the hosts of VL_TRUSTED_ORIGINS; "
      "open it through one of those addresses");
  auto entries = capture.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "request.denied");
  EXPECT_EQ(entries[0].Result, "denied");
  // No caller is named even though, with authentication off, this request would otherwise act as
  // the local admin.
  EXPECT_EQ(entries[0].User, "-");
  EXPECT_EQ(entries[0].Detail,
            "request for a host this loopback panel does not serve (host: attacker.example:" +
                port + ")");
  // Names that merely begin with a served name or address are refused, which rules out a
  // comparison by prefix.
  EXPECT_EQ(status("localhost.attacker.example"), 403);
  EXPECT_EQ(status("127.0.0.1.nip.io"), 403);

  // A panel on another address (which requires users) answers every host.
  install("0.0.0.0:" + port, false, {});
  // The same foreign name passes now because the guard was built with loopback false; the record
  // still has authentication off, so the admin route answers 200.
  EXPECT_EQ(status("attacker.example"), 200);
  // Without a record nothing is checked.
  InitSecurity(nullptr);
  EXPECT_EQ(status("attacker.example"), 200);
}

// ---- Finer checks inside handlers --------------------------------------------------------------

struct Recorded {
  // The outcome of one check. status is 0 when the check passed, since a passed check has written
  // no reply.
  bool ok;
  int status;
  std::string error;
};

// Runs a check on a recorder instead of a server and reads the "error" text from its reply. The
// request is taken by reference, so one request can go through several checks in turn.
template <class F>
Recorded Check(http::Request& r, F&& f) {
  http::Recorder w;
  bool ok = f(w, r);
  std::string error;
  if (!w.body.empty()) error = json::GetString(*json::Parse(w.body), "error");
  // The recorder's code is reported only for a refusal; after a pass it says nothing about the
  // check.
  return {ok, ok ? 0 : w.code, error};
}

TEST(EnsureChecks, RolesScopesAndFeatures) {
  GateScope scope;
  AuditCapture capture;
  auto sec = std::make_shared<Security>();
  sec->Enabled = true;
  InitSecurity(sec);

  // Makes a request that names prod in its query and carries a session without passing through the
  // gate. An entry for prod in env_roles is therefore the role EnsureRole compares.
  auto session = [](Role role, auth::EnvRoles env_roles = {}, std::string persona = "") {
    auto r = http::NewRequest("POST", "/api/x?env=prod", "");
    auth::Session s;
    s.Username = "sam";
    s.Role = role;
    s.EnvRoles = std::move(env_roles);
    s.Persona = auth::Persona(persona);
    RequestWithSession(*r, s);
    return r;
  };
  // The role is plain text, as a token stores it, so a test can also give one that does not parse.
  // The request names no environment.
  auto token = [](std::string role, std::vector<std::string> envs = {}) {
    auto r = http::NewRequest("POST", "/api/x", "");
    auth::Token t;
    t.Name = "ci";
    t.Role = std::move(role);
    t.Envs = std::move(envs);
    RequestWithToken(*r, t);
    return r;
  };

  auto deployer = session(Role::kDeployer);
  EXPECT_TRUE(Check(*deployer, [](auto& w, auto& r) {
                return EnsureRole(w, r, Role::kDeployer, "this command");
              }).ok);
  auto refused = Check(
      *deployer, [](auto& w, auto& r) { return EnsureRole(w, r, Role::kAdmin, "this command"); });
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error, "this command requires admin role");
  auto entries = capture.Take();
  ASSERT_EQ(entries.size(), 1u);
  // The log says "requires role admin" where the reply says "requires admin role". Both texts are
  // compared exactly, so a change to either wording must be made on purpose.
  EXPECT_EQ(entries[0].Detail, "this command requires role admin");
  EXPECT_EQ(entries[0].User, "sam");
  EXPECT_EQ(entries[0].Role, "deployer");

  // The session's per-environment role applies to the environment the request names.
  auto scoped = session(Role::kAdmin, {{"prod", Role::kViewer}});
  // The session's own role is admin, but the request names prod, where it is viewer, and viewer is
  // below operator.
  EXPECT_FALSE(
      Check(*scoped, [](auto& w, auto& r) { return EnsureRole(w, r, Role::kOperator, "x"); }).ok);
  auto env_role = Check(*scoped, [](auto& w, auto& r) {
    return EnsureEnvRole(w, r, "prod", Role::kOperator, "restarting");
  });
  EXPECT_EQ(env_role.error, "restarting requires operator role");
  // dev is not in the session's table, so its own role admin applies, whatever environment the
  // query names.
  EXPECT_TRUE(Check(*scoped, [](auto& w, auto& r) {
                return EnsureEnvRole(w, r, "dev", Role::kAdmin, "restarting");
              }).ok);
  entries = capture.Take();
  // One entry from EnsureRole and one from EnsureEnvRole; the passing check on dev adds none.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].Detail,
            "restarting requires role operator (restricted to viewer on this environment)");

  // Undeterminable targets refuse in EnsureRole, audited as the gate audits them.
  auto both = http::NewRequest("POST", "/api/x?env=a&envId=b", "");
  // The request names environment a in one parameter and b in the other. The session has a table
  // of environment roles, so the choice matters, and even the minimum viewer is refused because no
  // single role can be settled on.
  auth::Session s;
  s.Username = "sam";
  s.Role = Role::kAdmin;
  s.EnvRoles = {{"a", Role::kViewer}};
  RequestWithSession(*both, s);
  auto undet = Check(*both, [](auto& w, auto& r) { return EnsureRole(w, r, Role::kViewer, "x"); });
  EXPECT_EQ(undet.status, 403);
  EXPECT_EQ(undet.error, "cannot determine which environment this request targets");
  entries = capture.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "request.denied");
  EXPECT_EQ(entries[0].Detail, "cannot determine target environment for a scoped user");

  // Tokens: their own role, their environment scope, every feature.
  auto scoped_token = token("operator", {"prod"});
  EXPECT_TRUE(Check(*scoped_token, [](auto& w, auto& r) {
                return EnsureRole(w, r, Role::kOperator, "x");
              }).ok);
  EXPECT_TRUE(
      Check(*scoped_token, [](auto& w, auto& r) { return EnsureEnvAllowed(w, r, "prod"); }).ok);
  // An empty id names no environment to hold the scope against, so it passes even for a token
  // limited to prod.
  EXPECT_TRUE(Check(*scoped_token, [](auto& w, auto& r) { return EnsureEnvAllowed(w, r, ""); }).ok);
  auto out_of_scope =
      Check(*scoped_token, [](auto& w, auto& r) { return EnsureEnvAllowed(w, r, "dev"); });
  EXPECT_EQ(out_of_scope.error, "this token is not scoped to environment dev");
  // Personas belong to sessions, so a token is never short of a feature.
  EXPECT_TRUE(RequestHasFeature(*scoped_token, "db.write"));
  // "owner" is no role name. It counts as holding no role and fails even the minimum viewer,
  // instead of falling back to some default.
  auto bad_role = token("owner");
  EXPECT_FALSE(
      Check(*bad_role, [](auto& w, auto& r) { return EnsureRole(w, r, Role::kViewer, "x"); }).ok);
  entries = capture.Take();
  // The scope refusal on dev comes first and the refusal of the unknown role second; the passing
  // checks left nothing.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Detail, "this token not scoped to environment dev");
  EXPECT_EQ(entries[0].User, "token:ci");

  // A session restricted below viewer on an environment is not scoped to it.
  auto none = session(Role::kAdmin, {{"prod", Role::kNone}});
  // The role admin does not help: on prod the table gives kNone, which is below viewer. The
  // subject of the text changes with the caller, "your account" for a session and "this token" for
  // a token.
  auto account = Check(*none, [](auto& w, auto& r) { return EnsureEnvAllowed(w, r, "prod"); });
  EXPECT_EQ(account.error, "your account is not scoped to environment prod");

  // Personas.
  auto qa = session(Role::kOperator, {}, "qa");
  EXPECT_TRUE(RequestHasFeature(*qa, "jmeter"));
  EXPECT_FALSE(RequestHasFeature(*qa, "deploy"));
  // The pair is (may read, may write): the persona qa includes db.read but not db.write. The admin
  // below has the same persona and gets both.
  EXPECT_EQ(DBClientGuard(*qa), std::pair(true, false));
  auto admin_qa = session(Role::kAdmin, {}, "qa");
  EXPECT_EQ(DBClientGuard(*admin_qa), std::pair(true, true));
  auto feature =
      Check(*qa, [](auto& w, auto& r) { return EnsureFeature(w, r, "deploy", "deploying"); });
  EXPECT_EQ(feature.error, "deploying is not included in your persona");
  (void)capture.Take();

  // Authentication off: everything passes as the local admin.
  GateScope::Reset();
  // Carries neither session nor token. EnsureRole returns true at its first line because
  // authentication is off, and the feature check passes because there is no session.
  auto bare = http::NewRequest("POST", "/api/x", "");
  EXPECT_TRUE(
      Check(*bare, [](auto& w, auto& r) { return EnsureRole(w, r, Role::kAdmin, "x"); }).ok);
  EXPECT_TRUE(
      Check(*bare, [](auto& w, auto& r) { return EnsureFeature(w, r, "terminal", "x"); }).ok);
  EXPECT_EQ(RequestUser(*bare), std::pair(std::string("local"), std::string("admin")));
  EXPECT_TRUE(capture.Take().empty());
}

// Routes that act on this machine refuse a token whose scope leaves it out; a handler's own
// refusal is audited as the gate's are.
TEST(EnsureChecks, ThePanelHostAndAHandlersOwnRefusal) {
  GateScope scope;
  AuditCapture capture;
  auto sec = std::make_shared<Security>();
  sec->Enabled = true;
  InitSecurity(sec);
  // Answers 204, which no refusal does, so the status alone tells whether the handler ran.
  http::Handler reached = [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); };
  struct Case {
    std::vector<std::string> envs;
    int status;
  };
  // A scope of e1 alone leaves out "local" and is refused, adding "local" lets the token through,
  // and an empty list means no limit. The token's role is operator in all three, so only the scope
  // decides.
  for (const auto& c : std::vector<Case>{{{"e1"}, 403}, {{"e1", "local"}, 204}, {{}, 204}}) {
    auto r = http::NewRequest("GET", "/api/host/processes", "");
    auth::Token t;
    t.Name = "ci";
    t.Role = "operator";
    t.Envs = c.envs;
    RequestWithToken(*r, t);
    http::Recorder w;
    // Called without RequireRole around it: the token was put on the request by hand, and the rule
    // is tested by itself.
    OnThisMachine(kPanelHostOnly, reached)(w, *r);
    EXPECT_EQ(w.code, c.status) << c.envs.size();
    auto entries = capture.Take();
    EXPECT_EQ(entries.size(), c.status == 403 ? 1u : 0u);
    if (c.status == 403) {
      EXPECT_EQ(json::GetString(*json::Parse(w.body), "error"),
                "this token is not scoped to environment local");
      EXPECT_EQ(entries[0].Action, "request.denied");
    }
  }
  // A session is not scoped by environments: it passes to the gate's role checks.
  auto r = http::NewRequest("GET", "/api/host/processes", "");
  // The session has no table of environment roles, so its role on "local" is its own, operator.
  auth::Session s;
  s.Username = "sam";
  s.Role = Role::kOperator;
  RequestWithSession(*r, s);
  http::Recorder w;
  OnThisMachine(kPanelHostOnly, reached)(w, *r);
  EXPECT_EQ(w.code, 204);

  http::Recorder refused;
  // No detail is passed, so the message also becomes the audit detail that is compared below.
  RefuseRequest(refused, *r, "only an operator can delete it");
  EXPECT_EQ(refused.code, 403);
  // Compares the exact bytes, including the newline that ends the JSON reply.
  EXPECT_EQ(refused.body, "{\"error\":\"only an operator can delete it\"}\n");
  auto entries = capture.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "request.denied");
  EXPECT_EQ(entries[0].User, "sam");
  EXPECT_EQ(entries[0].Target, "/api/host/processes");
  EXPECT_EQ(entries[0].Detail, "only an operator can delete it");
  EXPECT_EQ(entries[0].Result, "denied");
}

TEST(BaseURL, FromTheRequestOrItsProxy) {
  GateScope scope;
  auto r = http::NewRequest("GET", "/", "");
  r->host = "panel.local:8099";
  EXPECT_EQ(RequestBaseURL(*r), "http://panel.local:8099");
  // The header may hold a list with spaces and capitals. The first entry counts, trimmed and in
  // lower case: " HTTPS , http" gives https.
  r->header.Set("X-Forwarded-Proto", " HTTPS , http");
  EXPECT_EQ(RequestBaseURL(*r), "https://panel.local:8099");
  auto tls = std::make_shared<Security>();
  // Stands for a panel that serves TLS itself, which must give https even when no proxy header
  // says so.
  tls->SecureCookies = true;
  InitSecurity(tls);
  // A new request, because r still carries the forwarded header and would give https for that
  // reason alone.
  auto plain = http::NewRequest("GET", "/", "");
  plain->host = "h";
  EXPECT_EQ(RequestBaseURL(*plain), "https://h");
}

}  // namespace
}  // namespace vl::api::core

namespace vl::api::core {
namespace {

// The request's context carries the caller's reach of this machine once the gate knows the
// caller: as it reaches environment "local" with the route's role, never in workspace mode.
TEST(CallerReach, TheGatePutsTheCallersReachOnTheContext) {
  GateScope scope;
  // The three tokens are copies of one admin token and differ only in Envs, so a difference
  // between their cases comes from the scope.
  auth::Token prod;
  prod.Name = "ci";
  prod.Role = "admin";
  prod.Envs = {"prod"};
  auth::Token with_local = prod;
  with_local.Envs = {"prod", "local"};
  auth::Token everywhere = prod;
  everywhere.Envs.clear();
  auth::Session lowered;
  lowered.Username = "ann";
  lowered.Role = Role::kAdmin;
  // The entry for staging must have no effect; only the role on "local" bears on this machine.
  lowered.EnvRoles = {{"local", Role::kViewer}, {"staging", Role::kViewer}};
  // The pointers refer to the callers above, and a null one means that this kind of caller is not
  // put on the request.
  struct Case {
    std::string what;
    const auth::Token* token;
    const auth::Session* session;
    Role min;
    bool workspace;
    bool reaches;
  };
  // The session lowered to viewer on "local" shows that the route's role counts: with min operator
  // it does not reach the machine, with min viewer it does. The last case takes a token that
  // reached the machine as admin and denies it only because of workspace mode.
  const Case cases[] = {
      {"no caller recorded (authentication off)", nullptr, nullptr, Role::kAdmin, false, true},
      {"token scoped to prod", &prod, nullptr, Role::kViewer, false, false},
      {"token scoped to prod and local", &with_local, nullptr, Role::kAdmin, false, true},
      {"token without a scope", &everywhere, nullptr, Role::kAdmin, false, true},
      {"admin lowered on local, operator route", nullptr, &lowered, Role::kOperator, false, false},
      {"admin lowered on local, viewer route", nullptr, &lowered, Role::kViewer, false, true},
      {"token without a scope, workspace mode", &everywhere, nullptr, Role::kViewer, true, false},
  };
  for (const Case& c : cases) {
    // Set for every case, true or false, because the switch is process-wide and would otherwise
    // keep the previous case's value.
    SetSaaSMode(c.workspace);
    auto r = http::NewRequest("POST", "/api/http/request", "");
    EXPECT_FALSE(r->ctx.HasReach()) << "a request no gate has seen carries none";
    if (c.token) RequestWithToken(*r, *c.token);
    if (c.session) RequestWithSession(*r, *c.session);
    CarryCallerReach(*r, c.min);
    // Being recorded and reaching the machine are separate facts: a caller that may not reach it
    // must still carry a reach, one that says no.
    EXPECT_TRUE(r->ctx.HasReach()) << c.what;
    EXPECT_EQ(r->ctx.ReachesThisMachine(), c.reaches) << c.what;
  }
  // The last case leaves the switch on, so it is turned off here before other tests run.
  SetSaaSMode(false);
}

// Through the gate itself: every admitted caller reaches the handler with its reach on r.ctx.
TEST(CallerReach, RequireRoleCarriesItToTheHandler) {
  GateScope scope;
  AuditCapture capture;
  vl::testing::TempDir dir("vl-reach");
  auto sec = testing::EnableTokenAuth(dir.File("users.json"), dir.File("tokens.json"));
  auto scoped = sec->Tokens->Create("prod-admin", Role::kAdmin, {"prod"}, Duration::zero());
  auto admin = sec->Tokens->Create("admin", Role::kAdmin, {}, Duration::zero());
  ASSERT_TRUE(scoped && admin);
  // The handler runs on the server's side while the test thread resets and reads the value, so
  // both sides take the lock.
  std::mutex mu;
  // An optional, so that "the handler never ran" is told apart from "the handler ran and saw no
  // reach".
  std::optional<bool> seen;
  testing::LiveServer server(
      RequireRole(Role::kOperator, [&](http::ResponseWriter& w, http::Request& r) {
        std::lock_guard lock(mu);
        seen = r.ctx.ReachesThisMachine();
        w.WriteHeader(204);
      }));
  for (const auto& [secret, reaches] :
       {std::pair{scoped->secret, false}, std::pair{admin->secret, true}}) {
    {
      // Held in a block of its own: the handler takes the same mutex, so keeping the lock across
      // the call below would make both sides wait for each other.
      std::lock_guard lock(mu);
      seen.reset();
    }
    auto reply = testing::CallJSON(
        testing::BearerRequest("POST", server.URL("/api/http/request"), "", secret));
    // Both tokens are admitted, as the request names no environment outside the first one's scope.
    // The scope shows only in the reach, which is false for the token limited to prod.
    EXPECT_EQ(reply.status, 204);
    std::lock_guard lock(mu);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, reaches);
  }
}

// Nested gates leave the highest of their roles on the request, whichever runs first.
TEST(GateRole, TheHandlerSeesTheHighestRoleOfItsGates) {
  GateScope scope;
  AuditCapture capture;
  vl::testing::TempDir dir("vl-gate-role");
  auto sec = testing::EnableTokenAuth(dir.File("users.json"), dir.File("tokens.json"));
  auto admin = sec->Tokens->Create("admin", Role::kAdmin, {}, Duration::zero());
  ASSERT_TRUE(admin);
  std::mutex mu;
  std::vector<Role> seen;
  auto record = [&](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lock(mu);
    // Records what a handler inside both gates would read; the caller is an admin token, so no
    // pair of roles below is refused.
    seen.push_back(GateMinRole(r));
    w.WriteHeader(204);
  };
  // Covers a stricter inner gate, a stricter outer gate, two equal gates and an outer gate that
  // asks for no role. Taking just the first or just the last gate's role would fail one of the
  // first two.
  struct Case {
    Role outer, inner;
  } cases[] = {{Role::kViewer, Role::kAdmin},
               {Role::kAdmin, Role::kViewer},
               {Role::kOperator, Role::kOperator},
               {Role::kNone, Role::kDeployer}};
  for (const auto& c : cases) {
    testing::LiveServer server(RequireRole(c.outer, RequireRole(c.inner, record)));
    for (int i = 0; i < 2; i++) {  // the second request finds nothing left of the first
      auto reply = testing::CallJSON(
          testing::BearerRequest("GET", server.URL("/api/http/request"), "", admin->secret));
      EXPECT_EQ(reply.status, 204);
    }
  }
  std::lock_guard lock(mu);
  // Two requests for each of the four pairs, in order: admin for the first two pairs, then
  // operator, then deployer.
  EXPECT_EQ(seen, (std::vector<Role>{Role::kAdmin, Role::kAdmin, Role::kAdmin, Role::kAdmin,
                                     Role::kOperator, Role::kOperator, Role::kDeployer,
                                     Role::kDeployer}));
}

}  // namespace
}  // namespace vl::api::core
