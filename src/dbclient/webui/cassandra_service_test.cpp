// Cassandra through the client service on a real HTTP server, against the loopback CQL fake.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/format.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/log_capture.h"
#include "dbclient/adapter/cassandra_testing.h"
#include "dbclient/webui/server.h"
#include "dbclient/webui/service_testing.h"

namespace vl::dbclient::webui {
namespace {

using adapter::testing::CqlFake;

constexpr std::string_view kPassword = "Fixture-pw-93";

constexpr std::string_view kKeyspaces = R"json("keyspaces": {"shop": {"tables": {
  "orders": {
    "columns": [["z", "text"], ["c", "text"], ["m", "map<text, int>"],
                ["b", "text", "clustering", 0], ["a", "int", "partition_key", 0]],
    "indexes": [{"name": "orders_m", "target": "keys(m)"},
                {"name": "orders_q", "target": "\"Mixed\""}],
    "rows": [{"a": 1, "b": "x", "c": "c1", "z": "z1", "m": {"k": 1}},
             {"a": 2, "b": "y", "c": "c2", "z": "z2"},
             {"a": 3, "b": "z", "c": "c3", "z": "z3"}]
  },
  "many": {"columns": [["id", "int", "partition_key", 0]], "generate": 6000},
  "exact": {"columns": [["id", "int", "partition_key", 0]], "generate": 5000}
}}})json";

using testing::Answer;

class CassandraServiceTest : public testing::ServiceFixture {
 protected:
  CassandraServiceTest() : ServiceFixture("cassandra") {}

  static void SetUpTestSuite() {
    auto a = CqlFake::Start(
        Sprintf(R"({"auth": {"user": "ann", "password": "%s"}, %s})", kPassword, kKeyspaces));
    ASSERT_TRUE(a) << a.error().message();
    secured_ = std::move(*a);
    auto b = CqlFake::Start("{" + std::string(kKeyspaces) + "}");
    ASSERT_TRUE(b) << b.error().message();
    open_ = std::move(*b);
  }
  static void TearDownTestSuite() {
    secured_.reset();
    open_.reset();
  }

  std::string SecuredURL(std::string_view password = kPassword) const {
    return Sprintf("cassandra://ann:%s@%s/shop", password, secured_->Address());
  }
  static std::vector<std::string> Names(const json::Array& a, std::string_view key) {
    std::vector<std::string> out;
    for (const auto& v : a) out.emplace_back(v.as_object().at(key).as_string());
    return out;
  }

  static std::unique_ptr<CqlFake> secured_, open_;
};
std::unique_ptr<CqlFake> CassandraServiceTest::secured_;
std::unique_ptr<CqlFake> CassandraServiceTest::open_;

TEST_F(CassandraServiceTest, BothConnectionFormsListTheKeyspace) {
  for (const std::string& dsn : {SecuredURL(), open_->Address() + "/shop"}) {
    std::string id = Open(dsn);
    ASSERT_FALSE(id.empty()) << dsn;
    auto objs = Meta(id, "objects");
    ASSERT_EQ(objs.code, 200) << objs.body;
    EXPECT_EQ(Names(objs.array("objects"), "name"),
              (std::vector<std::string>{"exact", "many", "orders"}));
    EXPECT_EQ(objs.array("objects")[0].as_object().at("kind").as_string(), "table");
    EXPECT_EQ(objs.array("objects")[0].as_object().at("rows").as_int64(), -1);
    auto dbs = Meta(id, "databases");
    ASSERT_EQ(dbs.code, 200) << dbs.body;
    EXPECT_NE(dbs.body.find("\"shop\""), std::string::npos) << dbs.body;
  }
}

TEST_F(CassandraServiceTest, WithoutAKeyspaceOnlyQualifiedNamesWork) {
  std::string id = Open(open_->Address());
  ASSERT_FALSE(id.empty());
  auto objs = Meta(id, "objects");
  EXPECT_EQ(objs.code, 400);
  EXPECT_EQ(objs.error(), "no keyspace selected");
  auto cols = Meta(id, "columns?object=shop.orders");
  ASSERT_EQ(cols.code, 200) << cols.body;
  EXPECT_EQ(cols.array("columns").size(), 5u);
}

TEST_F(CassandraServiceTest, ColumnsInKeyOrderWithCommentsAndIndexTargets) {
  std::string id = Open(SecuredURL());
  auto cols = Meta(id, "columns?object=orders");
  ASSERT_EQ(cols.code, 200) << cols.body;
  EXPECT_EQ(Names(cols.array("columns"), "name"),
            (std::vector<std::string>{"a", "b", "c", "m", "z"}));
  EXPECT_EQ(Names(cols.array("columns"), "comment"),
            (std::vector<std::string>{"partition_key (position 0)", "clustering (position 0)",
                                      "regular", "regular", "regular"}));
  const auto& a = cols.array("columns")[0].as_object();
  EXPECT_TRUE(a.at("primaryKey").as_bool());
  EXPECT_FALSE(a.at("nullable").as_bool());
  EXPECT_EQ(cols.array("columns")[3].as_object().at("type").as_string(), "map<text, int>");

  auto idx = Meta(id, "indexes?object=orders");
  ASSERT_EQ(idx.code, 200) << idx.body;
  const auto& list = idx.array("indexes");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(Names(list, "name"),
            (std::vector<std::string>{"orders_primary_key", "orders_m", "orders_q"}));
  EXPECT_EQ(json::Write(list[0].as_object().at("columns")), R"(["a","b"])");
  EXPECT_TRUE(list[0].as_object().at("primary").as_bool());
  EXPECT_TRUE(list[0].as_object().at("unique").as_bool());
  EXPECT_EQ(json::Write(list[1].as_object().at("columns")), R"(["m"])");
  EXPECT_EQ(json::Write(list[2].as_object().at("columns")), R"(["Mixed"])");

  auto nope = Meta(id, "columns?object=nope");
  EXPECT_EQ(nope.code, 400);
  EXPECT_EQ(nope.error(), "no such table: \"nope\"");
  auto count = Meta(id, "rowcount?object=many");
  ASSERT_EQ(count.code, 200) << count.body;
  EXPECT_EQ(count.obj.at("rows").as_int64(), 6000);
}

TEST_F(CassandraServiceTest, TruncatedOnlyWhenMoreRowsExist) {
  std::string id = Open(SecuredURL());
  struct Case {
    std::string query;
    int limit;
    size_t rows;
    bool truncated;
  } cases[] = {
      {"SELECT * FROM many", 0, 5000, true},
      {"SELECT * FROM exact", 0, 5000, false},
      {"SELECT * FROM exact", 100, 100, true},
      {"SELECT * FROM orders", 3, 3, false},
  };
  for (const auto& c : cases) {
    auto r = Query(id, c.query, c.limit);
    ASSERT_EQ(r.code, 200) << r.body.substr(0, 300);
    EXPECT_EQ(r.array("rows").size(), c.rows) << c.query << " " << c.limit;
    EXPECT_EQ(r.obj.at("truncated").as_bool(), c.truncated) << c.query << " " << c.limit;
    EXPECT_EQ(r.array("columns").size(), c.query.ends_with("orders") ? 5u : 1u);
  }
}

TEST_F(CassandraServiceTest, PreviewsStatementsAndErrors) {
  std::string id = Open(SecuredURL());
  auto p = Meta(id, "preview?object=orders");
  ASSERT_EQ(p.code, 200) << p.body;
  EXPECT_EQ(p.obj.at("message").as_string(), "3 rows (limit 100)");
  EXPECT_EQ(json::Write(p.obj.at("columns")), R"(["a","b","c","m","z"])");
  EXPECT_EQ(p.array("rows")[0].as_object().at("m"), json::Parse(R"({"k": 1})").value());

  auto create = Query(id, "CREATE TABLE notes (id int PRIMARY KEY, body text)");
  ASSERT_EQ(create.code, 200) << create.body;
  EXPECT_EQ(create.obj.at("message").as_string(), "CREATE TABLE completed");
  EXPECT_TRUE(create.array("rows").empty());
  auto insert = Query(id, "INSERT INTO notes (id, body) VALUES (1, 'x')");
  ASSERT_EQ(insert.code, 200) << insert.body;
  EXPECT_EQ(insert.obj.at("message").as_string(), "Query executed successfully");

  auto bad = Query(id, "SELECT * FROM nope");
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(bad.error(), "unconfigured table nope");
}

TEST_F(CassandraServiceTest, ThePasswordAppearsNowhere) {
  vl::testing::LogCapture logs;
  std::string id = Open(SecuredURL());
  ASSERT_FALSE(id.empty());
  auto wrong = OpenRaw(SecuredURL(std::string(kPassword) + "x"));
  EXPECT_EQ(wrong.code, 400);
  EXPECT_EQ(wrong.error(),
            secured_->Address() + ": Provided username ann and/or password are incorrect");
  auto unreadable =
      OpenRaw(Sprintf("cassandra://ann:%s@%s/sh%%zzop", kPassword, secured_->Address()));
  EXPECT_EQ(unreadable.code, 400);
  auto list = Do("GET", "/api/dbclient/sessions");
  EXPECT_NE(list.body.find("cassandra://ann:****@"), std::string::npos) << list.body;
  for (const auto* text : {&wrong.body, &unreadable.body, &list.body}) {
    EXPECT_EQ(text->find(kPassword), std::string::npos) << *text;
  }
  auto audit = ReadFile(dir_.File("audit.log"));
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->find(kPassword), std::string::npos) << *audit;
  EXPECT_EQ(logs.Text().find(kPassword), std::string::npos) << logs.Text();
}

}  // namespace
}  // namespace vl::dbclient::webui
