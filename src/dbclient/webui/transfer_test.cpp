// Copies between sessions of the database client, through its transfer routes and through the
// sessions as transfer ends: SQLite files, and real PostgreSQL and MariaDB servers on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "dbclient/transfer/copy.h"
#include "dbclient/webui/server.h"
#include "dbclient/webui/service_testing.h"
#include "dbclient/webui/session_transfer.h"

namespace vl::dbclient::webui {
namespace {

using testing::Exec;
using testing::Reply;
using testing::Str;

using namespace std::chrono_literals;

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.Base.Version = "1";
    o.AuditPath = dir_.File("audit.log");
    o.Files = adapter::AllowedRootsPolicy({dir_.path()});
    o.Owner = [](const http::Request& r) { return r.header.Get("X-Test-User"); };
    o.Admin = [](const http::Request& r) { return r.header.Get("X-Test-User") == "root"; };
    o.SameOrigin = [](const http::Request&) { return true; };
    server_ = NewWithOptions(std::move(o));
  }

  Reply Do(std::string method, std::string target, std::string body = "",
           const std::string& user = "alice") {
    auto r = http::NewRequest(std::move(method), std::move(target), std::move(body));
    r->header.Set("X-Test-User", user);
    return testing::Serve(*server_, *r);
  }
  std::string Open(const std::string& type, const std::string& dsn,
                   const std::string& user = "alice") {
    auto r = Do("POST", "/api/dbclient/sessions",
                json::Write(json::Object{{"type", type}, {"dsn", dsn}, {"label", type}}), user);
    EXPECT_EQ(r.code, 200) << r.error();
    return r.code == 200 ? std::string(r.at("id").as_string()) : "";
  }
  Reply Query(const std::string& id, const std::string& sql) {
    auto r = Do("POST", "/api/dbclient/sessions/" + id + "/query",
                json::Write(json::Object{{"query", sql}}));
    EXPECT_EQ(r.code, 200) << sql << ": " << r.error();
    return r;
  }
  std::string Rows(const std::string& id, const std::string& sql) {
    auto r = Query(id, sql);
    return r.code == 200 ? json::Write(r.at("rows")) : r.error();
  }
  static std::string Body(const std::string& src, const std::string& dst, json::Object options) {
    return json::Write(json::Object{{"source", src}, {"target", dst}, {"options", options}});
  }
  // Starts a copy and waits for its end; gives the final job view.
  json::Value CopyAndWait(const std::string& src, const std::string& dst, json::Object options) {
    auto r = Do("POST", "/api/dbclient/transfer/copy", Body(src, dst, std::move(options)));
    EXPECT_EQ(r.code, 202) << r.error();
    if (r.code != 202) return json::Value();
    std::string id(r.at("job").as_object().at("id").as_string());
    return Wait(id);
  }
  json::Value Wait(const std::string& id) {
    auto j = server_->transfers().Get(id);
    EXPECT_TRUE(j);
    (*j)->Wait();
    auto r = Do("GET", "/api/dbclient/transfer/jobs?job=" + id);
    return r.at("job");
  }
  std::vector<json::Value> Audit() {
    std::vector<json::Value> out;
    auto text = ReadFile(dir_.File("audit.log"));
    if (!text) return out;
    for (auto& l : Split(*text, "\n")) {
      if (auto v = json::Parse(l)) out.push_back(*v);
    }
    return out;
  }

  vl::testing::TempDir dir_{"vl-transfer"};
  std::shared_ptr<Server> server_;
};

// ---- SQLite to SQLite ------------------------------------------------------------------------

TEST_F(TransferTest, PlanShowsActionsIssuesAndReadOnly) {
  std::string a = dir_.File("a.db"), b = dir_.File("b.db");
  Exec(a,
       "CREATE TABLE kept (id INTEGER PRIMARY KEY, Email TEXT, Age INTEGER, name TEXT);"
       "CREATE TABLE fresh (id INTEGER PRIMARY KEY);");
  Exec(b, "CREATE TABLE kept (id INTEGER PRIMARY KEY, name TEXT);");
  std::string src = Open("sqlite", a), dst = Open("sqlite", b);
  ASSERT_EQ(Do("POST", "/api/dbclient/sessions/" + dst + "/readonly", "{\"readOnly\":true}").code,
            200);
  auto p = Do("POST", "/api/dbclient/transfer/plan",
              Body(src, dst, {{"structure", true}, {"data", true}, {"onExisting", "append"}}));
  ASSERT_EQ(p.code, 200) << p.error();
  const auto& objs = p.at("objects").as_array();
  ASSERT_EQ(objs.size(), 2u);
  EXPECT_EQ(Str(objs[0], "name"), "fresh");
  EXPECT_EQ(Str(objs[0], "action"), "create and load");
  EXPECT_EQ(Str(objs[1], "action"), "append");
  EXPECT_EQ(json::Write(objs[1].as_object().at("typeIssues")),
            json::Write(json::Array{json::String(
                "the target's kept has no column \"Email\", \"Age\"; those rows will be rejected. "
                "Use \"drop and recreate\" to take the source's definition instead.")}));
  std::string warnings = json::Write(p.at("warnings"));
  EXPECT_NE(warnings.find("the target connection is read-only; the copy will be refused"),
            std::string::npos);
  EXPECT_NE(warnings.find("1 table(s) already exist on the target and keep their own definition"),
            std::string::npos);

  // Truncate is destructive; a read-only target refuses the copy itself.
  p = Do("POST", "/api/dbclient/transfer/plan",
         Body(src, dst, {{"structure", true}, {"data", true}, {"onExisting", "truncate"}}));
  EXPECT_TRUE(p.at("objects").as_array()[1].as_object().at("destructive").as_bool());
  auto job = CopyAndWait(src, dst, {{"structure", true}, {"data", true}});
  EXPECT_EQ(Str(job, "state"), "failed");
  EXPECT_EQ(Str(job, "error"), "the target connection is read-only; enable writes on it first");

  // Request errors.
  EXPECT_EQ(Do("POST", "/api/dbclient/transfer/plan", Body(src, " " + src + " ", {})).error(),
            "the source and target are the same connection; pick a different target");
  EXPECT_EQ(Do("POST", "/api/dbclient/transfer/plan", Body(src, dst, {})).error(),
            transfer::ErrNothingSelected().message());
  EXPECT_EQ(Do("POST", "/api/dbclient/transfer/plan", Body("nope", dst, {})).code, 404);
  EXPECT_EQ(Do("GET", "/api/dbclient/transfer/plan").code, 405);
  auto bad = Do("POST", "/api/dbclient/transfer/copy", "{");
  EXPECT_EQ(bad.code, 400);
  EXPECT_TRUE(bad.error().starts_with("invalid JSON body: ")) << bad.error();
}

TEST_F(TransferTest, CancelStopsMidTableAndLeavesTheRestAlone) {
  std::string a = dir_.File("five.db"), b = dir_.File("empty.db");
  std::string sql;
  for (int i = 1; i <= 5; ++i) {
    sql += Sprintf(
        "CREATE TABLE t%d (id INTEGER PRIMARY KEY, v TEXT);"
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 50) "
        "INSERT INTO t%d SELECT x, 'r' || x FROM c;",
        i, i);
  }
  Exec(a, sql);
  Exec(b, "");
  std::string src = Open("sqlite", a), dst = Open("sqlite", b);
  auto s1 = server_->sessions().Get(src), s2 = server_->sessions().Get(dst);
  SessionEnd from(*s1), to(*s2);

  // Cancels once the third table has taken some rows.
  struct Canceller : transfer::Reporter {
    Context::CancelFunc cancel;
    void Report(const transfer::Progress& p) override {
      if (p.Object == "t3" && p.Rows > 2 * 50 + 5) cancel();
    }
  } rep;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  rep.cancel = cancel;
  transfer::Options o;
  o.Structure = o.Data = true;
  o.BatchSize = 5;
  auto out = transfer::Copy(ctx, from, to, &rep, o);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->Is(Context::Canceled())) << out.error->message();
  ASSERT_EQ(out.result.Objects.size(), 3u);
  EXPECT_EQ(out.result.Objects[2].Name, "t3");
  EXPECT_FALSE(out.result.Objects[2].Error.empty());
  auto names = Rows(dst, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  EXPECT_EQ(names, R"([{"name":"t1"},{"name":"t2"},{"name":"t3"}])");
}

TEST_F(TransferTest, JobsLimitCancelRightsAndOppositeCopies) {
  std::string a = dir_.File("big-a.db"), b = dir_.File("big-b.db");
  for (const auto& f : {a, b}) {
    Exec(f,
         "CREATE TABLE big (id INTEGER, v TEXT);"
         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) "
         "INSERT INTO big SELECT x, 'row ' || x FROM c;");
  }
  std::string sa = Open("sqlite", a), sb = Open("sqlite", b);
  // Opposite copies between the same two sessions both end.
  json::Object opts{{"structure", true},
                    {"data", true},
                    {"onExisting", "append"},
                    {"batchSize", 50},
                    {"objects", json::Array{json::String("big")}}};
  auto r1 = Do("POST", "/api/dbclient/transfer/copy", Body(sa, sb, opts));
  auto r2 = Do("POST", "/api/dbclient/transfer/copy", Body(sb, sa, opts));
  ASSERT_EQ(r1.code, 202) << r1.error();
  ASSERT_EQ(r2.code, 202) << r2.error();
  auto j1 = Wait(std::string(r1.at("job").as_object().at("id").as_string()));
  auto j2 = Wait(std::string(r2.at("job").as_object().at("id").as_string()));
  EXPECT_EQ(Str(j1, "state"), "done");
  EXPECT_EQ(Str(j2, "state"), "done");
  // Whichever went first, the second copied the first one's rows as well.
  std::string na = Rows(sa, "SELECT count(*) AS n FROM big"),
              nb = Rows(sb, "SELECT count(*) AS n FROM big");
  EXPECT_TRUE((na == R"([{"n":60000}])" && nb == R"([{"n":40000}])") ||
              (na == R"([{"n":40000}])" && nb == R"([{"n":60000}])"))
      << na << " " << nb;

  // Four slow copies run; a fifth is refused.
  json::Object slow{{"structure", true},
                    {"data", true},
                    {"onExisting", "append"},
                    {"batchSize", 1},
                    {"objects", json::Array{json::String("big")}}};
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    auto r =
        Do("POST", "/api/dbclient/transfer/copy", Body(i % 2 ? sa : sb, i % 2 ? sb : sa, slow));
    ASSERT_EQ(r.code, 202) << r.error();
    ids.emplace_back(r.at("job").as_object().at("id").as_string());
  }
  auto fifth = Do("POST", "/api/dbclient/transfer/copy", Body(sa, sb, slow));
  EXPECT_EQ(fifth.code, 429);
  EXPECT_EQ(fifth.error(), "too many transfers already running; wait for one to finish");
  // A stranger cannot cancel; the owner and an admin can.
  auto stranger = Do("POST", "/api/dbclient/transfer/cancel",
                     json::Write(json::Object{{"job", ids[0]}}), "mallory");
  EXPECT_EQ(stranger.code, 403);
  EXPECT_EQ(stranger.error(),
            "only the user who started this transfer, or an admin, can cancel it");
  EXPECT_EQ(
      Do("POST", "/api/dbclient/transfer/cancel", json::Write(json::Object{{"job", ids[0]}})).code,
      200);
  for (size_t i = 1; i < ids.size(); ++i) {
    EXPECT_EQ(Do("POST", "/api/dbclient/transfer/cancel",
                 json::Write(json::Object{{"job", ids[i]}}), "root")
                  .code,
              200);
  }
  for (const auto& id : ids) EXPECT_EQ(Str(Wait(id), "state"), "cancelled");
  EXPECT_EQ(
      Do("POST", "/api/dbclient/transfer/cancel", json::Write(json::Object{{"job", ids[0]}})).code,
      409);
  EXPECT_EQ(Do("GET", "/api/dbclient/transfer/jobs?job=nope").code, 404);
  EXPECT_EQ(Do("GET", "/api/dbclient/transfer/jobs?job=%20").at("jobs").as_array().size(), 6u);
  int cancelled = 0;
  for (const auto& e : Audit()) {
    if (Str(e, "action") == "copy" && Str(e, "outcome") == "cancelled") ++cancelled;
  }
  EXPECT_EQ(cancelled, 4);
}

// A target whose listing fails: the copy must stop before it writes, since every table would
// otherwise look absent and "truncate" would append into a full table.
TEST_F(TransferTest, UnlistableTargetStopsBeforeWriting) {
  std::string a = dir_.File("l-a.db"), b = dir_.File("l-b.db");
  Exec(a, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'new');");
  Exec(b, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'old');");
  std::string src = Open("sqlite", a), dst = Open("sqlite", b);
  struct Unlistable : SessionEnd {
    using SessionEnd::SessionEnd;
    Result<std::vector<adapter::Object>> Objects(const Context&) override {
      return Fail("listing refused");
    }
  };
  SessionEnd from(*server_->sessions().Get(src));
  Unlistable to(*server_->sessions().Get(dst));
  transfer::Options o;
  o.Structure = o.Data = true;
  o.OnExisting = "truncate";
  auto out = transfer::Copy(Context::Background(), from, to, nullptr, o);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "cannot list the objects of the target: listing refused");
  EXPECT_TRUE(out.result.Objects.empty());
  EXPECT_EQ(Rows(dst, "SELECT v FROM t"), R"([{"v":"old"}])");
  auto plan = transfer::Plan(Context::Background(), from, to, o);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "cannot list the objects of the target: listing refused");
}

TEST_F(TransferTest, FilesAndCapabilities) {
  std::string src = Open("sqlite", dir_.File("caps.db"));
  auto caps = Do("GET", "/api/dbclient/transfer/capabilities?session=" + src);
  ASSERT_EQ(caps.code, 200) << caps.error();
  EXPECT_FALSE(caps.at("transferDirConfigured").as_bool());
  EXPECT_FALSE(caps.body.as_object().contains("transferDir"));
  EXPECT_EQ(json::Write(caps.at("formats")), R"(["sql","jsonl"])");
  EXPECT_EQ(json::Write(Do("GET", "/api/dbclient/transfer/files").body), R"({"files":[]})");

  std::string folder = dir_.File("dumps");
  std::filesystem::create_directories(folder + "/sub.sql");
  ASSERT_TRUE(WriteFile(folder + "/all.zip", "z"));
  ASSERT_TRUE(WriteFile(folder + "/X.SQL", "select 1;"));
  Options o;
  o.Base.Config.Defaults.TransferDir = folder;
  o.Files = adapter::AllowedRootsPolicy({dir_.path()});
  server_ = NewWithOptions(std::move(o));
  src = Open("sqlite", dir_.File("caps.db"));
  caps = Do("GET", "/api/dbclient/transfer/capabilities?session=" + src);
  EXPECT_TRUE(caps.at("transferDirConfigured").as_bool());
  EXPECT_EQ(Str(caps.body, "transferDir"), folder);
  auto files = Do("GET", "/api/dbclient/transfer/files").at("files").as_array();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Str(files[0], "name"), "X.SQL");
  EXPECT_EQ(files[0].as_object().at("size").as_int64(), 9);
  EXPECT_TRUE(Str(files[0], "modified").ends_with("Z"));
}

TEST_F(TransferTest, CopyNeedsWriteAccessPlanDoesNot) {
  Exec(dir_.File("g-a.db"), "CREATE TABLE t (id INTEGER PRIMARY KEY);");
  std::string src = Open("sqlite", dir_.File("g-a.db")), dst = Open("sqlite", dir_.File("g-b.db"));
  server_->SetGuard([](const http::Request&) { return std::pair<bool, bool>{true, false}; });
  json::Object opts{{"structure", true}, {"data", true}};
  auto copy = Do("POST", "/api/dbclient/transfer/copy", Body(src, dst, opts));
  EXPECT_EQ(copy.code, 403);
  EXPECT_EQ(copy.error(), "this action requires write access");
  EXPECT_EQ(Do("POST", "/api/dbclient/transfer/plan", Body(src, dst, opts)).code, 200);
  // Sessions of another user are not found.
  server_->SetGuard(nullptr);
  EXPECT_EQ(Do("POST", "/api/dbclient/transfer/plan", Body(src, dst, opts), "bob").code, 404);
}

// ---- Real servers ----------------------------------------------------------------------------

class ServersTest : public testing::WithServers<TransferTest> {};

// The fixture every cross-engine copy starts from: keys, an identity, JSON, bytes, times and
// a table whose name is an attempt at SQL injection.
constexpr const char* kOddName = "x\"; drop table y; --";

TEST_F(ServersTest, SqliteToPostgresToMariaDB) {
  ASSERT_NE(pg_, nullptr);
  ASSERT_NE(my_, nullptr);
  std::string lite = dir_.File("shop.db");
  Exec(lite,
       std::string("CREATE TABLE customers (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT "
                   "NULL, meta JSON, photo BLOB, joined TIMESTAMP);"
                   "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer INTEGER NOT NULL "
                   "REFERENCES customers(id), total INTEGER);"
                   "CREATE TABLE y (id INTEGER PRIMARY KEY);"
                   "CREATE TABLE \"x\"\"; drop table y; --\" (id INTEGER PRIMARY KEY, note TEXT);"
                   "INSERT INTO customers (name, meta, photo, joined) VALUES "
                   "('ann', '{\"vip\":true}', x'00ff10', '2024-01-02 03:04:05'),"
                   "('bob', '[1,2]', x'', '2025-06-07 08:09:10');"
                   "INSERT INTO orders VALUES (1, 1, 10), (2, 2, 20), (3, 1, 30);"
                   "INSERT INTO y VALUES (7);"
                   "INSERT INTO \"x\"\"; drop table y; --\" VALUES (1, 'odd');"));
  auto dsn = pg_->NewDatabase();
  ASSERT_TRUE(dsn) << dsn.error().message();
  std::string src = Open("sqlite", lite), pg = Open("postgres", *dsn);
  // An existing table of the target keeps its own definition and gets no foreign key.
  Query(pg, "CREATE TABLE y (id BIGINT PRIMARY KEY)");

  json::Object opts{
      {"structure", true}, {"data", true}, {"foreignKeys", true}, {"onExisting", "append"}};
  auto plan = Do("POST", "/api/dbclient/transfer/plan",
                 Body(src, pg, {{"structure", true}, {"data", true}, {"schemaObjects", true}}));
  EXPECT_NE(json::Write(plan.at("warnings"))
                .find("views, sequences, types, procedures, functions and triggers are not "
                      "copied from sqlite to postgres"),
            std::string::npos)
      << json::Write(plan.body);
  auto job = CopyAndWait(src, pg, opts);
  ASSERT_EQ(Str(job, "state"), "done") << json::Write(job);
  const auto& result = job.as_object().at("result").as_object();
  EXPECT_EQ(result.at("rows").as_int64(), 2 + 3 + 1 + 1);
  std::string warnings = json::Write(result.at("warnings"));
  size_t first = warnings.find("column types are being mapped");
  ASSERT_NE(first, std::string::npos) << warnings;
  EXPECT_EQ(warnings.find("column types are being mapped", first + 1), std::string::npos);

  EXPECT_EQ(Rows(pg,
                 "SELECT id, name, meta::text AS meta, encode(photo, 'hex') AS photo FROM "
                 "customers ORDER BY id"),
            R"([{"id":1,"meta":"{\"vip\": true}","name":"ann","photo":"00ff10"},)"
            R"({"id":2,"meta":"[1, 2]","name":"bob","photo":""}])");
  EXPECT_EQ(Rows(pg,
                 "SELECT to_char(joined, 'YYYY-MM-DD HH24:MI:SS') AS j FROM customers ORDER "
                 "BY id"),
            R"([{"j":"2024-01-02 03:04:05"},{"j":"2025-06-07 08:09:10"}])");
  EXPECT_EQ(Rows(pg, "SELECT sum(total) AS s FROM orders"), R"([{"s":60}])");
  EXPECT_EQ(Rows(pg, "SELECT note FROM \"x\"\"; drop table y; --\""), R"([{"note":"odd"}])");
  EXPECT_EQ(Rows(pg, "SELECT count(*) AS n FROM y"), R"([{"n":1}])");
  // Foreign keys only on the tables the copy created.
  EXPECT_EQ(Rows(pg,
                 "SELECT conrelid::regclass::text AS t FROM pg_constraint WHERE contype = "
                 "'f' ORDER BY 1"),
            R"([{"t":"orders"}])");

  // PostgreSQL to MariaDB, times included.
  std::string my = Open("mariadb", my_->URL("mysql"));
  Query(my, "CREATE DATABASE shop");
  Query(my, "USE shop");
  my = Open("mariadb", my_->URL("shop"));
  job = CopyAndWait(pg, my, {{"structure", true}, {"data", true}, {"foreignKeys", true}});
  ASSERT_EQ(Str(job, "state"), "done") << json::Write(job);
  EXPECT_EQ(Rows(my, "SELECT id, name, HEX(photo) AS photo FROM customers ORDER BY id"),
            R"([{"id":1,"name":"ann","photo":"00FF10"},{"id":2,"name":"bob","photo":""}])");
  EXPECT_EQ(Rows(my, "SELECT CAST(joined AS CHAR) AS j FROM customers ORDER BY id"),
            R"([{"j":"2024-01-02 03:04:05"},{"j":"2025-06-07 08:09:10"}])");
  EXPECT_EQ(Rows(my, "SELECT COUNT(*) AS n FROM orders"), R"([{"n":3}])");
  EXPECT_EQ(Rows(my, "SELECT note FROM `x\"; drop table y; --`"), R"([{"note":"odd"}])");
  EXPECT_EQ(Rows(my,
                 "SELECT COUNT(*) AS n FROM information_schema.REFERENTIAL_CONSTRAINTS "
                 "WHERE CONSTRAINT_SCHEMA = 'shop'"),
            R"([{"n":1}])");

  std::vector<std::string> outcomes;
  for (const auto& e : Audit()) {
    if (Str(e, "action") == "copy") outcomes.push_back(Str(e, "outcome"));
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"started", "ok", "started", "ok"}));
  (void)kOddName;
}

TEST_F(ServersTest, PostgresToPostgresMovesKeyCounters) {
  ASSERT_NE(pg_, nullptr);
  auto a = pg_->NewDatabase(), b = pg_->NewDatabase();
  ASSERT_TRUE(a && b);
  std::string src = Open("postgres", *a), dst = Open("postgres", *b);
  Query(
      src,
      "CREATE TABLE ids (id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, v TEXT);"
      "CREATE TABLE big (id BIGINT GENERATED BY DEFAULT AS IDENTITY (START WITH 100) PRIMARY KEY);"
      "INSERT INTO ids (v) VALUES ('a'), ('b'), ('c');"
      "INSERT INTO big DEFAULT VALUES; INSERT INTO big DEFAULT VALUES");
  auto job = CopyAndWait(src, dst, {{"structure", true}, {"data", true}, {"schemaObjects", true}});
  ASSERT_EQ(Str(job, "state"), "done") << json::Write(job);
  EXPECT_EQ(json::Write(job.as_object().at("result").as_object().at("warnings")),
            R"(["postgres cannot list its views, sequences, types, procedures, functions and )"
            R"(triggers yet, so only tables are included"])");
  // A later insert takes the next key instead of colliding with a copied row.
  EXPECT_EQ(Rows(dst, "INSERT INTO ids (v) VALUES ('d') RETURNING id"), R"([{"id":4}])");
  EXPECT_EQ(Rows(dst, "INSERT INTO big DEFAULT VALUES RETURNING id"), R"([{"id":102}])");
}

}  // namespace
}  // namespace vl::dbclient::webui
