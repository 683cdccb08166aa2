// The GitLab client against a loopback fake of GitLab's v4 API.
#include "gitprovider/gitlab.h"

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

// One shared context for the whole test program, built on first use.
const Context& bg() {
  static const Context c = Context::SystemReach();
  return c;
}

// Request bodies are compared as parsed JSON, so spacing in the expected text doesn't matter.
json::Value parsed(std::string_view text) { return json::Parse(text).value(); }

// Gives each test its own fake server and a client made through NewProvider, so the provider
// selection by the name "gitlab" is exercised as well. A route without a scripted answer gets a
// 404, which several tests use on purpose.
class GitLabTest : public ::testing::Test {
 protected:
  // Declared first so that the proxy variables are overridden before the server and client exist;
  // a proxy from the environment could otherwise catch the loopback requests.
  ScopedEnv a_{"HTTP_PROXY", nullptr}, b_{"http_proxy", nullptr};
  std::unique_ptr<FakeREST> fake = testing::FakeGitLab();
  std::unique_ptr<Provider> p;
  // Borrowed from p and valid only until make() runs again, which replaces both.
  gitlab* gl = nullptr;
  // The project path as it travels: one segment.
  const std::string P = "/projects/group%2Fsub%2Fapp";

  // Builds a new client against the same fake server, so scripted answers carry over. The base
  // address gets a trailing slash here, while the personal project further down uses one without.
  void make(Auth auth) {
    gitrepo::Repo r{"r1", "R", false, "", "gitlab", "group/sub/app", fake->Base() + "/", ""};
    auto made = NewProvider(auth, r);
    ASSERT_TRUE(made) << made.error().message();
    p = std::move(*made);
    gl = dynamic_cast<gitlab*>(p.get());
    ASSERT_NE(gl, nullptr);
  }
  void SetUp() override { make(Auth{"u", "glpat-1", false}); }
};

// Checks that each kind of token goes into its own header and that the other header stays empty.
TEST_F(GitLabTest, PrivateTokenOrBearerForOAuth) {
  fake->On("GET", "/user", 200, R"({"username":"ada","name":"Ada L"})");
  auto id = gl->Whoami(bg());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->Login, "ada");
  EXPECT_EQ(id->Name, "Ada L");
  auto seen = fake->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header.Get("PRIVATE-TOKEN"), "glpat-1");
  EXPECT_EQ(seen[0].header.Get("Authorization"), "");

  // A fresh client is needed since init() installs its hook just once. Clear() then forgets the
  // recorded requests but keeps the answers, so /user need not be scripted again.
  make(Auth{"u", "oauth-tok", true});
  fake->Clear();
  ASSERT_TRUE(gl->Whoami(bg()));
  seen = fake->seen();
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer oauth-tok");
  EXPECT_EQ(seen[0].header.Get("PRIVATE-TOKEN"), "");

  // Scripting the same route again replaces its answer. A name without a username must not pass as
  // an identity.
  fake->On("GET", "/user", 200, R"({"name":"nobody"})");
  EXPECT_TRUE(gl->Whoami(bg()).error().Is(gitrepo::ErrNoIdentity()));
}

// The asked state shows up in the requested URL: if the client sent a different one, the fake
// would have no answer and the call would fail.
TEST_F(GitLabTest, StateFilterAndLockedIsOpen) {
  struct Case {
    std::string asked, sent;
  };
  // "Merged" with a capital is sent as "opened", since the match is exact.
  for (const auto& c : std::vector<Case>{{"open", "opened"},
                                         {"", "opened"},
                                         {"opened", "opened"},
                                         {"Merged", "opened"},
                                         {"all", "all"},
                                         {"closed", "closed"},
                                         {"merged", "merged"}}) {
    fake->On(
        "GET", P + "/merge_requests?state=" + c.sent + "&order_by=updated_at&sort=desc&per_page=50",
        200,
        R"([{"iid":4,"title":"T","state":"locked","work_in_progress":true,"author":{"username":"bo"},)"
        R"("source_branch":"f","target_branch":"main","reviewers":[{"username":"r1"},{"username":"r2"}],)"
        R"("description":"  about it  "}])");
    auto got = gl->ListPRs(bg(), c.asked);
    ASSERT_TRUE(got) << c.asked << ": " << got.error().message();
    ASSERT_EQ(got->size(), 1u) << c.asked;
    const PR& pr = (*got)[0];
    // The scripted record is "locked" and carries only work_in_progress, so this and the next line
    // cover the folded state and the second draft flag.
    EXPECT_EQ(pr.State, "open");
    EXPECT_TRUE(pr.Draft);
    EXPECT_EQ(pr.Author, "bo");
    EXPECT_EQ(pr.Base, "main");
    EXPECT_EQ(pr.Head, "f");
    EXPECT_EQ(pr.Reviewers, (std::vector<std::string>{"r1", "r2"}));
    // The list form of the description has its outer spaces removed.
    EXPECT_EQ(pr.Description, "about it");
  }
}

// Covers the draft prefix, reviewers found and not found, and the exact body that is posted.
TEST_F(GitLabTest, CreateWithDraftTitlesAndReviewers) {
  fake->On("GET", "/users?username=amy", 200, R"([{"id":11}])");
  fake->On("GET", "/users?username=ghost", 200, "[]");
  // Two hits for one name: the later check for [11,12] shows that the first one is taken and 99 is
  // ignored.
  fake->On("GET", "/users?username=bob", 200, R"([{"id":12},{"id":99}])");
  fake->On("POST", P + "/merge_requests", 201,
           R"({"iid":7,"title":"x","state":"opened","source_branch":"f","target_branch":"main"})");
  struct Case {
    bool draft;
    std::string title, sent;
  };
  // The prefix counts as present in any letter case and without a space after the colon.
  // "Drafting" lacks the colon and still gets one, and a title that isn't a draft is left alone.
  for (const auto& c : std::vector<Case>{{true, "Fix it", "Draft: Fix it"},
                                         {true, "draft:fix", "draft:fix"},
                                         {true, "Draft: Fix", "Draft: Fix"},
                                         {true, "DRAFT:Fix", "DRAFT:Fix"},
                                         {true, "Drafting", "Draft: Drafting"},
                                         {false, "Fix it", "Fix it"}}) {
    fake->Clear();
    auto pr = gl->CreatePR(bg(), NewPR{"main", "f", c.title, "", c.draft, {}});
    ASSERT_TRUE(pr) << pr.error().message();
    auto seen = fake->seen();
    // Without reviewers there is no lookup, just the POST.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(parsed(seen[0].body),
              parsed(R"({"source_branch":"f","target_branch":"main","title":")" + c.sent +
                     R"(","description":""})"))
        << c.title;
    EXPECT_EQ(pr->Warning, "");
  }

  fake->Clear();
  auto pr = gl->CreatePR(bg(), NewPR{"main", "f", "T", "body", false, {"amy", "ghost", "bob"}});
  ASSERT_TRUE(pr) << pr.error().message();
  EXPECT_EQ(pr->Number, 7);
  EXPECT_EQ(pr->State, "open");
  EXPECT_EQ(pr->Warning, "no GitLab user named ghost, so not added as reviewer");
  auto seen = fake->seen();
  // Three lookups, in the order of the names, and then the POST, which makes the body of interest
  // seen[3].
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].header.Get("PRIVATE-TOKEN"), "glpat-1") << "the lookups are signed in too";
  EXPECT_EQ(parsed(seen[3].body),
            parsed(R"({"source_branch":"f","target_branch":"main",)"
                   R"("title":"T","description":"body","reviewer_ids":[11,12]})"));

  // No reviewer known: no reviewer_ids at all.
  fake->Clear();
  // "ghost" gets an empty list and "nope" has no route and gets a 404, so both ways of not finding
  // a user end in the same warning.
  pr = gl->CreatePR(bg(), NewPR{"main", "f", "T", "", false, {"ghost", "nope"}});
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->Warning, "no GitLab user named ghost, nope, so not added as reviewer");
  EXPECT_FALSE(parsed(fake->seen().back().body).as_object().contains("reviewer_ids"));
}

// Builds n commits in GitLab's order, oldest first: c0 is the oldest and c(n-1) the newest.
std::string glCommits(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    out.push_back(
        Sprintf(R"({"id":"c%d","short_id":"s%d","title":"t%d","author_name":"A"})", i, i, i));
  }
  return "[" + Join(out, ",") + "]";
}

// Runs one comparison with more commits than are kept and a reverse request that fails, then again
// with a working reverse.
TEST_F(GitLabTest, CompareKeepsNewest250AndToleratesAFailingReverse) {
  // The four files are a rename with text, one too large, one collapsed without text and one
  // collapsed with text. Only the two in the middle should be marked as cut off.
  fake->On(
      "GET", P + "/repository/compare?from=main&straight=false&to=feature%2Fa", 200,
      R"({"web_url":"https://gl/compare","commits":)" + glCommits(300) +
          R"(,"diffs":[{"old_path":"a","new_path":"b","renamed_file":true,"diff":"@@ -1 +1 @@\n-x\n+y\n+z\n"},)"
          R"({"new_path":"big","too_large":true},{"new_path":"c1","collapsed":true},)"
          R"({"new_path":"c2","collapsed":true,"diff":"@@ -1 +1 @@\n+q\n"}]})");
  fake->On("GET", P + "/repository/compare?from=feature%2Fa&straight=false&to=main", 500,
           R"({"message":"500 Internal Server Error"})");
  auto c = gl->Compare(bg(), "main", "feature/a");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Ahead, 300);
  // The 500 on the swapped comparison leaves the count unknown but doesn't fail the call.
  EXPECT_EQ(c->Behind, -1);
  EXPECT_TRUE(c->Truncated);
  ASSERT_EQ(c->Commits.size(), 250u);
  EXPECT_EQ(c->Commits.front().SHA, "c299") << "newest first";
  // Of c0 to c299 the newest 250 remain, so the last one kept is c50.
  EXPECT_EQ(c->Commits.back().SHA, "c50");
  EXPECT_EQ(c->URL, "https://gl/compare");
  ASSERT_EQ(c->Files.size(), 4u);
  EXPECT_EQ(c->Files[0].Status, "renamed");
  EXPECT_EQ(c->Files[0].OldPath, "a");
  EXPECT_EQ(c->Files[0].Additions, 2);
  EXPECT_TRUE(c->Files[1].PatchTruncated);
  EXPECT_TRUE(c->Files[2].PatchTruncated);
  EXPECT_FALSE(c->Files[3].PatchTruncated) << "collapsed with text";
  // The rename adds two lines and the collapsed file with text adds one; the only deletion comes
  // from the rename.
  EXPECT_EQ(c->Additions, 3);
  EXPECT_EQ(c->Deletions, 1);

  fake->On("GET", P + "/repository/compare?from=feature%2Fa&straight=false&to=main", 200,
           R"({"commits":)" + glCommits(3) + "}");
  // The same comparison with a working reverse answer of three commits replaces -1 by the real
  // count.
  EXPECT_EQ(gl->Compare(bg(), "main", "feature/a")->Behind, 3);

  fake->Clear();
  EXPECT_TRUE(gl->Compare(bg(), "main", "bad..ref").error().Is(gitrepo::ErrBadRef()));
  // The bad ref is turned down before any request is made.
  EXPECT_TRUE(fake->seen().empty());
}

// Rows with contradicting fields pin down which test wins; the rest show that one field is enough.
TEST_F(GitLabTest, MergeableTableInItsOrder) {
  struct Case {
    std::string fields, want;
  };
  // The first two rows expect a conflict although the other field is positive, and the fourth
  // expects "yes" although the plain status is still "checking". "not_approved" matches none of
  // the lists and gives "no".
  for (const auto& c : std::vector<Case>{
           {R"("has_conflicts":true,"merge_status":"can_be_merged")", "conflict"},
           {R"("detailed_merge_status":"mergeable","merge_status":"cannot_be_merged")", "conflict"},
           {R"("detailed_merge_status":"broken_status")", "conflict"},
           {R"("detailed_merge_status":"mergeable","merge_status":"checking")", "yes"},
           {R"("merge_status":"can_be_merged")", "yes"},
           {R"("detailed_merge_status":"checking")", "unknown"},
           {R"("merge_status":"unchecked")", "unknown"},
           {R"("detailed_merge_status":"not_approved")", "no"},
       }) {
    fake->On("GET", P + "/merge_requests/3", 200, R"({"iid":3,"state":"opened",)" + c.fields + "}");
    // The files must be scripted, because GetPR fails without them. Notes and approvals are not,
    // and their 404 is tolerated.
    fake->On("GET", P + "/merge_requests/3/diffs?per_page=100", 200, "[]");
    auto d = gl->GetPR(bg(), 3);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->Mergeable, c.want) << c.fields;
  }
}

// Follows one merge request through all of its requests, including the fallback to /changes, then
// varies the approvals and the error from /diffs.
TEST_F(GitLabTest, DetailWithChangesFallbackNotesApprovalsAndPipeline) {
  fake->On("GET", P + "/merge_requests/5", 200,
           R"({"iid":5,"title":"T","description":"full body","state":"merged","sha":"abc",)"
           R"("head_pipeline":{"status":"failed","web_url":"https://gl/p/1"}})");
  // An older server: no diffs endpoint.
  fake->On(
      "GET", P + "/merge_requests/5/changes", 200,
      R"({"changes":[{"new_path":"n.txt","new_file":true,"diff":"@@ -0,0 +1 @@\n+a\n"},)"
      R"({"old_path":"d.txt","new_path":"d.txt","deleted_file":true,"diff":"@@ -1 +0,0 @@\n-a\n"}]})");
  fake->On(
      "GET", P + "/merge_requests/5/notes?sort=asc&per_page=100", 200,
      R"([{"author":{"username":"bot"},"body":"added 1 commit","system":true},)"
      R"({"author":{"username":"amy"},"body":"looks good","created_at":"2026-01-02"},)"
      R"({"author":{"username":"bo"},"body":"here","created_at":"2026-01-01","position":{"new_path":"n.txt","new_line":1}}])");
  fake->On("GET", P + "/merge_requests/5/approvals", 200,
           R"({"approved_by":[{"user":{"username":"amy"}}],"user_can_approve":false})");
  auto d = gl->GetPR(bg(), 5);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->pr.State, "merged");
  EXPECT_EQ(d->Body, "full body");
  // The full text goes to Body, and the list description isn't filled for a detail.
  EXPECT_EQ(d->pr.Description, "");
  EXPECT_EQ(d->HeadSHA, "abc");
  ASSERT_EQ(d->Files.size(), 2u);
  EXPECT_EQ(d->Files[0].Status, "added");
  EXPECT_EQ(d->Files[1].Status, "deleted");
  EXPECT_EQ(d->Additions, 1);
  EXPECT_EQ(d->Deletions, 1);
  ASSERT_EQ(d->Comments.size(), 2u) << "the system note is skipped";
  // The comment from January 2 stays ahead of the one from January 1, so the client doesn't sort
  // by date itself.
  EXPECT_EQ(d->Comments[0].Author, "amy") << "GitLab's order is kept";
  EXPECT_EQ(d->Comments[0].Kind, "comment");
  EXPECT_EQ(d->Comments[1].Kind, "inline");
  EXPECT_EQ(d->Comments[1].Path, "n.txt");
  EXPECT_EQ(d->Comments[1].Line, 1);
  EXPECT_EQ(d->pr.Approvals, (std::vector<std::string>{"amy"}));
  // An explicit false must arrive as a set value, unlike the missing key tested below.
  ASSERT_TRUE(d->CanApprove.has_value());
  EXPECT_FALSE(*d->CanApprove);
  ASSERT_EQ(d->Checks.size(), 1u);
  EXPECT_EQ(d->Checks[0].Name, "pipeline");
  EXPECT_EQ(d->Checks[0].State, "failure");
  EXPECT_EQ(d->Checks[0].URL, "https://gl/p/1");

  // Absent user_can_approve stays unknown.
  fake->On("GET", P + "/merge_requests/5/approvals", 200, R"({"approved_by":[]})");
  EXPECT_FALSE(gl->GetPR(bg(), 5)->CanApprove.has_value());

  // Only a 404 on the diffs page falls back; a 403 fails the call.
  fake->On("GET", P + "/merge_requests/5/diffs?per_page=100", 403,
           R"({"message":"403 Forbidden"})");
  // Forgets the earlier requests, which did include /changes, so that the loop below sees only
  // those of the refused call.
  fake->Clear();
  auto refused = gl->GetPR(bg(), 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(gitrepo::APIErrorStatus(refused.error()), 403);
  for (const auto& a : fake->asked()) EXPECT_EQ(a.find("/changes"), std::string::npos) << a;
}

// The last two rows stand for the states without a rule of their own, which count as pending.
TEST_F(GitLabTest, PipelineStates) {
  struct Case {
    std::string status, want;
  };
  for (const auto& c : std::vector<Case>{{"success", "success"},
                                         {"failed", "failure"},
                                         {"canceled", "failure"},
                                         {"skipped", "skipped"},
                                         {"manual", "neutral"},
                                         {"running", "pending"},
                                         {"created", "pending"}}) {
    fake->On("GET", P + "/merge_requests/8", 200,
             R"({"iid":8,"state":"opened","head_pipeline":{"status":")" + c.status + R"("}})");
    fake->On("GET", P + "/merge_requests/8/diffs?per_page=100", 200, "[]");
    auto d = gl->GetPR(bg(), 8);
    ASSERT_TRUE(d) << d.error().message();
    ASSERT_EQ(d->Checks.size(), 1u);
    EXPECT_EQ(d->Checks[0].State, c.want) << c.status;
  }
}

// The refusals come first, so that an empty request log proves nothing was sent for them.
TEST_F(GitLabTest, MergeMethodsAndRebaseRefusedWithoutARequest) {
  auto rebase = gl->Merge(bg(), 2, "rebase", "");
  ASSERT_FALSE(rebase);
  EXPECT_EQ(rebase.error().message(),
            "GitLab sets the rebase/fast-forward behaviour per project, not per merge — choose "
            "merge or squash");
  EXPECT_EQ(gl->Merge(bg(), 2, "octopus", "").error().message(),
            "unknown merge method \"octopus\" (merge, squash or rebase)");
  EXPECT_TRUE(fake->seen().empty());

  fake->On("PUT", P + "/merge_requests/2/merge", 200, "{}");
  // An empty method is accepted and behaves like "merge": the body says squash false and has no
  // message key.
  ASSERT_TRUE(gl->Merge(bg(), 2, "", ""));
  ASSERT_TRUE(gl->Merge(bg(), 2, "squash", "one commit"));
  ASSERT_TRUE(gl->Merge(bg(), 2, "merge", "merged"));
  auto seen = fake->seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(parsed(seen[0].body), parsed(R"({"squash":false})"));
  // The message key changes with the method: squash_commit_message here and merge_commit_message
  // in the next check.
  EXPECT_EQ(parsed(seen[1].body),
            parsed(R"({"squash":true,"squash_commit_message":"one commit"})"));
  EXPECT_EQ(parsed(seen[2].body), parsed(R"({"squash":false,"merge_commit_message":"merged"})"));

  // The server's refusal must reach the caller with its status intact.
  fake->On("PUT", P + "/merge_requests/2/merge", 405, R"({"message":"405 Method Not Allowed"})");
  EXPECT_EQ(gitrepo::APIErrorStatus(gl->Merge(bg(), 2, "merge", "").error()), 405);
}

// Runs the writing calls one after the other and then checks the order and bodies of what arrived.
TEST_F(GitLabTest, ApproveCommentDeclineAndBranch) {
  fake->On("POST", P + "/merge_requests/2/approve", 201, "{}");
  fake->On("POST", P + "/merge_requests/2/notes", 201, "{}");
  fake->On("PUT", P + "/merge_requests/2", 200, "{}");
  fake->On("POST", P + "/repository/branches?branch=feat%2Fx&ref=main", 201,
           R"({"name":"feat/x","commit":{"short_id":"1a2b3c4"}})");
  ASSERT_TRUE(gl->Approve(bg(), 2, ""));
  ASSERT_TRUE(gl->Approve(bg(), 2, "ship it"));
  ASSERT_TRUE(gl->Decline(bg(), 2));
  auto ref = gl->CreateBranch(bg(), "feat/x", "main");
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(ref->Name, "feat/x");
  EXPECT_EQ(ref->SHA, "1a2b3c4");
  // Approving without text makes one request and with text two, approval before comment, so the
  // four calls leave five entries.
  EXPECT_EQ(fake->asked(), (std::vector<std::string>{
                               "POST " + P + "/merge_requests/2/approve",
                               "POST " + P + "/merge_requests/2/approve",
                               "POST " + P + "/merge_requests/2/notes",
                               "PUT " + P + "/merge_requests/2",
                               "POST " + P + "/repository/branches?branch=feat%2Fx&ref=main",
                           }));
  auto seen = fake->seen();
  EXPECT_EQ(parsed(seen[0].body), parsed("{}"));
  EXPECT_EQ(parsed(seen[2].body), parsed(R"({"body":"ship it"})"));
  EXPECT_EQ(parsed(seen[3].body), parsed(R"({"state_event":"close"})"));
  // A space is not allowed in a ref, and the name is refused before it can be escaped into the
  // query.
  EXPECT_TRUE(gl->CreateBranch(bg(), "x y", "main").error().Is(gitrepo::ErrBadRef()));
}

// Makes n projects with numbers padded to three digits, so that sorting by name gives the same
// order as sorting by number.
std::string glProjects(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    out.push_back(
        Sprintf(R"({"path":"%s%03d","path_with_namespace":"g/%s%03d","http_url_to_repo":"u"})",
                prefix, i, prefix, i));
  }
  return "[" + Join(out, ",") + "]";
}

// The first part reads two pages of a nested group; the second follows a personal project through
// the fallback.
TEST_F(GitLabTest, SiblingsOfASubgroupAndOfAUser) {
  std::string tail = "/projects?simple=true&per_page=100&page=";
  // Exactly 100 entries make a full page, which is what leads the client to ask for page 2. The
  // capital B matters for the sort check below.
  fake->On("GET", "/groups/group%2Fsub" + tail + "1", 200, glProjects("B", 100));
  fake->On("GET", "/groups/group%2Fsub" + tail + "2", 200,
           R"([{"path":"a","path_with_namespace":"group/sub/a","archived":true}])");
  auto got = gl->SiblingRepos(bg());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 101u);
  // In plain byte order "B000" would come before "a", so finding "a" first proves that case is
  // ignored.
  EXPECT_EQ((*got)[0].Name, "a") << "sorted without regard to case";
  EXPECT_TRUE((*got)[0].Archived);
  EXPECT_EQ((*got)[0].Project, "group/sub/a");

  // A personal project: the group page answers 404 and the user's projects are listed.
  gitrepo::Repo r{"r2", "R", false, "", "gitlab", "ada/tool", fake->Base(), ""};
  auto made = NewProvider(Auth{"", "t", false}, r);
  ASSERT_TRUE(made);
  // Borrowed from made, which has to outlive its use.
  auto* mine = dynamic_cast<gitlab*>(made->get());
  fake->On("GET", "/users/ada" + tail + "1", 200, glProjects("p", 2));
  fake->Clear();
  got = mine->SiblingRepos(bg());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 2u);
  // No route exists for the group "ada", so it answers 404. The log shows that the group was tried
  // first and the user's projects second.
  EXPECT_EQ(fake->asked(), (std::vector<std::string>{"GET /groups/ada" + tail + "1",
                                                     "GET /users/ada" + tail + "1"}));
}

// Checks the paging of the caller's own repositories and the mapping of user search hits.
TEST_F(GitLabTest, MyReposAndUserSearch) {
  std::string path =
      "/projects?membership=true&simple=true&order_by=last_activity_at&per_page=100&page=";
  fake->On("GET", path + "1", 200, glProjects("m", 100));
  fake->On("GET", path + "2", 500, R"({"message":"boom"})");
  // Unlike Branches(), which keeps what it has when a later page fails, this list is given up as a
  // whole.
  EXPECT_FALSE(gl->MyRepos(bg())) << "a failed page fails the list";
  // An empty second page ends the list, leaving the 100 entries of the first.
  fake->On("GET", path + "2", 200, "[]");
  EXPECT_EQ(gl->MyRepos(bg())->size(), 100u);

  // The space in "ada l" has to arrive as a plus sign, or the route doesn't match.
  fake->On("GET", "/users?active=true&per_page=10&search=ada+l", 200,
           R"([{"username":"ada","name":"Ada L","public_email":"a@x"}])");
  auto users = gl->SearchUsers(bg(), "ada l");
  ASSERT_TRUE(users) << users.error().message();
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].Name, "ada");
  EXPECT_EQ((*users)[0].Display, "Ada L");
  EXPECT_EQ((*users)[0].Email, "a@x");
}

// Makes n branches numbered on from the given start. The day is 1 + i % 28, so b27 falls on
// January 28 and dates repeat every 28 branches, which gives the sort plenty of ties.
std::string glBranches(int from, int n) {
  std::vector<std::string> out;
  for (int i = from; i < from + n; i++) {
    out.push_back(Sprintf(
        R"({"name":"b%d","commit":{"short_id":"s%d","committed_date":"2026-01-%02dT00:00:00Z","title":"t"}})",
        i, i, 1 + i % 28));
  }
  return "[" + Join(out, ",") + "]";
}

TEST_F(GitLabTest, BranchesStopAfterAShortPageAndSortByDate) {
  std::string path = P + "/repository/branches?per_page=100&page=";
  fake->On("GET", path + "1", 200, glBranches(0, 100));
  // One entry short of a full page, so there must be no request for page 3.
  fake->On("GET", path + "2", 200, glBranches(100, 99));
  auto got = gl->Branches(bg());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 199u);
  EXPECT_EQ(fake->seen().size(), 2u);
  EXPECT_EQ((*got)[0].Date, "2026-01-28T00:00:00Z");
  // b27, b55, b83 and others share January 28. The first of them in GitLab's order has to lead,
  // which holds only with a stable sort.
  EXPECT_EQ((*got)[0].Name, "b27") << "equal dates keep GitLab's order";
  EXPECT_EQ((*got)[0].Subject, "t");

  // Ten full pages are the most ever read.
  for (int page = 1; page <= 11; page++) {
    // An eleventh full page is scripted too, so a client that read too far would return 1100
    // branches instead of failing to find the page.
    fake->On("GET", path + std::to_string(page), 200, glBranches(page * 100, 100));
  }
  fake->Clear();
  EXPECT_EQ(gl->Branches(bg())->size(), 1000u);
  EXPECT_EQ(fake->seen().size(), 10u);
}

}  // namespace
}  // namespace vl::gitprovider
