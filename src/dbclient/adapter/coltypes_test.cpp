#include "dbclient/adapter/coltypes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"

namespace vl::dbclient::adapter {

void PrintTo(const NativeTypeInfo& t, std::ostream* os) {
  *os << "{\"" << t.type << "\", " << t.size << ", " << t.scale << "}";
}

namespace {

struct ParseCase {
  std::string engine;
  std::string text;
  NativeTypeInfo want;
};

// The recorded catalog texts; every line is engine, text, canonical type, size and scale.
std::vector<ParseCase> RecordedCases() {
  const char* src = std::getenv("VL_SOURCE_DIR");
  std::string dir = src ? std::string(src) + "/src/dbclient/adapter" : ".";
  auto text = ReadFile(dir + "/testdata/native_types.tsv");
  EXPECT_TRUE(text.has_value()) << "testdata/native_types.tsv";
  std::vector<ParseCase> cases;
  if (!text) return cases;
  for (const auto& line : Split(*text, "\n")) {
    if (line.empty() || line[0] == '#') continue;
    auto f = Split(line, "\t");
    EXPECT_EQ(f.size(), 5u) << line;
    if (f.size() != 5) continue;
    // The catalogs' engine names as the adapters report them.
    std::string engine = f[0] == "mariadb" ? "mysql" : f[0];
    cases.push_back({engine, f[1], {f[2], std::stoll(f[3]), std::stoll(f[4])}});
  }
  return cases;
}

TEST(ParseNativeType, RecordedCatalogTexts) {
  auto cases = RecordedCases();
  EXPECT_GT(cases.size(), 100u);
  for (const auto& c : cases) {
    EXPECT_EQ(ParseNativeType(c.engine, c.text), c.want) << c.engine << ": " << c.text;
  }
}

TEST(ParseNativeType, Rules) {
  const std::vector<ParseCase> cases = {
      // ClickHouse wrappers, nested either way.
      {"clickhouse", "Nullable(LowCardinality(String))", {"text", 0, 0}},
      {"clickhouse", "LowCardinality(Nullable(String))", {"text", 0, 0}},
      {"clickhouse", "Nullable( Decimal(18, 4) )", {"decimal", 18, 4}},
      {"clickhouse", "Nullable(DateTime64(3))", {"timestamp", 0, 0}},
      {"clickhouse", "FixedString(16)", {"text", 0, 0}},
      {"clickhouse", "UInt8", {"bigint", 0, 0}},
      {"clickhouse", "Int8", {"bigint", 0, 0}},
      {"clickhouse", "UInt16", {"int", 0, 0}},
      {"clickhouse", "Int32", {"int", 0, 0}},
      {"clickhouse", "Int64", {"bigint", 0, 0}},
      {"clickhouse", "Float64", {"float", 0, 0}},
      // Unsigned ClickHouse integers too wide for the signed type of their width.
      {"clickhouse", "UInt32", {"bigint", 0, 0}},
      {"clickhouse", "UInt64", {"decimal", 20, 0}},
      {"clickhouse", "Nullable(UInt64)", {"decimal", 20, 0}},
      {"postgres", "UInt64", {"bigint", 0, 0}},
      // Character types.
      {"postgres", "character varying(255)", {"varchar", 255, 0}},
      {"postgres", "character varying", {"text", 0, 0}},
      {"postgres", "char(36)", {"varchar", 36, 0}},
      {"sqlserver", "nvarchar(max)", {"text", 0, 0}},
      {"sqlserver", "nchar(10)", {"varchar", 10, 0}},
      {"sqlserver", "ntext", {"text", 0, 0}},
      {"oracle", "VARCHAR2(40)", {"varchar", 40, 0}},
      {"oracle", "NVARCHAR2(40 CHAR)", {"text", 0, 0}},
      {"oracle", "CLOB", {"text", 0, 0}},
      // Decimals.
      {"postgres", "numeric", {"decimal", 0, 0}},
      {"postgres", "numeric(12,2)", {"decimal", 12, 2}},
      {"mysql", "decimal(10)", {"decimal", 10, 0}},
      {"mysql", "decimal(99999999999,2)", {"decimal", 1073741824, 2}},
      {"mysql", "decimal(1073741824,0)", {"decimal", 1073741824, 0}},
      {"mysql", "decimal(-1,2)", {"decimal", 0, 2}},
      {"mysql", "decimal(2,3", {"decimal", 0, 0}},
      {"mysql", "decimal( 7 , 3 )", {"decimal", 7, 3}},
      // Times.
      {"postgres", "timestamp with time zone", {"timestamp", 0, 0}},
      {"postgres", "timestamp(6) with time zone", {"timestamp", 0, 0}},
      {"postgres", "time with time zone", {"time", 0, 0}},
      {"sqlserver", "datetime2(7)", {"timestamp", 0, 0}},
      {"sqlserver", "smalldatetime", {"timestamp", 0, 0}},
      {"sqlserver", "datetimeoffset(7)", {"timestamp", 0, 0}},
      // SQL Server's timestamp is a binary row version.
      {"sqlserver", "timestamp", {"blob", 0, 0}},
      {"sqlserver", "TIMESTAMP", {"blob", 0, 0}},
      {"mysql", "timestamp", {"timestamp", 0, 0}},
      // Identifiers, documents, binaries.
      {"postgres", "uuid", {"uuid", 0, 0}},
      {"sqlserver", "uniqueidentifier", {"uuid", 0, 0}},
      {"postgres", "json", {"json", 0, 0}},
      {"postgres", "jsonb", {"json", 0, 0}},
      {"postgres", "bytea", {"blob", 0, 0}},
      {"sqlserver", "varbinary(max)", {"blob", 0, 0}},
      {"mysql", "binary(16)", {"blob", 0, 0}},
      {"sqlserver", "image", {"blob", 0, 0}},
      {"oracle", "LONG RAW", {"blob", 0, 0}},
      {"oracle", "RAW(16)", {"blob", 0, 0}},
      {"mysql", "mediumblob", {"blob", 0, 0}},
      {"oracle", "BINARY_DOUBLE", {"float", 0, 0}},
      {"oracle", "BINARY_FLOAT", {"float", 0, 0}},
      // Oracle's DATE and NUMBER.
      {"oracle", "DATE", {"timestamp", 0, 0}},
      {"oracle", "NUMBER(5)", {"int", 0, 0}},
      {"oracle", "NUMBER(9)", {"int", 0, 0}},
      {"oracle", "NUMBER(10)", {"bigint", 0, 0}},
      {"oracle", "NUMBER(19)", {"bigint", 0, 0}},
      {"oracle", "NUMBER(12,2)", {"decimal", 12, 2}},
      {"oracle", "NUMBER", {"decimal", 0, 0}},
      {"oracle", "NUMBER(*,0)", {"decimal", 0, 0}},
      {"oracle", "LONG", {"text", 0, 0}},
      {"mysql", "long", {"bigint", 0, 0}},
      {"postgres", "date", {"date", 0, 0}},
      // Engine names are compared as they are.
      {"Oracle", "DATE", {"date", 0, 0}},
      // Booleans.
      {"sqlserver", "bit", {"bool", 0, 0}},
      {"mysql", "bit(1)", {"", 1, 0}},
      {"postgres", "bit", {"", 0, 0}},
      {"mysql", "tinyint(1)", {"int", 0, 0}},
      {"postgres", "boolean", {"bool", 0, 0}},
      // 64-bit sequences are bigint, the others int.
      {"postgres", "bigserial", {"bigint", 0, 0}},
      {"postgres", "serial8", {"bigint", 0, 0}},
      {"postgres", "BIGSERIAL", {"bigint", 0, 0}},
      {"postgres", "serial", {"int", 0, 0}},
      {"postgres", "serial4", {"int", 0, 0}},
      {"postgres", "smallserial", {"int", 0, 0}},
      {"postgres", "int2", {"int", 0, 0}},
      {"postgres", "int4", {"int", 0, 0}},
      {"postgres", "int8", {"bigint", 0, 0}},
      // No canonical equivalent; the sizes still come back.
      {"postgres", "int4range", {"", 0, 0}},
      {"postgres", "daterange", {"", 0, 0}},
      {"postgres", "point", {"", 0, 0}},
      {"mysql", "geometry", {"", 0, 0}},
      {"postgres", "interval day to second", {"", 0, 0}},
      {"postgres", "interval(3)", {"", 3, 0}},
      {"postgres", "geography(4326, 2)", {"", 4326, 2}},
      {"postgres", "tsvector", {"", 0, 0}},
      {"postgres", "   ", {"", 0, 0}},
      {"postgres", "", {"", 0, 0}},
      // Tests look at the base, never the arguments.
      {"mysql", "enum('int','json')", {"text", 0, 0}},
      {"mysql", "  VARCHAR(12)  ", {"varchar", 12, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseNativeType(c.engine, c.text), c.want) << c.engine << ": \"" << c.text << "\"";
  }
}

TEST(ParseTypeArgs, AtoiSafe) {
  struct {
    const char* text;
    int64_t want;
  } cases[] = {{"", 0},
               {"  ", 0},
               {"12", 12},
               {" 7 ", 7},
               {"max", 0},
               {"-1", 0},
               {"*", 0},
               {"2,3", 0},
               {"1073741824", 1073741824},
               {"1073741825", 1073741824},
               {"99999999999999999999999", 1073741824}};
  for (const auto& c : cases) EXPECT_EQ(atoiSafe(c.text), c.want) << c.text;
  EXPECT_EQ(parseTypeArgs("x(1,2,3)"), (std::pair<int64_t, int64_t>{1, 0}));
  EXPECT_EQ(parseTypeArgs("x)("), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(parseTypeArgs("x(4)(5)"), (std::pair<int64_t, int64_t>{4, 0}));
}

ColumnSpec Col(std::string type, int64_t size = 0, int64_t scale = 0) {
  return ColumnSpec{.Name = "c", .Type = std::move(type), .Size = size, .Scale = scale};
}

TEST(RenderColumnType, EveryCanonicalTypeOnEveryTarget) {
  // The whole target table: canonical type, then postgres, mysql, sqlite, sqlserver, oracle,
  // clickhouse.
  const std::vector<std::vector<std::string>> table = {
      {"bool", "boolean", "tinyint(1)", "INTEGER", "bit", "NUMBER(1)", "Bool"},
      {"int", "integer", "int", "INTEGER", "int", "NUMBER(10)", "Int32"},
      {"bigint", "bigint", "bigint", "INTEGER", "bigint", "NUMBER(19)", "Int64"},
      {"float", "double precision", "double", "REAL", "float", "BINARY_DOUBLE", "Float64"},
      {"decimal", "numeric", "decimal(65, 30)", "NUMERIC", "decimal(38, 10)", "NUMBER",
       "Decimal(38, 9)"},
      {"text", "text", "longtext", "TEXT", "nvarchar(max)", "CLOB", "String"},
      {"varchar", "varchar", "varchar", "TEXT", "nvarchar", "VARCHAR2", "String"},
      {"blob", "bytea", "longblob", "BLOB", "varbinary(max)", "BLOB", "String"},
      {"date", "date", "date", "TEXT", "date", "DATE", "Date"},
      {"time", "time", "time", "TEXT", "time", "TIMESTAMP", "String"},
      {"timestamp", "timestamptz", "datetime", "TEXT", "datetime2", "TIMESTAMP", "DateTime64(3)"},
      {"uuid", "uuid", "char(36)", "TEXT", "uniqueidentifier", "VARCHAR2(36)", "UUID"},
      {"json", "jsonb", "json", "TEXT", "nvarchar(max)", "CLOB", "String"},
  };
  const std::vector<std::string> targets = {"postgres",  "mysql",  "sqlite",
                                            "sqlserver", "oracle", "clickhouse"};
  for (const auto& row : table) {
    for (size_t i = 0; i < targets.size(); i++) {
      auto got = RenderColumnType(targets[i], Col(row[0]));
      ASSERT_TRUE(got.has_value())
          << row[0] << " on " << targets[i] << ": " << got.error().message();
      EXPECT_EQ(*got, row[i + 1]) << row[0] << " on " << targets[i];
    }
  }
  EXPECT_EQ(*RenderColumnType("mariadb", Col("bool")), "tinyint(1)");
}

TEST(RenderColumnType, SizesAndSameEngine) {
  struct {
    const char* target;
    ColumnSpec col;
    const char* want;
  } cases[] = {
      {"postgres", Col("decimal", 10, 2), "numeric(10, 2)"},
      {"oracle", Col("decimal", 10, 2), "NUMBER(10, 2)"},
      {"mysql", Col("decimal", 10, 0), "decimal(10)"},
      {"clickhouse", Col("decimal", 10, 2), "Decimal(38, 9)"},
      {"postgres", Col("decimal", 20, 0), "numeric(20)"},
      {"mysql", Col("decimal", -1, 0), "decimal"},
      {"sqlserver", Col("decimal", -5, 0), "decimal"},
      {"postgres", Col("varchar", 40), "varchar(40)"},
      {"mysql", Col("varchar", 40), "varchar(40)"},
      {"sqlserver", Col("varchar", 40), "nvarchar(40)"},
      {"oracle", Col("varchar", 40), "VARCHAR2(40)"},
      {"sqlite", Col("varchar", 40), "TEXT(40)"},
      {"clickhouse", Col("varchar", 40), "String(40)"},
      {"sqlserver", Col("varchar", 0), "nvarchar"},
      {"oracle", Col("uuid", 36), "VARCHAR2(36)"},
      {"postgres", Col("text", 40), "text"},
      // The same engine keeps the native text as stored.
      {"mariadb",
       ColumnSpec{.Name = "c", .Type = "int", .NativeType = "tinyint(1)", .SourceEngine = "mysql"},
       "tinyint(1)"},
      {"mysql",
       ColumnSpec{
           .Name = "c", .Type = "int", .NativeType = "tinyint(1)", .SourceEngine = "mariadb"},
       "tinyint(1)"},
      {"postgres",
       ColumnSpec{.Name = "c", .Type = "", .NativeType = " int4range ", .SourceEngine = "postgres"},
       " int4range "},
      {"postgres",
       ColumnSpec{.Name = "c", .Type = "bool", .NativeType = "  ", .SourceEngine = "postgres"},
       "boolean"},
      {"postgres",
       ColumnSpec{.Name = "c", .Type = "bool", .NativeType = "bit", .SourceEngine = "sqlserver"},
       "boolean"},
  };
  for (const auto& c : cases) {
    auto got = RenderColumnType(c.target, c.col);
    ASSERT_TRUE(got.has_value()) << c.target << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.target << " " << c.col.Type << " " << c.col.Size;
  }
}

TEST(RenderColumnType, Errors) {
  auto mongo = RenderColumnType("mongo", Col("int"));
  ASSERT_FALSE(mongo.has_value());
  EXPECT_EQ(mongo.error().message(), "no type mapping for target engine \"mongo\"");
  auto sqlite3 = RenderColumnType("sqlite3", Col("int"));
  ASSERT_FALSE(sqlite3.has_value());
  EXPECT_EQ(sqlite3.error().message(), "no type mapping for target engine \"sqlite3\"");

  ColumnSpec range{
      .Name = "during", .Type = "", .NativeType = "tsrange", .SourceEngine = "postgres"};
  auto unmapped = RenderColumnType("mariadb", range);
  ASSERT_FALSE(unmapped.has_value());
  EXPECT_EQ(unmapped.error().message(),
            "column \"during\" has type \"tsrange\", which does not map onto any mysql type; copy "
            "it as text explicitly or exclude the column");
  EXPECT_EQ(*RenderColumnType("postgres", range), "tsrange");

  auto odd = RenderColumnType("sqlserver", ColumnSpec{.Name = "x", .Type = "money"});
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().message(), "column \"x\": sqlserver has no equivalent of money");
}

}  // namespace
}  // namespace vl::dbclient::adapter
