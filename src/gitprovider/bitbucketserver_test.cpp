// The Bitbucket Server client against a loopback fake of a server's REST API 1.0 with its
// branch-utils and build-status APIs.
#include "gitprovider/bitbucketserver.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/strings.h"
#include "base/testing/scoped_env.h"
#include "gitprovider/rest_fake.h"

namespace vl::gitprovider {
namespace {

using testing::Answer;
using testing::FakeREST;
using vl::testing::ScopedEnv;

// One context for the whole run: the function-local static is built on the first call, and the
// returned reference stays valid after it.
const Context& bg() {
  static const Context c = Context::SystemReach();
  return c;
}

// Request bodies are compared as parsed values rather than as text, so spacing in what the client
// writes cannot fail a test.
json::Value parsed(std::string_view text) { return json::Parse(text).value(); }

// Builds a full answer for the fake's Set, which the tests use for the build-status and
// branch-utils APIs. Those paths start at the server root, while the paths given to On are
// relative to the REST base.
Answer jsonAnswer(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers.push_back({"Content-Type", "application/json"});
  return a;
}

class BitbucketServerTest : public ::testing::Test {
 protected:
  // Held for the fixture's lifetime so that a proxy configured in the surrounding environment does
  // not catch the loopback requests. Members are destroyed in reverse order, so the old values
  // return after the provider and the fake are gone.
  ScopedEnv a_{"HTTP_PROXY", nullptr}, b_{"http_proxy", nullptr};
  // Declared before p, so the provider is destroyed first and does not outlive the server it talks
  // to.
  std::unique_ptr<FakeREST> fake = testing::FakeBitbucketServer();
  std::unique_ptr<Provider> p;
  // Borrowed from p and valid until the next make, which replaces the object. It gives access to
  // calls outside the Provider interface, such as KnownLogin, Whoami and Status.
  bitbucketServer* bbs = nullptr;
  // The key is upper case although SetUp passes "proj/app": the client upper-cases it, and the
  // fake matches the path as sent.
  const std::string R = "/projects/PROJ/repos/app";
  // Initialised from R, so it must stay declared after it.
  const std::string P = R + "/pull-requests/5";

  // Goes through NewProvider, so picking this client by its kind string is covered too. A second
  // call starts with no learned login, while the fake keeps its scripted answers. A failed ASSERT
  // here leaves make but does not by itself stop the calling test.
  void make(std::string project, Auth auth = Auth{"dev1", "tok", false}) {
    // The extra slashes after the root make each fixture test depend on the client trimming them;
    // untrimmed, the request paths would not match the scripted ones.
    gitrepo::Repo r{"r1", "R", false, "", "bitbucket-server", project, fake->Root() + "//", ""};
    auto made = NewProvider(auth, r);
    ASSERT_TRUE(made) << made.error().message();
    p = std::move(*made);
    bbs = dynamic_cast<bitbucketServer*>(p.get());
    ASSERT_NE(bbs, nullptr);
  }
  void SetUp() override { make("proj/app"); }
};

// The REST suffix is added unless the address already ends in "/rest/api/1.0" or
// "/rest/api/latest", and the root is the address without it. For example ".../stash///" gives the
// base ".../stash/rest/api/1.0" and the root ".../stash", so a context path survives in both.
TEST(BitbucketServerBase, RestSuffixAndRoot) {
  struct Case {
    std::string given, base, root;
  };
  for (const auto& c : std::vector<Case>{
           {"https://bb.example.com", "https://bb.example.com/rest/api/1.0",
            "https://bb.example.com"},
           {"https://bb.example.com/stash///", "https://bb.example.com/stash/rest/api/1.0",
            "https://bb.example.com/stash"},
           {"https://bb.example.com/rest/api/1.0/", "https://bb.example.com/rest/api/1.0",
            "https://bb.example.com"},
           {"https://bb.example.com/rest/api/latest", "https://bb.example.com/rest/api/latest",
            "https://bb.example.com"},
           {"https://bb.example.com/x/rest/api/latest/", "https://bb.example.com/x/rest/api/latest",
            "https://bb.example.com/x"},
       }) {
    // Built directly, without the fake: the addresses are worked out in the constructor, before a
    // request is made.
    bitbucketServer s(client(c.given, Auth{"", "t", false}, httpClient(false, nullptr)), "p/r");
    EXPECT_EQ(s.httpClientOf().base, c.base) << c.given;
    EXPECT_EQ(s.root(), c.root) << c.given;
  }
  struct Key {
    std::string project, key, slug;
  };
  // The part before the slash is upper-cased unless it starts with "~", where the case is kept as
  // given. Without a slash the whole string is the key and the slug is empty.
  for (const auto& k : std::vector<Key>{{"proj/app", "PROJ", "app"},
                                        {"~dev1/app", "~dev1", "app"},
                                        {"~Dev1/app", "~Dev1", "app"},
                                        {"solo", "SOLO", ""}}) {
    bitbucketServer s(client("https://b", Auth{"", "t", false}, httpClient(false, nullptr)),
                      k.project);
    EXPECT_EQ(s.key(), k.key) << k.project;
    EXPECT_EQ(s.slug(), k.slug) << k.project;
  }
}

// The cutoff lies between 0 and 1. Milliseconds are dropped, not rounded: 999 still falls in
// second 0, and 1767225600123 loses its 123.
TEST(BitbucketServerTime, MillisecondsToRFC3339) {
  EXPECT_EQ(msTime(0), "");
  EXPECT_EQ(msTime(-5), "");
  EXPECT_EQ(msTime(1), "1970-01-01T00:00:00Z");
  EXPECT_EQ(msTime(999), "1970-01-01T00:00:00Z");
  EXPECT_EQ(msTime(1767225600123), "2026-01-01T00:00:00Z");
}

TEST(BitbucketServerDiff, HunksAndPrefixes) {
  // The hunk header copies the spans as given: it says 4 source lines although fewer follow.
  // Segment types match by exact case, so the lower-case "added" is written with a context line's
  // leading space.
  auto u = unifiedFromJSON(
      R"({"diffs":[{"source":{"toString":"a.txt"},"destination":{"toString":"a.txt"},"hunks":[)"
      R"({"sourceLine":10,"sourceSpan":4,"destinationLine":10,"destinationSpan":6,"segments":[)"
      R"({"type":"CONTEXT","lines":[{"line":"ctx"}]},{"type":"REMOVED","lines":[{"line":"old"}]},)"
      R"({"type":"ADDED","lines":[{"line":"new1"},{"line":"new2"}]},{"type":"added","lines":[{"line":"odd"}]}]}]},)"
      R"({"source":{"toString":"gone.txt"},"binary":true,"truncated":true},)"
      R"({"source":{"toString":"skip.txt"},"destination":{"toString":""}}]})");
  EXPECT_EQ(u.patch["a.txt"], "@@ -10,4 +10,6 @@\n ctx\n-old\n+new1\n+new2\n odd\n");
  EXPECT_EQ(u.patch["gone.txt"], "") << "a deleted file is keyed by its source";
  EXPECT_TRUE(u.binary["gone.txt"]);
  EXPECT_TRUE(u.truncated["gone.txt"]);
  // The key falls back to the source when the destination is absent, not when it is present but
  // empty. contains is used because operator[] would insert the key being asked about.
  EXPECT_FALSE(u.patch.contains("skip.txt")) << "an empty destination is skipped";
  EXPECT_FALSE(u.patch.contains(""));
}

TEST_F(BitbucketServerTest, LoginFromAnyAnswerAndWhoami) {
  EXPECT_EQ(bbs->KnownLogin(), "");
  // Puts the header on each later answer, errors included, until NoAlways.
  fake->Always("X-AUSERNAME", "dev1");
  // Whoami first reads the configured repository. Its 404 fails the call, yet the login has been
  // stored from the header by then.
  fake->On("GET", R, 404, "{}");
  EXPECT_FALSE(bbs->Whoami(bg()));
  EXPECT_EQ(bbs->KnownLogin(), "dev1") << "an error answer carries it too";
  fake->On("GET", R, 200, "{}");
  fake->On("GET", "/users/dev1", 200, R"({"name":"dev1","displayName":"Dev One"})");
  auto id = bbs->Whoami(bg());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->Login, "dev1");
  EXPECT_EQ(id->Name, "Dev One");
  // An Auth with a user name goes out as Basic. The sign-in case below leaves the name empty and
  // gets Bearer.
  EXPECT_EQ(fake->seen().back().header.Get("Authorization"), "Basic ZGV2MTp0b2s=");

  // The sign-in placeholder "-/-" asks for one readable repository instead.
  make("-/-", Auth{"", "tok", false});
  // An empty list is enough, because the login comes from the answer's header and not from its
  // body.
  fake->On("GET", "/repos?limit=1", 200, R"({"values":[]})");
  fake->On("GET", "/users/dev1", 500, "{}");
  // Clear forgets the recorded requests but keeps the scripted answers, so the list checked below
  // starts with this Whoami.
  fake->Clear();
  id = bbs->Whoami(bg());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->Login, "dev1");
  EXPECT_EQ(id->Name, "") << "a failed lookup leaves the name out";
  EXPECT_EQ(fake->asked(), (std::vector<std::string>{"GET /repos?limit=1", "GET /users/dev1"}));
  EXPECT_EQ(fake->seen()[0].header.Get("Authorization"), "Bearer tok");

  // Both steps are needed: the header stops, and make drops the login already learned. The
  // repository list still answers 200 and Auth carries the name "dev1", but neither counts as an
  // identity.
  fake->NoAlways();
  make("-/-");
  EXPECT_TRUE(bbs->Whoami(bg()).error().Is(gitrepo::ErrNoIdentity()));
}

TEST_F(BitbucketServerTest, DetailMergesApprovalsAndRewritesTheDiff) {
  // Approval is either the approved flag or the status "APPROVED", so cy, with neither, is just a
  // reviewer. The participant " amy " matches Amy once trimmed and compared without case, and is
  // not added again. Di has no name, so the display name stands in.
  fake->On(
      "GET", P, 200,
      R"({"id":5,"version":3,"title":"T","description":"body","state":"OPEN","createdDate":1000,)"
      R"("fromRef":{"displayId":"f","latestCommit":"abcdef1234"},"toRef":{"displayId":"main"},)"
      R"("author":{"user":{"name":"bo"}},)"
      R"("reviewers":[{"user":{"name":"Amy"},"approved":true},{"user":{"name":"Amy"},"status":"APPROVED"},{"user":{"name":"cy"}}],)"
      R"("participants":[{"user":{"name":" amy "},"approved":true},{"user":{"displayName":"Di"},"status":"APPROVED"}],)"
      R"("links":{"self":[{"href":"https://bb/pr/5"}]}})");
  fake->On(
      "GET", P + "/merge", 200,
      R"({"canMerge":false,"conflicted":false,"vetoes":[{"summaryMessage":"needs 2 approvals"}]})");
  // isLastPage is false, which makes the whole detail Truncated; the client takes this one page
  // and does not ask for a second.
  fake->On("GET", P + "/changes?limit=1000", 200,
           R"({"isLastPage":false,"values":[)"
           R"({"type":"MODIFY","path":{"toString":"a.txt"}},)"
           R"({"type":"MOVE","path":{"toString":"new.txt"},"srcPath":{"toString":"old.txt"}},)"
           R"({"type":"ADD","path":{"toString":"empty.txt"}},)"
           R"({"type":"MODIFY","path":{"toString":"logo.png"}},)"
           R"({"type":"TOUCH","path":{"toString":"t.txt"},"srcPath":{"toString":"t.txt"}}]})");
  // Leaves out new.txt, empty.txt and t.txt, so that the rules for a file without hunk text come
  // into play below.
  fake->On(
      "GET", P + "/diff?contextLines=3", 200,
      R"({"diffs":[{"destination":{"toString":"a.txt"},"hunks":[{"sourceLine":1,"sourceSpan":1,)"
      R"("destinationLine":1,"destinationSpan":2,"segments":[{"type":"CONTEXT","lines":[{"line":"k"}]},)"
      R"({"type":"ADDED","lines":[{"line":"n"}]}]}]},{"destination":{"toString":"logo.png"},"binary":true}]})");
  // Listed out of time order on purpose. The last two entries, a comment action without a comment
  // and a RESCOPED, must not appear in the result.
  fake->On(
      "GET", P + "/activities?limit=200", 200,
      R"({"values":[{"action":"COMMENTED","comment":{"text":"late","author":{"name":"amy"},"createdDate":3000}},)"
      R"({"action":"COMMENTED","comment":{"text":"here","author":{"name":"cy"},"createdDate":2000},"commentAnchor":{"path":"a.txt","line":2}},)"
      R"({"action":"APPROVED","createdDate":2500,"user":{"name":"amy"}},)"
      R"({"action":"REVIEWED","createdDate":2600,"user":{"name":"cy"}},)"
      R"({"action":"COMMENTED","createdDate":100},{"action":"RESCOPED","createdDate":50}]})");
  // The commit in the path is the pull request's fromRef.latestCommit, so the builds can be asked
  // for once the pull request has been read.
  fake->Set(
      "GET", "/rest/build-status/1.0/commits/abcdef1234",
      jsonAnswer(200, R"({"values":[{"key":"ci","state":"SUCCESSFUL","url":"u"},)"
                      R"({"name":"lint","state":"FAILED"},{"name":"run","state":"INPROGRESS"}]})"));
  auto d = bbs->GetPR(bg(), 5);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->pr.State, "open");
  EXPECT_EQ(d->pr.Created, "1970-01-01T00:00:01Z");
  EXPECT_EQ(d->pr.URL, "https://bb/pr/5");
  EXPECT_EQ(d->pr.Reviewers, (std::vector<std::string>{"Amy", "Amy", "cy"}));
  EXPECT_EQ(d->pr.Approvals, (std::vector<std::string>{"Amy", "Amy", "Di"}))
      << "reviewers with repeats, then participants not yet named";
  EXPECT_EQ(d->Mergeable, "no");
  EXPECT_TRUE(d->Truncated);
  ASSERT_EQ(d->Files.size(), 5u);
  EXPECT_EQ(d->Files[0].Patch, "@@ -1,1 +1,2 @@\n k\n+n\n");
  // Counted from the hunk text: "+n" counts, the context line " k" does not.
  EXPECT_EQ(d->Files[0].Additions, 1);
  EXPECT_FALSE(d->Files[0].PatchTruncated);
  EXPECT_EQ(d->Files[1].Status, "renamed");
  EXPECT_EQ(d->Files[1].OldPath, "old.txt");
  EXPECT_FALSE(d->Files[1].PatchTruncated) << "a rename without content change";
  EXPECT_EQ(d->Files[2].Status, "added");
  // A file without hunk text is flagged as cut, unless a move or the binary flag explains the gap,
  // as for new.txt and logo.png.
  EXPECT_TRUE(d->Files[2].PatchTruncated) << "an added empty file";
  EXPECT_TRUE(d->Files[3].Binary);
  EXPECT_FALSE(d->Files[3].PatchTruncated);
  EXPECT_EQ(d->Files[4].Status, "modified");
  // srcPath equals path here, so it is not a rename and no old path is reported.
  EXPECT_EQ(d->Files[4].OldPath, "");
  // Author, kind and state are folded into one string, so a single comparison checks content and
  // order. The expected order is by date: 2000, 2500, 2600, 3000.
  std::vector<std::string> comments;
  for (const auto& c : d->Comments) comments.push_back(c.Author + ":" + c.Kind + ":" + c.State);
  EXPECT_EQ(comments, (std::vector<std::string>{"cy:inline:", "amy:review:approved",
                                                "cy:review:changes_requested", "amy:comment:"}));
  EXPECT_EQ(d->Comments[0].Line, 2);
  std::vector<std::string> checks;
  // "!" marks a merge veto. Vetoes come ahead of the builds, and a build is named by its key or,
  // lacking one, by its name.
  for (const auto& c : d->Checks) checks.push_back(c.Name + "=" + c.State + (c.Veto ? "!" : ""));
  EXPECT_EQ(checks, (std::vector<std::string>{"needs 2 approvals=failure!", "ci=success",
                                              "lint=failure", "run=pending"}));

  auto s = bbs->Status(bg(), 5);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Mergeable, "no");
  // One veto and three builds, the same list GetPR gave.
  EXPECT_EQ(s->Checks.size(), 4u);
  EXPECT_EQ(s->Approvals, d->pr.Approvals);
}

TEST_F(BitbucketServerTest, ExistingPullRequestFromA409) {
  const std::string conflict =
      R"({"errors":[{"exceptionName":"com.atlassian.bitbucket.pull.DuplicatePullRequestException",)"
      R"("message":"Only one pull request may be open for a given source and target branch",)"
      R"("existingPullRequest":{"id":%d,"state":"OPEN","title":"Older","fromRef":{"displayId":"f"},"toRef":{"displayId":"main"}}}]})";
  // A 409 that carries the open pull request counts as success: CreatePR returns number 41 with
  // Existing set.
  fake->On("POST", R + "/pull-requests", 409, Sprintf(conflict, 41));
  // The target branch comes first in NewPR and the source second, so "main" must end up in toRef
  // and "f" in fromRef.
  auto pr = bbs->CreatePR(bg(), NewPR{"main", "f", "T", "d", true, {"amy", "bo"}});
  ASSERT_TRUE(pr) << pr.error().message();
  EXPECT_TRUE(pr->Existing);
  EXPECT_EQ(pr->Number, 41);
  EXPECT_EQ(pr->Title, "Older");
  EXPECT_EQ(
      parsed(fake->seen().back().body),
      parsed(
          R"({"title":"T","description":"d","draft":true,)"
          R"("fromRef":{"id":"refs/heads/f","repository":{"slug":"app","project":{"key":"PROJ"}}},)"
          R"("toRef":{"id":"refs/heads/main","repository":{"slug":"app","project":{"key":"PROJ"}}},)"
          R"("reviewers":[{"user":{"name":"amy"}},{"user":{"name":"bo"}}]})"));

  // An id of 0 names no pull request, so the conflict stays an error and keeps its 409 status.
  fake->On("POST", R + "/pull-requests", 409, Sprintf(conflict, 0));
  auto failed = bbs->CreatePR(bg(), NewPR{"main", "f", "T", "", false, {}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(gitrepo::APIErrorStatus(failed.error()), 409);
  // A pull request that is not a draft omits the field instead of sending false.
  EXPECT_FALSE(parsed(fake->seen().back().body).as_object().contains("draft"));

  fake->On("POST", R + "/pull-requests", 201, R"({"id":42,"state":"OPEN"})");
  pr = bbs->CreatePR(bg(), NewPR{"main", "f", "T", "", false, {}});
  ASSERT_TRUE(pr);
  EXPECT_FALSE(pr->Existing);
  EXPECT_EQ(pr->Number, 42);
}

TEST_F(BitbucketServerTest, ApproveLearnsTheLoginOrFallsBack) {
  // A server that never names the account: one read, then the approve call.
  fake->On("GET", P, 200, R"({"id":5,"version":1})");
  fake->On("POST", P + "/approve", 200, "{}");
  // An empty text means no comment request, as the list of two calls below confirms.
  ASSERT_TRUE(bbs->Approve(bg(), 5, ""));
  EXPECT_EQ(fake->asked(), (std::vector<std::string>{"GET " + P, "POST " + P + "/approve"}));

  // With the login: the participant update; its 409 is the result and no comment goes out.
  fake->Always("X-AUSERNAME", "dev 1");
  // A fresh provider has no login, so Approve must read the pull request first and takes the name
  // from that answer's header. The space in "dev 1" checks that the name is escaped in the path.
  make("proj/app");
  fake->On("PUT", P + "/participants/dev%201", 409,
           R"({"errors":[{"message":"You cannot approve your own pull request"}]})");
  fake->Clear();
  auto refused = bbs->Approve(bg(), 5, "nice");
  ASSERT_FALSE(refused);
  EXPECT_EQ(gitrepo::APIErrorStatus(refused.error()), 409);
  EXPECT_EQ(fake->asked(),
            (std::vector<std::string>{"GET " + P, "PUT " + P + "/participants/dev%201"}));
  EXPECT_EQ(parsed(fake->seen()[1].body), parsed(R"({"status":"APPROVED"})"));

  // Login known already: no read; a 404 on the update falls back to the approve call.
  fake->On("PUT", P + "/participants/dev%201", 404, "{}");
  // The approve answer scripted above still stands. The comment is posted last, after the approval
  // has gone through.
  fake->On("POST", P + "/comments", 201, "{}");
  fake->Clear();
  ASSERT_TRUE(bbs->Approve(bg(), 5, "nice"));
  EXPECT_EQ(fake->asked(),
            (std::vector<std::string>{"PUT " + P + "/participants/dev%201",
                                      "POST " + P + "/approve", "POST " + P + "/comments"}));
  EXPECT_EQ(parsed(fake->seen()[2].body), parsed(R"({"text":"nice"})"));
}

TEST_F(BitbucketServerTest, MergeAndDeclineQuoteTheVersionRead) {
  // Merge and Decline each read the pull request first and put its version in the query; the fake
  // has answers for version 17 only.
  fake->On("GET", P, 200, R"({"id":5,"version":17,"state":"OPEN"})");
  fake->On("POST", P + "/merge?version=17", 200, R"({"id":5,"state":"MERGED"})");
  fake->On("POST", P + "/decline?version=17", 200, R"({"id":5,"state":"DECLINED"})");
  ASSERT_TRUE(bbs->Merge(bg(), 5, "squash", "msg"));
  EXPECT_EQ(parsed(fake->seen().back().body), parsed(R"({"strategyId":"squash","message":"msg"})"));
  // No method means "no-ff", and an empty message is left out of the body instead of being sent as
  // "".
  ASSERT_TRUE(bbs->Merge(bg(), 5, "", ""));
  EXPECT_EQ(parsed(fake->seen().back().body), parsed(R"({"strategyId":"no-ff"})"));
  ASSERT_TRUE(bbs->Merge(bg(), 5, "rebase", ""));
  EXPECT_EQ(parsed(fake->seen().back().body), parsed(R"({"strategyId":"rebase-ff-only"})"));
  ASSERT_TRUE(bbs->Decline(bg(), 5));
  EXPECT_EQ(parsed(fake->seen().back().body), parsed("{}"));
  EXPECT_EQ(fake->asked().back(), "POST " + P + "/decline?version=17");

  // A 200 alone does not count as merged: a state other than merged in the answer is an error,
  // while an answer without a state, tried next, is accepted.
  fake->On("POST", P + "/merge?version=17", 200, R"({"id":5,"state":"OPEN"})");
  EXPECT_EQ(bbs->Merge(bg(), 5, "merge", "").error().message(),
            "Bitbucket accepted the merge but the pull request is open");
  fake->On("POST", P + "/merge?version=17", 200, R"({"id":5})");
  EXPECT_TRUE(bbs->Merge(bg(), 5, "merge", ""));
  // Without a version there is nothing to quote, so a failed read ends Decline after one request
  // and no POST is sent.
  fake->On("GET", P, 404, "{}");
  fake->Clear();
  EXPECT_TRUE(IsNotFound(bbs->Decline(bg(), 5).error()));
  EXPECT_EQ(fake->seen().size(), 1u);
}

TEST_F(BitbucketServerTest, CompareCountsAndFiles) {
  std::vector<std::string> commits;
  // 250 commits fill exactly the one page Compare asks for; with isLastPage false, Ahead is the
  // number read and Truncated is set.
  for (int i = 0; i < 250; i++) {
    commits.push_back(Sprintf(
        R"({"id":"%040d","displayId":"%07d","message":"s%d\nb","authorTimestamp":1000,"author":{"displayName":"Ada"}})",
        i, i, i));
  }
  // a lists the commits in the head that the base lacks and gives Ahead; b swaps the two and gives
  // Behind. The slash in the branch name must be escaped in the query.
  std::string a = "from=feature%2Fa&to=main", b = "from=main&to=feature%2Fa";
  fake->On("GET", R + "/compare/commits?" + a + "&limit=250", 200,
           R"({"isLastPage":false,"values":[)" + Join(commits, ",") + "]}");
  // Two entries with more to come give no exact count, so Behind becomes -1. The same two on a
  // last page, further down, give 2.
  fake->On("GET", R + "/compare/commits?" + b + "&limit=1000", 200,
           R"({"isLastPage":false,"values":[{},{}]})");
  fake->On("GET", R + "/compare/changes?" + a + "&limit=1000", 200,
           R"({"isLastPage":true,"values":[{"type":"DELETE","path":{"toString":"gone"}}]})");
  fake->On(
      "GET", R + "/compare/diff?" + a + "&contextLines=3", 200,
      R"({"diffs":[{"source":{"toString":"gone"},"hunks":[{"sourceLine":1,"sourceSpan":1,)"
      R"("destinationLine":0,"destinationSpan":0,"segments":[{"type":"REMOVED","lines":[{"line":"x"}]}]}]}]})");
  auto c = bbs->Compare(bg(), "main", "feature/a");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Ahead, 250);
  EXPECT_TRUE(c->Truncated);
  EXPECT_EQ(c->Behind, -1) << "more behind than counted";
  EXPECT_EQ(c->Commits[2].Author, "Ada");
  EXPECT_EQ(c->Commits[2].Date, "1970-01-01T00:00:01Z");
  // The message is "s2\nb"; the subject is its first line.
  EXPECT_EQ(c->Commits[2].Subject, "s2");
  ASSERT_EQ(c->Files.size(), 1u);
  EXPECT_EQ(c->Files[0].Status, "deleted");
  EXPECT_EQ(c->Files[0].Deletions, 1);
  EXPECT_EQ(c->Deletions, 1);

  fake->On("GET", R + "/compare/commits?" + b + "&limit=1000", 200,
           R"({"isLastPage":true,"values":[{},{}]})");
  EXPECT_EQ(bbs->Compare(bg(), "main", "feature/a")->Behind, 2);
  fake->Clear();
  // A ref starting with "-" is refused before the network is touched, so the fake sees no request.
  EXPECT_TRUE(bbs->Compare(bg(), "-x", "main").error().Is(gitrepo::ErrBadRef()));
  EXPECT_TRUE(fake->seen().empty());
}

TEST_F(BitbucketServerTest, UsersBranchesAndBranchCreationUnderRoot) {
  // A space in the query becomes "+", unlike the "%20" used in a path. A user without an active
  // field, like ada, is kept; just an explicit false drops one.
  fake->On("GET", "/users?limit=10&filter=ada+l", 200,
           R"({"values":[{"name":"ada","displayName":"Ada L","emailAddress":"a@x"},)"
           R"({"name":"old","active":false},{"name":"on","active":true}]})");
  auto users = bbs->SearchUsers(bg(), "ada l");
  ASSERT_TRUE(users) << users.error().message();
  ASSERT_EQ(users->size(), 2u) << "the inactive user is dropped";
  EXPECT_EQ((*users)[0].Email, "a@x");
  EXPECT_EQ((*users)[1].Name, "on");

  fake->On(
      "GET", R + "/branches?limit=500&orderBy=MODIFICATION", 200,
      R"({"values":[{"id":"refs/heads/main","displayId":"main","latestCommit":"0123456789"}]})");
  auto br = bbs->Branches(bg());
  ASSERT_TRUE(br);
  // Commit ids are cut to seven characters, here and in CreateBranch's answer.
  EXPECT_EQ(br->at(0).SHA, "0123456");

  // branch-utils sits beside the REST API, so the request is built from the root and not from the
  // client's base.
  fake->Set("POST", "/rest/branch-utils/1.0/projects/PROJ/repos/app/branches",
            jsonAnswer(200, R"({"displayId":"hotfix","latestCommit":"fedcba98765"})"));
  auto ref = bbs->CreateBranch(bg(), "hotfix", "main");
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(ref->Name, "hotfix");
  EXPECT_EQ(ref->SHA, "fedcba9");
  // The new name is sent bare, while the starting branch is expanded to its full ref.
  EXPECT_EQ(parsed(fake->seen().back().body),
            parsed(R"({"name":"hotfix","startPoint":"refs/heads/main"})"));
}

TEST_F(BitbucketServerTest, RepositoryPagesAndPersonalProjects) {
  // Makes n repositories numbered upward from from; next is the start the client is told to use
  // for the following page. The ssh clone link comes first and the http one holds credentials, so
  // the client must pick by name and strip them.
  auto page = [](int from, int n, bool last, int next) {
    std::vector<std::string> v;
    for (int i = from; i < from + n; i++) {
      v.push_back(Sprintf(
          R"({"slug":"r%d","project":{"key":"K"},"links":{"clone":[{"name":"ssh","href":"ssh://x"},{"name":"http","href":"https://u:p@bb/scm/k/r%d.git"}]}})",
          i, i));
    }
    return Sprintf(R"({"values":[%s],"isLastPage":%s,"nextPageStart":%d})", Join(v, ","),
                   last ? "true" : "false", next);
  };
  fake->On("GET", "/repos?permission=REPO_READ&limit=100&start=0", 200, page(0, 2, false, 2));
  // Says more pages follow, but names 2, its own start, as the next one. Without a check for
  // progress the client would ask for this page forever.
  fake->On("GET", "/repos?permission=REPO_READ&limit=100&start=2", 200, page(2, 1, false, 2));
  auto mine = bbs->MyRepos(bg());
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(mine->size(), 3u);
  EXPECT_EQ(fake->seen().size(), 2u) << "a start that does not advance ends the list";
  EXPECT_EQ((*mine)[0].CloneURL, "https://bb/scm/k/r0.git");
  EXPECT_EQ((*mine)[0].Project, "K/r0");

  make("~dev1/app");
  // A personal project is listed under its user, with the "~" dropped from the path. The entry has
  // no project, so the key comes from the provider, and the slug keeps its case.
  fake->On("GET", "/users/dev1/repos?limit=100&start=0", 200,
           R"({"values":[{"slug":"Tool","archived":true}],"isLastPage":true})");
  fake->Clear();
  auto sib = bbs->SiblingRepos(bg());
  ASSERT_TRUE(sib) << sib.error().message();
  ASSERT_EQ(sib->size(), 1u);
  EXPECT_EQ((*sib)[0].Project, "~dev1/Tool") << "the provider's key when the value has none";
  EXPECT_TRUE((*sib)[0].Archived);
  EXPECT_EQ(fake->asked(), (std::vector<std::string>{"GET /users/dev1/repos?limit=100&start=0"}));
}

}  // namespace
}  // namespace vl::gitprovider
