// The pull-request and personal-account routes through the real HTTP server, against a
// loopback fake of GitHub's API.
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
#include "gitprovider/github_fake.h"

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
using vl::testing::ScopedEnv;

// Takes, in order, the number, the title's number, the author, the head branch's number and the
// reviewers.
constexpr std::string_view kPull =
    R"({"number":%d,"title":"T%d","state":"open","user":{"login":"%s"},"base":{"ref":"main"},"head":{"ref":"f%d","sha":""},"requested_reviewers":[%s]})";

// The reviewers are raw JSON objects placed inside an array. The default empty string therefore
// gives an empty list.
std::string pull(int n, const std::string& author, const std::string& reviewers = "") {
  return Sprintf(std::string(kPull), n, n, author, n, reviewers);
}

// Runs the routes against one fake GitHub with a single registered repository, "w". Tests start
// without sign-in; SignInOn adds an operator, a deployer and an API token, and As chooses who is
// calling.
class GitPulls : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterGitRoutes(mux_, GitDeps{[](std::string_view ref) -> Result<std::string> {
                                      if (ref == "env:SHARED") return std::string("shared-token");
                                      return Fail("no such variable");
                                    },
                                    nullptr, &clock_});
    std::filesystem::create_directories(wd_.File("config"));
    ASSERT_TRUE(WriteFile(
        wd_.File("config/git-repos.json"),
        R"([{"id":"w","name":"Widgets","provider":"github","project":"acme/widgets","apiBase":")" +
            fake_.Base() + R"(","tokenRef":"env:SHARED"}])"));
    host_ = "127.0.0.1:" + fake_.Addr().substr(fake_.Addr().find(':') + 1);
    // Whose token is it: the shared sign-in belongs to "me", Ann's own token to "ann-gh".
    fake_.Handle("GET", "/user", [](const gitprovider::testing::Seen& s) {
      Answer a;
      std::string auth = s.header.Get("Authorization");
      if (auth == "Bearer shared-token") {
        a.body = R"({"login":"me","name":"Shared Me"})";
      } else if (auth == "Bearer own-token" || auth == "Bearer own-token-2") {
        // Both personal tokens belong to the same GitHub login, so a replaced token can be told
        // from the first while the account stays the same.
        a.body = R"({"login":"ann-gh"})";
      } else {
        a.status = 401;
        a.body = R"({"message":"Bad credentials"})";
      }
      return a;
    });
  }

  // Sign-in on: people by session cookie, machines by API token.
  void SignInOn() {
    auto sec = std::make_shared<api::core::Security>();
    auto tokens = auth::LoadTokenStore(wd_.File("config/tokens.json"));
    ASSERT_TRUE(tokens);
    sec->Tokens = *tokens;
    sec->Sessions = std::make_shared<auth::SessionStore>(1h, 1h);
    sec->Enabled = true;
    api::core::InitSecurity(sec);
    // The two roles sit on either side of the Deployer limit that the approve and merge tests
    // check.
    for (auto [name, role] :
         {std::pair{"ann", auth::Role::kOperator}, std::pair{"dan", auth::Role::kDeployer}}) {
      auto s = sec->Sessions->Create(name, role, {}, {});
      ASSERT_TRUE(s);
      cookies_[name] = "vl_session=" + s->Token;
    }
    // The secret is kept because the robot's requests must present it as their Bearer token.
    auto t = sec->Tokens->Create("robot", auth::Role::kAdmin, {}, Duration::zero());
    ASSERT_TRUE(t);
    robot_ = t->secret;
  }

  // The robot sends its API token and a person with a session sends the cookie. Other names, such
  // as "local", send neither, which suits the tests that run without sign-in.
  JSONReply As(const std::string& who, std::string method, std::string target,
               std::string body = "") {
    auto req =
        BearerRequest(method, server_.URL(target), std::move(body), who == "robot" ? robot_ : "");
    if (cookies_.contains(who)) req.header.Set("Cookie", cookies_[who]);
    return CallJSON(req);
  }

  // The host goes out with blanks around it, so each account added this way also checks that they
  // are dropped before the host is matched and stored.
  JSONReply AddOwn(const std::string& who, const std::string& token) {
    return As(
        who, "POST", "/api/git/accounts",
        R"({"host":" )" + ToUpper(host_) + R"( ","token":")" + token + R"(","confirm":true})");
  }

  FakeClock clock_{Time(std::chrono::seconds(1798000000))};
  GateScope gate_;
  vl::testing::WorkDir wd_{"vl-gitpulls"};
  AuditCapture audit_;
  FakeGitHub fake_;
  http::ServeMux mux_;
  // Last of the members that serve requests: it is destroyed before the mux, the fake and the
  // clock that its handlers use.
  LiveServer server_{mux_.AsHandler()};
  std::string host_;
  std::map<std::string, std::string> cookies_;
  std::string robot_;
};

// Each case mends the first fault of the one before and leaves the later ones in, so the errors
// come out in the order of decodeGitWrite's checks.
TEST_F(GitPulls, WriteFrontChecksInOrder) {
  SignInOn();
  // One byte over the 65536 allowed for the text, yet well inside the limit for the whole request
  // body.
  std::string huge(65537, 'x');
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"repo":"nope","number":0,"body":")" + huge + R"("})", 400,
       "this changes the pull request on the hosting service; send confirm:true to go ahead"},
      {R"({"confirm":true,"repo":"nope","number":0,"body":")" + huge + R"("})", 400,
       "name the pull request by number"},
      {R"({"confirm":true,"repo":"nope","number":1,"body":")" + huge + R"("})", 400,
       "the text is 65537 bytes; the limit is 65536"},
      {R"({"confirm":true,"repo":"nope","number":1,"body":"hi"})", 404,
       "no repository with id \"nope\""},
  };
  for (const auto& c : cases) {
    auto r = As("ann", "POST", "/api/git/pull/comment", c.body);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    EXPECT_EQ(r.error(), c.error);
  }
  // Create takes no number; the limit itself is accepted.
  fake_.On("POST", "/repos/acme/widgets/pulls", 201, pull(3, "me"));
  auto create = As("ann", "POST", "/api/git/pull/create",
                   R"({"confirm":true,"repo":"w","base":"main","head":"f","title":"T","body":")" +
                       std::string(65536, 'y') + R"("})");
  EXPECT_EQ(create.status, 200) << create.body.substr(0, 200);
  // Creating without reviewers takes a single request. In particular, the shared sign-in's login
  // is not looked up first.
  EXPECT_EQ(fake_.asked(), std::vector<std::string>{"POST /repos/acme/widgets/pulls"});
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u) << "refusals before the provider call leave no entry";
  // The 3 comes from the provider's answer, since the request named no number.
  EXPECT_EQ(entries[0].Target, "w#3");
}

TEST_F(GitPulls, ViewNeedsANumberBeforeTheProvider) {
  // "0" and "-2" are numbers below 1, while "abc" and the empty text are not numbers at all. The
  // four share one answer.
  for (std::string n : {"0", "abc", "-2", ""}) {
    auto r = As("local", "GET", "/api/git/pull?repo=w&number=" + n);
    EXPECT_EQ(r.status, 400) << n;
    EXPECT_EQ(r.error(), "name the pull request by number");
  }
  EXPECT_TRUE(fake_.seen().empty());
}

TEST_F(GitPulls, CreateChecksAndAudit) {
  SignInOn();
  // Builds a JSON array of n names, r0 to r(n-1), to reach both sides of the limit: 51 is refused
  // and 50 is accepted.
  auto reviewers = [](int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; i++) names.push_back("\"r" + std::to_string(i) + "\"");
    return "[" + Join(names, ",") + "]";
  };
  // Git forbids ".." in a branch name, which makes the first head invalid. In the second case "
  // main " and "main" with a tab are equal once trimmed.
  struct Case {
    std::string fields, error;
  } cases[] = {
      {R"("base":"main","head":"a..b","title":"T")", "pick a valid base and head branch"},
      {R"("base":" main ","head":"main\t","title":"T")", "the base and head are the same branch"},
      {R"("base":"main","head":"f","title":"  ")", "give the pull request a title"},
      {R"("base":"main","head":"f","title":"T","reviewers":)" + reviewers(51),
       "at most 50 reviewers"},
  };
  for (const auto& c : cases) {
    auto r = As("ann", "POST", "/api/git/pull/create",
                R"({"confirm":true,"repo":"w",)" + c.fields + "}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), c.error);
  }
  // None of the four refusals may have reached the provider.
  EXPECT_TRUE(fake_.seen().empty());
  fake_.On("POST", "/repos/acme/widgets/pulls", 201, pull(9, "me"));
  // GitHub takes reviewers through a request of their own after the pull request exists, so this
  // second answer is needed too.
  fake_.On("POST", "/repos/acme/widgets/pulls/9/requested_reviewers", 201, "{}");
  auto ok = As(
      "ann", "POST", "/api/git/pull/create",
      R"({"confirm":true,"repo":"w","base":" main ","head":"f","title":" Add \"x\" ","reviewers":)" +
          reviewers(50) + "}");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json.at("number").as_int64(), 9);
  auto entries = audit_.Take();
  // One entry for the success and none for the four refusals, since those return before the audit
  // call.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "git.pull.create");
  // The blanks around the base and title are gone, and the title's quotes are escaped. Only the
  // start is compared, because fifty names follow.
  EXPECT_TRUE(entries[0].Detail.starts_with(
      "main ← f: \"Add \\\"x\\\"\" as the shared sign-in's owner; reviewers r0, r1, "))
      << entries[0].Detail;
}

TEST_F(GitPulls, CommentAuditCountsBytes) {
  SignInOn();
  fake_.On("POST", "/repos/acme/widgets/issues/4/comments", 201, "{}");
  auto blank = As("ann", "POST", "/api/git/pull/comment",
                  R"({"confirm":true,"repo":"w","number":4,"body":"   "})");
  // The blank comment is refused after decoding but before the provider call. It leaves no audit
  // entry, so the count below is one.
  EXPECT_EQ(blank.error(), "the comment is empty");
  auto r = As("ann", "POST", "/api/git/pull/comment",
              R"({"confirm":true,"repo":"w","number":4,"body":"é!"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Target, "w#4");
  // "é" takes two bytes in UTF-8 and "!" takes one, which makes 3.
  EXPECT_EQ(entries[0].Detail, "3 character(s) as the shared sign-in's owner");
  EXPECT_EQ(fake_.seen()[0].body, R"({"body":"é!"})");
}

TEST_F(GitPulls, ApproveThroughTheSharedSignInNeedsDeployerOrAnOwnAccount) {
  SignInOn();
  const std::string body = R"({"confirm":true,"repo":"w","number":5})";
  // Ann is an operator without an account of her own at this point, so approving would go through
  // the shared sign-in.
  auto refused = As("ann", "POST", "/api/git/pull/approve", body);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(),
            "approving through the shared sign-in needs the Deployer role; connect your own "
            "account (Git → Repositories → Your accounts) to approve as yourself");
  auto entries = audit_.Take();
  // Unlike the other refusals made before the provider call, this one is audited, and the reason
  // follows "refused; ".
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Result, "error");
  EXPECT_TRUE(entries[0].Detail.starts_with("refused; approving through")) << entries[0].Detail;
  EXPECT_TRUE(fake_.seen().empty());

  fake_.On("POST", "/repos/acme/widgets/pulls/5/reviews", 200, "{}");
  auto add = AddOwn("ann", "own-token");
  ASSERT_EQ(add.status, 200) << add.body;
  // Adding the account asked the fake who owns the token and wrote an audit entry. Both records
  // are emptied so that the counts below belong to the approval.
  fake_.Clear();
  audit_.Take();
  auto approved = As("ann", "POST", "/api/git/pull/approve", body);
  ASSERT_EQ(approved.status, 200) << approved.body;
  ASSERT_EQ(fake_.seen().size(), 1u);
  // Her role has not changed. The approval passes because it is now made with her own token.
  EXPECT_EQ(fake_.seen()[0].header.Get("Authorization"), "Bearer own-token");
  entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  // The name is the GitHub login found when the account was added, not the panel's name for her.
  EXPECT_EQ(entries[0].Detail, "approved as ann-gh (own account)");

  // A deployer may approve through the shared sign-in.
  auto dan = As("dan", "POST", "/api/git/pull/approve", body);
  // Dan has added no account, so the shared token is used. Ann's account has no effect on his
  // request.
  EXPECT_EQ(dan.status, 200) << dan.body;
  EXPECT_EQ(fake_.seen().back().header.Get("Authorization"), "Bearer shared-token");
}

TEST_F(GitPulls, MergeNeedsDeployer) {
  SignInOn();
  const std::string body = R"({"confirm":true,"repo":"w","number":6,"message":"  Ship it  "})";
  auto ann = As("ann", "POST", "/api/git/pull/merge", body);
  // The operator is turned away before the provider hears of the merge.
  EXPECT_EQ(ann.status, 403);
  EXPECT_TRUE(fake_.seen().empty());
  fake_.On("PUT", "/repos/acme/widgets/pulls/6/merge", 200, R"({"merged":true})");
  auto dan = As("dan", "POST", "/api/git/pull/merge", body);
  ASSERT_EQ(dan.status, 200) << dan.body;
  // The message is trimmed and sent as the commit title. The request named no method, so a plain
  // merge is asked for.
  EXPECT_EQ(fake_.seen().back().body, R"({"merge_method":"merge","commit_title":"Ship it"})");
  auto entries = audit_.Take();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().Action, "git.pull.merge");
  EXPECT_EQ(entries.back().Target, "w#6");
  // The handler fills in "merge" for the audit when the method is empty.
  EXPECT_EQ(entries.back().Detail, "method merge as the shared sign-in's owner");

  fake_.On("PUT", "/repos/acme/widgets/pulls/6/merge", 405,
           R"({"message":"Pull Request is not mergeable"})");
  auto refused = As("dan", "POST", "/api/git/pull/merge", body);
  // The provider's own status is passed on to the caller, and the failed attempt is audited as an
  // error.
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.error(), "the provider answered 405: Pull Request is not mergeable");
  EXPECT_EQ(audit_.Take().back().Result, "error");
}

// The sole person of a panel without sign-in: the shared sign-in counts as them.
TEST_F(GitPulls, MarksAndReviewRequestsForTheSolePerson) {
  fake_.On("GET", "/repos/acme/widgets/pulls?state=open&sort=updated&direction=desc&per_page=50",
           200,
           "[" + pull(1, "Me", R"({"login":"me"})") + "," + pull(2, "ann", R"({"login":"ME"})") +
               "," + pull(3, "ann") + "," + pull(4, "bob") + "]");
  // GitHub's search also reports requests that the pull request's own reviewer list does not show.
  // Its results span repositories, so they are matched by repository and number.
  fake_.Handle("GET", "/search/issues", [](const gitprovider::testing::Seen&) {
    Answer a;
    a.body =
        R"({"items":[{"number":3,"repository_url":"http://x/repos/Acme/Widgets"},{"number":1,"repository_url":"http://x/repos/acme/widgets"}]})";
    return a;
  });
  auto r = As("local", "GET", "/api/git/pulls?repo=w");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> flags;
  for (const auto& p : r.json.at("pulls").as_array()) {
    const auto& o = p.as_object();
    flags.push_back(std::string(o.contains("mine") ? "M" : "-") +
                    (o.contains("reviewRequested") ? "R" : "-"));
  }
  // Number 1 is by "Me", which matches "me" without regard to case; being one's own, it gets no
  // review mark although the search names it. Number 2 lists "ME" as reviewer. Number 3 has no
  // reviewer listed and is marked through the search, where "Acme/Widgets" matches too. Number 4
  // has neither.
  EXPECT_EQ(flags, (std::vector<std::string>{"M-", "-R", "-R", "--"}));
  // The account is shared, so personal is false, while self is true because nobody else uses this
  // panel.
  EXPECT_EQ(json::Write(r.json.at("viewer")),
            R"({"login":"me","name":"Shared Me","personal":false,"self":true})");

  // The learned login is reused: no second /user.
  fake_.Clear();
  auto again = As("local", "GET", "/api/git/pulls?repo=w&state=closed");
  auto asked = fake_.asked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "GET /user"), 0);
  EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                          [](const std::string& a) { return a.starts_with("GET /search"); }),
            0)
      << "closed lists are not searched for review requests";
}

TEST_F(GitPulls, LearnedSharedLoginIsAskedAgainAfter15Minutes) {
  // Closed lists are used so that the /user requests can be counted without search requests in
  // between.
  fake_.On("GET", "/repos/acme/widgets/pulls?state=closed&sort=updated&direction=desc&per_page=50",
           200, "[]");
  // Counts over the whole test, as the record is never emptied here, so the totals below add up.
  auto whoamis = [&] {
    auto asked = fake_.asked();
    return std::count(asked.begin(), asked.end(), "GET /user");
  };
  ASSERT_EQ(As("local", "GET", "/api/git/pulls?repo=w&state=closed").status, 200);
  EXPECT_EQ(whoamis(), 1);
  // The clock is now 14 minutes past the first lookup, within the 15, so the learned login is used
  // again.
  clock_.Advance(14min);
  ASSERT_EQ(As("local", "GET", "/api/git/pulls?repo=w&state=closed").status, 200);
  EXPECT_EQ(whoamis(), 1);
  // Now 16 minutes have passed since the lookup. The use at 14 minutes did not extend its life, so
  // /user is asked a second time.
  clock_.Advance(2min);
  auto r = As("local", "GET", "/api/git/pulls?repo=w&state=closed");
  EXPECT_EQ(whoamis(), 2);
  EXPECT_EQ(json::GetString(r.json.at("viewer"), "login"), "me");
}

// Blanks and trailing slashes are dropped, while a port and a path such as /gl are kept. GitHub
// and GitLab addresses get their API path unless it is there already; a Bitbucket Server address
// gets none.
TEST(GitServerByURL, AppendsTheAPIPathOnce) {
  struct Case {
    std::string provider, address, base, error;
  } cases[] = {
      {"github", " https://ghe.example.com/api/v3/ ", "https://ghe.example.com/api/v3", ""},
      {"github", "https://ghe.example.com", "https://ghe.example.com/api/v3", ""},
      {"gitlab", "http://git.example.com:8080/gl//", "http://git.example.com:8080/gl/api/v4", ""},
      {"bitbucket-server", "https://bb.example.com/stash/", "https://bb.example.com/stash", ""},
      {"bitbucket", "https://bitbucket.org", "",
       "pick what kind of server it is: Bitbucket Server, GitLab or GitHub Enterprise"},
      {"github", "ftp://ghe.example.com", "",
       "give the server's address, like https://git.example.com"},
      {"github", "not an address", "", "give the server's address, like https://git.example.com"},
  };
  for (const auto& c : cases) {
    auto t = gitServerByURL(c.provider, c.address, true);
    if (!c.error.empty()) {
      ASSERT_FALSE(t) << c.address;
      EXPECT_EQ(t.error().message(), c.error);
      // A refused address leaves no value in t, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(t) << c.address << ": " << t.error().message();
    EXPECT_EQ(t->APIBase, c.base);
    // An address alone names no project, so the template carries this fixed text in its place.
    EXPECT_EQ(t->Project, "-/-");
    EXPECT_TRUE(t->InsecureTLS);
  }
}

TEST_F(GitPulls, GitLabPasswordsAreNotOfferedYet) {
  SignInOn();
  // The password is sent in the "token" field, with the method telling how to read it. No sign-in
  // app is set up here, so gitLabPasswordSignIn refuses before any exchange.
  auto both = As(
      "ann", "POST", "/api/git/accounts",
      R"({"host":"gitlab.com","method":"password","username":"ann@example.com","token":"pw","confirm":true})");
  EXPECT_EQ(both.status, 400);
  EXPECT_EQ(both.error(),
            "signing in to gitlab.com with an email and password needs the GitLab sign-in app (an "
            "admin sets it up under Git → Repositories → Sign-in apps); add a token instead, or "
            "ask for it");
  auto half = As("ann", "POST", "/api/git/accounts",
                 R"({"host":"gitlab.com","method":"password","token":"pw","confirm":true})");
  // A missing username is noticed before the lack of a sign-in app, which is why this request gets
  // a different error.
  EXPECT_EQ(half.error(), "enter your GitLab email or username, and your password");
  EXPECT_EQ(json::Write(As("ann", "GET", "/api/git/accounts").json.at("password")), "[]");
}

TEST_F(GitPulls, EmptyListAndOneWithViewer) {
  fake_.On("GET", "/repos/acme/widgets/pulls?state=all&sort=updated&direction=desc&per_page=50",
           200, "[]");
  auto r = As("local", "GET", "/api/git/pulls?repo=w&state=all");
  ASSERT_EQ(r.status, 200) << r.body;
  // An empty result must still be written as an array, not as null.
  EXPECT_EQ(json::Write(r.json.at("pulls")), "[]");

  fake_.On("GET", "/repos/acme/widgets/pulls/1", 200, pull(1, "me"));
  fake_.On("GET", "/repos/acme/widgets/pulls/1/files?per_page=100", 200, "[]");
  auto one = As("local", "GET", "/api/git/pull?repo=w&number=1");
  ASSERT_EQ(one.status, 200) << one.body;
  // The author "me" is also the shared sign-in's login, which here counts as the person asking.
  // One's own pull request cannot be approved, and the reason says so.
  EXPECT_EQ(
      json::Write(one.json.at("viewer")),
      R"({"login":"me","personal":false,"self":true,"canApprove":false,"reason":"You opened this pull request."})");
  EXPECT_EQ(json::Write(one.json.at("files")), "[]");
}

TEST_F(GitPulls, PersonalRefusalNamesTheAccount) {
  SignInOn();
  ASSERT_EQ(AddOwn("ann", "own-token").status, 200);
  // The fake has no answer set for number 99 and replies 404, which the route words for whoever is
  // acting.
  auto r = As("ann", "GET", "/api/git/pull?repo=w&number=99");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error(),
            "your GitHub account ann-gh cannot see acme/widgets, or what was asked of "
            "it; ask for access to it on " +
                host_);
  // The shared sign-in keeps the provider's own text.
  auto shared = As("dan", "GET", "/api/git/pull?repo=w&number=99");
  EXPECT_EQ(shared.status, 404);
  EXPECT_TRUE(shared.error().starts_with("not found on the provider (404)"));
}

// The kind of caller is checked before the method: the robot gets 409 even for PUT, which a person
// gets as 405 with the allowed methods.
TEST_F(GitPulls, AccountsAreForPeople) {
  SignInOn();
  for (std::string method : {"GET", "POST", "DELETE", "PUT"}) {
    auto r =
        As("robot", method, "/api/git/accounts", method == "POST" ? R"({"confirm":true})" : "");
    EXPECT_EQ(r.status, 409) << method;
    EXPECT_EQ(r.error(),
              "personal git accounts belong to people; an API token uses the shared sign-in");
  }
  auto put = As("ann", "PUT", "/api/git/accounts");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.header.Get("Allow"), "GET, POST, DELETE");
}

TEST_F(GitPulls, AddReplaceListAndRemoveAccounts) {
  SignInOn();
  auto noConfirm = As("ann", "POST", "/api/git/accounts", R"({"host":"github.com","token":"x"})");
  EXPECT_EQ(noConfirm.error(),
            "this stores your sign-in for the server; send confirm:true to go ahead");
  auto unknown = As("ann", "POST", "/api/git/accounts",
                    R"({"host":"git.nowhere.test","token":"x","confirm":true})");
  EXPECT_EQ(
      unknown.error(),
      "the panel knows no git server \"git.nowhere.test\"; give its address under Another server");
  auto password =
      As("ann", "POST", "/api/git/accounts",
         R"({"host":"github.com","method":"password","username":"a","token":"x","confirm":true})");
  EXPECT_EQ(
      password.error(),
      "GitHub does not accept a password from other apps; add a token, or sign in with GitHub");
  // This is a token the fake's /user handler does not know, so it answers 401. The provider's
  // words reach both the reply and the audit.
  auto bad = AddOwn("ann", "wrong");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), host_ +
                             " did not accept that token: the provider rejected the access token "
                             "(401): Bad credentials");
  EXPECT_EQ(audit_.Take().back().Detail,
            "token refused; the provider rejected the access token (401): Bad credentials");

  auto first = AddOwn("ann", "own-token");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.str("login"), "ann-gh");
  EXPECT_EQ(first.str("via"), "token");
  // The stored record names its owner, as checked below, but the answer leaves the owner out.
  EXPECT_FALSE(first.json.as_object().contains("user"));
  // The same person and host again, so this replaces the first account instead of adding a second.
  auto second = AddOwn("ann", "own-token-2");
  ASSERT_EQ(second.status, 200);
  auto doc = ReadFile(wd_.File("config/git-accounts.json"));
  ASSERT_TRUE(doc);
  auto list = json::Parse(*doc).value().as_array();
  ASSERT_EQ(list.size(), 1u) << *doc;
  EXPECT_EQ(json::GetString(list[0], "user"), "ann");
  EXPECT_EQ(json::GetString(list[0], "host"), host_);
  EXPECT_TRUE(doc->ends_with("\n"));
  // "own-token" is also the start of "own-token-2", so one search covers both the old and the new
  // token.
  EXPECT_EQ(doc->find("own-token"), std::string::npos) << "no token in the account record";
  auto tokens = ReadFile(wd_.File("config/git-account-tokens.json"));
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->find("own-token"), std::string::npos) << "the vault holds it sealed";

  auto listed = As("ann", "GET", "/api/git/accounts");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.json.at("accounts").as_array().size(), 1u);
  // Other servers may be listed as well. If the loop does not find this one, the flag stays false
  // and the test fails.
  bool connected = false;
  for (const auto& s : listed.json.at("servers").as_array()) {
    if (json::GetString(s, "host") == host_) {
      connected = s.at("connected").as_bool();
      EXPECT_EQ(s.at("repos").as_int64(), 1);
    }
  }
  EXPECT_TRUE(connected);
  EXPECT_EQ(json::Write(listed.json.at("connect")), "[]");
  EXPECT_EQ(As("dan", "GET", "/api/git/accounts").json.at("accounts").as_array().size(), 0u)
      << "nobody sees another person's accounts";

  fake_.On(
      "GET",
      "/user/"
      "repos?affiliation=owner,collaborator,organization_member&sort=updated&per_page=100&page=1",
      200,
      R"([{"name":"widgets","full_name":"Acme/Widgets","clone_url":"https://u:p@h/acme/widgets.git"},{"name":"other","full_name":"acme/other"}])");
  auto repos = As("ann", "GET", "/api/git/accounts/repos?host=" + host_);
  ASSERT_EQ(repos.status, 200) << repos.body;
  const auto& rows = repos.json.at("repos").as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(json::GetString(rows[0], "name"), "other");
  // "other" matches no registered repository, so the key is left out altogether.
  EXPECT_FALSE(rows[0].as_object().contains("registered"));
  // The provider's "Acme/Widgets" is recognised as the registered acme/widgets without regard to
  // case, and the value is that repository's id.
  EXPECT_EQ(json::GetString(rows[1], "registered"), "w");
  auto danRepos = As("dan", "GET", "/api/git/accounts/repos?host=" + host_);
  // Listing repositories needs an account of one's own. Ann's does not serve dan, and the shared
  // sign-in does not step in.
  EXPECT_EQ(danRepos.status, 409);

  // The %20 decodes to a blank, which counts as no host at all.
  auto noHost = As("ann", "DELETE", "/api/git/accounts?host=%20");
  EXPECT_EQ(noHost.status, 400);
  EXPECT_EQ(noHost.error(), "name the server");
  auto none = As("ann", "DELETE", "/api/git/accounts?host=github.com");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.error(), "you have no account for github.com");
  auto removed = As("ann", "DELETE", "/api/git/accounts?host=" + ToUpper(host_));
  ASSERT_EQ(removed.status, 200) << removed.body;
  // One, because the second token replaced the first.
  EXPECT_EQ(removed.json.at("removed").as_int64(), 1);
  EXPECT_EQ(audit_.Take().back().Action, "git.account.remove");
}

// Both tokens belong to the same GitHub login, so the accounts must be told apart by the panel's
// person and not by the login.
TEST_F(GitPulls, ForgettingAUserRemovesOnlyTheirAccounts) {
  SignInOn();
  ASSERT_EQ(AddOwn("ann", "own-token").status, 200);
  ASSERT_EQ(AddOwn("dan", "own-token-2").status, 200);
  // DesktopStore() hands out a reference that is not ours to free, so the pointer gets a deleter
  // that does nothing.
  std::shared_ptr<cfgstore::Store> desktop(&cfgstore::DesktopStore(), [](cfgstore::Store*) {});
  // A blank name succeeds and removes nothing. Dan's account is still there at the end.
  ASSERT_TRUE(ForgetGitAccountsIn(Context::Background(), desktop, "   "));
  // The name is trimmed and compared without case, so this means ann.
  ASSERT_TRUE(ForgetGitAccountsIn(Context::Background(), desktop, " ANN "));
  auto vault = gitAccountTokens(desktop);
  // The sealed token must go along with the record. A record removed alone would leave a usable
  // secret in the vault.
  EXPECT_FALSE(vault->Get(gitAccountKey("ann", host_)).found);
  EXPECT_EQ(vault->Get(gitAccountKey("dan", host_)).password, "own-token-2");
  EXPECT_EQ(As("ann", "GET", "/api/git/accounts").json.at("accounts").as_array().size(), 0u);
  EXPECT_EQ(As("dan", "GET", "/api/git/accounts").json.at("accounts").as_array().size(), 1u);
}

// Reading tolerates a broken file and shows no accounts. Writing must not, because saving that
// empty list would wipe out everybody's records.
TEST_F(GitPulls, UnreadableAccountsAreNotWrittenOver) {
  SignInOn();
  ASSERT_TRUE(WriteFile(wd_.File("config/git-accounts.json"), "{not json"));
  auto listed = As("ann", "GET", "/api/git/accounts");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.json.at("accounts").as_array().size(), 0u);
  auto add = AddOwn("ann", "own-token");
  EXPECT_EQ(add.status, 422);
  EXPECT_TRUE(
      add.error().starts_with("git-accounts.json could not be read, so it is not changed: "))
      << add.error();
  // Removing is a write too, so it is refused in the same way.
  auto del = As("ann", "DELETE", "/api/git/accounts?host=" + host_);
  EXPECT_EQ(del.status, 422);
  // The file is compared whole: neither refused change may have touched it, which leaves its
  // content there to be repaired.
  EXPECT_EQ(*ReadFile(wd_.File("config/git-accounts.json")), "{not json");
}

}  // namespace
}  // namespace vl::modules::utilities::git
