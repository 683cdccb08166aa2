/*
 * Tests the three steps of a row edit: validation, SQL building and applying a batch. The first
 * two are table-driven checks on plain functions. The batch tests need no database: RecordingTx
 * stands in for the transaction, writes each statement and the closing COMMIT or ROLLBACK to a
 * log, and answers with row counts chosen by the case. Comparing that log shows both what ran and
 * how the transaction ended.
 */
#include "dbclient/adapter/row_edit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vl::dbclient::adapter {
namespace {

TEST(ValidateRowEdit, ChecksInOrder) {
  const ValueMap none;
  const ValueMap some{{"id", Value(1)}};
  const std::string no_key =
      "row edit has no key columns; refusing to modify without a unique row identifier";
  struct Case {
    std::string op, table;
    ValueMap key, values;
    // The expected error message in full.
    std::string want;  // empty: valid
  };
  // Several rows break more than one rule, which pins the order of checks: the "bogus" edit also
  // has a blank table, and the table error wins. The "INSERT" row pins that operation names are
  // case-sensitive.
  for (const Case& c : std::vector<Case>{
           {"bogus", " \t", none, none, "row edit has no table"},
           {"delete", "", some, none, "row edit has no table"},
           {"delete", "t", none, some, no_key},
           {"insert", "t", some, none, "insert has no values"},
           {"update", "t", none, none, no_key},
           {"update", "t", some, none, "update has no columns to set"},
           {"upsert", "t", some, some, "unknown edit operation \"upsert\""},
           {"INSERT", "t", none, some, "unknown edit operation \"INSERT\""},
           {"delete", "t", some, none, ""},
           {"insert", "t", none, some, ""},
           {"update", "t", some, some, ""},
       }) {
    auto r = validateRowEdit(c.op, c.table, c.key, c.values);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.op << ": " << r.error().message();
    } else {
      // ASSERT rather than EXPECT, as the next line reads the error and there is none on success.
      ASSERT_FALSE(r) << c.op;
      EXPECT_EQ(r.error().message(), c.want) << c.op;
    }
  }
}

TEST(BuildSQLRowEdit, NamesQuotedValuesBound) {
  struct Case {
    SQLDialect dialect;
    RowEdit edit;
    std::string sql;
    std::vector<Value> args;
  };
  // The first case has three columns but two arguments, because the null key becomes IS NULL. The
  // second shows that a null being inserted is still bound, and that a backtick inside a name is
  // doubled. The third splits the table at the dot and doubles the closing bracket.
  for (const Case& c : std::vector<Case>{
           {{quoteIdentANSI, placeholderDollar},
            {"update", "s.t", {{"id", Value(7)}, {"k", Value()}}, {{"v", Value("x")}}},
            "UPDATE \"s\".\"t\" SET \"v\" = $1 WHERE \"id\" = $2 AND \"k\" IS NULL",
            {Value("x"), Value(7)}},
           {{quoteIdentMySQL, placeholderQuestion},
            {"insert", "a`b", {}, {{"x", Value("'); DROP TABLE t;--")}, {"y", Value()}}},
            "INSERT INTO `a``b` (`x`, `y`) VALUES (?, ?)",
            {Value("'); DROP TABLE t;--"), Value()}},
           {{quoteIdentMSSQL, placeholderAtP},
            {"delete", "dbo.t]x", {{"a", Value(1)}, {"b", Value(2)}}, {}},
            "DELETE FROM [dbo.t]]x] WHERE [a] = @p1 AND [b] = @p2",
            {Value(1), Value(2)}},
       }) {
    SQLEditStatement st = buildSQLRowEdit(c.dialect, c.edit);
    EXPECT_EQ(st.sql, c.sql);
    // Compares kind as well as content, so an argument bound as text instead of an integer would
    // fail.
    EXPECT_EQ(st.args, c.args) << c.sql;
  }
}

// A transaction that records what it was asked to run and answers chosen row counts.
class RecordingTx : public SQLTx {
 public:
  // The log belongs to the test and must outlive this object, since applySQLRowEdits destroys the
  // transaction before the test reads the log.
  RecordingTx(std::vector<std::string>* log, std::vector<int64_t> affected)
      : log_(log), affected_(std::move(affected)) {}
  Result<ExecResult> ExecContext(const QueryContext&, std::string_view sql,
                                 const std::vector<Value>&) override {
    // Logged before the outcome is decided, so a failing statement still shows up ahead of its
    // ROLLBACK.
    log_->emplace_back(sql);
    // Statements beyond the end of the list report one row, the count a keyed edit needs to pass.
    int64_t n = next_ < affected_.size() ? affected_[next_] : 1;
    ++next_;
    // A negative count makes the statement itself fail, as opposed to 0, which succeeds but
    // matches nothing.
    if (n < 0) return Fail("disk I/O error");
    return ExecResult{n};
  }
  Result<void> Commit() override {
    log_->push_back("COMMIT");
    return Ok();
  }
  Result<void> Rollback() override {
    log_->push_back("ROLLBACK");
    return Ok();
  }

 private:
  std::vector<std::string>* log_;
  std::vector<int64_t> affected_;
  size_t next_ = 0;
};

TEST(ApplySQLRowEdits, OneTransactionAndExactlyOneRowPerKeyedEdit) {
  const RowEdit ins{"insert", "t", {}, {{"v", Value(1)}}};
  const RowEdit upd{"update", "t", {{"id", Value(1)}}, {{"v", Value(2)}}};
  const RowEdit del{"delete", "t", {{"id", Value(2)}}, {}};
  struct Case {
    // The batch goes in with one row count per statement expected to run. With counts 1 and 0, the
    // insert passes and the update fails as "edit 2", so the log holds both statements and then
    // ROLLBACK.
    std::vector<RowEdit> edits;
    std::vector<int64_t> affected;
    std::string error;  // empty: applied
    std::vector<std::string> log;
  };
  for (const Case& c : std::vector<Case>{
           {{ins, upd, del},
            {1, 1, 1},
            "",
            {"INSERT INTO \"t\" (\"v\") VALUES (?)", "UPDATE \"t\" SET \"v\" = ? WHERE \"id\" = ?",
             "DELETE FROM \"t\" WHERE \"id\" = ?", "COMMIT"}},
           {{ins, upd},
            {1, 0},
            "edit 2 (update on t matched 0 rows): row no longer matches - it may have been "
            "changed or deleted since it was read",
            {"INSERT INTO \"t\" (\"v\") VALUES (?)", "UPDATE \"t\" SET \"v\" = ? WHERE \"id\" = ?",
             "ROLLBACK"}},
           {{del},
            {3},
            "edit 1 (delete on t matched 3 rows): row no longer matches - it may have been "
            "changed or deleted since it was read",
            {"DELETE FROM \"t\" WHERE \"id\" = ?", "ROLLBACK"}},
           {{ins},
            {-1},
            "edit 1 (insert on t): disk I/O error",
            {"INSERT INTO \"t\" (\"v\") VALUES (?)", "ROLLBACK"}},
           // An invalid edit anywhere stops the batch before the database is touched.
           {{ins, RowEdit{"update", "t", {}, {{"v", Value(1)}}}},
            {},
            "edit 2: row edit has no key columns; refusing to modify without a unique row "
            "identifier",
            {}},
       }) {
    std::vector<std::string> log;
    // Set by the begin callback, which tells a transaction that was never opened apart from one
    // that ran nothing.
    bool began = false;
    auto r = applySQLRowEdits(
        vl::Context::Background(), SQLDialect{},
        [&]() -> Result<std::unique_ptr<SQLTx>> {
          began = true;
          return std::unique_ptr<SQLTx>(std::make_unique<RecordingTx>(&log, c.affected));
        },
        c.edits);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, static_cast<int>(c.edits.size()));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    // Checks order as well as content: COMMIT or ROLLBACK has to be the last entry, and appear
    // once.
    EXPECT_EQ(log, c.log) << c.error;
    // A case with an empty expected log is one rejected by validation, where begin must not have
    // been called.
    EXPECT_EQ(began, !c.log.empty());
  }
  // The table above compares message text; this part checks that the sentinel is still found by
  // identity beneath the "edit 1 (...)" wrapping.
  std::vector<std::string> log;
  auto stale = applySQLRowEdits(
      vl::Context::Background(), SQLDialect{},
      [&]() -> Result<std::unique_ptr<SQLTx>> {
        return std::unique_ptr<SQLTx>(std::make_unique<RecordingTx>(&log, std::vector<int64_t>{0}));
      },
      {upd});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(errRowNoLongerMatches()));
}

}  // namespace
}  // namespace vl::dbclient::adapter
