// The environment a connection goes through (`via`) held to the caller's reach on every route of
// the database client that opens a tunnel, saves one, or runs a backup through one: a token
// scoped to prod, an account lowered on local and staging, a token that also reaches local. The
// tunnel opener records what it was asked; behind it, a loopback MongoDB fake.
#include <gtest/gtest.h>

#include <mutex>

#include "api/core/gate/gate_test_support.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http/request.h"
#include "base/json/json.h"
#include "base/testing/work_dir.h"
#include "dbclient/webui/desktop.h"
#include "dbclient/webui/server.h"
#include "dbclient/webui/service_testing.h"
#include "mongo_fake.h"

namespace vl::dbclient::webui {
namespace {

using testing::Reply;

// The %s is prod's host, filled in by PointProdAt, so that a test can turn prod into this machine.
// Local is this machine from the start, and a name under .invalid is reserved never to resolve.
constexpr std::string_view kEnvs =
    R"([{"id":"local","type":"linux","host":"localhost"},
        {"id":"prod","type":"linux","host":"%s"},
        {"id":"staging","type":"linux","host":"staging.invalid"}])";

// Who calls.
enum class Caller { kProdToken, kLoweredAccount, kProdAndLocalToken, kAdmin };

// Runs one server on a scratch configuration and records its three visible effects: tunnels asked
// for, configurations saved and requests denied. Tests compare these with the replies, so a
// refusal that still had a side effect is caught.
class ViaReach : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MkdirAll("config"));
    PointProdAt("prod.invalid");
    Options o;
    o.Base.Version = "1";
    // Both saved connections have the same type and address and differ in their environment, so
    // any difference in the outcome comes from the environment.
    o.Base.Config.Connections["staged"] = {"mongo", "mongodb://db.internal:27017/shop", "staging"};
    o.Base.Config.Connections["prodded"] = {"mongo", "mongodb://db.internal:27017/shop", "prod"};
    o.Base.Config.Defaults.TransferDir = wd_.File("dumps");
    // Keeps each whole configuration handed over for saving, so the size of saves_ is the number
    // of saves and its last element the current state.
    o.Base.Persist = [this](const config::Config& c) -> Result<void> {
      saves_.push_back(c);
      return Ok();
    };
    // Whatever environment is asked for, the tunnel ends at the MongoDB fake, which is why a
    // connection to db.internal can open and answer. Closing it does nothing.
    o.Base.Tunnels = [this](const Context&, const std::string& env, const std::string&,
                            bool refuse_this_machine) -> Result<dbclient::DBTunnel> {
      std::lock_guard lock(mu_);
      // The flag is folded into the text so that one string comparison checks both: prod with the
      // flag set is recorded as "prod refusing this machine", without it as "prod".
      opened_.push_back(env + (refuse_this_machine ? " refusing this machine" : ""));
      return dbclient::DBTunnel{"127.0.0.1:" + std::to_string(mongo_.port()), [] {}};
    };
    o.SchedulesPath = wd_.File("schedules.json");
    o.SameOrigin = [](const http::Request&) { return true; };
    o.Owner = RequestOwner;
    server_ = NewWithOptions(std::move(o));
  }

  void PointProdAt(std::string_view host) {
    // Rewrites the whole file. Tests call this again with the server running and expect the next
    // request to go by the new host.
    ASSERT_TRUE(WriteFile("config/environments.json", Sprintf(kEnvs, host)));
  }

  // Sends one request as the given caller. An empty body object is sent as no body at all, and
  // `lowered` matters only for kLoweredAccount: by default that account is an admin held to viewer
  // on local and staging, which leaves prod within its reach.
  Reply Do(Caller who, std::string method, std::string target, json::Object body = {},
           const auth::EnvRoles& lowered = {{"local", auth::Role::kViewer},
                                            {"staging", auth::Role::kViewer}}) {
    auto r = http::NewRequest(std::move(method), std::move(target),
                              body.empty() ? "" : json::Write(json::Value(std::move(body))));
    r->header.Set("Content-Type", "application/json");
    auth::Token t;
    // Both tokens carry the admin role, so what tells them apart is their list of environments,
    // not their rights.
    t.Role = "admin";
    switch (who) {
      case Caller::kProdToken:
        t.Name = "ci";
        t.Envs = {"prod"};
        api::core::RequestWithToken(*r, t);
        break;
      case Caller::kProdAndLocalToken:
        t.Name = "ops";
        t.Envs = {"prod", "local"};
        api::core::RequestWithToken(*r, t);
        break;
      case Caller::kLoweredAccount: {
        auth::Session s;
        s.Username = "pete";
        s.Role = auth::Role::kAdmin;
        s.EnvRoles = lowered;
        api::core::RequestWithSession(*r, s);
        break;
      }
      case Caller::kAdmin:
        break;
    }
    return testing::Serve(*server_, *r);
  }

  // Hands over the list and leaves it empty, so each call reports just the tunnels asked for since
  // the previous one.
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return std::exchange(opened_, {});
  }
  // Takes the audit entries out of the capture, so a count covers the requests since the last
  // call; other actions taken along with them are dropped.
  size_t Denied() {
    size_t n = 0;
    for (const auto& e : audit_.Take()) n += e.Action == "request.denied";
    return n;
  }

  // Order matters here: members are destroyed in reverse, so server_, declared last, goes first,
  // while the fake, the lock and the lists its callbacks use still exist.
  vl::testing::WorkDir wd_;
  api::core::testing::GateScope gate_;
  api::core::testing::AuditCapture audit_;
  vl::testing::MongoFake mongo_;
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::vector<config::Config> saves_;
  std::shared_ptr<Server> server_;
};

// The exact wording tells the two kinds of refusal apart: a token is out of scope, while an
// account is restricted to a role.
const std::string kNotStaging = "this token is not scoped to environment staging";
const std::string kLoweredStaging = "your account is restricted to viewer on environment staging";

// A session through an environment opens only for a caller who reaches it, and its tunnel
// refuses this machine for a caller who may not reach that.
TEST_F(ViaReach, SessionsOpenOnlyThroughEnvironmentsTheCallerReaches) {
  struct Case {
    std::string name;
    Caller who;
    json::Object body;
    std::string error;   // empty: opened
    std::string opened;  // what the opener was asked
  };
  const json::Object direct{{"type", "mongo"}, {"dsn", "mongodb://db.internal:27017/shop"}};
  // Copies the direct connection and adds the environment, leaving `direct` unchanged for the next
  // case.
  auto via = [&](std::string env) {
    json::Object b = direct;
    b["via"] = env;
    return b;
  };
  // The environment is given inline in some cases and comes from the saved connection in others,
  // and both must be judged alike. " local " is refused under the name local, so the surrounding
  // spaces do not get it past the check. Of the callers let through to prod, only the token that
  // also lists local gets a tunnel without the refusal of this machine.
  const std::vector<Case> cases = {
      {"the token through staging", Caller::kProdToken, via("staging"), kNotStaging, ""},
      {"the token through local", Caller::kProdToken, via(" local "),
       "this token is not scoped to environment local", ""},
      {"the token through a saved connection to staging",
       Caller::kProdToken,
       {{"connection", "staged"}},
       kNotStaging,
       ""},
      {"the lowered account through staging", Caller::kLoweredAccount, via("staging"),
       kLoweredStaging, ""},
      {"the token through prod", Caller::kProdToken, via("prod"), "", "prod refusing this machine"},
      {"the lowered account through prod",
       Caller::kLoweredAccount,
       {{"connection", "prodded"}},
       "",
       "prod refusing this machine"},
      {"a token that reaches local, through prod", Caller::kProdAndLocalToken, via("prod"), "",
       "prod"},
  };
  size_t refusals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do(c.who, "POST", "/api/dbclient/sessions", c.body);
    if (c.error.empty()) {
      EXPECT_EQ(r.code, 200) << r.raw;
      // Comparing the whole list also proves that the opener was asked exactly once.
      EXPECT_EQ(Opened(), std::vector<std::string>{c.opened});
    } else {
      refusals++;
      EXPECT_EQ(r.code, 403) << r.raw;
      EXPECT_EQ(r.error(), c.error);
      // The refusal must come before the tunnel: a 403 sent after opening one would fail here.
      EXPECT_TRUE(Opened().empty());
    }
  }
  // One audit entry for each refusal and none for the sessions that opened: four of the seven
  // cases.
  EXPECT_EQ(Denied(), refusals);

  // Prod pointed at this machine is this machine: it needs the reach of local.
  PointProdAt("127.0.0.1");
  // Both callers reach prod itself and were let through above, so these refusals can come only
  // from where prod now points.
  for (Caller who : {Caller::kProdToken, Caller::kLoweredAccount}) {
    auto r = Do(who, "POST", "/api/dbclient/sessions", via("prod"));
    EXPECT_EQ(r.code, 403) << r.raw;
    // Only the ending is compared, because the token's message and the account's begin
    // differently. Each must name local as the missing environment and prod as the reason.
    EXPECT_TRUE(r.error().ends_with("on environment local (environment prod points at this "
                                    "machine)") ||
                r.error().ends_with("scoped to environment local (environment prod points at "
                                    "this machine)"))
        << r.error();
  }
  EXPECT_TRUE(Opened().empty());
  // The count starts again after the earlier check, so these are the two refusals of the loop.
  EXPECT_EQ(Denied(), 2u);
  // The same request succeeds for the token that lists local as well, and its tunnel is not told
  // to refuse this machine.
  auto reached = Do(Caller::kProdAndLocalToken, "POST", "/api/dbclient/sessions", via("prod"));
  EXPECT_EQ(reached.code, 200) << reached.raw;
  EXPECT_EQ(Opened(), std::vector<std::string>{"prod"});
}

// A session keeps serving only a caller who still reaches its environment; closing it needs no
// reach.
TEST_F(ViaReach, ASessionServesOnlyWhileItsEnvironmentIsReached) {
  // The trailing {} is an empty set of lowered environments, so the account is a full admin while
  // the session is opened.
  auto opened =
      Do(Caller::kLoweredAccount, "POST", "/api/dbclient/sessions", {{"connection", "staged"}}, {});
  ASSERT_EQ(opened.code, 200) << opened.raw;
  const std::string id = opened.str("id");
  const std::string query = "/api/dbclient/sessions/" + id + "/query";
  // Shows that the query works before the account is lowered, so the later 403 is not a fault of
  // the query or the fake.
  EXPECT_EQ(Do(Caller::kLoweredAccount, "POST", query, {{"query", "{ping: 1}"}}, {}).code, 200);

  // The same account, now lowered on staging.
  auto refused = Do(Caller::kLoweredAccount, "POST", query, {{"query", "{ping: 1}"}});
  EXPECT_EQ(refused.code, 403) << refused.raw;
  EXPECT_EQ(refused.error(), kLoweredStaging);
  // This route names the session in the query string instead of the path, and is held to the same
  // check.
  auto caps =
      Do(Caller::kLoweredAccount, "GET", "/api/dbclient/transfer/capabilities?session=" + id);
  EXPECT_EQ(caps.code, 403) << caps.raw;
  EXPECT_EQ(caps.error(), kLoweredStaging);
  EXPECT_EQ(Denied(), 2u);
  // Still lowered on staging. Were closing refused too, the account could not get rid of a session
  // it may no longer use.
  auto closed = Do(Caller::kLoweredAccount, "DELETE", "/api/dbclient/sessions/" + id);
  EXPECT_EQ(closed.code, 200) << closed.raw;
}

// Saved connections: a new one, a replacement and a removal are refused (nothing saved) when the
// connection goes, or went, through an environment out of the caller's reach.
TEST_F(ViaReach, SavedConnectionsNameOnlyEnvironmentsTheCallerReaches) {
  const json::Object to_staging{{"name", "new"},
                                {"type", "mongo"},
                                {"dsn", "mongodb://db.internal:27017/shop"},
                                {"via", "staging"}};
  // Names the existing connection but moves it to prod, which the token does reach. A refusal can
  // therefore come only from the environment the saved one goes through now.
  json::Object staged_to_prod = to_staging;
  staged_to_prod["name"] = "staged";
  staged_to_prod["via"] = "prod";
  struct Case {
    std::string name;
    Caller who;
    std::string method, path;
    json::Object body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the token saves one through staging", Caller::kProdToken, "POST",
       "/api/dbclient/connections", to_staging, kNotStaging},
      {"the account saves one through staging", Caller::kLoweredAccount, "POST",
       "/api/dbclient/connections", to_staging, kLoweredStaging},
      {"the token moves staging's connection to prod", Caller::kProdToken, "POST",
       "/api/dbclient/connections", staged_to_prod, kNotStaging},
      {"the token removes staging's connection",
       Caller::kProdToken,
       "DELETE",
       "/api/dbclient/connections/staged",
       {},
       kNotStaging},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do(c.who, c.method, c.path, c.body);
    EXPECT_EQ(r.code, 403) << r.raw;
    EXPECT_EQ(r.error(), c.error);
  }
  // Persist was not called for any of the refused requests, the removal included.
  EXPECT_TRUE(saves_.empty());
  EXPECT_EQ(Denied(), cases.size());

  // The same connection through prod is accepted, which shows that the environment alone caused
  // the refusals.
  json::Object to_prod = to_staging;
  to_prod["via"] = "prod";
  auto saved = Do(Caller::kProdToken, "POST", "/api/dbclient/connections", to_prod);
  EXPECT_EQ(saved.code, 200) << saved.raw;
  ASSERT_EQ(saves_.size(), 1u);
  EXPECT_EQ(saves_.back().Connections.at("new").Via, "prod");
  // The save hands over the whole configuration, so the connection the token may not touch must
  // still be there unchanged.
  EXPECT_EQ(saves_.back().Connections.at("staged").Via, "staging");

  // Prod becomes this machine under another spelling, localhost where the session test uses
  // 127.0.0.1. The body that was just accepted must now be refused.
  PointProdAt("localhost");
  auto here = Do(Caller::kProdToken, "POST", "/api/dbclient/connections", to_prod);
  EXPECT_EQ(here.code, 403) << here.raw;
  EXPECT_EQ(here.error(),
            "this token is not scoped to environment local (environment prod points at this "
            "machine)");
  // Still the one save from before.
  EXPECT_EQ(saves_.size(), 1u);
  // Saving a connection does not open a tunnel, whether it is accepted or refused.
  EXPECT_TRUE(Opened().empty());
}

// Backup schedules run through their connection's environment with no caller: creating,
// changing, switching on, running and removing one is held to the caller's reach of it.
TEST_F(ViaReach, SchedulesBackUpOnlyThroughEnvironmentsTheCallerReaches) {
  // The schedules differ only in the saved connection they name, and so in the environment they
  // run through.
  auto schedule = [](std::string connection) {
    return json::Object{{"name", "nightly"}, {"cron", "0 3 * * *"},
                        {"enabled", true},   {"connection", std::move(connection)},
                        {"structure", true}, {"data", true}};
  };
  // Set up by the admin, since the callers under test may not create it; the cases need its id for
  // a schedule that already exists.
  auto made = Do(Caller::kAdmin, "POST", "/api/dbclient/schedules", schedule("staged"));
  ASSERT_EQ(made.code, 200) << made.raw;
  const std::string id = made.str("id");
  (void)Denied();

  struct Case {
    std::string name, method, path;
    json::Object body;
  };
  // In "change to prod" the new connection is within reach, so the refusal rests on the stored
  // one. The last three cases name just the schedule, and the server has to find the environment
  // through it.
  const std::vector<Case> cases = {
      {"create", "POST", "/api/dbclient/schedules", schedule("staged")},
      {"change to prod", "PUT", "/api/dbclient/schedules/" + id, schedule("prodded")},
      {"switch on",
       "POST",
       "/api/dbclient/schedules/enable",
       {{"schedule", id}, {"enabled", true}}},
      {"run now", "POST", "/api/dbclient/schedules/run", {{"schedule", id}}},
      {"remove", "DELETE", "/api/dbclient/schedules/" + id, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This token reaches local on purpose: one without it is refused by the machine rule, and the
    // staging check would go untested.
    auto r = Do(Caller::kProdAndLocalToken, c.method, c.path, c.body);
    EXPECT_EQ(r.code, 403) << r.raw;
    EXPECT_EQ(r.error(), kNotStaging);
  }
  EXPECT_EQ(Denied(), cases.size());
  // One schedule left means that neither the create nor the remove took effect; the empty list of
  // tunnels shows that "run now" did not start a backup.
  EXPECT_EQ(server_->schedules().List().size(), 1u);
  EXPECT_TRUE(Opened().empty());

  // A token without local is refused the schedules by the machine rule already.
  EXPECT_EQ(Do(Caller::kProdToken, "POST", "/api/dbclient/schedules", schedule("prodded")).code,
            403);
  // The same token may schedule a backup through prod, so it is staging, not schedules as such,
  // that it was refused.
  auto prodded =
      Do(Caller::kProdAndLocalToken, "POST", "/api/dbclient/schedules", schedule("prodded"));
  EXPECT_EQ(prodded.code, 200) << prodded.raw;
  EXPECT_EQ(server_->schedules().List().size(), 2u);
}

}  // namespace
}  // namespace vl::dbclient::webui
