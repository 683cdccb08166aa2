// The Bitbucket Cloud client against a loopback fake of Bitbucket's 2.0 API.
#include "gitprovider/bitbucket.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/strings.h"
#include "base/testing/scoped_env.h"
#include "gitprovider/rest_fake.h"

namespace vl::gitprovider {
namespace {

using testing::FakeREST;
using vl::testing::ScopedEnv;

// One shared context for all the tests. It is static, so the returned reference stays valid
// between calls.
const Context& bg() {
  static const Context c = Context::SystemReach();
  return c;
}

// Request bodies are compared as parsed JSON, so whitespace in the sent text cannot make a check
// fail.
json::Value parsed(std::string_view text) { return json::Parse(text).value(); }

class BitbucketTest : public ::testing::Test {
 protected:
  // The proxy variables are overridden so that requests reach the loopback fake directly. These
  // members come first, so they are built before the fake and the client and destroyed after them.
  ScopedEnv a_{"HTTP_PROXY", nullptr}, b_{"http_proxy", nullptr};
  std::unique_ptr<FakeREST> fake = testing::FakeBitbucket();
  std::unique_ptr<Provider> p;
  // Points into the object that p owns. A call to make replaces that object, so a copy of this
  // pointer kept from before is stale.
  bitbucket* bb = nullptr;
  const std::string R = "/repositories/acme/app";

  // Builds the client through NewProvider, so the choice of provider and the split of "acme/app"
  // into workspace and slug are tested too. A failed ASSERT here leaves only this helper, and the
  // calling test goes on.
  void make(Auth auth) {
    gitrepo::Repo r{"r1", "R", false, "", "bitbucket", "acme/app", fake->Base(), ""};
    auto made = NewProvider(auth, r);
    ASSERT_TRUE(made) << made.error().message();
    p = std::move(*made);
    // The cast gives null if NewProvider picked another kind of client, and the next check reports
    // that before a test uses bb.
    bb = dynamic_cast<bitbucket*>(p.get());
    ASSERT_NE(bb, nullptr);
  }
  // The default client has an email as its user. Tests that need other credentials call make
  // again.
  void SetUp() override { make(Auth{"ada@example.com", "tok", false}); }
};

// An email as the user selects Basic, while a plain name or no name selects Bearer. The hint
// belongs only to the plain name, where a 401 may come from an app password.
TEST_F(BitbucketTest, BasicForAnEmailBearerOtherwiseAndTheAppPasswordHint) {
  const std::string hint =
      "if this is an app password, Bitbucket Cloud stopped accepting those in 2026: use an API "
      "token instead, with your Atlassian email as the username";
  struct Case {
    std::string user, authorization;
    bool hinted;
  };
  for (const auto& c : std::vector<Case>{
           {"ada@example.com", "Basic YWRhQGV4YW1wbGUuY29tOnRvaw==", false},
           {"ada", "Bearer tok", true},
           {"", "Bearer tok", false},
       }) {
    make(Auth{c.user, "tok", false});
    // The fake outlives the rebuilt client, so the requests of the previous case are dropped and
    // seen().at(0) belongs to this one.
    fake->Clear();
    fake->On("GET", "/user", 401, R"({"type":"error","error":{"message":"Unauthorized"}})");
    auto r = bb->Whoami(bg());
    ASSERT_FALSE(r);
    EXPECT_EQ(fake->seen().at(0).header.Get("Authorization"), c.authorization) << c.user;
    // Both sides are booleans, so this checks that the hint is present when expected and also that
    // it is absent otherwise.
    EXPECT_EQ(r.error().message().find(hint) != std::string::npos, c.hinted)
        << c.user << ": " << r.error().message();
  }
  // A second On for the same method and path takes the place of the earlier 401. The client is
  // still the one from the last case, without a user name.
  fake->On("GET", "/user", 200, R"({"display_name":"Ada Lovelace","nickname":""})");
  auto id = bb->Whoami(bg());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->Login, "Ada Lovelace") << "an empty nickname gives the display name";
  fake->On("GET", "/user", 200, "{}");
  // A successful answer that holds no name at all is still an error, the same one callers test for
  // with ErrNoIdentity.
  EXPECT_TRUE(bb->Whoami(bg()).error().Is(gitrepo::ErrNoIdentity()));
}

TEST_F(BitbucketTest, StateListsAndStates) {
  struct Case {
    std::string asked, query;
  };
  const std::string base = R + "/pullrequests?pagelen=50&sort=-updated_on";
  // "closed" has to ask for two Bitbucket states, declined and superseded. An empty or unknown
  // word falls back to open, and the match is case-sensitive, so "Closed" counts as unknown.
  for (const auto& c : std::vector<Case>{
           {"all", "&state=OPEN&state=MERGED&state=DECLINED&state=SUPERSEDED"},
           {"closed", "&state=DECLINED&state=SUPERSEDED"},
           {"merged", "&state=MERGED"},
           {"open", "&state=OPEN"},
           {"", "&state=OPEN"},
           {"Closed", "&state=OPEN"},
       }) {
    // The query is part of the prepared path, so a filter that has not been registered gets no
    // list. The answer itself is the same for every case and mixes states on purpose, because the
    // mapping below does not depend on the filter.
    fake->On("GET", base + c.query, 200,
             R"({"values":[{"id":1,"state":"SUPERSEDED"},{"id":2,"state":"MERGED"},)"
             R"({"id":3,"state":"WEIRD","author":{"display_name":"Bo B","nickname":"bo"},)"
             R"("source":{"branch":{"name":"f"}},"destination":{"branch":{"name":"main"}},)"
             R"("links":{"html":{"href":"https://bb/pr/3"}},"reviewers":[{"display_name":"Amy"}],)"
             R"("description":" text "}]})");
    auto got = bb->ListPRs(bg(), c.asked);
    ASSERT_TRUE(got) << c.asked << ": " << got.error().message();
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0].State, "closed");
    EXPECT_EQ((*got)[1].State, "merged");
    // The state "WEIRD" is not known to the client, and such a pull request is reported as open.
    EXPECT_EQ((*got)[2].State, "open");
    // The nickname wins over the display name when both are there. The reviewer below has just a
    // display name, which is then used.
    EXPECT_EQ((*got)[2].Author, "bo");
    EXPECT_EQ((*got)[2].Head, "f");
    EXPECT_EQ((*got)[2].Base, "main");
    EXPECT_EQ((*got)[2].URL, "https://bb/pr/3");
    EXPECT_EQ((*got)[2].Reviewers, (std::vector<std::string>{"Amy"}));
    EXPECT_EQ((*got)[2].Description, "text");
  }
}

// A changed file and a deleted one. The deleted file has /dev/null as its new side. The renamed
// y.txt of the diffstat is left out, so that a file with counts but no patch can be tested.
const char* kRawDiff =
    "diff --git a/src/a.c b/src/a.c\n"
    "index 1..2 100644\n"
    "--- a/src/a.c\n"
    "+++ b/src/a.c\n"
    "@@ -1,2 +1,2 @@\n"
    " keep\n"
    "-old\n"
    "+new\n"
    "diff --git a/gone.txt b/gone.txt\n"
    "deleted file mode 100644\n"
    "--- a/gone.txt\n"
    "+++ /dev/null\n"
    "@@ -1 +0,0 @@\n"
    "-bye\n";

// GetPR joins five answers: the pull request, its diffstat, the raw diff, the comments and the
// statuses. The diffstat gives the files and line counts, and the raw diff adds the patches.
TEST_F(BitbucketTest, DetailWithDiffstatRawDiffCommentsAndStatuses) {
  const std::string N = R + "/pullrequests/9";
  fake->On(
      "GET", N, 200,
      R"({"id":9,"title":"T","description":"whole body","state":"OPEN",)"
      R"("source":{"branch":{"name":"f"},"commit":{"hash":"abcdef123"}},)"
      R"("participants":[{"user":{"nickname":"amy"},"approved":true},)"
      R"({"user":{"nickname":"cy"},"approved":false},{"user":{"display_name":"Di"},"approved":true}]})");
  // The removed file has no "new" side, so its path must come from "old", and its missing
  // lines_added counts as 0. The totals are 1 + 4 = 5 added and 1 + 1 = 2 removed lines. The
  // "next" link is what marks the detail as truncated.
  fake->On(
      "GET", N + "/diffstat?pagelen=500", 200,
      R"({"values":[{"status":"modified","lines_added":1,"lines_removed":1,"old":{"path":"src/a.c"},"new":{"path":"src/a.c"}},)"
      R"({"status":"removed","lines_removed":1,"old":{"path":"gone.txt"}},)"
      R"({"status":"renamed","lines_added":4,"old":{"path":"x.txt"},"new":{"path":"y.txt"}}],)"
      R"("next":"https://api.bitbucket.org/2.0/next"})");
  fake->On("GET", N + "/diff", 200, kRawDiff);
  // The comments arrive out of date order, with the newest first, so the checks below also prove
  // the sorting: the one from January 2 must come before the one from January 3.
  fake->On(
      "GET", N + "/comments?pagelen=100", 200,
      R"({"values":[{"user":{"nickname":"amy"},"created_on":"2026-01-03","content":{"raw":"late"}},)"
      R"({"user":{"nickname":"bo"},"created_on":"2026-01-01","deleted":true,"content":{"raw":"gone"}},)"
      R"({"user":{"nickname":"cy"},"created_on":"2026-01-02","content":{"raw":"here"},"inline":{"path":"src/a.c","to":2}}]})");
  // The first status has no name, so its key "ci" is shown. A stopped build counts as a failure,
  // and one in progress as pending.
  fake->On(
      "GET", N + "/statuses?pagelen=100", 200,
      R"({"values":[{"key":"ci","state":"SUCCESSFUL","url":"u1"},{"name":"lint","state":"FAILED"},)"
      R"({"name":"stop","state":"STOPPED"},{"name":"run","state":"INPROGRESS"}]})");
  auto d = bb->GetPR(bg(), 9);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Body, "whole body");
  EXPECT_EQ(d->HeadSHA, "abcdef123");
  EXPECT_EQ(d->Mergeable, "unknown");
  EXPECT_EQ(d->pr.Approvals, (std::vector<std::string>{"amy", "Di"}));
  EXPECT_TRUE(d->Truncated) << "the diffstat has another page";
  ASSERT_EQ(d->Files.size(), 3u);
  // The patch starts at the hunk header. The "diff --git", "---" and "+++" lines are left out, and
  // so is the final newline.
  EXPECT_EQ(d->Files[0].Patch, "@@ -1,2 +1,2 @@\n keep\n-old\n+new");
  EXPECT_FALSE(d->Files[0].PatchTruncated);
  EXPECT_EQ(d->Files[1].Status, "deleted");
  EXPECT_EQ(d->Files[1].Path, "gone.txt");
  EXPECT_EQ(d->Files[1].Deletions, 1);
  EXPECT_EQ(d->Files[2].Path, "y.txt");
  EXPECT_EQ(d->Files[2].OldPath, "x.txt");
  EXPECT_TRUE(d->Files[2].PatchTruncated) << "line counts without a patch";
  EXPECT_EQ(d->Files[2].Additions, 4);
  EXPECT_EQ(d->Additions, 5);
  EXPECT_EQ(d->Deletions, 2);
  ASSERT_EQ(d->Comments.size(), 2u) << "the deleted comment is skipped";
  EXPECT_EQ(d->Comments[0].Author, "cy");
  EXPECT_EQ(d->Comments[0].Kind, "inline");
  EXPECT_EQ(d->Comments[0].Path, "src/a.c");
  EXPECT_EQ(d->Comments[0].Line, 2);
  EXPECT_EQ(d->Comments[1].Body, "late");
  std::vector<std::string> checks;
  for (const auto& c : d->Checks) checks.push_back(c.Name + "=" + c.State);
  EXPECT_EQ(checks, (std::vector<std::string>{"ci=success", "lint=failure", "stop=failure",
                                              "run=pending"}));

  // A failed raw diff leaves every counted file without patch, truncated.
  fake->On("GET", N + "/diff", 500, R"({"error":{"message":"boom"}})");
  d = bb->GetPR(bg(), 9);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->Files[0].PatchTruncated);
  // The counts come from the diffstat, so they survive the loss of the raw diff.
  EXPECT_EQ(d->Files[0].Additions, 1);

  // Conflict markers in a patch are the one sign of a conflict.
  fake->On("GET", N + "/diff", 200,
           "diff --git a/src/a.c b/src/a.c\n--- a/src/a.c\n+++ b/src/a.c\n@@ -1 +1,5 @@\n"
           "+<<<<<<< destination:1\n+a\n+=======\n+b\n+>>>>>>> source:2\n");
  // With a "+" in front, the marker is content that the pull request itself adds, such as a
  // document about merging. It counts as a conflict only at the very start of a line.
  EXPECT_EQ(bb->GetPR(bg(), 9)->Mergeable, "unknown") << "markers inside added lines";
  fake->On("GET", N + "/diff", 200,
           "diff --git a/src/a.c b/src/a.c\n--- a/src/a.c\n+++ b/src/a.c\n@@ -1 +1,5 @@\n"
           "<<<<<<< destination:1\n a\n=======\n b\n>>>>>>> source:2\n");
  EXPECT_EQ(bb->GetPR(bg(), 9)->Mergeable, "conflict");
}

// Builds n commits as a comma-separated JSON list. Commit 1 has a hash of 39 zeros and a 1, so its
// short form is "0000000". Inside the raw string, \n stays a JSON escape, which splits the subject
// "m1" from the body.
std::string bbCommits(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    out.push_back(Sprintf(
        R"({"hash":"%040d","message":"m%d\nbody","author":{"raw":"Ada Lovelace <ada@x>"}})", i, i));
  }
  return Join(out, ",");
}

// Ahead and behind come from two commit lists with include and exclude swapped. Each list is read
// as one page of up to 100 commits.
TEST_F(BitbucketTest, CompareAheadTruncatedAndBehindUnknown) {
  // The head comes first and the base second. The slash stays as it is in this path, while the
  // commit queries below carry it as %2F.
  std::string spec = "feature/a..main";
  fake->On(
      "GET", R + "/diffstat/" + spec + "?pagelen=500", 200,
      R"({"values":[{"status":"modified","lines_added":1,"lines_removed":1,"new":{"path":"src/a.c"},"old":{"path":"src/a.c"}}]})");
  fake->On("GET", R + "/diff/" + spec, 200, kRawDiff);
  fake->On("GET", R + "/commits?exclude=main&include=feature%2Fa&pagelen=100", 200,
           R"({"values":[)" + bbCommits(100) + R"(],"next":"https://x/next"})");
  fake->On("GET", R + "/commits?exclude=feature%2Fa&include=main&pagelen=100", 200,
           R"({"values":[)" + bbCommits(100) + R"(],"next":"https://x/next"})");
  auto c = bb->Compare(bg(), "main", "feature/a");
  ASSERT_TRUE(c) << c.error().message();
  // With a further page left, the 100 commits read are still reported as the ahead count, marked
  // as truncated. The behind count has no such mark, so an incomplete list gives -1 for unknown.
  EXPECT_EQ(c->Ahead, 100);
  EXPECT_TRUE(c->Truncated);
  EXPECT_EQ(c->Behind, -1);
  EXPECT_EQ(c->Commits[1].Author, "Ada Lovelace");
  EXPECT_EQ(c->Commits[1].Subject, "m1");
  // The short hash is the first seven characters, the author is the raw text without the address
  // part, and the subject ends at the first line break.
  EXPECT_EQ(c->Commits[1].Short, "0000000");
  EXPECT_EQ(c->Files.at(0).Patch, "@@ -1,2 +1,2 @@\n keep\n-old\n+new");

  fake->On("GET", R + "/commits?exclude=main&include=feature%2Fa&pagelen=100", 200,
           R"({"values":[)" + bbCommits(2) + "]}");
  fake->On("GET", R + "/commits?exclude=feature%2Fa&include=main&pagelen=100", 200,
           R"({"values":[)" + bbCommits(3) + "]}");
  // Both lists are now complete, so the counts are exact: 2 ahead and 3 behind.
  c = bb->Compare(bg(), "main", "feature/a");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Truncated);
  EXPECT_EQ(c->Ahead, 2);
  EXPECT_EQ(c->Behind, 3);

  fake->On("GET", R + "/commits?exclude=feature%2Fa&include=main&pagelen=100", 500, "{}");
  EXPECT_EQ(bb->Compare(bg(), "main", "feature/a")->Behind, -1) << "no error either";
  fake->On("GET", R + "/commits?exclude=main&include=feature%2Fa&pagelen=100", 500, "{}");
  EXPECT_FALSE(bb->Compare(bg(), "main", "feature/a")) << "the ahead list is needed";
}

// The program's method names map to Bitbucket's strategies. An empty method means a merge commit,
// and the message is left out of the body when it is empty.
TEST_F(BitbucketTest, MergeStrategiesAndAnOpenAnswer) {
  const std::string N = R + "/pullrequests/4";
  fake->On("POST", N + "/merge", 200, R"({"state":"MERGED"})");
  ASSERT_TRUE(bb->Merge(bg(), 4, "", ""));
  ASSERT_TRUE(bb->Merge(bg(), 4, "squash", "msg"));
  ASSERT_TRUE(bb->Merge(bg(), 4, "rebase", ""));
  auto seen = fake->seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(parsed(seen[0].body), parsed(R"({"merge_strategy":"merge_commit"})"));
  EXPECT_EQ(parsed(seen[1].body), parsed(R"({"merge_strategy":"squash","message":"msg"})"));
  EXPECT_EQ(parsed(seen[2].body), parsed(R"({"merge_strategy":"rebase_fast_forward"})"));

  // The HTTP status alone does not prove a merge. Here the request succeeds, yet the state in the
  // answer is still OPEN, so Merge must report an error.
  fake->On("POST", N + "/merge", 202, R"({"state":"OPEN"})");
  auto open = bb->Merge(bg(), 4, "merge", "");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "Bitbucket accepted the merge but the pull request is open");
  fake->On("POST", N + "/merge", 200, "{}");
  EXPECT_TRUE(bb->Merge(bg(), 4, "merge", "")) << "no state counts as success";
  fake->Clear();
  // The unknown method is turned down before a request goes out, which the empty list of seen
  // requests proves.
  EXPECT_FALSE(bb->Merge(bg(), 4, "ff", ""));
  EXPECT_TRUE(fake->seen().empty());
}

TEST_F(BitbucketTest, CreateApproveDeclineAndBranches) {
  fake->On(
      "POST", R + "/pullrequests", 201,
      R"({"id":12,"state":"OPEN","source":{"branch":{"name":"f"}},"destination":{"branch":{"name":"main"}}})");
  // The reviewer "amy" is not sent, as the expected body shows. The pull request is created all
  // the same, and the warning tells the user what is left to do.
  auto pr = bb->CreatePR(bg(), NewPR{"main", "f", "T", "", true, {"amy"}});
  ASSERT_TRUE(pr) << pr.error().message();
  EXPECT_EQ(pr->Number, 12);
  EXPECT_EQ(pr->Warning,
            "Bitbucket Cloud reviewers are added by account id — add them on Bitbucket");
  EXPECT_EQ(parsed(fake->seen().back().body),
            parsed(R"({"title":"T","description":"","draft":true,"source":{"branch":{"name":"f"}},)"
                   R"("destination":{"branch":{"name":"main"}}})"));
  EXPECT_EQ(bb->CreatePR(bg(), NewPR{"main", "f", "T", "", false, {}})->Warning, "");

  const std::string N = R + "/pullrequests/12";
  fake->On("POST", N + "/approve", 200, "{}");
  fake->On("POST", N + "/comments", 201, "{}");
  fake->On("POST", N + "/decline", 200, "{}");
  // Clear forgets the recorded requests but keeps the prepared answers, so the three routes above
  // still work.
  fake->Clear();
  ASSERT_TRUE(bb->Approve(bg(), 12, "nice"));
  ASSERT_TRUE(bb->Decline(bg(), 12));
  auto seen = fake->seen();
  // An approval with text takes two requests, the approval without a body and then the comment.
  // The decline is the third.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(parsed(seen[1].body), parsed(R"({"content":{"raw":"nice"}})"));
  EXPECT_EQ(seen[2].target, "/2.0" + N + "/decline");

  fake->On("GET", R + "/refs/branches/release/1.0", 200,
           R"({"name":"release/1.0","target":{"hash":"0123456789abcdef"}})");
  fake->On("POST", R + "/refs/branches", 201, "{}");
  // The start branch is looked up first to get its commit. The full hash goes into the creation
  // request, while the returned ref carries the short form.
  auto ref = bb->CreateBranch(bg(), "hotfix", "release/1.0");
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(ref->SHA, "0123456");
  EXPECT_EQ(parsed(fake->seen().back().body),
            parsed(R"({"name":"hotfix","target":{"hash":"0123456789abcdef"}})"));
  // A tag is not found among the branches, so branching from it fails.
  fake->Clear();
  auto tag = bb->CreateBranch(bg(), "hotfix", "v1.0");
  ASSERT_FALSE(tag);
  EXPECT_TRUE(IsNotFound(tag.error()));
  // The lookup is the single request. The creation route is still prepared, so a wrong second
  // request would show up here.
  EXPECT_EQ(fake->seen().size(), 1u);

  fake->On(
      "GET", R + "/refs/branches?pagelen=100&sort=-target.date", 200,
      R"({"values":[{"name":"main","target":{"hash":"aaaaaaaaaa","date":"d","message":"s\nb"}}]})");
  auto branches = bb->Branches(bg());
  ASSERT_TRUE(branches);
  ASSERT_EQ(branches->size(), 1u);
  EXPECT_EQ((*branches)[0].SHA, "aaaaaaa");
  EXPECT_EQ((*branches)[0].Subject, "s");
}

TEST_F(BitbucketTest, RepositoryPagesFollowNextOnlyUnderTheBase) {
  // Builds one page of n repositories, with a "next" link if one is given. The ssh link comes
  // first and the https link contains a user name, so the client has to choose by link name and
  // strip the user.
  auto repos = [](const std::string& prefix, int n, const std::string& next) {
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) {
      out.push_back(Sprintf(
          R"({"slug":"%s%d","full_name":"acme/%s%d","links":{"clone":[{"name":"ssh","href":"git@x"},{"name":"https","href":"https://ada@bitbucket.org/acme/%s%d.git"}]}})",
          prefix, i, prefix, i, prefix, i));
    }
    std::string page = R"({"values":[)" + Join(out, ",") + "]";
    if (!next.empty()) page += R"(,"next":")" + next + R"(")";
    return page + "}";
  };
  // The first page links to a second one under the API base, and that one links to another host.
  // The client must follow the first link and stop at the other.
  fake->On("GET", "/repositories?role=member&pagelen=100", 200,
           repos("b", 2, fake->Base() + "/repositories?role=member&pagelen=100&page=2"));
  fake->On("GET", "/repositories?role=member&pagelen=100&page=2", 200,
           repos("A", 1, "http://elsewhere.example/2.0/repositories?page=3"));
  auto got = bb->MyRepos(bg());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  // "A0" came on the second page but is listed before "b0", so the sorting covers all the pages
  // together.
  EXPECT_EQ((*got)[0].Name, "A0");
  EXPECT_EQ((*got)[0].CloneURL, "https://bitbucket.org/acme/A0.git");
  EXPECT_EQ((*got)[1].Project, "acme/b0");
  EXPECT_EQ(fake->seen().size(), 2u) << "the other host's page is never asked for";

  // A page on this server but outside the API base is not followed either.
  fake->On("GET", "/repositories/acme?pagelen=100", 200,
           repos("s", 1, fake->Root() + "/other/repositories?page=2"));
  fake->Clear();
  ASSERT_EQ(bb->SiblingRepos(bg())->size(), 1u);
  EXPECT_EQ(fake->seen().size(), 1u);

  // The first page still succeeds here. The list fails as a whole, so a caller never takes two of
  // three repositories for the full set.
  fake->On("GET", "/repositories?role=member&pagelen=100&page=2", 500, "{}");
  EXPECT_FALSE(bb->MyRepos(bg())) << "a failed page fails the list";
}

}  // namespace
}  // namespace vl::gitprovider
