// The GitHub client against a loopback fake of GitHub's API.
#include "gitprovider/github.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/http/header.h"
#include "base/strings.h"
#include "base/testing/scoped_env.h"
#include "gitprovider/github_fake.h"
#include "gitprovider/viewer.h"

namespace vl::gitprovider {
namespace {

using testing::Answer;
using testing::FakeGitHub;
using vl::testing::ScopedEnv;

// Drives the client against an in-process HTTP fake, checking both what it returns and what it
// sent, then checks the viewer helpers on hand-built values without any server. The GitHub cases
// set answers by method and target, call the client and read the recorded requests, so a wrong
// query parameter or a badly escaped name meets the fake's 404. The fixture gives each case its
// own server and provider. A later answer for the same target replaces the earlier one, which
// several cases use to turn a success into a failure.
const Context& bg() {
  static const Context c = Context::SystemReach();
  return c;
}

// Builds the client through NewProvider, so the cases also cover the choice of provider and the
// split of the project path into owner and name.
class GitHubTest : public ::testing::Test {
 protected:
  // Declared first, so the proxy settings are overridden before the server and client exist and
  // restored after both are gone. A proxy taken from the environment could otherwise receive the
  // requests meant for the loopback server.
  ScopedEnv a_{"HTTP_PROXY", nullptr}, b_{"http_proxy", nullptr};
  FakeGitHub fake;
  std::unique_ptr<Provider> p;
  // Borrowed from p, which owns the object. It gives the cases the capability methods that
  // Provider itself lacks.
  github* gh = nullptr;

  void SetUp() override {
    gitrepo::Repo r{"r1", "R", false, "", "github", "acme/widgets", fake.Base(), ""};
    auto made = NewProvider(Auth{"u", "s3cret", false}, r);
    ASSERT_TRUE(made) << made.error().message();
    p = std::move(*made);
    // The cast yields null if NewProvider chose another class, and the assertion below then stops
    // the case before gh is used.
    gh = dynamic_cast<github*>(p.get());
    ASSERT_NE(gh, nullptr);
  }
};

// Builds one page of branches as a JSON array. The %040d pads the index to the 40 digits of a full
// SHA, so 7 becomes 39 zeros and a 7.
std::string branches(int from, int count) {
  std::vector<std::string> items;
  for (int i = from; i < from + count; i++) {
    items.push_back(Sprintf(R"({"name":"b%d","commit":{"sha":"%040d"}})", i, i));
  }
  return "[" + Join(items, ",") + "]";
}

TEST_F(GitHubTest, HeaderHookOnEveryRequest) {
  fake.On("GET", "/user", 200, R"({"login":"octo","name":"Octo Cat"})");
  auto id = gh->Whoami(bg());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->Login, "octo");
  EXPECT_EQ(id->Name, "Octo Cat");
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer s3cret");
  EXPECT_EQ(seen[0].header.Get("Accept"), "application/vnd.github+json");
  EXPECT_EQ(seen[0].header.Get("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(seen[0].header.Get("User-Agent"), "velmora-git");

  // Replaces the first answer. A 200 with an empty login counts as no identity, even though a name
  // is present.
  fake.On("GET", "/user", 200, R"({"login":"","name":"x"})");
  EXPECT_TRUE(gh->Whoami(bg()).error().Is(gitrepo::ErrNoIdentity()));
}

TEST_F(GitHubTest, BranchPagingKeepsWhatCameBeforeAFailingPage) {
  // Exactly 100 items fill a page of 100, so the client has to ask for page 2 to learn whether
  // more follow.
  fake.On("GET", "/repos/acme/widgets/branches?per_page=100&page=1", 200, branches(0, 100));
  fake.On("GET", "/repos/acme/widgets/branches?per_page=100&page=2", 500, R"({"message":"boom"})");
  auto got = gh->Branches(bg());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 100u);
  EXPECT_EQ((*got)[7].Name, "b7");
  EXPECT_EQ((*got)[7].Kind, "branch");
  // The short form is the first seven digits, and with this padding those are all zeros.
  EXPECT_EQ((*got)[7].SHA, "0000000");
  EXPECT_EQ(fake.seen().size(), 2u);

  // Now the first page fails, so there is nothing to keep and the error reaches the caller, with
  // GitHub's own message after the status text.
  fake.On("GET", "/repos/acme/widgets/branches?per_page=100&page=1", 403,
          R"({"message":"Resource not accessible by integration"})");
  auto failed = gh->Branches(bg());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "the access token is not allowed to do this (403): Resource not accessible by "
            "integration");
}

// The answer carries 250 commits of 400 and 300 files, with the first five files chosen to hit one
// rule each.
TEST_F(GitHubTest, CompareTruncationAndFileRules) {
  std::vector<std::string> commits, files;
  for (int i = 0; i < 250; i++) {
    // The day is 1 + i % 9, which stays between 1 and 9, so the literal 0 before it always gives a
    // two-digit day.
    commits.push_back(Sprintf(
        R"({"sha":"%040d","html_url":"u","commit":{"message":"subject %d\n\nbody","author":{"name":"Ada","date":"2026-01-0%dT00:00:00Z"}}})",
        i, i, 1 + i % 9));
  }
  files.push_back(
      R"({"filename":"gone.txt","status":"removed","additions":0,"deletions":3,"patch":"@@ -1,3 +0,0 @@\n-a\n-b\n-c"})");
  // A modified file with no patch and no counted lines is taken as binary.
  files.push_back(R"({"filename":"logo.png","status":"modified","additions":0,"deletions":0})");
  // This has the same missing patch and zero counts, but its status is added, so it must be read
  // as an empty file instead.
  files.push_back(R"({"filename":"empty.txt","status":"added","additions":0,"deletions":0})");
  // Counted lines without a patch mean the patch was left out, so this file is marked truncated
  // and not binary.
  files.push_back(R"({"filename":"huge.sql","status":"modified","additions":5000,"deletions":2})");
  files.push_back(
      R"({"filename":"new.txt","previous_filename":"old.txt","status":"renamed","additions":1,"deletions":1,"patch":"@@ -1 +1 @@\n-x\n+y"})");
  // Starts at 5 because five entries exist already. The 295 added here bring the list to 300, each
  // with one added line.
  for (int i = 5; i < 300; i++) {
    files.push_back(Sprintf(
        R"({"filename":"f%d","status":"modified","additions":1,"deletions":0,"patch":"@@ -0,0 +1 @@\n+z"})",
        i));
  }
  // The slash in feature/a stays unescaped in the target. The fake compares targets as text, so
  // %2F would not match.
  fake.On(
      "GET", "/repos/acme/widgets/compare/main...feature/a?per_page=250", 200,
      R"({"html_url":"https://github.com/acme/widgets/compare","ahead_by":400,"behind_by":2,"total_commits":400,"merge_base_commit":{"sha":"mb"},"commits":[)" +
          Join(commits, ",") + R"(],"files":[)" + Join(files, ",") + "]}");
  auto c = gh->Compare(bg(), "main", "feature/a");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Source, "remote");
  EXPECT_EQ(c->Mode, "three-dot");
  EXPECT_EQ(c->Head, "feature/a");
  EXPECT_EQ(c->MergeBase, "mb");
  EXPECT_EQ(c->Ahead, 400);
  EXPECT_EQ(c->Behind, 2);
  EXPECT_TRUE(c->Truncated);
  ASSERT_EQ(c->Commits.size(), 250u);
  EXPECT_EQ(c->Commits[3].Subject, "subject 3");
  EXPECT_EQ(c->Commits[3].Short, "0000000");
  ASSERT_EQ(c->Files.size(), 300u);
  EXPECT_EQ(c->Files[0].Status, "deleted");
  EXPECT_EQ(c->Files[0].Deletions, 3);
  EXPECT_FALSE(c->Files[0].PatchTruncated);
  EXPECT_TRUE(c->Files[1].Binary);
  EXPECT_FALSE(c->Files[2].Binary) << "an empty added file is not binary";
  EXPECT_TRUE(c->Files[3].PatchTruncated);
  EXPECT_FALSE(c->Files[3].Binary);
  EXPECT_EQ(c->Files[4].OldPath, "old.txt");
  // The sums run over the files: 5000 from huge.sql, 1 from new.txt and 295 from the loop.
  // Deletions are 3 from gone.txt, 2 from huge.sql and 1 from new.txt.
  EXPECT_EQ(c->Additions, 5000 + 1 + 295);
  EXPECT_EQ(c->Deletions, 3 + 2 + 1);

  // 300 files truncate even when every commit came.
  fake.On("GET", "/repos/acme/widgets/compare/main...dev?per_page=250", 200,
          R"({"total_commits":0,"commits":[],"files":[)" + Join(files, ",") + "]}");
  EXPECT_TRUE(gh->Compare(bg(), "main", "dev")->Truncated);

  // Forgets the earlier requests, so the empty list below proves that a name with two dots is
  // refused before anything is sent. In a compare target, dots also separate base from head.
  fake.Clear();
  EXPECT_TRUE(gh->Compare(bg(), "main", "a..b").error().Is(gitrepo::ErrBadRef()));
  EXPECT_TRUE(gh->CreateBranch(bg(), "x..y", "main").error().Is(gitrepo::ErrBadRef()));
  EXPECT_TRUE(fake.seen().empty());
}

// The merged_at argument is pasted in as raw JSON with its own trailing comma, so an empty string
// leaves the field out altogether. The spaces around the body let a caller check that the
// description is trimmed.
std::string pull(int n, const std::string& state, const std::string& merged_at) {
  return Sprintf(
      R"({"number":%d,"title":"T%d","state":"%s","draft":false,"body":"  desc %d  ","html_url":"h","created_at":"c","updated_at":"u",%s"user":{"login":"ann"},"base":{"ref":"main"},"head":{"ref":"f%d","sha":"abc"},"requested_reviewers":[{"login":"bob"}]})",
      n, n, state, n, merged_at, n);
}

TEST_F(GitHubTest, ListPRsStateMappingAndMergedFilter) {
  // Covers the four forms of merged_at: absent, a time, an empty string and null. Only the time
  // counts as merged.
  std::string list = "[" + pull(1, "open", "") + "," +
                     pull(2, "closed", R"("merged_at":"2026-01-01T00:00:00Z",)") + "," +
                     pull(3, "closed", R"("merged_at":"",)") + "," +
                     pull(4, "closed", R"("merged_at":null,)") + "]";
  // The same list answers all three states, so any difference in the numbers returned comes from
  // the client's own filter.
  for (std::string sent : {"open", "closed", "all"}) {
    fake.On("GET",
            "/repos/acme/widgets/pulls?state=" + sent + "&sort=updated&direction=desc&per_page=50",
            200, list);
  }
  // An empty or unknown state is sent as open. GitHub's list has no merged state, so merged is
  // sent as closed and the result filtered, which leaves only number 2 here.
  struct Case {
    std::string asked, sent;
    std::vector<int64_t> numbers;
  } cases[] = {
      {"", "open", {1, 2, 3, 4}},      {"open", "open", {1, 2, 3, 4}},
      {"bogus", "open", {1, 2, 3, 4}}, {"closed", "closed", {1, 2, 3, 4}},
      {"all", "all", {1, 2, 3, 4}},    {"merged", "closed", {2}},
  };
  for (const auto& c : cases) {
    fake.Clear();
    auto prs = gh->ListPRs(bg(), c.asked);
    ASSERT_TRUE(prs) << prs.error().message();
    std::vector<int64_t> got;
    for (const auto& pr : *prs) got.push_back(pr.Number);
    EXPECT_EQ(got, c.numbers) << c.asked;
    // One request per call: the list is not paged further.
    ASSERT_EQ(fake.asked().size(), 1u);
    EXPECT_EQ(fake.asked()[0], "GET /repos/acme/widgets/pulls?state=" + c.sent +
                                   "&sort=updated&direction=desc&per_page=50");
  }
  auto all = gh->ListPRs(bg(), "all");
  EXPECT_EQ((*all)[0].State, "open");
  EXPECT_EQ((*all)[1].State, "merged");
  EXPECT_EQ((*all)[2].State, "closed") << "an empty merged_at is not merged";
  EXPECT_EQ((*all)[3].State, "closed");
  EXPECT_EQ((*all)[0].Description, "desc 1");
  EXPECT_EQ((*all)[0].Reviewers, std::vector<std::string>{"bob"});
  EXPECT_EQ((*all)[0].Head, "f1");
}

TEST_F(GitHubTest, GetPRApprovalsCommentsAndChecks) {
  const std::string P = "/repos/acme/widgets/pulls/7";
  // The dirty state gives a conflict although mergeable is null. The count of 3 changed files is
  // what marks the single file returned below as a partial list.
  fake.On(
      "GET", P, 200,
      R"({"number":7,"title":"T","state":"open","body":"full body","user":{"login":"ann"},"base":{"ref":"main"},"head":{"ref":"f","sha":"deadbeef"},"mergeable":null,"mergeable_state":"dirty","additions":10,"deletions":4,"changed_files":3})");
  fake.On(
      "GET", P + "/files?per_page=100", 200,
      R"([{"filename":"a","status":"modified","additions":1,"deletions":1,"patch":"@@ -1 +1 @@\n-a\n+b"}])");
  // A reviewer's latest verdict counts, and a plain comment is no verdict. Bob approves and then
  // requests changes, so he drops out; cy approves and then only comments, so cy stays.
  fake.On("GET", P + "/reviews?per_page=100", 200, R"([
    {"user":{"login":"zed"},"state":"APPROVED","body":"","submitted_at":"2026-01-01T10:00:00Z"},
    {"user":{"login":"bob"},"state":"APPROVED","body":"lgtm","submitted_at":"2026-01-01T11:00:00Z"},
    {"user":{"login":"bob"},"state":"CHANGES_REQUESTED","body":"wait","submitted_at":"2026-01-01T12:00:00Z"},
    {"user":{"login":"cy"},"state":"APPROVED","body":"","submitted_at":"2026-01-01T13:00:00Z"},
    {"user":{"login":"cy"},"state":"COMMENTED","body":"","submitted_at":"2026-01-01T14:00:00Z"},
    {"user":{"login":"cy"},"state":"COMMENTED","body":"one more","submitted_at":"2026-01-01T15:00:00Z"}])");
  // The later comment comes first here, so the result has to be sorted by time. Its 11:00 also
  // ties with one of bob's reviews and one inline comment.
  fake.On(
      "GET", "/repos/acme/widgets/issues/7/comments?per_page=100", 200,
      R"([{"user":{"login":"ann"},"body":"same time","created_at":"2026-01-01T11:00:00Z"},{"user":{"login":"ann"},"body":"first","created_at":"2026-01-01T09:00:00Z"}])");
  fake.On(
      "GET", P + "/comments?per_page=100", 200,
      R"([{"user":{"login":"bob"},"body":"nit","created_at":"2026-01-01T11:00:00Z","path":"a","line":3},{"user":{"login":"bob"},"body":"outdated","created_at":"2026-01-01T16:00:00Z","path":"a","line":null}])");
  fake.On(
      "GET", "/repos/acme/widgets/commits/deadbeef/status", 200,
      R"({"statuses":[{"context":"ci/build","state":"error","target_url":"https://ci/1"},{"context":"ci/lint","state":"success"}]})");
  // A run that is not completed is pending whatever its conclusion. A completed one with an empty
  // or timed_out conclusion is a failure.
  fake.On("GET", "/repos/acme/widgets/commits/deadbeef/check-runs?per_page=100", 200,
          R"({"check_runs":[
    {"name":"test","status":"in_progress","conclusion":null,"html_url":"https://gh/run/1"},
    {"name":"ok","status":"completed","conclusion":"success"},
    {"name":"meh","status":"completed","conclusion":"neutral"},
    {"name":"skip","status":"completed","conclusion":"skipped"},
    {"name":"late","status":"completed","conclusion":"timed_out"},
    {"name":"none","status":"completed","conclusion":""}]})");
  auto d = gh->GetPR(bg(), 7);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Body, "full body");
  // The list form fills Description, but the detail carries the text in Body alone, so it is not
  // sent twice.
  EXPECT_EQ(d->pr.Description, "");
  EXPECT_EQ(d->HeadSHA, "deadbeef");
  EXPECT_EQ(d->Mergeable, "conflict");
  EXPECT_EQ(d->Additions, 10);
  EXPECT_TRUE(d->Truncated) << "1 file of 3";
  EXPECT_EQ(d->pr.Approvals, (std::vector<std::string>{"cy", "zed"}));

  std::vector<std::string> order;
  for (const auto& c : d->Comments) order.push_back(c.Kind + ":" + c.Author + ":" + c.Body);
  // Ties keep the order review, comment, inline, as the three entries of 11:00 show. Cy's
  // COMMENTED review of 14:00 has no text and is dropped, while the APPROVED one of 13:00 is kept
  // without text because it carries a verdict.
  EXPECT_EQ(order,
            (std::vector<std::string>{"comment:ann:first", "review:zed:", "review:bob:lgtm",
                                      "comment:ann:same time", "inline:bob:nit", "review:bob:wait",
                                      "review:cy:", "review:cy:one more", "inline:bob:outdated"}));
  EXPECT_EQ(d->Comments[5].State, "changes_requested");
  EXPECT_EQ(d->Comments[7].State, "commented");
  EXPECT_EQ(d->Comments[4].Line, 3);
  EXPECT_EQ(d->Comments[4].Path, "a");

  std::vector<std::string> checks;
  for (const auto& c : d->Checks) checks.push_back(c.Name + "=" + c.State);
  // Commit statuses come before check runs, each group in the order received. The status word
  // error is mapped to failure.
  EXPECT_EQ(checks, (std::vector<std::string>{"ci/build=failure", "ci/lint=success", "test=pending",
                                              "ok=success", "meh=neutral", "skip=skipped",
                                              "late=failure", "none=failure"}));
  EXPECT_EQ(d->Checks[0].URL, "https://ci/1");
  EXPECT_EQ(d->Checks[2].URL, "https://gh/run/1");
  // One request each for the pull request, files, reviews, issue comments, inline comments, commit
  // statuses and check runs.
  EXPECT_EQ(fake.seen().size(), 7u);

  // Status: merge readiness and approvals without the comments.
  auto s = gh->Status(bg(), 7);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Approvals, (std::vector<std::string>{"cy", "zed"}));
  EXPECT_EQ(s->Checks.size(), 8u);

  // The reads after the files are optional; the pull request itself is not.
  fake.On("GET", P + "/reviews?per_page=100", 500, "{}");
  fake.On("GET", "/repos/acme/widgets/commits/deadbeef/status", 500, "{}");
  fake.On("GET", "/repos/acme/widgets/commits/deadbeef/check-runs?per_page=100", 500, "{}");
  // With reviews gone, the two issue comments and two inline ones remain, which makes the 4
  // expected below.
  auto partial = gh->GetPR(bg(), 7);
  ASSERT_TRUE(partial);
  EXPECT_TRUE(partial->pr.Approvals.empty());
  EXPECT_TRUE(partial->Checks.empty());
  EXPECT_EQ(partial->Comments.size(), 4u);
  // Nothing is set for number 8, so the fake's default 404 supplies the text after the colon.
  EXPECT_EQ(gh->GetPR(bg(), 8).error().message(),
            "not found on the provider (404) — check the project path, and that the token can see "
            "it: Not Found");
}

// A dirty state wins over whatever mergeable says. Otherwise true and false map to yes and no, and
// null to unknown, since GitHub may still be working it out.
TEST_F(GitHubTest, MergeableStates) {
  struct Case {
    std::string mergeable, state, want;
  } cases[] = {{"null", "dirty", "conflict"},
               {"null", "clean", "unknown"},
               {"false", "clean", "no"},
               {"true", "clean", "yes"},
               {"true", "dirty", "conflict"}};
  for (const auto& c : cases) {
    // The mergeable value is pasted without quotes so that it arrives as a JSON null, true or
    // false, while the state is quoted as a string.
    fake.On("GET", "/repos/acme/widgets/pulls/3", 200,
            R"({"number":3,"state":"open","mergeable":)" + c.mergeable + R"(,"mergeable_state":")" +
                c.state + R"("})");
    auto s = gh->Status(bg(), 3);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Mergeable, c.want) << c.mergeable << " " << c.state;
  }
}

// Reviewers are added by a second request, once the pull request exists. Their refusal therefore
// becomes a warning on a successful result; an error would suggest that nothing was created.
TEST_F(GitHubTest, CreatePRWithRefusedReviewersWarns) {
  fake.On(
      "POST", "/repos/acme/widgets/pulls", 201,
      R"({"number":12,"title":"T","state":"open","user":{"login":"ann"},"base":{"ref":"main"},"head":{"ref":"f"}})");
  fake.On("POST", "/repos/acme/widgets/pulls/12/requested_reviewers", 422,
          R"({"message":"Reviews may only be requested from collaborators."})");
  auto pr = gh->CreatePR(bg(), NewPR{"main", "f", "T", "", false, {"ghost", "bob"}});
  ASSERT_TRUE(pr) << pr.error().message();
  EXPECT_EQ(pr->Number, 12);
  EXPECT_EQ(pr->Warning,
            "reviewers were not added: the provider answered 422: Reviews may only be requested "
            "from collaborators.");
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(
      json::Parse(seen[0].body).value(),
      json::Parse(R"({"title":"T","head":"f","base":"main","body":"","draft":false})").value());
  EXPECT_EQ(seen[1].body, R"({"reviewers":["ghost","bob"]})");
}

TEST_F(GitHubTest, WritesSendTheirBodies) {
  fake.On("POST", "/repos/acme/widgets/issues/5/comments", 201, "{}");
  fake.On("POST", "/repos/acme/widgets/pulls/5/reviews", 200, "{}");
  fake.On("PATCH", "/repos/acme/widgets/pulls/5", 200, "{}");
  fake.On("PUT", "/repos/acme/widgets/pulls/5/merge", 200, R"({"merged":true})");
  // The source branch is resolved to a SHA first, because the request that creates a ref needs
  // one. The slash in release/1.0 stays part of the path.
  fake.On("GET", "/repos/acme/widgets/git/ref/heads/release/1.0", 200,
          R"({"object":{"sha":"0123456789abcdef"}})");
  fake.On("POST", "/repos/acme/widgets/git/refs", 201, "{}");
  ASSERT_TRUE(gh->Comment(bg(), 5, "hi"));
  // An empty text leaves the body field out instead of sending an empty string.
  ASSERT_TRUE(gh->Approve(bg(), 5, ""));
  ASSERT_TRUE(gh->Approve(bg(), 5, "ok"));
  ASSERT_TRUE(gh->Decline(bg(), 5));
  // An empty method means merge, and an empty message leaves commit_title out.
  ASSERT_TRUE(gh->Merge(bg(), 5, "", ""));
  ASSERT_TRUE(gh->Merge(bg(), 5, "squash", "Title"));
  auto ref = gh->CreateBranch(bg(), "hotfix", "release/1.0");
  ASSERT_TRUE(ref) << ref.error().message();
  // The caller gets the seven-digit form, while the full SHA goes into the POST checked last
  // below.
  EXPECT_EQ(ref->SHA, "0123456");
  std::vector<std::string> bodies;
  for (const auto& s : fake.seen()) bodies.push_back(s.method + " " + s.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        R"(POST {"body":"hi"})", R"(POST {"event":"APPROVE"})",
                        R"(POST {"event":"APPROVE","body":"ok"})", R"(PATCH {"state":"closed"})",
                        R"(PUT {"merge_method":"merge"})",
                        R"(PUT {"merge_method":"squash","commit_title":"Title"})", "GET ",
                        R"(POST {"ref":"refs/heads/hotfix","sha":"0123456789abcdef"})"}));
}

TEST_F(GitHubTest, MergeRefusals) {
  // Method names are matched by exact case, and a bad one is refused before any request goes out.
  EXPECT_EQ(gh->Merge(bg(), 5, "Squash", "").error().message(),
            "unknown merge method \"Squash\" (merge, squash or rebase)");
  EXPECT_TRUE(fake.seen().empty());
  // A 200 alone does not prove a merge: the merged field decides, and GitHub's message explains
  // the refusal.
  fake.On("PUT", "/repos/acme/widgets/pulls/5/merge", 200,
          R"({"merged":false,"message":"Head branch was modified"})");
  EXPECT_EQ(gh->Merge(bg(), 5, "rebase", "").error().message(),
            "GitHub did not merge it: Head branch was modified");
}

// Builds one page of repositories in which the odd numbers are archived, so R001 is archived and
// R000 is not.
std::string repos(int from, int count) {
  std::vector<std::string> items;
  for (int i = from; i < from + count; i++) {
    items.push_back(Sprintf(
        R"({"name":"R%03d","full_name":"acme/R%03d","clone_url":"https://github.com/acme/R%03d.git","archived":%s})",
        i, i, i, i % 2 ? "true" : "false"));
  }
  return "[" + Join(items, ",") + "]";
}

TEST_F(GitHubTest, SiblingReposFallBackToTheUserOn404Only) {
  const std::string tail = "/repos?type=all&per_page=100&page=";
  // No answer is set under /orgs, so that request gets the 404 that starts the fallback. The
  // second page holds only 3 items, which ends the paging.
  fake.On("GET", "/users/acme" + tail + "1", 200, repos(0, 100));
  fake.On("GET", "/users/acme" + tail + "2", 200, repos(100, 3));
  auto got = gh->SiblingRepos(bg());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 103u);
  EXPECT_EQ(fake.asked(),
            (std::vector<std::string>{"GET /orgs/acme" + tail + "1", "GET /users/acme" + tail + "1",
                                      "GET /users/acme" + tail + "2"}));
  EXPECT_EQ((*got)[1].Project, "acme/R001");
  EXPECT_TRUE((*got)[1].Archived);

  // The user listing is still set and would answer, so getting the 403 back proves that the client
  // did not fall back.
  fake.On("GET", "/orgs/acme" + tail + "1", 403, R"({"message":"SAML enforcement"})");
  auto refused = gh->SiblingRepos(bg());
  ASSERT_FALSE(refused);
  EXPECT_EQ(gitrepo::APIErrorStatus(refused.error()), 403);

  // A failed later page drops the whole list.
  fake.On(
      "GET",
      "/user/"
      "repos?affiliation=owner,collaborator,organization_member&sort=updated&per_page=100&page=1",
      200, repos(0, 100));
  // Page 1 is full and page 2 has no answer, so its 404 fails the call. Branches, in contrast,
  // keeps the pages it already has.
  EXPECT_FALSE(gh->MyRepos(bg()));
}

TEST_F(GitHubTest, ReviewRequestedBatchesBySearchLength) {
  std::vector<std::string> projects;
  // The fixed width makes each project add 26 bytes to a query: 6 for " repo:" and 20 for the
  // name.
  for (int i = 0; i < 40; i++) projects.push_back(Sprintf("acme/project-%07d", i));  // 20 bytes
  ASSERT_EQ(projects[0].size(), 20u);
  std::vector<std::string> queries;
  int failOn = 0;
  // The fake calls this on a server thread while holding its mutex, so it must not call the fake's
  // own methods, which lock the same mutex.
  fake.Handle("GET", "/search/issues?per_page=100&q=", [&](const testing::Seen& s) {
    // Decodes the query, with plus signs as spaces, so the length and the " repo:" search below
    // work on the plain text.
    std::string q = *http::Unescape(s.target.substr(s.target.find("&q=") + 3), true);
    queries.push_back(q);
    Answer a;
    // The query has been recorded already, so failOn counts from 1, and 0 lets every batch
    // succeed.
    if (failOn == static_cast<int>(queries.size())) {
      a.status = 403;
      a.body = R"({"message":"API rate limit exceeded"})";
      return a;
    }
    // One hit in the batch's first project, in other letter case, and one of elsewhere.
    std::string first = q.substr(q.find(" repo:") + 6, 20);
    // The hit's number is the count of queries so far, which tells the batches apart in the
    // result. The hit in another repository and the one with an unusable URL must both be dropped.
    a.body = Sprintf(
        R"({"items":[{"number":%d,"repository_url":"https://api.github.com/repos/%s"},{"number":1,"repository_url":"https://api.github.com/repos/other/x"},{"number":2,"repository_url":"nowhere"}]})",
        static_cast<int>(queries.size()), ToUpper(first));
    return a;
  });
  auto [found, err] = gh->ReviewRequested(bg(), projects);
  EXPECT_FALSE(err);
  // The fixed part is 34 bytes, and eight projects add 8 * 26 = 208, giving 242. A ninth would
  // make 268, so 40 projects take five queries.
  ASSERT_EQ(queries.size(), 5u);
  for (const auto& q : queries) {
    EXPECT_TRUE(q.starts_with("is:pr is:open review-requested:@me repo:"));
    EXPECT_EQ(q.size(), 242u);
  }
  EXPECT_EQ(found.size(), 5u);
  // Project 8 opens the second batch, hence the number 2. The key has the caller's spelling
  // although the answer was in upper case.
  EXPECT_EQ(found["acme/project-0000008"], std::vector<int64_t>{2});

  queries.clear();
  failOn = 2;
  auto [partial, failure] = gh->ReviewRequested(bg(), projects);
  ASSERT_TRUE(failure);
  EXPECT_EQ(gitrepo::APIErrorStatus(*failure), 403);
  // The failure ends the search, so the remaining three batches are not sent, and the first
  // batch's hit is still returned.
  EXPECT_EQ(queries.size(), 2u);
  EXPECT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial["acme/project-0000000"], std::vector<int64_t>{1});
}

TEST_F(GitHubTest, SearchUsersEscapesTheQuery) {
  // The ampersand must arrive as %26, or c would become a parameter of its own. The client adds
  // in:login to limit the search to login names.
  fake.On("GET", "/search/users?per_page=10&q=ann+b%26c+in%3Alogin", 200,
          R"({"items":[{"login":"ann"},{"login":"annie"}]})");
  auto users = gh->SearchUsers(bg(), "ann b&c");
  ASSERT_TRUE(users) << users.error().message();
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[1].Name, "annie");
}

// Viewer standing, as one table.
TEST(Viewer, Standing) {
  EXPECT_TRUE(SameLogin("Alice", "alice"));
  EXPECT_TRUE(SameLogin("  alice ", "alice"));
  // Case is folded beyond ASCII too.
  EXPECT_TRUE(SameLogin("ÄRGER", "ärger"));
  // Blank logins match nothing, not even each other, so an unknown viewer is not taken for the
  // author of a pull request without one.
  EXPECT_FALSE(SameLogin(" ", " "));
  EXPECT_FALSE(SameLogin("alice", ""));

  // The last argument has three values: nullopt when the server gave no verdict, otherwise its yes
  // or no.
  auto detail = [](std::string state, std::string author, std::vector<std::string> approvals,
                   std::optional<bool> can) {
    PRDetail d;
    d.pr.State = std::move(state);
    d.pr.Author = std::move(author);
    d.pr.Approvals = std::move(approvals);
    d.CanApprove = can;
    return d;
  };
  // The first row shows that a state other than open is reported before authorship, while an
  // existing approval is still noted. A known login is also held back by a refusal from the
  // server. With a blank login no rule applies and approval stays allowed, even on a closed pull
  // request.
  struct Case {
    PRDetail d;
    std::string login;
    bool can, approved;
    std::string reason;
  } cases[] = {
      {detail("merged", "me", {"me"}, std::nullopt), "me", false, true,
       std::string(kReasonNotOpen)},
      {detail("closed", "x", {}, std::nullopt), "me", false, false, std::string(kReasonNotOpen)},
      {detail("open", "ME", {}, std::nullopt), "me", false, false, std::string(kReasonAuthor)},
      {detail("open", "x", {"Me"}, std::nullopt), " me ", false, true,
       std::string(kReasonApproved)},
      {detail("open", "x", {}, std::nullopt), "me", true, false, ""},
      {detail("open", "x", {}, true), "me", true, false, ""},
      {detail("open", "x", {}, false), "me", false, false, std::string(kReasonServer)},
      {detail("closed", "me", {}, false), "", true, false, ""},
      {detail("open", "", {}, std::nullopt), "me", true, false, ""},
  };
  for (const auto& c : cases) {
    auto v = ViewerOf(c.d, c.login, true);
    EXPECT_EQ(v.CanApprove, c.can) << c.d.pr.State << " " << c.login;
    EXPECT_EQ(v.Approved, c.approved) << c.d.pr.State << " " << c.login;
    EXPECT_EQ(v.Reason, c.reason) << c.d.pr.State << " " << c.login;
    EXPECT_EQ(v.Login, std::string(TrimSpace(c.login)));
    // ViewerOf leaves Self unset, even in the rows where the login is the author.
    EXPECT_FALSE(v.Self);
  }
  // Empty fields are left out of the JSON, but personal and canApprove are written even when false
  // or unchanged by any rule.
  auto anon = json::Marshal(ViewerOf(detail("closed", "x", {}, false), "", false));
  EXPECT_EQ(anon, R"({"personal":false,"canApprove":true})");
}

TEST(Viewer, MarkViewer) {
  std::vector<PR> prs(4);
  prs[0].Author = "me";
  prs[0].Reviewers = {"me"};
  prs[1].Author = "x";
  prs[1].Approvals = {"ME"};
  prs[1].Reviewers = {"me"};
  prs[2].Author = "x";
  prs[2].Reviewers = {"Me"};
  prs[3].Author = "";
  // Flags left over from before let the two calls below show the difference between skipping the
  // list and recomputing it.
  prs[3].Mine = prs[3].ReviewRequested = prs[3].ApprovedByMe = true;  // from an earlier call
  MarkViewer(prs, "   ");
  EXPECT_TRUE(prs[3].Mine) << "a blank login changes nothing";
  MarkViewer(prs, "me");
  // Packs the three flags into one string, a letter when set and a dash when not, so one
  // comparison checks them all.
  auto flags = [](const PR& p) {
    return std::string(p.Mine ? "M" : "-") + (p.ApprovedByMe ? "A" : "-") +
           (p.ReviewRequested ? "R" : "-");
  };
  // The author is also listed as a reviewer here, yet only Mine is set.
  EXPECT_EQ(flags(prs[0]), "M--");
  // Having approved, the viewer no longer counts as asked for a review, although still listed as a
  // reviewer.
  EXPECT_EQ(flags(prs[1]), "-A-");
  EXPECT_EQ(flags(prs[2]), "--R");
  // A real login clears the old flags, and the empty author does not match it.
  EXPECT_EQ(flags(prs[3]), "---");
}

}  // namespace
}  // namespace vl::gitprovider
