// The cases the client-server SQL engines share, one suite run against each real server: MariaDB
// (under both adapter names, "mysql" and "mariadb"), PostgreSQL and, where it takes part,
// ClickHouse. Each engine's own cases stay in its own file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "dbclient/adapter/registry.h"
#include "dbclient/adapter/row_edit.h"
#include "dbclient/adapter/sql_servers_testing.h"
#include "dbclient/adapter/transfer.h"

namespace vl::dbclient::adapter {
namespace {

using namespace std::chrono_literals;
using testdb::SQLEngineTest;
using testdb::TransferRows;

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

TEST_P(SQLEngineTest, RowLimitStopsAnEndlessSourceAndEndsItOnTheServer) {
  const auto& l = e_->limited;
  auto start = std::chrono::steady_clock::now();
  auto r = a_->Execute(WithRowLimit(ctx_, 10), l.endless);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(r->Rows.size(), 10u);
  EXPECT_TRUE(r->Truncated);
  EXPECT_EQ(r->Rows[9].at("n"), l.tenth);
  if (!l.eleven.empty()) {
    // A result already whole when the limit stopped it: the late stop hits no later statement.
    auto small = a_->Execute(WithRowLimit(ctx_, 10), l.eleven);
    ASSERT_TRUE(small) << small.error().message();
    EXPECT_TRUE(small->Truncated);
    auto next = a_->Execute(ctx_, l.wait_then_five);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->Rows[0].at("n"), Value(int64_t{5}));
  }
  // Exactly the limit is not truncated.
  auto exact = a_->Execute(WithRowLimit(ctx_, 3), l.three);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->Rows.size(), 3u);
  EXPECT_FALSE(exact->Truncated);
  EXPECT_TRUE(a_->Ping(ctx_));
  EXPECT_EQ(e_->Running(l.endless_like), "0");
}

// Execute and the bound statements of the engines that write through SQL.
class SQLExecuteTest : public SQLEngineTest {};

INSTANTIATE_TEST_SUITE_P(Engines, SQLExecuteTest, ::testing::Values("mysql", "mariadb", "postgres"),
                         EngineName);

// Repeated column names get a suffix; a failing statement gives the server's error and the
// connection goes on; a bound statement counts the rows it changed.
TEST_P(SQLExecuteTest, NamesRepeatedColumnsAndGoesOnAfterAnError) {
  Fixture("CREATE TABLE t (id int PRIMARY KEY); INSERT INTO t VALUES (1), (2);");
  auto dup = a_->Execute(ctx_, "SELECT 1 AS a, 2 AS a");
  ASSERT_TRUE(dup) << dup.error().message();
  EXPECT_EQ(dup->Columns, (std::vector<std::string>{"a", "a_2"}));
  EXPECT_EQ(dup->Rows[0].at("a_2"), Value(int64_t{2}));

  auto bad = a_->Execute(ctx_, "SELECT * FROM missing_table");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find(e_->missing_words), std::string::npos)
      << bad.error().message();
  EXPECT_TRUE(a_->Ping(ctx_));

  auto e = As<execer>().ExecContext(ctx_, "DELETE FROM t WHERE id = " + e_->placeholder,
                                    {Value(int64_t{2})});
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->RowsAffected, 1);
  EXPECT_EQ(Fixture("SELECT COUNT(*) FROM t"), (std::vector<std::string>{"1"}));
}

// What the client's JSON-safe conversion hands back to the grid: the value a grid edit later
// sends as key or value.
Value GridForm(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      if (v.as_int() > (int64_t{1} << 53) - 1 || v.as_int() < -((int64_t{1} << 53) - 1)) {
        return Value(std::to_string(v.as_int()));
      }
      return v;
    case Value::Kind::kTyped:
      return Value(v.as_typed().text);
    case Value::Kind::kTime:
      return Value(FormatRFC3339NanoUTC(v.as_time().at));
    default:
      return v;
  }
}

// A grid edit keys its row by every value as the grid shows it: it changes that one row, and
// each key column alone, stale, matches nothing and changes nothing.
TEST_P(SQLExecuteTest, GridValuesBindBackToTheirOwnRow) {
  Fixture(e_->grid_table);
  auto r = a_->Execute(ctx_, "SELECT big, num, d, ts, tz, u, ok, txt FROM v ORDER BY big DESC");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Rows.size(), 2u);
  const Row& row = r->Rows[0];
  EXPECT_EQ(row.at("big"), Value(int64_t{9007199254740993}));
  EXPECT_EQ(row.at("num"), Value(TypedText{"decimal", "12345678901234567890.0123456789"}));
  EXPECT_EQ(row.at("txt"), Value("it's \"quoted\" \\ text"));
  if (e_->grid_row_checks) e_->grid_row_checks(row);
  ValueMap key;
  for (const auto& [col, v] : row) key[col] = GridForm(v);
  auto n = ApplyRowEditsOf(ctx_, *a_, {RowEdit{"update", "v", key, {{"note", Value("new")}}}});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  // Setting the value a row already has still counts as its one row.
  n = ApplyRowEditsOf(ctx_, *a_, {RowEdit{"update", "v", key, {{"note", Value("new")}}}});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(Fixture("SELECT note FROM v ORDER BY big DESC"),
            (std::vector<std::string>{"new", "old"}));

  for (const auto& [col, stale] : e_->grid_stale) {
    SCOPED_TRACE(col);
    ValueMap k = key;
    k[col] = stale;
    auto bad = ApplyRowEditsOf(
        ctx_, *a_,
        {RowEdit{"update", "v", {{"big", key.at("big")}}, {{"note", Value("first")}}},
         RowEdit{"update", "v", k, {{"note", Value("stale")}}}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Is(errRowNoLongerMatches())) << bad.error().message();
    EXPECT_NE(bad.error().message().find("matched 0 rows"), std::string::npos)
        << bad.error().message();
  }
  EXPECT_EQ(Fixture("SELECT note FROM v ORDER BY big DESC"),
            (std::vector<std::string>{"new", "old"}));
}

// The read-only call of the engines that write through SQL.
class SQLReadOnlyTest : public SQLEngineTest {};

INSTANTIATE_TEST_SUITE_P(Engines, SQLReadOnlyTest,
                         ::testing::Values("mysql", "mariadb", "postgres"), EngineName);

TEST_P(SQLReadOnlyTest, RefusesWritesAndLeavesRowsUnchanged) {
  Fixture("CREATE TABLE t (n int); INSERT INTO t VALUES (1), (2);");
  std::vector<std::string> refused = {
      "COMMIT; DELETE FROM t",
      "SELECT 1; COMMIT; DELETE FROM t",
      "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d",
      "SET TRANSACTION READ WRITE",
      "SELECT 1; SET TRANSACTION READ WRITE; DELETE FROM t",
      "/* SELECT */ DELETE FROM t",
  };
  refused.insert(refused.end(), e_->read_only_refused.begin(), e_->read_only_refused.end());
  for (const auto& sql : refused) {
    SCOPED_TRACE(sql);
    EXPECT_FALSE(ExecuteReadOnlyOf(ctx_, *a_, sql));
  }
  EXPECT_EQ(Fixture("SELECT COUNT(*) FROM t"), (std::vector<std::string>{"2"}));
  if (!e_->read_only_left.empty()) {
    EXPECT_EQ(Fixture(e_->read_only_left), (std::vector<std::string>{"0"}));
  }
  auto ok = ExecuteReadOnlyOf(ctx_, *a_, "SELECT COUNT(*) AS n FROM t");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Rows[0].at("n"), Value(int64_t{2}));
  // The read-only transaction is gone afterwards: several statements and writes work again.
  auto w = a_->Execute(ctx_, "DELETE FROM t WHERE n = 1; SELECT COUNT(*) AS n FROM t");
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->Rows[0].at("n"), Value(int64_t{1}));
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

TEST_P(SQLTransferTest, HandleStopsOnTheServer) {
  auto* db = e_->handle(*a_);
  ASSERT_NE(db, nullptr);
  // An endless source left after one row.
  for (const auto& [sql, args, first] : e_->endless) {
    auto start = std::chrono::steady_clock::now();
    {
      auto q = db->QueryRows(ctx_, sql, args);
      ASSERT_TRUE(q) << q.error().message();
      std::vector<Value> row;
      auto more = (*q)->Next(row);
      ASSERT_TRUE(more && *more) << sql;
      EXPECT_EQ(row, (std::vector<Value>{first})) << sql;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << sql;
    EXPECT_TRUE(a_->Ping(ctx_)) << sql;
  }
  // A deadline before the first row.
  auto [ctx, cancel] = vl::Context::WithTimeout(ctx_, 1s);
  auto start = std::chrono::steady_clock::now();
  Result<bool> more = false;
  auto q = db->QueryRows(ctx, e_->sleep, {});
  if (e_->query_waits) {
    EXPECT_FALSE(q);
  }
  if (q) {
    std::vector<Value> row;
    more = (*q)->Next(row);
    q->reset();
  }
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(q && more);
  const Error& err = q ? more.error() : q.error();
  EXPECT_TRUE(err.Is(vl::Context::DeadlineExceeded())) << err.message();
  EXPECT_LT(took, 2s);
  EXPECT_EQ(e_->Running(e_->sleeping), "0");
  EXPECT_EQ(e_->Running(e_->endless_running), "0");
  EXPECT_TRUE(a_->Ping(ctx_));
  // A statement error comes back from the query, and the connection stays usable.
  auto bad = db->QueryRows(ctx_, e_->missing_select, {Value(1)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), e_->missing_error(db_));
  EXPECT_TRUE(a_->Ping(ctx_));
}

}  // namespace
}  // namespace vl::dbclient::adapter
