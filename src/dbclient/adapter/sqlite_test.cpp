/*
 * Runs the SQLite adapter against real database files in a temporary folder. Fixtures are written
 * by Exec on a connection of its own or through the adapter; the adapter's answers are then
 * checked directly, or Column0 reads the file back so that a result does not rest on the adapter's
 * own reading. SQLiteTest holds the folder and context and hands out adapters whose policy admits
 * that folder. The policy has to be set before Connect, since an adapter without one refuses every
 * file. Optional abilities are reached through As or through free functions such as ColumnsOf.
 */
#include "dbclient/adapter/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/testing/temp_dir.h"
#include "dbclient/adapter/file_policy.h"
#include "dbclient/adapter/registry.h"
#include "dbclient/adapter/row_edit.h"

namespace vl::dbclient::adapter {
namespace {

using namespace std::chrono_literals;

// Fixture files are made and read with libsqlite3 itself, not through the adapter under test.
void Exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // The message belongs to SQLite, so it is copied before it is freed. The assertion waits until
  // the handle is closed, because a failing ASSERT returns at once and would skip the close.
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// The first column of every row, as text ("NULL" for null).
std::vector<std::string> Column0(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  // Opening read-only keeps this check from creating a missing file. A failed open can still leave
  // a handle behind, so it is closed on that path too.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {"<cannot open>"};
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      // The returned pointer is good only until the next step or finalize, so the text is copied
      // into the vector right away.
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      out.emplace_back(t ? t : "NULL");
    }
  } else {
    // A statement that does not compile becomes an entry such as "<no such table: t>", so the
    // caller's comparison fails and prints the reason.
    out.push_back(std::string("<") + sqlite3_errmsg(db) + ">");
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// One schema with the forms that are easy to misread: a foreign key on a column and one on the
// table, the latter naming no parent column; a unique, a partial and an expression index; a view;
// and a table name holding quotes. The inserts leave 2 authors and 3 books.
const char* kLibrary = R"sql(
CREATE TABLE authors (id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'anon', email TEXT);
CREATE TABLE books (
  id INTEGER PRIMARY KEY,
  author_id INTEGER REFERENCES authors(id) ON DELETE CASCADE,
  editor INTEGER,
  title TEXT,
  price REAL,
  FOREIGN KEY (editor) REFERENCES authors ON UPDATE SET NULL
);
CREATE UNIQUE INDEX books_title ON books(title);
CREATE INDEX books_cheap ON books(price) WHERE price < 10;
CREATE INDEX authors_email ON authors(lower(email) DESC, "name");
CREATE VIEW cheap AS SELECT * FROM books WHERE price < 10;
CREATE TABLE "odd ""name""" (x);
INSERT INTO authors(name, email) VALUES ('a', 'A@x'), ('b', 'b@x');
INSERT INTO books(author_id, title, price) VALUES (1, 't1', 5), (1, 't2', 15), (2, 't3', 7);
)sql";

// Googletest builds a new fixture object for each test, so no database file or policy carries over
// from one test to the next.
class SQLiteTest : public ::testing::Test {
 protected:
  // An unconnected adapter that may open the files under the test's folder, as the service's
  // policy would let it.
  std::unique_ptr<Adapter> New() {
    auto a = Get("sqlite");
    EXPECT_TRUE(a);
    // The first dereference opens the Result and the second the owning pointer. This runs before
    // any Connect, because the policy is what decides whether the file may be opened.
    As<FilePolicyTaker>(**a).SetFilePolicy(AllowedRootsPolicy({dir_.path()}));
    return std::move(*a);
  }
  // A connected adapter on `file` under the allowed folder.
  std::unique_ptr<Adapter> Open(const std::string& file = "db.sqlite") {
    auto a = New();
    // Several tests call this with no file in the folder yet, so Connect is expected to create the
    // database as well as open an existing one.
    auto ok = a->Connect(ctx_, dir_.File(file));
    EXPECT_TRUE(ok) << ok.error().message();
    return a;
  }
  template <class Ability>
  Ability& As(Adapter& a) {
    // Adapter and the abilities are separate bases of the concrete class, so getting from one to
    // the other is a sideways cast, which static_cast cannot do.
    auto* x = dynamic_cast<Ability*>(&a);
    EXPECT_NE(x, nullptr);
    return *x;
  }

  testing::TempDir dir_{"vl-sqlite"};
  QueryContext ctx_ = vl::Context::Background();
};

TEST_F(SQLiteTest, ListsObjectsColumnsIndexesForeignKeysAndDDL) {
  Exec(dir_.File("db.sqlite"), kLibrary);
  auto a = Open();

  auto objs = ObjectsOf(ctx_, *a);
  ASSERT_TRUE(objs) << objs.error().message();
  // The third value is the row count: 2 authors, 3 books, 0 for the empty table, and -1 for the
  // view, whose rows are not counted.
  EXPECT_EQ(*objs, (std::vector<Object>{{"authors", "table", 2, ""},
                                        {"books", "table", 3, ""},
                                        {"cheap", "view", -1, ""},
                                        {"odd \"name\"", "table", 0, ""}}));
  auto tables = a->Tables(ctx_);
  ASSERT_TRUE(tables);
  EXPECT_EQ(*tables, (std::vector<std::string>{"authors", "books", "odd \"name\""}));
  EXPECT_EQ(*a->Databases(ctx_), std::vector<std::string>{"main"});

  auto cols = ColumnsOf(ctx_, *a, "authors");
  ASSERT_TRUE(cols) << cols.error().message();
  // The two flags are nullable and primary key. The id is reported as nullable because its
  // declaration has no NOT NULL, and the default keeps its SQL quotes, so it is an expression and
  // not the bare text.
  EXPECT_EQ(*cols, (std::vector<Column>{{"id", "INTEGER", true, true},
                                        {"name", "TEXT", false, false, "'anon'"},
                                        {"email", "TEXT", true, false}}));
  // Schema-qualified names and views are described too.
  auto view_cols = ColumnsOf(ctx_, *a, "main.cheap");
  ASSERT_TRUE(view_cols) << view_cols.error().message();
  // The view selects every column of books: id, author_id, editor, title and price.
  EXPECT_EQ(view_cols->size(), 5u);

  auto bix = IndexesOf(ctx_, *a, "books");
  ASSERT_TRUE(bix) << bix.error().message();
  // Only the two created indexes appear, since an INTEGER PRIMARY KEY is the rowid itself and has
  // no index. They come by name, so books_cheap precedes books_title although it was created
  // second.
  ASSERT_EQ(bix->size(), 2u);
  EXPECT_EQ((*bix)[0].Name, "books_cheap");
  EXPECT_EQ((*bix)[0].Columns, std::vector<std::string>{"price"});
  EXPECT_FALSE((*bix)[0].Unique);
  EXPECT_EQ((*bix)[0].Where, "price < 10");
  EXPECT_EQ((*bix)[0].Definition, "CREATE INDEX books_cheap ON books(price) WHERE price < 10");
  EXPECT_EQ((*bix)[1].Name, "books_title");
  EXPECT_TRUE((*bix)[1].Unique);
  EXPECT_EQ((*bix)[1].Where, "");

  auto aix = IndexesOf(ctx_, *a, "authors");
  ASSERT_TRUE(aix);
  ASSERT_EQ(aix->size(), 1u);
  // Columns and Expressions run in parallel. Part 0 is an expression, so Columns holds a
  // placeholder and Expressions the text without its DESC; part 1 is a plain column, so its
  // expression is empty.
  EXPECT_EQ((*aix)[0].Columns, (std::vector<std::string>{"(expression)", "name"}));
  EXPECT_EQ((*aix)[0].Expressions, (std::vector<std::string>{"lower(email)", ""}));
  EXPECT_TRUE((*aix)[0].IsExpressionPart(0));
  EXPECT_FALSE((*aix)[0].IsExpressionPart(1));

  auto fks = ForeignKeysOf(ctx_, *a, "books");
  ASSERT_TRUE(fks) << fks.error().message();
  // Sorting by column makes the comparison independent of the order in which SQLite lists the
  // keys.
  std::sort(fks->begin(), fks->end(),
            [](const ForeignKey& x, const ForeignKey& y) { return x.Columns < y.Columns; });
  // The last two values are the delete and update actions, with NO ACTION where the schema names
  // none. The editor key gives no parent column, so "id" has to be found from the primary key of
  // authors.
  EXPECT_EQ(*fks, (std::vector<ForeignKey>{
                      {"", {"author_id"}, "", "authors", {"id"}, "CASCADE", "NO ACTION"},
                      {"", {"editor"}, "", "authors", {"id"}, "NO ACTION", "SET NULL"}}));
  auto none = ForeignKeysOf(ctx_, *a, "authors");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto ddl = DDLOf(ctx_, *a, "authors");
  ASSERT_TRUE(ddl);
  // The text comes back as SQLite stores it, without the semicolon that ended the statement in the
  // script.
  EXPECT_EQ(*ddl,
            "CREATE TABLE authors (id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'anon', "
            "email TEXT)");
  EXPECT_EQ(*DDLOf(ctx_, *a, "cheap"), "CREATE VIEW cheap AS SELECT * FROM books WHERE price < 10");

  auto& counter = As<RowCounter>(*a);
  EXPECT_EQ(*counter.RowCount(ctx_, "books"), 3);
  EXPECT_EQ(*counter.RowCount(ctx_, "odd \"name\""), 0);

  for (auto r : {ColumnsOf(ctx_, *a, "nope").error(), DDLOf(ctx_, *a, "nope").error()}) {
    EXPECT_EQ(r.message(), "no such table or view: \"nope\"");
  }
}

TEST_F(SQLiteTest, PreviewTakesHundredByDefaultAndAtMostAThousand) {
  // The table gets 1500 rows, more than the upper bound, so the request for 5000 is stopped by the
  // bound of 1000 and not by the end of the table.
  Exec(dir_.File("db.sqlite"),
       "CREATE TABLE n (x INTEGER);"
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 1500) "
       "INSERT INTO n SELECT x FROM c;");
  auto a = Open();
  auto& p = As<Previewer>(*a);
  struct Case {
    int limit;
    size_t want;
  };
  for (const Case& c : std::vector<Case>{{0, 100}, {-1, 100}, {7, 7}, {5000, 1000}}) {
    auto r = p.Preview(ctx_, "n", c.limit);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Rows.size(), c.want) << c.limit;
    EXPECT_EQ(r->Columns, std::vector<std::string>{"x"});
  }
  EXPECT_FALSE(p.Preview(ctx_, "nope", 10));
}

TEST_F(SQLiteTest, ReadingStopsAtTheRowLimit) {
  auto a = Open();
  const std::string million =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 1000000) "
      "SELECT x FROM c";
  // The rows count up from 1, so the last value being 10 shows that the first ten were kept in
  // order.
  auto r = a->Execute(WithRowLimit(ctx_, 10), million);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Rows.size(), 10u);
  EXPECT_TRUE(r->Truncated);
  EXPECT_EQ(r->Rows.back().at("x"), Value(10));
  // Exactly the limit is not truncated; no limit means the cap.
  auto exact = a->Execute(WithRowLimit(ctx_, 3), "SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->Rows.size(), 3u);
  EXPECT_FALSE(exact->Truncated);
  auto capped = a->Execute(ctx_, million);
  ASSERT_TRUE(capped);
  // Without a limit in the context the read still stops, here at 5000 rows.
  EXPECT_EQ(capped->Rows.size(), 5000u);
  EXPECT_TRUE(capped->Truncated);
}

TEST_F(SQLiteTest, ARunawayQueryEndsWithTheContextsError) {
  auto a = Open();
  // The recursion has no LIMIT and the count gives its single row only at the end, so a check made
  // between rows would never run. Only an interruption inside the statement can end it.
  const std::string forever =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  {
    auto [ctx, cancel] = vl::Context::WithTimeout(vl::Context::Background(), 200ms);
    auto r = a->Execute(ctx, forever);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(vl::Context::DeadlineExceeded())) << r.error().message();
  }
  {
    auto [ctx, cancel] = vl::Context::WithCancel(vl::Context::Background());
    // The context is cancelled before the call, so even a trivial statement that would finish at
    // once must report the cancellation.
    cancel();
    auto r = a->Execute(ctx, "SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(vl::Context::Canceled())) << r.error().message();
  }
  // The connection is usable afterwards.
  auto r = a->Execute(ctx_, "SELECT 2 AS two");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Rows.at(0).at("two"), Value(2));
}

TEST_F(SQLiteTest, ValuesKeepTheirKindsAndRepeatedNamesAreKept) {
  auto a = Open();
  // The first number is 2^53 + 1, which a double cannot hold: a detour through floating point
  // would give 9007199254740992. The second is the lowest 64-bit integer.
  auto r = a->Execute(ctx_,
                      "SELECT 9007199254740993 AS big, -9223372036854775808 AS low, 1.5 AS r, "
                      "'h\xC3\xA9llo' AS t, x'00ff' AS b, NULL AS n");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Rows.size(), 1u);
  const Row& row = r->Rows[0];
  EXPECT_EQ(row.at("big"), Value(int64_t{9007199254740993}));
  EXPECT_EQ(row.at("low"), Value(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ(row.at("r"), Value(1.5));
  EXPECT_EQ(row.at("t"), Value("h\xC3\xA9llo"));
  // The length is given because the first byte is zero; built from a plain C string, the expected
  // value would be empty.
  EXPECT_EQ(row.at("b"), Value(Bytes{std::string("\x00\xff", 2)}));
  EXPECT_TRUE(row.at("n").is_null());
  EXPECT_EQ(r->Columns, (std::vector<std::string>{"big", "low", "r", "t", "b", "n"}));

  // A row is keyed by column name, so without the added suffix the second "a" would collide with
  // the first and one value would be lost.
  auto dup = a->Execute(ctx_, "SELECT 1 AS a, 2 AS a");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->Columns, (std::vector<std::string>{"a", "a_2"}));
  EXPECT_EQ(dup->Rows.at(0), (Row{{"a", Value(1)}, {"a_2", Value(2)}}));
}

TEST_F(SQLiteTest, StatementsRunInOrderAndTheLastWithRowsAnswers) {
  auto a = Open();
  struct Case {
    std::string text;
    size_t rows;
    std::string message;
  };
  // The cases share table t and depend on their order. In the third, the last SELECT sees 1, 2 and
  // 3 and returns the two above 1, and the UPDATE after it does not displace that answer. The
  // fifth removes 3, so the final DELETE reports 2 rows.
  for (const Case& c : std::vector<Case>{
           {"CREATE TABLE t (x)", 0, "CREATE TABLE completed"},
           {"INSERT INTO t VALUES (1), (2)", 0, "2 rows affected"},
           {"SELECT x FROM t; INSERT INTO t VALUES (3); SELECT x FROM t WHERE x > 1; "
            "UPDATE t SET x = x",
            2, ""},
           {"-- nothing but a comment", 0, ""},
           {"DELETE FROM t WHERE x = 3; CREATE INDEX t_x ON t(x)", 0, "CREATE INDEX completed"},
           {"DELETE FROM t", 0, "2 rows affected"},
       }) {
    auto r = a->Execute(ctx_, c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->Rows.size(), c.rows) << c.text;
    EXPECT_EQ(r->Message, c.message) << c.text;
  }
  // The length of 18 counts 9 characters, the NUL and 8 more. Without it the string would end at
  // the NUL and the second statement would never reach the adapter.
  auto nul = a->Execute(ctx_, std::string("SELECT 1;\0SELECT 2", 18));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "the query text holds a NUL byte");
  // A failing statement stops the text; what ran before it stays done.
  auto r =
      a->Execute(ctx_, "INSERT INTO t VALUES (9); SELECT nope FROM t; INSERT INTO t VALUES (8)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no such column: nope");
  // The last case above emptied t, so a lone 9 shows that the insert before the failure was kept
  // and the one after it never ran.
  EXPECT_EQ(Column0(dir_.File("db.sqlite"), "SELECT x FROM t"), std::vector<std::string>{"9"});
}

TEST_F(SQLiteTest, GridEditsBindValuesAndQuoteNames) {
  const std::string file = dir_.File("db.sqlite");
  Exec(file,
       "CREATE TABLE \"a\"\"b\" (id INTEGER PRIMARY KEY, v TEXT, k TEXT);"
       "INSERT INTO \"a\"\"b\" VALUES (1, 'one', 'x'), (2, 'two', NULL);"
       "CREATE TABLE t (x);");
  auto a = Open();
  const std::string evil = "'); DROP TABLE t;--";
  // Each edit gives the operation, the table, the key that finds the row and the values to write.
  // The delete's key includes a NULL, which an ordinary "=" comparison would never match.
  std::vector<RowEdit> edits = {
      {"insert", "a\"b", {}, {{"id", Value(3)}, {"v", Value(evil)}}},
      {"update", "a\"b", {{"id", Value(1)}}, {{"v", Value(evil)}}},
      {"delete", "main.a\"b", {{"id", Value(2)}, {"k", Value()}}, {}},
  };
  // "main.a\"b" holds a quote, so it stays one table name rather than schema and table.
  edits[2].Table = "a\"b";
  auto n = ApplyRowEditsOf(ctx_, *a, edits);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3);
  // The hostile text is stored unchanged in both the updated and the inserted row, and row 2 is
  // gone, so the NULL in its key did match.
  EXPECT_EQ(Column0(file, "SELECT id || ':' || v FROM \"a\"\"b\" ORDER BY id"),
            (std::vector<std::string>{"1:" + evil, "3:" + evil}));
  // A count of 0 instead of an error entry shows that table t still exists, so the embedded DROP
  // was treated as data.
  EXPECT_EQ(Column0(file, "SELECT count(*) FROM t"), std::vector<std::string>{"0"});

  // Schema-qualified names reach the schema's table.
  auto q = ApplyRowEditsOf(ctx_, *a, {{"insert", "main.t", {}, {{"x", Value(1)}}}});
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(Column0(file, "SELECT x FROM t"), std::vector<std::string>{"1"});
}

TEST_F(SQLiteTest, OneStaleKeyChangesNothing) {
  const std::string file = dir_.File("db.sqlite");
  Exec(file, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'a');");
  auto a = Open();
  // The first two edits are valid by themselves and the third names a row that does not exist, so
  // the batch fails only after changes have been made that must be undone.
  auto n = ApplyRowEditsOf(ctx_, *a,
                           {{"insert", "t", {}, {{"id", Value(2)}, {"v", Value("b")}}},
                            {"update", "t", {{"id", Value(1)}}, {{"v", Value("changed")}}},
                            {"delete", "t", {{"id", Value(99)}}, {}}});
  ASSERT_FALSE(n);
  // Callers can recognise the case by the error's identity, while the message adds which edit
  // failed, counted from 1.
  EXPECT_TRUE(n.error().Is(errRowNoLongerMatches()));
  EXPECT_EQ(n.error().message(),
            "edit 3 (delete on t matched 0 rows): row no longer matches - it may have been "
            "changed or deleted since it was read");
  EXPECT_EQ(Column0(file, "SELECT id || v FROM t ORDER BY id"), std::vector<std::string>{"1a"});
  // A failing edit rolls back as well, and the connection takes the next batch.
  auto bad = ApplyRowEditsOf(
      ctx_, *a,
      {{"insert", "t", {}, {{"id", Value(5)}}}, {"insert", "t", {}, {{"nope", Value(1)}}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "edit 2 (insert on t): table t has no column named nope");
  auto ok = ApplyRowEditsOf(ctx_, *a, {{"update", "t", {{"id", Value(1)}}, {{"v", Value("z")}}}});
  ASSERT_TRUE(ok) << ok.error().message();
  // The single row shows that the insert of id 5 from the failed batch was rolled back too, and
  // that the later update was committed.
  EXPECT_EQ(Column0(file, "SELECT id || v FROM t ORDER BY id"), std::vector<std::string>{"1z"});
}

TEST_F(SQLiteTest, ExecContextRunsOneBoundStatement) {
  auto a = Open();
  auto& ex = As<execer>(*a);
  ASSERT_TRUE(ex.ExecContext(ctx_, "CREATE TABLE t (a, b, c, d)", {}));
  // The columns have no declared type, so SQLite converts nothing and typeof shows how each
  // argument was bound. The unsigned maximum does not fit a signed 64-bit integer and goes in as
  // text; true becomes integer 1, and 12.5 a real. The closing semicolon does not count as a
  // second statement.
  auto r = ex.ExecContext(ctx_, "INSERT INTO t VALUES (?, ?, ?, ?);",
                          {Value(uint64_t{18446744073709551615u}), Value(true),
                           Value(JSONNumber{"12.5"}), Value(RawJSON{"{\"a\":1}"})});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->RowsAffected, 1);
  EXPECT_EQ(Column0(dir_.File("db.sqlite"),
                    "SELECT typeof(a) || a || typeof(b) || b || typeof(c) || c || d FROM t"),
            std::vector<std::string>{"text18446744073709551615integer1real12.5{\"a\":1}"});
  auto two = ex.ExecContext(ctx_, "DELETE FROM t; DROP TABLE t", {});
  ASSERT_FALSE(two);
  // The row is still there, so the text with two statements was refused before its DELETE took
  // effect.
  EXPECT_EQ(Column0(dir_.File("db.sqlite"), "SELECT count(*) FROM t"),
            std::vector<std::string>{"1"});
}

TEST_F(SQLiteTest, FilesOutsideTheAllowedFoldersAreRefused) {
  testing::TempDir outside("vl-sqlite-out");
  // The target is a valid database, so a refusal cannot be mistaken for a missing or damaged file.
  Exec(outside.File("secret.db"), "CREATE TABLE s (x); INSERT INTO s VALUES ('hidden');");
  ASSERT_EQ(::symlink(outside.File("secret.db").c_str(), dir_.File("link.db").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), dir_.File("dirlink").c_str()), 0);
  ASSERT_TRUE(MkdirAll(dir_.File("sub")));
  // With the folders at /tmp/a and /tmp/b this turns /tmp/a into /tmp/a/../b/secret.db, which
  // begins with the allowed folder but ends outside it. The variant through sub climbs two levels
  // instead of one.
  const std::string up = "/../" + BaseName(outside.path()) + "/secret.db";
  // The list covers direct paths, a scheme prefix, a link as the file itself, a link as a parent
  // folder and climbing with "..", with both existing and new files among them.
  for (const std::string& conn : std::vector<std::string>{
           outside.File("secret.db"),
           outside.File("new.db"),
           "sqlite://" + outside.File("secret.db"),
           dir_.File("link.db"),
           dir_.File("dirlink/secret.db"),
           dir_.File("dirlink/new.db"),
           dir_.path() + up,
           dir_.File("sub") + "/.." + up,
       }) {
    auto a = New();
    auto r = a->Connect(ctx_, conn);
    ASSERT_FALSE(r) << conn;
    EXPECT_NE(r.error().message().find("is outside the allowed folders"), std::string::npos)
        << conn << ": " << r.error().message();
  }
  // The refusal has to come before SQLite opens the file, as opening would have created it.
  EXPECT_FALSE(FileExists(outside.File("new.db")));

  // An adapter given no policy opens nothing.
  auto a = Get("sqlite");
  EXPECT_FALSE((*a)->Connect(ctx_, dir_.File("db.sqlite")));
  EXPECT_FALSE(FileExists(dir_.File("db.sqlite")));
}

TEST_F(SQLiteTest, EachAdapterFollowsItsOwnPolicy) {
  testing::TempDir other("vl-sqlite-own");
  Exec(other.File("own.db"), "CREATE TABLE o (x); INSERT INTO o VALUES ('mine');");
  Exec(dir_.File("shared.db"), "CREATE TABLE s (x);");
  auto a = New();
  auto& taker = As<FilePolicyTaker>(*a);
  taker.SetFilePolicy(AllowedRootsPolicy({other.path()}));
  // The fixture's policy allowed dir_ only; the one given last allows `other` only.
  ASSERT_TRUE(a->Connect(ctx_, other.File("own.db")));
  // The folder the fixture allowed at first is now refused, so a new policy replaces the earlier
  // one instead of adding to it, and ATTACH follows the same policy as Connect.
  auto attach = a->Execute(ctx_, "ATTACH '" + dir_.File("shared.db") + "' AS s");
  ASSERT_FALSE(attach);
  EXPECT_NE(attach.error().message().find("is outside the allowed folders"), std::string::npos);
  auto refused = New();
  // An empty policy given later also takes back what was allowed before; it does not fall back to
  // the previous one.
  As<FilePolicyTaker>(*refused).SetFilePolicy({});
  EXPECT_FALSE(refused->Connect(ctx_, dir_.File("shared.db")));
}

TEST_F(SQLiteTest, AttachVacuumIntoAndExtensionsStayInside) {
  testing::TempDir outside("vl-sqlite-out");
  Exec(outside.File("secret.db"), "CREATE TABLE s (x); INSERT INTO s VALUES ('hidden');");
  Exec(dir_.File("other.db"), "CREATE TABLE o (x); INSERT INTO o VALUES ('ok');");
  auto a = Open();
  ASSERT_TRUE(a->Execute(ctx_, "CREATE TABLE t (x); INSERT INTO t VALUES (1)"));
  const std::string secret = outside.File("secret.db");
  ASSERT_EQ(::symlink(secret.c_str(), dir_.File("link.db").c_str()), 0);
  const std::string outside_msg = " is outside the allowed folders";
  struct Refusal {
    std::string query, error;
  };
  // Whole messages are compared, so each case must fail for its own reason. The name built with ||
  // has no literal value when the statement is compiled, so there is no path to check and it is
  // refused outright.
  for (const Refusal& c : std::vector<Refusal>{
           {"ATTACH '" + secret + "' AS s", "not authorized: " + Quote(secret) + outside_msg},
           {"ATTACH DATABASE '" + outside.File("new.db") + "' AS s",
            "not authorized: " + Quote(outside.File("new.db")) + outside_msg},
           // A link inside is judged by where it leads.
           {"ATTACH '" + dir_.File("link.db") + "' AS s",
            "not authorized: " + Quote(secret) + outside_msg},
           {"ATTACH 'file:" + secret + "?mode=ro' AS s",
            "not authorized: file: names cannot be attached"},
           {"ATTACH '" + outside.path() + "/' || 'secret.db' AS s",
            "not authorized: the file to attach must be written as a literal name"},
           // SQLite reports VACUUM INTO as an attach of its file, refused when it runs.
           {"VACUUM INTO '" + outside.File("copy.db") + "'",
            "authorization denied: " + Quote(outside.File("copy.db")) + outside_msg},
           {"SELECT load_extension('" + outside.File("ext.so") + "')", "not authorized"},
       }) {
    auto r = a->Execute(ctx_, c.query);
    ASSERT_FALSE(r) << c.query;
    EXPECT_EQ(r.error().message(), c.error) << c.query;
  }
  // A refusal that came too late could leave an empty file behind, so the absence of both targets
  // is checked as well.
  EXPECT_FALSE(FileExists(outside.File("copy.db")));
  EXPECT_FALSE(FileExists(outside.File("new.db")));

  // Inside the allowed folder both work.
  auto at = a->Execute(ctx_, "ATTACH '" + dir_.File("other.db") + "' AS o; SELECT x FROM o.o");
  ASSERT_TRUE(at) << at.error().message();
  EXPECT_EQ(at->Rows.at(0).at("x"), Value("ok"));
  auto vac = a->Execute(ctx_, "VACUUM main INTO '" + dir_.File("copy.db") + "'");
  ASSERT_TRUE(vac) << vac.error().message();
  EXPECT_EQ(Column0(dir_.File("copy.db"), "SELECT x FROM t"), std::vector<std::string>{"1"});
}

TEST_F(SQLiteTest, ExecuteReadOnlyOnlyReads) {
  const std::string file = dir_.File("db.sqlite");
  Exec(file, "CREATE TABLE t (x); INSERT INTO t VALUES (1);");
  Exec(dir_.File("other.db"), "CREATE TABLE o (x);");
  auto a = Open();
  // The attached file lies inside the allowed folder, so that refusal comes from the read-only
  // rule and not from the file policy. A write after a harmless SELECT or behind a WITH clause is
  // caught too, as each statement is judged by what it does.
  for (const std::string& q : std::vector<std::string>{
           "INSERT INTO t VALUES (2)",
           "CREATE TABLE u (x)",
           "PRAGMA query_only=0",
           "PRAGMA query_only = OFF",
           "ATTACH '" + dir_.File("other.db") + "' AS o",
           "DELETE FROM t",
           "SELECT 1; DROP TABLE t",
           "WITH d AS (SELECT 1) UPDATE t SET x = 5",
       }) {
    auto r = ExecuteReadOnlyOf(ctx_, *a, q);
    ASSERT_FALSE(r) << q;
    EXPECT_EQ(r.error().message(), "not authorized: this call may only read") << q;
  }
  // Joining the values checks rows and contents at once: an insert would give "1,2" and the update
  // "5".
  EXPECT_EQ(Column0(file, "SELECT group_concat(x) FROM t"), std::vector<std::string>{"1"});
  EXPECT_EQ(Column0(file, "SELECT count(*) FROM sqlite_schema"), std::vector<std::string>{"1"});
  for (const std::string& q : std::vector<std::string>{
           "SELECT x FROM t",
           "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c LIMIT 3) "
           "SELECT n FROM c",
           "PRAGMA table_info(t)",
           "PRAGMA user_version",
       }) {
    auto r = ExecuteReadOnlyOf(ctx_, *a, q);
    EXPECT_TRUE(r) << q << ": " << r.error().message();
  }
  // Writing works again outside the read-only call.
  EXPECT_TRUE(a->Execute(ctx_, "INSERT INTO t VALUES (2)"));
}

TEST_F(SQLiteTest, ConnectionStrings) {
  struct Case {
    std::string conn, want;  // want empty: refused
  };
  for (const Case& c : std::vector<Case>{
           {"/srv/a.db", "/srv/a.db"},
           {"  /srv/a.db ", "/srv/a.db"},
           {"sqlite:///srv/a.db", "/srv/a.db"},
           {"SQLite3:///srv/a.db", "/srv/a.db"},
           {"file:/srv/a.db", "/srv/a.db"},
           {"file:///srv/a.db", "/srv/a.db"},
           {"data/a.db", "data/a.db"},
           {"file:a.db?vfs=unix-none", ""},
           {"file://host/a.db", ""},
           {"sqlite:///a.db?mode=memory", ""},
           {"", ""},
           {"sqlite://", ""},
       }) {
    auto r = ParseSQLiteConnString(c.conn);
    if (c.want.empty()) {
      EXPECT_FALSE(r) << c.conn;
    } else {
      ASSERT_TRUE(r) << c.conn << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
  // A file that is not a database fails at Connect.
  ASSERT_TRUE(WriteFile(dir_.File("notes.txt"), "this is not a database, just some text"));
  auto a = New();
  // SQLite opens a file without looking at its content and notices a wrong header only on the
  // first read, so Connect must read from the database to fail here.
  auto r = a->Connect(ctx_, dir_.File("notes.txt"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("file is not a database"), std::string::npos)
      << r.error().message();
  // After the failed Connect the adapter counts as not connected, so later calls get a plain error
  // and not a half-open handle.
  EXPECT_EQ(a->Tables(ctx_).error().message(), "not connected");
}

}  // namespace
}  // namespace vl::dbclient::adapter
