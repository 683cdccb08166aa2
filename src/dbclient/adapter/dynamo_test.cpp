// The DynamoDB adapter's own rules: connection strings, value forms, key columns, indexes and the
// CreateTable-shaped DDL text.
#include "dbclient/adapter/dynamo.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/testing/scoped_env.h"

namespace vl::dbclient::adapter {
namespace {

json::Object parseObject(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->as_object() : json::Object{};
}

TEST(DynamoConnect, RegionFromTheHostPart) {
  struct Case {
    std::string dsn, region, error;
  } cases[] = {
      {"dynamodb://eu-west-1", "eu-west-1", ""},
      {"dynamodb://", "us-east-1", ""},
      {"us-east-2", "us-east-1", ""},  // a bare word is a path: no host
      {"dynamodb://eu-west-1:8000/x?y=1", "eu-west-1:8000", ""},
      {"dynamodb://key:secret@ap-south-1", "ap-south-1", ""},
      {"://x", "", "invalid dynamodb dsn: parse \"://x\": missing protocol scheme"},
      {"dynamodb://a\nb", "",
       "invalid dynamodb dsn: parse \"dynamodb://a\\nb\": net/url: invalid control character in "
       "URL"},
      {"dynamodb://[::1", "",
       "invalid dynamodb dsn: parse \"dynamodb://[::1\": missing ']' in host"},
      {"dynamodb://r:x1", "",
       "invalid dynamodb dsn: parse \"dynamodb://r:x1\": invalid port \":x1\" after host"},
  };
  testing::ScopedEnv endpoint("AWS_ENDPOINT_URL_DYNAMODB", "http://127.0.0.1:9");
  for (const auto& c : cases) {
    DynamoDBAdapter a;
    auto ok = a.Connect(Context::Background(), c.dsn);
    if (!c.error.empty()) {
      ASSERT_FALSE(ok) << c.dsn;
      EXPECT_EQ(ok.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(ok) << c.dsn << ": " << ok.error().message();
    EXPECT_EQ(a.region(), c.region) << c.dsn;
    auto dbs = a.Databases(Context::Background());
    ASSERT_TRUE(dbs);
    EXPECT_EQ(*dbs, std::vector<std::string>{c.region});
  }
}

TEST(DynamoConnect, EveryCallNeedsAConnection) {
  DynamoDBAdapter a;
  const QueryContext ctx = Context::Background();
  EXPECT_EQ(a.Ping(ctx).error().message(), "not connected");
  EXPECT_EQ(a.Execute(ctx, "SELECT 1").error().message(), "not connected");
  EXPECT_EQ(a.Tables(ctx).error().message(), "not connected");
  EXPECT_EQ(a.Columns(ctx, "t").error().message(), "not connected");
  EXPECT_EQ(a.Preview(ctx, "t", 0).error().message(), "not connected");
  EXPECT_EQ(*a.Databases(ctx), std::vector<std::string>{"us-east-1"});
  EXPECT_TRUE(a.Close());
}

TEST(DynamoConnect, WorkspaceModeRefusesTheHostCredentials) {
  DynamoDBAdapter a;
  HostCredentialsTaker& taker = a;
  taker.SetHostCloudCredentials(false);
  auto ok = a.Connect(Context::Background(), "dynamodb://us-east-1");
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(),
            "this server's own cloud credentials are not available in workspace mode");
  EXPECT_EQ(a.Ping(Context::Background()).error().message(), "not connected");
}

TEST(DynamoEndpoint, ServiceVariableThenGeneralThenRegion) {
  testing::ScopedEnv general("AWS_ENDPOINT_URL", nullptr);
  testing::ScopedEnv service("AWS_ENDPOINT_URL_DYNAMODB", nullptr);
  EXPECT_EQ(*dynamoEndpoint("eu-west-1"), "https://dynamodb.eu-west-1.amazonaws.com");
  EXPECT_EQ(*dynamoEndpoint("cn-north-1"), "https://dynamodb.cn-north-1.amazonaws.com.cn");
  for (std::string bad : {"x/evil.example", "evil.example#", "a:8000", "a..b", "", "a b"}) {
    auto e = dynamoEndpoint(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message(), "invalid region " + Quote(bad) + ": not a valid DNS host name");
  }
  // A region that gives no address connects and fails every call, sending nothing.
  DynamoDBAdapter a;
  ASSERT_TRUE(a.Connect(Context::Background(), "dynamodb://x%2Fevil.example"));
  EXPECT_EQ(a.region(), "x/evil.example");
  EXPECT_EQ(a.Ping(Context::Background()).error().message(),
            "invalid region \"x/evil.example\": not a valid DNS host name");

  testing::ScopedEnv g2("AWS_ENDPOINT_URL", "http://127.0.0.1:4566/");
  EXPECT_EQ(*dynamoEndpoint("eu-west-1"), "http://127.0.0.1:4566");
  testing::ScopedEnv s2("AWS_ENDPOINT_URL_DYNAMODB", "http://127.0.0.1:8000");
  EXPECT_EQ(*dynamoEndpoint("eu-west-1"), "http://127.0.0.1:8000");
}

TEST(DynamoValues, AttributeForms) {
  const std::string digits38 = "12345678901234567890123456789012345678";
  struct Case {
    std::string attr;
    Value want;
  } cases[] = {
      {R"({"S": "héllo"})", Value("héllo")},
      {R"({"N": ")" + digits38 + R"("})", Value(JSONNumber{digits38})},
      {R"({"N": "-0.000000000000000000000000000000000001"})",
       Value(JSONNumber{"-0.000000000000000000000000000000000001"})},
      {R"({"B": "AP8="})", Value(Bytes{std::string("\x00\xff", 2)})},
      {R"({"BOOL": true})", Value(true)},
      {R"({"NULL": true})", Value(nullptr)},
      {R"({"SS": ["a", "b"]})", Value(ValueList{Value("a"), Value("b")})},
      {R"({"NS": ["1", "2.50"]})",
       Value(ValueList{Value(JSONNumber{"1"}), Value(JSONNumber{"2.50"})})},
      {R"({"BS": ["aGk="]})", Value(ValueList{Value(Bytes{"hi"})})},
      {R"({"L": [{"S": "x"}, {"N": "7"}]})", Value(ValueList{Value("x"), Value(JSONNumber{"7"})})},
      {R"({"M": {"k": {"BOOL": false}}})", Value(ValueMap{{"k", Value(false)}})},
      {R"({"Z": 1})", Value(R"({"Z":1})")},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.attr);
    ASSERT_TRUE(v) << c.attr;
    EXPECT_EQ(dynamoAttrValue(*v), c.want)
        << c.attr << " gave " << DebugString(dynamoAttrValue(*v));
  }
}

TEST(DynamoValues, TypeLabels) {
  std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"S":"x"})", "String"},       {R"({"N":"1"})", "Number"},   {R"({"L":[]})", "List"},
      {R"({"NS":["1"]})", "NumberSet"}, {R"({"M":{}})", "Map"},       {R"({"B":""})", "Binary"},
      {R"({"SS":["a"]})", "StringSet"}, {R"({"NULL":true})", "null"}, {R"({"BS":[]})", "BinarySet"},
      {R"({"BOOL":true})", "Boolean"},  {R"({"Q":1})", "unknown"},
  };
  for (const auto& [attr, label] : cases) {
    EXPECT_EQ(dynamoTypeLabel(*json::Parse(attr)), label) << attr;
  }
}

TEST(DynamoTables, NameChecks) {
  EXPECT_EQ(validateDynamoTableName("").error().message(), "table name is empty");
  EXPECT_EQ(validateDynamoTableName(std::string(256, 'a')).error().message(),
            "table name is too long");
  EXPECT_TRUE(validateDynamoTableName(std::string(255, 'a')));
}

const char* kOrders = R"({
  "TableName": "orders",
  "AttributeDefinitions": [
    {"AttributeName": "id", "AttributeType": "S"},
    {"AttributeName": "seq", "AttributeType": "N"},
    {"AttributeName": "customer", "AttributeType": "S"},
    {"AttributeName": "blob", "AttributeType": "B"},
    {"AttributeType": "S"}
  ],
  "KeySchema": [{"AttributeName": "id", "KeyType": "HASH"}, {"AttributeName": "seq", "KeyType": "RANGE"}],
  "BillingModeSummary": {"BillingMode": "PAY_PER_REQUEST"},
  "ProvisionedThroughput": {"ReadCapacityUnits": 0, "WriteCapacityUnits": 0, "NumberOfDecreasesToday": 0},
  "GlobalSecondaryIndexes": [
    {"IndexName": "by_customer", "KeySchema": [{"AttributeName": "customer", "KeyType": "HASH"}],
     "Projection": {"ProjectionType": "ALL"}},
    {"KeySchema": [{"AttributeName": "customer", "KeyType": "HASH"}]}
  ],
  "LocalSecondaryIndexes": [
    {"IndexName": "by_blob", "KeySchema": [{"AttributeName": "id", "KeyType": "HASH"},
     {"AttributeName": "blob", "KeyType": "RANGE"}], "Projection": {"ProjectionType": "KEYS_ONLY"}}
  ]
})";

TEST(DynamoTables, KeyColumns) {
  auto cols = dynamoKeyColumns(parseObject(kOrders));
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0].Name, "id");
  EXPECT_EQ(cols[0].Type, "String");
  EXPECT_EQ(cols[0].Comment, "partition key (declared)");
  EXPECT_TRUE(cols[0].PrimaryKey);
  EXPECT_FALSE(cols[0].Nullable);
  EXPECT_EQ(cols[1].Name, "seq");
  EXPECT_EQ(cols[1].Type, "Number");
  EXPECT_EQ(cols[1].Comment, "sort key (declared)");

  auto odd = dynamoKeyColumns(parseObject(R"({
    "AttributeDefinitions": [{"AttributeName": "b", "AttributeType": "B"},
                             {"AttributeName": "x", "AttributeType": "XX"}],
    "KeySchema": [{"AttributeName": "b", "KeyType": "HASH"}, {"AttributeName": "x", "KeyType": "OTHER"},
                  {"AttributeName": "gone", "KeyType": "RANGE"}, {"KeyType": "RANGE"}]})"));
  ASSERT_EQ(odd.size(), 3u);
  EXPECT_EQ(odd[0].Type, "Binary");
  EXPECT_EQ(odd[1].Type, "XX");
  EXPECT_EQ(odd[1].Comment, "OTHER (declared)");
  EXPECT_EQ(odd[2].Type, "unknown");
}

TEST(DynamoTables, IndexesPrimaryThenGlobalThenLocal) {
  auto idx = dynamoIndexesFromTable(parseObject(kOrders));
  ASSERT_EQ(idx.size(), 3u);
  EXPECT_EQ(idx[0].Name, "orders_primary_key");
  EXPECT_EQ(idx[0].Columns, (std::vector<std::string>{"id", "seq"}));
  EXPECT_TRUE(idx[0].Unique && idx[0].Primary);
  EXPECT_EQ(idx[1].Name, "by_customer");
  EXPECT_EQ(idx[1].Columns, std::vector<std::string>{"customer"});
  EXPECT_FALSE(idx[1].Unique || idx[1].Primary);
  EXPECT_EQ(idx[2].Name, "by_blob");
  EXPECT_EQ(idx[2].Columns, (std::vector<std::string>{"id", "blob"}));

  auto nameless = dynamoIndexesFromTable(parseObject(R"({"KeySchema": [{"AttributeName": "k"}]})"));
  ASSERT_EQ(nameless.size(), 1u);
  EXPECT_EQ(nameless[0].Name, "primary_key");
  EXPECT_TRUE(dynamoIndexesFromTable(parseObject(R"({"TableName": "t"})")).empty());
}

TEST(DynamoTables, DDLByteForByte) {
  struct Case {
    std::string name, desc, want;
  } cases[] = {
      {"keys only",
       R"({"TableName": "a<b", "KeySchema": [{"AttributeName": "k", "KeyType": "HASH"}],
        "AttributeDefinitions": [{"AttributeName": "k", "AttributeType": "S"}]})",
       "// DynamoDB has no DDL; this is the CreateTable shape of the table.\n"
       "{\n"
       "  \"AttributeDefinitions\": [\n"
       "    {\n"
       "      \"AttributeName\": \"k\",\n"
       "      \"AttributeType\": \"S\"\n"
       "    }\n"
       "  ],\n"
       "  \"KeySchema\": [\n"
       "    {\n"
       "      \"AttributeName\": \"k\",\n"
       "      \"KeyType\": \"HASH\"\n"
       "    }\n"
       "  ],\n"
       "  \"TableName\": \"a\\u003cb\"\n"
       "}"},
      {"empty description", "{}",
       "// DynamoDB has no DDL; this is the CreateTable shape of the table.\n"
       "{\n"
       "  \"AttributeDefinitions\": [],\n"
       "  \"KeySchema\": [],\n"
       "  \"TableName\": \"\"\n"
       "}"},
      {"every member", kOrders,
       "// DynamoDB has no DDL; this is the CreateTable shape of the table.\n"
       "{\n"
       "  \"AttributeDefinitions\": [\n"
       "    {\n      \"AttributeName\": \"id\",\n      \"AttributeType\": \"S\"\n    },\n"
       "    {\n      \"AttributeName\": \"seq\",\n      \"AttributeType\": \"N\"\n    },\n"
       "    {\n      \"AttributeName\": \"customer\",\n      \"AttributeType\": \"S\"\n    },\n"
       "    {\n      \"AttributeName\": \"blob\",\n      \"AttributeType\": \"B\"\n    }\n"
       "  ],\n"
       "  \"BillingMode\": \"PAY_PER_REQUEST\",\n"
       "  \"GlobalSecondaryIndexes\": [\n"
       "    {\n"
       "      \"IndexName\": \"by_customer\",\n"
       "      \"KeySchema\": [\n        \"customer\"\n      ],\n"
       "      \"ProjectionType\": \"ALL\"\n"
       "    },\n"
       "    {\n"
       "      \"IndexName\": \"\",\n"
       "      \"KeySchema\": [\n        \"customer\"\n      ]\n"
       "    }\n"
       "  ],\n"
       "  \"KeySchema\": [\n"
       "    {\n      \"AttributeName\": \"id\",\n      \"KeyType\": \"HASH\"\n    },\n"
       "    {\n      \"AttributeName\": \"seq\",\n      \"KeyType\": \"RANGE\"\n    }\n"
       "  ],\n"
       "  \"LocalSecondaryIndexes\": [\n"
       "    {\n"
       "      \"IndexName\": \"by_blob\",\n"
       "      \"KeySchema\": [\n        \"id\",\n        \"blob\"\n      ]\n"
       "    }\n"
       "  ],\n"
       "  \"ProvisionedThroughput\": {\n"
       "    \"ReadCapacityUnits\": 0,\n"
       "    \"WriteCapacityUnits\": 0\n"
       "  },\n"
       "  \"TableName\": \"orders\"\n"
       "}"},
  };
  for (const auto& c : cases) {
    json::Object desc = parseObject(c.desc);
    auto ddl = dynamoDDL(&desc);
    ASSERT_TRUE(ddl) << c.name;
    EXPECT_EQ(*ddl, c.want) << c.name;
  }
  EXPECT_EQ(dynamoDDL(nullptr).error().message(), "no table description");
}

}  // namespace
}  // namespace vl::dbclient::adapter
