// The Neo4j adapter's readings of targets, procedure rows and Bolt values.
#include "dbclient/adapter/neo4j.h"

#include <gtest/gtest.h>

namespace vl::dbclient::adapter {
namespace {

using packstream::Item;

// These three helpers build decoded items by hand, so the tests below need no wire bytes and no
// server.
Item intItem(int64_t v) {
  Item i;
  i.kind = Item::Kind::kInt;
  i.i = v;
  return i;
}
Item textItem(std::string s) {
  Item i;
  i.kind = Item::Kind::kString;
  i.s = std::move(s);
  return i;
}
// Fields go into list, which is also where the PackStream decoder puts the fields of a structure.
// The tag is given as a character, so 'D' becomes 0x44.
Item structItem(char tag, std::vector<Item> fields) {
  Item i;
  i.kind = Item::Kind::kStruct;
  i.tag = static_cast<uint8_t>(tag);
  i.list = std::move(fields);
  return i;
}

// A relationship type needs both the "[:" and "]" marks and at least one character between them.
// "[:]" and "[:A" miss one of these and are read as labels, brackets included. A backtick inside a
// name is doubled in the pattern, so "x`y" becomes `x``y`.
TEST(Neo4jTarget, LabelsAndRelationshipTypes) {
  struct Case {
    std::string target, pattern;
    bool rel;
  } cases[] = {
      {"Person", "(n:`Person`)", false},  {"[:KNOWS]", "()-[r:`KNOWS`]->()", true},
      {"[:]", "(n:`[:]`)", false},        {"[:A", "(n:`[:A`)", false},
      {"We`ird", "(n:`We``ird`)", false}, {"[:x`y]", "()-[r:`x``y`]->()", true},
  };
  for (const auto& c : cases) {
    auto t = neo4jParseTarget(c.target);
    ASSERT_TRUE(t) << c.target;
    EXPECT_EQ(t->pattern, c.pattern) << c.target;
    EXPECT_EQ(t->relationship, c.rel) << c.target;
    EXPECT_EQ(t->variable, c.rel ? "r" : "n");
  }
  EXPECT_EQ(neo4jParseTarget("").error().message(), "identifier is empty");
  // The message quotes the name without its brackets, and the carriage return appears escaped
  // rather than raw.
  EXPECT_EQ(neo4jParseTarget("[:a\rb]").error().message(), "invalid identifier \"a\\rb\"");
}

TEST(Neo4jProcedureRows, TypesListsAndIndexes) {
  // The leading colon and the backticks are optional, so both spellings reduce to the same name.
  EXPECT_EQ(neo4jTrimRelType(Value(":`KNOWS`")), "KNOWS");
  EXPECT_EQ(neo4jTrimRelType(Value("KNOWS")), "KNOWS");
  // Null reads as an empty list, a lone text as a list of one, and a number inside a list as its
  // decimal text.
  EXPECT_EQ(neo4jStringList(Value()), std::vector<std::string>{});
  EXPECT_EQ(neo4jStringList(Value("A")), std::vector<std::string>{"A"});
  EXPECT_EQ(neo4jStringList(Value(ValueList{Value("A"), Value(int64_t{2})})),
            (std::vector<std::string>{"A", "2"}));

  auto person = *neo4jParseTarget("Person");
  // The first two rows report the same property for two label combinations that include Person.
  // The third belongs to another label and the fourth has no property name, so neither yields a
  // column.
  std::vector<Row> rows = {
      {{"nodeLabels", ValueList{Value("Person"), Value("Admin")}},
       {"propertyName", "name"},
       {"propertyTypes", ValueList{Value("String")}},
       {"mandatory", true}},
      {{"nodeLabels", ValueList{Value("Person")}},
       {"propertyName", "name"},
       {"propertyTypes", ValueList{Value(""), Value("String"), Value("Long")}},
       {"mandatory", "yes"}},
      {{"nodeLabels", ValueList{Value("Other")}}, {"propertyName", "x"}},
      {{"nodeLabels", ValueList{Value("Person")}}, {"propertyName", Value()}},
  };
  auto cols = neo4jColumnsFromTypeProperties(rows, person);
  ASSERT_EQ(cols.size(), 2u);  // one column per label combination
  // Boolean true in mandatory makes the column non-nullable, while the text "yes" in the second
  // row does not. A lone type name is kept, but String together with Long collapses to "mixed".
  EXPECT_EQ(cols[0].Type, "String");
  EXPECT_FALSE(cols[0].Nullable);
  EXPECT_EQ(cols[1].Type, "mixed");
  EXPECT_TRUE(cols[1].Nullable);

  // The rows come as b, a, c and are expected back as a, b, c, so ixs[1] is the row whose
  // uniqueness is "unique". A null or empty owningConstraint does not make an index unique.
  std::vector<Row> idx = {
      {{"name", "b"}, {"labelsOrTypes", ValueList{Value("Person")}}, {"uniqueness", "unique"}},
      {{"name", "a"},
       {"labelsOrTypes", ValueList{Value("Person")}},
       {"owningConstraint", Value()},
       {"properties", ValueList{Value("x")}}},
      {{"name", "c"}, {"labelsOrTypes", ValueList{Value("Person")}}, {"owningConstraint", ""}},
  };
  auto ixs = neo4jIndexesFromRows(idx, "Person");
  ASSERT_EQ(ixs.size(), 3u);
  EXPECT_EQ(ixs[0].Name, "a");
  EXPECT_FALSE(ixs[0].Unique);
  EXPECT_EQ(ixs[0].Columns, std::vector<std::string>{"x"});
  EXPECT_TRUE(ixs[1].Unique);
  EXPECT_FALSE(ixs[2].Unique);
}

TEST(Neo4jValues, TypeNamesAndClientForms) {
  EXPECT_EQ(neo4jValueTypeName(Value()), "null");
  EXPECT_EQ(neo4jValueTypeName(Value(int64_t{1})), "Long");
  EXPECT_EQ(neo4jValueTypeName(Value(1.5)), "Float");
  EXPECT_EQ(neo4jValueTypeName(Value(true)), "Boolean");
  EXPECT_EQ(neo4jValueTypeName(Value("s")), "String");
  EXPECT_EQ(neo4jValueTypeName(Value(Bytes{"b"})), "ByteArray");
  EXPECT_EQ(neo4jValueTypeName(Value(ValueList{})), "List");
  EXPECT_EQ(neo4jValueTypeName(Value(ValueMap{})), "Map");

  // Dates count days from 1970-01-01, so 19723 is 2024-01-01 and -1 is the day before the epoch.
  // Times count nanoseconds from midnight: 3723500000000 is 3723.5 seconds, or 01:02:03.5.
  // Durations keep months, days and seconds apart, so 61 seconds is not carried into a minute.
  struct Case {
    Item item;
    std::string type, text;
  } cases[] = {
      {structItem('D', {intItem(19723)}), "Date", "2024-01-01"},
      {structItem('D', {intItem(-1)}), "Date", "1969-12-31"},
      {structItem('t', {intItem(3723500000000)}), "LocalTime", "01:02:03.5"},
      {structItem('T', {intItem(3600000000000), intItem(-5400)}), "Time", "01:00:00-01:30"},
      {structItem('d', {intItem(-1), intItem(0)}), "LocalDateTime", "1969-12-31T23:59:59"},
      {structItem('E', {intItem(14), intItem(3), intItem(61), intItem(5)}), "Duration",
       "P14M3DT61.000000005S"},
      {structItem('i', {intItem(0), intItem(0), textItem("Europe/Berlin")}), "DateTime",
       "1970-01-01T00:00:00Z[Europe/Berlin]"},
      {structItem('q', {}), "Structure", "structure 0x71"},
      // Date-times past what a nanosecond time holds (year 10000 here), or with fields no
      // server sends, stay typed texts instead of overflowing.
      {structItem('I', {intItem(253402300800), intItem(5), intItem(3600)}), "DateTime",
       "10000-01-01T01:00:00.000000005+01:00"},
      {structItem('I', {intItem(INT64_MAX), intItem(0), intItem(60)}), "DateTime",
       "9223372036854775807s 0ns +00:01"},
      {structItem('I', {intItem(0), intItem(0), intItem(INT64_MIN)}), "DateTime",
       "0s 0ns -2562047788015215:30"},
  };
  for (const auto& c : cases) {
    // The second argument is the server's major version, which decides how the seconds of a zoned
    // date-time are read.
    Value v = BoltValue(c.item, 5);
    ASSERT_EQ(v.kind(), Value::Kind::kTyped) << c.text;
    EXPECT_EQ(v.as_typed().type, c.type);
    EXPECT_EQ(v.as_typed().text, c.text);
    EXPECT_EQ(neo4jValueTypeName(v), c.type);
  }
  // 5.x: the UTC instant; 4.4: seconds counted in local time.
  Value utc = BoltValue(structItem('I', {intItem(3600), intItem(0), intItem(3600)}), 5);
  // Seconds 3600 is 01:00 UTC, shown as 02:00 at offset +01:00. Unlike the cases above, this value
  // fits a real time value and is not typed text.
  ASSERT_EQ(utc.kind(), Value::Kind::kTime);
  EXPECT_EQ(FormatTimeValue(utc.as_time()), "1970-01-01T02:00:00+01:00");
  // Here 7200 already includes the offset; taking away 3600 gives the same instant as above, so
  // both texts must match.
  Value legacy = BoltValue(structItem('F', {intItem(7200), intItem(0), intItem(3600)}), 4);
  EXPECT_EQ(FormatTimeValue(legacy.as_time()), "1970-01-01T02:00:00+01:00");
  EXPECT_EQ(neo4jValueTypeName(utc), "DateTime");
}

}  // namespace
}  // namespace vl::dbclient::adapter
