// Row streaming and bulk inserts on real SQLite files through the SQLite adapter, and the
// statement building and value rules they rest on.
#include "dbclient/adapter/transfer_sql.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/testing/temp_dir.h"
#include "dbclient/adapter/file_policy.h"
#include "dbclient/adapter/sqlite.h"

namespace vl::dbclient::adapter {
namespace {

// This context is never cancelled; CancelledContextStopsStream makes one of its own.
const QueryContext kCtx = Context::Background();

TEST(BulkInsertText, PlaceholdersAndArguments) {
  // The second row lacks "name" and holds "doc", which the first column list doesn't ask for. The
  // arguments follow the column list and not the row's keys, so they come out as 1, "a", 2, null.
  std::vector<Row> rows = {{{"id", Value(1)}, {"name", Value("a")}},
                           {{"id", Value(2)}, {"doc", Value(RawJSON{"{\"k\":1}"})}}};
  // Placeholder numbers run on from row to row: with two columns, the second row starts at @p3.
  auto [sql, args] =
      buildBulkInsert("dbo.t", {"id", "name"}, rows, quoteIdentMSSQL, placeholderAtP);
  EXPECT_EQ(sql, "INSERT INTO [dbo].[t] ([id], [name]) VALUES (@p1, @p2), (@p3, @p4)");
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[1], Value("a"));
  EXPECT_TRUE(args[3].is_null());  // a missing column is null
  // The same rows under another column list: the first row has no "doc" and still takes up a
  // tuple, so the JSON text is argument 1.
  auto [q, qargs] = buildBulkInsert("t", {"doc"}, rows, quoteIdentANSI, placeholderQuestion);
  EXPECT_EQ(q, "INSERT INTO \"t\" (\"doc\") VALUES (?), (?)");
  EXPECT_EQ(qargs[1], Value("{\"k\":1}"));  // raw JSON goes as its text
  // A row without any values still gives one tuple. The dotted name is split and each part is
  // quoted by itself.
  auto [d, dargs] = buildBulkInsert("a.b.c", {"x"}, {{}}, quoteIdentANSI, placeholderDollar);
  EXPECT_EQ(d, "INSERT INTO \"a\".\"b\".\"c\" (\"x\") VALUES ($1)");
  // Here the outer parts around the dots are blank, so the name isn't split: it is quoted as one
  // identifier, with its spaces and dots kept.
  auto [h, hargs] = buildBulkInsert(" .hidden. ", {"x"}, {{}}, quoteIdentANSI, placeholderDollar);
  EXPECT_EQ(h, "INSERT INTO \" .hidden. \" (\"x\") VALUES ($1)");
}

// A row is read in the batch's column order whether it holds exactly those columns, fewer,
// more or others.
TEST(RowReader, ValuesInColumnOrder) {
  // The columns are deliberately out of name order. Sorted they are a, m, z, which belong at
  // positions 1, 2 and 0, so a reader that handed back the map's own order would fail.
  const std::vector<std::string> cols = {"z", "a", "m"};
  RowReader reader(cols);
  // One reader serves all the rows below, and what Read returns is valid only until its next call,
  // so the values are turned into strings at once. A missing column shows as "-".
  auto read = [&](const Row& row) {
    std::vector<std::string> out;
    for (const Value* v : reader.Read(row)) out.push_back(v == nullptr ? "-" : DebugString(*v));
    return out;
  };
  EXPECT_EQ(read({{"a", Value(1)}, {"m", Value(2)}, {"z", Value(3)}}),
            (std::vector<std::string>{"int 3", "int 1", "int 2"}));
  EXPECT_EQ(read({{"a", Value(1)}, {"z", Value(3)}}),
            (std::vector<std::string>{"int 3", "int 1", "-"}));
  // This row has as many keys as there are columns, but "b" stands where "m" would. Equal size
  // isn't enough for the single walk: the names must match too, or 9 would land in the place of
  // "m".
  EXPECT_EQ(read({{"a", Value(1)}, {"b", Value(9)}, {"z", Value(3)}}),
            (std::vector<std::string>{"int 3", "int 1", "-"}));
  EXPECT_EQ(read({{"a", Value(1)}, {"b", Value(9)}, {"m", Value(2)}, {"z", Value(3)}}),
            (std::vector<std::string>{"int 3", "int 1", "int 2"}));
  // An empty row must clear the slots, so that no pointer from an earlier row remains.
  EXPECT_EQ(read({}), (std::vector<std::string>{"-", "-", "-"}));
}

TEST(BulkInsertText, BinaryColumnTypes) {
  // Case and surrounding blanks don't matter. A length in brackets is accepted for VARBINARY but
  // not for RAW: "RAW" is binary and "RAW(16)" isn't.
  struct Case {
    const char* type;
    bool binary;
  } cases[] = {{"BLOB", true},     {" longblob ", true}, {"VARBINARY(16)", true},
               {"binary", true},   {"RAW", true},        {"long raw", true},
               {"bytea", true},    {"IMAGE", true},      {"RAW(16)", false},
               {"VARCHAR", false}, {"", false},          {"text", false}};
  for (const Case& tc : cases) EXPECT_EQ(binaryColumnType(tc.type), tc.binary) << tc.type;
}

TEST(BulkInsertText, TransferValues) {
  // 2^53 + 1 = 9007199254740993 is the first positive integer a double can't hold, so a detour
  // through floating point would change it.
  const int64_t big = (int64_t{1} << 53) + 1;
  EXPECT_EQ(transferValue(Value(big), false), Value(big));
  EXPECT_EQ(transferValue(Value(std::numeric_limits<uint64_t>::max()), false),
            Value(std::numeric_limits<uint64_t>::max()));
  // The same two bytes go through twice and only the flag differs: a binary column keeps them raw,
  // while any other gives text, as hex after "\x" when they aren't valid UTF-8.
  EXPECT_EQ(transferValue(Value(Bytes{"\xff\x01"}), true), Value(Bytes{"\xff\x01"}));
  EXPECT_EQ(transferValue(Value(Bytes{"\xff\x01"}), false), Value("\\xff01"));
  EXPECT_EQ(transferValue(Value(Bytes{"héllo"}), false), Value("héllo"));
  // JSON has no number for NaN or the infinities, so they travel as text; a finite double stays a
  // number.
  EXPECT_EQ(transferValue(Value(std::nan("")), false), Value("NaN"));
  EXPECT_EQ(transferValue(Value(-INFINITY), false), Value("-Inf"));
  EXPECT_EQ(transferValue(Value(1.5), false), Value(1.5));
  // A decimal keeps its text, trailing zero included; as a double it would come back as 12.5.
  EXPECT_EQ(transferValue(Value(TypedText{"decimal", "12.50"}), false), Value("12.50"));
  // Inside lists the JSON-safe rule holds: a large integer becomes its digits.
  EXPECT_EQ(transferValue(Value(ValueList{Value(big)}), false),
            Value(ValueList{Value(std::to_string(big))}));
}

// A driver that gives fixed column names and rows and reports no affected-row counts.
class FakeRows : public SQLRows {
 public:
  FakeRows(std::vector<std::string> names, int rows) : names_(std::move(names)), left_(rows) {}
  Result<std::vector<std::string>> ColumnNames() override { return names_; }
  // An empty list stands for a driver that tells no types, so a caller can't index it by column
  // without checking its size first.
  std::vector<std::string> ColumnTypes() override { return {}; }
  Result<bool> Next(std::vector<Value>& row) override {
    // The count is tested before it is lowered: with 3 rows the calls see 3, 2 and 1 and give a
    // row, the fourth sees 0 and ends the result. Further calls keep returning false.
    if (left_-- <= 0) return false;
    // assign sets the width and overwrites whatever the caller's vector held from the row before.
    row.assign(names_.size(), Value(Bytes{"x"}));
    return true;
  }

 private:
  std::vector<std::string> names_;
  int left_;
};
// A transaction that runs nothing and records each statement's text with its argument count. It
// writes to the handle's own log by reference, so BEGIN, the statements and COMMIT stand in one
// list in the order they happened, and the handle must outlive the transaction.
class FakeTx : public SQLTx {
 public:
  explicit FakeTx(std::vector<std::string>& log) : log_(log) {}
  Result<ExecResult> ExecContext(const QueryContext&, std::string_view sql,
                                 const std::vector<Value>& args) override {
    log_.push_back(Sprintf("%s [%d]", sql, args.size()));
    // No affected rows are reported whatever the statement holds, so a total taken from the driver
    // alone would be 0.
    return ExecResult{0};
  }
  Result<void> Commit() override {
    log_.push_back("COMMIT");
    return Ok();
  }
  // A rollback leaves no entry in the log.
  Result<void> Rollback() override { return Ok(); }

 private:
  std::vector<std::string>& log_;
};
// Gives three rows under the names set in `names` for any query, and logs the SQL it is asked to
// run.
class FakeHandle : public SQLHandle {
 public:
  Result<std::unique_ptr<SQLRows>> QueryRows(const QueryContext&, std::string_view sql,
                                             const std::vector<Value>&) override {
    log.emplace_back(sql);
    return std::unique_ptr<SQLRows>(std::make_unique<FakeRows>(names, 3));
  }
  Result<std::unique_ptr<SQLTx>> BeginTx(const QueryContext&) override {
    log.push_back("BEGIN");
    return std::unique_ptr<SQLTx>(std::make_unique<FakeTx>(log));
  }
  std::vector<std::string> names;
  std::vector<std::string> log;
};

TEST(FakeDriver, DuplicateNamesAndNoTypes) {
  FakeHandle h;
  // Rows are maps by column name, so a repeated or empty name would lose a value. The second "id"
  // becomes "id_2", and the nameless third column is named by its position, counted from 1.
  h.names = {"id", "id", ""};
  std::vector<RowBatch> got;
  auto r = streamSQLRows(kCtx, &h, "a.b.c", quoteIdentANSI, 10, [&](const RowBatch& b) {
    got.push_back(b);
    return Result<void>();
  });
  ASSERT_TRUE(r.has_value());
  // Unlike the INSERT text, the SELECT takes the table name as one identifier: the dots stay
  // inside the quotes.
  EXPECT_EQ(h.log, (std::vector<std::string>{"SELECT * FROM \"a.b.c\""}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Columns, (std::vector<std::string>{"id", "id_2", "column_3"}));
  // Without type names no column counts as binary: bytes come as text.
  EXPECT_EQ(got[0].Rows[0].at("column_3"), Value("x"));
}

TEST(FakeDriver, NoAffectedRowCount) {
  FakeHandle h;
  std::vector<Row> rows(450, Row{{"a", Value(1)}});
  // The ten columns share one name because only their number matters here: it sets how many rows
  // go into a statement. 450 rows make chunks of 209, 209 and 32, which with BEGIN and COMMIT
  // gives five log entries.
  auto n = bulkInsertSQL(kCtx, &h, "sqlserver", "t", quoteIdentMSSQL, placeholderAtP,
                         std::vector<std::string>(10, "a"), rows);
  ASSERT_TRUE(n.has_value());
  // The driver reported 0 for each statement, so this total can only come from the rows sent.
  EXPECT_EQ(*n, 450);
  // 2098 / 10 = 209 rows a statement.
  ASSERT_EQ(h.log.size(), 5u);
  EXPECT_EQ(h.log[0], "BEGIN");
  // 209 rows of 10 values are 2090 arguments. On failure only the statement's last 20 characters
  // are printed, since its text holds thousands of placeholders.
  EXPECT_TRUE(h.log[1].ends_with(" [2090]")) << h.log[1].substr(h.log[1].size() - 20);
  EXPECT_TRUE(h.log[3].ends_with(" [320]"));
  EXPECT_EQ(h.log[4], "COMMIT");
}

class SQLiteTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database file lies in the temporary directory, the one root this policy allows.
    db_.SetFilePolicy(AllowedRootsPolicy({dir_.path()}));
    auto ok = db_.Connect(kCtx, dir_.File("t.db"));
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    Exec(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(20), raw BLOB, big BIGINT);"
        "CREATE TABLE other (x INTEGER NOT NULL CHECK (x < 1000))");
  }
  void Exec(const std::string& sql) {
    // ASSERT returns from this helper only: a failure here marks the test as failed, but its body
    // goes on.
    auto r = db_.Execute(kCtx, sql);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  int64_t Count(const std::string& table) {
    auto n = db_.RowCount(kCtx, table);
    EXPECT_TRUE(n.has_value());
    // -1 can't equal a real count, so a comparison by the caller fails as well.
    return n.value_or(-1);
  }
  // id 1..n with a name each.
  void Fill(int n) {
    std::vector<Row> rows;
    for (int i = 1; i <= n; ++i)
      rows.push_back({{"id", Value(i)}, {"name", Value(Sprintf("n%d", i))}});
    // "raw" and "big" aren't in the column list, so they stay NULL in the filled rows.
    auto w = db_.InsertRows(kCtx, "t", RowBatch{{"id", "name"}, rows});
    ASSERT_TRUE(w.has_value()) << w.error().message();
    EXPECT_EQ(*w, n);
  }
  std::vector<size_t> BatchSizes(int batchSize) {
    std::vector<size_t> sizes;
    // The callback checks with EXPECT because ASSERT needs a function returning void, and this one
    // returns a Result.
    auto r = StreamRowsOf(kCtx, db_, "t", batchSize, [&](const RowBatch& b) -> Result<void> {
      EXPECT_EQ(b.Columns, (std::vector<std::string>{"id", "name", "raw", "big"}));
      sizes.push_back(b.Len());
      return Ok();
    });
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return sizes;
  }

  // Declared before the adapter and so destroyed after it: the database is let go before its
  // directory object.
  testing::TempDir dir_{"vl-xfer"};
  SQLiteAdapter db_;
};

TEST_F(SQLiteTransfer, EmptyTableGivesOneBatch) {
  EXPECT_EQ(BatchSizes(0), (std::vector<size_t>{0}));
}

TEST_F(SQLiteTransfer, BatchSizes) {
  // 1000 is an exact multiple of 500, which shows that a full last batch isn't followed by an
  // empty one. Size 0 falls back to 500, and 50000 is above the maximum, but all the rows fit into
  // one batch either way.
  Fill(1000);
  EXPECT_EQ(BatchSizes(500), (std::vector<size_t>{500, 500}));
  EXPECT_EQ(BatchSizes(0), (std::vector<size_t>{500, 500}));
  EXPECT_EQ(BatchSizes(300), (std::vector<size_t>{300, 300, 300, 100}));
  EXPECT_EQ(BatchSizes(50000), (std::vector<size_t>{1000}));
}

TEST_F(SQLiteTransfer, BatchesAreKeptAndFresh) {
  Fill(5);
  std::vector<RowBatch> kept;
  auto r = db_.StreamRows(kCtx, "t", 2, [&](const RowBatch& b) -> Result<void> {
    // The copies are read only after the stream has ended, so a batch must not share rows with
    // later ones. Five rows by two give 2, 2 and 1, which puts id 5 alone in the third.
    kept.push_back(b);
    return Ok();
  });
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].Rows[0].at("id"), Value(1));
  EXPECT_EQ(kept[2].Rows[0].at("id"), Value(5));
}

TEST_F(SQLiteTransfer, CellsByColumnPositionAreTheRowsValues) {
  Fill(5);
  // Row 2 gets the values most easily damaged on the way: bytes with a zero among them, and 2^53 +
  // 1. The other rows hold NULL in both columns.
  Exec("UPDATE t SET raw = x'00ff', big = 9007199254740993 WHERE id = 2");
  std::vector<RowBatch> rows;
  ASSERT_TRUE(streamSQLRows(kCtx, db_.DB(), "t", quoteIdentANSI, 2, [&](const RowBatch& b) {
                rows.push_back(b);
                return Result<void>(Ok());
              }).has_value());
  std::vector<size_t> sizes;
  size_t at = 0;
  auto r = streamSQLCells(kCtx, db_.DB(), "t", quoteIdentANSI, 2, [&](const CellBatch& b) {
    EXPECT_EQ(b.Columns, (std::vector<std::string>{"id", "name", "raw", "big"}));
    // The storage is reused between batches, so its size must follow the row count down: 8 cells
    // for two rows of four columns, then 4 for the last single row.
    EXPECT_EQ(b.Cells.size(), b.Rows * b.Columns.size());
    sizes.push_back(b.Len());
    // Each cell is the value the row's map holds under its column's name.
    for (size_t i = 0; i < b.Rows; ++i, ++at) {
      // `at` counts rows over the whole stream. Both streams use batches of two, so row 4 is found
      // in batch 2 at place 0.
      const Row& row = rows[at / 2].Rows[at % 2];
      for (size_t c = 0; c < b.Columns.size(); ++c) EXPECT_EQ(b.At(i, c), row.at(b.Columns[c]));
    }
    return Result<void>(Ok());
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 1}));
  EXPECT_EQ(at, 5u);
  EXPECT_EQ(streamSQLCells(kCtx, db_.DB(), "t", quoteIdentANSI, 1, nullptr).error().message(),
            "streamSQLCells: no callback");
}

TEST_F(SQLiteTransfer, ValuesByColumnType) {
  const int64_t big = (int64_t{1} << 53) + 1;
  auto w = db_.InsertRows(
      kCtx, "t",
      RowBatch{
          {"id", "name", "raw", "big"},
          {{{"id", Value(1)},
            {"name", Value(Bytes{"ok"})},
            {"raw", Value(Bytes{std::string("\xff\x00", 2)})},
            {"big", Value(big)}},
           {{"id", Value(2)}, {"name", Value(Bytes{"\xfe\x01"})}, {"raw", Value(Bytes{"ab"})}}}});
  ASSERT_TRUE(w.has_value()) << w.error().message();
  std::vector<Row> rows;
  auto r = db_.StreamRows(kCtx, "t", 10, [&](const RowBatch& b) -> Result<void> {
    // Both rows fit into one batch of 10; a second batch would replace the first here.
    rows = b.Rows;
    return Ok();
  });
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(rows.size(), 2u);
  // The length is given because the zero byte would otherwise end the literal after one byte.
  EXPECT_EQ(rows[0].at("raw"), Value(Bytes{std::string("\xff\x00", 2)}));  // BLOB raw
  EXPECT_EQ(rows[1].at("raw"), Value(Bytes{"ab"}));
  EXPECT_EQ(rows[0].at("name"), Value("ok"));       // bytes in VARCHAR: text
  EXPECT_EQ(rows[1].at("name"), Value("\\xfe01"));  // or hex when not UTF-8
  EXPECT_EQ(rows[0].at("big"), Value(big));         // exact, not text
  EXPECT_TRUE(rows[1].at("big").is_null());         // a column missing from the row
}

TEST_F(SQLiteTransfer, FailingChunkLeavesNothing) {
  // 30 columns under the SQL Server key give 69 rows a statement; row 138 breaks the check, so
  // the second chunk fails after the first went in.
  std::vector<std::string> cols;
  std::string ddl = "CREATE TABLE w (";
  for (int c = 1; c <= 30; ++c) {
    cols.push_back(Sprintf("c%d", c));
    ddl += Sprintf("%sc%d INTEGER", c > 1 ? ", " : "", c);
  }
  Exec(ddl + ", CHECK (c1 < 1000))");
  std::vector<Row> rows;
  for (int i = 1; i <= 138; ++i) {
    Row row;
    // Every cell holds its row number, well below the check's limit, except c1 of the last row.
    for (const std::string& c : cols) row[c] = Value(i == 138 && c == "c1" ? 5000 : i);
    rows.push_back(std::move(row));
  }
  // The engine name only sizes the chunks; quoting and placeholders are chosen separately, so
  // SQLite can run what SQL Server's limit cuts: 2098 / 30 = 69 rows.
  auto n = bulkInsertSQL(kCtx, db_.DB(), "sqlserver", "w", quoteIdentANSI, placeholderQuestion,
                         cols, rows);
  ASSERT_FALSE(n.has_value());
  // The row numbers count from 1 and include both ends: they name the failing chunk, not the one
  // bad row.
  EXPECT_EQ(n.error().message(), "insert into w (rows 70-138): CHECK constraint failed: c1 < 1000");
  // The first 69 rows had gone in without error, so an empty table shows that they were rolled
  // back.
  EXPECT_EQ(Count("w"), 0);
  // Without the bad row the chunks are 69 and 68. The same handle serves this call, so the failed
  // one must not have left its transaction open.
  rows.pop_back();
  n = bulkInsertSQL(kCtx, db_.DB(), "sqlserver", "w", quoteIdentANSI, placeholderQuestion, cols,
                    rows);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 137);
  EXPECT_EQ(Count("w"), 137);
}

TEST_F(SQLiteTransfer, ErrorsOfInsertAndStream) {
  // With no rows there is nothing to write, so the missing column list isn't an error; with a row,
  // even an empty one, it is.
  auto none = db_.InsertRows(kCtx, "t", RowBatch{{}, {}});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0);
  auto nocols = db_.InsertRows(kCtx, "t", RowBatch{{}, {Row{}}});
  ASSERT_FALSE(nocols.has_value());
  EXPECT_EQ(nocols.error().message(), "insert into t: batch declares no columns");
  EXPECT_EQ(streamSQLRows(kCtx, db_.DB(), "t", quoteIdentANSI, 1, nullptr).error().message(),
            "streamSQLRows: no callback");
  EXPECT_EQ(streamSQLRows(kCtx, nullptr, "t", quoteIdentANSI, 1,
                          [](const RowBatch&) { return Result<void>(); })
                .error()
                .message(),
            "not connected");
  auto missing = db_.StreamRows(kCtx, "nope", 1, [](const RowBatch&) { return Result<void>(); });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "no such table: nope");
  // The callback's error ends the stream as it is.
  Fill(3);
  int calls = 0;
  // Three rows in batches of one would make three calls; the count of 1 shows that nothing follows
  // the failure.
  auto stop = db_.StreamRows(kCtx, "t", 1, [&](const RowBatch&) -> Result<void> {
    ++calls;
    return Fail("enough");
  });
  EXPECT_EQ(stop.error().message(), "enough");
  EXPECT_EQ(calls, 1);
  SQLiteAdapter closed;
  EXPECT_EQ(closed.InsertRows(kCtx, "t", RowBatch{{"id"}, {Row{}}}).error().message(),
            "not connected");
}

TEST_F(SQLiteTransfer, CancelledContextStopsStream) {
  Fill(10);
  auto [base, cancel] = Context::WithCancel(Context::Background());
  QueryContext ctx = base;
  int seen = 0;
  auto r = db_.StreamRows(ctx, "t", 2, [&](const RowBatch& b) -> Result<void> {
    seen += static_cast<int>(b.Len());
    // The cancel comes while the first batch is being handled. The callback itself succeeds, so it
    // is the check before the next row that ends the stream, with two rows seen and the context's
    // own error returned.
    cancel();
    return Ok();
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(r.error().message(), ctx.Err()->message());
}

}  // namespace
}  // namespace vl::dbclient::adapter
