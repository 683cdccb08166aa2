#include "dbclient/adapter/couchbase.h"

#include <gtest/gtest.h>

#include "base/http/server.h"
#include "base/json/json.h"
#include "dbclient/adapter/adapter_json.h"

namespace vl::dbclient::adapter {
namespace {

Value JSON(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? ValueFromJSON(*v) : Value();
}

TEST(Couchbase, ConnectionStrings) {
  struct Case {
    std::string conn;
    bool tls;
    std::string user, password;
    std::vector<std::string> managers;
  } cases[] = {
      {"couchbase://u:p%40ss@db1,db2:9000/bucket?opt=1#f",
       false,
       "u",
       "p@ss",
       {"http://db1:8091", "http://db2:9000"}},
      {"COUCHBASES://admin@10.0.0.1", true, "admin", "", {"https://10.0.0.1:18091"}},
      {"couchbase://[::1]:8091,[::2]", false, "", "", {"http://[::1]:8091", "http://[::2]:8091"}},
      {"http://h", false, "", "", {"http://h:8091"}},
      {"localhost:8091", false, "", "", {}},
  };
  for (const auto& c : cases) {
    auto cfg = ParseCouchbaseConnString(c.conn);
    ASSERT_TRUE(cfg) << c.conn;
    EXPECT_EQ(cfg->tls, c.tls) << c.conn;
    EXPECT_EQ(cfg->user, c.user) << c.conn;
    EXPECT_EQ(cfg->password, c.password) << c.conn;
    EXPECT_EQ(couchbaseManagerURLs(*cfg), c.managers) << c.conn;
  }
}

TEST(Couchbase, KeyspaceReferences) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"travel", "`travel`", ""},
      {"travel.inventory.hotels", "`travel`.`inventory`.`hotels`", ""},
      {"my-bucket.s", "`my-bucket`.`s`", ""},
      {"", "", "keyspace name is empty"},
      {"a.b.c.d", "", R"(invalid keyspace name "a.b.c.d")"},
      {"a`b", "", R"(invalid keyspace name "a`b")"},
      {"a..b", "", "identifier is empty"},
      {".a", "", "identifier is empty"},
      {"a\nb", "", R"(invalid identifier "a\nb")"},
  };
  for (const auto& c : cases) {
    auto r = couchbaseKeyspaceRef(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  EXPECT_EQ(*quoteN1QLIdent("a`b"), "`a``b`");
  EXPECT_EQ(quoteN1QLIdent(std::string("a\0b", 3)).error().message(),
            R"(invalid identifier "a\x00b")");
}

TEST(Couchbase, InferMerging) {
  struct Case {
    std::string name, infer;
    std::vector<std::string> want;  // name type nullable frequency comment
  } cases[] = {
      {"40 of 100",
       R"([[{"#docs": 100, "properties": {"a": {"type": "string", "#docs": 40, "%docs": 40}}}]])",
       {"a string true 40 INFER: in 40 of 100 sampled documents"}},
      {"two flavours disagree",
       R"([[{"#docs": 3, "properties": {"a": {"type": "string"}}},
            {"#docs": 2, "properties": {"a": {"type": "number"}}}]])",
       {"a mixed false 5 INFER: in 5 of 5 sampled documents"}},
      {"a list of null and string",
       R"([{"#docs": 4, "properties": {"a": {"type": ["null", "string"], "#docs": 4, "%docs": 100}}}])",
       {"a mixed false 4 INFER: in 4 of 4 sampled documents"}},
      {"a list that agrees",
       R"([{"#docs": 4, "properties": {"a": {"type": ["string", "", "string"]}}}])",
       {"a string false 4 INFER: in 4 of 4 sampled documents"}},
      {"no type",
       R"([{"#docs": 2, "properties": {"a": {"#docs": 2}}}])",
       {"a unknown false 2 INFER: in 2 of 2 sampled documents"}},
      {"a field of one flavour only",
       R"({"x": [{"#docs": 6, "properties": {"a": {"type": "string"}, "b": {"type": "boolean"}}},
                 {"#docs": 4, "properties": {"a": {"type": "string"}, "n": 7}}]})",
       {"a string false 10 INFER: in 10 of 10 sampled documents",
        "b boolean true 6 INFER: in 6 of 10 sampled documents"}},
      {"number texts and floats",
       R"([{"#docs": 9.9, "properties": {"a": {"type": "string", "#docs": 2.7, "%docs": 99.5}}}])",
       {"a string true 2 INFER: in 2 of 9 sampled documents"}},
      {"no flavour", R"([{"nothing": 1}])", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& col : couchbaseColumnsFromInfer({JSON(c.infer)})) {
      got.push_back(col.Name + " " + col.Type + " " + (col.Nullable ? "true" : "false") + " " +
                    std::to_string(col.Frequency) + " " + col.Comment);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Couchbase, ValueReadings) {
  EXPECT_EQ(couchbaseInferInt(JSON("9007199254740993")), 9007199254740993);
  EXPECT_EQ(couchbaseInferInt(JSON("-3.9")), -3);
  EXPECT_EQ(couchbaseInferInt(Value(JSONNumber{"42"})), 42);
  EXPECT_EQ(couchbaseInferInt(JSON(R"("7")")), 0);
  EXPECT_EQ(couchbaseInferFloat(Value(JSONNumber{"2.5"})), 2.5);
  EXPECT_EQ(couchbaseInferFloat(JSON("true")), 0);
  struct Case {
    std::string json, want;
  } types[] = {{"null", "null"},     {"true", "boolean"},
               {"1", "number"},      {"1.5", "number"},
               {"[1]", "array"},     {R"({"a":1})", "object"},
               {R"("s")", "string"}, {"18446744073709551615", "number"}};
  for (const auto& t : types) EXPECT_EQ(couchbaseValueTypeName(JSON(t.json)), t.want) << t.json;

  EXPECT_EQ(couchbaseIndexColumns(JSON(R"x(["`name`", " `age` DESC ", "", "(meta().id)"])x")),
            (std::vector<std::string>{"name", "age` DESC", "(meta().id)"}));
  EXPECT_TRUE(couchbaseIndexColumns(JSON(R"("name")")).empty());
}

TEST(Couchbase, TheAnswerStreamReadsRowsAsTheyArrive) {
  const std::string answer =
      R"({"requestID":"r","signature":{"*":"*"},"results":[{"a":"x,]}\"y","n":[1,{"b":2}]},)"
      R"( 7 ,"s",[1,2],null],"status":"success","metrics":{"resultCount":5}})";
  std::vector<std::string> rows;
  n1qlResultStream s([&](Value v) {
    rows.push_back(DebugString(v));
    return true;
  });
  // One byte at a time: rows never depend on where the chunks end.
  for (char c : answer) ASSERT_TRUE(s.Feed(std::string_view(&c, 1))) << s.error();
  EXPECT_EQ(rows.size(), 5u);
  EXPECT_TRUE(s.Finish());
  EXPECT_EQ(rows[1], DebugString(Value(int64_t{7})));

  n1qlResultStream failed([](Value) { return true; });
  ASSERT_TRUE(
      failed.Feed(R"({"results":[1],"errors":[{"code":5000,"msg":"boom"}],"status":"errors"})"));
  auto f = failed.Finish();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "boom (code 5000)");

  int seen = 0;
  n1qlResultStream stop([&](Value) { return ++seen < 2; });
  EXPECT_FALSE(stop.Feed(R"({"results":[1,2,3,4]})"));
  EXPECT_EQ(seen, 2);
}

TEST(Couchbase, NotConnectedBeforeConnect) {
  CouchbaseAdapter a;
  QueryContext ctx(Context::Background());
  EXPECT_EQ(a.Execute(ctx, "SELECT 1").error().message(), "not connected");
  EXPECT_EQ(a.Ping(ctx).error().message(), "not connected");
  EXPECT_EQ(a.Tables(ctx).error().message(), "not connected");
  EXPECT_EQ(a.Indexes(ctx, "b").error().message(), "not connected");
  EXPECT_EQ(a.RowCount(ctx, "b").error().message(), "not connected");
  EXPECT_EQ(a.Preview(ctx, "b", 10).error().message(), "not connected");
  EXPECT_EQ(a.Columns(ctx, "b").error().message(), "not connected");
}

TEST(Couchbase, AClusterThatDoesNotAnswerInTimeLeavesTheAdapterUnconnected) {
  // A listener that accepts and never answers.
  auto ln = http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  CouchbaseAdapter a;
  a.SetReadyTimeout(std::chrono::milliseconds(200));
  QueryContext ctx(Context::SystemReach());
  auto c = a.Connect(ctx, "couchbase://u:Pw-9@127.0.0.1:" + std::to_string((*ln)->Port()));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("the couchbase cluster was not ready within 200ms: "))
      << c.error().message();
  EXPECT_EQ(c.error().message().find("Pw-9"), std::string::npos);
  EXPECT_EQ(a.Execute(ctx, "SELECT 1").error().message(), "not connected");

  EXPECT_EQ(a.Connect(ctx, "localhost:8091").error().message(),
            R"(no couchbase host in "localhost:8091")");
}

}  // namespace
}  // namespace vl::dbclient::adapter
