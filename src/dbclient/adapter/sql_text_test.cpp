/*
 * Checks the SQL text helpers as pure functions, with no server: script splitting, comment
 * stripping, column naming, DDL labels, identifier quoting, engine lookup, bind limits and the row
 * limit carried by a context. Most tests walk a local table of inputs and exact expected outputs,
 * so spaces and line feeds in the expected text count. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbclient/adapter/row_limit.h"
#include "dbclient/adapter/sql_quote.h"
#include "dbclient/adapter/sql_script.h"

namespace vl::dbclient::adapter {
namespace {

using Strings = std::vector<std::string>;

TEST(SplitSQLStatements, Cases) {
  struct Case {
    std::string script;
    Strings want;
  };
  // The tag in "$body$" matters: the "$$" inside that block does not end it, so "still;" stays in
  // the statement. "$1" opens no block, so the ";" after it splits. An unclosed quote keeps the
  // rest as one statement, while an unclosed block comment drops the rest and leaves "select 1"
  // after trimming.
  for (const Case& c : std::vector<Case>{
           {"select 1; select 2", {"select 1", "select 2"}},
           {"  select 1 ;\n", {"select 1"}},
           {";; ;\n", {}},
           {"", {}},
           {"insert into t values (1); select * from t",
            {"insert into t values (1)", "select * from t"}},
           {"select 'a;b'; select \"c;d\"; select `e;f`; select [g;h]",
            {"select 'a;b'", "select \"c;d\"", "select `e;f`", "select [g;h]"}},
           {"select 'it''s; fine'; select 2", {"select 'it''s; fine'", "select 2"}},
           {"create function f() returns int as $$ begin return 1; end $$ language sql; select 1",
            {"create function f() returns int as $$ begin return 1; end $$ language sql",
             "select 1"}},
           {"do $body$ select 1; $$ still; $body$; select 2",
            {"do $body$ select 1; $$ still; $body$", "select 2"}},
           {"select $1; select 2", {"select $1", "select 2"}},
           {"select 1 -- one; two\n; select 2 # three; four\n", {"select 1", "select 2"}},
           {"-- only a comment;\n# and another;", {}},
           {"/*! 40101 SET NAMES utf8; */; /*+ hint; */ select 1; /* gone; */ select 2",
            {"/*! 40101 SET NAMES utf8; */", "/*+ hint; */ select 1", "select 2"}},
           // A dropped comment leaves space behind, so the words around it stay apart.
           {"select a/*x*/from t", {"select a from t"}},
           {"select a--x\nfrom t", {"select a\nfrom t"}},
           {"select 'abc; select 2", {"select 'abc; select 2"}},
           {"select 1 /* never closed; select 2", {"select 1"}},
       }) {
    // A failed expectation prints its script and the loop goes on, so one run reports every broken
    // row.
    EXPECT_EQ(SplitSQLStatements(c.script), c.want) << c.script;
  }
}

TEST(StripQueryComments, Cases) {
  // Fields follow the parameter order of stripQueryComments. The two strings and two flags would
  // swap without a compile error, so keep new rows in this order.
  struct Case {
    std::string text, marker;
    bool block;
    std::string quotes;
    bool needs_space;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"select 1 -- x", "", false, "", false, "select 1 -- x"},
           {"select 1", "--", true, "", false, "select 1"},
           {"db.x.find() // note\nnext", "//", true, "", false, "db.x.find() \nnext"},
           {"a /* b */ c", "//", true, "", false, "a   c"},
           {"a /* b */ c", "//", false, "", false, "a /* b */ c"},
           {"'// not' x // y", "//", false, "", false, "'// not' x "},
           {"a /* never", "", true, "", false, "a "},
           {"\"a\\\"//b\" c", "//", false, "", false, "\"a\\\"//b\" c"},
           {"a#b # c", "#", false, "", true, "a#b "},
           {"#c\nx", "#", false, "", true, "\nx"},
           {"a#b", "#", false, "", false, "a"},
           {"`//` // x", "//", false, "`", false, "`//` "},
           {"'a // b'", "//", false, "`", false, "'a "},
           {"x = '/* keep */' /* drop */", "", true, "", false, "x = '/* keep */'  "},
       }) {
    EXPECT_EQ(stripQueryComments(c.text, c.marker, c.block, c.quotes, c.needs_space), c.want)
        << c.text;
  }
}

TEST(DedupeColumns, Cases) {
  struct Case {
    Strings in, want;
  };
  // Names are settled from left to right. In {"a", "a", "a_2"} the second "a" takes "a_2" first,
  // so the real "a_2" becomes "a_2_2". In {"id", "id", "id_3", "id"} the last one counts on from
  // 2, finds 3 taken and gets 4. A blank's number is its position, not a count of blanks, and that
  // name too gets a suffix when taken.
  for (const Case& c : std::vector<Case>{
           {{}, {}},
           {{"a", "b"}, {"a", "b"}},
           {{"a", "a", "a"}, {"a", "a_2", "a_3"}},
           {{"", "x", ""}, {"column_1", "x", "column_3"}},
           {{"a", "a_2", "a"}, {"a", "a_2", "a_3"}},
           {{"a", "a", "a_2"}, {"a", "a_2", "a_2_2"}},
           {{"id", "id", "id_3", "id"}, {"id", "id_2", "id_3", "id_4"}},
           {{"column_2", ""}, {"column_2", "column_2_2"}},
       }) {
    EXPECT_EQ(DedupeColumns(c.in), c.want);
  }
}

TEST(DDLStatement, Cases) {
  struct Case {
    std::string stmt, want;
  };
  // The label is upper-cased and runs through modifiers such as UNIQUE or OR REPLACE to the object
  // kind, never into the name: "truncate t" gives just "TRUNCATE". Keywords match as whole words,
  // so "createx" is no DDL.
  for (const Case& c : std::vector<Case>{
           {"CREATE TABLE t (x int)", "CREATE TABLE"},
           {"create table t (x int)", "CREATE TABLE"},
           {"  -- c\n/* b */ ( create index i on t(x)", "CREATE INDEX"},
           {"create unique index i on t(x)", "CREATE UNIQUE INDEX"},
           {"CREATE OR REPLACE VIEW v AS SELECT 1", "CREATE OR REPLACE VIEW"},
           {"create temp table x(a)", "CREATE TEMP TABLE"},
           {"drop index if exists i", "DROP INDEX"},
           {"ALTER TABLE t ADD COLUMN c int", "ALTER TABLE"},
           {"truncate t", "TRUNCATE"},
           {"TRUNCATE TABLE t", "TRUNCATE TABLE"},
           {"grant select on t to u", "GRANT"},
           {"revoke all on t from u", "REVOKE"},
           {"comment on table t is 'x'", "COMMENT"},
           {"create", "CREATE"},
           {"select 1", ""},
           {"insert into t values (1)", ""},
           {"createx table t", ""},
           {"", ""},
           {"/* only a comment", ""},
       }) {
    EXPECT_EQ(ddlStatement(c.stmt), c.want) << c.stmt;
  }
}

TEST(Quoters, KeepTheNameAndDoubleOnlyTheClosingMark) {
  struct Case {
    QuoteFunc quote;
    std::string in, want;
  };
  // An opening mark is left alone: "a]b[" in MSSQL style doubles only the "]". ClickHouse also
  // doubles a backslash, which is an escape inside its backticks and would otherwise swallow the
  // closing one; MySQL backticks take it literally.
  for (const Case& c : std::vector<Case>{
           {quoteIdentANSI, "t", "\"t\""},
           {quoteIdentANSI, "a\"b", "\"a\"\"b\""},
           {quoteIdentANSI, "a\nDROP TABLE victim; --", "\"a\nDROP TABLE victim; --\""},
           {quoteIdentANSI, "a\r\nb`]", "\"a\r\nb`]\""},
           {quoteIdentANSI, " .hidden. ", "\" .hidden. \""},
           {quoteIdentANSI, "", "\"\""},
           {quoteIdentMySQL, "a`b\"", "`a``b\"`"},
           {quoteIdentMySQL, "x\ny", "`x\ny`"},
           {quoteIdentMSSQL, "a]b[", "[a]]b[]"},
           {quoteIdentMSSQL, "x\ny", "[x\ny]"},
           {quoteIdentClickHouse, "a\\", "`a\\\\`"},
           {quoteIdentClickHouse, "a`b", "`a``b`"},
           {quoteIdentMySQL, "a\\", "`a\\`"},
       }) {
    EXPECT_EQ(c.quote(c.in), c.want) << c.in;
  }
}

TEST(CheckIdentText, RefusesOnlyANul) {
  EXPECT_TRUE(checkIdentText("a\nDROP TABLE victim; --"));
  EXPECT_TRUE(checkIdentText(" .hidden. "));
  // The explicit length keeps the NUL in the string; built from the bare literal it would end at
  // "a" and be accepted.
  auto nul = checkIdentText(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "invalid identifier \"a\\x00b\"");
}

TEST(QuoteForEngine, ByEngineName) {
  struct Case {
    std::string engine;
    QuoteFunc want;
  };
  // Compares function pointers, so a row checks which quoter is chosen, not what it writes. An
  // unknown engine, or one in another letter case, gives null, which callers must test before
  // calling.
  for (const Case& c : std::vector<Case>{
           {"mysql", quoteIdentMySQL},
           {"mariadb", quoteIdentMySQL},
           {"clickhouse", quoteIdentClickHouse},
           {"postgres", quoteIdentANSI},
           {"oracle", quoteIdentANSI},
           {"sqlite", quoteIdentANSI},
           {"sqlite3", quoteIdentANSI},
           {"sqlserver", quoteIdentMSSQL},
           {"mongo", nullptr},
           {"redis", nullptr},
           {"MySQL", nullptr},
           {"", nullptr},
       }) {
    EXPECT_EQ(QuoteForEngine(c.engine), c.want) << c.engine;
  }
  EXPECT_EQ(normaliseEngine("mariadb"), "mysql");
  EXPECT_EQ(normaliseEngine("sqlite3"), "sqlite");
  EXPECT_EQ(normaliseEngine("postgres"), "postgres");
  EXPECT_EQ(normaliseEngine("MariaDB"), "MariaDB");  // names are not case-folded
  EXPECT_FALSE(SupportsMultiRowInsert("oracle"));
  EXPECT_TRUE(SupportsMultiRowInsert("mariadb"));
  EXPECT_TRUE(SupportsMultiRowInsert("sqlite3"));
}

TEST(SplitQualifiedName, Cases) {
  struct Case {
    std::string name;
    QualifiedName want;
  };
  // A name splits only at a single dot with text on both sides and no quote mark or bracket
  // anywhere. Otherwise the whole text becomes the table name with an empty schema, so "a.b.c" is
  // not guessed at.
  for (const Case& c : std::vector<Case>{
           {"s.t", {"s", "t"}},
           {"t", {"", "t"}},
           {".t", {"", ".t"}},
           {"s.", {"", "s."}},
           {"a.b.c", {"", "a.b.c"}},
           {"\"s\".t", {"", "\"s\".t"}},
           {"`s`.t", {"", "`s`.t"}},
           {"[s].t", {"", "[s].t"}},
           {"s.t]", {"", "s.t]"}},
           {"", {"", ""}},
       }) {
    EXPECT_EQ(splitQualifiedName(c.name), c.want) << c.name;
  }
}

TEST(QualifyIdent, QuotesNonEmptyPartsAndJoinsThem) {
  EXPECT_EQ(qualifyIdent(quoteIdentANSI, {"", "t"}), "\"t\"");
  EXPECT_EQ(qualifyIdent(quoteIdentANSI, {"s", "t"}), "\"s\".\"t\"");
  // An empty part is skipped here together with its dot, whereas quoteList below keeps an empty
  // name as an empty quoted entry, so its list stays as long as its input.
  EXPECT_EQ(qualifyIdent(quoteIdentMSSQL, {"db", "", "t"}), "[db].[t]");
  EXPECT_EQ(qualifyIdent(quoteIdentANSI, {}), "");
  EXPECT_EQ(quoteList(quoteIdentMySQL, {"a", "", "b`"}), "`a`, ``, `b```");
  EXPECT_EQ(quoteList(quoteIdentMySQL, {}), "");
}

TEST(Placeholders, AndBindLimits) {
  EXPECT_EQ(placeholderQuestion(7), "?");
  EXPECT_EQ(placeholderDollar(1), "$1");
  EXPECT_EQ(placeholderDollar(12), "$12");
  EXPECT_EQ(placeholderAtP(3), "@p3");
  // The limit counts bound values, not rows: at 65535, rows of three columns fit 21845 to a
  // statement.
  EXPECT_EQ(bindParamLimit("postgres"), 65535);
  EXPECT_EQ(bindParamLimit("sqlite"), 32766);
  EXPECT_EQ(bindParamLimit("sqlserver"), 2098);
  EXPECT_EQ(bindParamLimit("oracle"), 2000);
  EXPECT_EQ(noSuchObject("nope").message(), "no such table or view: \"nope\"");
}

TEST(RowLimit, HeldToTheCap) {
  EXPECT_EQ(RowLimit(vl::Context::Background()), 5000);
  struct Case {
    int limit, want;
  };
  // Zero and negative limits mean the full cap, not zero rows, and 9000 is cut to 5000.
  for (const Case& c :
       std::vector<Case>{{0, 5000}, {-3, 5000}, {1, 1}, {10, 10}, {5000, 5000}, {9000, 5000}}) {
    EXPECT_EQ(RowLimit(WithRowLimit(vl::Context::Background(), c.limit)), c.want) << c.limit;
  }
  // The limit travels with the context's cancellation.
  auto [ctx, cancel] = vl::Context::WithCancel(vl::Context::Background());
  QueryContext q = WithRowLimit(ctx, 10);
  // Cancelling after `q` is made shows that it follows its parent's cancellation instead of
  // copying the state at that moment; the limit stays readable afterwards.
  cancel();
  EXPECT_TRUE(q.Done());
  EXPECT_EQ(RowLimit(q), 10);
}

}  // namespace
}  // namespace vl::dbclient::adapter
