#include "dbclient/adapter/elasticsearch.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/strings.h"
#include "dbclient/adapter/adapter_json.h"

namespace vl::dbclient::adapter {
namespace {

Value JSON(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? ValueFromJSON(*v) : Value();
}

TEST(Elasticsearch, IndexNames) {
  struct Case {
    std::string name, err;
  } cases[] = {
      {"logs-2024.01", ""},
      {"Upper:Colon", ""},
      {std::string(255, 'a'), ""},
      {"caf\xc3\xa9", ""},
      {"bad\xff", ""},  // an invalid byte reads as the replacement character
      {"", "index name is empty"},
      {std::string(256, 'a'), "index name is too long"},
      {".", R"(invalid index name ".")"},
      {"..", R"(invalid index name "..")"},
      {"_x", R"(invalid index name "_x")"},
      {"-x", R"(invalid index name "-x")"},
      {"+x", R"(invalid index name "+x")"},
      {"a b", R"(invalid index name "a b")"},
      {"a,b", R"(invalid index name "a,b")"},
      {"a#b", R"(invalid index name "a#b")"},
      {"a*", R"(invalid index name "a*")"},
      {"a/b", R"(invalid index name "a/b")"},
      {"a\tb", R"(invalid index name "a\tb")"},
      {"a\x7f", R"(invalid index name "a\x7f")"},
      {"a\x01", R"(invalid index name "a\x01")"},
  };
  for (const auto& c : cases) {
    auto r = validateESIndexName(c.name);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(Elasticsearch, MappingFlattening) {
  struct Case {
    std::string properties;
    std::string want;  // name:type, space-separated
  } cases[] = {
      {R"({"title": {"type": "text", "fields": {"raw": {"type": "keyword"}}}})",
       "title:text title.raw:keyword"},
      {R"({"user": {"properties": {"name": {"type": "keyword"}, "id": {"type": "long"}}}})",
       "user:object user.id:long user.name:keyword"},
      {R"({"odd": {}, "n": 5})", "odd:unknown"},
      {R"({"items": {"type": "nested", "properties": {"sku": {"type": "keyword"}}}})",
       "items:nested items.sku:keyword"},
      {R"({"a_b": {"type": "long"}, "a": {"properties": {"b": {"type": "long"}}}})",
       "a:object a.b:long a_b:long"},
      {R"({"e": {"type": ""}})", "e:unknown"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& col : flattenESMapping(JSON(c.properties).as_map(), "")) {
      EXPECT_TRUE(col.Nullable);
      got.push_back(col.Name + ":" + col.Type);
    }
    EXPECT_EQ(Join(got, " "), c.want) << c.properties;
  }
}

TEST(Elasticsearch, MappingAnswers) {
  struct Case {
    std::string answer, name, want, err;
  } cases[] = {
      {R"({"i": {"mappings": {"properties": {"a": {"type": "long"}}}}})", "i", "a", ""},
      {R"({"concrete": {"mappings": {"properties": {"a": {}}}}})", "alias", "a", ""},
      {R"({"i": {"mappings": {}}})", "i", "", ""},
      {R"({"a": {"mappings": {}}, "b": {"mappings": {}}})", "x", "",
       R"(no mapping returned for "x")"},
      {R"({})", "x", "", R"(no mapping returned for "x")"},
      {R"({"c": 1})", "x", "", R"(unexpected mapping response for "x")"},
      {R"({"i": {"settings": {}}})", "i", "", R"(no mappings for "i")"},
  };
  for (const auto& c : cases) {
    auto r = esMappingProperties(JSON(c.answer).as_map(), c.name);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.answer << ": " << r.error().message();
    std::vector<std::string> keys;
    for (const auto& [k, v] : *r) keys.push_back(k);
    EXPECT_EQ(Join(keys, " "), c.want) << c.answer;
  }
}

TEST(Elasticsearch, IndexListing) {
  auto objects = parseESCatIndices(JSON(R"([
      {"index": "b", "docs.count": " 12 "}, {"index": "a", "docs.count": null},
      {"index": "", "docs.count": "1"}, {"docs.count": "1"}, {"index": "c", "docs.count": "x"},
      {"index": "d", "docs.count": "9223372036854775807"}, 5])")
                                       .as_list());
  std::vector<std::string> got;
  for (const auto& o : objects) {
    EXPECT_EQ(o.Kind, "collection");
    got.push_back(o.Name + "=" + std::to_string(o.Rows));
  }
  EXPECT_EQ(Join(got, " "), "a=-1 b=12 c=-1 d=9223372036854775807");
}

TEST(Elasticsearch, NotConnectedBeforeConnect) {
  ElasticsearchAdapter a;
  QueryContext ctx(Context::Background());
  EXPECT_EQ(a.Execute(ctx, "SELECT 1").error().message(), "not connected");
  EXPECT_EQ(a.Ping(ctx).error().message(), "not connected");
  EXPECT_EQ(a.Databases(ctx).error().message(), "not connected");
  EXPECT_EQ(a.Tables(ctx).error().message(), "not connected");
  EXPECT_EQ(a.Objects(ctx).error().message(), "not connected");
  EXPECT_EQ(a.Columns(ctx, "i").error().message(), "not connected");
  EXPECT_EQ(a.DDL(ctx, "i").error().message(), "not connected");
  EXPECT_EQ(a.RowCount(ctx, "i").error().message(), "not connected");
  EXPECT_EQ(a.Preview(ctx, "i", 1).error().message(), "not connected");
  // A connection string that is no URL is refused without quoting its secret.
  auto bad = a.Connect(ctx, "elastic:Pw-3@host:9200");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("Pw-3"), std::string::npos) << bad.error().message();
}

}  // namespace
}  // namespace vl::dbclient::adapter
