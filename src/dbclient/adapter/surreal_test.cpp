// The SurrealDB adapter's readings of definition texts, as servers of both type spellings write
// them.
#include "dbclient/adapter/surreal.h"

#include <gtest/gtest.h>

namespace vl::dbclient::adapter {
namespace {

// The cases pin three rules. The type text runs from the TYPE keyword, matched in either case, up
// to the next clause such as PERMISSIONS, VALUE or READONLY, and comes back in the definition's
// own spelling. A field is optional when its type is option<...>, or a union with none on either
// side. A definition without a TYPE clause reads as "any" and optional. The optional_thing row
// keeps a plain prefix test on "option" from passing.
TEST(SurrealFieldType, ReadsTheTypeClause) {
  struct Case {
    std::string def, type;
    bool optional;
  } cases[] = {
      {"DEFINE FIELD name ON person TYPE option<string> PERMISSIONS FULL", "option<string>", true},
      {"DEFINE FIELD name ON person TYPE none | string PERMISSIONS FULL", "none | string", true},
      {"DEFINE FIELD n ON t TYPE string | none", "string | none", true},
      {"DEFINE FIELD age ON person TYPE int PERMISSIONS FULL", "int", false},
      {"DEFINE FIELD misc ON person PERMISSIONS FULL", "any", true},
      {"DEFINE FIELD e ON t type String VALUE string::lowercase($value)", "String", false},
      {"DEFINE FIELD e ON t TYPE string ASSERT $value != NONE", "string", false},
      {"DEFINE FIELD e ON t TYPE Option<int> DEFAULT 1", "Option<int>", true},
      {"DEFINE FIELD e ON t TYPE optional_thing", "optional_thing", false},
      {"DEFINE FIELD e ON t TYPE int READONLY", "int", false},
      {"DEFINE FIELD e ON t TYPE array<string> COMMENT 'x'", "array<string>", false},
  };
  // The definition is streamed into each failure, because the loop shares one assertion line and
  // the row could not be told otherwise.
  for (const auto& c : cases) {
    auto got = surrealFieldType(c.def);
    EXPECT_EQ(got.type, c.type) << c.def;
    EXPECT_EQ(got.optional, c.optional) << c.def;
  }
}

// The column list ends at a whole keyword, not at a prefix: unique_code and hnswish begin like
// UNIQUE and HNSW yet stay columns. A trailing semicolon is not part of the last name, and a
// definition without a FIELDS or COLUMNS clause gives an empty list, not an error.
TEST(SurrealIndexColumns, ReadsFieldsOrColumns) {
  struct Case {
    std::string def;
    std::vector<std::string> cols;
  } cases[] = {
      {"DEFINE INDEX e ON user FIELDS email UNIQUE", {"email"}},
      {"DEFINE INDEX p ON t COLUMNS a, b", {"a", "b"}},
      {"DEFINE INDEX p ON t FIELDS a,b;", {"a", "b"}},
      {"DEFINE INDEX c ON t FIELDS body SEARCH ANALYZER simple BM25", {"body"}},
      {"DEFINE INDEX v ON t FIELDS vec HNSW DIMENSION 4", {"vec"}},
      {"DEFINE INDEX v ON t FIELDS vec MTREE DIMENSION 4", {"vec"}},
      {"DEFINE INDEX k ON t FIELDS unique_code, hnswish COMMENT 'x'", {"unique_code", "hnswish"}},
      {"DEFINE INDEX k ON t FIELDS a CONCURRENTLY", {"a"}},
      {"DEFINE INDEX bare ON t", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(surrealIndexColumns(c.def), c.cols) << c.def;
}

// Backtick and backslash each gain a backslash inside the backtick quotes; the C++ literals double
// every backslash once more. An empty name and one with a newline are refused, and the message
// shows the newline escaped.
TEST(SurrealQuote, EscapesBacktickAndBackslash) {
  EXPECT_EQ(*quoteSurrealIdent("person"), "`person`");
  EXPECT_EQ(*quoteSurrealIdent("we`ird\\name"), "`we\\`ird\\\\name`");
  EXPECT_EQ(quoteSurrealIdent("").error().message(), "identifier is empty");
  EXPECT_EQ(quoteSurrealIdent("a\nb").error().message(), "invalid identifier \"a\\nb\"");
}

// Signed and unsigned integers share one name, and a default-built Value reads as "none".
TEST(SurrealValueType, NamesEachKind) {
  EXPECT_EQ(surrealValueType(Value()), "none");
  EXPECT_EQ(surrealValueType(Value(int64_t{1})), "int");
  EXPECT_EQ(surrealValueType(Value(uint64_t{1})), "int");
  EXPECT_EQ(surrealValueType(Value(1.5)), "float");
  EXPECT_EQ(surrealValueType(Value("x")), "string");
  EXPECT_EQ(surrealValueType(Value(true)), "bool");
  EXPECT_EQ(surrealValueType(Value(ValueList{})), "array");
  EXPECT_EQ(surrealValueType(Value(ValueMap{})), "object");
}

// The http endpoint must fail on its scheme, with the message naming it, rather than on a
// connection attempt. For the malformed DSN only the prefix is compared, so the detail after it
// may change.
TEST(SurrealEndpoint, RefusesOtherSchemes) {
  auto r = SurrealRPC::Open("http://127.0.0.1:1/rpc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported surrealdb scheme \"http\": use ws or wss");
  SurrealDBAdapter a;
  auto bad = a.Connect(Context::Background(), "::not a url");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid surrealdb dsn: "))
      << bad.error().message();
}

}  // namespace
}  // namespace vl::dbclient::adapter
