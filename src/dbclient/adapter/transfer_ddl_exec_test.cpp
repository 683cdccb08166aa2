// Running create scripts: the renaming retries, the warnings and their messages, and creating,
// dropping and emptying tables in a real SQLite file.
#include "dbclient/adapter/transfer_ddl_exec.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "dbclient/adapter/file_policy.h"
#include "dbclient/adapter/sqlite.h"

namespace vl::dbclient::adapter {
namespace {

const QueryContext kCtx = Context::Background();

// Answers each statement text with the error it is given (success when none), and records them.
struct ScriptedExec {
  // Keyed by the exact statement text, so a statement that differs by one character counts as a
  // success.
  std::map<std::string, std::string> errors;
  std::vector<std::string> ran;
  // The returned function holds a pointer to this object, so the ScriptedExec has to stay alive
  // and in place while it is used.
  ExecFunc fn() {
    return [this](const QueryContext&, std::string_view sql) -> Result<void> {
      // Recording comes before the lookup, so ran counts the failed attempts too.
      ran.emplace_back(sql);
      auto it = errors.find(std::string(sql));
      if (it == errors.end()) return Ok();
      return Fail(it->second);
    };
  }
};

DDLStatement IndexStatement() {
  DDLStatement st{"index", "idx_customer", "CREATE INDEX idx_customer ON orders (c)", nullptr};
  // Rebuilds the whole statement around the new name, as the real Rename functions do, so each
  // attempt has its own text to look up in ScriptedExec.
  st.Rename = [](std::string_view name) {
    return "CREATE INDEX " + std::string(name) + " ON orders (c)";
  };
  return st;
}

TEST(ExecDDLStatement, RetriesUnderDerivedNames) {
  ScriptedExec ex;
  // The original name and the first derived one are both taken, each reported in a different
  // wording. The capital D of the second shows that the comparison ignores case.
  ex.errors["CREATE INDEX idx_customer ON orders (c)"] = "relation \"idx_customer\" already exists";
  ex.errors["CREATE INDEX orders_idx_customer ON orders (c)"] = "Duplicate key name";
  auto note = ExecDDLStatement(kCtx, ex.fn(), "public.orders", 63, IndexStatement());
  ASSERT_TRUE(note.has_value());
  // The table is passed as public.orders, yet the derived name starts with orders only. The first
  // attempt has no number and the second ends in _2.
  EXPECT_EQ(*note,
            "index idx_customer was created as orders_idx_customer_2, because the target already "
            "has an object named idx_customer");
  // The three runs are the original statement, orders_idx_customer and orders_idx_customer_2.
  EXPECT_EQ(ex.ran.size(), 3u);
}

TEST(ExecDDLStatement, WhenNoRetryHelps) {
  const std::string first = "relation \"idx_customer\" already exists";
  struct Case {
    const char* what;
    std::map<std::string, std::string> errors;
    // renamable and named switch off one condition of the retry each, so every guard in
    // ExecDDLStatement is tried alone.
    bool renamable;
    bool named;
    std::string want;
    size_t runs;
  } cases[] = {
      {"all three taken",
       {{"CREATE INDEX idx_customer ON orders (c)", first},
        {"CREATE INDEX orders_idx_customer ON orders (c)", "already exists"},
        {"CREATE INDEX orders_idx_customer_2 ON orders (c)", "already exists"},
        {"CREATE INDEX orders_idx_customer_3 ON orders (c)", "already exists"}},
       true,
       true,
       first,
       4},
      {"retry fails otherwise",
       {{"CREATE INDEX idx_customer ON orders (c)", first},
        {"CREATE INDEX orders_idx_customer ON orders (c)", "permission denied"}},
       true,
       true,
       "permission denied",
       2},
      {"no rename function",
       {{"CREATE INDEX idx_customer ON orders (c)", first}},
       false,
       true,
       first,
       1},
      {"unnamed", {{"CREATE INDEX idx_customer ON orders (c)", first}}, true, false, first, 1},
      {"not a clash",
       {{"CREATE INDEX idx_customer ON orders (c)", "syntax error"}},
       true,
       true,
       "syntax error",
       1},
  };
  for (const Case& tc : cases) {
    ScriptedExec ex;
    ex.errors = tc.errors;
    DDLStatement st = IndexStatement();
    if (!tc.renamable) st.Rename = nullptr;
    // Rename stays set here, so it is the empty name alone that prevents the retry.
    if (!tc.named) st.Name.clear();
    auto note = ExecDDLStatement(kCtx, ex.fn(), "orders", 63, st);
    ASSERT_FALSE(note.has_value()) << tc.what;
    EXPECT_EQ(note.error().message(), tc.want) << tc.what;
    // The run count shows where the attempts stopped: 1 means no retry was tried, 2 that the first
    // retry ended it, and 4 the original plus all three derived names.
    EXPECT_EQ(ex.ran.size(), tc.runs) << tc.what;
  }
  // A rename that cannot rebuild the statement ends the attempts.
  ScriptedExec ex;
  ex.errors["CREATE INDEX idx_customer ON orders (c)"] = first;
  DDLStatement st = IndexStatement();
  st.Rename = [](std::string_view) { return std::string(); };
  EXPECT_EQ(ExecDDLStatement(kCtx, ex.fn(), "orders", 63, st).error().message(), first);
  // The statement ran once, as an empty text from Rename is not sent to the target.
  EXPECT_EQ(ex.ran.size(), 1u);
}

TEST(CreateWarnings, MessagesAndError) {
  CreateWarnings w;
  w.Object = "orders";
  // The first failure has no name and the second has one, which covers both forms of the label.
  w.Failures = {{"check constraint", "", "ALTER ...", Error("bad")},
                {"index", "ix", "CREATE ...", Error("worse")}};
  w.Notes = {"a note"};
  EXPECT_EQ(w.Messages(),
            (std::vector<std::string>{"check constraint could not be created: bad",
                                      "index ix could not be created: worse", "a note"}));
  EXPECT_EQ(w.Error(),
            "orders was created, but: check constraint could not be created: bad; index ix could "
            "not be created: worse; a note");
  Error e = w.AsError();
  EXPECT_EQ(e.message(), w.Error());
  EXPECT_TRUE(e.Is(ErrCreateWarnings()));
  // Reading back gives failures and notes as one flat list in the order of Messages; which of them
  // were failures is not kept.
  EXPECT_EQ(CreateWarningMessages(e), w.Messages());
  // The wrapper adds a link in front of the chain, so the reader has to pass over it to find the
  // link whose text ends in its own messages.
  EXPECT_EQ(CreateWarningMessages(e.Wrap("copying orders")), w.Messages());
  // The wording alone does not make an error a warning: without the sentinel in its chain there is
  // nothing to read back.
  EXPECT_EQ(CreateWarningMessages(Error("orders was created, but: x")), std::nullopt);
}

TEST(CreateWarnings, Classifiers) {
  struct Case {
    const char* text;
    bool exists;
    bool missing;
  } cases[] = {
      {"relation \"t\" already exists", true, false},
      {"There is already an object named 't' in the database.", true, false},
      {"Duplicate key name 'ix'", true, false},
      {"Duplicate foreign key constraint name 'fk'", true, false},
      {"ORA-00955: name is already used by an existing object", true, false},
      {"ora-02264: name already used by an existing constraint", true, false},
      {"Table 't' already exists", true, false},
      {"table \"t\" does not exist", false, true},
      {"Table 'db.t' doesn't exist", false, true},
      {"Unknown table 'db.t'", false, true},
      {"no such table: t", false, true},
      {"Cannot drop the table 't', because it does not exist or you do not have permission.", false,
       true},
      {"ORA-00942: table or view does not exist", false, true},
      {"permission denied", false, false},
  };
  // Each text goes through both classifiers, so a substring too broad for its own list would show
  // up as a false match in the other.
  for (const Case& tc : cases) {
    Error e(tc.text);
    EXPECT_EQ(isAlreadyExistsError(&e), tc.exists) << tc.text;
    EXPECT_EQ(isNotFoundError(&e), tc.missing) << tc.text;
  }
  // A null pointer stands for no error, which is neither kind of failure.
  EXPECT_FALSE(isAlreadyExistsError(nullptr));
  EXPECT_FALSE(isNotFoundError(nullptr));
}

// Every statement that reaches the connection, in order.
class RecordingSQLite : public SQLiteAdapter {
 public:
  Result<ExecResult> ExecContext(const QueryContext& ctx, std::string_view sql,
                                 const std::vector<Value>& args) override {
    // Statements are noted before they run, so one that SQLite refuses is recorded as well.
    ran.emplace_back(sql);
    return SQLiteAdapter::ExecContext(ctx, sql, args);
  }
  std::vector<std::string> ran;
};

class SQLiteCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The policy names the temporary directory that holds c.db and is set before the connection is
    // opened.
    db_.SetFilePolicy(AllowedRootsPolicy({dir_.path()}));
    auto ok = db_.Connect(kCtx, dir_.File("c.db"));
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
  }
  // NativeDDL stays unset, so buildCreateScript renders the table from the columns instead of
  // replaying a source text. The script is then the table statement followed by one index
  // statement.
  ObjectSpec Spec() {
    ObjectSpec s;
    s.Name = "orders";
    s.SourceEngine = "sqlite";
    s.SourceName = "orders";
    ColumnSpec id{"id", "bigint", "INTEGER", "sqlite", false, true};
    ColumnSpec c{"customer", "text", "TEXT", "sqlite", true};
    s.Columns = {id, c};
    Index ix;
    ix.Name = "idx_customer";
    ix.Columns = {"customer"};
    s.Indexes = {ix};
    return s;
  }
  // Members are destroyed in reverse order, so db_ goes before the directory its file lies in;
  // swapping the two declarations would turn that round.
  testing::TempDir dir_{"vl-create"};
  RecordingSQLite db_;
};

TEST_F(SQLiteCreate, CreateDropTruncate) {
  ASSERT_TRUE(db_.CreateObject(kCtx, Spec(), false).has_value());
  auto again = db_.CreateObject(kCtx, Spec(), false);
  ASSERT_FALSE(again.has_value());
  // The prefix "create orders: " shows that the table statement itself failed, so this is a plain
  // error and carries no warnings.
  EXPECT_EQ(again.error().message(), "create orders: table \"orders\" already exists");

  // If-not-exists: the table statement passes over the existing table, and the clashing index
  // gets the table's name in front.
  auto exists = db_.CreateObject(kCtx, Spec(), true);
  // The call counts as failed although the table is there, because one renamed index leaves a note
  // and a note is enough for an error.
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error().message(),
            "orders was created, but: index idx_customer was created as orders_idx_customer, "
            "because the target already has an object named idx_customer");

  ASSERT_TRUE(db_.Execute(kCtx, "INSERT INTO orders VALUES (1, 'a'), (2, 'b')").has_value());
  // Clearing the record leaves just the truncate statement for the exact comparison below.
  db_.ran.clear();
  ASSERT_TRUE(db_.TruncateObject(kCtx, "orders").has_value());
  EXPECT_EQ(db_.ran, (std::vector<std::string>{"DELETE FROM \"orders\""}));
  EXPECT_EQ(*db_.RowCount(kCtx, "orders"), 0);

  ASSERT_TRUE(db_.DropObject(kCtx, "orders", false).has_value());
  // The table is already gone here, so the flag alone decides between success and the error
  // checked next.
  EXPECT_TRUE(db_.DropObject(kCtx, "orders", true).has_value());
  auto gone = db_.DropObject(kCtx, "orders", false);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "drop orders: no such table: orders");
  EXPECT_EQ(db_.TruncateObject(kCtx, "orders").error().message(),
            "truncate orders: no such table: orders");
}

TEST_F(SQLiteCreate, FailuresAreBestEffort) {
  ObjectSpec s = Spec();
  Index bad;
  bad.Name = "orders";  // SQLite words this clash as no "already exists"
  bad.Columns = {"customer"};
  s.Indexes.push_back(bad);
  auto r = db_.CreateObject(kCtx, s, false);
  ASSERT_FALSE(r.has_value());
  // The message still names the index orders: without a recognised clash there is no retry under a
  // derived name, and the failure goes straight into the warnings.
  EXPECT_EQ(CreateWarningMessages(r.error()),
            (std::vector<std::string>{
                "index orders could not be created: there is already a table named orders"}));
  // The table and the good index stayed.
  auto ix = db_.Indexes(kCtx, "orders");
  ASSERT_TRUE(ix.has_value());
  ASSERT_EQ(ix->size(), 1u);
  EXPECT_EQ((*ix)[0].Name, "idx_customer");
}

TEST_F(SQLiteCreate, IfNotExistsOnEngineThatRefusesRunsNothingElse) {
  // An engine whose table statement carries no IF NOT EXISTS fails it with "already exists":
  // the existing table is taken as it is and nothing further runs.
  ASSERT_TRUE(db_.Execute(kCtx, "CREATE TABLE [orders] (x int)").has_value());
  db_.ran.clear();
  // SQLite accepts the bracket quoting of SQL Server, so the statement is understood and fails on
  // the existing table, not on its syntax.
  EXPECT_TRUE(createSQLObject(kCtx, db_, "sqlserver", true, quoteIdentMSSQL, Spec()).has_value());
  // A single statement ran, although Spec also describes an index.
  ASSERT_EQ(db_.ran.size(), 1u);
  EXPECT_TRUE(db_.ran[0].starts_with("CREATE TABLE [orders] (")) << db_.ran[0];
}

}  // namespace
}  // namespace vl::dbclient::adapter
