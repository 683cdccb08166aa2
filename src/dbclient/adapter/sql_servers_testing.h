// The SQL engines' servers for the adapter tests, and the fixture their suites share: throwaway
// servers started by the scripts of tests/services/ (each prints its port and password), MariaDB
// and ClickHouse, and PostgreSQL from pg/pg_fixture.h; each started on its first use in a suite
// and stopped at the suite's end. Also the rows the transfer cases write.
#pragma once

#include <gtest/gtest.h>
#include <mysql.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/hash.h"
#include "base/http/client.h"
#include "base/strings.h"
#include "base/testing/service_script.h"
#include "dbclient/adapter/adapter.h"
#include "dbclient/adapter/clickhouse.h"
#include "dbclient/adapter/mysql.h"
#include "dbclient/adapter/postgres.h"
#include "dbclient/adapter/registry.h"
#include "dbclient/adapter/transfer_sql.h"
#include "pg/pg_fixture.h"

namespace vl::dbclient::adapter::testdb {

// A server of a tests/services/ script, with the port and password it printed.
class ScriptServer {
 public:
  int port() const { return port_; }
  const std::string& password() const { return password_; }

 protected:
  Result<void> Start(const char* script, const char* prefix, const char* name) {
    auto svc =
        vl::testing::ServiceScript::Start(script, prefix, name, {std::to_string(::getpid())});
    if (!svc) return Fail(svc.error());
    svc_ = std::move(*svc);
    std::istringstream in(svc_->output());
    if (!(in >> port_ >> password_)) return Fail(svc_->Unexpected());
    return Ok();
  }

 private:
  std::unique_ptr<vl::testing::ServiceScript> svc_;
  int port_ = 0;
  std::string password_;
};

// MariaDB through tests/services/mariadb.sh.
class MariaDBServer : public ScriptServer {
 public:
  static Result<std::unique_ptr<MariaDBServer>> Start() {
    std::unique_ptr<MariaDBServer> s(new MariaDBServer());
    if (auto ok = s->ScriptServer::Start("mariadb.sh", "vl-my", "mariadb"); !ok) {
      return Fail(ok.error());
    }
    return s;
  }
  std::string URL(const std::string& scheme, const std::string& db) const {
    return Sprintf("%s://root:%s@127.0.0.1:%d/%s", scheme, password(), port(), db);
  }
  // Runs fixture statements apart from the adapter under test; gives the first column of the
  // last result's rows ("NULL" for null).
  std::vector<std::string> Exec(const std::string& db, const std::string& sql) {
    std::vector<std::string> out;
    MYSQL* m = mysql_init(nullptr);
    EXPECT_NE(mysql_real_connect(m, "127.0.0.1", "root", password().c_str(),
                                 db.empty() ? nullptr : db.c_str(), port(), nullptr,
                                 CLIENT_MULTI_STATEMENTS),
              nullptr)
        << mysql_error(m);
    EXPECT_EQ(mysql_real_query(m, sql.data(), sql.size()), 0) << mysql_error(m) << "\n" << sql;
    do {
      if (MYSQL_RES* r = mysql_store_result(m)) {
        out.clear();
        while (MYSQL_ROW row = mysql_fetch_row(r)) out.push_back(row[0] ? row[0] : "NULL");
        mysql_free_result(r);
      }
    } while (mysql_next_result(m) == 0);
    EXPECT_EQ(mysql_errno(m), 0u) << mysql_error(m);
    mysql_close(m);
    return out;
  }

 private:
  MariaDBServer() = default;
};

// ClickHouse through tests/services/clickhouse.sh.
class ClickHouseServer : public ScriptServer {
 public:
  static Result<std::unique_ptr<ClickHouseServer>> Start() {
    std::unique_ptr<ClickHouseServer> s(new ClickHouseServer());
    if (auto ok = s->ScriptServer::Start("clickhouse.sh", "vl-ch", "clickhouse"); !ok) {
      return Fail(ok.error());
    }
    return s;
  }
  std::string URL(const std::string& db) const {
    return Sprintf("clickhouse://vl:%s@127.0.0.1:%d/%s", password(), port(), db);
  }
  // One statement sent apart from the adapter under test; its TabSeparated answer.
  std::string Exec(const std::string& sql) {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = "POST";
    req.url = Sprintf("http://127.0.0.1:%d/", port());
    req.header.Set("Authorization", "Basic " + Base64Encode("vl:" + password()));
    req.body = sql;
    auto r = http::Do(req);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return "";
    EXPECT_EQ(r->status, 200) << sql << "\n" << r->body;
    return r->body;
  }

 private:
  ClickHouseServer() = default;
};

// `n` rows of (id, name, qty); row `bad` (1-based, 0 for none) holds a qty of 5000, which the
// tables' check refuses.
inline std::vector<Row> TransferRows(int n, int bad) {
  std::vector<Row> rows;
  for (int i = 1; i <= n; ++i) {
    rows.push_back({{"id", Value(i)}, {"name", Value("n")}, {"qty", Value(i == bad ? 5000 : 1)}});
  }
  return rows;
}

// One server and what the cases need to know of its engine.
class Engine {
 public:
  virtual ~Engine() = default;
  // A fresh database: its name and the adapter's connection string to it.
  virtual Result<std::pair<std::string, std::string>> NewDatabase(const std::string& adapter) = 0;
  virtual void DropDatabase(const std::string& db) = 0;
  // Fixture statements run apart from the adapter under test, with the rights to hand the
  // tables to it; the first column of the last result's rows ("NULL" for null).
  virtual std::vector<std::string> Fixture(const std::string& db, const std::string& sql) = 0;
  // How many statements whose text matches the LIKE pattern the server is running.
  virtual std::string Running(const std::string& like) = 0;

  // A statement that runs for 30 s, and a LIKE pattern of its text.
  std::string sleep, sleeping;
  // The INSERT that fills t (id, name, qty) with ids 1 to 5000.
  std::string fill5000;
  // The column types varchar(40) and decimal(12,2) as the engine lists them.
  std::string varchar40, decimal12_2;
  // A SELECT of the decimal column price of table copied as text.
  std::string price_text;
  // The error of the insert that breaks t's check t_qty, given the database.
  std::function<std::string(const std::string& db)> check_failed;
  // The generic SQL handle of a (possibly unconnected) adapter.
  std::function<SQLHandle*(Adapter&)> handle;
  // The column type of raw bytes.
  std::string blob;
  // Table t named with its database or schema.
  std::function<std::string(const std::string& db)> qualified_t;
  // A SELECT of name, raw (and id, with bound_id) of t WHERE id = <first argument> OR name =
  // <second>, with the column types the handle reports for it.
  std::string bound_select;
  std::vector<std::string> bound_types;
  bool bound_id = false;
  // Endless sources through the handle (statement, arguments, first row), and a LIKE pattern of
  // their texts.
  struct Endless {
    std::string sql;
    std::vector<Value> args;
    Value first;
  };
  std::vector<Endless> endless;
  std::string endless_running;
  // Whether the handle's query itself waits for the first row (so a deadline fails it), rather
  // than its first Next.
  bool query_waits = false;
  // A SELECT of a missing table binding one argument, and the error it gives in database db.
  std::string missing_select;
  std::function<std::string(const std::string& db)> missing_error;
  // Row-limited reads of a column n: an endless source, a LIKE pattern of its text and its tenth
  // row; exactly three rows; and, where the engine has them, eleven rows and a statement that
  // waits 0.2 s and answers n = 5 (a late stop of the eleven must not hit it).
  struct Limited {
    std::string endless, endless_like;
    Value tenth;
    std::string three, eleven, wait_then_five;
  };
  Limited limited;
  // Statements of the engine's own dialect that a read-only call must refuse, beside those every
  // engine refuses; and a query of what one of them would have left (its first column "0" when
  // nothing), or empty.
  std::vector<std::string> read_only_refused;
  std::string read_only_left;
  // The first bind placeholder of a statement, and words of the error of a missing table.
  std::string placeholder;
  std::string missing_words;
  // Table v of the grid-edit case (big, num, d, ts, tz, u, ok, txt, note), its first row
  // holding big 9007199254740993, num 12345678901234567890.0123456789 and txt
  // `it's "quoted" \ text`; for each key column a stale value of that row that must match
  // nothing; and the engine's own checks of the row as read.
  std::string grid_table;
  std::vector<std::pair<std::string, Value>> grid_stale;
  std::function<void(const Row&)> grid_row_checks;
};

class MariaDB : public Engine {
 public:
  explicit MariaDB(std::unique_ptr<MariaDBServer> s) : s_(std::move(s)) {
    sleep = "SELECT SLEEP(30)";
    sleeping = "SELECT SLEEP(30)%";
    fill5000 = "INSERT INTO t SELECT seq, 'n', 1 FROM seq_1_to_5000";
    varchar40 = "varchar(40)";
    decimal12_2 = "decimal(12,2)";
    price_text = "SELECT price FROM copied";
    check_failed = [](const std::string& db) {
      return Sprintf(
          "insert into t (rows 21846-22000): Error 4025 (23000): CONSTRAINT `t_qty` "
          "failed for `%s`.`t`",
          db);
    };
    handle = [](Adapter& a) { return dynamic_cast<MySQLAdapter&>(a).DB(); };
    blob = "blob";
    qualified_t = [](const std::string& db) { return db + ".t"; };
    // Through a prepared statement.
    bound_select = "SELECT name, raw, id FROM t WHERE id = ? OR name = ?";
    bound_types = {"VARCHAR", "BLOB", "BIGINT"};
    bound_id = true;
    // With and without arguments: killed, not read to the end.
    endless = {
        {"SELECT seq FROM seq_1_to_100000000000", {}, Value(uint64_t{1})},
        {"SELECT seq FROM seq_1_to_100000000000 WHERE seq > ?", {Value(0)}, Value(uint64_t{1})}};
    endless_running = "SELECT seq FROM seq_1_to_1000%";
    limited = {.endless = "SELECT seq AS n FROM seq_1_to_100000000000",
               .endless_like = "SELECT seq AS n FROM seq_1_to_100000000000%",
               .tenth = Value(uint64_t{10}),
               .three = "SELECT seq AS n FROM seq_1_to_3",
               .eleven = "SELECT seq AS n FROM seq_1_to_11",
               .wait_then_five = "SELECT SLEEP(0.2) AS s, 5 AS n"};
    grid_table =
        "CREATE TABLE v (big bigint, num decimal(30,10), d date, ts datetime(6), "
        "tz timestamp(6) NULL, u uuid, ok boolean, txt text, note text);"
        "INSERT INTO v VALUES (9007199254740993, 12345678901234567890.0123456789, '2024-02-29', "
        "'2024-02-29 13:14:15.123456', '2024-02-29 13:14:15.654321', "
        "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', true, 'it''s \"quoted\" \\\\ text', 'old'),"
        "(9007199254740992, 12345678901234567890.0123456788, '2024-01-01', '2024-01-01', "
        "'2024-01-01 00:00:00', 'b0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', false, 'other', 'old');";
    grid_stale = {{"big", Value("9007199254740994")},
                  {"num", Value("12345678901234567890.0123456788")},
                  {"d", Value("2024-02-28")},
                  {"ts", Value("2024-02-29 13:14:15.123457")},
                  {"tz", Value("2024-02-29 13:14:15.654322")},
                  {"u", Value("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a12")},
                  {"ok", Value(int64_t{0})},
                  // Not a trailing space: MariaDB's collations compare without them.
                  {"txt", Value("it's \"quoted\" / text")}};
    placeholder = "?";
    missing_words = "doesn't exist";
    read_only_refused = {"SELECT * INTO @x FROM t LIMIT 1",
                         "SELECT n FROM t INTO OUTFILE '/tmp/vl-never'", "SELECT 1 /*!INTO @y */",
                         "SELECT 1 # comment\n; DELETE FROM t"};
    missing_select = "SELECT * FROM no_such_table WHERE id = ?";
    missing_error = [](const std::string& db) {
      return Sprintf("Error 1146 (42S02): Table '%s.no_such_table' doesn't exist", db);
    };
  }
  Result<std::pair<std::string, std::string>> NewDatabase(const std::string& adapter) override {
    std::string db = Sprintf("vlt_%d", ++count_);
    s_->Exec("", "CREATE DATABASE " + db);
    return std::make_pair(db, s_->URL(adapter, db));
  }
  void DropDatabase(const std::string& db) override {
    s_->Exec("", "DROP DATABASE IF EXISTS " + db);
  }
  std::vector<std::string> Fixture(const std::string& db, const std::string& sql) override {
    return s_->Exec(db, sql);
  }
  MariaDBServer& server() { return *s_; }
  std::string Running(const std::string& like) override {
    auto n = s_->Exec(
        "", "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '" + like + "'");
    return n.empty() ? "" : n[0];
  }

 private:
  std::unique_ptr<MariaDBServer> s_;
  int count_ = 0;
};

class Postgres : public Engine {
 public:
  explicit Postgres(std::unique_ptr<pg::testing::Cluster> c) : c_(std::move(c)) {
    sleep = "SELECT pg_sleep(30)";
    sleeping = "%pg_sleep(30)%";
    fill5000 = "INSERT INTO t SELECT g, 'n', 1 FROM generate_series(1, 5000) g";
    varchar40 = "character varying(40)";
    decimal12_2 = "numeric(12,2)";
    price_text = "SELECT price::text FROM copied";
    check_failed = [](const std::string&) {
      return std::string(
          "insert into t (rows 21846-22000): ERROR: new row for relation \"t\" violates check "
          "constraint \"t_qty\" (SQLSTATE 23514)");
    };
    handle = [](Adapter& a) { return dynamic_cast<PostgresAdapter&>(a).DB(); };
    blob = "bytea";
    qualified_t = [](const std::string&) { return std::string("public.t"); };
    bound_select = "SELECT name, raw FROM t WHERE id = $1 OR name = $2";
    bound_types = {"", "bytea"};
    // Cancelled, not read to its end.
    endless = {{"WITH RECURSIVE e(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM e) SELECT n FROM e",
                {},
                Value(int64_t{1})}};
    endless_running = "WITH RECURSIVE e(n)%";
    query_waits = true;
    limited = {
        .endless =
            "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT n FROM r",
        .endless_like = "WITH RECURSIVE r(n)%",
        .tenth = Value(int64_t{10}),
        .three = "SELECT generate_series(1, 3) AS n",
        .eleven = "SELECT generate_series(1, 11) AS n",
        .wait_then_five = "SELECT pg_sleep(0.2), 5 AS n"};
    grid_table =
        "CREATE TABLE v (big bigint, num numeric(30,10), d date, ts timestamp, "
        "tz timestamptz, u uuid, ok boolean, txt text, note text);"
        "INSERT INTO v VALUES (9007199254740993, 12345678901234567890.0123456789, "
        "'2024-02-29', '2024-02-29 13:14:15.123456', '2024-02-29 13:14:15.654321+05:30', "
        "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', true, 'it''s \"quoted\" \\ text', 'old'),"
        "(9007199254740992, 1, '2024-01-01', '2024-01-01 00:00:00', '2024-01-01 00:00:00+00', "
        "'b0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', false, 'other', 'old')";
    grid_stale = {{"big", Value("9007199254740994")},
                  {"num", Value("12345678901234567890.0123456788")},
                  {"d", Value("2024-02-28")},
                  {"ts", Value("2024-02-29 13:14:15.123457")},
                  {"tz", Value("2024-02-29T07:44:15.654322Z")},
                  {"u", Value("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a12")},
                  {"ok", Value(false)},
                  {"txt", Value("it's \"quoted\" \\ text ")}};
    grid_row_checks = [](const Row& row) {
      EXPECT_EQ(row.at("tz").kind(), Value::Kind::kTime);
      EXPECT_EQ(row.at("tz").as_time().offset_seconds, 0);  // the session's zone is UTC here
    };
    placeholder = "$1";
    missing_words = "relation \"missing_table\" does not exist";
    read_only_refused = {
        "SELECT * INTO t2 FROM t",
        "SELECT set_config('transaction_read_only', 'off', true), (SELECT count(*) FROM t)",
        "EXPLAIN ANALYZE DELETE FROM t", "TABLE t; DELETE FROM t"};
    read_only_left = "SELECT count(*) FROM pg_class WHERE relname = 't2'";
    missing_select = "SELECT * FROM no_such_table WHERE id = $1";
    missing_error = [](const std::string&) {
      return std::string("ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)");
    };
  }
  Result<std::pair<std::string, std::string>> NewDatabase(const std::string&) override {
    auto dsn = c_->NewDatabase();
    if (!dsn) return Fail(dsn.error());
    return std::make_pair(dsn->substr(dsn->rfind("dbname=") + 7), *dsn);
  }
  void DropDatabase(const std::string&) override {}
  // Run as the superuser; the tables made are given to everyone, the adapter's login included.
  std::vector<std::string> Fixture(const std::string& db, const std::string& sql) override {
    auto ctx = vl::Context::Background();
    auto c = pg::Conn::Connect(ctx, c_->SuperDSN(db));
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return {};
    if (Contains(sql, ";") || !ToLower(sql).starts_with("select")) {
      auto r = (*c)->ExecScript(ctx, sql + "; GRANT ALL ON ALL TABLES IN SCHEMA public TO PUBLIC");
      EXPECT_TRUE(r) << r.error().message();
      return {};
    }
    auto r = (*c)->Query(ctx, sql);
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> out;
    if (r) {
      for (const auto& row : r->rows) out.push_back(row.IsNull(0) ? "NULL" : row.Text(0));
    }
    return out;
  }
  std::string Running(const std::string& like) override {
    auto n =
        Fixture("postgres",
                "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '" +
                    like + "' AND pid <> pg_backend_pid()");
    return n.empty() ? "" : n[0];
  }

 private:
  std::unique_ptr<pg::testing::Cluster> c_;
};

class ClickHouse : public Engine {
 public:
  explicit ClickHouse(std::unique_ptr<ClickHouseServer> s) : s_(std::move(s)) {
    sleep = "SELECT count() AS vl_forever FROM system.numbers";
    sleeping = "%vl_forever%";
    limited = {.endless = "SELECT number AS n FROM system.numbers",
               .endless_like = "SELECT number AS n FROM system.numbers%",
               .tenth = Value(uint64_t{9}),
               .three = "SELECT number AS n FROM system.numbers LIMIT 3"};
  }
  Result<std::pair<std::string, std::string>> NewDatabase(const std::string&) override {
    std::string db = Sprintf("vlt_%d", ++count_);
    s_->Exec("CREATE DATABASE " + db);
    return std::make_pair(db, s_->URL(db));
  }
  void DropDatabase(const std::string& db) override { s_->Exec("DROP DATABASE IF EXISTS " + db); }
  std::vector<std::string> Fixture(const std::string&, const std::string& sql) override {
    return Split(TrimSpace(s_->Exec(sql)), "\n");
  }
  ClickHouseServer& server() { return *s_; }
  std::string Running(const std::string& like) override {
    return std::string(
        TrimSpace(s_->Exec("SELECT count() FROM system.processes WHERE query LIKE " +
                           clickHouseLiteral(like) + " AND query NOT LIKE '%system.processes%'")));
  }

 private:
  std::unique_ptr<ClickHouseServer> s_;
  int count_ = 0;
};

// The servers started so far, by name.
inline std::map<std::string, std::unique_ptr<Engine>>& Engines() {
  static auto* engines = new std::map<std::string, std::unique_ptr<Engine>>();
  return *engines;
}

// The server behind an adapter name, started on its first use in a suite.
inline Result<Engine*> EngineFor(const std::string& adapter) {
  auto& engines = Engines();
  const std::string server = adapter == "mysql" ? "mariadb" : adapter;
  auto& e = engines[server];
  if (e) return e.get();
  if (server == "mariadb") {
    auto s = MariaDBServer::Start();
    if (!s) return Fail(s.error());
    e = std::make_unique<MariaDB>(std::move(*s));
  } else if (server == "postgres") {
    auto c = pg::testing::Cluster::Start();
    if (!c) return Fail(c.error());
    e = std::make_unique<Postgres>(std::move(*c));
  } else if (server == "clickhouse") {
    auto s = ClickHouseServer::Start();
    if (!s) return Fail(s.error());
    e = std::make_unique<ClickHouse>(std::move(*s));
  } else {
    return Fail("no test server for " + adapter);
  }
  return e.get();
}

// An adapter of the engine named by the parameter, connected to a fresh database of its server.
class SQLEngineTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void TearDownTestSuite() { Engines().clear(); }
  void SetUp() override {
    auto e = EngineFor(GetParam());
    ASSERT_TRUE(e) << e.error().message();
    e_ = *e;
    auto db = e_->NewDatabase(GetParam());
    ASSERT_TRUE(db) << db.error().message();
    db_ = db->first;
    auto a = Get(GetParam());
    ASSERT_TRUE(a) << a.error().message();
    a_ = std::move(*a);
    auto ok = a_->Connect(ctx_, db->second);
    ASSERT_TRUE(ok) << ok.error().message();
  }
  void TearDown() override {
    a_.reset();
    if (e_ && !db_.empty()) e_->DropDatabase(db_);
  }
  std::vector<std::string> Fixture(const std::string& sql) { return e_->Fixture(db_, sql); }
  template <class T>
  T& As() {
    T* t = dynamic_cast<T*>(a_.get());
    EXPECT_NE(t, nullptr);
    return *t;
  }

  Engine* e_ = nullptr;
  std::string db_;
  std::unique_ptr<Adapter> a_;
  vl::Context ctx_ = vl::Context::SystemReach();  // the servers run on this machine
};

}  // namespace vl::dbclient::adapter::testdb
