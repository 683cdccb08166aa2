/*
 * Checks the document rules by calling them directly, then the whole route over HTTP with bearer
 * tokens. OnboardingRoute runs a server on a mux that holds only this route, and its tests change
 * files under "config" between requests to see the derived steps follow. Stored progress is
 * checked through later replies and in the file itself, and writes also through the audit capture.
 */
#include "api/shell/onboarding/onboarding.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "api/core/gate/gate_test_support.h"
#include "base/files.h"
#include "base/http/mux.h"
#include "base/testing/work_dir.h"
#include "deploy/store.h"

namespace vl::shell::onboarding {
namespace {

using api::core::testing::AuditCapture;
using api::core::testing::BearerRequest;
using api::core::testing::CallJSON;
using api::core::testing::GateScope;
using api::core::testing::JSONReply;
using api::core::testing::LiveServer;

TEST(Onboarding, StepsFromTheDocuments) {
  struct Case {
    const char* doc;
    bool want;
  };
  // The seeded pair is recognised despite letter case and padding, and a blank id does not count
  // however real its host looks. A numeric id or a top level that is not an array makes the
  // document false.
  for (const Case& c : std::initializer_list<Case>{
           {R"([{"id":"local","host":"localhost"}])", false},
           {R"([{"id":" LOCAL ","host":"LocalHost "}])", false},
           {R"([{"id":"local","host":"localhost"},{"id":"prod","host":"10.0.0.5"}])", true},
           {R"([{"id":"  ","host":"10.0.0.5"}])", false},
           {R"([{"id":"local","host":"10.0.0.5"}])", true},
           {R"({"id":"prod"})", false},
           {R"([{"id":7}])", false},
           {"not json", false},
       }) {
    EXPECT_EQ(hasConfiguredEnvironment(c.doc), c.want) << c.doc;
  }
  // An object where a list belongs makes the document false, and so does an array at the top.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"prod": []})", false},
           {R"({"prod": [], "dev": [{"name":"api"}]})", true},
           {R"({"prod": {"name":"api"}})", false},
           {"[]", false},
       }) {
    EXPECT_EQ(hasConfiguredServices(c.doc), c.want) << c.doc;
  }
  for (const Case& c : std::initializer_list<Case>{
           {"{}", false},
           {R"({"monitoring":{"targets":[]}})", false},
           {R"({"monitoring":{"targets":[{"name":"web"}]}})", true},
           {R"({"monitoring":{"targets":[{"name":"web"})", false},  // malformed
           {R"({"monitoring":[]})", false},
       }) {
    EXPECT_EQ(hasMonitorTargets(c.doc), c.want) << c.doc;
  }
  EXPECT_EQ(onboardingDoc("  Ann "), "getting-started-ann.json");
}

// Requests travel through a real server, so role check, body limit and headers are covered along
// with the handlers.
class OnboardingRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    // The relative folder from which the route reads its documents and where it stores progress;
    // the tests write to it directly.
    ASSERT_TRUE(MkdirAll("config"));
    auto sec = api::core::testing::EnableTokenAuth(wd_.File("users.json"), wd_.File("tokens.json"));
    // "Ann" and "ANN" are separate tokens, so one test can show two callers sharing a document
    // that "bob" does not see.
    for (const char* name : {"Ann", "ANN", "bob"}) {
      auto made = sec->Tokens->Create(name, auth::Role::kViewer, {}, Duration::zero());
      ASSERT_TRUE(made);
      // Kept by name so that Call can sign a request as any of the three.
      secrets_[name] = made->secret;
    }
    RegisterOnboardingRoutes(mux_);
    server_ = std::make_unique<LiveServer>(mux_.AsHandler());
  }
  // The installed history is shared by the whole process; left in place, it would tick firstDeploy
  // for later tests.
  void TearDown() override { deploy::InitDeploy(nullptr); }
  JSONReply Call(std::string method, std::string query = "", std::string body = "",
                 std::string who = "Ann") {
    return CallJSON(BearerRequest(method, server_->URL("/api/onboarding" + query), std::move(body),
                                  secrets_[who]));
  }
  static bool Step(const JSONReply& r, const char* key) {
    return r.json.at("steps").at(key).as_bool();
  }

  GateScope gate_;
  vl::testing::WorkDir wd_{"vl-onboarding"};
  AuditCapture audit_;
  std::map<std::string, std::string> secrets_;
  http::ServeMux mux_;
  // Declared last and therefore destroyed first, while the mux it serves still exists.
  std::unique_ptr<LiveServer> server_;
};

// Nothing is posted here: the steps change only because files and deploy history change between
// the GETs.
TEST_F(OnboardingRoute, StepsFollowTheConfigurationBothWays) {
  ASSERT_TRUE(WriteFile("config/environments.json", R"([{"id":"local","host":"localhost"}])"));
  auto fresh = Call("GET");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_FALSE(Step(fresh, "environmentConfigured"));
  EXPECT_FALSE(Step(fresh, "firstDeploy"));
  EXPECT_FALSE(Step(fresh, "usersCreated"));  // tokens, but no account yet
  EXPECT_EQ(fresh.json.at("currentTourVersion").as_int64(), 2);

  ASSERT_TRUE(WriteFile("config/environments.json",
                        R"([{"id":"local","host":"localhost"},{"id":"prod","host":"h"}])"));
  ASSERT_TRUE(WriteFile("config/config.json", "{ not json"));
  auto history = deploy::Store::Open(wd_.File("logs/deploy.jsonl"));
  ASSERT_TRUE(history);
  // A failed deploy is recorded on purpose, to show that the result is not looked at.
  ASSERT_TRUE((*history)->Add(deploy::Record{.EnvID = "prod", .Build = "1", .Result = "failed"}));
  deploy::InitDeploy(*history);
  auto later = Call("GET");
  EXPECT_TRUE(Step(later, "environmentConfigured"));
  EXPECT_FALSE(Step(later, "monitoringConfigured"));  // a damaged document is just false
  EXPECT_TRUE(Step(later, "firstDeploy"));            // any result counts

  // Puts back the first document. The step turns false again, so nothing remembers that it was
  // once done.
  ASSERT_TRUE(WriteFile("config/environments.json", R"([{"id":"local","host":"localhost"}])"));
  EXPECT_FALSE(Step(Call("GET"), "environmentConfigured"));
}

TEST_F(OnboardingRoute, PostsMergeAndResetTakesOnlyTheFirstValue) {
  auto seen = Call("POST", "", R"({"welcomeSeen":true,"connectionTested":true})");
  ASSERT_EQ(seen.status, 200) << seen.body;
  EXPECT_TRUE(Step(seen, "connectionTested"));
  // Sending false does not clear the flag set by the first post, and the version 7 sent here is
  // replaced by the current 2.
  auto kept = Call("POST", "", R"({"welcomeSeen":false,"tourCompleted":true,"tourVersion":7})");
  EXPECT_TRUE(kept.json.at("welcomeSeen").as_bool());
  EXPECT_TRUE(kept.json.at("tourCompleted").as_bool());
  EXPECT_EQ(kept.json.at("tourVersion").as_int64(), 2);
  EXPECT_EQ(Call("POST", "", R"({"checklistDismissed":true})").status, 200);

  // "yes" is not "1", and of two values only the first, "0", is read.
  for (const char* ignored : {"?reset=yes", "?reset=0&reset=1"}) {
    auto r = Call("POST", ignored, "{}");
    EXPECT_TRUE(r.json.at("checklistDismissed").as_bool()) << ignored;
  }
  // Clears the checklist and the tour with its version, while the welcome and connection flags
  // from the first post survive.
  auto reset = Call("POST", "?reset=1", "{}");
  EXPECT_FALSE(reset.json.at("checklistDismissed").as_bool());
  EXPECT_FALSE(reset.json.at("tourCompleted").as_bool());
  EXPECT_EQ(reset.json.at("tourVersion").as_int64(), 0);
  EXPECT_TRUE(reset.json.at("welcomeSeen").as_bool());
  EXPECT_TRUE(reset.json.at("connectionTested").as_bool());

  // Names that differ in letter case share one document; another user has one of their own.
  EXPECT_TRUE(Call("GET", "", "", "ANN").json.at("welcomeSeen").as_bool());
  EXPECT_FALSE(Call("GET", "", "", "bob").json.at("welcomeSeen").as_bool());
  // A token's caller is named "token:Ann". The file name is lower-cased, whereas the audit target
  // below keeps the letter case.
  auto stored = ReadFile("config/getting-started-token:ann.json");
  ASSERT_TRUE(stored);
  // Pins the stored form: members in the order of onboardingState::JsonFields, an indent of two
  // spaces and a final newline.
  EXPECT_EQ(*stored,
            "{\n  \"welcomeSeen\": true,\n  \"tourCompleted\": false,\n  \"tourVersion\": 0,\n"
            "  \"checklistDismissed\": false,\n  \"connectionTested\": true\n}\n");
  auto entries = audit_.Take();
  ASSERT_FALSE(entries.empty());
  // The last write was the reset; the GETs after it add no such entry.
  EXPECT_EQ(entries.back().Action, "onboarding.update");
  EXPECT_EQ(entries.back().Target, "token:Ann");
  EXPECT_EQ(entries.back().Result, "ok");
}

TEST_F(OnboardingRoute, Refusals) {
  // In turn an empty body, a wrong top-level type, a wrong member type, and well-formed JSON of
  // 9008 bytes, above the limit of 8192.
  const std::vector<std::string> bodies = {"", "[]", R"({"welcomeSeen":"yes"})",
                                           R"({"x":")" + std::string(9000, 'a') + R"("})"};
  for (const std::string& bad : bodies) {
    auto r = Call("POST", "", bad);
    EXPECT_EQ(r.status, 400) << bad.substr(0, 30);
    EXPECT_EQ(r.error(), "invalid onboarding payload");
  }
  auto put = Call("PUT", "", "{}");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.header.Get("Allow"), "GET, POST");
  // Refused requests end before the audit call. Taking the entries here also leaves the capture
  // empty for the count below.
  EXPECT_TRUE(audit_.Take().empty());
  // A store that cannot take the document answers a write failure and audits it.
  std::filesystem::remove_all("config");
  // With a file in place of the folder, reading fails as well. Loading then falls back to an empty
  // state, so the request still reaches the write, which is the step that reports the failure.
  ASSERT_TRUE(WriteFile("config", "a file where the folder should be"));
  auto failed = Call("POST", "", R"({"welcomeSeen":true})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.error().starts_with("could not save your getting-started progress: "))
      << failed.body;
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].Result.starts_with("error: ")) << entries[0].Result;
}

}  // namespace
}  // namespace vl::shell::onboarding
