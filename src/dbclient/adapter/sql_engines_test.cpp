// The cases the client-server SQL engines share, one suite run against each real server: MariaDB
// (under both adapter names, "mysql" and "mariadb"), PostgreSQL and, where it takes part,
// ClickHouse. Each engine's own cases stay in its own file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "dbclient/adapter/clickhouse.h"
#include "dbclient/adapter/mysql.h"
#include "dbclient/adapter/postgres.h"
#include "dbclient/adapter/registry.h"
#include "dbclient/adapter/sql_servers_testing.h"
#include "dbclient/adapter/transfer.h"
#include "pg/pg_fixture.h"

namespace vl::dbclient::adapter {
namespace {

using namespace std::chrono_literals;
using testdb::TransferRows;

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
};

class MariaDB : public Engine {
 public:
  explicit MariaDB(std::unique_ptr<testdb::MariaDBServer> s) : s_(std::move(s)) {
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
  std::string Running(const std::string& like) override {
    auto n = s_->Exec(
        "", "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '" + like + "'");
    return n.empty() ? "" : n[0];
  }

 private:
  std::unique_ptr<testdb::MariaDBServer> s_;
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
  explicit ClickHouse(std::unique_ptr<testdb::ClickHouseServer> s) : s_(std::move(s)) {
    sleep = "SELECT count() AS vl_forever FROM system.numbers";
    sleeping = "%vl_forever%";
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
  std::string Running(const std::string& like) override {
    return std::string(
        TrimSpace(s_->Exec("SELECT count() FROM system.processes WHERE query LIKE " +
                           clickHouseLiteral(like) + " AND query NOT LIKE '%system.processes%'")));
  }

 private:
  std::unique_ptr<testdb::ClickHouseServer> s_;
  int count_ = 0;
};

// The servers started so far, by name.
std::map<std::string, std::unique_ptr<Engine>>& Engines() {
  static auto* engines = new std::map<std::string, std::unique_ptr<Engine>>();
  return *engines;
}

// The server behind an adapter name, started on its first use in a suite.
Result<Engine*> EngineFor(const std::string& adapter) {
  auto& engines = Engines();
  const std::string server = adapter == "mysql" ? "mariadb" : adapter;
  auto& e = engines[server];
  if (e) return e.get();
  if (server == "mariadb") {
    auto s = testdb::MariaDBServer::Start();
    if (!s) return Fail(s.error());
    e = std::make_unique<MariaDB>(std::move(*s));
  } else if (server == "postgres") {
    auto c = pg::testing::Cluster::Start();
    if (!c) return Fail(c.error());
    e = std::make_unique<Postgres>(std::move(*c));
  } else if (server == "clickhouse") {
    auto s = testdb::ClickHouseServer::Start();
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

  Engine* e_ = nullptr;
  std::string db_;
  std::unique_ptr<Adapter> a_;
  vl::Context ctx_ = vl::Context::Background();
};

std::string EngineName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

INSTANTIATE_TEST_SUITE_P(Engines, SQLEngineTest,
                         ::testing::Values("mysql", "mariadb", "postgres", "clickhouse"),
                         EngineName);

TEST_P(SQLEngineTest, DeadlineEndsTheStatementOnTheServer) {
  auto [ctx, cancel] = vl::Context::WithTimeout(ctx_, 1s);
  auto start = std::chrono::steady_clock::now();
  auto r = a_->Execute(ctx, e_->sleep);
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(vl::Context::DeadlineExceeded())) << r.error().message();
  EXPECT_LT(took, 2s);
  EXPECT_EQ(e_->Running(e_->sleeping), "0");
  EXPECT_TRUE(a_->Ping(ctx_));
}

// The transfer routines' side of the engines: streaming, bulk inserts and table descriptions.
class SQLTransferTest : public SQLEngineTest {};

INSTANTIATE_TEST_SUITE_P(Engines, SQLTransferTest,
                         ::testing::Values("mysql", "mariadb", "postgres"), EngineName);

TEST_P(SQLTransferTest, StreamsBatchesWithExactValues) {
  Fixture("CREATE TABLE t (id bigint PRIMARY KEY, name varchar(20), raw " + e_->blob +
          ", qty int CHECK (qty < 1000))");
  auto caps = TransferCapabilitiesOf(*a_);
  EXPECT_TRUE(caps.Stream && caps.BulkWrite && caps.Create);
  std::vector<size_t> sizes;
  auto count = [&](const RowBatch& b) {
    sizes.push_back(b.Len());
    EXPECT_EQ(b.Columns, (std::vector<std::string>{"id", "name", "raw", "qty"}));
    return Result<void>();
  };
  ASSERT_TRUE(StreamRowsOf(ctx_, *a_, "t", 500, count));
  EXPECT_EQ(sizes, (std::vector<size_t>{0}));  // an empty table still gives one batch

  const int64_t big = (int64_t{1} << 53) + 5;
  const std::string blob("\x00\xff\x01", 3);
  std::vector<Row> rows = TransferRows(1000, 0);
  rows[0] = {{"id", Value(big)}, {"name", Value("héllo")}, {"raw", Value(Bytes{blob})}};
  auto n = InsertRowsOf(ctx_, *a_, "t", {"id", "name", "raw", "qty"}, rows);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1000);

  sizes.clear();
  std::vector<Row> got;
  auto keep = [&](const RowBatch& b) {
    sizes.push_back(b.Len());
    got.insert(got.end(), b.Rows.begin(), b.Rows.end());
    return Result<void>();
  };
  ASSERT_TRUE(StreamRowsOf(ctx_, *a_, e_->qualified_t(db_), 500, keep));
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 500}));
  auto first =
      std::find_if(got.begin(), got.end(), [&](const Row& r) { return r.at("id") == Value(big); });
  ASSERT_NE(first, got.end());
  EXPECT_EQ(first->at("raw"), Value(Bytes{blob}));  // raw bytes as they are
  EXPECT_EQ(first->at("name"), Value("héllo"));
  EXPECT_EQ(first->at("qty"), Value());

  // Bound arguments, read row by row.
  auto* db = e_->handle(*a_);
  ASSERT_NE(db, nullptr);
  auto q = db->QueryRows(ctx_, e_->bound_select, {Value(big), Value("no such")});
  ASSERT_TRUE(q) << q.error().message();
  std::vector<Value> row;
  auto more = (*q)->Next(row);
  ASSERT_TRUE(more && *more) << (more ? "" : more.error().message());
  std::vector<Value> want = {Value("héllo"), Value(Bytes{blob})};
  if (e_->bound_id) want.push_back(Value(big));
  EXPECT_EQ(row, want);
  EXPECT_EQ((*q)->ColumnTypes(), e_->bound_types);
  more = (*q)->Next(row);
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more);
}

TEST_P(SQLTransferTest, StreamStopsAndLeavesTheConnectionUsable) {
  Fixture("CREATE TABLE t (id bigint PRIMARY KEY, name varchar(20), qty int); " + e_->fill5000);
  // The callback's error ends the stream after its first batch.
  int calls = 0;
  auto r = StreamRowsOf(ctx_, *a_, "t", 100, [&](const RowBatch&) -> Result<void> {
    ++calls;
    return Fail("enough");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "enough");
  EXPECT_EQ(calls, 1);
  // A cancelled context ends it before the next row.
  auto [ctx, cancel] = vl::Context::WithCancel(ctx_);
  calls = 0;
  r = StreamRowsOf(ctx, *a_, "t", 100, [&](const RowBatch&) {
    ++calls;
    cancel();
    return Result<void>();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), ctx.Err()->message());
  EXPECT_EQ(calls, 1);
  // The unread rest was dropped: the connection answers again.
  auto n = dynamic_cast<RowCounter&>(*a_).RowCount(ctx_, "t");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 5000);
}

TEST_P(SQLTransferTest, FailingChunkLeavesNoRows) {
  Fixture(
      "CREATE TABLE t (id bigint PRIMARY KEY, name varchar(20), qty int, "
      "CONSTRAINT t_qty CHECK (qty < 1000))");
  // 65535 parameters / 3 columns = 21845 rows a statement; row 21900 is in the second one.
  auto n = InsertRowsOf(ctx_, *a_, "t", {"id", "name", "qty"}, TransferRows(22000, 21900));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), e_->check_failed(db_));
  EXPECT_EQ(Fixture("SELECT COUNT(*) FROM t"), (std::vector<std::string>{"0"}));
  // The rolled-back transaction is over: the next batch goes in.
  n = InsertRowsOf(ctx_, *a_, "t", {"id", "name", "qty"}, TransferRows(3, 0));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3);
}

TEST_P(SQLTransferTest, CreatesTruncatesAndDropsFromADescription) {
  ObjectSpec s;
  s.Name = "copied";
  s.Kind = "table";
  ColumnSpec id{.Name = "id", .Type = "bigint", .PrimaryKey = true};
  ColumnSpec label{.Name = "label", .Type = "varchar", .Nullable = true, .Size = 40};
  ColumnSpec price{.Name = "price", .Type = "decimal", .Nullable = true, .Size = 12, .Scale = 2};
  s.Columns = {id, label, price};
  auto& creator = dynamic_cast<ObjectCreator&>(*a_);
  auto ok = creator.CreateObject(ctx_, s, false);
  ASSERT_TRUE(ok) << ok.error().message();
  auto cols = ColumnsOf(ctx_, *a_, "copied");
  ASSERT_TRUE(cols) << cols.error().message();
  ASSERT_EQ(cols->size(), 3u);
  EXPECT_EQ((*cols)[0].Name, "id");
  EXPECT_TRUE((*cols)[0].PrimaryKey);
  EXPECT_EQ((*cols)[1].Type, e_->varchar40);
  EXPECT_EQ((*cols)[2].Type, e_->decimal12_2);
  // Created again with if-not-exists: nothing happens.
  ASSERT_TRUE(creator.CreateObject(ctx_, s, true));
  ASSERT_TRUE(InsertRowsOf(ctx_, *a_, "copied", {"id", "label", "price"},
                           {{{"id", Value(1)},
                             {"label", Value("a")},
                             {"price", Value(TypedText{"decimal", "12.50"})}}}));
  EXPECT_EQ(Fixture(e_->price_text), (std::vector<std::string>{"12.50"}));
  ASSERT_TRUE(creator.TruncateObject(ctx_, "copied"));
  EXPECT_EQ(Fixture("SELECT COUNT(*) FROM copied"), (std::vector<std::string>{"0"}));
  ASSERT_TRUE(creator.DropObject(ctx_, "copied", false));
  EXPECT_TRUE(creator.DropObject(ctx_, "copied", true));
  EXPECT_FALSE(creator.DropObject(ctx_, "copied", false));
  // Not connected: no handle, and the abilities say so.
  auto idle = Get(GetParam());
  ASSERT_TRUE(idle) << idle.error().message();
  EXPECT_EQ(e_->handle(**idle), nullptr);
  EXPECT_EQ(dynamic_cast<BulkWriter&>(**idle)
                .InsertRows(ctx_, "t", RowBatch{{"id"}, {{{"id", Value(1)}}}})
                .error()
                .message(),
            "not connected");
}

}  // namespace
}  // namespace vl::dbclient::adapter
