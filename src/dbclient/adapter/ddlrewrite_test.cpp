/*
 * Checks the lexer and each rewriting step on short statements, without a server, mostly through
 * tables that pair an input with its exact result. Describe turns tokens into readable strings and
 * ExpectCovers checks that they leave no gap, which matters because the rewrites cut and join text
 * by token offsets. The later tests build on this: token predicates first, then names and
 * parentheses, then whole CREATE statements. Failing inputs stand beside the good ones, since a
 * false flag, -1 or unchanged text is part of the contract. The tests share no mutable state and
 * can run in any order.
 */
#include "dbclient/adapter/ddlrewrite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vl::dbclient::adapter {
namespace {

// These run lexOptionsFor during static initialisation, before main, so it must not depend on a
// run-time initialised global of another source file.
const lexOptions kPostgres = lexOptionsFor("postgres");
const lexOptions kMySQL = lexOptionsFor("mysql");
const lexOptions kSQLServer = lexOptionsFor("sqlserver");

// Each token as "<kind>:<text>", a quoted word as "Q:<text>=<ident>".
std::vector<std::string> Describe(std::string_view text, lexOptions opts) {
  // Indexed by tokenKind, so the order follows the enum's values 0 to 4; a new kind needs an entry
  // here.
  static constexpr const char* kKinds[] = {"_", "C", "S", "W", "P"};
  std::vector<std::string> out;
  for (const auto& t : lexSQL(text, opts)) {
    std::string span(text.substr(t.start, t.end - t.start));
    // A quoted identifier has the kind tokenWord too, so the flag is tested first; otherwise it
    // would be printed as a plain "W".
    if (t.quoted) {
      out.push_back("Q:" + span + "=" + t.ident);
    } else {
      out.push_back(std::string(kKinds[t.kind]) + ":" + span);
      // Checks the ident rule on the side for each unquoted token: a word repeats its span, any
      // other kind leaves it empty. EXPECT is needed because the function returns a value.
      EXPECT_EQ(t.ident, t.kind == tokenWord ? span : "");
    }
  }
  return out;
}

// The tokens cover the text exactly, in order, none empty.
void ExpectCovers(std::string_view text, lexOptions opts) {
  // The end of the previous token, where the next one has to start. For "a b" it goes 0, 1, 2, 3
  // and ends at the size of the text.
  size_t at = 0;
  for (const auto& t : lexSQL(text, opts)) {
    // A failure leaves this helper but not the calling test, which goes on with its next case.
    ASSERT_EQ(t.start, at) << text;
    ASSERT_GT(t.end, t.start) << text;
    at = t.end;
  }
  // Catches a lexer that stops early. Empty text passes with no tokens, as 0 equals its size.
  EXPECT_EQ(at, text.size()) << text;
}

using Tokens = std::vector<std::string>;

struct LexCase {
  const char* name;
  std::string text;
  lexOptions opts;
  Tokens want;
};

TEST(LexSQL, Cases) {
  const std::vector<LexCase> cases = {
      {"statement with string and line comment",
       "SELECT 'a;b' -- x\nFROM t",
       kPostgres,
       {"W:SELECT", "_: ", "S:'a;b'", "_: ", "C:-- x\n", "W:FROM", "_: ", "W:t"}},
      {"mysql double-quoted string and backslash escape",
       "\"x\" 'it\\'s'",
       kMySQL,
       {"S:\"x\"", "_: ", "S:'it\\'s'"}},
      {"postgres ends the literal after the backslash",
       "'it\\'s'",
       kPostgres,
       {"S:'it\\'", "W:s", "S:'"}},
      {"postgres double quote is an identifier", "\"Order\"", kPostgres, {"Q:\"Order\"=Order"}},
      {"mysql hash comment", "a # c\nb", kMySQL, {"W:a", "_: ", "C:# c\n", "W:b"}},
      {"hash is punctuation elsewhere", "a # c", kPostgres, {"W:a", "_: ", "P:#", "_: ", "W:c"}},
      {"hash inside a word", "a#b", kMySQL, {"W:a#b"}},
      {"sql server brackets", "[order id]", kSQLServer, {"Q:[order id]=order id"}},
      {"brackets are punctuation elsewhere",
       "[order id]",
       kPostgres,
       {"P:[", "W:order", "_: ", "W:id", "P:]"}},
      {"doubled bracket", "[a]]b]", kSQLServer, {"Q:[a]]b]=a]b"}},
      {"doubled inner quote", "\"a\"\"b\"", kPostgres, {"Q:\"a\"\"b\"=a\"b"}},
      {"unterminated identifier runs to the end", "\"ab c", kPostgres, {"Q:\"ab c=ab c"}},
      {"unterminated bracket", "[ab", kSQLServer, {"Q:[ab=ab"}},
      {"back-quote for every engine", "`a``b`", kPostgres, {"Q:`a``b`=a`b"}},
      {"unterminated string", "'abc", kPostgres, {"S:'abc"}},
      {"doubled quote in string", "'it''s'", kPostgres, {"S:'it''s'"}},
      {"trailing backslash in mysql string", "'a\\", kMySQL, {"S:'a\\"}},
      {"number is punctuation", "42", kPostgres, {"P:4", "P:2"}},
      {"dollar quotes are not tokens", "$$it's$$", kPostgres, {"P:$", "P:$", "W:it", "S:'s$$"}},
      {"dollar inside a word", "a$1 $1", kPostgres, {"W:a$1", "_: ", "P:$", "P:1"}},
      {"block comment", "a/* x */b", kPostgres, {"W:a", "C:/* x */", "W:b"}},
      {"block comments do not nest",
       "/* a /* b */ c */",
       kPostgres,
       {"C:/* a /* b */", "_: ", "W:c", "_: ", "P:*", "P:/"}},
      {"unterminated block comment", "a /* x", kPostgres, {"W:a", "_: ", "C:/* x"}},
      {"comment closer needs its own bytes", "/*/", kPostgres, {"C:/*/"}},
      {"line comment at the end", "--x", kPostgres, {"C:--x"}},
      {"single dash", "a-b", kPostgres, {"W:a", "P:-", "W:b"}},
      {"white space run", " \t\r\n\fa", kPostgres, {"_: \t\r\n\f", "W:a"}},
      {"vertical tab is punctuation", "\v", kPostgres, {"P:\v"}},
      {"utf-8 passes as a word", "caf\xc3\xa9 x", kPostgres, {"W:caf\xc3\xa9", "_: ", "W:x"}},
      {"underscore starts a word", "_a1", kPostgres, {"W:_a1"}},
      {"sql server double quote is an identifier",
       "\"a\" 'b'",
       kSQLServer,
       {"Q:\"a\"=a", "_: ", "S:'b'"}},
      {"empty text", "", kPostgres, {}},
  };
  for (const auto& c : cases) {
    // Names the case in failures, also in those raised inside ExpectCovers, whose own messages
    // show just the text.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(c.text, c.opts), c.want);
    // Run apart from the comparison above, because Describe prints spans but not their offsets.
    ExpectCovers(c.text, c.opts);
  }
}

TEST(LexSQL, CoversEveryInputUnderEveryOptionSet) {
  // Mostly openers with no closer, closers with no opener and doubled marks. The text with a NUL
  // byte is given its length, since a plain C string would end at the NUL.
  const std::vector<std::string> texts = {
      "'",      "\"",     "`",    "[",        "-",
      "/",      "/*",     "--",   "#",        "'\\",
      "\"\\\"", "[]]",    "x'",   "\x80\xff", std::string("a\0b", 3),
      "'a''",   "\"\"\"", "/**/", "*/",       "''''",
  };
  // Four switches give 16 combinations, one bit each: 5 is 0101 and turns on doubleQuotedStrings
  // (1) and hashComments (4). With 20 texts that makes 320 runs.
  for (int bits = 0; bits < 16; bits++) {
    lexOptions o{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
    for (const auto& t : texts) ExpectCovers(t, o);
  }
}

TEST(LexSQL, OptionsPerEngine) {
  // The values are positional: doubleQuotedStrings, backslashEscapes, hashComments, bracketIdents.
  // Since all are bool, reordering the struct's members would compile and silently change what
  // these lines check.
  EXPECT_EQ(lexOptionsFor("mysql"), (lexOptions{true, true, true, false}));
  EXPECT_EQ(lexOptionsFor("mariadb"), (lexOptions{true, true, true, false}));
  EXPECT_EQ(lexOptionsFor("sqlserver"), (lexOptions{false, false, false, true}));
  // A name with no SQL dialect, such as "mongo", gets the defaults with every switch off instead
  // of an error.
  for (const char* e : {"postgres", "clickhouse", "oracle", "sqlite", "sqlite3", "mongo"}) {
    EXPECT_EQ(lexOptionsFor(e), lexOptions{}) << e;
  }
}

TEST(UnquoteIdent, Cases) {
  EXPECT_EQ(unquoteIdent("\"a\"\"b\"", '"', '"'), "a\"b");
  // With no closing mark just the opening one comes off, which fits the lexer's rule that an
  // unterminated identifier runs to the end.
  EXPECT_EQ(unquoteIdent("\"ab", '"', '"'), "ab");
  // A single mark is an opener with an empty name, not an opener and a closer at once.
  EXPECT_EQ(unquoteIdent("\"", '"', '"'), "");
  EXPECT_EQ(unquoteIdent("[a]]b]", '[', ']'), "a]b");
  // Text that does not begin with the opening mark comes back as it is.
  EXPECT_EQ(unquoteIdent("plain", '"', '"'), "plain");
}

TEST(TokenFunctions, MatchRules) {
  // The tokens by index: 0 src, 2 "SRC", 4 the dot, 6 the comment with its line feed, 8 the
  // parenthesis, 10 the last word; the odd ones are white space. The indexes below depend on this
  // layout.
  std::string text = "src \"SRC\" . -- c\n ( Straße";
  auto t = lexSQL(text, kPostgres);
  EXPECT_EQ(nextSignificant(t, 0), 0);
  EXPECT_EQ(nextSignificant(t, 1), 2);
  // From 5 it passes white space, the comment and white space again to reach the parenthesis at 8.
  EXPECT_EQ(nextSignificant(t, 5), 8);
  // An index past the end is allowed and gives -1, so a caller may step on from the last token
  // without a check.
  EXPECT_EQ(nextSignificant(t, 100), -1);
  EXPECT_TRUE(isWord(t[0], "SRC"));
  EXPECT_FALSE(isWord(t[2], "SRC"));  // quoted
  EXPECT_TRUE(isPunct(text, t[4], '.'));
  EXPECT_FALSE(isPunct(text, t[4], '('));
  EXPECT_TRUE(identMatches(t[0], "Src"));
  EXPECT_TRUE(identMatches(t[2], "SRC"));
  // Quoting makes the comparison exact: "SRC" matches SRC above but not src.
  EXPECT_FALSE(identMatches(t[2], "src"));
  // The bytes would agree, but punctuation is never a name.
  EXPECT_FALSE(identMatches(t[4], "."));
  // Simple case folding: letter for letter, so ß never matches SS.
  EXPECT_TRUE(identMatches(t.back(), "STRAßE"));
  EXPECT_FALSE(identMatches(t.back(), "STRASSE"));
}

struct RewriteCase {
  const char* engine;
  std::string text;
  const char* from;
  const char* to;
  std::string want;
};

TEST(RewriteSchemaQualifier, Cases) {
  // A qualifier needs its dot directly after it, so "src . orders" stays. In a.src.orders the word
  // follows a dot and is no qualifier, while in src.a.id just the first part changes. "src.1"
  // stays because a digit lexes as punctuation, not as a name. A quote inside the new name is
  // doubled: d"q becomes "d""q". Equal, empty or unsupported arguments return the text untouched,
  // so src.t does not even gain quotes.
  const std::vector<RewriteCase> cases = {
      {"postgres", "SELECT * FROM src.orders", "src", "dst", "SELECT * FROM \"dst\".orders"},
      {"postgres", "\"src\".orders", "src", "dst", "\"dst\".orders"},
      {"postgres", "SRC.*", "src", "dst", "\"dst\".*"},
      {"postgres", "\"SRC\".orders", "src", "dst", "\"SRC\".orders"},
      {"postgres", "src . orders", "src", "dst", "src . orders"},
      {"postgres", "a.src.orders", "src", "dst", "a.src.orders"},
      {"postgres", "'src.orders' -- src.orders\n/* src.x */", "src", "dst",
       "'src.orders' -- src.orders\n/* src.x */"},
      {"postgres", "src.a JOIN src.b ON src.a.id = 1", "src", "dst",
       "\"dst\".a JOIN \"dst\".b ON \"dst\".a.id = 1"},
      {"postgres", "src.", "src", "dst", "src."},
      {"postgres", "src.1", "src", "dst", "src.1"},
      {"postgres", "src.\"T\"", "src", "d\"q", "\"d\"\"q\".\"T\""},
      {"mysql", "`src`.`t`, \"src.t\"", "src", "dst", "`dst`.`t`, \"src.t\""},
      {"mariadb", "src.t # src.t\n", "src", "dst", "`dst`.t # src.t\n"},
      {"sqlserver", "[src].[t] src.t", "src", "dst", "[dst].[t] [dst].t"},
      {"postgres", "src.t", "src", "src", "src.t"},
      {"postgres", "src.t", "", "dst", "src.t"},
      {"postgres", "src.t", "src", "", "src.t"},
      {"mongo", "src.t", "src", "dst", "src.t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RewriteSchemaQualifier(c.engine, c.text, c.from, c.to), c.want)
        << c.engine << ": " << c.text;
  }
}

TEST(CreateIndexHeader, Rewrites) {
  // X and Y stand in for quoted names and show that the texts go in as given. Everything around
  // the two names keeps its bytes: "t(a)" without a space becomes "Y(a)", and a leading comment
  // stays. "public . t" is replaced as one name, spaces included.
  struct {
    const char* engine;
    std::string stmt;
    bool ok;
    std::string want;
  } cases[] = {
      {"postgres", "CREATE UNIQUE INDEX IF NOT EXISTS s.ix ON ONLY s.t USING btree (a)", true,
       "CREATE UNIQUE INDEX IF NOT EXISTS X ON ONLY Y USING btree (a)"},
      {"postgres", "CREATE INDEX ON t (a)", false, ""},
      {"postgres", "create index concurrently \"Ix\" on public . t (a)", true,
       "create index concurrently X on Y (a)"},
      {"sqlserver", "CREATE NONCLUSTERED COLUMNSTORE INDEX [i x] ON [dbo].[t] ([a])", true,
       "CREATE NONCLUSTERED COLUMNSTORE INDEX X ON Y ([a])"},
      {"mysql", "CREATE FULLTEXT INDEX `ft` ON `db`.`t` (`body`)", true,
       "CREATE FULLTEXT INDEX X ON Y (`body`)"},
      {"postgres", "  /* c */ CREATE INDEX i ON t(a)", true, "  /* c */ CREATE INDEX X ON Y(a)"},
      {"postgres", "CREATE INDEX IF EXISTS i ON t (a)", false, ""},
      {"postgres", "CREATE TABLE t (a int)", false, ""},
      {"postgres", "CREATE INDEX i ON", false, ""},
      {"postgres", "CREATE INDEX s. ON t (a)", false, ""},
      {"postgres", "CREATE \"UNIQUE\" INDEX i ON t (a)", false, ""},
      {"postgres", "", false, ""},
  };
  for (const auto& c : cases) {
    auto [text, ok] = rewriteCreateIndexHeader(c.engine, c.stmt, "X", "Y");
    EXPECT_EQ(ok, c.ok) << c.stmt;
    // A refused statement gives empty text along with the false flag, not the input.
    EXPECT_EQ(text, c.want) << c.stmt;
  }
  // The tail function receives everything after the table name with its leading space, here "
  // (a)"; that is why the result has a space before the parenthesis.
  auto [tailed, ok] = rewriteCreateIndexHeader(
      "postgres", "CREATE INDEX i ON s.t (a)", "\"d\".\"i\"", "\"d\".\"t\"",
      [](std::string_view rest) { return std::string(rest) + " WHERE x"; });
  EXPECT_TRUE(ok);
  EXPECT_EQ(tailed, "CREATE INDEX \"d\".\"i\" ON \"d\".\"t\" (a) WHERE x");
}

TEST(CreateIndexName, Cases) {
  // The name comes back without quotes but in its exact case, so it has to be quoted again before
  // it goes into a statement.
  EXPECT_EQ(createIndexName("postgres", "CREATE INDEX \"Ix\" ON t (a)"),
            (std::pair<std::string, bool>{"Ix", true}));
  EXPECT_EQ(createIndexName("postgres", "CREATE UNIQUE INDEX IF NOT EXISTS s.ix ON t (a)"),
            (std::pair<std::string, bool>{"ix", true}));
  EXPECT_EQ(createIndexName("sqlserver", "CREATE INDEX [dbo].[my ix] ON t (a)"),
            (std::pair<std::string, bool>{"my ix", true}));
  // PostgreSQL accepts an index without a name and picks one itself, so the text has none to
  // return; ON must not be taken for it.
  EXPECT_EQ(createIndexName("postgres", "CREATE INDEX ON t (a)"),
            (std::pair<std::string, bool>{"", false}));
}

TEST(DottedName, Spans) {
  std::string text = "a . /* c */ \"b\" x";
  auto t = lexSQL(text, kPostgres);
  DottedName d = dottedName(text, t, 0);
  EXPECT_TRUE(d.ok);
  // The span ends at the closing quote of "b"; the space after it stays outside, so replacing the
  // span keeps the gap before the next word.
  EXPECT_EQ(text.substr(d.start, d.end - d.start), "a . /* c */ \"b\"");
  EXPECT_EQ(text.substr(t[d.next].start, 1), "x");
  // Accepts -1 so that a result of nextSignificant can be passed straight in.
  EXPECT_EQ(dottedName(text, t, -1).ok, false);
  EXPECT_EQ(dottedName(text, t, 1).ok, false);  // white space
  std::string end = "a.b";
  auto te = lexSQL(end, kPostgres);
  DottedName de = dottedName(end, te, 0);
  EXPECT_TRUE(de.ok);
  EXPECT_EQ(de.end, 3u);
  // The name ends the text: this is still a success, and -1 says that nothing significant follows.
  EXPECT_EQ(de.next, -1);
  // A dot with no name after it makes the whole name invalid; it is not shortened to "a".
  std::string bad = "a.(";
  EXPECT_FALSE(dottedName(bad, lexSQL(bad, kPostgres), 0).ok);
}

TEST(Parens, MatchingAndItems) {
  // Holds the two commas that must not split: one inside the nested call and one inside the
  // string.
  std::string text = "(a, f(b, c), 'x,y')";
  auto t = lexSQL(text, kPostgres);
  int close = matchingParen(text, t, 0);
  ASSERT_EQ(close, static_cast<int>(t.size()) - 1);
  std::vector<std::string> items;
  for (auto [s, e] : topLevelItems(text, t, 0, close)) items.push_back(text.substr(s, e - s));
  // The leading spaces belong to the spans, so the caller trims where it needs to.
  EXPECT_EQ(items, (std::vector<std::string>{"a", " f(b, c)", " 'x,y'"}));
  std::string empty = "()";
  auto te = lexSQL(empty, kPostgres);
  // The single empty item is the span from 1 to 1, between the two parentheses.
  EXPECT_EQ(topLevelItems(empty, te, 0, 1), (std::vector<std::pair<size_t, size_t>>{{1, 1}}));
  std::string open = "(a";
  EXPECT_EQ(matchingParen(open, lexSQL(open, kPostgres), 0), -1);
  EXPECT_EQ(matchingParen(open, lexSQL(open, kPostgres), -1), -1);
  // The text has two tokens, so 5 is out of range as a closing index and gives no items instead of
  // a read past the vector.
  EXPECT_TRUE(topLevelItems(open, lexSQL(open, kPostgres), 0, 5).empty());
}

TEST(CreateTable, SpanAndHeader) {
  // The name column is the exact source span, quotes and schema included. The refused statements
  // lack a column list, never close it, or are not a CREATE TABLE of the accepted shape.
  struct {
    const char* engine;
    std::string stmt;
    bool ok;
    std::string name;
  } cases[] = {
      {"postgres", "CREATE TABLE s.t (a int)", true, "s.t"},
      {"postgres", "CREATE GLOBAL TEMPORARY TABLE IF NOT EXISTS \"T\" (a int)", true, "\"T\""},
      {"postgres", "create unlogged table t(a int, b text)", true, "t"},
      {"mysql", "CREATE TABLE `d`.`t` (`a` int) ENGINE=InnoDB", true, "`d`.`t`"},
      {"sqlserver", "CREATE TABLE [dbo].[t] ([a] int)", true, "[dbo].[t]"},
      {"postgres", "CREATE TABLE t AS SELECT 1", false, ""},
      {"postgres", "CREATE TABLE t", false, ""},
      {"postgres", "CREATE TABLE t (a int", false, ""},
      {"postgres", "CREATE VIEW v AS SELECT 1", false, ""},
      {"postgres", "CREATE TABLE IF EXISTS t (a int)", false, ""},
  };
  for (const auto& c : cases) {
    TableSpan span = createTableSpan(c.engine, c.stmt);
    EXPECT_EQ(span.ok, c.ok) << c.stmt;
    if (!span.ok) {
      // The header rewrite has to refuse what the span refuses. The loop then moves on, because a
      // failed span cannot be relied on for indexes: open and close start out as -1.
      EXPECT_EQ(rewriteCreateTableHeader(c.engine, c.stmt, "N").second, false);
      continue;
    }
    EXPECT_EQ(c.stmt.substr(span.nameStart, span.nameEnd - span.nameStart), c.name);
    // The token offsets refer to the statement they were lexed from, so the same text must be
    // passed along with them.
    EXPECT_TRUE(isPunct(c.stmt, span.tokens[span.open], '('));
    EXPECT_TRUE(isPunct(c.stmt, span.tokens[span.close], ')'));
  }
  EXPECT_EQ(rewriteCreateTableHeader("postgres", "CREATE TABLE s.t (a int)", "\"d\".\"n\""),
            (std::pair<std::string, bool>{"CREATE TABLE \"d\".\"n\" (a int)", true}));
  // The tail function gets " (a int);" and drops its last byte, which removes the semicolon.
  EXPECT_EQ(rewriteCreateTableHeader(
                "postgres", "CREATE TABLE t (a int);", "n",
                [](std::string_view rest) { return std::string(rest.substr(0, rest.size() - 1)); }),
            (std::pair<std::string, bool>{"CREATE TABLE n (a int)", true}));
}

TEST(StripForeignKeyItems, Cases) {
  // Exactly one comma has to go with each removed item. When the last item goes, the comma before
  // it goes too and the line feed before the parenthesis stays. When a middle one goes, "id int,
  // FOREIGN KEY ..., p int" becomes "id int, p int". Text after the body, such as ENGINE=InnoDB,
  // is kept.
  struct {
    const char* engine;
    std::string stmt;
    bool ok;
    int removed;
    std::string want;
  } cases[] = {
      {"postgres",
       "CREATE TABLE t (\n  id int,\n  p int,\n  CONSTRAINT fk FOREIGN KEY (p) REFERENCES p(id)\n)",
       true, 1, "CREATE TABLE t (\n  id int,\n  p int\n)"},
      {"postgres", "CREATE TABLE t (id int, FOREIGN KEY (p) REFERENCES p(id), p int)", true, 1,
       "CREATE TABLE t (id int, p int)"},
      {"mysql",
       "CREATE TABLE `t` (\n  `id` int,\n  KEY `k` (`p`),\n  CONSTRAINT `fk` FOREIGN KEY (`p`) "
       "REFERENCES `p` (`id`) ON DELETE CASCADE\n) ENGINE=InnoDB",
       true, 1, "CREATE TABLE `t` (\n  `id` int,\n  KEY `k` (`p`)\n) ENGINE=InnoDB"},
      {"postgres", "CREATE TABLE t (id int, note text DEFAULT 'FOREIGN KEY')", true, 0,
       "CREATE TABLE t (id int, note text DEFAULT 'FOREIGN KEY')"},
      {"postgres", "CREATE TABLE t (\"FOREIGN\" int, foreign_key int)", true, 0,
       "CREATE TABLE t (\"FOREIGN\" int, foreign_key int)"},
      {"postgres", "CREATE TABLE t (FOREIGN KEY (a) REFERENCES p(id))", false, 0, ""},
      {"postgres", "CREATE TABLE t AS SELECT 1", false, 0, ""},
  };
  for (const auto& c : cases) {
    StrippedTable s = stripForeignKeyItems(c.engine, c.stmt);
    EXPECT_EQ(s.ok, c.ok) << c.stmt;
    // A count of 0 has two meanings: with ok set the table has no foreign keys and its text is
    // unchanged; without ok the text is empty.
    EXPECT_EQ(s.removed, c.removed) << c.stmt;
    EXPECT_EQ(s.text, c.want) << c.stmt;
  }
}

TEST(IsForeignKeyItem, Cases) {
  EXPECT_TRUE(isForeignKeyItem("postgres", " CONSTRAINT fk FOREIGN KEY (a) REFERENCES p(id)"));
  // Comments may stand before and between the two keywords, and case does not matter.
  EXPECT_TRUE(isForeignKeyItem("postgres", "/* c */ foreign /* d */ key (a) REFERENCES p"));
  EXPECT_TRUE(isForeignKeyItem("mysql", "CONSTRAINT `fk` FOREIGN KEY (`a`) REFERENCES `p`"));
  // This item and the next end where a constraint name or body should follow, so the search for
  // the next token finds none and the answer is no.
  EXPECT_FALSE(isForeignKeyItem("postgres", "CONSTRAINT"));
  EXPECT_FALSE(isForeignKeyItem("postgres", "CONSTRAINT fk"));
  EXPECT_FALSE(isForeignKeyItem("postgres", "CONSTRAINT fk CHECK (a > 0)"));
  // Quoted, FOREIGN is a column name and KEY its type.
  EXPECT_FALSE(isForeignKeyItem("postgres", "\"FOREIGN\" KEY"));
  // The first keyword alone is not enough; KEY has to follow.
  EXPECT_FALSE(isForeignKeyItem("postgres", "FOREIGN"));
  EXPECT_FALSE(isForeignKeyItem("postgres", "  "));
}

TEST(IndexDefinitionParts, Cases) {
  // Key items keep their sort order, collation and prefix length, and the comma rule ignores
  // nested parentheses. INCLUDE and WITH clauses appear in neither result. The WHERE text loses
  // trailing white space and semicolons, so "(c IS NOT NULL) ;;" gives "(c IS NOT NULL)". A list
  // with an empty item, as in "( , )", is refused.
  struct {
    const char* engine;
    std::string stmt;
    bool ok;
    std::vector<std::string> items;
    std::string where;
  } cases[] = {
      {"postgres",
       "CREATE INDEX i ON t USING gin (lower(a), b DESC) WHERE b > 0;",
       true,
       {"lower(a)", "b DESC"},
       "b > 0"},
      {"postgres",
       "CREATE UNIQUE INDEX i ON ONLY public.t USING btree (a) INCLUDE (c) WITH (fillfactor=70) "
       "WHERE (c IS NOT NULL) ;;",
       true,
       {"a"},
       "(c IS NOT NULL)"},
      {"sqlite",
       "CREATE INDEX \"i\" ON \"t\" (\"a\" COLLATE NOCASE, b)",
       true,
       {"\"a\" COLLATE NOCASE", "b"},
       ""},
      {"mysql", "CREATE INDEX `i` ON `t` (`a`(10), `b` DESC)", true, {"`a`(10)", "`b` DESC"}, ""},
      {"postgres", "CREATE INDEX i ON t ( , )", false, {}, ""},
      {"postgres", "CREATE INDEX i ON t USING", false, {}, ""},
      {"postgres", "CREATE INDEX i ON t (a", false, {}, ""},
      {"postgres", "CREATE INDEX ON t (a)", false, {}, ""},
  };
  for (const auto& c : cases) {
    IndexParts p = IndexDefinitionParts(c.engine, c.stmt);
    EXPECT_EQ(p.ok, c.ok) << c.stmt;
    EXPECT_EQ(p.items, c.items) << c.stmt;
    EXPECT_EQ(p.where, c.where) << c.stmt;
  }
}

TEST(StripSortOrder, Cases) {
  // Words come off from the end: "b DESC NULLS LAST" loses LAST, NULLS and DESC and leaves b. A
  // lone "desc" stays, since it is then the column itself. A quoted "DESC" is a name and ends the
  // stripping, as does the collation name "C". White space and comments at the ends go too.
  struct {
    const char* engine;
    const char* item;
    const char* want;
  } cases[] = {
      {"postgres", "b DESC NULLS LAST", "b"},
      {"postgres", "desc", "desc"},
      {"postgres", " lower(a) asc -- c", "lower(a)"},
      {"postgres", "\"DESC\"", "\"DESC\""},
      {"postgres", "a \"DESC\"", "a \"DESC\""},
      {"postgres", "a NULLS FIRST", "a"},
      {"postgres", "a COLLATE \"C\" DESC", "a COLLATE \"C\""},
      {"postgres", "", ""},
      {"postgres", "  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stripSortOrder(c.engine, c.item), c.want) << c.item;
}

TEST(DerivedObjectName, Cases) {
  // Just the last part of a dotted table name is used, so sales.orders contributes orders.
  EXPECT_EQ(derivedObjectName("sales.orders", "idx_customer", 1, 63), "orders_idx_customer");
  EXPECT_EQ(derivedObjectName("sales.orders", "idx_customer", 2, 63), "orders_idx_customer_2");
  // Attempts below 2 add no number, and a limit of 0 means no limit.
  EXPECT_EQ(derivedObjectName("orders", "x", 0, 0), "orders_x");
  // The dot is inside the quotes and does not split the name, and the quotes themselves are kept.
  // A negative limit does not cut either.
  EXPECT_EQ(derivedObjectName("\"s.t\"", "x", 1, -1), "\"s.t\"_x");
  // A 40-byte candidate cut to 30: 21 bytes of it, "_" and the FNV-1a hash in hexadecimal.
  const std::string table = "customer_addresses";
  const std::string name = "idx_customer_address_x";  // 18 + 1 + 21 = 40 bytes
  std::string got = derivedObjectName(table, name, 1, 30);
  // Fatal, because the lines below take the name apart and rely on its length.
  ASSERT_EQ(got.size(), 30u);
  // The suffix takes 9 bytes, "_" and 8 hexadecimal digits, so a limit of 30 leaves 30 - 9 = 21
  // bytes of the readable name.
  EXPECT_EQ(got.substr(0, 21), (table + "_" + name).substr(0, 21));
  // Pins the full result, so a change to the hash or to what is fed into it shows up here; the
  // derived names would change with it.
  EXPECT_EQ(got, "customer_addresses_id_16fc0057");
  // Exactly at the limit stays whole; small limits keep at least one byte.
  EXPECT_EQ(derivedObjectName("t", "abc", 1, 5), "t_abc");
  // Below 10 the limit cannot be met: one byte of the name and the 9-byte suffix make 10, the
  // shortest cut name.
  EXPECT_EQ(derivedObjectName("t", "abcd", 1, 3).size(), 10u);
  // At 10 the same shape fits exactly.
  EXPECT_EQ(derivedObjectName("t", "abcdefghijk", 1, 10).size(), 10u);
}

TEST(SQLStringLiteral, Cases) {
  // Quotes are doubled for each engine, backslashes just for mysql and mariadb, where a backslash
  // escapes: a\'b becomes 'a\\''b'. SQL Server gets the N prefix, which makes the literal Unicode;
  // without it characters outside the database's code page would be lost. A NUL byte is dropped,
  // so the three bytes a, NUL, b give 'ab'.
  struct {
    const char* engine;
    std::string text;
    std::string want;
  } cases[] = {
      {"postgres", "it's", "'it''s'"},
      {"sqlserver", "it's", "N'it''s'"},
      {"mysql", "a\\'b", "'a\\\\''b'"},
      {"mariadb", "a\\b", "'a\\\\b'"},
      {"postgres", "a\\b", "'a\\b'"},
      {"sqlite3", std::string("a\0b", 3), "'ab'"},
      {"oracle", "", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(sqlStringLiteral(c.engine, c.text), c.want) << c.engine;
}

}  // namespace
}  // namespace vl::dbclient::adapter
