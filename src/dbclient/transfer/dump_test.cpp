// The dump writers, literals, the JSON Lines and SQL readers, the CSV reader and the archive
// names, over in-memory ends.
#include "dbclient/transfer/dump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/strings.h"
#include "dbclient/adapter/sql_script.h"
#include "dbclient/transfer/archive.h"
#include "dbclient/transfer/restore.h"

namespace vl::dbclient::transfer {
namespace {

using adapter::Bytes;
using adapter::Row;
using adapter::Value;

// Keeps all it is given in memory. With failAfter set, a write that would take the total past the
// limit is refused whole, so out never holds part of a write: at failAfter = 10, 8 bytes pass and
// 3 more fail, since 11 > 10.
class stringWriter : public ByteWriter {
 public:
  Result<size_t> Write(std::string_view d) override {
    if (failAfter >= 0 && static_cast<int64_t>(out.size() + d.size()) > failAfter) {
      return Fail("disk full");
    }
    out.append(d);
    return d.size();
  }
  std::string out;
  // Negative means no limit; 0 would refuse any write that is not empty.
  int64_t failAfter = -1;
};

// An in-memory source: tables with specs and rows, and schema objects.
class memSource : public Source, public SchemaObjectSource {
 public:
  std::string engine = "postgres";
  std::string database = "shop";
  // Objects walks this list and not the maps, which would sort by name, so tables are exported in
  // the order the test added them.
  std::vector<std::string> order;
  std::map<std::string, ObjectSpec> specs;
  std::map<std::string, RowBatch> rows;
  std::vector<adapter::SchemaObject> schemaObjects;
  // StreamRows hands over one batch of this table and then fails, so part of it has already
  // reached the dump.
  std::string failRowsOf;

  // Gives each column the type "text" and makes it nullable, whatever the rows hold; a test that
  // needs another type changes specs afterwards. Names must differ: a second add of the same name
  // would list it twice in order but replace its spec and rows.
  void add(const std::string& name, std::vector<std::string> cols, std::vector<Row> data) {
    order.push_back(name);
    ObjectSpec s;
    s.Name = name;
    s.Kind = "table";
    for (const auto& c : cols) {
      adapter::ColumnSpec col;
      col.Name = c;
      col.Type = "text";
      col.Nullable = true;
      s.Columns.push_back(col);
    }
    specs[name] = s;
    rows[name] = RowBatch{cols, std::move(data)};
  }
  std::string Database() const override { return database; }
  std::string Engine() const override { return engine; }
  Result<std::vector<adapter::Object>> Objects(const Context&) override {
    std::vector<adapter::Object> out;
    for (const auto& n : order) out.push_back(adapter::Object{n, "table", -1, ""});
    return out;
  }
  Result<ObjectSpec> Spec(const Context&, std::string_view name) override {
    auto it = specs.find(std::string(name));
    if (it == specs.end()) return Fail("no such table");
    return it->second;
  }
  // Cuts the stored rows into batches of batchSize, the last one shorter: 250 rows by 100 give
  // 100, 100 and 50. batchSize must be positive, as the loop advances by it.
  Result<void> StreamRows(const Context&, std::string_view name, int batchSize,
                          const adapter::BatchFunc& fn) override {
    // operator[] makes an empty entry for an unknown name, so such a table streams no rows instead
    // of failing.
    const RowBatch& all = rows[std::string(name)];
    for (size_t i = 0; i < all.Rows.size(); i += static_cast<size_t>(batchSize)) {
      RowBatch b{all.Columns, {}};
      for (size_t k = i; k < std::min(all.Rows.size(), i + batchSize); ++k) {
        b.Rows.push_back(all.Rows[k]);
      }
      // An error from the callback ends the stream at once and goes back unchanged, which is how a
      // failing destination stops the export.
      if (auto r = fn(b); !r) return r;
      // Checked after the batch is delivered, so the failure falls in the middle of a table. A
      // table without rows never gets here and cannot fail.
      if (name == failRowsOf) return Fail("connection lost");
    }
    return Ok();
  }
  Result<std::vector<adapter::SchemaObject>> SchemaObjects(const Context&,
                                                           std::string_view) override {
    return schemaObjects;
  }
};

// A target that records what reaches it.
class recordingTarget : public Target {
 public:
  std::string engine = "sqlite";
  std::vector<std::string> statements;
  std::map<std::string, std::vector<Row>> inserted;
  // Filled by CreateObject and checked by InsertRows. Tests that import without structure put the
  // name in by hand.
  std::set<std::string> tables;
  // Text that makes a statement fail when it occurs anywhere in it; empty turns this off, as an
  // empty text would be found in any statement.
  std::string failStatementWith;
  Result<void> CreateObject(const Context&, const ObjectSpec& spec, bool) override {
    tables.insert(spec.Name);
    return Ok();
  }
  std::string Database() const override { return ""; }
  Result<void> DropObject(const Context&, std::string_view, bool) override { return Ok(); }
  std::string Engine() const override { return engine; }
  Result<void> ExecuteStatement(const Context&, std::string_view sql) override {
    // Recorded before the failure check, so statements also lists the ones that failed.
    statements.emplace_back(sql);
    if (!failStatementWith.empty() && sql.find(failStatementWith) != std::string_view::npos) {
      return Fail("syntax error");
    }
    return Ok();
  }
  Result<int64_t> InsertRows(const Context&, std::string_view name, const RowBatch& b) override {
    // Rows for a table nobody created are an error, so a passing import proves that the structure
    // came before the data.
    if (!tables.contains(std::string(name))) return Fail("no such table: " + std::string(name));
    auto& v = inserted[std::string(name)];
    v.insert(v.end(), b.Rows.begin(), b.Rows.end());
    return static_cast<int64_t>(b.Rows.size());
  }
  Result<std::vector<adapter::Object>> Objects(const Context&) override {
    std::vector<adapter::Object> out;
    for (const auto& t : tables) out.push_back(adapter::Object{t, "table", -1, ""});
    return out;
  }
  bool ReadOnly() const override { return false; }
  // Describes any name, known or not, as one text column "note". The CSV tests depend on it: a
  // field under "note" stays text, while one under another header has no target type to follow.
  Result<ObjectSpec> Spec(const Context&, std::string_view name) override {
    ObjectSpec s;
    s.Name = name;
    adapter::ColumnSpec c;
    c.Name = "note";
    c.Type = "text";
    s.Columns.push_back(c);
    return s;
  }
  // Reports success but keeps inserted as it is, so a test cannot see from the rows that a
  // truncate took place.
  Result<void> TruncateObject(const Context&, std::string_view) override { return Ok(); }
};

// Structure and data both on, the rest at its defaults; the tests change single fields from here.
Options opts(std::string format) {
  Options o;
  o.Structure = true;
  o.Data = true;
  o.Format = std::move(format);
  return o;
}

// Checks the exact text per engine, as a literal that is right for one engine can be an error or
// another value in the next.
TEST(SQLLiterals, PerEngine) {
  std::string w;
  struct Case {
    std::string engine;
    Value v;
    std::string want;
  };
  // Quotes are doubled for each engine shown, the backslash for mysql but not for postgres.
  // -9007199254740993 lies just past 2^53, so a detour through double would change its last digit.
  // 0.1f shows its widened value, 0.10000000149011612. 1e6 and 1e-5 take an exponent while 100 and
  // 0.0001 stay plain. The time is 03:00:00.5 UTC with an offset of 3600 seconds, hence
  // 04:00:00.5+01:00.
  std::vector<Case> cases = {
      {"mysql", Value("O'Re\\x"), "'O''Re\\\\x'"},
      {"postgres", Value("O'Re\\x"), "'O''Re\\x'"},
      {"postgres", Value(Bytes{"\x01\xab"}), "'\\x01ab'::bytea"},
      {"mariadb", Value(Bytes{"\x01\xab"}), "X'01ab'"},
      {"sqlite3", Value(Bytes{""}), "X''"},
      {"sqlserver", Value(Bytes{"\x01\xab"}), "0x01ab"},
      {"oracle", Value(Bytes{"\x01\xab"}), "HEXTORAW('01ab')"},
      {"clickhouse", Value(Bytes{"\x01\xab"}), "unhex('01ab')"},
      {"sqlserver", Value("Zoë's"), "N'Zoë''s'"},
      {"postgres", Value(true), "TRUE"},
      {"mysql", Value(false), "0"},
      {"postgres", Value(int64_t{-9007199254740993}), "-9007199254740993"},
      {"postgres", Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {"postgres", Value(adapter::JSONNumber{"1.50"}), "1.50"},
      {"postgres", Value(static_cast<double>(0.1f)), "0.10000000149011612"},
      {"postgres", Value(1e6), "1e+06"},
      {"postgres", Value(123456789.0), "1.23456789e+08"},
      {"postgres", Value(1e-5), "1e-05"},
      {"postgres", Value(0.0001), "0.0001"},
      {"postgres", Value(100.0), "100"},
      {"postgres", Value(-2.5), "-2.5"},
      {"postgres",
       Value(adapter::TimeValue{std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} +
                                    std::chrono::hours{3} + std::chrono::milliseconds{500},
                                3600}),
       "'2024-01-02 04:00:00.5+01:00'"},
      {"postgres", Value(adapter::TypedText{"decimal", "12.30"}), "'12.30'"},
      {"postgres", Value(adapter::ValueList{Value(1), Value("<a>")}), "'[1,\"\\u003ca\\u003e\"]'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dialectFor(c.engine).literal(c.v, &w), c.want) << c.engine << " " << c.want;
  }
  std::string warning;
  // The length 3 is passed because a plain C string would end at the NUL and leave nothing to
  // remove.
  EXPECT_EQ(dialectFor("postgres").literal(Value(std::string("a\0b", 3)), &warning), "'ab'");
  EXPECT_EQ(warning, "NUL bytes were removed");
  // Emptied so that the next check cannot be met by the text of the previous literal.
  warning.clear();
  // Infinity has no SQL literal, so the value becomes NULL and the warning is the sole trace of
  // it; the sign is kept in its text.
  EXPECT_EQ(floatLiteral(-std::numeric_limits<double>::infinity(), &warning), "NULL");
  EXPECT_EQ(warning, "a -Inf value was written as NULL: no SQL numeric literal represents it");
}

TEST(SQLDump, HeaderRowsChunksAndComments) {
  memSource src;
  std::vector<Row> many;
  // 250 rows are more than one INSERT takes on postgres, so the chunking shows.
  for (int i = 0; i < 250; ++i) many.push_back(Row{{"id", Value(i)}, {"note", Value("n")}});
  src.add("items", {"id", "note"}, many);
  // A name with a line break and a DROP after it must not escape its comment line.
  src.add("evil\nDROP TABLE items; --", {"id"}, {Row{{"id", Value(1)}}});
  std::vector<Row> nans;
  // 30 NaN values against the 20 warnings expected below: the values are all written as NULL, but
  // the repeated warnings stop at a limit.
  for (int i = 0; i < 30; ++i) nans.push_back(Row{{"v", Value(std::nan(""))}});
  src.add("nans", {"v"}, nans);
  stringWriter out;
  auto ex = Export(Context::Background(), src, out, nullptr, opts("sql"));
  ASSERT_FALSE(ex.error) << ex.error->message();
  EXPECT_TRUE(
      out.out.starts_with("-- Tessarine dump\n-- engine:   postgres\n-- database: shop\n"
                          "-- objects:  3\n-- contents: structure and data\n--\n"))
      << out.out.substr(0, 300);
  // The line break in the name comes out as the two characters backslash and n, which keeps the
  // whole name on the comment's line.
  EXPECT_NE(out.out.find("-- data for evil\\nDROP TABLE items; --\n"), std::string::npos);
  // Every statement an importer would run: none of them is the DROP.
  for (const auto& st : adapter::SplitSQLStatements(out.out)) {
    EXPECT_FALSE(st.starts_with("DROP")) << st;
  }
  size_t inserts = 0;
  // The search runs in the loop condition; ++p steps past the start of the last hit, without which
  // find would return the same place forever.
  for (size_t p = 0; (p = out.out.find("INSERT INTO \"items\"", p)) != std::string::npos; ++p) {
    ++inserts;
  }
  EXPECT_EQ(inserts, 3u);
  size_t nanWarnings = 0;
  for (const auto& w : ex.result.Warnings) {
    if (w.starts_with("nans: column \"v\": a NaN value was written as NULL")) ++nanWarnings;
  }
  EXPECT_EQ(nanWarnings, 20u);
  // The byte count in the result must match what the writer really received, header and end line
  // included.
  EXPECT_EQ(ex.result.Bytes, static_cast<int64_t>(out.out.size()));
  // 250 + 1 + 30 = 281 rows over the three tables.
  EXPECT_NE(out.out.find("-- end of dump: 3 object(s), 281 row(s)\n"), std::string::npos);

  // The engine name alone picks the dialect. For oracle each row gets an INSERT of its own, so the
  // same 250 rows give 250 statements instead of 3.
  src.engine = "oracle";
  stringWriter ora;
  ASSERT_FALSE(Export(Context::Background(), src, ora, nullptr, opts("sql")).error);
  size_t one = 0;
  for (size_t p = 0; (p = ora.out.find("INSERT INTO \"items\"", p)) != std::string::npos; ++p) {
    ++one;
  }
  EXPECT_EQ(one, 250u);
}

// A source that gives its rows by column position, as a SQL result does.
class cellSource : public memSource {
 public:
  // Raised by StreamCells alone, so a test can tell that the export took the path by position and
  // not the inherited StreamRows.
  int batches = 0;
  // Lays the rows out flat in Cells, one value per column in the order of Columns: with 3 columns,
  // the second row starts at cell 3. Like StreamRows it needs a positive batchSize.
  Result<void> StreamCells(const Context&, std::string_view name, int batchSize,
                           const adapter::CellBatchFunc& fn) override {
    const RowBatch& all = rows[std::string(name)];
    const auto step = static_cast<size_t>(batchSize);
    // One batch object serves the whole stream and is refilled each time, so the callback must be
    // done with its cells when it returns.
    adapter::CellBatch b;
    b.Columns = all.Columns;
    for (size_t i = 0; i < all.Rows.size(); i += step) {
      b.Cells.clear();
      b.Rows = 0;
      for (size_t k = i; k < std::min(all.Rows.size(), i + step); ++k, ++b.Rows) {
        for (const auto& c : all.Columns) {
          auto it = all.Rows[k].find(c);
          // A column the row lacks still takes a cell, as a null value; leaving it out would shift
          // the cells after it into the wrong columns.
          b.Cells.push_back(it == all.Rows[k].end() ? Value() : it->second);
        }
      }
      ++batches;
      if (auto r = fn(b); !r) return r;
    }
    return Ok();
  }
};

TEST(SQLDump, LiteralsByColumnPosition) {
  // Columns out of name order, a NULL, a row that lacks a column, quotes, bytes and numbers.
  std::vector<Row> data = {
      Row{{"zeta", Value(1)}, {"alpha", Value("O'Brien")}, {"mid", Value()}},
      Row{{"zeta", Value(2)}, {"alpha", Value(Bytes{"\x01\xff"})}},
      Row{{"zeta", Value(int64_t{-9007199254740993})}, {"alpha", Value(2.5)}, {"mid", Value(true)}},
  };
  memSource byRow;
  byRow.add("t", {"zeta", "alpha", "mid"}, data);
  cellSource byCell;
  byCell.add("t", {"zeta", "alpha", "mid"}, data);
  stringWriter a, b;
  Options o = opts("sql");
  // With 3 rows this gives a full batch of 2 and a short one of 1, and so two INSERT statements.
  o.BatchSize = 2;
  ASSERT_FALSE(Export(Context::Background(), byRow, a, nullptr, o).error);
  auto ex = Export(Context::Background(), byCell, b, nullptr, o);
  ASSERT_FALSE(ex.error) << ex.error->message();
  // Two batches for three rows, and proof that the export called StreamCells: through StreamRows
  // the count would have stayed 0.
  EXPECT_EQ(byCell.batches, 2);
  EXPECT_EQ(ex.result.Rows, 3);
  // Both paths must give the same dump to the byte, whichever one a source offers.
  EXPECT_EQ(a.out, b.out);
  // The columns keep the order of the table, zeta before alpha. The null in the first row and the
  // column missing from the second both become NULL.
  EXPECT_NE(b.out.find("INSERT INTO \"t\" (\"zeta\", \"alpha\", \"mid\") VALUES (1, 'O''Brien', "
                       "NULL), (2, '\\x01ff'::bytea, NULL);\n"
                       "INSERT INTO \"t\" (\"zeta\", \"alpha\", \"mid\") VALUES "
                       "(-9007199254740993, 2.5, TRUE);\n"),
            std::string::npos)
      << b.out;
  EXPECT_NE(b.out.find("-- 3 row(s)\n"), std::string::npos);
}

TEST(SQLDump, SchemaObjectsReplayedOrCommented) {
  memSource src;
  src.add("t", {"id"}, {});
  // Builds an object in schema "public" that names postgres as its engine, the same as the
  // source's default.
  auto obj = [](std::string kind, std::string name, std::string ddl) {
    adapter::SchemaObject o;
    o.Kind = std::move(kind);
    o.Schema = "public";
    o.Name = std::move(name);
    o.DDL = std::move(ddl);
    o.Engine = "postgres";
    return o;
  };
  // One object for each way of writing: the view brings its own semicolon and must not get a
  // second, the sequence has none and gets one, and the function cannot be split safely at
  // semicolons, so it becomes a comment.
  src.schemaObjects = {
      obj("view", "v", "CREATE VIEW public.v AS SELECT 1;"),
      // A body in the SQL-standard form: its semicolons are outside any quotes.
      obj("function", "f",
          "CREATE FUNCTION public.f() RETURNS int LANGUAGE sql\r\nBEGIN ATOMIC\rSELECT 1; "
          "SELECT 2;\nEND"),
      obj("sequence", "s", "CREATE SEQUENCE public.s"),
  };
  Options o = opts("sql");
  o.SchemaObjects = true;
  stringWriter out;
  auto ex = Export(Context::Background(), src, out, nullptr, o);
  ASSERT_FALSE(ex.error) << ex.error->message();
  const std::string& d = out.out;
  // Sequences must come before the tables, since a column default may need them when the table is
  // created.
  EXPECT_LT(d.find("-- types and sequences\n"), d.find("-- t\n"));
  EXPECT_NE(d.find("-- sequence public.s\nCREATE SEQUENCE public.s;\n"), std::string::npos);
  EXPECT_NE(d.find("-- view public.v\nCREATE VIEW public.v AS SELECT 1;\n"), std::string::npos);
  EXPECT_NE(d.find("-- NOT REPLAYED BY IMPORT"), std::string::npos);
  // CRLF and a lone CR both start a comment line of their own.
  EXPECT_NE(d.find("--   CREATE FUNCTION public.f() RETURNS int LANGUAGE sql\n--   BEGIN ATOMIC\n"
                   "--   SELECT 1; SELECT 2;\n--   END\n"),
            std::string::npos)
      << d;
  // Splits the dump as an importer would: the text of the function is there to read, but no part
  // of its body may turn up as a statement.
  for (const auto& st : adapter::SplitSQLStatements(d)) {
    EXPECT_EQ(st.find("SELECT 2"), std::string::npos) << st;
  }
  bool warned = false;
  for (const auto& w : ex.result.Warnings) {
    if (w.starts_with("function public.f: written to the dump as a comment only")) warned = true;
  }
  EXPECT_TRUE(warned);
  // One table and three schema objects; the object written as a comment is still listed, marked as
  // skipped.
  ASSERT_EQ(ex.result.Objects.size(), 4u);
  EXPECT_TRUE(ex.result.Objects[3].Skipped);

  // With oracle as the source's engine, even the plain view that was replayed above is written as
  // a comment.
  src.engine = "oracle";
  stringWriter ora;
  ASSERT_FALSE(Export(Context::Background(), src, ora, nullptr, o).error);
  EXPECT_NE(ora.out.find("-- view public.v\n-- NOT REPLAYED"), std::string::npos);
}

TEST(SQLDump, FailuresStopOrContinue) {
  memSource src;
  src.add("a", {"id"}, {Row{{"id", Value(1)}}});
  src.add("b", {"id"}, {Row{{"id", Value(2)}}, Row{{"id", Value(3)}}});
  src.add("c", {"id"}, {Row{{"id", Value(4)}}});
  src.failRowsOf = "b";
  adapter::SchemaObject v;
  v.Kind = "view";
  v.Name = "v";
  v.DDL = "CREATE VIEW v AS SELECT 1";
  src.schemaObjects = {v};
  Options o = opts("jsonl");
  o.SchemaObjects = true;
  // With one row per batch, the failure of "b" falls between its two rows: the first is written,
  // the second is not.
  o.BatchSize = 1;
  stringWriter out;
  auto ex = Export(Context::Background(), src, out, nullptr, o);
  ASSERT_TRUE(ex.error);
  EXPECT_EQ(ex.error->message(), "b: connection lost");
  // The export stopped at "b", yet the table it did not reach is listed too, with the reason.
  ASSERT_EQ(ex.result.Objects.size(), 3u);
  EXPECT_EQ(ex.result.Objects[2].Reason, "not written: the export stopped before it got this far");
  // The row of "a" plus the first row of "b", which was written before the connection was lost.
  EXPECT_EQ(ex.result.Rows, 2);
  // A stopped export must not write its end record, as that record is what tells an importer the
  // dump is whole.
  EXPECT_EQ(out.out.find("\"kind\":\"end\""), std::string::npos);

  o.ContinueOnError = true;
  stringWriter all;
  ex = Export(Context::Background(), src, all, nullptr, o);
  // When told to continue, the export itself succeeds and writes its end record; the failure of
  // "b" shows through Failed(), so callers have to check that as well.
  ASSERT_FALSE(ex.error);
  EXPECT_TRUE(ex.result.Failed());
  EXPECT_NE(all.out.find("\"kind\":\"end\""), std::string::npos);

  // A destination that fails: the export reports it.
  src.failRowsOf.clear();
  stringWriter full;
  // The first header line is already longer than 10 bytes, so the write fails before any table.
  // The message has no table name in front, unlike "b: connection lost".
  full.failAfter = 10;
  ex = Export(Context::Background(), src, full, nullptr, opts("sql"));
  ASSERT_TRUE(ex.error);
  EXPECT_EQ(ex.error->message(), "disk full");
}

TEST(JSONLDump, RoundTripKeepsNumbersBytesAndKinds) {
  memSource src;
  // Each column holds a value that a careless trip through JSON would change: an integer past
  // 2^53, a decimal with a trailing zero, raw bytes, text with characters that are often escaped,
  // and nested JSON.
  src.add("big", {"id", "n", "d", "b", "t", "j"},
          {Row{{"id", Value(int64_t{9007199254740993})},
               {"n", Value(adapter::JSONNumber{"1.50"})},
               {"d", Value(0.5)},
               {"b", Value(Bytes{std::string("\x00\xff", 2)})},
               {"t", Value("<a&b>")},
               {"j", Value(adapter::RawJSON{"{\"a\":1}"})}}});
  // Index 3 is "b", the column with bytes; add described it as text, and the spec in the dump has
  // to call it binary.
  src.specs["big"].Columns[3].Type = "blob";
  stringWriter out;
  ASSERT_FALSE(Export(Context::Background(), src, out, nullptr, opts("jsonl")).error);
  EXPECT_NE(out.out.find(R"("id":9007199254740993)"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find(R"("t":"<a&b>")"), std::string::npos);
  // The bytes 00 ff in base64: their 16 bits split into the values 0, 15 and 60, giving A, P and
  // 8, and one = fills up the group.
  EXPECT_NE(out.out.find(R"("b":"AP8=")"), std::string::npos);
  EXPECT_TRUE(out.out.starts_with(R"({"kind":"manifest","version":2,"engine":"postgres",)"
                                  R"("database":"shop","created":")"));

  recordingTarget t;
  StringReader in(out.out);
  auto im = Import(Context::Background(), t, in, nullptr, opts("jsonl"));
  ASSERT_FALSE(im.error) << im.error->message();
  ASSERT_EQ(t.inserted["big"].size(), 1u);
  Row r = t.inserted["big"][0];
  // Numbers come back as their JSON text and not as int64 or double, which keeps the last digit
  // here and the trailing zero of 1.50.
  EXPECT_EQ(r["id"], Value(adapter::JSONNumber{"9007199254740993"}));
  EXPECT_EQ(r["n"], Value(adapter::JSONNumber{"1.50"}));
  EXPECT_EQ(r["b"], Value(Bytes{std::string("\x00\xff", 2)}));
  EXPECT_EQ(r["t"], Value("<a&b>"));
  EXPECT_EQ(r["j"], Value(adapter::RawJSON{"{\"a\":1}"}));
  EXPECT_EQ(im.result.Rows, 1);
  // The dump is from postgres and the target is sqlite. The notice is looked for in the whole
  // encoded result, so the test does not fix which field carries it.
  EXPECT_NE(json::Write(JsonEncode(im.result)).find("column types are being mapped"),
            std::string::npos);
}

TEST(JSONLDump, SchemaObjectsReplayOnTheSameEngineOnly) {
  memSource src;
  src.add("t", {"id"}, {Row{{"id", Value(1)}}});
  adapter::SchemaObject f;
  f.Kind = "function";
  f.Schema = "public";
  f.Name = "f";
  f.DDL = "CREATE FUNCTION public.f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; END";
  f.Engine = "postgres";
  // A copy of the function, so both share schema and engine and differ in kind, name and DDL.
  adapter::SchemaObject s = f;
  s.Kind = "sequence";
  s.Name = "s";
  s.DDL = "CREATE SEQUENCE public.s";
  // The function is listed first on purpose: the import has to put the sequence ahead of it by
  // kind, not by the order given.
  src.schemaObjects = {f, s};
  Options o = opts("jsonl");
  o.SchemaObjects = true;
  stringWriter out;
  ASSERT_FALSE(Export(Context::Background(), src, out, nullptr, o).error);

  recordingTarget pg;
  pg.engine = "postgres";
  StringReader in(out.out);
  auto im = Import(Context::Background(), pg, in, nullptr, o);
  ASSERT_FALSE(im.error) << im.error->message();
  // The sequence before the table's rows, the function (semicolons and all) after them.
  ASSERT_EQ(pg.statements.size(), 2u);
  // JSON Lines carries each definition whole, so the function with semicolons in its body runs
  // here, where the SQL dump had to comment it out.
  EXPECT_EQ(pg.statements[0], s.DDL);
  EXPECT_EQ(pg.statements[1], f.DDL);
  EXPECT_EQ(pg.inserted["t"].size(), 1u);

  // The target's default engine is sqlite: no definition may run there, yet the import succeeds
  // and explains the omission in a warning.
  recordingTarget lite;
  StringReader again(out.out);
  im = Import(Context::Background(), lite, again, nullptr, o);
  ASSERT_FALSE(im.error);
  EXPECT_TRUE(lite.statements.empty());
  std::string warnings = Join(im.result.Warnings, "\n");
  EXPECT_NE(warnings.find("views, sequences, types, procedures, functions and triggers are not "
                          "restored: this dump came from postgres, and its definition cannot run "
                          "on sqlite"),
            std::string::npos)
      << warnings;
}

TEST(JSONLImport, Refusals) {
  struct Case {
    std::string input, error;
  };
  std::vector<Case> cases = {
      {"", "this does not look like a JSONL dump: no manifest on the first line"},
      {"{\"kind\":\"rows\"}\n",
       "this does not look like a JSONL dump: no manifest on the first line"},
      {"{\"kind\":\"manifest\",\"version\":3}\n",
       "this dump was written by a newer version of the client (file version 3, this build "
       "understands 2)"},
      {"{\"kind\":\"manifest\"}\n\nnot json\n", ""},
      {"{\"kind\":\"manifest\"}\n{\"kind\":\"rows\",\"name\":\"t\",\"rows\":[{\"a\":1},{\"x\":"
       "1e400}]}\n",
       "line 2 is not valid JSON: row 2, field \"x\": json: number 1e400 is out of range"},
  };
  for (const auto& c : cases) {
    recordingTarget t;
    // The table exists beforehand, so a refusal comes from the input and not from a missing table.
    t.tables.insert("t");
    StringReader in(c.input);
    auto im = Import(Context::Background(), t, in, nullptr, opts("jsonl"));
    ASSERT_TRUE(im.error) << c.input;
    if (!c.error.empty()) {
      EXPECT_EQ(im.error->message(), c.error);
    } else {
      // An empty expected error stands for this case: just the line number and the opening words
      // are fixed, not the JSON parser's own wording.
      EXPECT_TRUE(im.error->message().starts_with("line 3 is not valid JSON: "))
          << im.error->message();
    }
  }
  recordingTarget t;
  // An unknown record kind is passed over with a warning and does not end the import. The end
  // record is there so that this stays the one warning.
  StringReader in("{\"kind\":\"manifest\"}\n{\"kind\":\"comment\"}\n{\"kind\":\"end\"}\n");
  auto im = Import(Context::Background(), t, in, nullptr, opts("jsonl"));
  ASSERT_FALSE(im.error);
  EXPECT_EQ(im.result.Warnings,
            std::vector<std::string>{"line 2: ignoring an unrecognised record kind \"comment\""});
}

TEST(DumpImport, ADumpCutBeforeItsEndLoadsWithAWarningAndAScriptWithoutHeaderDoesNot) {
  memSource src;
  src.add("items", {"note"}, {Row{{"note", Value("a")}}, Row{{"note", Value("b")}}});
  auto dumpOf = [&](const std::string& format) {
    stringWriter out;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to return
    // the dump.
    EXPECT_FALSE(Export(Context::Background(), src, out, nullptr, opts(format)).error);
    return out.out;
  };
  std::string sql = dumpOf("sql"), jsonl = dumpOf("jsonl");
  // Cut where a kill would have stopped the writer: after the last row, before the end.
  std::string sqlCut = sql.substr(0, sql.find("-- end of dump: "));
  std::string jsonlCut = jsonl.substr(0, jsonl.find("{\"kind\":\"end\""));
  // If a marker were not found, substr would return the whole text and the cut cases would test
  // nothing; these checks catch that.
  ASSERT_LT(sqlCut.size(), sql.size());
  ASSERT_LT(jsonlCut.size(), jsonl.size());
  const std::string warning = "this dump has no end line: it may be incomplete";
  struct Case {
    std::string name, format, input;
    bool warned;
  } cases[] = {
      {"whole SQL dump", "sql", sql, false},
      {"SQL dump without its end line", "sql", sqlCut, true},
      {"SQL script written by hand", "sql", "CREATE TABLE items (note text);\n", false},
      {"hand-written script that mentions the header later", "sql",
       "SELECT 1;\n-- Tessarine dump\n", false},
      {"whole JSON Lines dump", "jsonl", jsonl, false},
      {"JSON Lines dump without its end record", "jsonl", jsonlCut, true},
  };
  for (const auto& c : cases) {
    recordingTarget t;
    // The same engine as the dump's.
    t.engine = "postgres";
    StringReader in(c.input);
    auto im = Import(Context::Background(), t, in, nullptr, opts(c.format));
    ASSERT_FALSE(im.error) << c.name << ": " << im.error->message();
    // Compares whole entries, so a longer warning that merely contains this text does not count.
    bool warned = std::find(im.result.Warnings.begin(), im.result.Warnings.end(), warning) !=
                  im.result.Warnings.end();
    EXPECT_EQ(warned, c.warned) << c.name << ": " << Join(im.result.Warnings, " | ");
    // What the cut dump holds is still loaded.
    if (c.format == "jsonl") {
      // Checked for JSON Lines alone: in an SQL script the rows arrive inside statements, which
      // the target just records.
      EXPECT_EQ(im.result.Rows, 2) << c.name;
    }
  }
}

TEST(SQLImport, StatementsFailAndContinue) {
  std::string script = "CREATE TABLE a (x int);\nBROKEN stuff;\nINSERT INTO a VALUES (1);";
  recordingTarget t;
  // The target fails by text, so the same statement fails again in the second import, which shares
  // this target.
  t.failStatementWith = "BROKEN";
  StringReader in(script);
  Options o = opts("sql");
  auto im = Import(Context::Background(), t, in, nullptr, o);
  ASSERT_TRUE(im.error);
  // The import stops at the second statement, so one of three ran. The message quotes the
  // statement without its semicolon.
  EXPECT_EQ(im.error->message(), "statement 2 of 3 failed: syntax error\n  BROKEN stuff");
  EXPECT_EQ(im.result.Objects[0].Name, "(SQL script: 1 of 3 statement(s))");
  o.ContinueOnError = true;
  StringReader again(script);
  im = Import(Context::Background(), t, again, nullptr, o);
  ASSERT_FALSE(im.error);
  // When continuing, each failure gives a warning of its own and a total comes last; the first and
  // third statements still run.
  EXPECT_EQ(im.result.Warnings,
            (std::vector<std::string>{"statement 2 failed: syntax error (BROKEN stuff)",
                                      "1 of 3 statement(s) failed"}));
  EXPECT_EQ(im.result.Objects[0].Name, "(SQL script: 2 of 3 statement(s))");
  // A script of nothing but comments is an error even with ContinueOnError set, as there is no
  // statement to go on with.
  StringReader none("-- nothing\n");
  EXPECT_EQ(Import(Context::Background(), t, none, nullptr, o).error->message(),
            "the script contains no statements");
  // 130 characters are cut to 120 and the dots are added after that, so the result is 123 long.
  EXPECT_EQ(truncateForMessage(std::string(130, 'a')), std::string(120, 'a') + "...");
}

TEST(CSV, ValuesAndDelimiters) {
  struct V {
    std::string in;
    Value want;
  };
  // A field becomes a number only when that is sure to lose nothing that matters: 007, +5, .5, 1e3
  // and a leading space stay text, as they may be codes. 18 digits become an integer, 19 stay text
  // even where int64 could hold them. An empty field is null, and true and false count in any
  // case.
  std::vector<V> values = {
      {"42", Value(int64_t{42})},
      {"-0", Value(int64_t{0})},
      {"007", Value("007")},
      {"+5", Value("+5")},
      {"1.50", Value(1.5)},
      {"1e3", Value("1e3")},
      {".5", Value(".5")},
      {"123456789012345678", Value(int64_t{123456789012345678})},
      {"1234567890123456789", Value("1234567890123456789")},
      {"True", Value(true)},
      {"FALSE", Value(false)},
      {"yes", Value("yes")},
      {"", Value()},
      {" 5", Value(" 5")},
  };
  for (const auto& v : values) EXPECT_EQ(csvValue(v.in), v.want) << v.in;
  // The most frequent candidate wins. On a tie comma goes before semicolon and semicolon before
  // tab, and a line with none of them gives comma.
  EXPECT_EQ(sniffCSVDelimiter("a;b;c"), ';');
  EXPECT_EQ(sniffCSVDelimiter("a,b;c"), ',');
  EXPECT_EQ(sniffCSVDelimiter("a;b\tc"), ';');
  EXPECT_EQ(sniffCSVDelimiter("a\tb\tc;d"), '\t');
  EXPECT_EQ(sniffCSVDelimiter("abc"), ',');
}

// Imports the text into table "t", named through Objects, with data on and Structure left at its
// default, so the target must know "t" already.
ImportOutcome csvInto(recordingTarget& t, const std::string& text, int batch = 0,
                      std::string policy = "append") {
  Options o;
  o.Data = true;
  o.Format = "csv";
  o.Objects = {"t"};
  o.OnExisting = std::move(policy);
  o.BatchSize = batch;
  StringReader in(text);
  return Import(Context::Background(), t, in, nullptr, o);
}

TEST(CSV, ImportRecordsLinesAndErrors) {
  recordingTarget t;
  t.tables.insert("t");
  // Covers a byte order mark, a header name with a space to trim, and a quoted field that holds
  // the delimiter, a line break and doubled quotes. The blank line and the line with just an empty
  // quoted field give no row, so two rows remain.
  auto im = csvInto(t, "\xEF\xBB\xBFid; note\n1;\"a;\n\"\"b\"\"\"\n\n\"\"\n2;True\n");
  ASSERT_FALSE(im.error) << im.error->message();
  ASSERT_EQ(t.inserted["t"].size(), 2u);
  // The target describes no column "id", so the field's own form decides and 1 becomes an integer.
  EXPECT_EQ(t.inserted["t"][0].at("id"), Value(int64_t{1}));
  EXPECT_EQ(t.inserted["t"][0].at("note"), Value("a;\n\"b\""));
  // "note" is a text column of the target: the field stays as written.
  EXPECT_EQ(t.inserted["t"][1].at("note"), Value("True"));

  struct Case {
    std::string text, error;
    std::string policy = "append";
  };
  std::vector<Case> cases = {
      {"", "the CSV file is empty"},
      {"a, ,c\n", "column 2 of the CSV header has no name"},
      {"a,a \n", "the CSV header names column \"a\" twice"},
      {"a,b\n1,2\n3\n", "line 3 has 1 field(s); the header has 2"},
      {"a,b\n1,2\n\"x\ny\",2,3\n", "line 3 has 3 field(s); the header has 2"},
      {"a\nx\"y\n", "line 2: bare \" in non-quoted-field"},
      {"a\n\"open\n", "line 2: extraneous or missing \" in quoted-field"},
      {"a\n1\n", "a CSV import appends to or empties the target; \"skip\" is not available",
       "skip"},
  };
  for (const auto& c : cases) {
    // A new target for each case, so no rows or tables carry over.
    recordingTarget tt;
    tt.tables.insert("t");
    auto r = csvInto(tt, c.text, 0, c.policy);
    ASSERT_TRUE(r.error) << c.text;
    EXPECT_EQ(r.error->message(), c.error) << c.text;
  }
  recordingTarget none;
  auto r = csvInto(none, "a\n1\n2\n3\n4\n5\n", 2);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "t (rows ending at line 3): no such table: t");
}

TEST(CSV, RecordLimitCountedWhileReading) {
  // An open quote followed by a long run: the reader stops at the limit, holding no more.
  class endless : public ByteReader {
   public:
    Result<size_t> Read(char* buf, size_t n) override {
      if (!started) {
        started = true;
        std::string head = "a\n1\n\"";
        std::copy(head.begin(), head.end(), buf);
        return head.size();
      }
      served += n;
      // A stop for the test itself: a reader that kept no limit would end with another message
      // instead of running until memory is gone.
      if (served > (size_t{64} << 20)) return Fail("read too far");
      std::fill_n(buf, n, 'x');
      return n;
    }
    bool started = false;
    size_t served = 0;
  } in;
  recordingTarget t;
  t.tables.insert("t");
  Options o;
  o.Data = true;
  o.Format = "csv";
  o.Objects = {"t"};
  o.OnExisting = "truncate";
  auto im = Import(Context::Background(), t, in, nullptr, o);
  ASSERT_TRUE(im.error);
  EXPECT_EQ(im.error->message(), "line 3 is larger than the 16 MB record limit");
  // The limit has to act during reading: 16 MB of the record plus less than 1 MB read ahead, and
  // not after the whole field is held.
  EXPECT_LT(in.served, size_t{17} << 20);
}

TEST(ArchiveNames, SafeAndUnique) {
  // Space and slash become underscores, while dots and spaces at the ends are dropped, so "../x"
  // cannot point to a parent directory. "con" is a reserved device name on Windows in either case
  // and is replaced by a hash name. The two UTF-8 bytes of ë give one underscore.
  EXPECT_EQ(safeEntryName("my db/x"), "my_db_x");
  EXPECT_EQ(safeEntryName("  .hidden.  "), "hidden");
  EXPECT_EQ(safeEntryName("../x"), "_x");
  EXPECT_EQ(safeEntryName("con"), "object_f08dd14b");
  EXPECT_TRUE(safeEntryName("CON").starts_with("object_"));
  EXPECT_EQ(safeEntryName("Zoë"), "Zo_");
  std::string longName(200, 'a');
  // A long name keeps its first 120 characters, and more follows the underscore after them.
  EXPECT_EQ(safeEntryName(longName).substr(0, 121), std::string(120, 'a') + "_");
  std::set<std::string> used;
  // The calls share used, so their order matters. Names are compared without regard to case, as
  // some file systems do, but keep the case they came with; the number goes before the extension.
  EXPECT_EQ(uniqueEntryName(used, "Orders.sql"), "Orders.sql");
  EXPECT_EQ(uniqueEntryName(used, "orders.sql"), "orders-2.sql");
  EXPECT_EQ(uniqueEntryName(used, "ORDERS.sql"), "ORDERS-3.sql");
}

}  // namespace
}  // namespace vl::dbclient::transfer
