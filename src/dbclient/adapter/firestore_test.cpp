// The Firestore adapter's own rules (ids, paths, value forms, the command syntax) and the
// credential flows of application default credentials against the loopback fake.
#include "dbclient/adapter/firestore.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/files.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/strings.h"
#include "base/testing/scoped_env.h"
#include "base/testing/service_script.h"
#include "base/testing/temp_dir.h"
#include "dbclient/adapter/sigv4_credentials.h"

namespace vl::dbclient::adapter {
namespace {

TEST(FirestoreRules, CollectionIDs) {
  struct Case {
    std::string id, error;
  } cases[] = {
      {"", "collection id is empty"},
      {std::string(1501, 'c'), "collection id is too long"},
      {"a/b", "invalid collection id \"a/b\": must not contain a path separator"},
      {".", "invalid collection id \".\""},
      {"..", "invalid collection id \"..\""},
      {"__x__", "invalid collection id \"__x__\": __*__ is reserved"},
      {"__", "invalid collection id \"__\": __*__ is reserved"},
      {"___", "invalid collection id \"___\": __*__ is reserved"},
      {std::string("a\0b", 3), "invalid collection id \"a\\x00b\""},
      {"_x_", ""},
      {"__x", ""},
      {std::string(1500, 'c'), ""},
  };
  for (const auto& c : cases) {
    auto r = validateFirestoreCollectionID(c.id);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.id << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(FirestoreRules, CommandCollectionPaths) {
  struct Case {
    std::string path;
    std::vector<std::string> want;  // empty: refused
  } cases[] = {
      {"users", {"users"}},    {"users/u1/orders", {"users", "u1", "orders"}},
      {"a b", {"a b"}},        {"", {}},
      {"users/u1", {}},  // a document
      {"users//orders", {}},   {"users/./orders", {}},
      {"users/../orders", {}}, {"..", {}},
      {"/users", {}},          {"users/", {}},
  };
  for (const auto& c : cases) {
    auto r = firestoreCollectionPath(c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), "invalid firestore collection path " + Quote(c.path));
    } else {
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(FirestoreRules, ValueTypeNames) {
  std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"nullValue": null})", "null"},
      {R"({"integerValue": "1"})", "integer"},
      {R"({"doubleValue": 1.5})", "double"},
      {R"({"booleanValue": true})", "boolean"},
      {R"({"stringValue": "x"})", "string"},
      {R"({"bytesValue": "AA=="})", "bytes"},
      {R"({"timestampValue": "2024-01-02T03:04:05Z"})", "timestamp"},
      {R"({"referenceValue": "projects/p/databases/(default)/documents/a/b"})", "reference"},
      {R"({"arrayValue": {}})", "array"},
      {R"({"mapValue": {}})", "map"},
      {R"({"geoPointValue": {"latitude": 1, "longitude": 2}})", "geoPoint"},
  };
  for (const auto& [v, name] : cases) {
    EXPECT_EQ(firestoreValueTypeName(*json::Parse(v)), name) << v;
  }
}

TEST(FirestoreRules, ValuesInRows) {
  struct Case {
    std::string v;
    Value want;
  } cases[] = {
      {R"({"integerValue": "9007199254740993"})", Value(int64_t{9007199254740993})},
      {R"({"doubleValue": 2.5})", Value(2.5)},
      {R"({"bytesValue": "aGk="})", Value(Bytes{"hi"})},
      {R"({"timestampValue": "2024-01-02T03:04:05Z"})",
       Value(TimeValue{*ParseRFC3339("2024-01-02T03:04:05Z"), 0})},
      {R"({"referenceValue": "projects/p/databases/(default)/documents/a/b"})",
       Value(TypedText{"reference", "projects/p/databases/(default)/documents/a/b"})},
      {R"({"arrayValue": {"values": [{"stringValue": "a"}, {"nullValue": null}]}})",
       Value(ValueList{Value("a"), Value(nullptr)})},
      {R"({"mapValue": {"fields": {"k": {"booleanValue": false}}}})",
       Value(ValueMap{{"k", Value(false)}})},
      {R"({"arrayValue": {}})", Value(ValueList{})},
  };
  for (const auto& c : cases) {
    Value got = firestoreValue(*json::Parse(c.v));
    EXPECT_EQ(got, c.want) << c.v << " gave " << DebugString(got);
  }
}

TEST(FirestoreRules, AddPayloadNumbersAreDoublesUpTo2To53) {
  struct Case {
    std::string json;
    bool refused;
  } cases[] = {
      {"5", false},
      {"0.5", false},
      {"9007199254740992", false},
      {"-9007199254740992", false},
      {"9007199254740993", true},
      {"-9007199254740993", true},
      {"18446744073709551615", true},
      {"123456789012345678901234567890", true},
      {"1e300", true},
  };
  for (const auto& c : cases) {
    auto enc = firestoreEncode(*json::Parse(c.json), "n");
    if (c.refused) {
      ASSERT_FALSE(enc) << c.json;
      EXPECT_EQ(enc.error().message(),
                "invalid json payload: field \"n\" is a whole number beyond 2^53, which would "
                "not be stored exactly");
      continue;
    }
    ASSERT_TRUE(enc) << c.json;
    EXPECT_EQ(enc->as_object().at("doubleValue").as_double(),
              json::Parse(c.json)->to_number<double>())
        << c.json;
  }
  auto nested = firestoreEncode(*json::Parse(R"({"a": [1, {"id": 90071992547409930}]})"), "doc");
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().message().find("field \"doc.a[1].id\""), std::string::npos)
      << nested.error().message();
  auto mixed = firestoreEncode(*json::Parse(R"({"s": "x", "t": true, "z": null, "l": [1]})"), "d");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(json::Write(*mixed),
            R"({"mapValue":{"fields":{"s":{"stringValue":"x"},"t":{"booleanValue":true},)"
            R"("z":{"nullValue":null},"l":{"arrayValue":{"values":[{"doubleValue":1}]}}}}})");
}

TEST(FirestoreConnect, ProjectFromTheHostPart) {
  testing::ScopedEnv emulator("FIRESTORE_EMULATOR_HOST", "127.0.0.1:9");
  struct Case {
    std::string dsn, project, error;
  } cases[] = {
      {"firestore://my-project", "my-project", ""},
      {"firestore://p:8080/path?q=1", "p:8080", ""},
      {"firestore://", "", "project id missing in firestore dsn"},
      {"my-project", "", "project id missing in firestore dsn"},
      {"://p", "", "invalid firestore dsn: parse \"://p\": missing protocol scheme"},
  };
  for (const auto& c : cases) {
    FirestoreAdapter a;
    auto ok = a.Connect(Context::Background(), c.dsn);
    if (!c.error.empty()) {
      ASSERT_FALSE(ok) << c.dsn;
      EXPECT_EQ(ok.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(ok) << c.dsn << ": " << ok.error().message();
    EXPECT_EQ(*a.Databases(Context::Background()), std::vector<std::string>{c.project});
  }
}

TEST(FirestoreConnect, CallsNeedAConnectionAndWorkspaceModeRefusesOne) {
  FirestoreAdapter a;
  const QueryContext ctx = Context::Background();
  EXPECT_EQ(a.Ping(ctx).error().message(), "not connected");
  EXPECT_EQ(a.Execute(ctx, "users.find").error().message(), "not connected");
  EXPECT_EQ(a.Tables(ctx).error().message(), "not connected");
  EXPECT_EQ(a.Columns(ctx, "users").error().message(), "not connected");
  EXPECT_EQ(a.RowCount(ctx, "users").error().message(), "not connected");
  EXPECT_EQ(a.Preview(ctx, "users", 0).error().message(), "not connected");

  testing::ScopedEnv emulator("FIRESTORE_EMULATOR_HOST", "127.0.0.1:9");
  HostCredentialsTaker& taker = a;
  taker.SetHostCloudCredentials(false);
  auto ok = a.Connect(ctx, "firestore://p");
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), kHostCloudCredentialsRefused);
  // Open again, the same adapter connects (to the emulator, which needs no credentials).
  taker.SetHostCloudCredentials(true);
  EXPECT_TRUE(a.Connect(ctx, "firestore://p"));
}

TEST(FirestoreCommands, SyntaxAndActions) {
  testing::ScopedEnv emulator("FIRESTORE_EMULATOR_HOST", "127.0.0.1:9");
  FirestoreAdapter a;
  ASSERT_TRUE(a.Connect(Context::Background(), "firestore://p"));
  struct Case {
    std::string cmd, error;
  } cases[] = {
      {"users", "invalid firestore command syntax. Expected <collection>.<action>"},
      {"a.b.find", "invalid firestore command syntax. Expected <collection>.<action>"},
      {"", "invalid firestore command syntax. Expected <collection>.<action>"},
      {"/* only */ // comments",
       "invalid firestore command syntax. Expected <collection>.<action>"},
      {"users.FIND", "unknown action: FIND"},
      {"users.update x", "unknown action: update"},
      {".find", "invalid firestore collection path \"\""},
      {"users/u1.get x", "invalid firestore collection path \"users/u1\""},
      {"users/.find", "invalid firestore collection path \"users/\""},
      {"users.get  ..", "invalid firestore document id \"..\""},
      {"users.delete", "invalid firestore document id \"\""},
      {"users.add", "invalid json payload: EOF"},
      {"users.add [1]", "invalid json payload: the payload is a JSON array, not an object"},
      {"users.add {\"a\": ", "invalid json payload: unexpected EOF"},
      {"users.add {\"id\": 9007199254740993}",
       "invalid json payload: field \"id\" is a whole number beyond 2^53, which would not be "
       "stored exactly"},
  };
  // Nothing listens on the emulator's address: each of these fails before any request.
  for (const auto& c : cases) {
    auto r = a.Execute(Context::Background(), c.cmd);
    ASSERT_FALSE(r) << c.cmd;
    EXPECT_EQ(r.error().message(), c.error) << c.cmd;
  }
}

// The fake's service-account key and token endpoint, its log, and a fresh environment without
// any of the machine's own Google setup.
class GoogleCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::ServiceScript::Start("firestore_fake.sh", "vl-firestore", "firestore fake");
    ASSERT_TRUE(s) << s.error().message();
    svc_ = std::move(*s);
    int port = 0;
    ASSERT_EQ(std::sscanf(svc_->output().c_str(), "%d", &port), 1) << svc_->output();
    base_ = "http://127.0.0.1:" + std::to_string(port);
  }
  std::vector<std::string> Log() {
    auto r = http::Get(vl::Context::SystemReach(), base_ + "/log");
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    for (auto& l : Split(r ? r->body : "", "\n")) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }
  // Runs an add and a find through an adapter pointed at the fake instead of the service.
  void RoundTrip(const std::string& expect_auth) {
    FirestoreAdapter a(base_);
    ASSERT_TRUE(a.Connect(Context::SystemReach(), "firestore://fixture-project"));
    auto add = a.Execute(Context::SystemReach(), "users.add {\"name\": \"Ann\"}");
    ASSERT_TRUE(add) << add.error().message();
    auto find = a.Execute(Context::SystemReach(), "users.find");
    ASSERT_TRUE(find) << find.error().message();
    EXPECT_EQ(find->Rows.size(), 1u);
    auto log = Log();
    ASSERT_GE(log.size(), 3u);
    // One token for both calls.
    EXPECT_TRUE(log[log.size() - 3].starts_with(expect_auth)) << log[log.size() - 3];
    EXPECT_TRUE(log[log.size() - 2].ends_with(" fixture-access-1")) << log[log.size() - 2];
    EXPECT_TRUE(log[log.size() - 1].ends_with(" fixture-access-1")) << log[log.size() - 1];
  }

  std::unique_ptr<testing::ServiceScript> svc_;
  std::string base_;
  testing::TempDir gcloud_{"vl-gcloud"};
  testing::ScopedEnv emulator_{"FIRESTORE_EMULATOR_HOST", nullptr};
  testing::ScopedEnv adc_{"GOOGLE_APPLICATION_CREDENTIALS", nullptr};
  testing::ScopedEnv cloudsdk_{"CLOUDSDK_CONFIG", gcloud_.path()};
  testing::ScopedEnv metadata_{"GCE_METADATA_HOST", "127.0.0.1:9"};
};

TEST_F(GoogleCredentialsTest, ServiceAccountSignsAnAssertionForItsTokenURI) {
  testing::ScopedEnv adc("GOOGLE_APPLICATION_CREDENTIALS",
                         svc_->dir().File("service_account.json"));
  RoundTrip("POST /token none");
}

TEST_F(GoogleCredentialsTest, AuthorizedUserInGcloudsFileRefreshes) {
  auto text = ReadFile(svc_->dir().File("authorized_user.json"));
  ASSERT_TRUE(text);
  ASSERT_TRUE(WriteFileAtomic(gcloud_.File("application_default_credentials.json"), *text));
  RoundTrip("POST /token none");
}

TEST_F(GoogleCredentialsTest, MetadataServerLast) {
  testing::ScopedEnv at("GCE_METADATA_HOST", base_.substr(7));
  RoundTrip("GET /computeMetadata/v1/instance/service-accounts/default/token");
}

TEST_F(GoogleCredentialsTest, ARefusedAssertionIsTheTokenEndpointsWord) {
  // The key of another service account: the fake's signature check fails.
  auto text = ReadFile(svc_->dir().File("service_account.json"));
  ASSERT_TRUE(text);
  auto key = json::Parse(*text);
  ASSERT_TRUE(key);
  key->as_object()["client_email"] = "someone-else@fixture-project.iam.gserviceaccount.com";
  ASSERT_TRUE(WriteFileAtomic(gcloud_.File("other.json"), json::Write(*key)));
  testing::ScopedEnv adc("GOOGLE_APPLICATION_CREDENTIALS", gcloud_.File("other.json"));
  FirestoreAdapter a(base_);
  ASSERT_TRUE(a.Connect(Context::SystemReach(), "firestore://fixture-project"));
  auto ping = a.Ping(Context::SystemReach());
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().message(),
            "oauth2: cannot fetch token: invalid_grant: Unknown issuer. (HTTP 400)");
}

TEST_F(GoogleCredentialsTest, NoCredentialsAnywhere) {
  FirestoreAdapter a(base_);
  ASSERT_TRUE(a.Connect(Context::SystemReach(), "firestore://fixture-project"));
  auto ping = a.Ping(Context::SystemReach());
  ASSERT_FALSE(ping);
  EXPECT_TRUE(ping.error().message().starts_with("google: could not find default credentials"))
      << ping.error().message();
}

}  // namespace
}  // namespace vl::dbclient::adapter
