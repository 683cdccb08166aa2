// The pull-request routes against loopback fakes of GitLab, Bitbucket Cloud and a Bitbucket
// Server: the same routes, each provider's own requests, the shared sign-in's login.
#include <gtest/gtest.h>

#include <filesystem>

#include "api/core/gate/gate_test_support.h"
#include "api/core/gate/security.h"
#include "api/modules/utilities/git/git.h"
#include "api/modules/utilities/git/git_internal.h"
#include "auth/token.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/testing/scoped_env.h"
#include "base/testing/work_dir.h"
#include "gitprovider/rest_fake.h"
#include "gitrepo/provider.h"

namespace vl::modules::utilities::git {
namespace {

using api::core::testing::BearerRequest;
using api::core::testing::CallJSON;
using api::core::testing::GateScope;
using api::core::testing::JSONReply;
using api::core::testing::LiveServer;
using gitprovider::testing::FakeREST;
using vl::testing::ScopedEnv;

// Runs the real routes over HTTP against three fakes, with one registered repository per provider.
// A test sets a fake's answers, calls a route, then checks both the reply and the requests the
// fake recorded.
class GitProviders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The resolver knows one reference, env:SHARED, and answers it directly, so the tests need no
    // such variable in the environment.
    RegisterGitRoutes(mux_, GitDeps{[](std::string_view ref) -> Result<std::string> {
                                      if (ref == "env:SHARED") return std::string("shared-token");
                                      return Fail("no such variable");
                                    },
                                    nullptr, &clock_});
    std::filesystem::create_directories(wd_.File("config"));
    // The id doubles as the name, and values go into the JSON unescaped, so they must stay free of
    // quotes and backslashes.
    auto repo = [](std::string id, std::string provider, std::string project, std::string base) {
      return Sprintf(
          R"({"id":"%s","name":"%s","provider":"%s","project":"%s","apiBase":"%s","tokenRef":"env:SHARED"})",
          id, id, provider, project, base);
    };
    // The ids gl, bc and bs are what the tests pass as repo. The Bitbucket Server entry is given
    // Root() where the other two get Base().
    ASSERT_TRUE(WriteFile(wd_.File("config/git-repos.json"),
                          "[" + repo("gl", "gitlab", "grp/sub/app", gl_->Base()) + "," +
                              repo("bc", "bitbucket", "acme/app", bc_->Base()) + "," +
                              repo("bs", "bitbucket-server", "proj/app", bs_->Root()) + "]"));
  }

  // Sends no API token and no cookie. Tests that turn sign-in on have to add their own cookie to
  // the request.
  JSONReply Call(std::string method, std::string target, std::string body = "") {
    return CallJSON(BearerRequest(method, server_.URL(target), std::move(body), ""));
  }

  // A fixed time that the routes read through a pointer. No test in this fixture moves it.
  FakeClock clock_{Time(std::chrono::seconds(1798000000))};
  ScopedEnv a_{"HTTP_PROXY", nullptr}, b_{"http_proxy", nullptr};
  GateScope gate_;
  vl::testing::WorkDir wd_{"vl-gitproviders"};
  std::unique_ptr<FakeREST> gl_ = gitprovider::testing::FakeGitLab();
  std::unique_ptr<FakeREST> bc_ = gitprovider::testing::FakeBitbucket();
  std::unique_ptr<FakeREST> bs_ = gitprovider::testing::FakeBitbucketServer();
  http::ServeMux mux_;
  // Declared last, so it is destroyed first, while the mux, the fakes and the clock its handlers
  // use still exist. SetUp adds the routes to mux_ after this server has been built.
  LiveServer server_{mux_.AsHandler()};
};

// Flattens a pull list into one string, so a single comparison covers order, state and ownership.
// "mine" is judged by the key being there, not by its value; a missing number or state throws and
// fails the test.
std::string numbers(const json::Value& pulls) {
  std::vector<std::string> out;
  for (const auto& p : pulls.as_array()) {
    out.push_back(std::to_string(p.as_object().at("number").as_int64()) + ":" +
                  std::string(p.as_object().at("state").as_string()) +
                  (p.as_object().contains("mine") ? "+mine" : ""));
  }
  return Join(out, ",");
}

TEST_F(GitProviders, GitLabListViewCreateAndSquashMerge) {
  // GitLab takes a project path as one URL-encoded segment, so the slashes of grp/sub/app become
  // %2F.
  const std::string P = "/projects/grp%2Fsub%2Fapp";
  gl_->On("GET", "/user", 200, R"({"username":"me","name":"Shared Me"})");
  gl_->On("GET", P + "/merge_requests?state=opened&order_by=updated_at&sort=desc&per_page=50", 200,
          R"([{"iid":3,"state":"opened","author":{"username":"me"}},{"iid":4,"state":"locked"}])");
  auto list = Call("GET", "/api/git/pulls?repo=gl");
  ASSERT_EQ(list.status, 200) << list.body;
  // Number 3 was written by "me", the login /user gave, and so gets +mine. Number 4 has no author,
  // and its GitLab state "locked" is shown as open.
  EXPECT_EQ(numbers(list.json.at("pulls")), "3:open+mine,4:open");
  EXPECT_EQ(json::GetString(list.json.at("viewer"), "login"), "me");
  // The first recorded request carries the value resolved from env:SHARED, in GitLab's own token
  // header.
  EXPECT_EQ(gl_->seen().at(0).header.Get("PRIVATE-TOKEN"), "shared-token");

  gl_->On(
      "GET", P + "/merge_requests/4", 200,
      R"({"iid":4,"state":"opened","author":{"username":"bo"},"merge_status":"can_be_merged"})");
  gl_->On("GET", P + "/merge_requests/4/diffs?per_page=100", 200,
          R"([{"new_path":"a.txt","diff":"@@ -1 +1 @@\n-a\n+b\n"}])");
  gl_->On("GET", P + "/merge_requests/4/approvals", 200,
          R"({"approved_by":[],"user_can_approve":false})");
  auto view = Call("GET", "/api/git/pull?repo=gl&number=4");
  ASSERT_EQ(view.status, 200) << view.body;
  // Comes from merge_status "can_be_merged" in the answer above.
  EXPECT_EQ(json::GetString(view.json, "mergeable"), "yes");
  EXPECT_EQ(view.json.at("files").as_array().size(), 1u);
  EXPECT_FALSE(view.json.at("viewer").as_object().at("canApprove").as_bool())
      << "GitLab's user_can_approve decides";

  gl_->On("POST", P + "/merge_requests", 201, R"({"iid":9,"state":"opened","title":"Draft: T"})");
  auto created =
      Call("POST", "/api/git/pull/create",
           R"({"confirm":true,"repo":"gl","base":"main","head":"f","title":"T","draft":true})");
  ASSERT_EQ(created.status, 200) << created.body;
  // The number is the iid of the provider's answer, and the merge below uses it.
  EXPECT_EQ(created.json.at("number").as_int64(), 9);

  gl_->On("PUT", P + "/merge_requests/9/merge", 200, "{}");
  auto merged = Call("POST", "/api/git/pull/merge",
                     R"({"confirm":true,"repo":"gl","number":9,"method":"squash"})");
  ASSERT_EQ(merged.status, 200) << merged.body;
  // Both sides are parsed before comparing, so spacing and key order in the sent body do not
  // matter.
  EXPECT_EQ(json::Parse(gl_->seen().back().body).value(),
            json::Parse(R"({"squash":true})").value());

  // Empties the record of requests, so the check at the end can show that rebase was refused
  // without asking GitLab.
  gl_->Clear();
  auto rebase = Call("POST", "/api/git/pull/merge",
                     R"({"confirm":true,"repo":"gl","number":9,"method":"rebase"})");
  EXPECT_EQ(rebase.status, 400);
  EXPECT_EQ(rebase.error(),
            "GitLab sets the rebase/fast-forward behaviour per project, not per merge — choose "
            "merge or squash");
  EXPECT_TRUE(gl_->seen().empty());
}

// Builds a second server whose dependencies refuse every dial, and shows that the provider client
// obeys them. It reads the same registered repositories as the fixture.
TEST_F(GitProviders, ProviderClientsDialThroughTheControlOfTheRoutesDependencies) {
  std::vector<std::string> dialled;
  GitDeps deps;
  deps.resolve_secret = [](std::string_view) -> Result<std::string> {
    return std::string("shared-token");
  };
  // Notes the address and then fails, so the connection is stopped before it is made. The failure
  // text is distinct enough to be recognised in the reply.
  deps.dial_control = [&](std::string_view, std::string_view address, int) -> Result<void> {
    dialled.emplace_back(address);
    return Fail("refused by the routes' control");
  };
  http::ServeMux mux;
  RegisterGitRoutes(mux, std::move(deps));
  // Cleared after registration, so a process-wide control cannot be what refuses the dial.
  gitrepo::SetDialControl(nullptr);  // the process's default plays no part
  LiveServer server(mux.AsHandler());
  auto list = CallJSON(BearerRequest("GET", server.URL("/api/git/pulls?repo=gl"), "", ""));
  EXPECT_NE(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("refused by the routes' control"), std::string::npos) << list.body;
  // Together these two checks show that a dial was tried through the control and that nothing
  // reached the fake.
  ASSERT_FALSE(dialled.empty());
  EXPECT_TRUE(gl_->seen().empty());
}

TEST_F(GitProviders, BitbucketCloudListViewCreateAndMerge) {
  const std::string R = "/repositories/acme/app";
  bc_->On("GET", "/user", 200, R"({"nickname":"me","display_name":"Shared Me"})");
  bc_->On("GET", R + "/pullrequests?pagelen=50&sort=-updated_on&state=MERGED", 200,
          R"({"values":[{"id":2,"state":"MERGED","author":{"nickname":"me"}}]})");
  auto list = Call("GET", "/api/git/pulls?repo=bc&state=merged");
  ASSERT_EQ(list.status, 200) << list.body;
  // The query's lower-case "merged" was sent to Bitbucket as MERGED and comes back in lower case.
  // Ownership is matched on the nickname, since Bitbucket Cloud's answer has no username here.
  EXPECT_EQ(numbers(list.json.at("pulls")), "2:merged+mine");
  EXPECT_EQ(json::GetString(list.json.at("viewer"), "login"), "me");
  // Bitbucket Cloud gets the shared token as a Bearer header, unlike GitLab's own header.
  EXPECT_EQ(bc_->seen().at(0).header.Get("Authorization"), "Bearer shared-token");

  bc_->On("GET", R + "/pullrequests/2", 200, R"({"id":2,"state":"MERGED"})");
  bc_->On("GET", R + "/pullrequests/2/diffstat?pagelen=500", 200, R"({"values":[]})");
  auto view = Call("GET", "/api/git/pull?repo=bc&number=2");
  ASSERT_EQ(view.status, 200) << view.body;
  // Nothing in the fake's answers tells whether the pull request can be merged, so the route says
  // "unknown" instead of guessing.
  EXPECT_EQ(json::GetString(view.json, "mergeable"), "unknown");

  bc_->On("POST", R + "/pullrequests", 201, R"({"id":7,"state":"OPEN"})");
  // A reviewer given by name does not stop the creation. The pull request is made and the reply
  // carries a warning about the reviewers.
  auto created = Call(
      "POST", "/api/git/pull/create",
      R"({"confirm":true,"repo":"bc","base":"main","head":"f","title":"T","reviewers":["amy"]})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(json::GetString(created.json, "warning"),
            "Bitbucket Cloud reviewers are added by account id — add them on Bitbucket");

  // The HTTP status says success but the state is still OPEN. The route goes by the state, so this
  // merge is reported as a failure with status 400.
  bc_->On("POST", R + "/pullrequests/7/merge", 200, R"({"state":"OPEN"})");
  auto merged = Call("POST", "/api/git/pull/merge", R"({"confirm":true,"repo":"bc","number":7})");
  EXPECT_EQ(merged.status, 400) << merged.body;
  EXPECT_EQ(merged.error(), "Bitbucket accepted the merge but the pull request is open");
}

TEST_F(GitProviders, BitbucketServerLoginFromItsAnswersAndAnExistingPullRequest) {
  // The repository is registered as proj/app, yet the project key is asked for in upper case.
  const std::string R = "/projects/PROJ/repos/app";
  // Puts this header on the fake's answers. Bitbucket Server names the signed-in user there, so
  // the list can learn its viewer without a request of its own.
  bs_->Always("X-AUSERNAME", "me");
  bs_->On(
      "GET", R + "/pull-requests?state=OPEN&order=NEWEST&limit=50", 200,
      R"({"values":[{"id":1,"state":"OPEN","author":{"user":{"name":"me"}}},{"id":2,"state":"OPEN","author":{"user":{"name":"bo"}}}],"isLastPage":true})");
  auto list = Call("GET", "/api/git/pulls?repo=bs");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(numbers(list.json.at("pulls")), "1:open+mine,2:open");
  EXPECT_EQ(json::GetString(list.json.at("viewer"), "login"), "me");
  // The login must have come from the header, so no user lookup may appear among the requests.
  for (const auto& a : bs_->asked()) EXPECT_FALSE(a.starts_with("GET /users/")) << a;

  bs_->On(
      "GET", R + "/pull-requests/2", 200,
      R"({"id":2,"version":4,"state":"OPEN","author":{"user":{"name":"bo"}},"fromRef":{"displayId":"f"}})");
  bs_->On("GET", R + "/pull-requests/2/merge", 200, R"({"canMerge":true,"vetoes":[]})");
  bs_->On("GET", R + "/pull-requests/2/changes?limit=1000", 200,
          R"({"values":[],"isLastPage":true})");
  auto view = Call("GET", "/api/git/pull?repo=bs&number=2");
  ASSERT_EQ(view.status, 200) << view.body;
  // canMerge is true and there are no vetoes, which gives "yes".
  EXPECT_EQ(json::GetString(view.json, "mergeable"), "yes");
  EXPECT_EQ(json::GetString(view.json.at("viewer"), "login"), "me");

  // The server refuses a duplicate with 409 but describes the open pull request in the error. The
  // route turns this into a 200 that carries that pull request's number and link, marked as
  // existing.
  bs_->On(
      "POST", R + "/pull-requests", 409,
      R"({"errors":[{"exceptionName":"DuplicatePullRequestException","existingPullRequest":{"id":2,"state":"OPEN","links":{"self":[{"href":"https://bb/pr/2"}]}}}]})");
  auto created = Call("POST", "/api/git/pull/create",
                      R"({"confirm":true,"repo":"bs","base":"main","head":"f","title":"T"})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_TRUE(created.json.at("existing").as_bool());
  EXPECT_EQ(created.json.at("number").as_int64(), 2);
  EXPECT_EQ(json::GetString(created.json, "url"), "https://bb/pr/2");

  bs_->On("POST", R + "/pull-requests/2/merge?version=4", 200, R"({"id":2,"state":"MERGED"})");
  auto merged = Call("POST", "/api/git/pull/merge", R"({"confirm":true,"repo":"bs","number":2})");
  ASSERT_EQ(merged.status, 200) << merged.body;
  // The merge has to name the version it acts on. The 4 is the version the fake gave for pull
  // request 2, so the number is taken from the server and not from the caller.
  EXPECT_EQ(bs_->asked().back(), "POST " + R + "/pull-requests/2/merge?version=4");
}

// The shared sign-in of a Bitbucket Server: tested by listing branches, and its login named from
// the server's answer header.
TEST_F(GitProviders, SharedBitbucketServerSignInTestNamesItsLogin) {
  bs_->Always("X-AUSERNAME", "svc-bot");
  bs_->On("GET", "/projects/PROJ/repos/app/branches?limit=500&orderBy=MODIFICATION", 200,
          R"({"values":[],"isLastPage":true})");
  bs_->On("GET", "/projects/PROJ/repos/app", 200, "{}");
  bs_->On("GET", "/users/svc-bot", 200, R"({"name":"svc-bot","displayName":"Service"})");
  auto saved = Call("POST", "/api/git/hosts",
                    R"({"host":")" + bs_->Addr() + R"(","username":"svc","password":"pw"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // Compared as written text, so key order counts. The tested repository is bs, the one whose
  // address is the saved host, and the login is the header's svc-bot, not the typed username svc.
  EXPECT_EQ(json::Write(saved.json.at("test")), R"({"ok":true,"repo":"bs","login":"svc-bot"})");
  // A username sent with the password makes this Basic authentication instead of a Bearer token.
  EXPECT_EQ(bs_->seen().at(0).header.Get("Authorization"), "Basic c3ZjOnB3");

  // A failing test names no login.
  bs_->On("GET", "/projects/PROJ/repos/app/branches?limit=500&orderBy=MODIFICATION", 401,
          R"({"errors":[{"message":"Authentication failed"}]})");
  // The save still answers 200 when its test fails. The result of the test is told inside the
  // "test" object, so callers must look there and not at the status.
  saved = Call("POST", "/api/git/hosts",
               R"({"host":")" + bs_->Addr() + R"(","username":"svc","password":"bad"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_FALSE(saved.json.at("test").as_object().contains("login"));
  EXPECT_FALSE(saved.json.at("test").at("ok").as_bool());
}

// A person's own account on the Bitbucket Server of a registered repository: the sign-in test
// reads that repository, and the login comes from the server's answer header.
TEST_F(GitProviders, OwnBitbucketServerAccountIsTestedThroughItsAnswers) {
  // A personal account needs a known person, so sign-in is switched on and an operator's session
  // is made for the requests below.
  auto sec = std::make_shared<api::core::Security>();
  auto tokens = auth::LoadTokenStore(wd_.File("config/tokens.json"));
  ASSERT_TRUE(tokens);
  sec->Tokens = *tokens;
  sec->Sessions =
      std::make_shared<auth::SessionStore>(std::chrono::hours(1), std::chrono::hours(1));
  sec->Enabled = true;
  api::core::InitSecurity(sec);
  auto session = sec->Sessions->Create("ann", auth::Role::kOperator, {}, {});
  ASSERT_TRUE(session);
  // Posts an account as the session's person. The API token is left empty, so the cookie alone
  // says who is asking.
  auto add = [&](const std::string& token) {
    auto req = BearerRequest("POST", server_.URL("/api/git/accounts"),
                             R"({"host":")" + bs_->Addr() + R"(","username":"dev1","token":")" +
                                 token + R"(","confirm":true})",
                             "");
    req.header.Set("Cookie", "vl_session=" + session->Token);
    return CallJSON(req);
  };

  // The repository can be read, but no answer names a user yet. A readable repository is not
  // enough: without a login the token is refused.
  bs_->On("GET", "/projects/PROJ/repos/app", 200, "{}");
  auto refused = add("wrong");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.error(), bs_->Addr() +
                                 " did not accept that token: the provider did not say "
                                 "whose token this is");

  // From here on the answers name the user, which is the one thing that was lacking in the refused
  // attempt.
  bs_->Always("X-AUSERNAME", "dev1");
  bs_->On("GET", "/users/dev1", 200, R"({"name":"dev1","displayName":"Dev One"})");
  // Drops the recorded requests but keeps the answers set above, so the list checked below belongs
  // to the second attempt alone.
  bs_->Clear();
  auto ok = add("own");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.str("login"), "dev1");
  // The order matters: reading the registered repository tests the token and yields the login, and
  // that login is then used to look up the user.
  EXPECT_EQ(bs_->asked(),
            (std::vector<std::string>{"GET /projects/PROJ/repos/app", "GET /users/dev1"}));
  EXPECT_EQ(bs_->seen()[0].header.Get("Authorization"), "Basic ZGV2MTpvd24=");
}

}  // namespace
}  // namespace vl::modules::utilities::git
