#include "dbclient/value/value.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string_view>

#include "dbclient/adapter/postgres.h"

namespace vl::dbclient::value {
namespace {

using adapter::Value;

// A value nested `levels` lists deep around the text "x".
Value nested(int levels) {
  Value v = "x";
  for (int i = 0; i < levels; i++) v = adapter::ValueList{v};
  return v;
}

struct Case {
  const char* name;
  Value in;
  const char* want;  // JSON of jsonSafe at depth 0
};

TEST(JSONSafe, Table) {
  const int64_t two53 = int64_t{1} << 53;
  using std::chrono::nanoseconds;
  adapter::TimeValue at{std::chrono::sys_days{std::chrono::year{2026} / 12 / 27} +
                            std::chrono::hours(10) + nanoseconds(123456700),
                        0};
  adapter::TimeValue whole{std::chrono::sys_days{std::chrono::year{2026} / 1 / 2}, 3600};
  const Case cases[] = {
      {"null", Value(), "null"},
      {"bool", Value(true), "true"},
      {"int32", Value(int32_t{-7}), "-7"},
      {"int max exact", Value(two53 - 1), "9007199254740991"},
      {"int min exact", Value(-(two53 - 1)), "-9007199254740991"},
      {"int 2^53", Value(two53), "\"9007199254740992\""},
      {"int -2^53", Value(-two53), "\"-9007199254740992\""},
      {"int64 max", Value(std::numeric_limits<int64_t>::max()), "\"9223372036854775807\""},
      {"uint below 2^53", Value(uint64_t(two53 - 1)), "9007199254740991"},
      {"uint 2^53", Value(uint64_t(two53)), "\"9007199254740992\""},
      {"double", Value(1.5), "1.5"},
      {"NaN", Value(std::nan("")), "\"NaN\""},
      {"+Inf", Value(std::numeric_limits<double>::infinity()), "\"+Inf\""},
      {"-Inf", Value(-std::numeric_limits<double>::infinity()), "\"-Inf\""},
      {"nanoseconds kept, zeros dropped", Value(at), "\"2026-12-27T10:00:00.1234567Z\""},
      {"whole second with offset", Value(whole), "\"2026-01-02T01:00:00+01:00\""},
      {"duration", Value(Duration(std::chrono::seconds(3723))), "\"1h2m3s\""},
      {"utf-8 bytes", Value(adapter::Bytes{"h\xc3\xa9"}), "\"h\xc3\xa9\""},
      {"non-utf-8 bytes", Value(adapter::Bytes{std::string("\xff\x00\x41", 3)}), "\"\\\\xff0041\""},
      {"raw json", Value(adapter::RawJSON{"{\"a\":[1,2]}"}), "{\"a\":[1,2]}"},
      {"broken raw json as bytes", Value(adapter::RawJSON{"{\"a\":"}), "\"{\\\"a\\\":\""},
      {"json number", Value(adapter::JSONNumber{"12.50"}), "12.5"},
      {"bad json number", Value(adapter::JSONNumber{"12x"}), "\"12x\""},
      {"typed text", Value(adapter::TypedText{"decimal", "10.10"}), "\"10.10\""},
      {"list", Value(adapter::ValueList{Value(1), Value("a")}), "[1,\"a\"]"},
      {"map", Value(adapter::ValueMap{{"k", Value(uint64_t(two53))}}),
       "{\"k\":\"9007199254740992\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = json::Parse(c.want);
    ASSERT_TRUE(want) << c.want;
    EXPECT_EQ(Safe(c.in), *want) << json::Write(Safe(c.in));
  }
}

// Number texts that no double holds go out digit for digit, as numbers.
TEST(Safe, NumberTextsKeepEveryDigit) {
  for (std::string text :
       {"12345678901234567890", "123456789012345678901234567890",
        "-1234567890.12345678901234567890", "0.1000000000000000000000001", "12.50", "1e400"}) {
    SCOPED_TRACE(text);
    std::string want = text == "12.50" ? "12.5" : text;
    EXPECT_EQ(json::Write(Safe(Value(adapter::JSONNumber{text}))), want);
    EXPECT_EQ(json::Write(json::Array{Safe(Value(adapter::JSONNumber{text}))}), "[" + want + "]");
  }
}

TEST(JSONSafe, DepthLimit) {
  EXPECT_EQ(json::Write(jsonSafe(Value("x"), 48)), "\"x\"");
  EXPECT_EQ(jsonSafe(Value("x"), 49), json::Value("<max depth exceeded>"));
  // Null stays null even past the limit.
  EXPECT_TRUE(jsonSafe(Value(), 49).is_null());
  // 48 lists around a text: the text sits at depth 48 and survives; one more list cuts it.
  std::string deep = json::Write(Safe(nested(48)));
  EXPECT_NE(deep.find("\"x\""), std::string::npos);
  std::string deeper = json::Write(Safe(nested(49)));
  EXPECT_EQ(deeper.find("\"x\""), std::string::npos);
  EXPECT_NE(deeper.find("max depth exceeded"), std::string::npos);
}

TEST(SafeRows, ConvertsEveryValueAtDepthOne) {
  std::vector<adapter::Row> rows = {
      {{"id", Value(int64_t{1} << 60)}, {"blob", Value(adapter::Bytes{"\xfe"})}},
      {{"id", Value(2)}, {"blob", Value()}},
  };
  auto out = SafeRows(rows);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(json::Write(out[0]), "{\"blob\":\"\\\\xfe\",\"id\":\"1152921504606846976\"}");
  EXPECT_EQ(json::Write(out[1]), "{\"blob\":null,\"id\":2}");
  // A row's values start at depth 1, so 47 more lists still hold the text and 48 do not.
  EXPECT_NE(json::Write(SafeRows({{{"v", nested(47)}}})[0]).find("\"x\""), std::string::npos);
  EXPECT_EQ(json::Write(SafeRows({{{"v", nested(48)}}})[0]).find("\"x\""), std::string::npos);
}

// The rows' text written straight from the values is the text of their document tree, for every
// kind of value and for the characters JSON and HTML escape.
TEST(AppendSafeRows, WritesWhatTheTreeWrites) {
  const int64_t two53 = int64_t{1} << 53;
  adapter::TimeValue at{std::chrono::sys_days{std::chrono::year{2026} / 12 / 27}, -5400};
  std::vector<Value> values = {
      Value(),
      Value(false),
      Value(-7),
      Value(two53),
      Value(-two53),
      Value(uint64_t(two53 - 1)),
      Value(std::numeric_limits<uint64_t>::max()),
      Value(0.1),
      Value(1e21),
      Value(1e-7),
      Value(-0.0),
      Value(std::nan("")),
      Value(-std::numeric_limits<double>::infinity()),
      Value("plain"),
      Value("quote \" backslash \\ <tag> & \n\t\x01 \xe2\x80\xa8 caf\xc3\xa9"),
      Value(std::string("bad \xff utf-8 and a NUL ") + '\0' + " inside"),
      Value(at),
      Value(Duration(std::chrono::milliseconds(1500))),
      Value(adapter::Bytes{"h\xc3\xa9"}),
      Value(adapter::Bytes{std::string("\xff\x00", 2)}),
      Value(adapter::RawJSON{"{\"a\": [1, \"<\"]}"}),
      Value(adapter::RawJSON{"[1,"}),
      Value(adapter::JSONNumber{"12345678901234567890.5"}),
      Value(adapter::TypedText{"uuid", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"}),
      Value(adapter::ValueList{Value(1), nested(60)}),
      Value(adapter::ValueMap{{"k&", Value(std::nan(""))}}),
  };
  std::vector<adapter::Row> rows;
  for (size_t i = 0; i < values.size(); ++i) {
    rows.push_back({{"v", values[i]}, {"<key " + std::to_string(i) + ">", Value(int64_t(i))}});
  }
  rows.push_back({});
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    std::string got;
    AppendSafeRows(got, {rows[i]});
    EXPECT_EQ(got, json::Write(json::Value(SafeRows({rows[i]}))));
  }
  std::string all;
  AppendSafeRows(all, rows);
  EXPECT_EQ(all, json::Write(json::Value(SafeRows(rows))));
  std::string none;
  AppendSafeRows(none, {});
  EXPECT_EQ(none, "[]");
}

// PostgreSQL cells written from their texts give the text of the same cells read into values,
// for every type the adapter reads into a kind of its own and for plain texts.
TEST(PostgresRowsJSON, WritesWhatTheValuesWrite) {
  struct Cell {
    uint32_t type;
    const char* text;  // nullptr for NULL
  };
  const std::vector<Cell> cells = {
      {16, "t"},
      {16, "f"},
      {20, "9007199254740993"},
      {20, "-42"},
      {20, "0"},
      {20, "-0"},
      {20, "007"},
      {20, "999999999999999"},
      {20, "-999999999999999"},
      {20, "9007199254740991"},
      {20, "-9007199254740993"},
      {23, "-2147483648"},
      {21, "7"},
      {23, "2147483647"},
      {26, "4294967295"},
      {20, "18446744073709551615"},
      {20, "not a number"},
      {700, "1.5"},
      {701, "0.1"},
      {701, "1e+21"},
      {701, "NaN"},
      {701, "Infinity"},
      {701, "-Infinity"},
      {701, "x"},
      {1700, "12345678901234567890.123"},
      {1700, "-0.50"},
      {1700, "NaN"},
      {1700, "1 <2>"},
      {2950, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {1082, "2024-01-02"},
      {1083, "03:04:05"},
      {1114, "2024-01-02 03:04:05.5"},
      {1184, "2024-01-02 03:04:05.123456+02"},
      {1184, "garbled+02"},
      {1186, "1 day 02:00:00"},
      {114, "{\"a\": [1, \"<b>\"]}"},
      {3802, "\"just a string\""},
      {17, "\\x00ff41"},
      {17, "\\x4142"},
      {25, "quote \" backslash \\ <tag> & \xe2\x80\xa8 caf\xc3\xa9"},
      {1043, "bad \xff utf-8"},
      {1043, nullptr},
      {99999, "unknown type"},
  };
  // One column a cell, named so that name order differs from column order.
  std::vector<std::string> names;
  std::vector<uint32_t> types;
  std::vector<std::string_view> row;
  std::unique_ptr<bool[]> nulls(new bool[cells.size()]);
  adapter::Row values;
  for (size_t i = 0; i < cells.size(); ++i) {
    names.push_back("c" + std::to_string(cells.size() - i) + (i % 2 ? "<&>" : ""));
    types.push_back(cells[i].type);
    nulls[i] = cells[i].text == nullptr;
    row.emplace_back(cells[i].text == nullptr ? "" : cells[i].text);
    values[names.back()] =
        nulls[i] ? Value() : adapter::PostgresValue(cells[i].type, std::string(row.back()));
  }
  PostgresRowsJSON sink;
  sink.Columns(names, types);
  sink.Row(row.data(), nulls.get());
  sink.Row(row.data(), nulls.get());
  std::string want;
  AppendSafeRows(want, {values, values});
  EXPECT_EQ(sink.Text(), want);
  EXPECT_EQ(sink.ColumnNames(), names);
  PostgresRowsJSON empty;
  empty.Columns(names, types);
  EXPECT_EQ(empty.Text(), "[]");
  // What Lead writes comes first, and the rows follow it in the same text, past the rows that
  // tell the room the expected ones take too.
  PostgresRowsJSON led;
  led.Lead = [](std::string& out, const std::vector<std::string>& n) {
    out += "{\"columns\":" + std::to_string(n.size()) + ",\"rows\":";
  };
  led.ExpectRows(300);
  EXPECT_FALSE(led.Led());
  led.Columns(names, types);
  for (int i = 0; i < 150; ++i) led.Row(row.data(), nulls.get());
  EXPECT_TRUE(led.Led());
  std::string many;
  AppendSafeRows(many, std::vector<adapter::Row>(150, values));
  EXPECT_EQ(led.Take(), "{\"columns\":" + std::to_string(names.size()) + ",\"rows\":" + many);
}

}  // namespace
}  // namespace vl::dbclient::value
