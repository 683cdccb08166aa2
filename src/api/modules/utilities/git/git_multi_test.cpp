// The routes over many repositories, and pull status, decline, user search and branch creation,
// through the real HTTP server against a loopback fake of GitHub's API and real clones.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "api/core/gate/gate_test_support.h"
#include "api/core/gate/security.h"
#include "api/modules/utilities/git/git.h"
#include "api/modules/utilities/git/git_workspace.h"
#include "auth/token.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/testing/scoped_env.h"
#include "base/testing/work_dir.h"
#include "gitprovider/github_fake.h"
#include "gitrepo/git_test_support.h"

namespace vl::modules::utilities::git {
namespace {

using namespace std::chrono_literals;
using api::core::testing::AuditCapture;
using api::core::testing::BearerRequest;
using api::core::testing::CallJSON;
using api::core::testing::GateScope;
using api::core::testing::JSONReply;
using api::core::testing::LiveServer;
using gitprovider::testing::Answer;
using gitprovider::testing::FakeGitHub;
using gitrepo::testing::Sh;
using vl::testing::ScopedEnv;

// Answers are registered in the fake under this exact path and query, so a list call that changes
// a parameter or its order finds no answer and the tests that use it fail.
constexpr std::string_view kList = "/pulls?state=open&sort=updated&direction=desc&per_page=50";

// One open pull request in the shape of GitHub's list. The number feeds the title and the head
// branch too: pull(3, "bob") is number 3, title T3, head f3, opened by bob.
std::string pull(int n, const std::string& author) {
  return Sprintf(
      R"({"number":%d,"title":"T%d","state":"open","user":{"login":"%s"},"base":{"ref":"main"},"head":{"ref":"f%d","sha":""}})",
      n, n, author, n);
}

// Declaration order matters: server_ is built from mux_ and is declared last, so it is destroyed
// first, while the mux, the fake, the audit capture and the clock it may still use are alive.
class GitMulti : public ::testing::Test {
 protected:
  // Registers three kinds of repository: r1 to r8 live on the fake and share one sign-in,
  // "unsigned" has no tokenRef, and plain, gone and nogit are local folders in different states.
  void SetUp() override {
    // Stands in for the lookup of token references. Only env:SHARED resolves, so a repository that
    // names another reference gets a failure here.
    RegisterGitRoutes(mux_, GitDeps{[](std::string_view ref) -> Result<std::string> {
                                      if (ref == "env:SHARED") return std::string("shared-token");
                                      return Fail("no such variable");
                                    },
                                    nullptr, &clock_});
    std::filesystem::create_directories(wd_.File("config"));
    // The mkdir runs inside plain, so gone and nogit land beside it. Only the parent of
    // gone/deleted is made, which leaves a configured path that is not on disk, while nogit exists
    // without a .git.
    Sh(wd_.path(),
       "git init -q -b main plain && cd plain && echo x > f && git add f && git "
       "commit -qm 'first words' && mkdir -p ../gone ../nogit");
    std::string doc = "[";
    // Each row ends with a comma, so the document is valid JSON only because the nogit row, added
    // last, closes the array without one.
    for (int i = 1; i <= 8; i++) {
      doc += Sprintf(
          R"({"id":"r%d","name":"R%d","provider":"github","project":"acme/r%d","apiBase":"%s","tokenRef":"env:SHARED"},)",
          i, i, i, fake_.Base());
    }
    doc += R"({"id":"unsigned","name":"U","provider":"github","project":"acme/u","apiBase":")" +
           fake_.Base() + R"("},)";
    doc += R"({"id":"plain","name":"Plain","path":")" + wd_.File("plain") + R"("},)";
    doc += R"({"id":"gone","name":"Gone","path":")" + wd_.File("gone/deleted") + R"("},)";
    doc += R"({"id":"nogit","name":"NoGit","path":")" + wd_.File("nogit") + R"("}])";
    ASSERT_TRUE(WriteFile(wd_.File("config/git-repos.json"), doc));
    // The login the shared token belongs to. Pull requests by "me" are the ones that must come
    // back marked as mine.
    fake_.On("GET", "/user", 200, R"({"login":"me"})");
  }

  JSONReply Call(std::string method, std::string target, std::string body = "",
                 const std::string& token = "") {
    return CallJSON(BearerRequest(method, server_.URL(target), std::move(body), token));
  }
  // Builds the request body: {"r1","r2"} becomes {"repos":["r1","r2"]} and an empty list becomes
  // {"repos":[]}. Ids go in unescaped, so they must not hold quotes or backslashes.
  static std::string IDs(const std::vector<std::string>& ids) {
    std::string out = R"({"repos":[)";
    for (size_t i = 0; i < ids.size(); i++) out += (i ? ",\"" : "\"") + ids[i] + "\"";
    return out + "]}";
  }
  // Counts calls by the start of "METHOD /path", so one prefix can cover several endpoints. The
  // list is kept in a local so that both iterators come from the same container.
  size_t Asked(std::string_view prefix) {
    auto asked = fake_.asked();
    return std::count_if(asked.begin(), asked.end(),
                         [&](const std::string& a) { return a.starts_with(prefix); });
  }

  FakeClock clock_{Time(std::chrono::seconds(1798000000))};
  GateScope gate_;
  vl::testing::WorkDir wd_{"vl-gitmulti"};
  AuditCapture audit_;
  FakeGitHub fake_;
  http::ServeMux mux_;
  LiveServer server_{mux_.AsHandler()};
};

// The limit of 100 is inclusive: ghost0 to ghost99 pass, and one more id turns the whole request
// into a 400. An empty list is refused as well.
TEST_F(GitMulti, PullsMultiCounts) {
  EXPECT_EQ(Call("POST", "/api/git/pulls/multi", IDs({})).error(), "name at least one repository");
  std::vector<std::string> ids;
  for (int i = 0; i < 100; i++) ids.push_back("ghost" + std::to_string(i));
  auto hundred = Call("POST", "/api/git/pulls/multi", IDs(ids));
  ASSERT_EQ(hundred.status, 200);
  EXPECT_EQ(hundred.json.at("results").as_object().size(), 100u);
  // An unknown id does not fail the request. It gets its own row, which still has a pulls array
  // beside the error.
  EXPECT_EQ(json::Write(hundred.json.at("results").at("ghost7")),
            R"({"pulls":[],"error":"no such repository"})");
  ids.push_back("one-more");
  auto over = Call("POST", "/api/git/pulls/multi", IDs(ids));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.error(), "at most 100 repositories at a time");
  EXPECT_EQ(Call("GET", "/api/git/pulls/multi").status, 405);
}

// One request mixes two good lists, a failing provider, a repository without a sign-in, an unknown
// id and a duplicate, to show that each gets its own result under a single 200.
TEST_F(GitMulti, PullsMultiEntriesAndMarks) {
  fake_.On("GET", "/repos/acme/r1" + std::string(kList), 200,
           "[" + pull(1, "me") + "," + pull(2, "ann") + "]");
  fake_.On("GET", "/repos/acme/r2" + std::string(kList), 200, "[" + pull(3, "bob") + "]");
  fake_.On("GET", "/repos/acme/r3" + std::string(kList), 500, R"({"message":"down"})");
  // The review search names number 3 of acme/r2. Its address has another host than the fake, so
  // the mark has to be matched by project and number, not by the full address.
  fake_.Handle("GET", "/search/issues", [](const gitprovider::testing::Seen&) {
    Answer a;
    a.body = R"({"items":[{"number":3,"repository_url":"http://x/repos/acme/r2"}]})";
    return a;
  });
  // r1 is named twice, so six ids give five results.
  auto r = Call("POST", "/api/git/pulls/multi", IDs({"r1", "r2", "r3", "unsigned", "ghost", "r1"}));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto& res = r.json.at("results").as_object();
  ASSERT_EQ(res.size(), 5u);
  std::vector<std::string> flags;
  for (const auto* id : {"r1", "r2"}) {
    for (const auto& p : res.at(id).at("pulls").as_array()) {
      flags.push_back(std::string(p.as_object().contains("mine") ? "M" : "-") +
                      (p.as_object().contains("reviewRequested") ? "R" : "-"));
    }
  }
  // In order: r1 number 1 is by me, r1 number 2 is by ann and not in the search, r2 number 3 is by
  // bob and awaits my review.
  EXPECT_EQ(flags, (std::vector<std::string>{"M-", "--", "-R"}));
  EXPECT_EQ(json::GetString(res.at("r1").at("viewer"), "login"), "me");
  // A failed list keeps its viewer; a repository without any sign-in has none.
  EXPECT_EQ(json::GetString(res.at("r3"), "error"), "the provider answered 500: down");
  EXPECT_TRUE(res.at("r3").as_object().contains("viewer"));
  EXPECT_TRUE(res.at("unsigned").as_object().contains("error"));
  EXPECT_FALSE(res.at("unsigned").as_object().contains("viewer"));
  EXPECT_EQ(json::Write(res.at("unsigned").at("pulls")), "[]");
  // One review search for the server, over every list at once.
  EXPECT_EQ(Asked("GET /search/issues"), 1u);
}

TEST_F(GitMulti, AtMostSixListsAtOnce) {
  constexpr auto kDelay = 1000ms;
  // The handler keeps references to these two locals, and the lock is needed because list calls
  // arrive at the same time.
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  fake_.Handle("GET", "/repos/acme/", [&](const gitprovider::testing::Seen&) {
    std::lock_guard lock(mu);
    arrivals.push_back(std::chrono::steady_clock::now());
    Answer a;
    a.body = "[]";
    // The wait is left to the fake after the handler returns. Sleeping here would hold the lock
    // and space the arrivals out by itself.
    a.delay = kDelay;
    return a;
  });
  auto r =
      Call("POST", "/api/git/pulls/multi", IDs({"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8"}));
  ASSERT_EQ(r.status, 200) << r.body;
  std::lock_guard lock(mu);
  ASSERT_EQ(arrivals.size(), 8u);
  std::sort(arrivals.begin(), arrivals.end());
  // A seventh call starts only after one of the first six has had its whole delay.
  for (size_t i = 6; i < arrivals.size(); i++) EXPECT_GE(arrivals[i] - arrivals[i - 6], kDelay);
  // The loop above would also pass if the lists ran one after another, as sixth neighbours would
  // then be far more than 1000 ms apart. This check rules that out.
  EXPECT_LT(arrivals[5] - arrivals[0], kDelay) << "the first six run side by side";
}

TEST_F(GitMulti, PullStatusFromTheStatusCall) {
  fake_.On(
      "GET", "/repos/acme/r1/pulls/5", 200,
      R"({"number":5,"state":"open","mergeable":true,"mergeable_state":"clean","head":{"sha":"abc"}})");
  fake_.On("GET", "/repos/acme/r1/pulls/5/reviews?per_page=100", 200,
           R"([{"user":{"login":"ann"},"state":"APPROVED"}])");
  auto r = Call("POST", "/api/git/pull/status", R"({"repo":"r1","number":5})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::Write(r.json.at("approvals")), R"(["ann"])");
  EXPECT_FALSE(r.str("mergeable").empty());
  // The sha "abc" comes from the pull request's head and leads to two further calls. Neither has
  // an answer registered in the fake, and the status route must still give 200.
  EXPECT_EQ(Asked("GET /repos/acme/r1/commits/abc/"), 2u);
  // Two ways to a 404: "nope" is not in the registry, while number 9 of a known repository has no
  // answer at the provider.
  EXPECT_EQ(Call("POST", "/api/git/pull/status", R"({"repo":"nope","number":5})").status, 404);
  EXPECT_EQ(Call("POST", "/api/git/pull/status", R"({"repo":"r1","number":9})").status, 404);
}

TEST_F(GitMulti, DeclineConfirmsAndAudits) {
  auto unconfirmed = Call("POST", "/api/git/pull/decline", R"({"repo":"r1","number":7})");
  EXPECT_EQ(unconfirmed.status, 400);
  // Without confirm:true the request must stop before anything is sent to the provider.
  EXPECT_TRUE(fake_.seen().empty());
  fake_.On("PATCH", "/repos/acme/r1/pulls/7", 200, R"({"number":7,"state":"closed"})");
  auto done = Call("POST", "/api/git/pull/decline", R"({"repo":"r1","number":7,"confirm":true})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(done.json.at("ok").as_bool());
  auto seen = fake_.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().body, R"({"state":"closed"})");
  // Number 8 has no registered answer, so the provider call fails. The attempt was confirmed, so
  // it must still leave an audit entry.
  auto failed = Call("POST", "/api/git/pull/decline", R"({"repo":"r1","number":8,"confirm":true})");
  EXPECT_EQ(failed.status, 404);
  auto entries = audit_.Take();
  std::vector<std::string> got;
  for (const auto& e : entries) {
    if (e.Action == "git.pull.decline") got.push_back(e.Target + " " + e.Result + " " + e.Detail);
  }
  // Three requests were made but only two entries are expected: the unconfirmed one is not audited
  // under this action.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "r1#7 ok declined as the shared sign-in's owner");
  EXPECT_TRUE(got[1].starts_with("r1#8 error declined as the shared sign-in's owner; not found"))
      << got[1];
}

TEST_F(GitMulti, DeclineNeedsDeployer) {
  auto sec = api::core::testing::EnableTokenAuth(wd_.File("config/users.json"),
                                                 wd_.File("config/tokens.json"));
  auto tokens = api::core::testing::MakeRoleTokens(*sec->Tokens);
  // The body is complete and confirmed, so the 403 can come only from the operator's role, and the
  // provider must not have been called by then.
  auto r = Call("POST", "/api/git/pull/decline", R"({"repo":"r1","number":7,"confirm":true})",
                tokens["operator"]);
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(fake_.seen().empty());
}

TEST_F(GitMulti, UserSearchNeedsTwoCharacters) {
  // Decoded, the search term is "an in:login", so the trimmed text is sent with a qualifier that
  // limits the match to logins.
  fake_.On("GET", "/search/users?per_page=10&q=an+in%3Alogin", 200,
           R"({"items":[{"login":"ann"},{"login":"andy"}]})");
  // The length is counted in characters after trimming: %C3%A9 is two bytes but one letter, and
  // "%20a%20" shrinks to one. Each gives an empty list with 200, not an error.
  for (std::string q : {"", "a", "%C3%A9", "%20a%20"}) {
    auto r = Call("GET", "/api/git/users?repo=r1&q=" + q);
    ASSERT_EQ(r.status, 200) << q;
    EXPECT_EQ(json::Write(r.json.at("users")), "[]") << q;
  }
  EXPECT_TRUE(fake_.seen().empty());
  auto found = Call("GET", "/api/git/users?repo=r1&q=%20an%20");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(json::Write(found.json.at("users")), R"([{"name":"ann"},{"name":"andy"}])");
  auto none = Call("GET", "/api/git/users?repo=r1&q=zz");
  EXPECT_EQ(none.status, 404);  // the fake has no answer for it
  EXPECT_EQ(Call("GET", "/api/git/users?q=an").error(), "name the repository");
}

TEST_F(GitMulti, BranchCreateChecksNamesAfterConfirm) {
  // The name is invalid as well, yet the answer speaks of confirm, which shows that confirmation
  // is checked before the names.
  auto bad_unconfirmed =
      Call("POST", "/api/git/branch/create", R"({"repo":"r1","name":"x/","from":"main"})");
  EXPECT_EQ(bad_unconfirmed.error(),
            "this creates a branch on the hosting service; send confirm:true to go ahead");
  // In turn: a trailing slash, a .lock ending, a full ref path, a leading dash, a double dot and
  // an empty name.
  for (std::string name : {"feature/", "topic.lock", "refs/heads/x", "-x", "a..b", ""}) {
    auto r = Call("POST", "/api/git/branch/create",
                  R"({"repo":"r1","confirm":true,"from":"main","name":")" + name + "\"}");
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(r.error(), "not a valid branch name") << name;
  }
  // Here the new name is fine, so the error can come only from the source branch, which has to
  // pass the same check.
  auto bad_from = Call("POST", "/api/git/branch/create",
                       R"({"repo":"r1","confirm":true,"from":"a..b","name":"ok"})");
  EXPECT_EQ(bad_from.error(), "not a valid branch name");
  EXPECT_TRUE(fake_.seen().empty());

  // Creation takes two calls: read the commit the source branch points at, then post a new ref
  // with that sha.
  fake_.On("GET", "/repos/acme/r1/git/ref/heads/main", 200,
           R"({"object":{"sha":"0123456789abcdef"}})");
  fake_.On("POST", "/repos/acme/r1/git/refs", 201, R"({"ref":"refs/heads/feature/x"})");
  // Both names carry spaces on each side. The ref posted, the reply and the audit line must all
  // hold the trimmed form.
  auto made = Call("POST", "/api/git/branch/create",
                   R"({"repo":"r1","confirm":true,"from":" main ","name":" feature/x "})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.str("name"), "feature/x");
  EXPECT_EQ(made.str("kind"), "branch");
  EXPECT_EQ(fake_.seen().back().body, R"({"ref":"refs/heads/feature/x","sha":"0123456789abcdef"})");
  std::vector<std::string> details;
  for (const auto& e : audit_.Take()) {
    if (e.Action == "git.branch.create") details.push_back(e.Target + ": " + e.Detail);
  }
  EXPECT_EQ(details, std::vector<std::string>{"r1: feature/x from main"});
}

TEST_F(GitMulti, WorkspaceStatusRows) {
  // Appending to the committed f gives one changed file, and the new n gives one untracked file.
  Sh(wd_.File("plain"), "echo more >> f && echo new > n");
  // An empty list here means every repository with a clone folder, unlike the pulls route, which
  // refuses it.
  auto r = Call("POST", "/api/git/workspace", IDs({}));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto& res = r.json.at("results").as_object();
  // Every registered repository with a clone folder, and only those.
  std::vector<std::string> ids;
  for (const auto& [id, _] : res) ids.push_back(std::string(id));
  // The ids come back in alphabetical order, although the registry lists plain first.
  EXPECT_EQ(ids, (std::vector<std::string>{"gone", "nogit", "plain"}));
  const auto& plain = res.at("plain").as_object();
  EXPECT_EQ(json::GetString(plain, "branch"), "main");
  EXPECT_EQ(plain.at("changed").as_int64(), 1);
  EXPECT_EQ(plain.at("untracked").as_int64(), 1);
  EXPECT_EQ(json::GetString(plain, "lastMsg"), "first words");
  EXPECT_FALSE(plain.contains("error"));
  EXPECT_EQ(json::Write(res.at("gone")), R"({"error":"the folder )" + wd_.File("gone/deleted") +
                                             R"( is no longer on disk","missing":true})");
  // The second raw string needs the x delimiter because its text contains a parenthesis followed
  // by a quote, which would end a plain raw string early.
  EXPECT_EQ(json::Write(res.at("nogit")),
            R"({"error":"the folder )" + wd_.File("nogit") +
                R"x( is no longer a git clone (it has no .git)","missing":true})x");

  auto named = Call("POST", "/api/git/workspace", IDs({"r1", "ghost", "plain"}));
  ASSERT_EQ(named.status, 200);
  // A repository without a clone is left out when the list is empty, but when named it gets a row
  // that explains why there is no status.
  EXPECT_EQ(json::Write(named.json.at("results").at("r1")),
            R"({"error":"this repository has no local clone configured"})");
  EXPECT_EQ(json::Write(named.json.at("results").at("ghost")), R"({"error":"no such repository"})");
}

// The limit is inclusive, as for pulls, but stands at 500 here: 500 unknown ids get 500 rows and
// the 501st id refuses the whole request.
TEST_F(GitMulti, WorkspaceStatusLimits) {
  std::vector<std::string> ids;
  for (int i = 0; i < 500; i++) ids.push_back("ghost" + std::to_string(i));
  auto five_hundred = Call("POST", "/api/git/workspace", IDs(ids));
  ASSERT_EQ(five_hundred.status, 200);
  EXPECT_EQ(five_hundred.json.at("results").as_object().size(), 500u);
  ids.push_back("one-more");
  auto over = Call("POST", "/api/git/workspace", IDs(ids));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.error(), "at most 500 repositories at a time");

  // Refused under the local gate before the ids are counted or any repository is read.
  ScopedEnv off("VL_GITLOCAL", "0");
  // The list still holds 501 ids, which gave a 400 just above, so a 403 now shows that the gate is
  // asked first.
  auto refused = Call("POST", "/api/git/workspace", IDs(ids));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), ErrLocalBlocked().message());
}

}  // namespace
}  // namespace vl::modules::utilities::git
