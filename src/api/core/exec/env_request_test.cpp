/*
 * Drives LoadEnvForRequest, EnsureEnvReach and EnsureEnvReachByID with requests that carry a token
 * or a session, and checks the status, the error text, the audit entries and the mark on the
 * returned record. The fixture writes three environments to the store: prod and dev on other
 * addresses, panel on localhost. A test attaches a caller to a request, loads through a helper
 * that turns the response into a comparable answer, and then reads the audit capture. Taking the
 * audit entries also empties the capture, so the place of each take decides which refusals a count
 * covers.
 */
#include "api/core/exec/env_request.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "api/core/config/cfg_testing.h"
#include "api/core/gate/gate_test_support.h"
#include "api/core/gate/security.h"
#include "api/core/gate/tenancy.h"
#include "base/format.h"
#include "base/json/json.h"
#include "base/net.h"
#include "base/testing/scoped_env.h"

namespace vl::api::core {
namespace {

using Scope = EnvAccess::Scope;

// Either env is set, with status 0 and an empty error, or env is empty and the other two tell the
// refusal. The tables rely on that 0 to mean a loaded record.
struct Answer {
  std::optional<Env> env;
  int status = 0;
  std::string error;
};

// Each call gets its own recorder, so a status never carries over from an earlier load. The body
// is parsed only after a refusal and must then be JSON, since the parse result is dereferenced
// unchecked.
Answer Load(http::Request& r, std::string_view id, const EnvAccess& access = {}) {
  http::Recorder w;
  Answer a;
  a.env = LoadEnvForRequest(w, r, id, access);
  if (!a.env) {
    a.status = w.code;
    a.error = json::GetString(*json::Parse(w.body), "error");
  }
  return a;
}

class EnvForRequest : public ::testing::Test {
 protected:
  // A failed write stops the test here; otherwise each lookup would answer 404 and hide the cause.
  void SetUp() override {
    ASSERT_TRUE(cfgstore::DesktopStore().Write(Context::Background(), "environments.json",
                                               R"([{"id":"prod","type":"docker","host":"10.0.0.1"},
            {"id":"dev","type":"docker","host":"10.0.0.2"},
            {"id":"panel","type":"docker","host":"localhost"}])"));
  }
  // A token limited to "prod".
  std::unique_ptr<http::Request> Scoped() {
    auto r = http::NewRequest("POST", "/api/x", "");
    auth::Token t;
    t.Name = "ci";
    t.Role = "operator";
    // Neither dev nor panel is listed, so a load of either tests the scope check, whatever the
    // role allows.
    t.Envs = {"prod"};
    RequestWithToken(*r, t);
    return r;
  }

  // Members are constructed in this order before SetUp runs and destroyed in reverse, so the work
  // folder is there before the store is written and outlives the other helpers.
  testutil::WorkDir wd_;
  testing::GateScope gate_;
  testing::AuditCapture audit_;
  vl::testing::ScopedEnv egress_{"VL_ALLOW_INTERNAL_EGRESS", nullptr};
};

TEST_F(EnvForRequest, LoadsTheRecordForAnAllowedCaller) {
  auto r = Scoped();
  auto a = Load(*r, "prod");
  ASSERT_TRUE(a.env);
  EXPECT_EQ(a.env->Host, "10.0.0.1");
  // Only refusals are audited; a granted load leaves no entry.
  EXPECT_TRUE(audit_.Take().empty());
}

// The steps run in the order the route asks for, and the first refusal is the answer.
TEST_F(EnvForRequest, ScopeLookupAndGuardInTheRoutesOrder) {
  // A row is one load by the token limited to prod; id is what is looked up, while access may
  // carry another spelling for the message.
  struct Case {
    const char* name;
    std::string id;
    EnvAccess access;
    int status;  // 0: loaded
    std::string error;
  };
  const std::string not_scoped = "this token is not scoped to environment ";
  // With the default scope, ghost and dev both get 403, so the caller cannot tell which of them
  // exists. With kAfter the lookup comes first: ghost gets 404 and only dev reaches the scope
  // check. In the last row shown_id changes the text alone, hence the two spaces after the colon.
  const Case cases[] = {
      {"scope first hides whether an id exists", "ghost", {}, 403, not_scoped + "ghost"},
      {"scope first refuses a known environment", "dev", {}, 403, not_scoped + "dev"},
      {"lookup first answers 404 to every caller",
       "ghost",
       {.scope = Scope::kAfter},
       404,
       "unknown environment: ghost"},
      {"scope after the lookup still refuses",
       "dev",
       {.scope = Scope::kAfter},
       403,
       not_scoped + "dev"},
      {"no scope check where the route makes its own", "dev", {.scope = Scope::kNone}, 0, ""},
      {"the id as sent in the 404",
       "ghost",
       {.scope = Scope::kNone, .shown_id = " ghost "},
       404,
       "unknown environment:  ghost "},
  };
  for (const auto& c : cases) {
    // A new request for every row keeps one row's outcome out of the next.
    auto r = Scoped();
    auto a = Load(*r, c.id, c.access);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.error, c.error) << c.name;
    EXPECT_EQ(a.env.has_value(), c.status == 0) << c.name;
  }
}

TEST_F(EnvForRequest, TheRoleOnTheEnvironmentReplacesTheScopeCheck) {
  auto r = http::NewRequest("POST", "/api/x", "");
  auth::Session s;
  s.Username = "sam";
  s.Role = Role::kAdmin;
  // The entry lowers this admin to viewer on prod alone; dev has no entry, so the admin role
  // counts there.
  s.EnvRoles = {{"prod", Role::kViewer}};
  RequestWithSession(*r, s);
  auto refused = Load(*r, "prod", {.role = Role::kOperator, .words = "restarting"});
  EXPECT_EQ(refused.status, 403);
  // The words given in the access open the sentence, and the role asked for ends it.
  EXPECT_EQ(refused.error, "restarting requires operator role");
  EXPECT_TRUE(Load(*r, "dev", {.role = Role::kOperator, .words = "restarting"}).env);
  EXPECT_TRUE(Load(*r, "prod").env) << "viewer is enough to be scoped";
  // Three loads, one refusal, one entry.
  EXPECT_EQ(audit_.Take().size(), 1u);
}

TEST_F(EnvForRequest, TheHostGuardRefusesThePanelHostInWorkspaceMode) {
  auto r = http::NewRequest("POST", "/api/x", "");
  EXPECT_TRUE(Load(*r, "panel").env) << "single-host mode";
  // The request stays the same across the switch, so the mode alone turns the first answer into a
  // refusal.
  SetSaaSMode(true);
  auto refused = Load(*r, "panel");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error, "environments cannot target the panel host in workspace mode");
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  // The audit entry adds the host, which the caller's message leaves out.
  EXPECT_EQ(entries[0].Detail,
            "environments cannot target the panel host in workspace mode (host: localhost)");
  EXPECT_TRUE(Load(*r, "panel", {.host_guard = false}).env) << "the route guards later itself";
  EXPECT_TRUE(Load(*r, "prod").env);
}

// "panel" points at this machine: reaching it takes what environment "local" takes.
TEST_F(EnvForRequest, AnEnvironmentOnThisMachineNeedsTheScopeOfLocal) {
  auto scoped = http::NewRequest("POST", "/api/x", "");
  auth::Token t;
  t.Name = "ci";
  // The admin role is enough for anything asked here, so every refusal below comes from the list
  // of environments.
  t.Role = "admin";
  // Panel is listed but local is not: the token passes panel's own scope and fails on where panel
  // points.
  t.Envs = {"prod", "panel"};
  RequestWithToken(*scoped, t);
  auto refused = Load(*scoped, "panel");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error,
            "this token is not scoped to environment local (environment panel points at this "
            "machine)");
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "request.denied");
  EXPECT_EQ(entries[0].User, "token:ci");
  EXPECT_EQ(entries[0].Detail,
            "this token not scoped to environment local (environment panel points at this "
            "machine)");
  // Every way of looking it up; its own scope comes first, so a caller scoped away from it
  // learns nothing of where it points.
  EXPECT_EQ(Load(*scoped, "panel", {.scope = Scope::kAfter}).status, 403);
  EXPECT_EQ(Load(*scoped, "panel", {.scope = Scope::kNone}).status, 403);
  EXPECT_EQ(Load(*scoped, "panel", {.host_guard = false}).status, 403);
  // This token lacks panel itself, so the refusal names panel and says nothing of this machine.
  EXPECT_EQ(Load(*Scoped(), "panel").error, "this token is not scoped to environment panel");
  // With kNone this caller gets the record though its token holds neither panel nor local, while
  // the token that does hold panel was refused under the same access above.
  EXPECT_TRUE(Load(*Scoped(), "panel", {.scope = Scope::kNone}).env) << "the route refuses it";
  EXPECT_TRUE(Load(*scoped, "prod").env);
  (void)audit_.Take();

  // The audit was emptied just before, so the count below covers these three calls alone: panel is
  // refused, prod and the unknown ghost pass. The code is read right after the first call because
  // the recorder is shared.
  http::Recorder w;
  EXPECT_FALSE(EnsureEnvReachByID(w, *scoped, "panel"));
  EXPECT_EQ(w.code, 403);
  EXPECT_TRUE(EnsureEnvReachByID(w, *scoped, "prod"));
  EXPECT_TRUE(EnsureEnvReachByID(w, *scoped, "ghost")) << "the route answers an unknown id";
  EXPECT_EQ(audit_.Take().size(), 1u);

  // With "local" in its scope, or no scope at all, the token reaches it.
  t.Envs.push_back("local");
  // The token is attached again after each change to its list, so that the request carries the new
  // one.
  RequestWithToken(*scoped, t);
  EXPECT_TRUE(Load(*scoped, "panel").env);
  // An empty list means no limit, not access to nothing.
  t.Envs.clear();
  RequestWithToken(*scoped, t);
  EXPECT_TRUE(Load(*scoped, "panel").env);
  EXPECT_TRUE(audit_.Take().empty());
}

TEST_F(EnvForRequest, AnEnvironmentOnThisMachineNeedsTheRoleOnLocal) {
  auto r = http::NewRequest("POST", "/api/x", "");
  auth::Session s;
  s.Username = "sam";
  s.Role = Role::kAdmin;
  // There is no entry for panel. The viewer role on local is what lowers this admin when panel is
  // loaded.
  s.EnvRoles = {{"local", Role::kViewer}};
  RequestWithSession(*r, s);
  auto refused = Load(*r, "panel", {.role = Role::kOperator, .words = "restarting"});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error, "restarting requires operator role");
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].User, "sam");
  // The entry records the role that counted on local, not the admin role of the session.
  EXPECT_EQ(entries[0].Role, "viewer");
  EXPECT_EQ(entries[0].Detail,
            "restarting requires role operator (restricted to viewer on environment local: "
            "environment panel points at this machine)");
  EXPECT_TRUE(Load(*r, "panel").env) << "viewer is enough where the route asks no more";
  // Prod is another machine, so the role on local plays no part and admin satisfies operator.
  EXPECT_TRUE(Load(*r, "prod", {.role = Role::kOperator, .words = "restarting"}).env);
}

// The load inside the route asks for no role, so the operator minimum can only come from the
// surrounding RequireRole. The load must still apply it to local, where this session is a viewer.
TEST_F(EnvForRequest, TheGatesOwnMinimumHoldsOnLocalToo) {
  auth::Session s;
  s.Username = "sam";
  s.Role = Role::kAdmin;
  s.EnvRoles = {{"local", Role::kViewer}};
  Answer seen;
  http::Handler route =
      RequireRole(Role::kOperator, [&](http::ResponseWriter& w, http::Request& r) {
        seen.env = LoadEnvForRequest(w, r, "panel");
      });
  auto r = http::NewRequest("POST", "/api/x", "");
  RequestWithSession(*r, s);
  http::Recorder w;
  // Without authentication the gate only notes its minimum; the session is the test's.
  route(w, *r);
  // The handler did run, but the load gave it no record and wrote the refusal to the same
  // response.
  EXPECT_FALSE(seen.env);
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(json::GetString(*json::Parse(w.body), "error"),
            "reaching this machine through environment panel requires operator role");
}

// Every record the door hands a caller held off this machine is marked, so that its connections
// check the address they dial; a caller who reaches this machine gets it unmarked.
TEST_F(EnvForRequest, RecordsForACallerHeldOffThisMachineAreMarked) {
  auth::Token prod_only;
  prod_only.Name = "ci";
  prod_only.Role = "admin";
  prod_only.Envs = {"prod"};
  auth::Token with_local = prod_only;
  with_local.Envs = {"prod", "local"};
  auth::Session lowered;
  lowered.Username = "sam";
  lowered.Role = Role::kAdmin;
  lowered.EnvRoles = {{"local", Role::kViewer}};
  auth::Session admin;
  admin.Username = "ada";
  admin.Role = Role::kAdmin;
  // as attaches the caller to a fresh request, role is the minimum the route asks for, and marked
  // is the expected RefuseThisMachine.
  struct Case {
    const char* name;
    std::function<void(http::Request&)> as;
    std::optional<Role> role;
    bool marked;
  };
  // The role asked for matters as much as the caller: the session with viewer on local is marked
  // when operator is asked and unmarked when viewer is asked.
  const Case cases[] = {
      {"token without local", [&](http::Request& r) { RequestWithToken(r, prod_only); }, {}, true},
      {"token with local", [&](http::Request& r) { RequestWithToken(r, with_local); }, {}, false},
      {"viewer on local, operator asked", [&](http::Request& r) { RequestWithSession(r, lowered); },
       Role::kOperator, true},
      {"viewer on local, viewer asked", [&](http::Request& r) { RequestWithSession(r, lowered); },
       Role::kViewer, false},
      {"admin", [&](http::Request& r) { RequestWithSession(r, admin); }, Role::kOperator, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http::NewRequest("POST", "/api/x", "");
    c.as(*r);
    const EnvAccess access{.role = c.role, .words = "working"};
    auto loaded = Load(*r, "prod", access);
    ASSERT_TRUE(loaded.env) << loaded.error;
    EXPECT_EQ(loaded.env->RefuseThisMachine, c.marked);
    http::Recorder w;
    Env record = *loaded.env;
    // The copy starts with the opposite mark, so EnsureEnvReach has to write the right value in
    // both directions: set it for a caller held off, clear it for one who is not.
    record.RefuseThisMachine = !c.marked;
    EXPECT_TRUE(EnsureEnvReach(w, *r, record, access));
    EXPECT_EQ(record.RefuseThisMachine, c.marked);
    auto by_id = EnsureEnvReachByID(w, *r, "prod", access);
    ASSERT_TRUE(by_id);
    EXPECT_EQ(by_id->refuse_this_machine, c.marked);
    Env local;
    local.ID = "local";
    // A row without a role passes kNone. The result must be unmarked for every caller, even the
    // token without local.
    MarkEnvReach(*r, local, c.role.value_or(Role::kNone));
    EXPECT_FALSE(local.RefuseThisMachine) << "local is held by its own scope";
  }
  EXPECT_TRUE(audit_.Take().empty());
}

// Where a host leads decides, not how it is spelled: the machine's own address and a name
// that resolves here are this machine.
TEST_F(EnvForRequest, AHostThatLeadsHereIsThisMachine) {
  std::vector<std::string> hosts = {"127.0.0.1"};
  for (const IP& ip : InterfaceAddrs()) {
    if (!ip.IsLoopback() && ip.Is4()) {
      hosts.push_back(ip.String());
      break;
    }
  }
  // A stock system's name for ::1.
  if (auto ips = LookupHost("ip6-localhost", std::chrono::seconds(5)); ips && !ips->empty()) {
    hosts.push_back("ip6-localhost");
  }
  // A size of 1 means neither optional host was found. That is printed rather than failed, as it
  // says something about the machine and not about the code.
  if (hosts.size() == 1) {
    std::fprintf(stderr, "neither an own address nor a loopback name: only 127.0.0.1 tried\n");
  }
  auth::Token t;
  t.Name = "ci";
  t.Role = "admin";
  // The token holds own, so only the place the host leads to can cause the refusal.
  t.Envs = {"prod", "own"};
  for (const auto& host : hosts) {
    SCOPED_TRACE(host);
    // Each round replaces the whole file, so own is the only environment and points at the host
    // under test. The %q puts the host into the JSON as a quoted string.
    ASSERT_TRUE(cfgstore::DesktopStore().Write(
        Context::Background(), "environments.json",
        Sprintf(R"([{"id":"own","type":"linux","host":%q}])", host)));
    auto r = http::NewRequest("POST", "/api/x", "");
    RequestWithToken(*r, t);
    auto refused = Load(*r, "own");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.error,
              "this token is not scoped to environment local (environment own points at this "
              "machine)");
    http::Recorder w;
    EXPECT_FALSE(EnsureEnvReachByID(w, *r, "own"));
    EXPECT_EQ(w.code, 403);
    // One entry from the load and one from the check by ID.
    EXPECT_EQ(audit_.Take().size(), 2u);
  }
}

TEST(UnknownEnvironment, IsTheTextAndTheId) {
  EXPECT_EQ(UnknownEnvironment("x1"), "unknown environment: x1");
  // An empty id is not replaced by a placeholder; the text just ends after the colon and space.
  EXPECT_EQ(UnknownEnvironment(""), "unknown environment: ");
}

}  // namespace
}  // namespace vl::api::core
