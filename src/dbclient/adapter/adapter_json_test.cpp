#include "dbclient/adapter/adapter_json.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vl::dbclient::adapter {
namespace {

TEST(AdapterJSON, KeysInOrderAndEmptyPartsLeftOut) {
  struct Case {
    json::Value v;
    std::string want;
  };
  // Sets each optional part of a column, so this case shows all the keys at once; the two-argument
  // column in the table below shows the shortest form.
  Column full{"id", "bigint", false, true, "0", "key", 3, IdentitySpec{true, 1, 2}};
  Index expr;
  expr.Name = "i";
  expr.Columns = {"(expression)", "b"};
  expr.Definition = "CREATE INDEX i ON t(lower(a), b) WHERE b > 0";
  // Runs parallel to Columns: the first entry holds the expression behind the "(expression)"
  // column, and the empty one stands beside the plain column b. The list as a whole is not empty,
  // so its empty entry must survive encoding.
  expr.Expressions = {"lower(a)", ""};
  expr.Where = "b > 0";
  // The empty schema and the empty dependency list must vanish from the output, while the table
  // name stays.
  SchemaObject trg{"trigger", "", "trg", "t", "CREATE TRIGGER trg ...", "sqlite", {}};
  for (
      const Case& c : std::vector<Case>{
          {JsonEncode(Column{"a", "text"}),
           R"j({"name":"a","type":"text","nullable":true,"primaryKey":false})j"},
          {JsonEncode(full),
           R"j({"name":"id","type":"bigint","nullable":false,"primaryKey":true,"default":"0",)j"
           R"j("comment":"key","frequency":3,"identity":{"always":true,"start":1,"increment":2}})j"},
          {JsonEncode(IdentitySpec{}), "{}"},
          {JsonEncode(Index{"pk", {"id"}, true, true}),
           R"j({"name":"pk","columns":["id"],"unique":true,"primary":true})j"},
          {JsonEncode(expr),
           R"j({"name":"i","columns":["(expression)","b"],"unique":false,"primary":false,)j"
           R"j("definition":"CREATE INDEX i ON t(lower(a), b) WHERE b \u003e 0",)j"
           R"j("expressions":["lower(a)",""],"where":"b \u003e 0"})j"},
          {JsonEncode(ForeignKey{"", {"a"}, "", "s.t", {"id"}, "CASCADE", "NO ACTION"}),
           R"j({"name":"","columns":["a"],"refSchema":"","refTable":"s.t","refColumns":["id"],)j"
           R"j("onDelete":"CASCADE","onUpdate":"NO ACTION"})j"},
          {JsonEncode(Object{"t", "table", -1, ""}), R"j({"name":"t","kind":"table","rows":-1})j"},
          {JsonEncode(Object{"p1", "table", 5, "p"}),
           R"j({"name":"p1","kind":"table","rows":5,"partitionOf":"p"})j"},
          {JsonEncode(trg),
           R"j({"kind":"trigger","name":"trg","table":"t","ddl":"CREATE TRIGGER trg ...",)j"
           R"j("engine":"sqlite"})j"},
      }) {
    EXPECT_EQ(json::Write(c.v), c.want);
  }
}

TEST(AdapterJSON, CatalogRow) {
  auto rows = Catalog();
  // Finds the row by name, so the test does not depend on the order of the catalog.
  auto it =
      std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.Name == "sqlite"; });
  // Has to be an ASSERT: the next statement dereferences the iterator, which must not happen at
  // end().
  ASSERT_NE(it, rows.end());
  EXPECT_EQ(json::Write(JsonEncode(*it)),
            R"j({"name":"sqlite","label":"SQLite","schemes":["sqlite","file"],)j"
            R"j("example":"sqlite:///srv/app/data.db","hint":"The file must lie inside the )j"
            R"j(folders the panel may open; a missing file is created.","fields":[{"name":"path",)j"
            R"j("label":"Database file","type":"path","placeholder":"/srv/app/data.db",)j"
            R"j("required":true}]})j");
}

TEST(AdapterJSON, RowEditFromJSON) {
  // "OP" in capitals checks that names match without regard to case, and "extra" that unknown
  // members are ignored. The two large numbers are the maxima of int64_t and uint64_t, which a
  // pass through a double would round.
  auto v = json::Parse(
      R"j({"OP":"update","table":"s.t","key":{"id":9223372036854775807,"u":18446744073709551615,)j"
      R"j("n":null},"values":{"v":1.5,"b":true,"s":"x","l":[1,"a"],"m":{"k":-1}},"extra":1})j");
  ASSERT_TRUE(v);
  RowEdit e;
  ASSERT_TRUE(JsonDecode(*v, e));
  EXPECT_EQ(e.Op, "update");
  EXPECT_EQ(e.Table, "s.t");
  EXPECT_EQ(e.Key, (ValueMap{{"id", Value(int64_t{9223372036854775807})},
                             {"u", Value(uint64_t{18446744073709551615u})},
                             {"n", Value()}}));
  // Nested values must come back as real lists and maps; JsonDecodeValue would have kept them as
  // JSON text.
  EXPECT_EQ(e.Values, (ValueMap{{"v", Value(1.5)},
                                {"b", Value(true)},
                                {"s", Value("x")},
                                {"l", Value(ValueList{Value(1), Value("a")})},
                                {"m", Value(ValueMap{{"k", Value(-1)}})}}));
  struct Case {
    std::string text, error;
  };
  // One case each for a wrong text member, a wrong map member and a wrong edit as a whole, which
  // is reported under the name "edit".
  for (const Case& c : std::vector<Case>{
           {R"j({"op":1})j", "json: cannot unmarshal number into field op of type string"},
           {R"j({"key":[1]})j", "json: cannot unmarshal array into field key of type object"},
           {R"j([])j", "json: cannot unmarshal array into field edit of type object"},
       }) {
    RowEdit bad;
    auto r = JsonDecode(json::Parse(c.text).value(), bad);
    // Stops the test on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Null members are accepted and leave the fields of a fresh edit empty.
  RowEdit empty;
  ASSERT_TRUE(JsonDecode(json::Parse(R"j({"op":null,"values":null})j").value(), empty));
  EXPECT_TRUE(empty.Op.empty());
  EXPECT_TRUE(empty.Values.empty());
}

}  // namespace
}  // namespace vl::dbclient::adapter
