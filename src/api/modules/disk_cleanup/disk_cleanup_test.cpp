// The /api/hostclean/ routes through the real HTTP server, on real folders of a temporary data
// directory.
#include "api/modules/disk_cleanup/disk_cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api/core/gate/gate_test_support.h"
#include "api/core/gate/security.h"
#include "api/modules/disk_cleanup/schedules.h"
#include "base/files.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "base/testing/work_dir.h"
#include "hostclean/guard.h"
#include "hostclean/hostclean.h"

namespace vl::modules::disk_cleanup {
namespace {

using api::core::testing::AuditCapture;
using api::core::testing::BearerRequest;
using api::core::testing::CallJSON;
using api::core::testing::GateScope;
using api::core::testing::JSONReply;
using api::core::testing::LiveServer;
using vl::testing::ScopedEnv;

// The ASSERT macros need a function that returns void, and a failed one leaves just this helper.
// The calling test carries on, so a later expectation may fail as a consequence.
void PutOld(const std::string& p, std::string_view data) {
  ASSERT_TRUE(MkdirAll(DirName(p)).has_value());
  ASSERT_TRUE(WriteFile(p, data).has_value());
  // The first entry is the access time and the second the modification time. Both are set back so
  // that the file looks old whichever of the two is consulted.
  timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};  // 2001
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

TEST(HumanBytes, Table) {
  // The rows sit on the edges of the units: 1023 is still written in plain bytes, and 1024 is the
  // first value with a decimal. 1536 divided by 1024 gives 1.5. The last row shows that TB is the
  // largest unit, since 2048 TB is not carried over into a bigger one.
  std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048576, "1.0 MB"},
      {int64_t{1} << 30, "1.0 GB"},
      {int64_t{1} << 40, "1.0 TB"},
      {int64_t{2048} << 40, "2048.0 TB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(humanBytes(n), want) << n;
}

// Each test gets a fresh mux, server and work directory. Members are built in the order of their
// declaration and destroyed in reverse, so server_ stays last: it needs mux_ to be built, and it
// is torn down while the mux, the audit capture and the folders still exist.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    // server_ was built from mux_ before this runs, so the routes join a mux that is already being
    // served. A request sent before this line would find no route.
    RegisterHostCleanRoutes(mux_, deps_);
    ASSERT_TRUE(MkdirAll(wd_.File("config")).has_value());
  }
  // The hook is a global that outlives the fixture, and a test's lambda refers to its local
  // variables. Clearing it here also covers a test that stopped early at a failed assertion.
  void TearDown() override { hostclean::testHookInCategory = nullptr; }
  // The last argument is an empty secret. As long as token authentication is off, such a caller
  // counts as an admin and is audited as the user "local".
  JSONReply Call(std::string method, std::string path, std::string body = "") {
    return CallJSON(BearerRequest(method, server_.URL(path), std::move(body), ""));
  }

  GateScope gate_;
  // Keeps a value from the surrounding environment from deciding the results. Tests that need the
  // switch set it in their own scope.
  ScopedEnv gate_env_{"VL_HOSTCLEAN", nullptr};
  vl::testing::WorkDir wd_{"vl-hostclean-routes"};
  AuditCapture audit_;
  Deps deps_;
  http::ServeMux mux_;
  LiveServer server_{mux_.AsHandler()};
};

TEST_F(Routes, MessagesOfTheChecks) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  // The last row sends no body and gets the confirmation message, not a read error: an empty body
  // counts as a request with its fields at their defaults. It also shows the order of the checks,
  // since both confirm and the list are missing and confirm is what the reply names.
  std::vector<Case> cases = {
      {"GET", "/api/hostclean/scan", "", 405, "method GET not allowed"},
      {"POST", "/api/hostclean/progress", "", 405, "method POST not allowed"},
      {"POST", "/api/hostclean/scan", "{", 400, "could not read the request: unexpected EOF"},
      {"POST", "/api/hostclean/scan", R"({"ids":"x"})", 400, ""},
      {"POST", "/api/hostclean/clean", R"({"ids":["panel-temp"]})", 400,
       "cleanup deletes files: scan first, then resend with confirm set to true"},
      {"POST", "/api/hostclean/clean", R"({"confirm":true,"ids":[]})", 400,
       "name the categories to clean — an empty list is not taken to mean all of them"},
      {"POST", "/api/hostclean/clean", "", 400,
       "cleanup deletes files: scan first, then resend with confirm set to true"},
  };
  for (const Case& c : cases) {
    JSONReply r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    // A 400 row with an empty error text stands for a body of the wrong type. Only the fixed start
    // of the message is compared there, because the rest comes from the JSON decoder.
    if (c.status == 400 && c.error.empty()) {
      EXPECT_EQ(r.error().rfind("could not read the request: ", 0), 0u) << r.body;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.path << " " << c.body;
    }
  }
  // A 405 reply also has to name the accepted method in its Allow header.
  EXPECT_EQ(Call("GET", "/api/hostclean/scan").header.Get("Allow"), "POST");
  EXPECT_TRUE(audit_.Take().empty());  // refusals are not audited here
}

TEST_F(Routes, SwitchedOffOnEveryRoute) {
  ScopedEnv off("VL_HOSTCLEAN", "0");
  for (auto [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/hostclean/categories"},
                                                        {"POST", "/api/hostclean/scan"},
                                                        {"POST", "/api/hostclean/clean"},
                                                        {"GET", "/api/hostclean/progress"},
                                                        {"GET", "/api/hostclean/schedules"},
                                                        {"POST", "/api/hostclean/schedules/run"}}) {
    // One body serves all the routes: it is confirmed and carries both a category and an id, so
    // that the switch is what refuses the request and not a missing field.
    JSONReply r = Call(method, path, R"({"confirm":true,"ids":["panel-temp"],"id":"x"})");
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.error(), "host cleanup is switched off on this install (VL_HOSTCLEAN=0)") << path;
  }
}

// Asks the availability functions directly instead of going through the server, which allows the
// request to carry a remote address that is not loopback. The steps build on each other: available
// by default, unavailable in SaaS mode, and available again in SaaS mode once the variable is
// explicitly "1".
TEST_F(Routes, WorkspaceModeRefusesWithTheGateMessage) {
  auto req = http::NewRequest("GET", "/api/hostclean/categories");
  req->remote_addr = "203.0.113.9:4000";
  EXPECT_TRUE(HostCleanAvailable(*req));
  api::core::SetSaaSMode(true);
  EXPECT_FALSE(HostCleanAvailable(*req));
  // Compares the first 60 characters, which is exactly the length of the expected text. The rest
  // of the message may change without breaking this test.
  EXPECT_EQ(hostCleanGate.Unavailable(*req).substr(0, 60),
            "host cleanup operates on the Velmora's own machine, and this");
  ScopedEnv on("VL_HOSTCLEAN", "1");
  EXPECT_TRUE(HostCleanAvailable(*req));
  // The mode is set for the whole process, so it has to be put back for the tests that follow. The
  // checks above are EXPECTs, which lets this line run even when one of them fails.
  api::core::SetSaaSMode(false);
}

TEST_F(Routes, ScanAndCleanAreAudited) {
  // The live log must not be counted or deleted. The two rotated ones hold 5 and 4 bytes, which
  // makes the 9 B expected in both audit entries below.
  PutOld(wd_.File("logs/audit.log"), "live");
  PutOld(wd_.File("logs/audit.log.1"), "12345");
  PutOld(wd_.File("logs/server.log.2"), "1234");

  JSONReply cats = Call("GET", "/api/hostclean/categories");
  ASSERT_EQ(cats.status, 200);
  EXPECT_TRUE(cats.json.at("admin").as_bool());
  EXPECT_EQ(cats.json.at("categories").as_array().size(), hostclean::List().size());

  // No body means no ids, and a scan then covers all categories. A clean with an empty list is
  // refused instead.
  JSONReply scan = Call("POST", "/api/hostclean/scan");
  ASSERT_EQ(scan.status, 200) << scan.body;
  EXPECT_TRUE(scan.json.at("dryRun").as_bool());
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "hostclean.scan");
  EXPECT_EQ(entries[0].User, "local");
  EXPECT_EQ(entries[0].Detail,
            "9 B reclaimable across " + std::to_string(hostclean::List().size()) + " categories");

  JSONReply clean =
      Call("POST", "/api/hostclean/clean", R"({"confirm":true,"ids":["rotated-logs","nope"]})");
  ASSERT_EQ(clean.status, 200) << clean.body;
  // Take hands over the entries gathered since the previous call, so the scan's entry is no longer
  // among them.
  entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "hostclean.clean");
  // The target records the ids as they were asked for, including the unknown one, while the detail
  // counts just the category that was really cleaned.
  EXPECT_EQ(entries[0].Target, "rotated-logs,nope");
  EXPECT_EQ(entries[0].Detail, "freed 9 B across 1 categories: rotated-logs (9 B, 2 files)");
  EXPECT_TRUE(FileExists(wd_.File("logs/audit.log")));
  EXPECT_FALSE(PathExists(wd_.File("logs/audit.log.1")));

  // A request made up of unknown ids alone is still a success with nothing freed, and it is
  // audited like any other.
  JSONReply none = Call("POST", "/api/hostclean/clean", R"({"confirm":true,"ids":["nope"]})");
  EXPECT_EQ(none.status, 200);
  EXPECT_TRUE(none.json.at("categories").as_array().empty());
  EXPECT_EQ(audit_.Take().at(0).Detail, "freed 0 B across 0 categories");
}

TEST_F(Routes, SecondRunIsRefusedAndProgressIsLive) {
  PutOld(wd_.File("temp/x"), "x");
  JSONReply during_scan, during_progress;
  // The hook runs in the middle of the clean and sends its own requests from there. The overlap is
  // therefore certain and needs no sleeping or timing, but the server has to answer these calls
  // while the outer one is still open.
  hostclean::testHookInCategory = [&](const std::string&) {
    during_scan = Call("POST", "/api/hostclean/scan");
    during_progress = Call("GET", "/api/hostclean/progress");
  };
  JSONReply clean =
      Call("POST", "/api/hostclean/clean", R"({"confirm":true,"ids":["panel-temp"]})");
  EXPECT_EQ(clean.status, 200);
  EXPECT_EQ(during_scan.status, 409);
  EXPECT_EQ(during_scan.error(), "a disk scan or cleanup is already running on this host");
  EXPECT_TRUE(during_progress.json.at("active").as_bool());
  EXPECT_EQ(during_progress.str("op"), "clean");
  EXPECT_EQ(during_progress.str("current"), "Panel scratch files");
  hostclean::testHookInCategory = nullptr;
  // The run has to be released once the clean is over, or the next one would be refused with 409
  // as well.
  EXPECT_FALSE(Call("GET", "/api/hostclean/progress").json.at("active").as_bool());
}

TEST_F(Routes, OperatorSeesAdminFalseAndAdminOnlySkipped) {
  // From here on the role comes from the token sent, so the calls go through op, which adds the
  // operator's secret, and not through Call.
  auto sec = api::core::testing::EnableTokenAuth(wd_.File("users.json"), wd_.File("tokens.json"));
  auto secrets = api::core::testing::MakeRoleTokens(*sec->Tokens);
  auto op = [&](std::string method, std::string path, std::string body = "") {
    return CallJSON(BearerRequest(method, server_.URL(path), std::move(body), secrets["operator"]));
  };
  EXPECT_FALSE(op("GET", "/api/hostclean/categories").json.at("admin").as_bool());
  JSONReply scan = op("POST", "/api/hostclean/scan", R"({"ids":["user-temp","panel-temp"]})");
  ASSERT_EQ(scan.status, 200) << scan.body;
  // user-temp was asked for first but is second in the reply: the results follow the host's own
  // order of categories, not the order of the ids in the request.
  const json::Value& user_temp = scan.json.at("categories").as_array()[1];
  EXPECT_EQ(json::GetString(user_temp, "id"), "user-temp");
  // The account's temp directory is the host's own, and admin-only, when the panel is root.
  if (hostclean::Elevated()) {
    EXPECT_EQ(json::GetString(user_temp, "skipped"), "requires the admin role");
  }
  // A viewer is below the role these routes ask for, so even the plain listing is refused.
  EXPECT_EQ(CallJSON(BearerRequest("GET", server_.URL("/api/hostclean/categories"), "",
                                   secrets["viewer"]))
                .status,
            403);
}

}  // namespace
}  // namespace vl::modules::disk_cleanup
