// Git workspaces, the writes to local clones and cloning beside a registered clone, through the
// real HTTP server on real repositories, with a loopback fake of GitHub's API and git's own
// smart-HTTP server for the clones.
#include "api/modules/utilities/git/git_workspace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "api/core/gate/gate_test_support.h"
#include "api/core/gate/security.h"
#include "api/modules/utilities/git/git.h"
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
using gitrepo::testing::GitHTTPServer;
using gitrepo::testing::Sh;

// Each test gets its own server, work directory and provider fake. Sign-in is off until a test
// calls SignInOn, so the tests that skip it send requests without credentials, writes included,
// and see no role check.
class GitWorkspaces : public ::testing::Test {
 protected:
  // server_ was already built from mux_ when the members were constructed, so the routes go onto a
  // running server. They must all be registered before the first request is sent.
  void SetUp() override {
    // The resolver knows a single reference, env:SHARED, and fails for others. clock_ is handed in
    // so that the age of cached answers moves only when a test advances it.
    RegisterGitRoutes(mux_, GitDeps{[](std::string_view ref) -> Result<std::string> {
                                      if (ref == "env:SHARED") return std::string("shared-token");
                                      return Fail("no such variable");
                                    },
                                    nullptr, &clock_});
    // A bare remote with main, and a clone of it ("web") under repos/.
    Sh(wd_.path(),
       "mkdir -p repos config && git init -q --bare -b main remote.git && git clone -q "
       "remote.git seed 2>/dev/null && cd seed && echo one > file && git add file && git "
       "commit -qm one && git push -q origin main && cd .. && git clone -q remote.git repos/web");
    // The document stores this path as it is, and later checks compare replies with the same
    // string.
    web_ = wd_.File("repos/web");
    // "web" has a clone on disk, while "api" is registered without a path. The tests need that
    // second record for the "no local clone" refusal and for the clone that fills in a missing
    // path.
    SetRepos(
        R"([{"id":"web","name":"Web","path":")" + web_ +
        R"(","provider":"github","project":"acme/web","apiBase":")" + fake_.Base() +
        R"(","tokenRef":"env:SHARED"},{"id":"api","name":"API","provider":"github","project":"acme/api","apiBase":")" +
        fake_.Base() + R"(","tokenRef":"env:SHARED"}])");
    // The login depends on the token sent, so tests can add different personal accounts on one
    // host. An unknown or missing token gets 401, as a real provider would answer.
    fake_.Handle("GET", "/user", [](const gitprovider::testing::Seen& s) {
      Answer a;
      std::string auth = s.header.Get("Authorization");
      if (auth == "Bearer shared-token") {
        a.body = R"({"login":"me"})";
      } else if (auth == "Bearer ann-token") {
        a.body = R"({"login":"ann-gh"})";
      } else if (auth == "Bearer bob-token") {
        a.body = R"({"login":"bob-gh"})";
      } else {
        a.status = 401;
        a.body = R"({"message":"Bad credentials"})";
      }
      return a;
    });
    // The fake's own address serves as the account host, so a personal token added under it
    // applies to the registered repositories.
    host_ = fake_.Addr();
  }

  // A fatal assertion returns only from this helper. The test is marked as failed, but its next
  // line still runs.
  void SetRepos(const std::string& doc) {
    ASSERT_TRUE(WriteFile(wd_.File("config/git-repos.json"), doc));
  }
  // A file that is missing or cannot be read comes back as "", the same as an empty one. Tests
  // that care about existence ask FileExists instead.
  std::string Doc(const std::string& name) {
    auto doc = ReadFile(wd_.File("config/" + name));
    return doc ? *doc : "";
  }

  // People by session cookie (ann operator, dan deployer, ada and bob admin), "robot" an admin
  // API token.
  void SignInOn() {
    // The gate is installed only once its token store and session store are set. Sessions are
    // created directly in the store, which skips any sign-in route.
    auto sec = std::make_shared<api::core::Security>();
    auto tokens = auth::LoadTokenStore(wd_.File("config/tokens.json"));
    ASSERT_TRUE(tokens);
    sec->Tokens = *tokens;
    sec->Sessions = std::make_shared<auth::SessionStore>(1h, 1h);
    sec->Enabled = true;
    api::core::InitSecurity(sec);
    // One person per role that matters here, plus a second admin. Two admins are needed to show
    // that personal logins on one host do not share a cached sibling list.
    for (auto [name, role] :
         {std::pair{"ann", auth::Role::kOperator}, std::pair{"dan", auth::Role::kDeployer},
          std::pair{"ada", auth::Role::kAdmin}, std::pair{"bob", auth::Role::kAdmin}}) {
      auto s = sec->Sessions->Create(name, role, {}, {});
      ASSERT_TRUE(s);
      cookies_[name] = "vl_session=" + s->Token;
    }
    auto t = sec->Tokens->Create("robot", auth::Role::kAdmin, {}, Duration::zero());
    ASSERT_TRUE(t);
    // Kept because As sends the secret itself as the bearer token.
    robot_ = t->secret;
  }

  // Picks the credential by name: "robot" sends the bearer token, a name in cookies_ sends its
  // session cookie, and others go without either. A misspelt name is therefore sent anonymously
  // rather than failing here.
  JSONReply As(const std::string& who, std::string method, std::string target,
               std::string body = "") {
    auto req =
        BearerRequest(method, server_.URL(target), std::move(body), who == "robot" ? robot_ : "");
    // The contains check comes first because operator[] would insert an empty entry for an unknown
    // name and a blank Cookie header would be sent.
    if (cookies_.contains(who)) req.header.Set("Cookie", cookies_[who]);
    return CallJSON(req);
  }
  JSONReply Call(std::string method, std::string target, std::string body = "") {
    return As("", std::move(method), std::move(target), std::move(body));
  }
  // The arguments are pasted into the JSON unescaped, so id and name must not hold quotes or
  // backslashes, and repos must already be a JSON array. An empty id asks the server to make one
  // from the name.
  JSONReply Save(const std::string& id, const std::string& name, const std::string& repos) {
    return Call(
        "POST", "/api/git/workspaces",
        R"({"workspace":{"id":")" + id + R"(","name":")" + name + R"(","repos":)" + repos + "}}");
  }
  // Matches the action exactly and keeps the order of the captured entries, since tests index into
  // the result.
  std::vector<std::string> Details(std::string_view action) {
    std::vector<std::string> out;
    for (const auto& e : audit_.Take()) {
      if (e.Action == action) out.push_back(e.Detail);
    }
    return out;
  }

  FakeClock clock_{Time(std::chrono::seconds(1798000000))};
  GateScope gate_;
  vl::testing::WorkDir wd_{"vl-gitws"};
  AuditCapture audit_;
  FakeGitHub fake_;
  http::ServeMux mux_;
  // Declared after mux_, wd_ and fake_ on purpose: members are destroyed in reverse order, so the
  // server goes away before the things its handlers use.
  LiveServer server_{mux_.AsHandler()};
  std::string web_;
  std::string host_;
  std::map<std::string, std::string> cookies_;
  std::string robot_;
};

// ---- Workspaces ---------------------------------------------------------------------------------

TEST(GitWorkspaceIDs, FromNames) {
  std::vector<gitWorkspace> none;
  // Both the plain id and its first numbered variant are taken, so the search has to go on to 3.
  std::vector<gitWorkspace> taken{{"team-alpha", "x", {}}, {"team-alpha-2", "x", {}}};
  // The name is lower-cased, the space becomes a dash, and the "!" leaves no dash at the end.
  EXPECT_EQ(gitWorkspaceID("Team Alpha!", none), "team-alpha");
  EXPECT_EQ(gitWorkspaceID("Team Alpha!", taken), "team-alpha-3");
  EXPECT_EQ(gitWorkspaceID("!!!", none), "workspace");
  // A leading underscore is not trimmed here, and an id may not start with one, so the fallback is
  // used. gitUniqueID differs: it strips the underscore and keeps the rest.
  EXPECT_EQ(gitWorkspaceID("_under", none), "workspace");
  // Dots are dropped at both ends but kept inside.
  EXPECT_EQ(gitWorkspaceID("..Ops.Team..", none), "ops.team");
  // 60 characters are still accepted as a source for an id, but the result is cut to 56.
  EXPECT_EQ(gitWorkspaceID(std::string(60, 'a'), none), std::string(56, 'a'));
  // Longer than an id may be at all: the fixed fallback.
  EXPECT_EQ(gitWorkspaceID(std::string(70, 'a'), none), "workspace");
}

TEST_F(GitWorkspaces, SaveMakesIDsKeepsRegisteredReposAndReplaces) {
  // The repeated "web" collapses to one and the unregistered "ghost" is dropped without an error.
  // What remains keeps the order it was sent in.
  auto first = Save("", "Team Alpha!", R"(["web","web","ghost","api"])");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json::GetString(first.json.at("workspace"), "id"), "team-alpha");
  EXPECT_EQ(json::Write(first.json.at("workspace").at("repos")), R"(["web","api"])");
  EXPECT_FALSE(first.json.at("updated").as_bool());
  // Without an id, a save creates a workspace even when the name is already in use. The name is no
  // key, so the new one gets the suffix -2.
  auto second = Save("", "Team Alpha!", R"(["web"])");
  EXPECT_EQ(json::GetString(second.json.at("workspace"), "id"), "team-alpha-2");
  auto bang = Save("", "!!!", R"(["api"])");
  EXPECT_EQ(json::GetString(bang.json.at("workspace"), "id"), "workspace");

  // An id that exists replaces that workspace, name included, and the id stays the same under its
  // new name.
  auto replaced = Save("team-alpha", "Alpha", R"(["api"])");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_TRUE(replaced.json.at("updated").as_bool());
  // An id that is valid but not yet known is taken as given. "updated" is what tells the caller
  // whether something was replaced.
  auto chosen = Save("mine", "Mine", R"(["web"])");
  EXPECT_EQ(json::GetString(chosen.json.at("workspace"), "id"), "mine");
  EXPECT_FALSE(chosen.json.at("updated").as_bool());

  // Sorted by name without case, two-space indented, final newline.
  std::string doc = Doc("git-workspaces.json");
  EXPECT_TRUE(doc.ends_with("]\n"));
  EXPECT_NE(doc.find("\n  {\n    \"id\": \"workspace\""), std::string::npos) << doc;
  auto list = Call("GET", "/api/git/workspaces");
  std::vector<std::string> names;
  for (const auto& w : list.json.at("workspaces").as_array()) {
    names.push_back(json::GetString(w, "name"));
  }
  // Five saves leave four workspaces, because one replaced team-alpha. "Team Alpha!" in this list
  // is team-alpha-2.
  EXPECT_EQ(names, (std::vector<std::string>{"!!!", "Alpha", "Mine", "Team Alpha!"}));
  EXPECT_EQ(Details("git.workspace.save").back(), "\"Mine\" with 1 repositories");
}

TEST_F(GitWorkspaces, SaveRefusals) {
  // Each "é" takes two bytes in UTF-8, so the 60-character name is 120 bytes long. It must pass,
  // which shows the limit counts characters and not bytes.
  std::string two_byte60, two_byte61;
  for (int i = 0; i < 60; i++) two_byte60 += "é";
  two_byte61 = two_byte60 + "é";
  // A name of spaces counts as no name. A supplied id is refused rather than tidied up as a name
  // would be. A list holding only unregistered ids ends up empty and gets the same error as [].
  struct Case {
    std::string id, name, repos;
    int status;
    std::string error;
  } cases[] = {
      {"", two_byte60, R"(["web"])", 200, ""},
      {"", two_byte61, R"(["web"])", 400, "give the workspace a name of up to 60 characters"},
      {"", "   ", R"(["web"])", 400, "give the workspace a name of up to 60 characters"},
      {"Bad ID", "x", R"(["web"])", 400, "not a workspace id"},
      {"_x", "x", R"(["web"])", 400, "not a workspace id"},
      {"", "x", R"(["ghost","nope"])", 400, "tick at least one registered repository"},
      {"", "x", "[]", 400, "tick at least one registered repository"},
  };
  for (const auto& c : cases) {
    auto r = Save(c.id, c.name, c.repos);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    // The accepted row has no error text to compare, so only its status is checked.
    if (c.status != 200) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(Call("PUT", "/api/git/workspaces").header.Get("Allow"), "GET, POST, DELETE");
}

// A deployer may not change workspaces, while an operator may still read them.
TEST_F(GitWorkspaces, WritesNeedAdmin) {
  SignInOn();
  auto saved =
      As("dan", "POST", "/api/git/workspaces", R"({"workspace":{"name":"x","repos":["web"]}})");
  EXPECT_EQ(saved.status, 403);
  // Workspace "x" does not exist, yet the answer is 403 and not 404: the role is checked before
  // the lookup.
  EXPECT_EQ(As("dan", "DELETE", "/api/git/workspaces", R"({"id":"x"})").status, 403);
  EXPECT_EQ(As("ann", "GET", "/api/git/workspaces").status, 200);
  // No document was created, so the refused save stopped before writing.
  EXPECT_FALSE(FileExists(wd_.File("config/git-workspaces.json")));
}

TEST_F(GitWorkspaces, DeleteAndRepositoryRemoval) {
  // "solo" holds just the repository that is removed later, "both" also holds one that stays.
  // Together they cover a list that becomes empty and one that shrinks.
  ASSERT_EQ(Save("solo", "Solo", R"(["api"])").status, 200);
  ASSERT_EQ(Save("both", "Both", R"(["web","api"])").status, 200);
  auto missing = Call("DELETE", "/api/git/workspaces", R"({"id":"nope"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error(), "no workspace \"nope\"");

  // Removing a repository takes it out of every workspace, leaving "solo" empty.
  ASSERT_EQ(Call("DELETE", "/api/git/repos", R"({"id":"api"})").status, 200);
  auto list = Call("GET", "/api/git/workspaces");
  std::map<std::string, std::string> repos;
  for (const auto& w : list.json.at("workspaces").as_array()) {
    repos[json::GetString(w, "id")] = json::Write(w.at("repos"));
  }
  // A removal may leave a workspace empty although a save with an empty list is refused. Code that
  // reads workspaces must cope with an empty list.
  EXPECT_EQ(repos["solo"], "[]");
  EXPECT_EQ(repos["both"], R"(["web"])");

  auto gone = Call("DELETE", "/api/git/workspaces", R"({"id":"solo"})");
  ASSERT_EQ(gone.status, 200);
  EXPECT_EQ(gone.str("deleted"), "solo");
  EXPECT_EQ(Details("git.workspace.delete"),
            std::vector<std::string>{"removed; its repositories stay registered"});
}

TEST_F(GitWorkspaces, UnreadableDocumentIsNeverWrittenOver) {
  const std::string broken = "[{\"id\": \"kept\", oops";
  ASSERT_TRUE(WriteFile(wd_.File("config/git-workspaces.json"), broken));
  // Reading treats the broken document as an empty list. That is why writes need their own check:
  // saving on top of that empty list would erase "kept".
  EXPECT_EQ(Call("GET", "/api/git/workspaces").json.at("workspaces").as_array().size(), 0u);
  // Save and delete both refuse with 422. The delete does not answer 404, which would wrongly say
  // that "kept" is gone.
  for (auto r :
       {Save("", "New", R"(["web"])"), Call("DELETE", "/api/git/workspaces", R"({"id":"kept"})")}) {
    EXPECT_EQ(r.status, 422);
    EXPECT_TRUE(
        r.error().starts_with("git-workspaces.json could not be read, so it is not changed: "))
        << r.error();
  }
  // A repository delete skips the clean-up instead.
  ASSERT_EQ(Call("DELETE", "/api/git/repos", R"({"id":"api"})").status, 200);
  // Compared as a whole string, so even a reformatting of the broken text would fail the test.
  EXPECT_EQ(Doc("git-workspaces.json"), broken);
}

TEST_F(GitWorkspaces, AddOneRepository) {
  // Builds r0 to r499, exactly the limit. The file is written directly because a save would drop
  // these unregistered ids.
  std::string repos = "[";
  for (int i = 0; i < 500; i++) repos += (i ? ",\"r" : "\"r") + std::to_string(i) + "\"";
  repos += "]";
  ASSERT_TRUE(WriteFile(wd_.File("config/git-workspaces.json"),
                        R"([{"id":"full","name":"Full","repos":)" + repos +
                            R"(},{"id":"team","name":"Team","repos":["web"]}])"));
  std::string before = Doc("git-workspaces.json");
  auto r = http::NewRequest("POST", "/api/git/clone");
  // The functions are called directly and not through a route, so the test takes the lock on the
  // git documents itself and holds it until it ends.
  std::lock_guard lock(gitReposMu());
  EXPECT_TRUE(gitAddToWorkspace(*r, "team", "web"));
  EXPECT_EQ(Doc("git-workspaces.json"), before) << "already there: nothing written";
  // "web" is not among r0 to r499, so this would be entry 501 and is refused.
  auto full = gitAddToWorkspace(*r, "full", "web");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "the workspace already has 500 repositories");
  // Ids are matched with case: "Team" is this workspace's name, its id is "team".
  auto none = gitAddToWorkspace(*r, "Team", "web");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no workspace \"Team\"");
  ASSERT_TRUE(gitAddToWorkspace(*r, "team", "api"));
  auto list = loadGitWorkspaces(*r);
  ASSERT_EQ(list.size(), 2u);
  // The new id is appended after the existing one, and "team" keeps its place behind "full" in the
  // document.
  EXPECT_EQ(list[1].Repos, (std::vector<std::string>{"web", "api"}));
}

// ---- Checkout and push on real clones
// -------------------------------------------------------------

TEST_F(GitWorkspaces, CheckoutCases) {
  // Confirmation comes before the repository is looked up.
  auto unconfirmed = Call("POST", "/api/git/checkout", R"({"repo":"nope","branch":"main"})");
  EXPECT_EQ(unconfirmed.status, 400);
  EXPECT_EQ(unconfirmed.error(),
            "this switches the clone's checked-out branch; send confirm:true to go ahead");
  // "api" is registered but has no path, which is a conflict with its state (409) and not an
  // unknown repository.
  EXPECT_EQ(
      Call("POST", "/api/git/checkout", R"({"repo":"api","branch":"main","confirm":true})").status,
      409);  // no local clone

  // The spaces around the branch name are trimmed. Being on the branch already counts as success,
  // with "already" set, so a repeated request does no harm.
  auto already =
      Call("POST", "/api/git/checkout", R"({"repo":"web","branch":" main ","confirm":true})");
  ASSERT_EQ(already.status, 200) << already.body;
  EXPECT_TRUE(already.json.at("already").as_bool());

  // A branch that exists only on the remote, and is not even fetched yet.
  Sh(wd_.File("seed"),
     "git checkout -qb feature && echo f > f && git add f && git commit -qm f "
     "&& git push -q origin feature");
  // The clone was made before "feature" was pushed, so it has no trace of the branch. The handler
  // has to fetch and then create a local branch, and it reports both steps.
  auto created =
      Call("POST", "/api/git/checkout", R"({"repo":"web","branch":"feature","confirm":true})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_TRUE(created.json.at("created").as_bool());
  EXPECT_TRUE(created.json.at("fetched").as_bool());
  EXPECT_EQ(created.str("from"), "main");

  // The clone is on "feature" now. Changing a tracked file makes the tree dirty, so the way back
  // to main has to be refused.
  Sh(web_, "echo changed > file");
  auto dirty =
      Call("POST", "/api/git/checkout", R"({"repo":"web","branch":"main","confirm":true})");
  EXPECT_EQ(dirty.status, 409);
  EXPECT_EQ(dirty.error(),
            "1 uncommitted change(s) — commit or stash them before switching; nothing was changed");
  // Git would read a name with a leading dash as an option. The tree is still dirty here, yet the
  // answer is 400 and not 409, so the name is checked before the state of the clone.
  auto bad = Call("POST", "/api/git/checkout", R"({"repo":"web","branch":"-x","confirm":true})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "not a valid branch, tag or commit name");

  auto details = Details("git.checkout");
  // Only the first three entries are pinned, so the test does not depend on whether the invalid
  // name is recorded too.
  ASSERT_GE(details.size(), 3u);
  EXPECT_EQ(details[0], "to main (already on it)");
  EXPECT_EQ(details[1], "to feature from main, new local branch tracking the remote's");
  // A refused switch is audited as well, with its target followed by the reason.
  EXPECT_TRUE(details[2].starts_with("to main; 1 uncommitted change(s)")) << details[2];
}

TEST_F(GitWorkspaces, PushCases) {
  SignInOn();
  // An operator's role is too low to push; the deployer's is enough.
  auto op = As("ann", "POST", "/api/git/push", R"({"repo":"web","confirm":true})");
  EXPECT_EQ(op.status, 403);

  // Having nothing to push is a success with a count of 0, not an error.
  auto nothing = As("dan", "POST", "/api/git/push", R"({"repo":"web","confirm":true})");
  ASSERT_EQ(nothing.status, 200) << nothing.body;
  EXPECT_EQ(nothing.json.at("commits").as_int64(), 0);

  Sh(web_, "echo two >> file && git commit -qam two");
  auto pushed = As("dan", "POST", "/api/git/push", R"({"repo":"web","confirm":true})");
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  EXPECT_EQ(pushed.json.at("commits").as_int64(), 1);
  // Read from the bare remote itself, so the count in the reply is not the only evidence that the
  // commit arrived.
  EXPECT_EQ(Sh(wd_.File("remote.git"), "git log -1 --format=%s main"), "two\n");

  // Someone else pushed first.
  Sh(wd_.File("seed"), "git pull -q && echo three >> file && git commit -qam three && git push -q");
  // The commit touches a different file from "three", so the contents do not clash. The push is
  // refused purely because the clone lacks a commit the remote has.
  Sh(web_, "echo mine > other && git add other && git commit -qm mine");
  auto rejected = As("dan", "POST", "/api/git/push", R"({"repo":"web","confirm":true})");
  EXPECT_EQ(rejected.status, 409);
  EXPECT_EQ(rejected.error(),
            "origin/main has commits this clone does not — pull first; nothing was pushed");

  auto details = Details("git.push");
  // Four requests leave three entries: the operator's 403 adds none under this action, while the
  // rejected push does.
  ASSERT_EQ(details.size(), 3u);
  EXPECT_EQ(details[0], "main → origin/main: 0 commit(s)");
  EXPECT_EQ(details[1], "main → origin/main: 1 commit(s)");
  EXPECT_TRUE(details[2].starts_with("; origin/main has commits")) << details[2];
}

TEST_F(GitWorkspaces, PushGoesOnAfterTheCallerLeaves) {
  // The remote takes its time to accept; the caller gives up long before.
  Sh(wd_.File("remote.git"),
     "printf '#!/bin/sh\\nsleep 2\\n' > hooks/pre-receive && chmod +x hooks/pre-receive");
  Sh(web_, "echo late >> file && git commit -qam late");
  // The client gives up after 300 ms while the hook holds the push for 2 s, so the connection is
  // gone well before git finishes.
  auto req = BearerRequest("POST", server_.URL("/api/git/push"), R"({"repo":"web","confirm":true})",
                           "", 300ms);
  // No reply is expected here, because the client's timeout ends the call first.
  EXPECT_FALSE(http::Do(req));
  std::vector<std::string> details;
  // Polls up to 300 times at 100 ms, about 30 s, for the audit entry. It is the only sign of
  // completion the test can see, since the caller got no reply.
  for (int i = 0; i < 300 && details.empty(); i++) {
    std::this_thread::sleep_for(100ms);
    details = Details("git.push");
  }
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0], "main → origin/main: 1 commit(s)");
  EXPECT_EQ(Sh(wd_.File("remote.git"), "git log -1 --format=%s main"), "late\n");
}

// ---- Siblings and clone
// -----------------------------------------------------------------------------

TEST(GitCloneIDs, UniqueIDAlwaysValid) {
  // "repo" is taken on purpose. It is also the fallback for names that leave nothing usable, so
  // "_" and "..." must move on to repo-2.
  std::vector<gitrepo::Repo> records{{.ID = "repo"}, {.ID = "tools"}};
  // Leading underscores are stripped, since an id may not start with one, but trailing ones stay:
  // "__init__" becomes "init__". The check for taken ids comes after that, so "_tools" turns into
  // "tools" and then "tools-2".
  struct Case {
    std::string name, id;
  } cases[] = {
      {"Repo", "repo-2"},   {"_tools", "tools-2"},  {"_", "repo-2"},    {"...", "repo-2"},
      {"My App", "my-app"}, {"__init__", "init__"}, {"x.y_z", "x.y_z"},
  };
  for (const auto& c : cases) {
    auto id = gitUniqueID(c.name, records);
    EXPECT_EQ(id, c.id) << c.name;
    // Puts the id into an otherwise valid record, so a failure of Validate can only come from the
    // id.
    gitrepo::Repo r{.ID = id, .Name = "n", .Path = "/x"};
    EXPECT_TRUE(r.Validate()) << id;
  }
  // An overlong name is cut to 56 characters here, whereas gitWorkspaceID gives up on 70 and uses
  // its fallback.
  EXPECT_EQ(gitUniqueID(std::string(80, 'a'), {}), std::string(56, 'a'));
}

TEST(GitCloneIDs, CloneAddressCheck) {
  // The API's port plays no part in the comparison: clone addresses with no port or with 9000 pass
  // beside an API on 8443. The host is compared without case.
  gitrepo::Repo https{
      .Provider = "github", .Project = "a/b", .APIBase = "https://git.example.com:8443/api/v3"};
  // Plain http is accepted only where the API base itself is http, as the token already travels
  // unencrypted to that server.
  gitrepo::Repo plain{.Provider = "github", .Project = "a/b", .APIBase = "http://10.0.0.5/api/v3"};
  // Without an API base the provider's public host applies, here github.com, and only over https.
  gitrepo::Repo cloud{.Provider = "github", .Project = "a/b"};
  struct Case {
    std::string url;
    const gitrepo::Repo* source;
    bool ok;
  } cases[] = {
      {"https://git.example.com/a/c.git", &https, true},
      {"https://GIT.example.com:9000/a/c.git", &https, true},
      {"http://git.example.com/a/c.git", &https, false},  // the token would travel in the clear
      {"https://user:pw@git.example.com/a/c.git", &https, false},
      {"https://evil.example.com/a/c.git", &https, false},
      {"ssh://git.example.com/a/c.git", &https, false},
      {"git.example.com:a/c.git", &https, false},
      {"https:///a/c.git", &https, false},
      {"http://10.0.0.5/a/c.git", &plain, true},
      {"https://github.com/a/c.git", &cloud, true},
      {"http://github.com/a/c.git", &cloud, false},
  };
  for (const auto& c : cases) EXPECT_EQ(gitCloneURLOK(c.url, *c.source), c.ok) << c.url;
  gitrepo::Repo api_host{
      .Provider = "github", .Project = "a/b", .APIBase = "https://api.example.com"};
  // An API on a host starting with "api." also accepts clone addresses on the domain without that
  // prefix.
  EXPECT_TRUE(gitCloneURLOK("https://example.com/a/c.git", api_host));
}

class GitClone : public GitWorkspaces {
 protected:
  // The base setup runs first, since the steps below need the work directory, the registered
  // repositories and host_.
  void SetUp() override {
    GitWorkspaces::SetUp();
    // Bare repositories served over smart HTTP, which wants the shared sign-in's header.
    Sh(wd_.path(),
       "mkdir -p srv && for n in tools _hidden repo; do git init -q --bare -b main "
       "srv/$n.git; done && git clone -q srv/tools.git t 2>/dev/null && cd t && echo "
       "t > t && git add t && git commit -qm t && git push -q origin main");
    // The credentials match the token behind env:SHARED, so a clone succeeds only if the handler
    // passes the shared sign-in on to git.
    git_ = std::make_unique<GitHTTPServer>(wd_.File("gitst"), wd_.File("srv"),
                                           "x-access-token:shared-token");
    // Each row sets up a case: registered, clonable, a bad folder name, credentials in the
    // address, or a foreign host. web.git and x.git are never created, so those rows suit only
    // refusals made before git runs. "api" points at tools.git to have something to clone.
    Siblings(R"([
      {"name":"web","full_name":"acme/web","clone_url":")" +
             git_->URL("web.git") + R"("},
      {"name":"tools","full_name":"acme/tools","clone_url":")" +
             git_->URL("tools.git") + R"("},
      {"name":"_hidden","full_name":"acme/_hidden","clone_url":")" +
             git_->URL("_hidden.git") + R"("},
      {"name":"repo","full_name":"acme/repo","clone_url":")" +
             git_->URL("repo.git") + R"("},
      {"name":".dot","full_name":"acme/.dot","clone_url":")" +
             git_->URL("x.git") + R"("},
      {"name":"with space","full_name":"acme/with-space","clone_url":")" +
             git_->URL("x.git") + R"("},
      {"name":"leaky","full_name":"acme/leaky","clone_url":"http://u:p@)" +
             host_ + R"(/leaky.git"},
      {"name":"away","full_name":"acme/away","clone_url":"https://elsewhere.example/away.git"},
      {"name":"api","full_name":"acme/api","clone_url":")" +
             git_->URL("tools.git") + R"("}])");
  }
  // The path includes the whole query string, so a change in page size or parameters of the
  // listing request needs a change here too.
  void Siblings(const std::string& body) {
    fake_.On("GET", "/orgs/acme/repos?type=all&per_page=100&page=1", 200, body);
  }
  // extra is pasted in before the closing brace, so it must start with a comma, as in
  // ,"workspace":"team".
  JSONReply Clone(const std::string& who, const std::string& project,
                  const std::string& extra = "") {
    return As(who, "POST", "/api/git/clone",
              R"({"repo":"web","confirm":true,"project":")" + project + "\"" + extra + "}");
  }
  // Counts listing requests that reached the provider. A cached answer adds none, which is how the
  // tests tell the two apart.
  size_t ListCalls() {
    size_t n = 0;
    for (const auto& a : fake_.asked()) n += a.starts_with("GET /orgs/acme/repos");
    return n;
  }
  std::unique_ptr<GitHTTPServer> git_;
};

TEST_F(GitClone, SiblingsMarksAndCache) {
  SignInOn();
  auto first = As("dan", "POST", "/api/git/siblings", R"({"repo":"web"})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.str("namespace"), "acme");
  EXPECT_EQ(first.str("host"), ToLower(host_));
  // New clones go beside the registered one, so the folder offered is the parent of web's path.
  EXPECT_EQ(first.str("folder"), wd_.File("repos"));
  std::map<std::string, json::Value> rows;
  for (const auto& row : first.json.at("repos").as_array())
    rows[json::GetString(row, "name")] = row;
  EXPECT_EQ(json::GetString(rows["web"], "registeredAs"), "web");
  EXPECT_EQ(json::GetString(rows["web"], "path"), web_);
  EXPECT_EQ(json::GetString(rows["api"], "registeredAs"), "api");
  // A repository registered without a clone is marked as registered but carries no path key at
  // all, so a caller must test for the key.
  EXPECT_FALSE(rows["api"].as_object().contains("path"));
  EXPECT_FALSE(rows["tools"].as_object().contains("registeredAs"));
  EXPECT_EQ(ListCalls(), 1u);

  // The shared sign-in is one entry for everyone on it, fresh for 120 s.
  EXPECT_EQ(As("robot", "POST", "/api/git/siblings", R"({"repo":"web"})").status, 200);
  clock_.Advance(119s);
  EXPECT_EQ(As("dan", "POST", "/api/git/siblings", R"({"repo":"web"})").status, 200);
  EXPECT_EQ(ListCalls(), 1u);
  // A refresh asks the provider even though the entry is still fresh, and it restarts the entry's
  // age.
  EXPECT_EQ(As("dan", "POST", "/api/git/siblings", R"({"repo":"web","refresh":true})").status, 200);
  EXPECT_EQ(ListCalls(), 2u);
  // The age counts from the refresh, not from the first listing, and an entry exactly 120 s old is
  // already stale.
  clock_.Advance(120s);
  EXPECT_EQ(As("dan", "POST", "/api/git/siblings", R"({"repo":"web"})").status, 200);
  EXPECT_EQ(ListCalls(), 3u);

  // Each personal login has its own entry.
  for (auto [who, token] : {std::pair{"ada", "ann-token"}, std::pair{"bob", "bob-token"}}) {
    auto add = As(who, "POST", "/api/git/accounts",
                  R"({"host":")" + host_ + R"(","token":")" + token + R"(","confirm":true})");
    ASSERT_EQ(add.status, 200) << add.body;
  }
  EXPECT_EQ(As("ada", "POST", "/api/git/siblings", R"({"repo":"web"})").status, 200);
  EXPECT_EQ(As("bob", "POST", "/api/git/siblings", R"({"repo":"web"})").status, 200);
  EXPECT_EQ(As("ada", "POST", "/api/git/siblings", R"({"repo":"web"})").status, 200);
  // Three earlier calls plus one each for ada and bob. Ada's second request is answered from her
  // own entry, which bob's call did not replace.
  EXPECT_EQ(ListCalls(), 5u);

  // A provider failure is not cached.
  fake_.On("GET", "/orgs/acme/repos?type=all&per_page=100&page=1", 500, R"({"message":"down"})");
  // The refresh is needed to reach the failing provider, because the shared entry is still fresh
  // and would be served instead.
  auto down = As("dan", "POST", "/api/git/siblings", R"({"repo":"web","refresh":true})");
  EXPECT_EQ(down.status, 502);
}

TEST_F(GitClone, RefusalsInOrder) {
  SignInOn();
  // The body also lacks confirm:true, but the role is checked first, so the answer is 403.
  EXPECT_EQ(As("dan", "POST", "/api/git/clone", R"({"repo":"web","project":"acme/tools"})").status,
            403);
  // "x" is no sibling either. Confirmation is asked for before the provider's list is searched.
  auto unconfirmed = As("ada", "POST", "/api/git/clone", R"({"repo":"web","project":"x"})");
  EXPECT_EQ(unconfirmed.error(),
            "this clones a repository onto this machine; send confirm:true to go ahead");
  // The project is looked up by its full name without case, while the folder name comes from the
  // row's short name: "acme/with-space" is found, then refused for "with space". "leaky" is on the
  // provider's own host, so the credentials in its address are what rule it out.
  struct Case {
    std::string project;
    int status;
    std::string error;
  } cases[] = {
      {"acme/nope", 404, "no repository \"acme/nope\" beside Web on its provider"},
      {"acme/.dot", 400, "\".dot\" is not a name a folder can be given here"},
      {"acme/with-space", 400, "\"with space\" is not a name a folder can be given here"},
      {"ACME/WEB", 409, "acme/web is already cloned at " + web_},
      {"acme/leaky", 502,
       "the provider gave no https clone address on its own server for acme/leaky"},
      {"acme/away", 502,
       "the provider gave no https clone address on its own server for acme/away"},
  };
  for (const auto& c : cases) {
    auto r = Clone("ada", c.project);
    EXPECT_EQ(r.status, c.status) << c.project << " " << r.body;
    EXPECT_EQ(r.error(), c.error);
  }
  // Refusals must leave no folder behind, as a leftover would stand in the way of a later clone.
  EXPECT_FALSE(PathExists(wd_.File("repos/.dot")));
  EXPECT_FALSE(PathExists(wd_.File("repos/away")));
}

TEST_F(GitClone, ClonesRegistersAndAddsToWorkspace) {
  ASSERT_EQ(Save("team", "Team", R"(["web"])").status, 200);
  // The project is trimmed and matched without case, but the record below stores the provider's
  // own spelling, "acme/tools".
  auto cloned = Clone("", " ACME/tools ", R"(,"workspace":"team")");
  ASSERT_EQ(cloned.status, 200) << cloned.body;
  std::string dest = wd_.File("repos/tools");
  // Compared as exact text, which also fixes the order of the keys and shows that the reply
  // carries no tokenRef.
  EXPECT_EQ(json::Write(cloned.json.at("repo")),
            R"({"id":"tools","name":"tools","path":")" + dest +
                R"(","provider":"github","project":"acme/tools","apiBase":")" + fake_.Base() +
                R"("})");
  EXPECT_FALSE(cloned.json.as_object().contains("warning"));
  EXPECT_EQ(Sh(dest, "git log -1 --format=%s"), "t\n");
  // Shows that the git server saw an authenticated request, so the clone really used the sign-in.
  EXPECT_NE(git_->Requests().find("auth=yes"), std::string::npos);
  auto ws = Call("GET", "/api/git/workspaces");
  EXPECT_EQ(json::Write(ws.json.at("workspaces").at(0).at("repos")), R"(["web","tools"])");
  EXPECT_EQ(Details("git.clone"),
            std::vector<std::string>{"into " + dest + ", registered as tools"});

  // The same project again is already cloned.
  EXPECT_EQ(Clone("", "acme/tools").status, 409);

  // A registered record without a path gets the path instead of a new record.
  auto filled = Clone("", "acme/api");
  ASSERT_EQ(filled.status, 200) << filled.body;
  EXPECT_EQ(json::GetString(filled.json.at("repo"), "id"), "api");
  EXPECT_EQ(json::GetString(filled.json.at("repo"), "path"), wd_.File("repos/api"));
  std::string doc = Doc("git-repos.json");
  // Splitting gives one piece more than there are matches, so 4 pieces mean 3 records. A fourth
  // record would mean that "api" had been added twice.
  EXPECT_EQ(Split(doc, "\"id\"").size(), 4u) << doc;  // web, api, tools

  // A sibling named like a taken id is registered under the next free one; a workspace that
  // does not exist gives a warning, and the clone stays registered.
  SetRepos(R"([{"id":"web","name":"Web","path":")" + web_ +
           R"(","provider":"github","project":"acme/web","apiBase":")" + fake_.Base() +
           R"(","tokenRef":"env:SHARED"},{"id":"repo","name":"Other","path":"/elsewhere"}])");
  // The id "repo" belongs to an unrelated record, but the folder repos/repo is free. Only the id
  // gets a suffix.
  auto second = Clone("", "acme/repo", R"(,"workspace":"ghost")");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(json::GetString(second.json.at("repo"), "id"), "repo-2");
  // The workspace is handled after the clone is registered, so its failure does not undo finished
  // work: the status stays 200 and the reason goes into the warning.
  EXPECT_EQ(second.str("warning"),
            "cloned, but not added to the workspace: no workspace \"ghost\"");
}

TEST_F(GitClone, UnderscoreNameIsRegistered) {
  auto cloned = Clone("", "acme/_hidden");
  ASSERT_EQ(cloned.status, 200) << cloned.body;
  // Only the id loses the underscore; the folder keeps the repository's real name. The remote has
  // no commits, so this covers cloning an empty repository too.
  EXPECT_EQ(json::GetString(cloned.json.at("repo"), "id"), "hidden");
  EXPECT_TRUE(DirExists(wd_.File("repos/_hidden/.git")));
}

TEST_F(GitClone, PlainHttpAddressRefusedForAnHttpsServer) {
  // The same sibling list, but the repository's server is reached over https: the plain-http
  // clone address would carry the token unencrypted.
  gitrepo::Repo source{.ID = "web",
                       .Provider = "github",
                       .Project = "acme/web",
                       .APIBase = "https://" + host_ + "/api/v3"};
  EXPECT_FALSE(gitCloneURLOK(git_->URL("tools.git"), source));
  // With the fake's own http base the same address is accepted, so the scheme of the API base
  // alone decided the refusal above.
  source.APIBase = fake_.Base();
  EXPECT_TRUE(gitCloneURLOK(git_->URL("tools.git"), source));
}

}  // namespace
}  // namespace vl::modules::utilities::git
