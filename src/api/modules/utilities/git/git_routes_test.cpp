// The /api/git/ routes through the real HTTP server, on real clones made with git.
#include <gtest/gtest.h>

#include "api/core/config/cfg.h"
#include "api/core/config/creds_access.h"
#include "api/core/gate/gate_test_support.h"
#include "api/modules/utilities/git/git.h"
#include "api/modules/utilities/git/git_internal.h"
#include "base/files.h"
#include "base/testing/scoped_env.h"
#include "base/testing/work_dir.h"
#include "gitrepo/git_test_support.h"
#include "gitrepo/local.h"

namespace vl::modules::utilities::git {
namespace {

using api::core::testing::AuditCapture;
using api::core::testing::BearerRequest;
using api::core::testing::CallJSON;
using api::core::testing::GateScope;
using api::core::testing::JSONReply;
using api::core::testing::LiveServer;
using gitrepo::testing::Sh;

// Fixture that gives each test its own work folder, git repositories, audit capture and running
// server. Tests talk to the routes over HTTP through Call, then check the reply, the registry file
// on disk and the captured audit entries.
class GitRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterGitRoutes(mux_, GitDeps{[](std::string_view ref) -> Result<std::string> {
                                      if (ref == "env:GOOD") return std::string("from-ref");
                                      return Fail("no such variable");
                                    },
                                    nullptr});
    // A bare remote with main and a clone of it ("web") registered under its folder.
    Sh(wd_.path(),
       "mkdir -p repos && git init -q --bare -b main remote.git && git clone -q remote.git seed "
       "2>/dev/null && cd seed && echo one > file && git add file && git commit -qm one && git "
       "push -q origin main && cd .. && git clone -q remote.git repos/web");
    // Tests paste this path unescaped into JSON bodies and expected text, so the work folder's
    // path must not hold a quote or a backslash.
    web_ = wd_.File("repos/web");
  }
  // The target is a path with its query already escaped, such as /api/git/refs?repo=%20web. The
  // body is sent as given, which lets a test post broken JSON.
  JSONReply Call(std::string method, std::string target, std::string body = "") {
    return CallJSON(BearerRequest(method, server_.URL(target), std::move(body), ""));
  }
  JSONReply SaveRepo(const std::string& body) { return Call("POST", "/api/git/repos", body); }
  // Registers the clone with a path but no provider or project. Tests that ask for the remote
  // source rely on that gap to get ErrNoProvider.
  void RegisterWeb() {
    auto r = SaveRepo(R"({"repo":{"id":"web","name":"Web","path":")" + web_ + R"("}})");
    // A failed ASSERT marks the test as failed but returns only from this helper, so the calling
    // test still runs on. The body is printed to show the server's reason.
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // A registry that cannot be read comes back as "", the same as an empty file. SaveRefusals uses
  // this to show that refused saves wrote no entries.
  std::string ReposDoc() {
    auto doc = ReadFile(wd_.File("config/git-repos.json"));
    return doc ? *doc : "";
  }

  GateScope gate_;
  // The registry written by the routes appears as config/git-repos.json under this folder, next to
  // the repositories made in SetUp.
  vl::testing::WorkDir wd_{"vl-gitroutes"};
  AuditCapture audit_;
  // Must be declared before server_, whose initialiser takes this mux's handler. Members are
  // destroyed in reverse order, so the server also goes first at the end.
  http::ServeMux mux_;
  LiveServer server_{mux_.AsHandler()};
  std::string web_;
};

// Calls WriteGitError directly with a recorder, without a server. Each error must give its status,
// its own message as the "error" member of the JSON body and, for the 403 alone, an audit entry.
TEST(WriteGitError, StatusOfEachKind) {
  struct Case {
    Error err;
    int status;
  };
  // A git command that ran and failed: its arguments, what it printed and its exit status. It maps
  // to 422, while an error of no known kind, such as "plain" below, maps to 400.
  gitrepo::GitError run{{"fetch"}, "fatal: nope\n", Error("exit status 128")};
  // The wrapped ErrNoLocalClone must still be recognised under its added text. Of the provider's
  // statuses tried here, 404 and 422 pass through, while 401, 500 and 399 become 502.
  std::vector<Case> cases = {
      {gitrepo::ErrNotSignedIn(), 409},
      {gitrepo::ErrNoLocalClone().Wrap("refs"), 409},
      {gitrepo::ErrNoProvider(), 409},
      {ErrLocalBlocked(), 403},
      {gitrepo::ErrBadRef(), 400},
      {gitrepo::APIError(404, "not found"), 404},
      {gitrepo::APIError(422, "bad"), 422},
      {gitrepo::APIError(401, "token"), 502},
      {gitrepo::APIError(500, "down"), 502},
      {gitrepo::APIError(399, "odd"), 502},
      {run.ToError(), 422},
      {Error("plain"), 400},
  };
  GateScope gate;
  AuditCapture audit;
  auto r = http::NewRequest("POST", "/api/git/fetch");
  for (const auto& c : cases) {
    http::Recorder rec;
    WriteGitError(rec, *r, c.err);
    EXPECT_EQ(rec.code, c.status) << c.err.message();
    EXPECT_EQ(json::GetString(json::Parse(rec.body).value(), "error"), c.err.message());
    // Only the panel's own refusal is one of the gate's; a provider's answer is not.
    auto entries = audit.Take();
    // The loop relies on Take emptying the capture: the 403 case is the fourth, and the cases
    // after it expect no entries. ASSERT stops the test before entries[0] could be read from a
    // list of the wrong size.
    ASSERT_EQ(entries.size(), c.status == 403 ? 1u : 0u) << c.err.message();
    if (!entries.empty()) {
      EXPECT_EQ(entries[0].Action, "request.denied");
    }
  }
}

// Covers how an audit entry joins the detail with an error, and where a long detail is cut.
TEST(GitAudit, ErrorDetailAndCut) {
  GateScope gate;
  AuditCapture audit;
  auto r = http::NewRequest("POST", "/api/git/fetch");
  Error boom("git fetch: fatal: gone");
  // The detail is empty here, yet the "; " that joins it to the error is still written, so the
  // expected text starts with the separator.
  gitAudit(*r, "git.fetch", "web", "", &boom);
  gitAudit(*r, "git.update", "web", std::string(1000, 'a'));
  // One character over the limit. The 1000-character detail above is stored whole; this one keeps
  // its first 1000 characters and gains the truncation mark on top of them, so the stored text is
  // longer than 1000.
  gitAudit(*r, "git.update", "web", std::string(1001, 'a'));
  auto entries = audit.Take();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Detail, "; git fetch: fatal: gone");
  EXPECT_EQ(entries[0].Result, "error");
  // A request that carries no signed-in user is recorded under the name "local".
  EXPECT_EQ(entries[0].User, "local");
  EXPECT_EQ(entries[1].Detail, std::string(1000, 'a'));
  EXPECT_EQ(entries[1].Result, "ok");
  EXPECT_EQ(entries[2].Detail, std::string(1000, 'a') + "…[truncated]");
}

TEST(GitWorkFolder, FirstSpellingWins) {
  // Shared by the calls below, so their order matters: the first call sets the spelling that the
  // second one gets back.
  std::map<std::string, std::string> seen;
  EXPECT_EQ(gitWorkFolder("/srv/Code/a", seen), "/srv/Code");
  // The parent folder is /srv/code once the trailing slash is ignored. It differs only in case
  // from /srv/Code, so the spelling seen first is returned.
  EXPECT_EQ(gitWorkFolder("/srv/code/b/", seen), "/srv/Code");
  // The ".." is resolved before the parent is taken: /srv/x/../y/c becomes /srv/y/c, whose folder
  // is /srv/y.
  EXPECT_EQ(gitWorkFolder("/srv/x/../y/c", seen), "/srv/y");
}

TEST_F(GitRoutes, RepositoryLookup) {
  RegisterWeb();
  // The query decodes to two spaces, which count as no id at all and give 400.
  auto blank = Call("GET", "/api/git/refs?repo=%20%20");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.error(), "name the repository");
  // Blankness is tested on the trimmed id, but the lookup uses the id as sent. The leading space
  // therefore makes this an unknown repository, and the message quotes it with the space.
  auto spaced = Call("GET", "/api/git/refs?repo=%20web");
  EXPECT_EQ(spaced.status, 404);
  EXPECT_EQ(spaced.error(), "no repository with id \" web\"");
  // With no source named, a repository that has a usable clone is answered from the clone.
  auto refs = Call("GET", "/api/git/refs?repo=web");
  ASSERT_EQ(refs.status, 200) << refs.body;
  EXPECT_EQ(refs.str("source"), "local");
  EXPECT_EQ(refs.str("current"), "main");
  auto remote = Call("GET", "/api/git/refs?repo=web&source=remote");
  EXPECT_EQ(remote.status, 409);
  EXPECT_EQ(remote.error(), gitrepo::ErrNoProvider().message());
  auto wrong = Call("POST", "/api/git/refs?repo=web");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header.Get("Allow"), "GET");
}

TEST_F(GitRoutes, LocalClonesSwitchedOff) {
  RegisterWeb();
  // Set only after RegisterWeb, because saving a repository with a path is itself refused while
  // local clones are off, as the 403 further down shows. The setting lasts until the end of the
  // test.
  vl::testing::ScopedEnv off("VL_GITLOCAL", "0");
  // Naming the local source leaves no other way to answer, so the refusal itself comes back as
  // 403.
  auto refs = Call("GET", "/api/git/refs?repo=web&source=local");
  EXPECT_EQ(refs.status, 403);
  EXPECT_EQ(refs.error(), ErrLocalBlocked().message());
  // Left to choose, the refused clone sends the request to the provider, which there is none of.
  auto chosen = Call("GET", "/api/git/refs?repo=web");
  EXPECT_EQ(chosen.status, 409);
  EXPECT_EQ(chosen.error(), gitrepo::ErrNoProvider().message());
  auto list = Call("GET", "/api/git/repos");
  ASSERT_EQ(list.status, 200);
  // A reference into list.json, so list has to stay alive while the row is read. The row is still
  // listed with local clones off, but it reports no usable clone and leaves out its folder.
  const auto& row = list.json.at("repos").at(0);
  EXPECT_EQ(row.at("localBlocked").as_bool(), true);
  EXPECT_EQ(row.at("local").as_bool(), false);
  EXPECT_FALSE(row.as_object().contains("folder"));
  auto save = SaveRepo(R"({"repo":{"id":"two","name":"Two","path":")" + web_ + R"("}})");
  EXPECT_EQ(save.status, 403);
  auto fetch = Call("POST", "/api/git/fetch", R"({"repo":"web"})");
  EXPECT_EQ(fetch.status, 403);
}

TEST_F(GitRoutes, SaveNormalisesAndDetects) {
  // This only edits the clone's configuration; GitHub is not contacted. Detection reads the
  // address back and derives provider "github" and project "acme/web" from it, dropping the ".git"
  // ending.
  Sh(web_, "git remote set-url origin https://github.com/acme/web.git");
  // Id, name, path and token reference are sent with spaces around them and must be stored
  // trimmed. The id is also lowercased, from " MyRepo " to "myrepo".
  auto r = SaveRepo(R"({"repo":{"id":" MyRepo ","name":" Web ","path":" )" + web_ +
                    R"( ","tokenRef":" env:GOOD "},"detect":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.at("updated").as_bool(), false);
  const auto& repo = r.json.at("repo");
  EXPECT_EQ(json::GetString(repo, "id"), "myrepo");
  EXPECT_EQ(json::GetString(repo, "name"), "Web");
  EXPECT_EQ(json::GetString(repo, "path"), web_);
  EXPECT_EQ(json::GetString(repo, "provider"), "github");
  EXPECT_EQ(json::GetString(repo, "project"), "acme/web");
  EXPECT_EQ(json::GetString(repo, "tokenRef"), "env:GOOD");

  // A repository without a clone. The provider is trimmed and lowercased, the project loses its
  // outer slashes and the address its trailing one. The name "b" tests the sort order: by plain
  // bytes "Web" would come first, since capitals sort before small letters.
  auto gl = SaveRepo(R"({"repo":{"id":"gl","name":"b","provider":" GitLab ","project":"/g/s/n/",)"
                     R"("apiBase":"https://git.example.com/"}})");
  ASSERT_EQ(gl.status, 200) << gl.body;
  EXPECT_EQ(json::GetString(gl.json.at("repo"), "provider"), "gitlab");
  EXPECT_EQ(json::GetString(gl.json.at("repo"), "project"), "g/s/n");
  EXPECT_EQ(json::GetString(gl.json.at("repo"), "apiBase"), "https://git.example.com");
  // Sorted by name without regard to case, two-space indented, final line feed.
  EXPECT_EQ(ReposDoc(),
            "[\n  {\n    \"id\": \"gl\",\n    \"name\": \"b\",\n    \"provider\": "
            "\"gitlab\",\n    \"project\": \"g/s/n\",\n    \"apiBase\": "
            "\"https://git.example.com\"\n  },\n  {\n    \"id\": \"myrepo\",\n    "
            "\"name\": \"Web\",\n    \"path\": \"" +
                web_ +
                "\",\n    \"provider\": \"github\",\n    \"project\": \"acme/web\",\n "
                "   \"tokenRef\": \"env:GOOD\"\n  }\n]\n");

  auto list = Call("GET", "/api/git/repos");
  const auto& rows = list.json.at("repos").as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(json::GetString(rows[0], "host"), "git.example.com");
  EXPECT_EQ(rows[1].at("tokenSet").as_bool(), true);  // by its reference
  // The folder is the parent of the clone's path, so clones lying side by side share one.
  EXPECT_EQ(json::GetString(rows[1], "folder"), wd_.File("repos"));
  EXPECT_EQ(rows[1].at("remote").as_bool(), true);

  // Detect on an origin that names no provider leaves them empty.
  Sh(web_, "git remote set-url origin https://example.com/x.git");
  // The same id replaces the stored entry, hence updated is true. The request names no provider,
  // and the "github" found by the earlier save must not survive in the new entry.
  auto plain =
      SaveRepo(R"({"repo":{"id":"myrepo","name":"Web","path":")" + web_ + R"("},"detect":true})");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.json.at("updated").as_bool(), true);
  EXPECT_EQ(json::GetString(plain.json.at("repo"), "provider"), "");
}

TEST_F(GitRoutes, SaveRefusals) {
  // Empty .git folders are enough for the search below to count holder/a and holder/b/c as
  // repositories. The second one lies a level deeper, which shows that the search descends.
  Sh(wd_.path(), "mkdir -p holder/a/.git holder/b/c/.git empty");
  auto held = SaveRepo(R"({"repo":{"id":"h","name":"H","path":")" + wd_.File("holder") + R"("}})");
  EXPECT_EQ(held.status, 400);
  EXPECT_EQ(held.error(),
            wd_.File("holder") +
                " is not a git repository itself, but it holds 2 — pick the ones to add");
  // The refusal also carries the repositories it found, so the caller can offer them for adding.
  // The size is asserted before the second one is read.
  ASSERT_EQ(held.json.at("found").as_array().size(), 2u);
  EXPECT_EQ(json::GetString(held.json.at("found").at(1), "path"), wd_.File("holder/b/c"));
  auto empty = SaveRepo(R"({"repo":{"id":"e","name":"E","path":")" + wd_.File("empty") + R"("}})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_TRUE(
      empty.error().starts_with("that path is not a git repository git will open: git rev-parse: "
                                "fatal: not a git repository"))
      << empty.error();
  auto ref =
      SaveRepo(R"({"repo":{"id":"w","name":"W","path":")" + web_ + R"(","tokenRef":"abc"}})");
  EXPECT_EQ(ref.status, 400);
  EXPECT_EQ(ref.error(),
            "the token reference must be env:NAME, file:/path or vault:path#key — paste a literal "
            "token into the token box instead");
  auto invalid = SaveRepo(R"({"repo":{"id":"w","name":"  ","path":")" + web_ + R"("}})");
  EXPECT_EQ(invalid.error(), "give the repository a name");
  auto bad = SaveRepo("{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.error().starts_with("invalid JSON body: ")) << bad.error();
  // None of the refused saves above may have left an entry behind.
  EXPECT_EQ(ReposDoc(), "");
}

TEST_F(GitRoutes, TokenStoredKeptCleared) {
  // The literal closes the repo object, and the last "}" closes the whole body. An extra must
  // therefore be empty or start with a comma: save("") sends just the repo object, with no token
  // members.
  auto save = [&](const std::string& extra) {
    return SaveRepo(R"({"repo":{"id":"web","name":"Web","path":")" + web_ + R"("})" + extra + "}");
  };
  // Returns a copy of the row, so the value outlives the reply it was taken from. Each call asks
  // the server again and sees the state after the latest save.
  auto row = [&] { return Call("GET", "/api/git/repos").json.at("repos").at(0); };
  ASSERT_EQ(save(R"(,"token":"tok-1","username":" ada ")").status, 200);
  EXPECT_EQ(row().at("tokenSet").as_bool(), true);
  EXPECT_EQ(json::GetString(row(), "username"), "ada");
  ASSERT_EQ(save("").status, 200);  // kept
  EXPECT_EQ(row().at("tokenSet").as_bool(), true);
  ASSERT_EQ(save(R"(,"token":"   ","username":"bob")").status, 200);  // spaces keep the token
  EXPECT_EQ(row().at("tokenSet").as_bool(), true);
  EXPECT_EQ(json::GetString(row(), "username"), "bob");
  ASSERT_EQ(save(R"(,"token":"tok-2","clearToken":true)").status, 200);  // the clear wins
  EXPECT_EQ(row().at("tokenSet").as_bool(), false);
  std::vector<std::string> details;
  for (const auto& e : audit_.Take()) {
    // Other audited actions are skipped, so the list holds one detail for each of the four saves,
    // in order.
    if (e.Action == "git.repo.save") details.push_back(e.Detail);
  }
  ASSERT_EQ(details.size(), 4u);
  EXPECT_EQ(details[0], "added \"Web\" (local: true, provider:  ); token stored");
  EXPECT_EQ(details[1], "updated \"Web\" (local: true, provider:  ); token unchanged");
  // The save with a blank token and a new username is logged as stored too, though the token
  // itself was kept. The two spaces after "provider:" come from the repository having no provider.
  EXPECT_EQ(details[2], "updated \"Web\" (local: true, provider:  ); token stored");
  EXPECT_EQ(details[3], "updated \"Web\" (local: true, provider:  ); token removed");
}

TEST_F(GitRoutes, DeleteAndScan) {
  RegisterWeb();
  // "Web" is the repository's name, and its id is "web". The id is compared exactly here, although
  // a save lowercases it.
  auto wrong = Call("DELETE", "/api/git/repos", R"({"id":"Web"})");
  EXPECT_EQ(wrong.status, 404);
  EXPECT_EQ(wrong.error(), "no repository with id \"Web\"");
  auto gone = Call("DELETE", "/api/git/repos", R"({"id":"web"})");
  ASSERT_EQ(gone.status, 200);
  EXPECT_EQ(gone.str("deleted"), "web");
  // Removing the last entry leaves a file with an empty list; the file itself is not deleted.
  EXPECT_EQ(ReposDoc(), "[]\n");
  auto blank = Call("POST", "/api/git/repos/scan", R"({"path":" "})");
  EXPECT_EQ(blank.error(), "name the folder to look in");
  // The clone is still found after its repository was deleted above, so deleting removes the
  // registration and leaves the folder on disk alone.
  auto scan = Call("POST", "/api/git/repos/scan", R"({"path":")" + wd_.File("repos") + R"("})");
  ASSERT_EQ(scan.status, 200) << scan.body;
  EXPECT_EQ(json::GetString(scan.json.at("found").at(0), "name"), "web");
  auto put = Call("PUT", "/api/git/repos");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.header.Get("Allow"), "GET, POST, DELETE");
}

TEST_F(GitRoutes, UnreadableRegistryIsNeverOverwritten) {
  ASSERT_TRUE(MkdirAll(wd_.File("config")));
  // A list cut off after its first entry: the closing bracket is missing, so it is not valid JSON,
  // though a person could still recover the entry from it.
  const std::string broken = "[{\"id\":\"kept\",\"name\":\"Kept\",\"path\":\"/x\"},";
  ASSERT_TRUE(WriteFile(wd_.File("config/git-repos.json"), broken, 0644));
  // Listing tolerates the damage and shows no repositories. Saving and deleting must fail instead,
  // since writing back that empty view would wipe the entry still in the file.
  auto list = Call("GET", "/api/git/repos");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.json.at("repos").as_array().size(), 0u);
  auto save = SaveRepo(R"({"repo":{"id":"web","name":"Web","path":")" + web_ + R"("}})");
  EXPECT_EQ(save.status, 422);
  EXPECT_TRUE(save.error().starts_with("git-repos.json could not be read, so it is not changed: "))
      << save.error();
  auto del = Call("DELETE", "/api/git/repos", R"({"id":"kept"})");
  EXPECT_EQ(del.status, 422);
  // Compared with the whole original text, so neither the save nor the delete may have touched a
  // byte.
  EXPECT_EQ(ReposDoc(), broken);

  // A document the store cannot read at all (here a folder in its place).
  ASSERT_EQ(::unlink(wd_.File("config/git-repos.json").c_str()), 0);
  // The file had to be removed first, because a folder cannot take a name that is in use.
  ASSERT_TRUE(MkdirAll(wd_.File("config/git-repos.json")));
  auto again = SaveRepo(R"({"repo":{"id":"web","name":"Web","path":")" + web_ + R"("}})");
  EXPECT_EQ(again.status, 422) << again.body;
  // rmdir succeeds only on an empty folder, so this also shows that the failed save left nothing
  // inside.
  ASSERT_EQ(::rmdir(wd_.File("config/git-repos.json").c_str()), 0);
  // Missing is still an empty registry.
  RegisterWeb();
}

TEST_F(GitRoutes, BranchesFanOut) {
  RegisterWeb();
  // Each branch ends up both in the clone and as a remote-tracking ref of origin. The answer must
  // list each name once and leave out the tag v1.
  Sh(web_,
     "git checkout -qb feature/x && git commit -q --allow-empty -m fx && git push -q origin "
     "feature/x && git checkout -q main && git tag v1 && git fetch -q");
  // Builds a body with n ids, of which only the first is registered: ids(3) gives
  // {"repos":["web","x1","x2"]}.
  auto ids = [](size_t n) {
    std::string s = R"({"repos":[)";
    for (size_t i = 0; i < n; i++)
      s += (i ? ",\"" : "\"") + std::string(i == 0 ? "web" : "x" + std::to_string(i)) + "\"";
    return s + "]}";
  };
  auto over = Call("POST", "/api/git/branches", ids(101));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.error(), "at most 100 repositories at a time");
  EXPECT_EQ(Call("POST", "/api/git/branches", R"({"repos":[]})").error(),
            "name at least one repository");
  // Exactly 100 is still accepted, and 101 above is refused as a whole. The 99 unknown ids do not
  // fail the request; each gets its own error and an empty branch list.
  auto ok = Call("POST", "/api/git/branches", ids(100));
  ASSERT_EQ(ok.status, 200) << ok.body;
  const auto& results = ok.json.at("results").as_object();
  EXPECT_EQ(results.size(), 100u);
  EXPECT_EQ(json::GetString(results.at("x7"), "error"), "no such repository");
  EXPECT_EQ(results.at("x7").at("branches").as_array().size(), 0u);
  EXPECT_FALSE(results.at("x7").as_object().contains("source"));
  const auto& web = results.at("web");
  EXPECT_EQ(json::GetString(web, "source"), "local");
  EXPECT_FALSE(web.as_object().contains("error"));
  std::vector<std::string> names;
  for (const auto& b : web.at("branches").as_array()) names.emplace_back(b.as_string());
  // Sorted here so that the test does not depend on the order in which the server lists branches.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"feature/x", "main"}));
}

TEST_F(GitRoutes, CompareAndFileDiff) {
  RegisterWeb();
  // feat is one commit ahead of main, with a line added to "file" and a new file whose name holds
  // a space. alone is an orphan branch that shares no history with main. The clone ends on main.
  Sh(web_,
     "git checkout -qb feat && echo two >> file && echo n > 'new file' && git add . && git commit "
     "-qm two && git checkout -q --orphan alone && git commit -q --allow-empty -m alone && git "
     "checkout -q main");
  // git would take a name with a leading dash for an option, and ".." in a name for a range, so
  // both are refused before any comparison.
  auto bad = Call("POST", "/api/git/compare", R"({"repo":"web","base":"-main","head":"feat"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "pick a valid base and head (branch, tag or commit)");
  auto dots = Call("POST", "/api/git/compare", R"({"repo":"web","base":"main","head":"a..b"})");
  EXPECT_EQ(dots.error(), "pick a valid base and head (branch, tag or commit)");
  auto c = Call("POST", "/api/git/compare", R"({"repo":"web","base":" main ","head":"feat"})");
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(c.str("source"), "local");
  EXPECT_EQ(c.str("base"), "main");
  EXPECT_EQ(c.json.at("ahead").as_int64(), 1);
  EXPECT_EQ(c.json.at("files").as_array().size(), 2u);
  // Without a mode the comparison starts from the common ancestor, and these two branches have
  // none, so git fails and the answer is 422. The two-dot mode below compares the two ends
  // directly and succeeds.
  auto unrelated =
      Call("POST", "/api/git/compare", R"({"repo":"web","base":"main","head":"alone"})");
  EXPECT_EQ(unrelated.status, 422) << unrelated.body;
  auto two = Call("POST", "/api/git/compare",
                  R"({"repo":"web","base":"main","head":"alone","mode":"two-dot"})");
  EXPECT_EQ(two.status, 200) << two.body;
  auto file = Call("POST", "/api/git/compare/file",
                   R"({"repo":"web","base":"main","head":"feat","path":"file"})");
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.str("patch"), "@@ -1 +1,2 @@\n one\n+two\n");
  auto blank = Call("POST", "/api/git/compare/file",
                    R"({"repo":"web","base":"main","head":"feat","path":" "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.error(), "name the file");
  // "nope" is a well-formed name, so it passes the first check and fails only when it is looked
  // up. That gives 400 with the name quoted, unlike the 422 for unrelated histories.
  auto unknown = Call("POST", "/api/git/compare", R"({"repo":"web","base":"main","head":"nope"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.error(), "\"nope\" is not a branch, tag or commit in this repository");
}

TEST_F(GitRoutes, FetchAndUpdate) {
  // The repository does not exist either, so 400 rather than 404 shows that the confirmation is
  // checked before the lookup.
  auto noConfirm = Call("POST", "/api/git/update", R"({"repo":"unknown"})");
  EXPECT_EQ(noConfirm.status, 400);
  EXPECT_EQ(noConfirm.error(),
            "this updates the clone's working tree; send confirm:true to go ahead");
  RegisterWeb();
  // Drops the entries recorded so far, so that the list at the end holds just the four calls that
  // follow.
  audit_.Take();
  auto same = Call("POST", "/api/git/update", R"({"repo":"web","confirm":true})");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.body, "{\"branch\":\"main\",\"commits\":0}\n");
  // Taken before the clone moves; together with the commit read after the update it forms the
  // range expected in the audit detail.
  std::string before = gitrepo::headCommit(Context::Background(), web_);
  // Pushes a commit from the other clone. The registered clone stays one commit behind until the
  // update, which then reports 1.
  Sh(wd_.path(), "cd seed && echo two >> file && git commit -qam two && git push -q origin main");
  auto fetch = Call("POST", "/api/git/fetch", R"({"repo":"web"})");
  ASSERT_EQ(fetch.status, 200) << fetch.body;
  auto moved = Call("POST", "/api/git/update", R"({"repo":"web","confirm":true})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.json.at("commits").as_int64(), 1);
  std::string after = gitrepo::headCommit(Context::Background(), web_);
  Sh(web_, "git checkout -q --detach");
  auto detached = Call("POST", "/api/git/update", R"({"repo":"web","confirm":true})");
  EXPECT_EQ(detached.status, 409);
  EXPECT_EQ(detached.error(), "HEAD is detached — check out a branch to pull into");

  auto entries = audit_.Take();
  std::vector<std::string> lines;
  for (const auto& e : entries)
    lines.push_back(e.Action + "|" + e.Target + "|" + e.Detail + "|" + e.Result);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "git.update|web|main: 0 commit(s)|ok");
  EXPECT_EQ(lines[1], "git.fetch|web||ok");
  // The range appears only when the branch moved, as the first 12 characters of the old and new
  // commit ids. The update with 0 commits above has none.
  EXPECT_EQ(lines[2], "git.update|web|main: 1 commit(s) " + before.substr(0, 12) + ".." +
                          after.substr(0, 12) + "|ok");
  // The failed update has no detail of its own, so the text begins with the separator, as in the
  // GitAudit test.
  EXPECT_EQ(lines[3], "git.update|web|; HEAD is detached — check out a branch to pull into|error");
}

}  // namespace
}  // namespace vl::modules::utilities::git

namespace vl::modules::utilities::git {
namespace {

TEST_F(GitRoutes, SharedSignIns) {
  // The sign-in test reaches for the made-up server through a closed loopback proxy, so the
  // name is never looked up and nothing leaves the machine.
  vl::testing::ScopedEnv proxy{"HTTPS_PROXY", "http://127.0.0.1:1"}, lower{"https_proxy", nullptr},
      no{"NO_PROXY", nullptr}, no_lower{"no_proxy", nullptr};
  // The address has capitals and a port. The host is matched and listed in lower case with the
  // port kept, as git.example.com:8443.
  auto gl = SaveRepo(R"({"repo":{"id":"gl","name":"GL","provider":"gitlab","project":"g/n",)"
                     R"("apiBase":"https://Git.Example.com:8443/"}})");
  ASSERT_EQ(gl.status, 200) << gl.body;
  auto none = Call("POST", "/api/git/hosts", R"({"host":"other.example.com","password":"x"})");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.error(), "no registered repository is on \"other.example.com\"");
  // No sign-in is stored for this host yet, so there is no password to keep and an empty one is
  // refused. The same kind of request succeeds further down, after a save.
  auto empty = Call("POST", "/api/git/hosts", R"({"host":"git.example.com:8443"})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.error(), "enter the password (or access token)");
  // Clearing a sign-in that was not there is not an error; the answer just says that nothing is
  // saved.
  auto never = Call("POST", "/api/git/hosts", R"({"host":"git.example.com:8443","clear":true})");
  ASSERT_EQ(never.status, 200);
  EXPECT_EQ(never.body, "{\"saved\":false}\n");
  auto saved = Call("POST", "/api/git/hosts",
                    R"({"host":" GIT.example.com:8443 ","username":" ada ","password":"pw"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.str("username"), "ada");
  // The provider cannot be reached through the closed proxy, so the test fails, yet the sign-in is
  // stored all the same. The status stays 200 and the outcome is reported in the answer.
  EXPECT_EQ(saved.json.at("test").at("ok").as_bool(), false);
  EXPECT_EQ(json::GetString(saved.json.at("test"), "repo"), "GL");
  // An empty password keeps the stored one.
  auto kept = Call("POST", "/api/git/hosts", R"({"host":"git.example.com:8443","username":"ada"})");
  EXPECT_EQ(kept.status, 200) << kept.body;
  auto hosts = Call("GET", "/api/git/hosts");
  ASSERT_EQ(hosts.status, 200);
  // Comparing the whole body also shows that the password is not part of the answer.
  EXPECT_EQ(hosts.body,
            "{\"hosts\":[{\"host\":\"git.example.com:8443\",\"provider\":\"gitlab\",\"repos\":1,"
            "\"saved\":true,\"username\":\"ada\"}]}\n");
  // The shared sign-in shows up as hostAuth, while tokenSet stays false because the repository has
  // no token of its own.
  auto row = Call("GET", "/api/git/repos").json.at("repos").at(0);
  EXPECT_EQ(row.at("hostAuth").as_bool(), true);
  EXPECT_EQ(row.at("tokenSet").as_bool(), false);
  std::vector<std::string> actions;
  for (const auto& e : audit_.Take()) actions.push_back(e.Action + "|" + e.Detail);
  EXPECT_NE(
      std::find(actions.begin(), actions.end(), "git.host.save|server sign-in saved for \"ada\""),
      actions.end());
}

// Checks which credentials a repository gets: first its own stored token under "git:" and its id,
// then its token reference, then the sign-in shared by its host under "githost:" and the host
// name.
TEST_F(GitRoutes, SharedCredentialsOrder) {
  auto r = http::NewRequest("GET", "/api/git/refs");
  GitDeps deps{[](std::string_view ref) -> Result<std::string> {
                 if (ref == "env:GOOD") return std::string("from-ref");
                 return Fail("no such variable");
               },
               nullptr};
  // Opened from the request's configuration, so that what the test stores here is what gitAuth
  // finds for the same request.
  auto vault = api::core::CredsFor(api::core::Cfg(*r));
  gitrepo::Repo repo{"web", "Web", false, "", "github", "o/n", "", "env:GOOD"};
  ASSERT_TRUE(vault->Set("githost:github.com", "shared", "host-pw"));
  // The host's sign-in is already stored at this point, so getting "from-ref" shows that the
  // reference comes before it.
  EXPECT_EQ(gitAuth(deps, *r, repo).value().Token, "from-ref");
  ASSERT_TRUE(vault->Set("git:web", "own", "own-token"));
  EXPECT_EQ(gitAuth(deps, *r, repo).value().Token, "own-token");  // the stored token wins
  EXPECT_EQ(gitFetchHeader(deps, *r, repo),
            "Authorization: " + gitrepo::basicAuth("own", "own-token"));
  ASSERT_TRUE(vault->Delete("git:web"));
  ASSERT_TRUE(vault->Set("git:web", "user-only", ""));  // no password: skipped
  repo.TokenRef = "env:MISSING";
  auto failed = gitAuth(deps, *r, repo);
  ASSERT_FALSE(failed);  // the host's sign-in is not tried after a reference
  EXPECT_EQ(failed.error().message(),
            "the repository's token reference could not be resolved: no such variable");
  // Where gitAuth returns an error, the fetch header is simply empty, so a fetch would go ahead
  // without credentials.
  EXPECT_EQ(gitFetchHeader(deps, *r, repo), "");
  // With the reference gone and the repository's own entry lacking a password, the lookup reaches
  // the host's sign-in at last.
  repo.TokenRef.clear();
  EXPECT_EQ(gitAuth(deps, *r, repo).value().Username, "shared");
  ASSERT_TRUE(vault->Delete("githost:github.com"));
  EXPECT_TRUE(gitAuth(deps, *r, repo).error().Is(gitrepo::ErrNotSignedIn()));
  repo.Project.clear();
  EXPECT_EQ(gitFetchHeader(deps, *r, repo), "");
}

}  // namespace
}  // namespace vl::modules::utilities::git
