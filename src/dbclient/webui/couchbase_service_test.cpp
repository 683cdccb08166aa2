// Couchbase through the client service on a real HTTP server, against the loopback fake of the
// cluster manager and query service (no server runs here).
#include <gtest/gtest.h>

#include "node_fake_session.h"

namespace vl::dbclient::webui {
namespace {

using testing::Answer;

constexpr std::string_view kFixture = R"({
  "user": "Administrator", "password": "s3cret pw",
  "keyspaces": {
    "travel": [["u1", "{\"name\": \"Ann\", \"big\": 9007199254740993}"],
               ["u2", "{\"name\": \"Bob\", \"age\": 30, \"_id\": \"inner\", \"\": 1}"]],
    "travel.inventory.hotels": [["h1", "{\"city\": \"Oslo\"}"]],
    "beer": [["b1", "{\"abv\": 5.2}"], ["b2", "{\"abv\": \"strong\"}"]],
    "empty": []
  },
  "infer": {
    "travel": [[{"#docs": 100, "properties": {
      "name": {"type": "string", "#docs": 100, "%docs": 100},
      "age": {"type": ["null", "number"], "#docs": 40, "%docs": 40},
      "tags": {"#docs": 10, "%docs": 10}}}]]
  },
  "indexes": [
    {"bucket_id": "travel", "scope_id": "_default", "keyspace_id": "_default", "name": "#primary",
     "index_key": [], "is_primary": true},
    {"bucket_id": "travel", "scope_id": "_default", "keyspace_id": "_default", "name": "by_name",
     "index_key": ["`name`", "`age` DESC"], "is_primary": false},
    {"bucket_id": "travel", "scope_id": "inventory", "keyspace_id": "hotels", "name": "by_city",
     "index_key": ["`city`"], "is_primary": false}
  ],
  "refuse": ["INFER `beer`"]
})";

class CouchbaseServiceTest : public testing::NodeFakeSession {
 protected:
  void SetUp() override {
    StartFake("couchbase_fake", kFixture);
    if (HasFatalFailure()) return;
    auto ports = Fields(fake_output_);
    ASSERT_EQ(ports.size(), 2u) << fake_output_;
    manager_port_ = ports[0];
    query_port_ = ports[1];
    NodeFakeSession::SetUp();
  }
  std::string DSN(std::string_view password = "s3cret%20pw") const {
    return "couchbase://Administrator:" + std::string(password) + "@127.0.0.1:" + manager_port_ +
           "/travel?x=1";
  }
  Answer OpenRaw(const std::string& dsn) { return NodeFakeSession::OpenRaw("couchbase", dsn); }
  std::string Open() { return NodeFakeSession::Open("couchbase", DSN()); }
  json::Value FakeStats() { return FakeGet(query_port_, "/test/stats"); }

  std::string manager_port_, query_port_;
};

TEST_F(CouchbaseServiceTest, QueriesStopOneRowPastTheLimit) {
  std::string id = Open();
  ASSERT_FALSE(id.empty());
  struct Case {
    int rows;
    size_t want;
    bool truncated;
  } cases[] = {{10, 10, false}, {11, 10, true}};
  for (const auto& c : cases) {
    auto r = Query(id, "SELECT RAW n FROM ARRAY_RANGE(0, " + std::to_string(c.rows) + ") AS n", 10);
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_EQ(r.rows().size(), c.want) << c.rows;
    EXPECT_EQ(r.v.at("truncated").as_bool(), c.truncated) << c.rows;
    EXPECT_EQ(json::Write(r.v.at("columns")), R"(["value"])");
    EXPECT_EQ(json::Write(r.rows()[0]), R"({"value":0})");
  }
  // A long answer is not read to its end: the transfer ends after row 11.
  auto big = Query(id, "SELECT RAW n FROM ARRAY_RANGE(0, 2000000) AS n", 10);
  ASSERT_EQ(big.code, 200) << big.body;
  EXPECT_EQ(big.rows().size(), 10u);
  EXPECT_TRUE(big.v.at("truncated").as_bool());
  json::Value stats = FakeStats();
  EXPECT_FALSE(stats.at("completed").as_bool());
  EXPECT_LT(stats.at("rowsWritten").to_number<int64_t>(), 2000000);

  // Columns in order of first appearance, alphabetically within a row; integers stay exact.
  auto docs = Query(id, "SELECT RAW d FROM `travel` AS d");
  ASSERT_EQ(docs.code, 200) << docs.body;
  EXPECT_EQ(json::Write(docs.v.at("columns")), R"(["big","name","","_id","age"])");
  EXPECT_EQ(json::Write(docs.rows()[0].at("big")), R"("9007199254740993")");

  auto bad = Query(id, "SELEKT 1");
  EXPECT_EQ(bad.code, 400) << bad.body;
  EXPECT_EQ(bad.error(), "syntax error - at SELEKT (code 3000)");
}

TEST_F(CouchbaseServiceTest, ListingsColumnsIndexesCountsAndPreview) {
  std::string id = Open();
  ASSERT_FALSE(id.empty());
  auto dbs = Meta(id, "databases");
  ASSERT_EQ(dbs.code, 200) << dbs.body;
  EXPECT_EQ(json::Write(dbs.v.at("databases")), R"(["beer","empty","travel"])");

  auto objects = Meta(id, "objects");
  ASSERT_EQ(objects.code, 200) << objects.body;
  std::vector<std::string> names;
  for (const auto& o : objects.v.at("objects").as_array()) {
    names.push_back(json::GetString(o, "name"));
    EXPECT_EQ(json::GetString(o, "kind"), "collection");
    EXPECT_EQ(o.at("rows").to_number<int64_t>(), -1);
  }
  EXPECT_EQ(Join(names, " "), "beer empty travel.inventory.hotels travel");

  // INFER: merged types, a field in 40 of 100 documents, a field without a type.
  auto cols = Meta(id, "columns", "travel");
  ASSERT_EQ(cols.code, 200) << cols.body;
  const auto& c = cols.v.at("columns").as_array();
  ASSERT_EQ(c.size(), 3u) << cols.body;
  EXPECT_EQ(json::GetString(c[0], "name"), "name");
  EXPECT_EQ(json::GetString(c[1], "name"), "age");
  EXPECT_EQ(json::GetString(c[1], "type"), "mixed");
  EXPECT_TRUE(c[1].at("nullable").as_bool());
  EXPECT_EQ(json::GetString(c[1], "comment"), "INFER: in 40 of 100 sampled documents");
  EXPECT_EQ(json::GetString(c[2], "type"), "unknown");

  // INFER refused: the document sample answers.
  auto sampled = Meta(id, "columns", "beer");
  ASSERT_EQ(sampled.code, 200) << sampled.body;
  ASSERT_EQ(sampled.v.at("columns").as_array().size(), 1u);
  EXPECT_EQ(json::GetString(sampled.v.at("columns").as_array()[0], "type"), "mixed");
  EXPECT_EQ(json::GetString(sampled.v.at("columns").as_array()[0], "comment"),
            "present in 2 of 2 sampled documents");

  for (const std::string ks : {"travel", "travel._default._default"}) {
    auto ix = Meta(id, "indexes", ks);
    ASSERT_EQ(ix.code, 200) << ix.body;
    EXPECT_EQ(
        json::Write(ix.v.at("indexes")),
        R"([{"name":"#primary","columns":[],"unique":true,"primary":true},)"
        R"({"name":"by_name","columns":["name","age` DESC"],"unique":false,"primary":false}])")
        << ks;
  }
  auto hotels = Meta(id, "indexes", "travel.inventory.x.hotels");
  ASSERT_EQ(hotels.code, 200) << hotels.body;
  EXPECT_EQ(hotels.v.at("indexes").as_array().size(), 1u);

  // The parts of the name travel as positional parameters, never inside the statement.
  struct Params {
    std::string keyspace, where, args;
  } params[] = {
      {"travel", "(keyspace_id = $1 AND bucket_id IS MISSING) OR", R"(["travel"])"},
      {"travel.inventory", "bucket_id = $1 AND keyspace_id = $2", R"(["travel","inventory"])"},
      {"travel._default._default", "(keyspace_id = $1 AND bucket_id IS MISSING) OR",
       R"(["travel"])"},
      {"travel.inventory.hotels", "bucket_id = $1 AND scope_id = $2 AND keyspace_id = $3",
       R"(["travel","inventory","hotels"])"},
      {"a'b.c.d.e", "bucket_id = $1 AND scope_id = $2 AND keyspace_id = $3", R"(["a'b","c","e"])"},
  };
  for (const auto& p : params) {
    ASSERT_EQ(Meta(id, "indexes", p.keyspace).code, 200) << p.keyspace;
    json::Value sent = FakeGet(query_port_, "/test/requests");
    const json::Value& last = sent.as_array().back();
    EXPECT_TRUE(
        Contains(json::GetString(last, "statement"), "FROM system:indexes WHERE " + p.where))
        << p.keyspace << ": " << json::GetString(last, "statement");
    EXPECT_EQ(json::Write(last.at("args")), p.args) << p.keyspace;
    EXPECT_TRUE(last.at("readonly").as_bool());
  }

  auto count = Meta(id, "rowcount", "travel");
  ASSERT_EQ(count.code, 200) << count.body;
  EXPECT_EQ(count.v.at("rows").to_number<int64_t>(), 2);
  auto none = Meta(id, "rowcount", "empty");
  ASSERT_EQ(none.code, 200) << none.body;
  EXPECT_EQ(none.v.at("rows").to_number<int64_t>(), 0);
  auto four = Meta(id, "rowcount", "a.b.c.d");
  EXPECT_EQ(four.error(), R"(invalid keyspace name "a.b.c.d")");

  auto preview = Preview(id, "travel", 0);
  ASSERT_EQ(preview.code, 200) << preview.body;
  EXPECT_EQ(json::Write(preview.v.at("columns")), R"(["_id","column_2","age","big","name"])");
  EXPECT_EQ(json::GetString(preview.v, "message"), "2 documents (limit 100)");
  EXPECT_EQ(json::GetString(preview.rows()[0], "_id"), "u1");
  EXPECT_EQ(json::Write(preview.rows()[0].at("big")), R"("9007199254740993")");
}

TEST_F(CouchbaseServiceTest, ConnectionErrorsHideThePassword) {
  auto wrong = OpenRaw(DSN("Wrong-pw-77"));
  EXPECT_NE(wrong.code, 200);
  EXPECT_TRUE(Contains(wrong.error(), "couchbase answered HTTP 401")) << wrong.body;
  EXPECT_FALSE(Contains(wrong.body, "Wrong-pw-77")) << wrong.body;

  auto nothing = OpenRaw("couchbase://Administrator:Other-pw-5@127.0.0.1:1");
  EXPECT_NE(nothing.code, 200);
  EXPECT_TRUE(Contains(nothing.error(), "127.0.0.1:1/pools/default/nodeServices")) << nothing.body;
  EXPECT_FALSE(Contains(nothing.body, "Other-pw-5")) << nothing.body;
}

}  // namespace
}  // namespace vl::dbclient::webui
