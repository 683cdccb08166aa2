// DynamoDB through the client service on a real HTTP server, against npm dynalite behind our
// signature-checking PartiQL front (tests/services/dynamo_front.mjs).
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "base/clock.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/scoped_env.h"
#include "base/testing/service_script.h"
#include "dbclient/adapter/sigv4_credentials.h"
#include "dbclient/webui/server.h"
#include "dbclient/webui/service_testing.h"

namespace vl::dbclient::webui {
namespace {

constexpr const char* kAccessKey = "AKIDVELMORAFIXTURE";
constexpr const char* kSecret = "velmora/fixture+secret";

using testing::Answer;

// The sessions' connection string; the endpoint comes from AWS_ENDPOINT_URL_DYNAMODB.
constexpr const char* kDSN = "dynamodb://us-east-1";

// The front and dynalite for the whole suite: starting node costs more than the tests.
class DynamoPeer {
 public:
  static DynamoPeer& Get() {
    static DynamoPeer* p = new DynamoPeer();
    return *p;
  }
  int front = 0, engine = 0;
  std::string problem;
  std::unique_ptr<vl::testing::ServiceScript> svc;

 private:
  DynamoPeer() {
    auto s = vl::testing::ServiceScript::Start("dynamo_front.sh", "vl-dynamo", "dynamodb front");
    if (!s) {
      problem = s.error().message();
      return;
    }
    svc = std::move(*s);
    if (std::sscanf(svc->output().c_str(), "%d %d", &front, &engine) != 2) {
      problem = svc->Unexpected().message();
    }
  }
};

class DynamoServiceTest : public testing::ServiceFixture {
 protected:
  DynamoServiceTest() : ServiceFixture("dynamodb") {}

  static void TearDownTestSuite() { DynamoPeer::Get().svc.reset(); }

  void SetUp() override {
    DynamoPeer& peer = DynamoPeer::Get();
    ASSERT_TRUE(peer.problem.empty()) << peer.problem;
    front_ = "http://127.0.0.1:" + std::to_string(peer.front);
    engine_url_ = "http://127.0.0.1:" + std::to_string(peer.engine);
    endpoint_.emplace("AWS_ENDPOINT_URL_DYNAMODB", front_);
    key_.emplace("AWS_ACCESS_KEY_ID", kAccessKey);
    secret_.emplace("AWS_SECRET_ACCESS_KEY", kSecret);
    ServiceFixture::SetUp();
  }

  // Straight to dynalite, which checks the form of a signature but not its value.
  json::Object Engine(const std::string& op, const std::string& body) {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = "POST";
    req.url = engine_url_ + "/";
    req.no_proxy = true;
    req.body = body;
    req.header.Set("Content-Type", "application/x-amz-json-1.0");
    req.header.Set("X-Amz-Target", "DynamoDB_20120810." + op);
    req.header.Set("X-Amz-Date", "20260101T000000Z");
    req.header.Set("Authorization",
                   "AWS4-HMAC-SHA256 Credential=seed/20260101/us-east-1/dynamodb/aws4_request, "
                   "SignedHeaders=host;x-amz-date, Signature=00");
    auto resp = http::Do(req);
    EXPECT_TRUE(resp && resp->status == 200)
        << op << ": " << (resp ? resp->body : resp.error().message());
    auto v = resp ? json::Parse(resp->body) : Result<json::Value>(json::Value());
    return v && v->is_object() ? v->as_object() : json::Object{};
  }
  void CreateTable(const std::string& body) { Engine("CreateTable", body); }
  void Put(const std::string& table, const std::string& item) {
    Engine("PutItem", R"({"TableName": ")" + table + R"(", "Item": )" + item + "}");
  }
  // The operations the front received since the last call, one per line.
  std::vector<std::string> FrontLog() {
    auto resp = http::Get(vl::Context::SystemReach(), front_ + "/log");
    EXPECT_TRUE(resp);
    std::vector<std::string> lines;
    if (!resp) return lines;
    for (auto& l : Split(resp->body, "\n")) {
      if (!l.empty()) lines.push_back(l);
    }
    std::vector<std::string> fresh(lines.begin() + std::min(seen_, lines.size()), lines.end());
    seen_ = lines.size();
    return fresh;
  }

  std::optional<vl::testing::ScopedEnv> endpoint_, key_, secret_;
  // Nothing of the machine's own AWS setup takes part.
  vl::testing::ScopedEnv token_{"AWS_SESSION_TOKEN", nullptr};
  vl::testing::ScopedEnv profile_{"AWS_PROFILE", nullptr};
  vl::testing::ScopedEnv creds_file_{"AWS_SHARED_CREDENTIALS_FILE", dir_.File("no-credentials")};
  vl::testing::ScopedEnv config_file_{"AWS_CONFIG_FILE", dir_.File("no-config")};
  vl::testing::ScopedEnv imds_off_{"AWS_EC2_METADATA_DISABLED", "true"};
  vl::testing::ScopedEnv imds_at_{"AWS_EC2_METADATA_SERVICE_ENDPOINT", nullptr};
  vl::testing::ScopedEnv task_rel_{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", nullptr};
  vl::testing::ScopedEnv task_full_{"AWS_CONTAINER_CREDENTIALS_FULL_URI", nullptr};
  vl::testing::ScopedEnv general_{"AWS_ENDPOINT_URL", nullptr};
  std::string front_, engine_url_;
  size_t seen_ = 0;
};

std::string keyTable(const std::string& name) {
  return R"({"TableName": ")" + name + R"(",
    "AttributeDefinitions": [{"AttributeName": "pk", "AttributeType": "S"}],
    "KeySchema": [{"AttributeName": "pk", "KeyType": "HASH"}],
    "ProvisionedThroughput": {"ReadCapacityUnits": 1, "WriteCapacityUnits": 1}})";
}

TEST_F(DynamoServiceTest, PartiQLPagesUpToTheRowLimit) {
  CreateTable(keyTable("pages"));
  for (int i = 0; i < 130; ++i) {
    Put("pages", R"({"pk": {"S": "k)" + std::to_string(i) + R"("}, "n": {"N": ")" +
                     std::to_string(i) + R"("}})");
  }
  std::string id = Open(kDSN);
  ASSERT_FALSE(id.empty());
  FrontLog();

  // Pages of 60 at a limit of 100: two pages, 100 rows, more left.
  auto r = Query(id, "-- every item\nSELECT * FROM \"pages\" /* all */  ", 100);
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.rows().size(), 100u);
  EXPECT_TRUE(r.obj.at("truncated").as_bool());
  auto cols = r.obj.at("columns").as_array();
  EXPECT_EQ(cols.size(), 2u);
  std::vector<std::string> want(2, "DynamoDB_20120810.ExecuteStatement SELECT * FROM \"pages\"");
  EXPECT_EQ(FrontLog(), want);

  // All of it: three pages, the last without a token.
  auto all = Query(id, "SELECT * FROM \"pages\"");
  ASSERT_EQ(all.code, 200) << all.body;
  EXPECT_EQ(all.rows().size(), 130u);
  EXPECT_FALSE(all.obj.at("truncated").as_bool());
  EXPECT_EQ(FrontLog().size(), 3u);

  // dynalite speaks no other PartiQL: its refusal comes back as the service words it.
  auto upd = Query(id, "UPDATE \"pages\" SET n = 1 WHERE pk = 'k1'");
  EXPECT_NE(upd.code, 200);
  EXPECT_TRUE(upd.error().starts_with("dynamodb ExecuteStatement: UnknownOperationException"))
      << upd.error();
}

TEST_F(DynamoServiceTest, ListingsKeysIndexesAndDDL) {
  CreateTable(R"({"TableName": "orders",
    "AttributeDefinitions": [{"AttributeName": "id", "AttributeType": "S"},
                             {"AttributeName": "seq", "AttributeType": "N"},
                             {"AttributeName": "customer", "AttributeType": "S"},
                             {"AttributeName": "day", "AttributeType": "S"}],
    "KeySchema": [{"AttributeName": "id", "KeyType": "HASH"}, {"AttributeName": "seq", "KeyType": "RANGE"}],
    "GlobalSecondaryIndexes": [{"IndexName": "by_customer",
      "KeySchema": [{"AttributeName": "customer", "KeyType": "HASH"}],
      "Projection": {"ProjectionType": "ALL"},
      "ProvisionedThroughput": {"ReadCapacityUnits": 1, "WriteCapacityUnits": 1}}],
    "LocalSecondaryIndexes": [{"IndexName": "by_day",
      "KeySchema": [{"AttributeName": "id", "KeyType": "HASH"}, {"AttributeName": "day", "KeyType": "RANGE"}],
      "Projection": {"ProjectionType": "KEYS_ONLY"}}],
    "ProvisionedThroughput": {"ReadCapacityUnits": 5, "WriteCapacityUnits": 7}})");
  for (int i = 0; i < 60; ++i) {
    std::string item = R"({"id": {"S": "o)" + std::to_string(i) + R"("}, "seq": {"N": ")" +
                       std::to_string(i) + R"("}, "customer": {"S": "c"})";
    if (i % 6 == 0) item += R"(, "note": {"S": "n"})";
    if (i == 1) item += R"(, "seq2": {"NULL": true})";
    Put("orders", item + "}");
  }
  std::string id = Open(kDSN);
  ASSERT_FALSE(id.empty());

  auto objects = Do("GET", "/api/dbclient/sessions/" + id + "/objects");
  ASSERT_EQ(objects.code, 200) << objects.body;
  bool listed = false;
  for (const auto& o : objects.obj.at("objects").as_array()) {
    if (o.at("name").as_string() == "orders") {
      listed = true;
      EXPECT_EQ(o.at("kind").as_string(), "table");
      EXPECT_EQ(o.at("rows").as_int64(), -1);
    }
  }
  EXPECT_TRUE(listed) << objects.body;

  // The keys as declared, then what a scan of 50 items shows.
  auto cols = Meta(id, "columns", "orders");
  ASSERT_EQ(cols.code, 200) << cols.body;
  const auto& c = cols.obj.at("columns").as_array();
  ASSERT_GE(c.size(), 4u) << cols.body;
  EXPECT_EQ(json::Write(c[0]),
            R"j({"name":"id","type":"String","nullable":false,"primaryKey":true,)j"
            R"j("comment":"partition key (declared)"})j");
  EXPECT_EQ(json::Write(c[1]),
            R"j({"name":"seq","type":"Number","nullable":false,"primaryKey":true,)j"
            R"j("comment":"sort key (declared)"})j");
  std::map<std::string, std::string> sampled;
  for (size_t i = 2; i < c.size(); ++i)
    sampled[std::string(c[i].at("name").as_string())] = json::Write(c[i]);
  EXPECT_EQ(sampled.size(), 3u) << cols.body;  // customer, note, seq2; no key twice
  EXPECT_EQ(sampled["customer"],
            R"({"name":"customer","type":"String","nullable":false,"primaryKey":false,)"
            R"("comment":"present in 50 of 50 sampled documents","frequency":50})");
  EXPECT_NE(sampled["note"].find(R"("type":"String","nullable":true)"), std::string::npos);
  EXPECT_NE(sampled["seq2"].find(R"("type":"null","nullable":true)"), std::string::npos);

  auto idx = Meta(id, "indexes", "orders");
  ASSERT_EQ(idx.code, 200) << idx.body;
  EXPECT_EQ(json::Write(idx.obj.at("indexes")),
            R"([{"name":"orders_primary_key","columns":["id","seq"],"unique":true,"primary":true},)"
            R"({"name":"by_customer","columns":["customer"],"unique":false,"primary":false},)"
            R"({"name":"by_day","columns":["id","day"],"unique":false,"primary":false}])");

  auto ddl = Meta(id, "ddl", "orders");
  ASSERT_EQ(ddl.code, 200) << ddl.body;
  std::string text(ddl.obj.at("ddl").as_string());
  EXPECT_TRUE(
      text.starts_with("// DynamoDB has no DDL; this is the CreateTable shape of the "
                       "table.\n{\n  \"AttributeDefinitions\": [\n"))
      << text;
  EXPECT_NE(text.find("  \"GlobalSecondaryIndexes\": [\n    {\n      \"IndexName\": "
                      "\"by_customer\",\n      \"KeySchema\": [\n        \"customer\"\n      ],\n"
                      "      \"ProjectionType\": \"ALL\"\n    }\n  ],\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  \"LocalSecondaryIndexes\": [\n    {\n      \"IndexName\": \"by_day\",\n"
                      "      \"KeySchema\": [\n        \"id\",\n        \"day\"\n      ]\n    }\n"
                      "  ],\n  \"ProvisionedThroughput\": {\n    \"ReadCapacityUnits\": 5,\n"
                      "    \"WriteCapacityUnits\": 7\n  },\n  \"TableName\": \"orders\"\n}"),
            std::string::npos)
      << text;

  // Names are checked before any request; a missing table is the service's answer.
  auto long_name = Meta(id, "columns", std::string(256, 't'));
  EXPECT_EQ(long_name.error(), "table name is too long");
  auto missing = Meta(id, "indexes", std::string(255, 't'));
  EXPECT_TRUE(missing.error().starts_with("dynamodb DescribeTable: ResourceNotFoundException"))
      << missing.body;
}

TEST_F(DynamoServiceTest, PreviewScansOnePageWithKeysFirst) {
  CreateTable(keyTable("kinds"));
  Put("kinds", R"({"pk": {"S": "a"}, "big": {"N": "12345678901234567890123456789012345678"},
                   "text": {"B": "aGk="}, "raw": {"B": "AP8="}, "tags": {"SS": ["x", "y"]},
                   "none": {"NULL": true}, "m": {"M": {"k": {"BOOL": true}}}})");
  Put("kinds", R"({"pk": {"S": "b"}, "aa": {"S": "later"}})");
  std::string id = Open(kDSN);
  auto p = Do("GET", "/api/dbclient/sessions/" + id + "/preview?object=kinds&limit=0");
  ASSERT_EQ(p.code, 200) << p.body;
  EXPECT_EQ(p.obj.at("message").as_string(), "2 items scanned (limit 100)");
  EXPECT_EQ(json::Write(p.obj.at("columns")),
            R"(["pk","aa","big","m","none","raw","tags","text"])");
  EXPECT_FALSE(p.obj.at("truncated").as_bool());
  const json::Object* a = nullptr;
  for (const auto& row : p.rows()) {
    if (row.at("pk").as_string() == "a") a = &row.as_object();
  }
  ASSERT_NE(a, nullptr) << p.body;
  EXPECT_EQ(a->at("text").as_string(), "hi");
  EXPECT_EQ(a->at("raw").as_string(), "\\x00ff");
  EXPECT_EQ(json::Write(a->at("tags")), R"(["x","y"])");
  EXPECT_TRUE(a->at("none").is_null());
  EXPECT_EQ(json::Write(a->at("m")), R"({"k":true})");
  EXPECT_TRUE(a->at("big").is_number()) << p.body;

  auto big = Do("GET", "/api/dbclient/sessions/" + id + "/preview?object=kinds&limit=5000");
  ASSERT_EQ(big.code, 200) << big.body;
  EXPECT_EQ(big.obj.at("message").as_string(), "2 items scanned (limit 1000)");
}

// DynamoDB numbers are exact decimals of up to 38 digits: they come back as written, through
// PartiQL and the preview alike.
TEST_F(DynamoServiceTest, NumbersComeBackDigitForDigit) {
  CreateTable(keyTable("exact"));
  Put("exact", R"({"pk": {"S": "a"}, "twenty": {"N": "12345678901234567890"},
                   "neg": {"N": "-98765432109876543210.123456789"},
                   "widest": {"N": "12345678901234567890123456789012345678"},
                   "small": {"N": "2.5"}, "set": {"NS": ["98765432109876543211"]}})");
  std::string id = Open(kDSN);
  ASSERT_FALSE(id.empty());
  auto q = Query(id, "SELECT * FROM \"exact\"");
  ASSERT_EQ(q.code, 200) << q.body;
  auto p = Do("GET", "/api/dbclient/sessions/" + id + "/preview?object=exact");
  ASSERT_EQ(p.code, 200) << p.body;
  for (const std::string& body : {q.body, p.body}) {
    for (const char* want :
         {"\"twenty\":12345678901234567890", "\"neg\":-98765432109876543210.123456789",
          "\"widest\":12345678901234567890123456789012345678", "\"small\":2.5",
          "\"set\":[98765432109876543211]"}) {
      EXPECT_NE(body.find(want), std::string::npos) << want << " in " << body;
    }
  }
}

TEST_F(DynamoServiceTest, TableListStopsAtAThousand) {
  for (int i = 0; i < 1010; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "many%04d", i);
    CreateTable(keyTable(name));
  }
  std::string id = Open(kDSN);
  FrontLog();
  auto objects = Do("GET", "/api/dbclient/sessions/" + id + "/objects");
  ASSERT_EQ(objects.code, 200) << objects.body.substr(0, 300);
  // dynalite pages 100 names: ten pages bring the list to 1000 and the listing stops there.
  EXPECT_EQ(objects.obj.at("objects").as_array().size(), 1000u);
  EXPECT_EQ(FrontLog().size(), 10u);
}

TEST_F(DynamoServiceTest, EveryRequestIsSignedWithTheChainsCredentials) {
  // A wrong secret: the front's check refuses the first request, the session's ping.
  {
    vl::testing::ScopedEnv wrong("AWS_SECRET_ACCESS_KEY", "not-the-secret");
    auto r = OpenRaw(kDSN);
    EXPECT_NE(r.code, 200);
    EXPECT_NE(r.error().find("InvalidSignatureException"), std::string::npos) << r.body;
  }
  vl::testing::ScopedEnv no_key("AWS_ACCESS_KEY_ID", nullptr);
  vl::testing::ScopedEnv no_secret("AWS_SECRET_ACCESS_KEY", nullptr);

  // A named profile of the shared files.
  ASSERT_TRUE(WriteFileAtomic(dir_.File("credentials"),
                              "[ci]\naws_access_key_id = AKIDVELMORAFIXTURE\n"
                              "aws_secret_access_key = velmora/fixture+secret\n"));
  {
    vl::testing::ScopedEnv file("AWS_SHARED_CREDENTIALS_FILE", dir_.File("credentials"));
    vl::testing::ScopedEnv profile("AWS_PROFILE", "ci");
    EXPECT_EQ(OpenRaw(kDSN).code, 200);
    vl::testing::ScopedEnv missing("AWS_PROFILE", "absent");
    EXPECT_TRUE(OpenRaw(kDSN).error().ends_with(": failed to get shared config profile, absent"));
  }

  // A container's credential endpoint, with its authorization token.
  {
    vl::testing::ScopedEnv full("AWS_CONTAINER_CREDENTIALS_FULL_URI",
                                front_ + "/container-credentials");
    vl::testing::ScopedEnv auth("AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-auth-token");
    auto r = OpenRaw(kDSN);
    EXPECT_EQ(r.code, 200) << r.body;
  }

  // IMDSv2, pointed at the front.
  {
    vl::testing::ScopedEnv on("AWS_EC2_METADATA_DISABLED", nullptr);
    vl::testing::ScopedEnv at("AWS_EC2_METADATA_SERVICE_ENDPOINT", front_);
    auto r = OpenRaw(kDSN);
    EXPECT_EQ(r.code, 200) << r.body;
  }

  // Nothing anywhere.
  auto none = OpenRaw(kDSN);
  EXPECT_NE(none.code, 200);
  EXPECT_NE(none.error().find("no AWS credentials"), std::string::npos) << none.body;
}

TEST_F(DynamoServiceTest, TemporaryCredentialsAreKeptUntilShortlyBeforeTheyExpire) {
  vl::testing::ScopedEnv no_key("AWS_ACCESS_KEY_ID", nullptr);
  vl::testing::ScopedEnv no_secret("AWS_SECRET_ACCESS_KEY", nullptr);
  vl::testing::ScopedEnv auth("AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-auth-token");
  FakeClock clock(Now());
  adapter::AWSCredentialChain chain(clock);
  std::optional<vl::testing::ScopedEnv> full;
  full.emplace("AWS_CONTAINER_CREDENTIALS_FULL_URI", front_ + "/container-credentials");
  auto first = chain.Get(Context::SystemReach());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->AccessKeyID, "ASIAVELMORATASK");
  EXPECT_EQ(first->SessionToken, "task-session-token");

  // With the endpoint gone, the lease still serves until five minutes before its six hours end.
  full.reset();
  clock.Advance(std::chrono::hours(5) + std::chrono::minutes(54));
  auto kept = chain.Get(Context::SystemReach());
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->AccessKeyID, "ASIAVELMORATASK");
  clock.Advance(std::chrono::minutes(2));
  auto renewed = chain.Get(Context::SystemReach());
  ASSERT_FALSE(renewed);
  EXPECT_NE(renewed.error().message().find("no AWS credentials"), std::string::npos);
}

TEST_F(DynamoServiceTest, ContainerEndpointsOverPlainHTTPStayOnThisMachine) {
  vl::testing::ScopedEnv no_key("AWS_ACCESS_KEY_ID", nullptr);
  vl::testing::ScopedEnv no_secret("AWS_SECRET_ACCESS_KEY", nullptr);
  // Refused before any connection is tried, so the name is never looked up.
  vl::testing::ScopedEnv full("AWS_CONTAINER_CREDENTIALS_FULL_URI",
                              "http://creds.example.invalid/x");
  auto r = adapter::awsContainerCredentials(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "container credentials: \"http://creds.example.invalid/x\" must use https or a "
            "loopback or task metadata host");
}

TEST_F(DynamoServiceTest, WorkspaceModeRefusesBeforeAnyRequest) {
  // A workspace's server: this host's own cloud credentials are closed to its connections.
  Serve([](Options& o) { o.HostCloudCredentials = false; });
  FrontLog();
  auto r = OpenRaw(kDSN);
  EXPECT_NE(r.code, 200);
  EXPECT_EQ(r.error(), "this server's own cloud credentials are not available in workspace mode");
  EXPECT_TRUE(FrontLog().empty());
}

}  // namespace
}  // namespace vl::dbclient::webui
