// The database client of the panel as a process, for callers held to some environments: an
// admin token scoped to prod and an admin account lowered on local and staging open sessions,
// save connections and schedule backups only through environments they reach (this machine
// among them only as far as they reach local), and an operator who saves a masked connection
// string pointed at a new host sends it no stored password. Staging is this machine here, so a
// session through it opens directly to the real PostgreSQL of the test for whoever reaches it. A
// direct session, a SQLite file and a backup that land on this machine need the reach of local
// too (a backup's as far as whoever saved it reached local), and the session pool keeps a place
// for everyone.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "audit_file.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "counting_listener.h"
#include "monitor_panel.h"
#include "panel_process.h"
#include "pg/pg_fixture.h"
#include "scope_panel.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

using Reply = vl::testing::PanelReply;

// One panel and one PostgreSQL for the file: ada (admin), pete (admin, viewer on
// local and staging), olga (operator), and the tokens ada makes.
class DBClientScope : public vl::testing::ScopePanelTest {
 protected:
  static void SetUpTestSuite() {
    auto c = pg::testing::Cluster::Start();
    ASSERT_TRUE(c) << c.error().message();
    cluster_ = c->release();
    StartPanel("vl-dbclient-scope", {{"ada", "admin", ""},
                                     {"pete", "admin", "local=viewer,staging=viewer"},
                                     {"olga", "operator", ""}});
    prod_token_ = new std::string(Token("ci", {"prod"}));
    ops_token_ = new std::string(Token("ops", {"prod", "local"}));
  }
  static void TearDownTestSuite() {
    delete prod_token_;
    delete ops_token_;
    delete cluster_;
    StopPanel();
  }

  void SetUp() override { PointProdAt("prod.invalid"); }

  // environments.json with prod at `host`.
  static void PointProdAt(std::string_view host) {
    ASSERT_TRUE(WriteFile(Config("environments.json"),
                          Sprintf(R"([{"id": "local", "type": "linux", "host": "localhost"},
                                      {"id": "prod", "type": "linux", "host": %q},
                                      {"id": "staging", "type": "linux", "host": "127.0.0.1"}])",
                                  host)));
  }
  // How many sessions `who` has open.
  static size_t OpenSessions(const std::string& who) {
    auto r = Call("GET", "/api/dbclient/sessions", who);
    const json::Value answer = r.json();
    const json::Value* list = json::Get(answer, "sessions");
    return list != nullptr && list->is_array() ? list->as_array().size() : 0;
  }

  // A request as the account `who` or with the bearer token `who`.
  static Reply Call(const std::string& method, const std::string& path, const std::string& who,
                    const json::Object& body = {}) {
    return vl::testing::CallPanel(panel_->URL(path), *cookies_, method, who,
                                  body.empty() ? "" : json::Write(json::Value(body)), 60s);
  }

  static size_t Denied(const std::string& user) {
    size_t n = 0;
    for (const auto& e : vl::testing::AuditEntries(*data_, "request.denied")) {
      n += json::GetString(e, "user") == user;
    }
    return n;
  }
  // Waits until `user` has `want` refusals in the audit log, and gives how many it has.
  static size_t DeniedReaches(const std::string& user, size_t want) {
    vl::testing::WaitFor([&] { return Denied(user) >= want; }, 5s);
    return Denied(user);
  }

  // The connection saved as `name` by ada.
  static void AdaSaves(const std::string& name, const std::string& dsn, const std::string& via) {
    auto r = Call("POST", "/api/dbclient/connections", "ada",
                  {{"name", name}, {"type", "postgres"}, {"dsn", dsn}, {"via", via}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  static std::string PgDSN() {
    auto dsn = cluster_->NewDatabase();
    EXPECT_TRUE(dsn) << dsn.error().message();
    return dsn.value_or("");
  }

  static pg::testing::Cluster* cluster_;
  static std::string* prod_token_;
  static std::string* ops_token_;
};

pg::testing::Cluster* DBClientScope::cluster_ = nullptr;
std::string* DBClientScope::prod_token_ = nullptr;
std::string* DBClientScope::ops_token_ = nullptr;

const std::string kTokenNotStaging = "this token is not scoped to environment staging";
const std::string kPeteOnStaging = "your account is restricted to viewer on environment staging";
const std::string kTokenProdHere =
    "this token is not scoped to environment local (environment prod points at this machine)";
const std::string kTokenLocal = "this token is not scoped to environment local";
const std::string kPeteLocal = "your account is restricted to viewer on environment local";
const std::string kPeteProdHere =
    "your account is restricted to viewer on environment local (environment prod points at this "
    "machine)";

TEST_F(DBClientScope, SessionsTunnelOnlyThroughEnvironmentsTheCallerReaches) {
  const std::string dsn = PgDSN();
  const std::string prod = *prod_token_;
  auto via = [&](const std::string& env) {
    return json::Object{{"type", "postgres"}, {"dsn", dsn}, {"via", env}};
  };
  AdaSaves("staged", dsn, "staging");
  const size_t token_before = Denied("token:ci"), pete_before = Denied("pete");
  struct Case {
    std::string who;
    json::Object body;
    std::string error;
  };
  const std::vector<Case> refused = {
      {prod, via("staging"), kTokenNotStaging},
      {prod, {{"connection", "staged"}}, kTokenNotStaging},
      {"pete", via("staging"), kPeteOnStaging},
      {"pete", {{"connection", "staged"}}, kPeteOnStaging},
  };
  for (const auto& c : refused) {
    auto r = Call("POST", "/api/dbclient/sessions", c.who, c.body);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(DeniedReaches("token:ci", token_before + 2), token_before + 2);
  EXPECT_EQ(DeniedReaches("pete", pete_before + 2), pete_before + 2);
  EXPECT_EQ(OpenSessions(prod), 0u);
  EXPECT_EQ(OpenSessions("pete"), 0u);

  // Through prod the reach holds: the tunnel is tried (prod's host does not resolve here).
  for (const std::string& who : {prod, std::string("pete")}) {
    auto r = Call("POST", "/api/dbclient/sessions", who, via("prod"));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.error().find(" through prod: "), std::string::npos) << r.error();
  }
  // ada reaches staging: her session through it opens.
  auto ada = Call("POST", "/api/dbclient/sessions", "ada", via("staging"));
  ASSERT_EQ(ada.status, 200) << ada.body;
  EXPECT_EQ(
      Call("DELETE", "/api/dbclient/sessions/" + json::GetString(ada.json(), "id"), "ada").status,
      200);

  // Prod pointed at this machine is this machine.
  PointProdAt("127.0.0.1");
  EXPECT_EQ(Call("POST", "/api/dbclient/sessions", prod, via("prod")).error(), kTokenProdHere);
  EXPECT_EQ(Call("POST", "/api/dbclient/sessions", "pete", via("prod")).error(), kPeteProdHere);
  EXPECT_EQ(DeniedReaches("token:ci", token_before + 3), token_before + 3);

  // A direct session to the same database is refused for the token too: it is on this machine.
  auto direct = Call("POST", "/api/dbclient/sessions", prod, {{"type", "postgres"}, {"dsn", dsn}});
  EXPECT_EQ(direct.status, 403) << direct.body;
  EXPECT_TRUE(direct.error().starts_with(kTokenLocal)) << direct.error();
  EXPECT_EQ(OpenSessions(prod), 0u);
}

// Direct sessions (no environment) for callers held off local: every engine's address of this
// machine, its loopback and its own interface address, is refused before anything is dialled,
// and so is a SQLite file; an unrestricted admin reaches the same listeners.
TEST_F(DBClientScope, DirectSessionsToThisMachineNeedTheReachOfLocal) {
  const std::string own_ip = vl::testing::OwnInterfaceIPv4();
  ASSERT_FALSE(own_ip.empty()) << "this machine has no interface address of its own";
  vl::testing::CountingListener loopback("127.0.0.1"), own(own_ip);
  ASSERT_TRUE(loopback.ok());
  ASSERT_TRUE(own.ok());
  const std::string lite = *data_ + "/direct-" + std::to_string(::getpid()) + ".db";
  auto bodies = [&](const vl::testing::CountingListener& at) {
    const std::string hp = at.addr();
    return std::vector<json::Object>{
        {{"type", "postgres"}, {"dsn", "postgres://u:p@" + hp + "/db?connect_timeout=5"}},
        {{"type", "mysql"}, {"dsn", "mysql://u:p@" + hp + "/db"}},
        {{"type", "redis"}, {"dsn", "redis://" + hp + "/0"}},
    };
  };
  struct Held {
    std::string who, audit_user, sentence;
  };
  const std::vector<Held> held = {{*prod_token_, "token:ci", kTokenLocal},
                                  {"pete", "pete", kPeteLocal}};
  for (const auto& h : held) {
    const size_t before = Denied(h.audit_user);
    size_t refused = 0;
    for (const auto* at : {&loopback, &own}) {
      for (const auto& body : bodies(*at)) {
        auto r = Call("POST", "/api/dbclient/sessions", h.who, body);
        EXPECT_EQ(r.status, 403) << json::GetString(json::Value(body), "dsn") << ": " << r.body;
        EXPECT_TRUE(r.error().starts_with(h.sentence)) << r.error();
        EXPECT_NE(r.error().find(at->addr() + " is on this machine"), std::string::npos)
            << r.error();
        refused++;
      }
    }
    auto file = Call("POST", "/api/dbclient/sessions", h.who, {{"type", "sqlite"}, {"dsn", lite}});
    EXPECT_EQ(file.status, 403) << file.body;
    EXPECT_EQ(file.error(), h.sentence + " (a SQLite file is a file of this machine)");
    refused++;
    EXPECT_EQ(DeniedReaches(h.audit_user, before + refused), before + refused);
    EXPECT_EQ(OpenSessions(h.who), 0u);
  }
  EXPECT_EQ(loopback.accepted(), 0);
  EXPECT_EQ(own.accepted(), 0);
  EXPECT_FALSE(std::filesystem::exists(lite));

  // The unrestricted admin's sessions are dialled (the listeners speak no database protocol).
  for (const auto* at : {&loopback, &own}) {
    for (const auto& body : bodies(*at)) {
      const int before = at->accepted();
      auto r = Call("POST", "/api/dbclient/sessions", "ada", body);
      EXPECT_NE(r.status, 403) << r.body;
      EXPECT_TRUE(vl::testing::WaitFor([&] { return at->accepted() > before; }, 5s))
          << json::GetString(json::Value(body), "dsn") << ": " << r.body;
    }
  }
  auto file = Call("POST", "/api/dbclient/sessions", "ada", {{"type", "sqlite"}, {"dsn", lite}});
  EXPECT_NE(file.status, 403) << file.body;
  if (file.status == 200) {
    Call("DELETE", "/api/dbclient/sessions/" + json::GetString(file.json(), "id"), "ada");
  }
}

// A backup runs later with no caller: one of a connection the token saved to this machine is
// refused at its run, though ada scheduled it, and never reaches its listener; the same backup
// of a connection ada saved reaches hers. Both fire in the same minute.
TEST_F(DBClientScope, AScheduledBackupRunsWithItsSaversReach) {
  vl::testing::CountingListener held_at("127.0.0.1"), ada_at("127.0.0.1");
  ASSERT_TRUE(held_at.ok());
  ASSERT_TRUE(ada_at.ok());
  auto dsn = [](const vl::testing::CountingListener& at) {
    return "postgres://u:p@" + at.addr() + "/db?connect_timeout=5";
  };
  auto saved =
      Call("POST", "/api/dbclient/connections", *prod_token_,
           {{"name", "loop-held"}, {"type", "postgres"}, {"dsn", dsn(held_at)}, {"via", ""}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  AdaSaves("loop", dsn(ada_at), "");
  // Backups are written into the transfer folder.
  ASSERT_TRUE(MkdirAll(*data_ + "/backups"));
  auto folder =
      Call("POST", "/api/dbclient/settings/transferdir", "ada", {{"dir", *data_ + "/backups"}});
  ASSERT_EQ(folder.status, 200) << folder.body;
  std::vector<std::string> ids;
  for (const std::string connection : {"loop-held", "loop"}) {
    auto made = Call("POST", "/api/dbclient/schedules", "ada",
                     {{"name", connection},
                      {"cron", "* * * * *"},
                      {"enabled", true},
                      {"connection", connection},
                      {"structure", true},
                      {"data", true}});
    ASSERT_EQ(made.status, 200) << made.body;
    ids.push_back(json::GetString(made.json(), "id"));
  }
  auto outcome = [&](const std::string& id) {
    return Call("GET", "/api/dbclient/schedules/" + id, "ada").json();
  };
  // The next minute's runs.
  ASSERT_TRUE(vl::testing::WaitFor(
      [&] {
        for (const auto& id : ids) {
          if (json::GetString(outcome(id), "lastOutcome").empty()) return false;
        }
        return true;
      },
      70s));
  const json::Value held = outcome(ids[0]);
  EXPECT_EQ(json::GetString(held, "lastOutcome"), "failed");
  EXPECT_NE(json::GetString(held, "lastError").find(held_at.addr() + " is on this machine"),
            std::string::npos)
      << json::GetString(held, "lastError");
  EXPECT_EQ(held_at.accepted(), 0);
  // Ada's reaches the listener (which speaks no PostgreSQL, so it fails there).
  EXPECT_GT(ada_at.accepted(), 0) << json::GetString(outcome(ids[1]), "lastError");
  for (const auto& id : ids) {
    EXPECT_EQ(Call("DELETE", "/api/dbclient/schedules/" + id, "ada").status, 200);
  }
}

// The session pool: one caller holds at most half of it, and an admin sees every session with
// its owner and closes another caller's.
TEST_F(DBClientScope, OneCallerHoldsAFairShareAndAnAdminClosesAnyone) {
  const std::string dsn = PgDSN();
  std::vector<std::string> ids;
  for (int i = 0; i < 16; i++) {
    auto r = Call("POST", "/api/dbclient/sessions", "olga", {{"type", "postgres"}, {"dsn", dsn}});
    ASSERT_EQ(r.status, 200) << i << ": " << r.body;
    ids.push_back(json::GetString(r.json(), "id"));
  }
  auto over = Call("POST", "/api/dbclient/sessions", "olga", {{"type", "postgres"}, {"dsn", dsn}});
  EXPECT_EQ(over.status, 429) << over.body;
  EXPECT_EQ(over.error(), "too many open sessions; disconnect one first");

  // ada still finds a place, and sees olga's sessions as hers.
  auto adas = Call("POST", "/api/dbclient/sessions", "ada", {{"type", "postgres"}, {"dsn", dsn}});
  ASSERT_EQ(adas.status, 200) << adas.body;
  std::map<std::string, std::string> owners;
  const json::Value listed = Call("GET", "/api/dbclient/sessions", "ada").json();
  for (const auto& s : json::Get(listed, "sessions")->as_array()) {
    owners[json::GetString(s, "id")] = json::GetString(s, "owner");
  }
  EXPECT_EQ(owners.size(), 17u);
  for (const auto& id : ids) EXPECT_EQ(owners[id], "olga") << id;
  EXPECT_EQ(owners[json::GetString(adas.json(), "id")], "ada");
  EXPECT_EQ(OpenSessions("olga"), 16u);

  // She uses none of them, and closes every one.
  EXPECT_EQ(
      Call("POST", "/api/dbclient/sessions/" + ids[0] + "/query", "ada", {{"query", "SELECT 1"}})
          .status,
      404);
  for (const auto& id : ids) {
    EXPECT_EQ(Call("DELETE", "/api/dbclient/sessions/" + id, "ada").status, 200) << id;
  }
  EXPECT_EQ(OpenSessions("olga"), 0u);
  EXPECT_EQ(
      Call("DELETE", "/api/dbclient/sessions/" + json::GetString(adas.json(), "id"), "ada").status,
      200);
  // Olga's own list no longer has them, and she may open again.
  auto again = Call("POST", "/api/dbclient/sessions", "olga", {{"type", "postgres"}, {"dsn", dsn}});
  EXPECT_EQ(again.status, 200) << again.body;
  Call("DELETE", "/api/dbclient/sessions/" + json::GetString(again.json(), "id"), "olga");
}

TEST_F(DBClientScope, ConnectionsAreSavedOnlyThroughEnvironmentsTheCallerReaches) {
  const std::string prod = *prod_token_;
  auto conn = [](const std::string& name, const std::string& via) {
    return json::Object{{"name", name},
                        {"type", "postgres"},
                        {"dsn", "postgres://app:pw@10.0.0.7:5432/shop"},
                        {"via", via}};
  };
  const std::string before = Doc("dbclient.yaml");
  const size_t token_before = Denied("token:ci"), pete_before = Denied("pete");
  EXPECT_EQ(Call("POST", "/api/dbclient/connections", prod, conn("s1", "staging")).error(),
            kTokenNotStaging);
  EXPECT_EQ(Call("POST", "/api/dbclient/connections", "pete", conn("s2", "staging")).error(),
            kPeteOnStaging);
  PointProdAt("localhost");
  EXPECT_EQ(Call("POST", "/api/dbclient/connections", prod, conn("h1", "prod")).error(),
            kTokenProdHere);
  EXPECT_EQ(Call("POST", "/api/dbclient/connections", "pete", conn("h2", "prod")).error(),
            kPeteProdHere);
  EXPECT_EQ(Doc("dbclient.yaml"), before);
  EXPECT_EQ(DeniedReaches("token:ci", token_before + 2), token_before + 2);
  EXPECT_EQ(DeniedReaches("pete", pete_before + 2), pete_before + 2);

  PointProdAt("prod.invalid");
  auto saved = Call("POST", "/api/dbclient/connections", prod, conn("p1", "prod"));
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_NE(Doc("dbclient.yaml").find("p1"), std::string::npos);
}

TEST_F(DBClientScope, BackupsAreScheduledOnlyThroughEnvironmentsTheCallerReaches) {
  AdaSaves("nightly-staging", "postgres://app:pw@10.0.0.7:5432/shop", "staging");
  AdaSaves("nightly-prod", "postgres://app:pw@10.0.0.8:5432/shop", "prod");
  auto schedule = [](const std::string& connection) {
    return json::Object{{"name", "nightly"},        {"cron", "0 3 * * *"}, {"enabled", true},
                        {"connection", connection}, {"structure", true},   {"data", true}};
  };
  const std::string before = Doc("schedules.json");
  // The token without local, and the account lowered there, are held off the schedules of this
  // machine; the token that reaches local is held off staging.
  for (const std::string& who : {*prod_token_, std::string("pete")}) {
    auto r = Call("POST", "/api/dbclient/schedules", who, schedule("nightly-staging"));
    EXPECT_EQ(r.status, 403) << r.body;
  }
  auto ops = Call("POST", "/api/dbclient/schedules", *ops_token_, schedule("nightly-staging"));
  EXPECT_EQ(ops.status, 403) << ops.body;
  EXPECT_EQ(ops.error(), kTokenNotStaging);
  EXPECT_EQ(Doc("schedules.json"), before);

  auto made = Call("POST", "/api/dbclient/schedules", *ops_token_, schedule("nightly-prod"));
  EXPECT_EQ(made.status, 200) << made.body;
  EXPECT_NE(Doc("schedules.json").find("nightly-prod"), std::string::npos);
}

// The operator reads a connection string with its password masked and saves it back.
TEST_F(DBClientScope, AMaskedPasswordStaysWithItsHost) {
  const std::string dsn = PgDSN();
  const std::string password =
      dsn.substr(dsn.find("password=") + 9, dsn.find(" dbname=") - dsn.find("password=") - 9);
  ASSERT_FALSE(password.empty());
  AdaSaves("shop", dsn, "");
  AdaSaves("crm", "postgres://app:Cr-secret-7@10.0.0.7:5432/shop", "");
  auto shown = [&](const std::string& name) {
    const json::Value list = Call("GET", "/api/dbclient/connections", "olga").json();
    for (const auto& c : json::Get(list, "connections")->as_array()) {
      if (json::GetString(c, "name") == name) return json::GetString(c, "dsn");
    }
    return std::string();
  };
  auto save = [&](const std::string& name, const std::string& masked) {
    return Call("POST", "/api/dbclient/connections", "olga",
                {{"name", name}, {"type", "postgres"}, {"dsn", masked}, {"via", ""}});
  };
  const std::string shop = shown("shop"), crm = shown("crm");
  ASSERT_EQ(crm, "postgres://app:****@10.0.0.7:5432/shop");
  ASSERT_EQ(shop.find(password), std::string::npos) << shop;

  // The same host, port and user: the stored password goes back, and the session opens with it.
  auto same = save("shop", shop + " connect_timeout=10");
  ASSERT_EQ(same.status, 200) << same.body;
  auto opened = Call("POST", "/api/dbclient/sessions", "olga", {{"connection", "shop"}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  Call("DELETE", "/api/dbclient/sessions/" + json::GetString(opened.json(), "id"), "olga");

  // A new host: refused, and dbclient.yaml sends no stored password there.
  const std::string shop_moved = ReplaceAll(shop, "host=127.0.0.1", "host=203.0.113.66");
  const std::string crm_moved = ReplaceAll(crm, "10.0.0.7", "203.0.113.66");
  for (const auto& [name, moved] :
       {std::pair{std::string("shop"), shop_moved}, std::pair{std::string("crm"), crm_moved}}) {
    auto r = save(name, moved);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.error(), Sprintf("connection %q has a new host; enter the password again to send "
                                 "it there",
                                 name));
  }
  const std::string yaml = Doc("dbclient.yaml");
  EXPECT_EQ(yaml.find("203.0.113.66"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("app:Cr-secret-7@10.0.0.7:5432"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("password=" + password), std::string::npos);

  // Typed again, the password goes to the new host.
  auto typed = save("crm", "postgres://app:New-secret-8@203.0.113.66:5432/shop");
  EXPECT_EQ(typed.status, 200) << typed.body;
  EXPECT_NE(Doc("dbclient.yaml").find("app:New-secret-8@203.0.113.66"), std::string::npos);
  EXPECT_EQ(Doc("dbclient.yaml").find("Cr-secret-7"), std::string::npos);
}

}  // namespace
}  // namespace vl
