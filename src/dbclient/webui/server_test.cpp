#include "dbclient/webui/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "api/core/gate/gate_test_support.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/net_fixture.h"
#include "base/testing/temp_dir.h"
#include "dbclient/adapter/host_credentials.h"
#include "dbclient/webui/desktop.h"
#include "dbclient/webui/service_testing.h"

namespace vl::dbclient::webui {
namespace {

using testing::Exec;
using testing::Reply;

// One SQLite database with a million-row table shared by the tests (built once).
class DBClientServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vl::testing::TempDir("vl-dbclient");
    Exec(dir_->File("big.db"),
         "CREATE TABLE big (id INTEGER PRIMARY KEY, v TEXT);"
         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000) "
         "INSERT INTO big SELECT x, 'row ' || x FROM c;");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    Exec(db(),
         "DROP TABLE IF EXISTS small; CREATE TABLE small (id INTEGER PRIMARY KEY, name TEXT);"
         "INSERT INTO small VALUES (1, 'one'), (2, 'two'), (3, 'three');");
    server_ = Make(false);
  }

  std::shared_ptr<Server> Make(bool isolated) {
    Options o;
    o.Base.Isolated = isolated;
    o.Base.Version = "1.2.3";
    o.Base.Persist = [this](const config::Config& c) -> Result<void> {
      persisted_.push_back(c);
      return Ok();
    };
    o.TimeSource = &clock_;
    o.AuditPath = audit_path_;
    o.Files = adapter::AllowedRootsPolicy({dir_->path()});
    o.Owner = [](const http::Request& r) { return r.header.Get("X-Test-User"); };
    o.SameOrigin = [](const http::Request& r) {
      return r.header.Get("Origin").empty() || r.header.Get("Origin") == "http://" + r.host;
    };
    auto s = NewWithOptions(std::move(o));
    s->SetGuard([this](const http::Request&) { return access_; });
    return s;
  }

  static std::string db() { return dir_->File("big.db"); }

  Reply Do(std::string method, std::string target, std::string body = "",
           std::string user = "alice", std::string origin = "") {
    return DoOn(*server_, std::move(method), std::move(target), std::move(body), user, origin);
  }
  static Reply DoOn(Server& server, std::string method, std::string target, std::string body,
                    const std::string& user, const std::string& origin = "") {
    auto r = http::NewRequest(std::move(method), std::move(target), std::move(body));
    r->header.Set("X-Test-User", user);
    if (!origin.empty()) r->header.Set("Origin", origin);
    return testing::Serve(server, *r);
  }

  std::string Open(const std::string& user = "alice") {
    auto r = Do("POST", "/api/dbclient/sessions",
                json::Write(json::Object{{"type", "sqlite"}, {"dsn", db()}}), user);
    EXPECT_EQ(r.code, 200) << r.error();
    if (r.code != 200) return "";
    return std::string(r.at("id").as_string());
  }
  Reply Query(const std::string& id, const std::string& sql, int limit = 0,
              const std::string& user = "alice") {
    json::Object b{{"query", sql}};
    if (limit != 0) b["limit"] = limit;
    return Do("POST", "/api/dbclient/sessions/" + id + "/query", json::Write(b), user);
  }
  std::vector<std::string> AuditLines() {
    auto text = ReadFile(audit_path_);
    if (!text) return {};
    std::vector<std::string> out;
    for (auto& l : Split(*text, "\n")) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }

  static vl::testing::TempDir* dir_;
  FakeClock clock_{Time(std::chrono::seconds(1800000000))};
  std::string audit_path_ =
      dir_->File("audit-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".log");
  static inline int counter_ = 0;
  std::pair<bool, bool> access_{true, true};
  std::vector<config::Config> persisted_;
  std::shared_ptr<Server> server_;
};
vl::testing::TempDir* DBClientServerTest::dir_ = nullptr;

TEST_F(DBClientServerTest, QueryLimits) {
  std::string id = Open();
  struct Case {
    int limit;
    size_t rows;
  } cases[] = {{10, 10}, {0, 5000}, {9000, 5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto r = Query(id, "SELECT * FROM big", c.limit);
    ASSERT_EQ(r.code, 200) << r.error();
    EXPECT_EQ(r.at("rows").as_array().size(), c.rows);
    EXPECT_TRUE(r.at("truncated").as_bool());
    EXPECT_EQ(json::Write(r.at("columns")), "[\"id\",\"v\"]");
    EXPECT_TRUE(r.at("durationMs").is_int64());
    EXPECT_TRUE(r.at("message").is_string());
  }
  auto all = Query(id, "SELECT * FROM small");
  EXPECT_FALSE(all.at("truncated").as_bool());
  EXPECT_EQ(json::Write(all.at("rows").as_array()[0]), "{\"id\":1,\"name\":\"one\"}");
}

TEST_F(DBClientServerTest, PreviewLimits) {
  std::string id = Open();
  for (std::string_view q : {"", "&limit=x", "&limit=0", "&limit=-3"}) {
    auto r = Do("GET", "/api/dbclient/sessions/" + id + "/preview?object=big" + std::string(q));
    ASSERT_EQ(r.code, 200) << q << ": " << r.error();
    EXPECT_EQ(r.at("rows").as_array().size(), 100u) << q;
  }
  auto seven = Do("GET", "/api/dbclient/sessions/" + id + "/preview?object=big&limit=7");
  EXPECT_EQ(seven.at("rows").as_array().size(), 7u);
  EXPECT_EQ(Do("GET", "/api/dbclient/sessions/" + id + "/preview").error(), "object is required");
}

TEST_F(DBClientServerTest, EditsBatchRulesAndTheReadOnlySwitch) {
  std::string id = Open();
  const std::string path = "/api/dbclient/sessions/" + id + "/edits";
  auto none = Do("POST", path, "{\"edits\":[]}");
  EXPECT_EQ(none.code, 400);
  EXPECT_EQ(none.error(), "no edits to apply");
  json::Array many;
  for (int i = 0; i < 501; i++) {
    many.push_back(
        json::Object{{"op", "delete"}, {"table", "small"}, {"key", json::Object{{"id", i}}}});
  }
  auto too_many = Do("POST", path, json::Write(json::Object{{"edits", many}}));
  EXPECT_EQ(too_many.code, 400);
  EXPECT_EQ(too_many.error(), "too many edits in one batch (501, limit 500)");

  const std::string edit =
      "{\"edits\":[{\"op\":\"update\",\"table\":\"small\",\"key\":{\"id\":2},"
      "\"values\":{\"name\":\"TWO\"}}]";
  auto ro = Do("POST", "/api/dbclient/sessions/" + id + "/readonly", "{\"readOnly\":true}");
  ASSERT_EQ(ro.code, 200);
  EXPECT_TRUE(ro.at("readOnly").as_bool());
  auto refused = Do("POST", path, edit + "}");
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(refused.error(), "this connection is read-only; enable writes to apply changes");
  EXPECT_EQ(json::Write(Query(id, "SELECT name FROM small WHERE id = 2").at("rows")),
            "[{\"name\":\"two\"}]");
  auto confirmed = Do("POST", path, edit + ",\"confirm\":true}");
  ASSERT_EQ(confirmed.code, 200) << confirmed.error();
  EXPECT_EQ(confirmed.at("applied").as_int64(), 1);
  EXPECT_EQ(json::Write(Query(id, "SELECT name FROM small WHERE id = 2").at("rows")),
            "[{\"name\":\"TWO\"}]");
}

TEST_F(DBClientServerTest, ADeadlinePassedAnswers504) {
  config::Config c;
  c.Defaults.QueryTimeout = std::chrono::seconds(1);
  server_->Reload(c);
  std::string id = Open();
  auto r = Query(id,
                 "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                 "SELECT count(*) FROM c");
  EXPECT_EQ(r.code, 504);
  EXPECT_TRUE(r.error().starts_with("timed out after 1s: ")) << r.error();
  // The session is still usable afterwards.
  EXPECT_EQ(Query(id, "SELECT 1 AS one").code, 200);
}

TEST_F(DBClientServerTest, AtMost32SessionsAndOthersSessionsAreUnknown) {
  const std::string sqlite = json::Write(json::Object{{"type", "sqlite"}, {"dsn", db()}});
  std::vector<std::string> ids;
  // One caller holds at most half the places: the others still find one.
  for (int i = 0; i < 16; i++) ids.push_back(Open());
  auto own = Do("POST", "/api/dbclient/sessions", sqlite);
  EXPECT_EQ(own.code, 429);
  EXPECT_EQ(own.error(), "too many open sessions; disconnect one first");
  for (int i = 0; i < 16; i++) EXPECT_FALSE(Open("carol").empty());
  // 32 in all: the store is full for everyone.
  auto r = Do("POST", "/api/dbclient/sessions", sqlite, "dave");
  EXPECT_EQ(r.code, 429);
  EXPECT_EQ(r.error(), "too many open sessions; disconnect one first");

  // Bob neither sees nor uses nor closes alice's sessions.
  auto bobs = Query(ids[0], "SELECT * FROM small", 0, "bob");
  EXPECT_EQ(bobs.code, 404);
  EXPECT_EQ(bobs.error(), "unknown or expired session");
  EXPECT_EQ(Do("DELETE", "/api/dbclient/sessions/" + ids[0], "", "bob").code, 404);
  EXPECT_EQ(Do("GET", "/api/dbclient/sessions", "", "bob").at("sessions").as_array().size(), 0u);
  EXPECT_EQ(Do("GET", "/api/dbclient/sessions").at("sessions").as_array().size(), 16u);

  EXPECT_EQ(Do("DELETE", "/api/dbclient/sessions/" + ids[0]).code, 200);
  EXPECT_EQ(Query(ids[0], "SELECT 1").error(), "unknown or expired session");
  EXPECT_FALSE(Open().empty());
}

// An administrator sees every open session with its owner and may close any of them, but uses
// only its own.
TEST_F(DBClientServerTest, AnAdministratorListsAndClosesEverySession) {
  Options o;
  o.Files = adapter::AllowedRootsPolicy({dir_->path()});
  o.Owner = [](const http::Request& r) { return r.header.Get("X-Test-User"); };
  o.Admin = [](const http::Request& r) { return r.header.Get("X-Test-User") == "root"; };
  server_ = NewWithOptions(std::move(o));
  const std::string alices = Open("alice"), bobs = Open("bob");
  ASSERT_FALSE(alices.empty());
  ASSERT_FALSE(bobs.empty());

  std::map<std::string, std::string> owners;
  const Reply listed = Do("GET", "/api/dbclient/sessions", "", "root");
  for (const auto& s : listed.at("sessions").as_array()) {
    owners[json::GetString(s, "id")] = json::GetString(s, "owner");
    // The page opens tabs only for the caller's own sessions.
    EXPECT_FALSE(s.as_object().at("mine").as_bool()) << json::GetString(s, "id");
  }
  EXPECT_EQ(owners, (std::map<std::string, std::string>{{alices, "alice"}, {bobs, "bob"}}));
  // Others see their own only.
  const Reply bobs_list = Do("GET", "/api/dbclient/sessions", "", "bob");
  const auto& mine = bobs_list.at("sessions").as_array();
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(json::GetString(mine[0], "owner"), "bob");
  EXPECT_TRUE(mine[0].as_object().at("mine").as_bool());

  EXPECT_EQ(Query(bobs, "SELECT 1", 0, "root").code, 404);
  EXPECT_EQ(Do("DELETE", "/api/dbclient/sessions/" + bobs, "", "root").code, 200);
  EXPECT_EQ(Query(bobs, "SELECT 1", 0, "bob").code, 404);
  EXPECT_EQ(Do("DELETE", "/api/dbclient/sessions/" + alices, "", "bob").code, 404);
  EXPECT_EQ(Query(alices, "SELECT 1 AS one", 0, "alice").code, 200);
}

TEST_F(DBClientServerTest, TheReaperClosesSessionsIdleFor30Minutes) {
  std::string id = Open();
  clock_.Advance(std::chrono::minutes(29));
  EXPECT_EQ(server_->sessions().ReapIdle(), 0u);
  ASSERT_EQ(Query(id, "SELECT 1 AS x").code, 200);  // refreshes the last use
  clock_.Advance(std::chrono::minutes(30));
  EXPECT_EQ(server_->sessions().ReapIdle(), 0u);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(server_->sessions().ReapIdle(), 1u);
  EXPECT_EQ(Query(id, "SELECT 1").code, 404);
}

TEST_F(DBClientServerTest, Gate) {
  api::core::testing::AuditCapture panel_audit;
  std::string id = Open();
  auto r = Do("GET", "/api/dbclient/engines");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header.Get("X-Frame-Options"), "DENY");

  auto cross = Do("POST", "/api/dbclient/sessions/" + id + "/query", "{\"query\":\"SELECT 1\"}",
                  "alice", "http://evil.example");
  EXPECT_EQ(cross.code, 403);
  EXPECT_EQ(cross.error(), "cross-origin request rejected");

  access_ = {false, false};
  auto refused = Do("GET", "/api/dbclient/engines");
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(refused.error(), "not authorized to reach the database client");

  // Reading without writing: no edits, no saves, and query text that writes is refused.
  access_ = {true, false};
  auto edit = Do("POST", "/api/dbclient/sessions/" + id + "/edits",
                 "{\"edits\":[{\"op\":\"delete\",\"table\":\"small\",\"key\":{\"id\":1}}]}");
  EXPECT_EQ(edit.code, 403);
  EXPECT_EQ(edit.error(), "this action requires write access");
  auto save = Do("POST", "/api/dbclient/connections",
                 "{\"name\":\"x\",\"type\":\"sqlite\",\"dsn\":\"/a\"}");
  EXPECT_EQ(save.error(), "this action requires write access");
  EXPECT_EQ(Do("DELETE", "/api/dbclient/connections/x").error(),
            "this action requires write access");
  auto del = Query(id, "DELETE FROM small");
  EXPECT_EQ(del.code, 403);
  EXPECT_NE(del.error().find("this call may only read"), std::string::npos) << del.error();
  EXPECT_EQ(Query(id, "SELECT * FROM small").at("rows").as_array().size(), 3u);
  EXPECT_EQ(Query(id, "SELECT count(*) AS n FROM small").code, 200);
  // A statement that fails for another reason keeps its 400.
  EXPECT_EQ(Query(id, "SELECT * FROM nowhere").code, 400);
  // Every refusal above is audited as the gate's are: cross origin, no access, the edit, the
  // save, the delete of a connection and the writing statement.
  auto entries = panel_audit.Take();
  ASSERT_EQ(entries.size(), 6u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.Action, "request.denied");
    EXPECT_EQ(e.Result, "denied");
  }
  EXPECT_EQ(entries.back().Detail, "writing through the query route requires write access");

  auto unknown = Do("GET", "/api/dbclient/nothing/here");
  EXPECT_EQ(unknown.code, 404);
  EXPECT_EQ(unknown.error(), "no such endpoint: /api/dbclient/nothing/here");
}

TEST_F(DBClientServerTest, SchemaBrowsing) {
  std::string id = Open();
  const std::string s = "/api/dbclient/sessions/" + id;
  auto objects = Do("GET", s + "/objects");
  ASSERT_EQ(objects.code, 200) << objects.error();
  std::string listed = json::Write(objects.at("objects"));
  EXPECT_NE(listed.find("\"small\""), std::string::npos) << listed;
  auto cols = Do("GET", s + "/columns?object=small");
  ASSERT_EQ(cols.code, 200) << cols.error();
  EXPECT_EQ(cols.at("columns").as_array().size(), 2u);
  EXPECT_EQ(Do("GET", s + "/rowcount?object=small").at("rows").as_int64(), 3);
  EXPECT_NE(
      std::string(Do("GET", s + "/ddl?object=small").at("ddl").as_string()).find("CREATE TABLE"),
      std::string::npos);
  EXPECT_EQ(Do("GET", s + "/indexes?object=small").code, 200);
  EXPECT_EQ(Do("GET", s + "/foreignkeys?object=small").code, 200);
  EXPECT_EQ(Do("GET", s + "/databases").code, 200);
  EXPECT_EQ(Do("GET", s + "/columns").error(), "object is required");
  EXPECT_EQ(Do("GET", s + "/schemas").error(), "not supported by this driver");
}

TEST_F(DBClientServerTest, SavedConnectionsKeepTheirSecrets) {
  auto saved =
      Do("POST", "/api/dbclient/connections",
         "{\"name\":\"pg\",\"type\":\"postgres\",\"dsn\":\"postgres://u:hunter2@db/app\"}");
  ASSERT_EQ(saved.code, 200) << saved.error();
  EXPECT_EQ(saved.at("dsn").as_string(), "postgres://u:****@db/app");
  auto list = Do("GET", "/api/dbclient/connections");
  EXPECT_EQ(json::Write(list.body).find("hunter2"), std::string::npos);
  // Saved again from the form that showed the mask: the stored password stays with its host.
  ASSERT_EQ(Do("POST", "/api/dbclient/connections",
               "{\"name\":\"pg\",\"type\":\"postgres\",\"dsn\":\"postgres://u:****@db/app2\"}")
                .code,
            200);
  ASSERT_EQ(persisted_.size(), 2u);
  EXPECT_EQ(persisted_.back().Connections["pg"].DSN, "postgres://u:hunter2@db/app2");
  // Pointed at another host, the mask is refused and nothing is saved; typed again, it goes.
  auto moved = Do("POST", "/api/dbclient/connections",
                  "{\"name\":\"pg\",\"type\":\"postgres\",\"dsn\":\"postgres://u:****@db2/app\"}");
  EXPECT_EQ(moved.code, 400);
  EXPECT_EQ(moved.error(),
            "connection \"pg\" has a new host; enter the password again to send it there");
  ASSERT_EQ(persisted_.size(), 2u);
  ASSERT_EQ(Do("POST", "/api/dbclient/connections",
               "{\"name\":\"pg\",\"type\":\"postgres\",\"dsn\":\"postgres://u:fresh@db2/app\"}")
                .code,
            200);
  EXPECT_EQ(persisted_.back().Connections["pg"].DSN, "postgres://u:fresh@db2/app");
  EXPECT_EQ(
      Do("POST", "/api/dbclient/connections", "{\"name\":\"x\",\"type\":\"nope\",\"dsn\":\"a\"}")
          .code,
      400);
  EXPECT_EQ(Do("DELETE", "/api/dbclient/connections/pg").code, 200);
  EXPECT_TRUE(persisted_.back().Connections.empty());
  EXPECT_EQ(Do("DELETE", "/api/dbclient/connections/pg").code, 404);
}

TEST_F(DBClientServerTest, AuditLinesAreRedactedCutAndPrivate) {
  std::string id = Open();
  std::string long_query = "SELECT '" + std::string(600, 'x') + "' AS x";
  ASSERT_EQ(Query(id, long_query).code, 200);
  // A connection that fails still leaves its line, with the password masked.
  auto port = vl::testing::ClosedLoopbackPort();
  ASSERT_TRUE(port);
  auto failed = Do(
      "POST", "/api/dbclient/sessions",
      json::Write(json::Object{{"type", "postgres"},
                               {"dsn", "postgres://u:hunter2@127.0.0.1:" + std::to_string(*port) +
                                           "/x?connect_timeout=2"}}));
  EXPECT_EQ(failed.code, 400);
  auto lines = AuditLines();
  ASSERT_EQ(lines.size(), 3u);
  auto connect = json::Parse(lines[0]);
  EXPECT_EQ(connect->as_object().at("action").as_string(), "connect");
  EXPECT_EQ(connect->as_object().at("outcome").as_string(), "ok");
  auto query = json::Parse(lines[1])->as_object();
  EXPECT_EQ(query.at("action").as_string(), "query");
  EXPECT_EQ(query.at("session").as_string(), id);
  EXPECT_EQ(query.at("driver").as_string(), "sqlite");
  std::string detail(query.at("detail").as_string());
  EXPECT_EQ(detail.size(), 500 + std::string("...[truncated]").size());
  EXPECT_TRUE(detail.ends_with("...[truncated]"));
  auto bad = json::Parse(lines[2])->as_object();
  EXPECT_EQ(bad.at("outcome").as_string(), "failed");
  EXPECT_EQ(lines[2].find("hunter2"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("u:****@"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(audit_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DBClientServerTest, AnIsolatedServerAuditsNothingOpensNoFilesAndPersists) {
  auto isolated = Make(true);
  auto settings = DoOn(*isolated, "GET", "/api/dbclient/settings", "", "alice");
  EXPECT_EQ(settings.at("mode").as_string(), "workspace");
  EXPECT_EQ(Do("GET", "/api/dbclient/settings").at("mode").as_string(), "standalone");
  auto open = DoOn(*isolated, "POST", "/api/dbclient/sessions",
                   json::Write(json::Object{{"type", "sqlite"}, {"dsn", db()}}), "alice");
  EXPECT_EQ(open.code, 403);
  EXPECT_EQ(open.error(), "a SQLite file is a file of this machine");
  auto saved =
      DoOn(*isolated, "POST", "/api/dbclient/connections",
           "{\"name\":\"pg\",\"type\":\"postgres\",\"dsn\":\"postgres://db/app\"}", "alice");
  EXPECT_EQ(saved.code, 200);
  EXPECT_EQ(persisted_.size(), 1u);
  EXPECT_FALSE(FileExists(audit_path_));
}

TEST_F(DBClientServerTest, WorkspaceDirectConnectionsPassTheDialPolicy) {
  std::vector<std::string> offered;
  Options o;
  o.Base.Isolated = true;
  o.Base.Dial = [&](std::string_view, std::string_view addr, int) -> Result<void> {
    offered.emplace_back(addr);
    return Fail("this address is not reachable from workspace mode");
  };
  auto server = NewWithOptions(std::move(o));
  auto r = DoOn(*server, "POST", "/api/dbclient/sessions",
                "{\"type\":\"postgres\",\"dsn\":\"postgres://u:pw@192.0.2.9:5/x\"}", "alice");
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.error(), "this address is not reachable from workspace mode");
  EXPECT_EQ(offered, std::vector<std::string>{"192.0.2.9:5"});

  // A workspace's callers never reach the panel's machine: its names are refused before any
  // dial control is asked.
  offered.clear();
  for (const std::string host : {"localhost", "127.1", "[::1]"}) {
    auto here = DoOn(*server, "POST", "/api/dbclient/sessions",
                     json::Write(json::Object{{"type", "postgres"},
                                              {"dsn", "postgres://u:pw@" + host + ":5/x"}}),
                     "alice");
    EXPECT_EQ(here.code, 403) << host;
    EXPECT_NE(here.error().find("is on this machine"), std::string::npos) << here.error();
  }
  EXPECT_TRUE(offered.empty());
}

TEST(Factory, BuildsWorkspaceServersAndReadsTheSettings) {
  auto factory = NewFactory(HostRules{});
  ASSERT_TRUE(factory);
  auto parsed = factory->Parse("connections:\n  a: {type: sqlite, dsn: /x.db}\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Connections["a"].Type, "sqlite");
  EXPECT_TRUE(factory->Marshal(*parsed));
  EXPECT_TRUE(
      factory->Parse("a: [").error().message().starts_with("failed to parse config file: "));
  dbclient::DBClientOptions o;
  o.Isolated = true;
  auto server = factory->NewWithOptions(o);
  auto r = http::NewRequest("GET", "/api/dbclient/settings");
  http::Recorder w;
  server->Handler()(w, *r);
  EXPECT_EQ(w.code, 200);
  EXPECT_NE(w.body.find("\"mode\":\"workspace\""), std::string::npos) << w.body;
  auto probe = factory->Adapter("sqlite", nullptr);
  ASSERT_TRUE(probe);
  auto unknown = factory->Adapter("nope", nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with("unknown adapter: \"nope\""));
}

// The rules start-up builds the factory with reach the servers it builds: a workspace's
// DynamoDB session never draws on this host's own AWS chain.
TEST(Factory, ItsServersKeepTheHostRules) {
  HostRules rules;
  rules.cloud_credentials = false;
  dbclient::DBClientOptions o;
  o.Isolated = true;
  auto server = NewFactory(rules)->NewWithOptions(o);
  server->SetGuard([](const http::Request&) { return std::pair{true, true}; });
  auto r = http::NewRequest("POST", "/api/dbclient/sessions",
                            R"({"type":"dynamodb","dsn":"dynamodb://us-east-1"})");
  http::Recorder w;
  server->Handler()(w, *r);
  EXPECT_EQ(w.code, 400);
  EXPECT_NE(w.body.find(adapter::kHostCloudCredentialsRefused), std::string::npos) << w.body;
}

TEST(ApplyTunnel, RewritesTheHostAndPort) {
  std::string asked;
  bool closed = false;
  bool refused_here = false;
  dbclient::DBTunnelOpener open = [&](const Context&, const std::string& env,
                                      const std::string& target,
                                      bool refuse_this_machine) -> Result<dbclient::DBTunnel> {
    asked = env + " " + target;
    refused_here = refuse_this_machine;
    return dbclient::DBTunnel{"127.0.0.1:40001", [&] { closed = true; }};
  };
  struct Case {
    std::string engine, dsn, target, want;
  } cases[] = {
      {"postgres", "postgres://u:p@db.internal:6432/app?sslmode=disable", "db.internal:6432",
       "postgres://u:p@127.0.0.1:40001/app?sslmode=disable"},
      {"postgres", "postgres://u@db/app", "db:5432", "postgres://u@127.0.0.1:40001/app"},
      {"postgres", "host=db port=6000 dbname=app", "db:6000",
       "host=127.0.0.1 port=40001 dbname=app"},
      {"postgres", "dbname=app host=db", "db:5432", "dbname=app host=127.0.0.1 port=40001"},
      {"mysql", "u:p@tcp(maria:3307)/app", "maria:3307", "u:p@tcp(127.0.0.1:40001)/app"},
      {"mariadb", "mysql://u:p@[fd00::1]/app", "[fd00::1]:3306", "mysql://u:p@127.0.0.1:40001/app"},
  };
  for (const auto& c : cases) {
    auto r = ApplyTunnel(Context::Background(), open, "env-1", c.engine, c.dsn);
    ASSERT_TRUE(r) << c.dsn << ": " << r.error().message();
    EXPECT_EQ(asked, "env-1 " + c.target) << c.dsn;
    EXPECT_EQ(r->Address, c.want);
  }
  closed = false;
  auto r = ApplyTunnel(Context::Background(), open, "env-1", "postgres", "postgres://db/x");
  r->Close();
  EXPECT_TRUE(closed);
  // Without via nothing is asked and the string stays.
  asked.clear();
  auto direct = ApplyTunnel(Context::Background(), open, "", "postgres", "postgres://db/x");
  EXPECT_EQ(direct->Address, "postgres://db/x");
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(ApplyTunnel(Context::Background(), open, "env-1", "postgres", "dbname=x"));
  // The caller's reach of this machine goes on to the opener.
  EXPECT_FALSE(refused_here);
  ASSERT_TRUE(
      ApplyTunnel(Context::Background(), open, "env-1", "postgres", "postgres://db/x", true));
  EXPECT_TRUE(refused_here);
}

TEST(ApplyTunnel, RoutesEveryCassandraSeed) {
  std::vector<std::string> asked;
  int closed = 0;
  dbclient::DBTunnelOpener open = [&](const Context&, const std::string&, const std::string& target,
                                      bool) -> Result<dbclient::DBTunnel> {
    if (target.starts_with("down")) return Fail("no route to down");
    asked.push_back(target);
    return dbclient::DBTunnel{Sprintf("127.0.0.1:%d", 40000 + asked.size()), [&] { closed++; }};
  };
  struct Case {
    std::string dsn;
    std::vector<std::string> targets;
    std::string want;
  } cases[] = {
      {"cassandra://u:p@c1.internal,c2.internal:9043/shop",
       {"c1.internal:9042", "c2.internal:9043"},
       "cassandra://u:p@127.0.0.1:40001,127.0.0.1:40002/shop"},
      {"c1, c2/shop", {"c1:9042", "c2:9042"}, "127.0.0.1:40001,127.0.0.1:40002/shop"},
      {"cassandra://[fd00::1]/ks?x=1", {"[fd00::1]:9042"}, "cassandra://127.0.0.1:40001/ks?x=1"},
  };
  for (const auto& c : cases) {
    asked.clear();
    closed = 0;
    auto r = ApplyTunnel(Context::Background(), open, "env-1", "cassandra", c.dsn);
    ASSERT_TRUE(r) << c.dsn << ": " << r.error().message();
    EXPECT_EQ(asked, c.targets) << c.dsn;
    EXPECT_EQ(r->Address, c.want);
    r->Close();
    EXPECT_EQ(closed, static_cast<int>(c.targets.size())) << c.dsn;
  }
  // A seed that cannot be routed closes the tunnels already opened for the others.
  closed = 0;
  auto bad = ApplyTunnel(Context::Background(), open, "env-1", "cassandra", "c1,down1/ks");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no route to down");
  EXPECT_EQ(closed, 1);
}

// A direct connection is pointed at the address checked under the opener's reach; a string that
// lands on this machine (an address of it, a socket, a SQLite file) needs that reach.
TEST(DirectRoute, ChecksTheHostUnderTheReachAndHandsTheDriverTheAddress) {
  const Context held = Context::WithReach(Context::Background(), false);
  struct Case {
    std::string engine, dsn;
    std::string held;  // the string handed on for a held caller; empty: refused
  };
  const std::string remote = "postgres://u:p@192.0.2.7:5432/db";
  const std::vector<Case> cases = {
      {"postgres", remote, remote + "?hostaddr=192.0.2.7"},
      {"postgres", "host=192.0.2.7 port=5 dbname=x",
       "host=192.0.2.7 port=5 dbname=x hostaddr=192.0.2.7"},
      {"postgres", "postgres://u:p@127.0.0.1:5/db?sslmode=disable", ""},
      {"postgres", "host=127.1 port=5 dbname=x", ""},
      // libpq's sockets.
      {"postgres", "dbname=x", ""},
      {"postgres", "host=/var/run/postgresql dbname=x", ""},
      {"mysql", "u:p@tcp(192.0.2.7:3306)/db", "u:p@tcp(192.0.2.7:3306)/db"},
      {"mysql", "u:p@tcp(127.1:3306)/db", ""},
      {"redis", "redis://:pw@127.1/0", ""},
      {"redis", "redis://192.0.2.7:6380/0", "redis://192.0.2.7:6380/0"},
      {"sqlserver", "sqlserver://sa:pw@[::1]:1433?database=x", ""},
      {"mongo", "mongodb://127.0.0.1,192.0.2.7:27018/db", ""},
      {"mongo", "mongodb+srv://cluster.example.com/db", ""},
      {"sqlite", "/tmp/shop.db", ""},
      // HTTP engines keep their URL (their client checks each dial); one with no host of its
      // own talks to its cloud.
      {"elasticsearch", "http://127.0.0.1:9200", ""},
      {"influxdb", "http://localhost", ""},
      {"elasticsearch", "https://192.0.2.7:9200", "https://192.0.2.7:9200"},
      {"dynamodb", "dynamodb://us-east-1", "dynamodb://us-east-1"},
  };
  for (const auto& c : cases) {
    auto r = DirectRoute(held, c.engine, c.dsn, nullptr);
    if (c.held.empty()) {
      ASSERT_FALSE(r) << c.dsn << " gave " << r->Address;
      EXPECT_TRUE(IsReachRefusal(r.error())) << c.dsn << ": " << r.error().message();
    } else {
      ASSERT_TRUE(r) << c.dsn << ": " << r.error().message();
      EXPECT_EQ(r->Address, c.held) << c.dsn;
    }
    // With the reach of this machine the driver gets the string as written, names and host
    // lists included.
    auto whole = DirectRoute(Context::SystemReach(), c.engine, c.dsn, nullptr);
    ASSERT_TRUE(whole) << c.dsn << ": " << whole.error().message();
    EXPECT_EQ(whole->Address, c.dsn);
  }
  auto hosts = DirectRoute(Context::SystemReach(), "postgres",
                           "postgres://u@db1.invalid,db2.invalid/x", nullptr);
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->Address, "postgres://u@db1.invalid,db2.invalid/x");
  // A name that does not resolve is a failure, not a refusal.
  auto missing = DirectRoute(held, "postgres", "postgres://u@nohost.invalid/db", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(IsReachRefusal(missing.error())) << missing.error().message();
}

TEST(ResolveChecked, OffersEachAddressToTheDialPolicy) {
  std::vector<std::string> offered;
  auto refuse = [&](std::string_view, std::string_view addr, int) -> Result<void> {
    offered.emplace_back(addr);
    return Fail("this address is not reachable from workspace mode");
  };
  auto r = ResolveChecked("localhost:5432", refuse);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "this address is not reachable from workspace mode");
  EXPECT_FALSE(offered.empty());
  auto ok = ResolveChecked("127.0.0.1:5432",
                           [](std::string_view, std::string_view, int) { return Result<void>(); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "127.0.0.1:5432");
}

}  // namespace
}  // namespace vl::dbclient::webui
