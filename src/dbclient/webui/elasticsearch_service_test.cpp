// Elasticsearch through the client service on a real HTTP server, against the loopback fake of
// its REST API (no server runs here).
#include <gtest/gtest.h>

#include "node_fake_session.h"

namespace vl::dbclient::webui {
namespace {

using testing::Answer;
using testing::Names;

constexpr std::string_view kFixture = R"({
  "user": "elastic", "password": "Es-pw-31", "cluster": "shop-cluster",
  "indices": {
    "people": {
      "mappings": {"properties": {
        "name": {"type": "text", "fields": {"raw": {"type": "keyword"}}},
        "age": {"type": "long"},
        "address": {"properties": {"city": {"type": "keyword"}}},
        "tags": {"type": "nested", "properties": {"k": {"type": "keyword"}}},
        "odd": {}
      }},
      "docs": [["p1", "{\"name\": \"Ann\", \"age\": 41, \"big\": 9007199254740993}"],
               ["p2", "{\"name\": \"Bob\", \"age\": 22, \"_id\": \"own\"}"]]
    },
    "many": {"mappings": {"properties": {"i": {"type": "long"}, "kind": {"type": "keyword"}}},
             "generate": {"count": 11}},
    "huge": {"mappings": {}, "generate": {"count": 9000, "pad": 8000}},
    "weird:ü%": {"mappings": {}, "docs": []},
    "nulls": {"nullCount": true, "docs": []}
  },
  "aliases": {"people-alias": "people", "two": "people"},
  "twoIndices": "two"
})";

class ElasticsearchServiceTest : public testing::NodeFakeSession {
 protected:
  void SetUp() override {
    StartFake("elasticsearch_fake", kFixture);
    if (HasFatalFailure()) return;
    port_ = fake_output_;
    NodeFakeSession::SetUp();
  }
  std::string Open() {
    return NodeFakeSession::Open("elasticsearch", "http://elastic:Es-pw-31@127.0.0.1:" + port_);
  }
  std::string port_;
};

TEST_F(ElasticsearchServiceTest, QueryDSLAndSQL) {
  std::string id = Open();
  ASSERT_FALSE(id.empty());
  struct Case {
    std::string query;
    int limit;
    size_t rows;
    bool truncated;
  } cases[] = {
      {R"(  {"query": {"term": {"kind": "many"}}, "size": 11})", 10, 10, true},
      {R"({"query": {"term": {"kind": "many"}}, "size": 10})", 10, 10, false},
      {R"({"query": {"term": {"kind": "many"}}, "_source": false})", 10, 0, false},
      {R"({"size": 0, "aggs": {"n": {"value_count": {"field": "i"}}}})", 10, 0, false},
      // SQL pages by the limit: more rows leave a cursor on the server.
      {"SELECT * FROM many", 10, 10, true},
      {"SELECT * FROM many", 11, 11, false},
  };
  for (const auto& c : cases) {
    auto r = Query(id, c.query, c.limit);
    ASSERT_EQ(r.code, 200) << c.query << ": " << r.body;
    EXPECT_EQ(r.rows().size(), c.rows) << c.query;
    EXPECT_EQ(r.v.at("truncated").as_bool(), c.truncated) << c.query;
  }

  // Hits give their _source as it is, integers exact.
  auto term = Query(id, R"({"query": {"term": {"name": "Ann"}}})");
  ASSERT_EQ(term.code, 200) << term.body;
  ASSERT_EQ(term.rows().size(), 1u);
  EXPECT_EQ(json::Write(term.rows()[0].at("big")), R"("9007199254740993")");
  EXPECT_FALSE(term.rows()[0].as_object().contains("_id"));

  auto sql = Query(id, "SELECT * FROM people");
  ASSERT_EQ(sql.code, 200) << sql.body;
  EXPECT_EQ(json::Write(sql.v.at("columns")), R"(["address","age","name","odd","tags"])");
  EXPECT_EQ(sql.rows()[0].at("age").to_number<int64_t>(), 41);

  struct Err {
    std::string query, want;
  } errors[] = {
      {"{bad", "error response: [400 Bad Request] "},
      {"DESCRIBE x", "SQL query failed: "},
      {"[1]", "SQL query failed: "},
  };
  for (const auto& e : errors) {
    auto r = Query(id, e.query);
    EXPECT_NE(r.code, 200) << e.query;
    EXPECT_TRUE(r.error().starts_with(e.want)) << e.query << ": " << r.error();
  }

  auto huge = Query(id, R"({"query": {"term": {"kind": "huge"}}, "size": 10000})");
  EXPECT_NE(huge.code, 200);
  EXPECT_EQ(huge.error(), "the elasticsearch answer is larger than 64 MiB; ask for fewer hits");
}

TEST_F(ElasticsearchServiceTest, ListingsMappingsCountsAndPreview) {
  std::string id = Open();
  ASSERT_FALSE(id.empty());
  auto dbs = Meta(id, "databases");
  ASSERT_EQ(dbs.code, 200) << dbs.body;
  EXPECT_EQ(json::Write(dbs.v.at("databases")), R"(["shop-cluster"])");

  auto objects = Meta(id, "objects");
  ASSERT_EQ(objects.code, 200) << objects.body;
  EXPECT_EQ(Names(objects.v.at("objects")), "huge many nulls people weird:ü%");
  const auto& o = objects.v.at("objects").as_array();
  EXPECT_EQ(o[1].at("rows").to_number<int64_t>(), 11);
  EXPECT_EQ(o[2].at("rows").to_number<int64_t>(), -1);
  EXPECT_EQ(json::GetString(o[3], "kind"), "collection");

  auto cols = Meta(id, "columns", "people");
  ASSERT_EQ(cols.code, 200) << cols.body;
  EXPECT_EQ(Names(cols.v.at("columns")), "address address.city age name name.raw odd tags tags.k");
  EXPECT_EQ(Names(cols.v.at("columns"), "type"),
            "object keyword long text keyword unknown nested keyword");
  auto alias = Meta(id, "columns", "people-alias");
  ASSERT_EQ(alias.code, 200) << alias.body;
  EXPECT_EQ(alias.v.at("columns").as_array().size(), 8u);
  EXPECT_EQ(Meta(id, "columns", "two").error(), R"(no mapping returned for "two")");
  // The name travels as one escaped path segment.
  auto weird = Meta(id, "columns", "weird:ü%");
  ASSERT_EQ(weird.code, 200) << weird.body;
  EXPECT_TRUE(weird.v.at("columns").as_array().empty());

  auto ddl = Meta(id, "ddl", "people");
  ASSERT_EQ(ddl.code, 200) << ddl.body;
  std::string text = json::GetString(ddl.v, "ddl");
  EXPECT_TRUE(
      text.starts_with("{\n  \"people\": {\n    \"mappings\": {\n      \"properties\": {\n"
                       "        \"address\": {"))
      << text;

  auto count = Meta(id, "rowcount", "many");
  ASSERT_EQ(count.code, 200) << count.body;
  EXPECT_EQ(count.v.at("rows").to_number<int64_t>(), 11);

  struct Err {
    std::string what, object, want;
  } errors[] = {
      {"columns", "nope", R"(failed to get mapping for "nope": 404 Not Found)"},
      {"rowcount", "nope", R"(count failed for "nope": 404 Not Found)"},
      {"columns", "_bad", R"(invalid index name "_bad")"},
      {"ddl", "a b", R"(invalid index name "a b")"},
      {"rowcount", std::string(256, 'x'), "index name is too long"},
  };
  for (const auto& e : errors) EXPECT_EQ(Meta(id, e.what, e.object).error(), e.want) << e.object;

  auto preview = Preview(id, "people", 0);
  ASSERT_EQ(preview.code, 200) << preview.body;
  EXPECT_EQ(json::Write(preview.v.at("columns")), R"(["_id","_source._id","age","big","name"])");
  EXPECT_EQ(json::GetString(preview.v, "message"), "2 documents (size 100)");
  EXPECT_EQ(json::GetString(preview.rows()[1], "_id"), "p2");
  EXPECT_EQ(json::GetString(preview.rows()[1], "_source._id"), "own");
  EXPECT_EQ(json::Write(preview.rows()[0].at("big")), R"("9007199254740993")");
  auto empty = Preview(id, "weird:ü%", 5000);
  ASSERT_EQ(empty.code, 200) << empty.body;
  EXPECT_EQ(json::GetString(empty.v, "message"), "0 documents (size 1000)");
  EXPECT_EQ(Preview(id, "nope", 1).error(), R"(preview failed for "nope": 404 Not Found)");
}

TEST_F(ElasticsearchServiceTest, CredentialsStayOutOfMessages) {
  auto wrong = OpenRaw("elasticsearch", "http://elastic:Wrong-pw-4@127.0.0.1:" + port_);
  EXPECT_NE(wrong.code, 200);
  EXPECT_TRUE(Contains(wrong.error(), "ping failed: 401 Unauthorized")) << wrong.body;
  EXPECT_FALSE(Contains(wrong.body, "Wrong-pw-4")) << wrong.body;

  auto down = OpenRaw("elasticsearch", "http://elastic:Gone-pw-8@127.0.0.1:1");
  EXPECT_NE(down.code, 200);
  EXPECT_TRUE(Contains(down.error(), "http://127.0.0.1:1/")) << down.body;
  EXPECT_FALSE(Contains(down.body, "Gone-pw-8")) << down.body;
}

}  // namespace
}  // namespace vl::dbclient::webui
