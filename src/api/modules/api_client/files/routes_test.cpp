// The file collection routes through the real HTTP server, on real clones made with git.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "api/core/config/cfg.h"
#include "api/core/config/creds_access.h"
#include "api/core/gate/gate_test_support.h"
#include "api/modules/api_client/files/files.h"
#include "api/modules/api_client/files/internal.h"
#include "base/files.h"
#include "base/http/header.h"
#include "base/testing/scoped_env.h"
#include "base/testing/work_dir.h"
#include "gitrepo/git_test_support.h"

namespace vl::modules::api_client::files {
namespace {

using api::core::testing::AuditCapture;
using api::core::testing::BearerRequest;
using api::core::testing::CallJSON;
using api::core::testing::GateScope;
using api::core::testing::JSONReply;
using api::core::testing::LiveServer;
using gitrepo::testing::Sh;

// Gives the text of a .bru request. The name in the meta block is independent of the file name,
// and seq sets the place within the folder, so tests can vary the two apart.
std::string Req(std::string_view name, int seq, std::string_view url = "https://x.test/") {
  return "meta {\n  name: " + std::string(name) + "\n  type: http\n  seq: " + std::to_string(seq) +
         "\n}\n\nget {\n  url: " + std::string(url) + "\n  body: none\n  auth: none\n}\n";
}

// Each test talks to the routes over HTTP and then checks the result where it lands: files in the
// web clone, the config folder, the vault and the audit entries. Changes made beside the panel are
// played by Put and Sh, which go round the routes.
class FileRoutes : public ::testing::Test {
 protected:
  // The routes are registered after server_ was built on mux_'s handler, so that handler has to
  // look routes up per request. The first commit is pushed before "other" is cloned, which gives
  // both clones a common history on main.
  void SetUp() override {
    registerApiFileRoutes(mux_);
    // A bare remote, the panel's clone of it ("web") and a second clone for changes made
    // beside the panel.
    Sh(wd_.path(),
       "git init -q --bare -b main remote.git && git clone -q remote.git web 2>/dev/null && "
       "cd web && echo hi > README.md && git add . && git commit -qm one && git push -q origin "
       "main 2>/dev/null && cd .. && git clone -q remote.git other");
    web_ = wd_.File("web");
    // Three kinds of repository: a working clone, a folder that git does not know, and one with no
    // local path at all.
    WriteRepos(R"([{"id":"web","name":"Web","path":")" + web_ +
               R"("},{"id":"plain","name":"Plain","path":")" + wd_.File("plain") +
               R"("},{"id":"remote","name":"Remote only","provider":"github","project":"a/b"}])");
    // Created without git init, so it is a registered path that exists but is no repository.
    ASSERT_TRUE(MkdirAll(wd_.File("plain")));
  }
  void WriteRepos(const std::string& doc) {
    ASSERT_TRUE(MkdirAll(wd_.File("config")));
    ASSERT_TRUE(WriteFile(wd_.File("config/git-repos.json"), doc));
  }
  // Writes straight to the clone without a route, so nothing is audited and ETags held by a test
  // go stale, as with an outside edit.
  void Put(const std::string& rel, const std::string& data) {
    ASSERT_TRUE(MkdirAll(DirName(web_ + "/" + rel)));
    ASSERT_TRUE(WriteFile(web_ + "/" + rel, data));
  }
  // A file that cannot be read gives "<missing>" instead of failing, so a comparison prints
  // something readable. A check that some text is absent would pass on it too, so pair that with a
  // check for text that must be there.
  std::string Get(const std::string& rel) {
    auto b = ReadFile(web_ + "/" + rel);
    return b ? *b : "<missing>";
  }
  JSONReply Call(std::string method, std::string target, std::string body = "",
                 std::string token = "") {
    return CallJSON(BearerRequest(method, server_.URL(target), std::move(body), token));
  }
  // Gives the raw reply and checks nothing, for the tests that expect a refusal.
  JSONReply Link(const std::string& body) { return Call("POST", "/api/apiclient/files", body); }
  // Links web/<dir> (made with a marker of the layout) and gives the collection id.
  std::string LinkNew(const std::string& dir, const std::string& format,
                      const std::string& name = "") {
    // The arguments are pasted into the JSON unescaped, so they must hold no quote or backslash.
    // With an empty name the link is named after the folder: "api" gives the name and id "api".
    auto r = Link(R"({"repo":"web","dir":")" + dir + R"(","create":true,"format":")" + format +
                  R"(","name":")" + name + R"("})");
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot stand
    // in a function that returns a string.
    EXPECT_EQ(r.status, 200) << r.body;
    return json::GetString(*json::Get(r.json, "collection"), "id");
  }
  JSONReply Tree(const std::string& id, const std::string& token = "") {
    return Call("GET", "/api/apiclient/files/tree?id=" + id, "", token);
  }
  // The id goes in the query and everything else in the body. Deletes take kind, path, dir and
  // name from the query instead, so tests make those through Call.
  JSONReply Item(const std::string& method, const std::string& id, const std::string& body) {
    return Call(method, "/api/apiclient/files/item?id=" + id, body);
  }
  JSONReply Rename(const std::string& id, const std::string& body) {
    return Call("POST", "/api/apiclient/files/rename?id=" + id, body);
  }
  // The result points into the list and is valid only while the parsed reply lives; nullptr means
  // no match. Callers keep the reply in a local variable for that reason.
  static const json::Value* Find(const json::Value& list, std::string_view key,
                                 std::string_view value) {
    for (const auto& v : list.as_array())
      if (json::GetString(v, key) == value) return &v;
    return nullptr;
  }
  // Keeps the order of the list, so comparing with a vector checks the sorting as well as the
  // content.
  static std::vector<std::string> Col(const json::Value& list, std::string_view key) {
    std::vector<std::string> out;
    for (const auto& v : list.as_array()) out.push_back(json::GetString(v, key));
    return out;
  }

  GateScope gate_;
  vl::testing::WorkDir wd_{"vl-apifiles"};
  AuditCapture audit_;
  // Must stay above server_, which takes its handler from mux_ when it is built. Members are
  // destroyed in reverse order, so the server goes before the mux it uses.
  http::ServeMux mux_;
  LiveServer server_{mux_.AsHandler()};
  std::string web_;
};

TEST_F(FileRoutes, LinkListAndUnlink) {
  // No marker and no "create": the page is told how to start one.
  auto bare = Link(R"({"repo":"web","dir":"tests/bruno"})");
  EXPECT_EQ(bare.status, 400);
  EXPECT_EQ(bare.error(),
            "there is no Bruno collection (bruno.json or opencollection.yml) in tests/bruno -- "
            "tick \"Start a new collection here\" to make one");
  auto root = Link(R"({"repo":"web","dir":""})");
  EXPECT_EQ(root.error(),
            "there is no Bruno collection (bruno.json or opencollection.yml) in the root of Web "
            "-- tick \"Start a new collection here\" to make one");

  // The id is made from the name in lower case with a dash for the blank. Later ids such as
  // "my-api" and "my-api-2" in URLs and vault keys depend on this.
  EXPECT_EQ(LinkNew("tests/bruno", "bru", "My API"), "my-api");
  EXPECT_EQ(Get("tests/bruno/bruno.json"), bru::LayoutBru.NewMarker("My API"));
  // The folder is cleaned before it is compared with existing links, so backslashes and a trailing
  // separator cannot link one folder twice.
  auto twice = Link(R"({"repo":"web","dir":"tests\\bruno\\"})");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.error(), "that folder is already linked, as \"My API\"");
  // Names may repeat but ids may not: the second "My API" gets the suffix -2, counted as for file
  // names.
  EXPECT_EQ(LinkNew("yml", "yaml", "My API"), "my-api-2");
  EXPECT_EQ(Get("yml/opencollection.yml"), bru::LayoutYAML.NewMarker("My API"));
  // "***" leaves nothing to build an id from, so the fallback "collection" is used. The unknown
  // format "x" falls back to the bru layout, as the bruno.json below shows.
  EXPECT_EQ(LinkNew("stars", "x", "***"), "collection");
  EXPECT_TRUE(FileExists(web_ + "/stars/bruno.json"));
  // An existing marker names the link.
  Put("shop/bruno.json", R"({"name":"Shop API","version":"1"})");
  // No "create" and no name are sent: the marker on disk is enough to link, and its name yields
  // the id "shop-api" seen in the listing.
  auto shop = Link(R"({"repo":"web","dir":"shop"})");
  EXPECT_EQ(shop.status, 200) << shop.body;
  EXPECT_EQ(json::GetString(*json::Get(shop.json, "collection"), "name"), "Shop API");

  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"repo":"web","dir":"../x"})", 400,
       "name a folder inside the repository, like api or tests/bruno"},
      {R"({"repo":"nope","dir":"x"})", 404,
       "no repository with id \"nope\" is registered on the Git page"},
      {R"({"repo":"remote","dir":"x"})", 409, "this repository has no local clone configured"},
  };
  for (const auto& c : cases) {
    auto r = Link(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.error(), c.error);
  }

  // The folder of one link goes away: the listing shows why, the others stay usable.
  ASSERT_EQ(std::system(("rm -rf " + web_ + "/stars").c_str()), 0);
  auto list = Call("GET", "/api/apiclient/files");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(json::Get(list.json, "available")->as_bool(), true);
  const auto& cols = *json::Get(list.json, "collections");
  // The order is that of linking, not of the alphabet, which would put "collection" first.
  EXPECT_EQ(Col(cols, "id"),
            (std::vector<std::string>{"my-api", "my-api-2", "collection", "shop-api"}));
  EXPECT_EQ(json::GetString(*Find(cols, "id", "my-api"), "repoName"), "Web");
  EXPECT_EQ(json::GetString(*Find(cols, "id", "collection"), "error"),
            "the folder " + web_ + "/stars is no longer there");
  // Repositories without a local path cannot hold a collection, so "remote" is left out. "plain"
  // is offered although it is no git repository, since the listing goes by the path.
  EXPECT_EQ(Col(*json::Get(list.json, "repos"), "id"), (std::vector<std::string>{"web", "plain"}));

  // Unlinking keeps the files and drops the page state and the stored secrets.
  auto env = Item(
      "POST", "my-api",
      R"({"kind":"environment","name":"dev","variables":[{"key":"token","value":"s3cret","secret":true}]})");
  // The secret variable is stored in the vault, not in the file; it is set up here so that
  // unlinking has something to remove.
  ASSERT_EQ(env.status, 200) << env.body;
  Put("tests/bruno/a.bru", Req("a", 1));
  auto st = Item("PUT", "my-api", R"({"kind":"request","path":"a.bru","state":{"tab":"body"}})");
  ASSERT_EQ(st.status, 200) << st.body;
  EXPECT_NE(ReadFile(wd_.File("config/api_file_state.json"))->find("tab"), std::string::npos);
  auto vault = api::core::Credentials();
  // A vault key is made of the collection id, the environment name and the variable key. Renaming
  // an environment therefore has to move its secrets.
  EXPECT_EQ(vault->Password("apifile:my-api/dev/token"), "s3cret");
  // Empties the capture, so that the next Take holds the entries of the unlink alone.
  audit_.Take();
  auto un = Call("DELETE", "/api/apiclient/files?id=my-api");
  EXPECT_EQ(un.status, 200) << un.body;
  // An entry that is gone reads as an empty string, so this shows the removal.
  EXPECT_EQ(vault->Password("apifile:my-api/dev/token"), "");
  EXPECT_EQ(ReadFile(wd_.File("config/api_file_state.json"))->find("tab"), std::string::npos);
  // These files belong to the repository, so unlinking must leave them, even the environment whose
  // secret was just dropped.
  EXPECT_TRUE(FileExists(web_ + "/tests/bruno/a.bru"));
  EXPECT_TRUE(FileExists(web_ + "/tests/bruno/environments/dev.bru"));
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "apiclient.files.unlink");
  EXPECT_EQ(entries[0].Target, "My API: web/tests/bruno");
  EXPECT_EQ(entries[0].Detail, "unlinked; files left in place");
  // A second unlink is an error, unlike a second delete of an item, which answers 200.
  EXPECT_EQ(Call("DELETE", "/api/apiclient/files?id=my-api").status, 404);
  EXPECT_EQ(Call("PATCH", "/api/apiclient/files").status, 405);
}

// Linking comes before the switch is turned off, because linking is itself refused afterwards. The
// listing still answers 200, with the reason, so the page can explain itself; the other routes
// answer 403 with the same text.
TEST_F(FileRoutes, LocalClonesOff) {
  LinkNew("api", "bru");
  vl::testing::ScopedEnv off("VL_GITLOCAL", "0");
  auto list = Call("GET", "/api/apiclient/files");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(json::Get(list.json, "available")->as_bool(), false);
  EXPECT_TRUE(json::Get(list.json, "collections")->as_array().empty());
  std::string reason = json::GetString(list.json, "reason");
  EXPECT_TRUE(reason.starts_with("local clones are not available here")) << reason;
  // The rename body is empty and a.bru does not exist, yet both calls give 403: the switch is
  // checked before the body and the file.
  for (auto [method, target] :
       {std::pair{"GET", "/api/apiclient/files/tree?id=api"},
        std::pair{"POST", "/api/apiclient/files/rename?id=api"},
        std::pair{"DELETE", "/api/apiclient/files/item?id=api&kind=request&path=a.bru"}}) {
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address.
    auto r = Call(method, target, method == std::string("POST") ? "{}" : "");
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.error(), reason);
  }
  EXPECT_EQ(Link(R"({"repo":"web","dir":"x","create":true})").status, 403);
}

TEST_F(FileRoutes, PathRefusals) {
  auto id = LinkNew("api", "bru");
  Put("api/a.bru", Req("a", 1));
  // The link leads to the whole work folder, so a path followed through it would leave both the
  // collection and the clone.
  ASSERT_EQ(::symlink(wd_.path().c_str(), (web_ + "/api/out").c_str()), 0);
  // Each case is refused before anything is written. Environment names are refused where
  // apiFileName would repair them: "con" is an error here, not "con-". The last two cases differ
  // only in the state key: leaving it out means there is nothing to save, while an explicit null
  // is a valid request.
  struct Case {
    std::string method, body;
    int status;
    std::string error;
  } cases[] = {
      {"PUT", R"({"kind":"request","path":"../x.bru","state":1})", 400, std::string(kOutside)},
      {"PUT", R"({"kind":"request","path":"/etc/x.bru","state":1})", 400, std::string(kOutside)},
      {"PUT", R"({"kind":"request","path":"C:/x.bru","state":1})", 400, std::string(kOutside)},
      {"PUT", R"({"kind":"request","path":"a//x.bru","state":1})", 400, std::string(kOutside)},
      {"PUT", R"({"kind":"request","path":"a/./x.bru","state":1})", 400, std::string(kOutside)},
      {"PUT", R"({"kind":"request","path":"a.txt","state":1})", 400, "that is not a request file"},
      {"PUT", R"({"kind":"request","path":"environments/a.bru","state":1})", 400,
       "that is not a request file"},
      {"PUT", R"({"kind":"request","path":"out/x.bru","state":1})", 400,
       "out is a symbolic link, which the panel does not follow"},
      {"POST", R"({"kind":"request","dir":"out","name":"x","request":{"method":"GET"}})", 400,
       "out is a symbolic link, which the panel does not follow"},
      {"POST", R"({"kind":"folder","dir":"out","name":"x"})", 400,
       "out is a symbolic link, which the panel does not follow"},
      {"PUT", R"({"kind":"folder","dir":"out","auth":{"type":"none"}})", 400,
       "out is a symbolic link, which the panel does not follow"},
      {"POST", R"({"kind":"environment","name":"a/b"})", 400,
       "an environment name cannot hold any of < > : \" / \\ | ? * or end in a dot"},
      {"POST", R"({"kind":"environment","name":"prod."})", 400,
       "an environment name cannot hold any of < > : \" / \\ | ? * or end in a dot"},
      {"POST", R"({"kind":"environment","name":"con"})", 400,
       "an environment name cannot hold any of < > : \" / \\ | ? * or end in a dot"},
      {"PUT", R"({"kind":"thing"})", 400, "kind must be request, folder or environment"},
      {"PUT", R"({"kind":"request","path":"a.bru"})", 400, "nothing to save"},
      {"PUT", R"({"kind":"request","path":"a.bru","state":null})", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = Item(c.method, id, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    // The accepted case expects an empty error, so one comparison serves both outcomes.
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  EXPECT_EQ(Item("GET", id, "").status, 405);
  // The body is empty as well, but the unknown collection is reported first.
  EXPECT_EQ(Item("PUT", "none", "{}").error(), "no such file collection");
  // A link in place of the collection folder itself makes every route 409.
  ASSERT_EQ(
      std::system(
          ("mv " + web_ + "/api " + web_ + "/api.real && ln -s api.real " + web_ + "/api").c_str()),
      0);
  auto tree = Tree(id);
  EXPECT_EQ(tree.status, 409);
  EXPECT_EQ(tree.error(), "api is a symbolic link, which the panel does not follow");
}

// One collection holds nearly every kind of entry the walk must tell apart: requests, folder
// settings, environments, ignored folders, links and unreadable files. What is left out on purpose
// must appear neither as a request nor as an error.
TEST_F(FileRoutes, TreeOfABruCollection) {
  auto id = LinkNew("api", "bru");
  // Replaces the marker that linking wrote. Separators of both kinds around an ignore entry are
  // dropped, so "\skip\" matches skip, and "/deep/gen/" matches that one path while deep itself is
  // still listed.
  Put("api/bruno.json",
      R"({"name":"api","ignore":["node_modules",".git","\\skip\\","/deep/gen/"]})");
  Put("api/health.bru", Req("health", 5));
  Put("api/users/get.bru", Req("get", 2));
  Put("api/users/list.bru", Req("list", 1));
  // Same name and same seq as a.bru, and written first, so only a tie broken by path puts a.bru
  // ahead.
  Put("api/users/b.bru", Req("same", 3));
  Put("api/users/a.bru", Req("same", 3));
  Put("api/users/folder.bru",
      "meta {\n  name: users\n}\n\nauth {\n  mode: bearer\n}\n\n"
      "auth:bearer {\n  token: {{t}}\n}\n");
  // The extension is matched without regard to case. With no name in the meta block, the file name
  // without extension, "Notes", is shown.
  Put("api/Notes.BRU", "meta {\n  seq: 9\n}\n\npost {\n  url: https://x.test/n\n}\n");
  // Holds no request but causes no error either: the folder file is recognised whatever its case
  // and is never read as a request.
  Put("api/Folder.BRU", "this is no request");
  Put("api/collection.bru", "auth {\n  mode: basic\n}\n\nauth:basic {\n  username: u\n}\n");
  // collection.bru has its special role in the root only. Down here it is read as an ordinary
  // request file, fails, and is reported.
  Put("api/sub/collection.bru", "meta {\n  name: c\n}\n");
  Put("api/node_modules/x.bru", Req("nm", 1));
  // Not in the ignore list, yet left out of requests, folders and errors all the same.
  Put("api/.github/x.bru", Req("gh", 1));
  Put("api/skip/x.bru", Req("skip", 1));
  Put("api/deep/gen/x.bru", Req("gen", 1));
  // The environments folder is recognised without regard to case, but in the root only;
  // sub/environments is an ordinary folder and its file is a request.
  Put("api/Environments/dev.bru", "vars {\n  base: https://x.test\n}\n");
  Put("api/sub/environments/e.bru", Req("in sub env folder", 1));
  Put("api/big.bru", std::string(3'000'000, '#'));
  Put("api/readme.md", "hello");
  // A link is reported if it looks like a request or leads to a folder. The link l.md concerns no
  // request and stays unmentioned.
  ASSERT_EQ(::symlink("health.bru", (web_ + "/api/x.bru").c_str()), 0);
  ASSERT_EQ(::symlink("readme.md", (web_ + "/api/l.md").c_str()), 0);
  ASSERT_EQ(::symlink("users", (web_ + "/api/linked").c_str()), 0);

  auto t = Tree(id);
  ASSERT_EQ(t.status, 200) << t.body;
  const auto& reqs = *json::Get(t.json, "requests");
  // Requests in the root come first, then those of each folder in path order; within a folder seq
  // decides, then the path. In users that gives list (1), get (2), then a and b (both 3).
  EXPECT_EQ(
      Col(reqs, "path"),
      (std::vector<std::string>{"health.bru", "Notes.BRU", "sub/environments/e.bru",
                                "users/list.bru", "users/get.bru", "users/a.bru", "users/b.bru"}));
  EXPECT_EQ(json::GetString(*Find(reqs, "path", "Notes.BRU"), "name"), "Notes");
  // A folder is listed even when it holds no request, like deep; the root is not in this list but
  // has its own "root" entry.
  EXPECT_EQ(Col(*json::Get(t.json, "folders"), "dir"),
            (std::vector<std::string>{"deep", "sub", "sub/environments", "users"}));
  const auto* users = Find(*json::Get(t.json, "folders"), "dir", "users");
  EXPECT_EQ(json::GetString(*json::Get(*users, "auth"), "type"), "bearer");
  EXPECT_EQ(json::GetString(*users, "etag").size(), 16u);
  const auto* sub = Find(*json::Get(t.json, "folders"), "dir", "sub");
  EXPECT_EQ(json::GetString(*json::Get(*sub, "auth"), "type"), "inherit");
  // sub has no folder.bru, which shows as an empty ETag and inherited auth rather than as missing
  // fields.
  EXPECT_EQ(json::GetString(*sub, "etag"), "");
  EXPECT_EQ(json::GetString(*json::Get(*json::Get(t.json, "root"), "auth"), "type"), "basic");
  EXPECT_EQ(Col(*json::Get(t.json, "environments"), "name"), (std::vector<std::string>{"dev"}));

  // Indexing a map adds an empty entry for an unknown path. Each of the four lookups fails by
  // itself in that case, so the final size of 4 shows that there is no fifth error.
  std::map<std::string, std::string> errors;
  for (const auto& e : json::Get(t.json, "errors")->as_array())
    errors[json::GetString(e, "path")] = json::GetString(e, "error");
  EXPECT_EQ(errors["big.bru"], "big.bru is 3000000 bytes, too big to be a request file");
  EXPECT_EQ(errors["x.bru"], "a symbolic link, which the panel does not follow");
  EXPECT_EQ(errors["linked"], "a symbolic link, which the panel does not follow");
  EXPECT_TRUE(errors["sub/collection.bru"].starts_with("no request in this file"))
      << errors["sub/collection.bru"];
  EXPECT_EQ(errors.size(), 4u) << t.body;
  const auto* layout = json::Get(t.json, "layout");
  EXPECT_EQ(json::GetString(*layout, "format"), "bru");
  EXPECT_EQ(json::GetString(*layout, "folderFile"), "folder.bru");
  EXPECT_EQ(json::GetString(t.json, "scriptFlow"), "sandwich");
  EXPECT_EQ(json::GetString(t.json, "branch"), "main");
  // Everything under api is untracked, so git reports the folder itself.
  EXPECT_EQ(json::Write(*json::Get(t.json, "changes")), R"({"":"?"})");
}

TEST_F(FileRoutes, TreeOfAYamlCollection) {
  auto id = LinkNew("oc", "yml");
  // The samples are read from the source tree, so VL_SOURCE_DIR must be set when the tests run.
  Put("oc/users/get.yml",
      *ReadFile(std::string(getenv("VL_SOURCE_DIR")) + "/src/bru/testdata/request.yml"));
  Put("oc/users/folder.yml",
      *ReadFile(std::string(getenv("VL_SOURCE_DIR")) + "/src/bru/testdata/folder.yml"));
  // Valid YAML that is no request. In this layout such a file is passed over silently, whereas a
  // .bru file without a request is reported.
  Put("oc/notes.yml", "just: data\n");
  Put("oc/environments/dev.yml",
      *ReadFile(std::string(getenv("VL_SOURCE_DIR")) + "/src/bru/testdata/environment.yml"));
  auto t = Tree(id);
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(Col(*json::Get(t.json, "requests"), "name"), (std::vector<std::string>{"Get user"}));
  EXPECT_EQ(json::Get(t.json, "errors")->as_array().size(), 0u) << t.body;
  EXPECT_EQ(json::GetString(*json::Get(t.json, "layout"), "rootFile"), "opencollection.yml");
  EXPECT_EQ(json::Get(t.json, "environments")->as_array().size(), 1u);
}

// One file more than the limit. The tree still answers 200 with the first 5000, and the notice
// comes as the last error with an empty path, since it concerns no single file.
TEST_F(FileRoutes, TreeStopsAfter5000Requests) {
  auto id = LinkNew("many", "bru");
  // The files are made by one shell loop and hold no meta block, which is enough to count as a
  // request.
  Sh(web_ + "/many",
     "for i in $(seq 1 5001); do printf 'get {\\n  url: https://x.test/%s\\n}\\n' $i > r$i.bru; "
     "done");
  auto t = Tree(id);
  ASSERT_EQ(t.status, 200);
  EXPECT_EQ(json::Get(t.json, "requests")->as_array().size(), 5000u);
  const auto& errs = json::Get(t.json, "errors")->as_array();
  ASSERT_FALSE(errs.empty());
  EXPECT_EQ(
      json::Write(errs.back()),
      R"({"path":"","error":"more than 5000 request files; the collection is read up to there"})");
}

TEST_F(FileRoutes, GitMarks) {
  auto id = LinkNew("api", "bru");
  Put("api/users/get.bru", Req("get", 1));
  Put("api/gone.bru", Req("gone", 2));
  // Once the folder is committed, git reports single files; an untracked folder would be marked as
  // a whole.
  Sh(web_, "git add -A && git commit -qm coll");
  Put("api/users/get.bru", Req("get", 1, "https://x.test/changed"));
  Put("api/new.bru", Req("new", 3));
  // Many changes elsewhere in the clone must not crowd out the collection's own.
  Sh(web_,
     "mkdir -p aa && for i in $(seq 1 250); do echo $i > aa/f$i.txt; done && git add "
     "aa && git commit -qm aa && for i in $(seq 1 250); do echo x >> aa/f$i.txt; "
     "done");
  // Staged only after the commit above: git commit takes the whole index, so staging it earlier
  // would commit it and lose the "A". The edit to get.bru and the new file survive that commit
  // because only aa was added.
  Put("api/staged.bru", Req("staged", 4));
  Sh(web_, "rm api/gone.bru && git add api/staged.bru");
  auto t = Tree(id);
  ASSERT_EQ(t.status, 200);
  // The keys are relative to the collection, not to the clone: api/gone.bru is "gone.bru". None of
  // the 250 changed files under aa appears.
  EXPECT_EQ(*json::Get(t.json, "changes"),
            *json::Parse(R"({"gone.bru":"D","new.bru":"?","staged.bru":"A","users/get.bru":"M"})"))
      << t.body;
  EXPECT_EQ(json::GetString(t.json, "repoName"), "Web");
  // A collection inside an untracked parent folder is marked as a whole.
  auto nested = LinkNew("new/parent/coll", "bru");
  EXPECT_EQ(json::Write(*json::Get(Tree(nested).json, "changes")), R"({"":"?"})");

  // A registered path that is no repository: the tree still answers, with gitError.
  ASSERT_TRUE(MkdirAll(wd_.File("plain/coll")));
  ASSERT_TRUE(WriteFile(wd_.File("plain/coll/bruno.json"), R"({"name":"p"})"));
  auto p = Link(R"({"repo":"plain","dir":"coll"})");
  ASSERT_EQ(p.status, 200) << p.body;
  auto pt = Tree("p");
  ASSERT_EQ(pt.status, 200) << pt.body;
  EXPECT_FALSE(json::GetString(pt.json, "gitError").empty());
  // Without git data the fields are left out, not sent empty, so the page can tell "unknown" from
  // "no changes".
  EXPECT_EQ(json::Get(pt.json, "changes"), nullptr);
  EXPECT_EQ(json::Get(pt.json, "branch"), nullptr);
}

// Follows one file through the whole life of an ETag: an unchanged save, a real one, a stale tag,
// force, a change by git, and a deletion outside the panel. The steps build on one another, so
// their order matters.
TEST_F(FileRoutes, SaveWithETags) {
  auto id = LinkNew("api", "bru");
  // The docs block must come through the later saves, which is only possible if a save changes the
  // existing text rather than writing a new one.
  Put("api/users/get.bru", Req("get", 2) + "\ndocs {\n  kept as written\n}\n");
  Sh(web_, "git add -A && git commit -qm coll");
  auto t = Tree(id);
  const auto* view = Find(*json::Get(t.json, "requests"), "path", "users/get.bru");
  ASSERT_NE(view, nullptr);
  std::string etag = json::GetString(*view, "etag");
  json::Value request = *json::Get(*view, "request");

  // Unchanged: nothing written, nothing audited, the same ETag back.
  audit_.Take();
  auto same = Item("PUT", id,
                   R"({"kind":"request","path":"users/get.bru","etag":")" + etag +
                       R"(","request":)" + json::Write(request) + "}");
  ASSERT_EQ(same.status, 200) << same.body;
  // The tag follows from the content, so saving an unchanged request must give the same tag and
  // leave git with nothing to report.
  EXPECT_EQ(same.str("etag"), etag);
  EXPECT_TRUE(audit_.Take().empty());
  EXPECT_EQ(Sh(web_, "git status --porcelain"), "");

  request.as_object()["url"] = "https://x.test/v2";
  std::string body = json::Write(request);
  auto saved = Item("PUT", id,
                    R"({"kind":"request","path":"users/get.bru","etag":")" + etag +
                        R"(","request":)" + body + "}");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.str("name"), "get");
  // The seq of 2 comes from the file as it was: saving a request must not move it within its
  // folder.
  EXPECT_EQ(json::Get(saved.json, "seq")->as_int64(), 2);
  EXPECT_NE(Get("api/users/get.bru").find("https://x.test/v2"), std::string::npos);
  EXPECT_NE(Get("api/users/get.bru").find("kept as written"), std::string::npos);
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "apiclient.files.save");
  EXPECT_EQ(entries[0].Target, "api: users/get.bru");
  EXPECT_EQ(json::Write(*json::Get(Tree(id).json, "changes")), R"({"users/get.bru":"M"})");

  // The old ETag again: 409 with the file's current one; that one or force goes through.
  auto stale = Item("PUT", id,
                    R"({"kind":"request","path":"users/get.bru","etag":")" + etag +
                        R"(","request":)" + body + "}");
  // The reply carries the tag of the file as it is now, so the page can show the difference and
  // save again on top of it.
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.str("etag"), saved.str("etag"));
  EXPECT_EQ(stale.error(),
            "users/get.bru changed on disk since it was opened -- by a git pull, an editor, or "
            "someone else on the panel");
  auto forced =
      Item("PUT", id,
           R"({"kind":"request","path":"users/get.bru","force":true,"request":)" + body + "}");
  // No ETag is sent here: force stands in for it and skips the comparison.
  EXPECT_EQ(forced.status, 200) << forced.body;

  // A change pulled from a second clone is caught the same way.
  Sh(web_, "git commit -qam mine && git push -q origin main 2>/dev/null");
  // Plays a colleague: the other clone turns v2 into v3 and pushes, so the pull below changes the
  // file without the panel's doing.
  Sh(wd_.File("other"),
     "git pull -q origin main 2>/dev/null && sed -i 's/v2/v3/' api/users/get.bru && git commit "
     "-qam theirs && git push -q origin main 2>/dev/null");
  Sh(web_, "git pull -q origin main 2>/dev/null");
  auto pulled = Item("PUT", id,
                     R"({"kind":"request","path":"users/get.bru","etag":")" + saved.str("etag") +
                         R"(","request":)" + body + "}");
  EXPECT_EQ(pulled.status, 409);
  // The tag covers the bytes of the whole file, so the test can work it out from disk by itself.
  EXPECT_EQ(pulled.str("etag"), apiFileETag(Get("api/users/get.bru")));

  // Clear credentials get a note; a variable does not.
  request.as_object()["auth"] = json::Object{{"type", "bearer"}, {"token", "abc123"}};
  auto clear = Item("PUT", id,
                    R"({"kind":"request","path":"users/get.bru","force":true,"request":)" +
                        json::Write(request) + "}");
  ASSERT_EQ(clear.status, 200) << clear.body;
  EXPECT_EQ(
      json::Write(*json::Get(clear.json, "notes")),
      R"(["This request's token is stored in the file in clear; a secret environment variable ({{name}}) keeps it out of git."])");
  // The token is now a reference to a variable, so no secret text ends up in the file and the note
  // must go away.
  request.as_object()["auth"] = json::Object{{"type", "bearer"}, {"token", "{{token}}"}};
  auto var = Item("PUT", id,
                  R"({"kind":"request","path":"users/get.bru","force":true,"request":)" +
                      json::Write(request) + "}");
  EXPECT_EQ(json::Get(var.json, "notes"), nullptr) << var.body;

  // What the .bru text cannot keep is refused, nothing written.
  std::string before = Get("api/users/get.bru");
  request.as_object()["url"] = "'''";
  auto bad = Item("PUT", id,
                  R"({"kind":"request","path":"users/get.bru","force":true,"request":)" +
                      json::Write(request) + "}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.error().find("cannot be kept in a .bru file"), std::string::npos) << bad.body;
  // Compares the whole file, so even a partial write before the refusal would be noticed.
  EXPECT_EQ(Get("api/users/get.bru"), before);

  // Deleted outside the panel: save says gone, delete still succeeds.
  ASSERT_TRUE(RemoveFile(web_ + "/api/users/get.bru"));
  auto gone =
      Item("PUT", id, R"({"kind":"request","path":"users/get.bru","request":)" + body + "}");
  // A request for a file that is gone gets its own flag besides the 404, which tells it apart from
  // an unknown collection.
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(json::Get(gone.json, "gone")->as_bool(), true);
  // Deleting what is already gone counts as done. The slash in the path is sent as %2F and decoded
  // by the server.
  EXPECT_EQ(
      Call("DELETE", "/api/apiclient/files/item?id=" + id + "&kind=request&path=users%2Fget.bru")
          .status,
      200);
}

TEST_F(FileRoutes, CreateRenameAndDelete) {
  auto id = LinkNew("api", "bru");
  // With seq 4 as the highest in the folder, the next two requests get 5 and 6.
  Put("api/users/list.bru", Req("list", 4));
  std::string req = R"({"method":"GET","url":"https://x.test/u"})";
  auto a = Item("POST", id,
                R"({"kind":"request","dir":"users","name":"Get user","request":)" + req +
                    R"(,"state":{"open":true}})");
  auto b = Item("POST", id,
                R"({"kind":"request","dir":"users","name":"Get user","request":)" + req + "}");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.str("path"), "users/Get user.bru");
  // The number goes into the file name alone; the name inside the request stays "Get user", as
  // checked below.
  EXPECT_EQ(b.str("path"), "users/Get user 2.bru");
  EXPECT_EQ(json::Get(a.json, "seq")->as_int64(), 5);
  EXPECT_EQ(json::Get(b.json, "seq")->as_int64(), 6);
  EXPECT_EQ(b.str("name"), "Get user");
  // Makes the environments folder in the root, where requests are refused. The same folder name
  // below users is an ordinary folder and takes them.
  Put("api/environments/dev.bru", "vars {\n}\n");
  Put("api/users/environments/x.txt", "");
  EXPECT_EQ(
      Item("POST", id,
           R"({"kind":"request","dir":"users/environments","name":"x","request":)" + req + "}")
          .status,
      200);
  EXPECT_EQ(Item("POST", id,
                 R"({"kind":"request","dir":"environments","name":"x","request":)" + req + "}")
                .error(),
            "environments holds the collection's environments, not requests");
  EXPECT_EQ(Item("POST", id, R"({"kind":"request","dir":"nope","name":"x","request":)" + req + "}")
                .error(),
            "the folder nope is no longer there");

  // Renames: in place for a case change, to a free name otherwise; the state follows.
  auto ren = Rename(id, R"({"kind":"request","path":"users/Get user.bru","name":"get USER"})");
  ASSERT_EQ(ren.status, 200) << ren.body;
  // A case-insensitive file system would find the old file under the new name. Looking for a free
  // name would then give "get USER 2", so a change of case keeps the name as asked.
  EXPECT_EQ(ren.str("path"), "users/get USER.bru");
  EXPECT_EQ(ren.str("name"), "get USER");
  auto clash = Rename(id, R"({"kind":"request","path":"users/get USER.bru","name":"list"})");
  // users/list.bru exists, so the rename takes the next free name instead of replacing that file.
  EXPECT_EQ(clash.str("path"), "users/list 2.bru");
  auto t = Tree(id);
  const auto* moved = Find(*json::Get(t.json, "requests"), "path", "users/list 2.bru");
  ASSERT_NE(moved, nullptr) << t.body;
  // The state was stored when the request was made and has moved with it through two renames.
  EXPECT_EQ(json::Write(*json::Get(*moved, "state")), R"({"open":true})");

  // Folders: create, auth, rename, delete with counts.
  EXPECT_EQ(Item("POST", id, R"({"kind":"folder","dir":"","name":"environments"})").error(),
            "environments is where the collection keeps its environments");
  auto f = Item("POST", id, R"({"kind":"folder","dir":"","name":"a"})");
  ASSERT_EQ(f.status, 200) << f.body;
  EXPECT_EQ(Item("POST", id, R"({"kind":"folder","dir":"","name":"a"})").error(),
            "there is already a a in that folder");
  auto stale = Item("PUT", id, R"({"kind":"folder","dir":"a","etag":"x","auth":{"type":"none"}})");
  // The folder has no folder.bru yet, so its current tag is empty. A tag sent for it cannot match,
  // and the reply gives back the empty one.
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.str("etag"), "");
  auto auth =
      Item("PUT", id, R"({"kind":"folder","dir":"a","auth":{"type":"bearer","token":"{{t}}"}})");
  ASSERT_EQ(auth.status, 200) << auth.body;
  EXPECT_EQ(auth.str("path"), "a/folder.bru");
  // Saving auth creates the settings file, which takes its name from the folder.
  EXPECT_NE(Get("api/a/folder.bru").find("name: a"), std::string::npos) << Get("api/a/folder.bru");
  auto rootAuth =
      Item("PUT", id, R"({"kind":"folder","dir":"","auth":{"type":"basic","username":"u"}})");
  // The root keeps its settings in collection.bru, where other folders use folder.bru.
  EXPECT_EQ(rootAuth.str("path"), "collection.bru");

  ASSERT_EQ(Item("POST", id, R"({"kind":"folder","dir":"","name":"b"})").status, 200);
  // A folder is not given a numbered name as a request is: the clash is refused and both folders
  // stay as they are.
  EXPECT_EQ(Rename(id, R"({"kind":"folder","dir":"a","name":"b"})").status, 409);
  auto caseOnly = Rename(id, R"({"kind":"folder","dir":"a","name":"A"})");
  ASSERT_EQ(caseOnly.status, 200) << caseOnly.body;
  EXPECT_EQ(caseOnly.str("dir"), "A");
  // Renaming a folder also updates the name inside its settings file, or the two would disagree.
  EXPECT_NE(Get("api/A/folder.bru").find("name: A"), std::string::npos);

  Put("api/A/x.bru", Req("x", 1));
  Put("api/A/notes.txt", "keep");
  Put("api/A/sub/y.bru", Req("y", 1));
  // Deleting takes out the collection's own files and keeps the rest. A survives because notes.txt
  // is still in it, while sub is empty after y.bru and is removed too.
  auto del = Call("DELETE", "/api/apiclient/files/item?id=" + id + "&kind=folder&dir=A");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(json::Write(del.json), R"({"removed":3,"kept":1})");  // x, y and folder.bru
  EXPECT_TRUE(FileExists(web_ + "/api/A/notes.txt"));
  EXPECT_FALSE(DirExists(web_ + "/api/A/sub"));
  // An empty dir would mean the collection root, so the delete is refused instead of emptying the
  // collection.
  EXPECT_EQ(Call("DELETE", "/api/apiclient/files/item?id=" + id + "&kind=folder&dir=").error(),
            "name a folder inside the collection");
}

TEST_F(FileRoutes, EnvironmentSecretsStayInTheVault) {
  auto id = LinkNew("api", "bru");
  Sh(web_, "git add -A && git commit -qm coll");
  auto made = Item(
      "POST", id,
      R"({"kind":"environment","name":" dev ","variables":[{"key":"base","value":"https://x.test"},{"key":"token","value":"s3cret-value","secret":true}]})");
  ASSERT_EQ(made.status, 200) << made.body;
  // The blanks around the name are trimmed before it becomes a file name.
  EXPECT_EQ(made.str("path"), "environments/dev.bru");
  // The file lists the key of the secret but not its value; the check for "token" below proves
  // that the file was really read.
  EXPECT_EQ(Get("api/environments/dev.bru").find("s3cret-value"), std::string::npos);
  EXPECT_NE(Get("api/environments/dev.bru").find("token"), std::string::npos);
  // git diff leaves out untracked files. Marking the new file with -N brings its content into the
  // diff; without that, the next check would pass on an empty one.
  Sh(web_, "git add -N . ");
  EXPECT_EQ(Sh(web_, "git diff").find("s3cret-value"), std::string::npos);
  // An environment is addressed by its name, so a second "dev" is a conflict and gets no number.
  EXPECT_EQ(Item("POST", id, R"({"kind":"environment","name":"dev"})").status, 409);

  // An operator sees the value, a viewer only the key.
  auto sec = api::core::testing::EnableTokenAuth(wd_.File("users.json"), wd_.File("tokens.json"));
  auto tokens = api::core::testing::MakeRoleTokens(*sec->Tokens);
  auto valueFor = [&](const std::string& token) {
    auto t = Tree(id, token);
    EXPECT_EQ(t.status, 200) << t.body;
    const auto* env = Find(*json::Get(t.json, "environments"), "name", "dev");
    if (!env) return std::string("<none>");
    return json::GetString(*Find(*json::Get(*env, "variables"), "key", "token"), "value");
  };
  EXPECT_EQ(valueFor(tokens["operator"]), "s3cret-value");
  EXPECT_EQ(valueFor(tokens["viewer"]), "");
  // Ends token auth, since the calls below carry no token.
  api::core::testing::GateScope::Reset();

  auto vault = api::core::Credentials();
  // Taken before the rename and used after it: the .bru text does not hold the environment's name,
  // so the rename leaves content and tag unchanged.
  auto etag = apiFileETag(Get("api/environments/dev.bru"));
  auto ren = Rename(id, R"({"kind":"environment","name":"dev","to":"Dev"})");
  ASSERT_EQ(ren.status, 200) << ren.body;
  EXPECT_EQ(ren.str("path"), "environments/Dev.bru");
  // The secret has to follow the rename, because its vault key contains the environment name.
  // "dev" and "Dev" are different keys, so a change of case moves it too.
  EXPECT_EQ(vault->Password("apifile:" + id + "/Dev/token"), "s3cret-value");
  EXPECT_EQ(vault->Password("apifile:" + id + "/dev/token"), "");

  // No longer secret: the value goes into the file and out of the vault.
  auto plain = Item("PUT", id,
                    R"({"kind":"environment","name":"Dev","etag":")" + etag +
                        R"(","variables":[{"key":"token","value":"now-plain"}]})");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(vault->Password("apifile:" + id + "/Dev/token"), "");
  EXPECT_NE(Get("api/environments/Dev.bru").find("now-plain"), std::string::npos);
  auto stale = Item(
      "PUT", id, R"({"kind":"environment","name":"Dev","etag":")" + etag + R"(","variables":[]})");
  // The save above put the value into the file, so the tag that was good a moment ago is refused
  // now.
  EXPECT_EQ(stale.status, 409);

  auto del = Call("DELETE", "/api/apiclient/files/item?id=" + id + "&kind=environment&name=Dev");
  EXPECT_EQ(del.status, 200);
  EXPECT_FALSE(FileExists(web_ + "/api/environments/Dev.bru"));
  // The file is already gone, and the repeated delete still answers 200, as it does for requests.
  EXPECT_EQ(
      Call("DELETE", "/api/apiclient/files/item?id=" + id + "&kind=environment&name=Dev").status,
      200);
}

// In this layout the name stands inside the file as well, so a rename has to change the text and
// not just the file name. The key and value hold no "prod", so finding it proves the inner name
// was updated.
TEST_F(FileRoutes, YamlEnvironmentCarriesItsName) {
  auto id = LinkNew("oc", "yaml");
  auto made = Item("POST", id,
                   R"({"kind":"environment","name":"dev","variables":[{"key":"k","value":"v"}]})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.str("path"), "environments/dev.yml");
  auto ren = Rename(id, R"({"kind":"environment","name":"dev","to":"prod"})");
  ASSERT_EQ(ren.status, 200) << ren.body;
  EXPECT_NE(Get("oc/environments/prod.yml").find("prod"), std::string::npos)
      << Get("oc/environments/prod.yml");
}

}  // namespace
}  // namespace vl::modules::api_client::files

namespace vl::modules::api_client::files {
namespace {

// Calls the state functions directly, without the server. The fixture is needed for its config
// folder, and the request made here serves only as their argument.
TEST_F(FileRoutes, PageStateFollowsFoldersOnly) {
  auto r = http::NewRequest("GET", "/");
  // "ab" starts with the same letter as folder "a" but is not inside it; moving by bare prefix
  // would catch it.
  for (auto path : {"a/x.bru", "ab/y.bru", "a/sub/z.bru"})
    ASSERT_TRUE(setApiFileState(*r, "c", path, json::Raw{R"({"p":1})"}));
  // The same path in another collection must stay untouched by what happens in "c".
  ASSERT_TRUE(setApiFileState(*r, "other", "a/x.bru", json::Raw{"2"}));
  // No state, or a null one, changes nothing.
  std::string before = *ReadFile(wd_.File("config/api_file_state.json"));
  // Comparing the whole file before and after shows that neither call adds an entry.
  ASSERT_TRUE(setApiFileState(*r, "c", "n.bru", json::Raw{"null"}));
  ASSERT_TRUE(setApiFileState(*r, "c", "n.bru", json::Raw{}));
  EXPECT_EQ(*ReadFile(wd_.File("config/api_file_state.json")), before);

  // Moves everything below folder a, at any depth, and keeps the order of the entries: a/sub/z.bru
  // becomes b/sub/z.bru in its old place.
  ASSERT_TRUE(moveApiFileState(*r, "c", "a", true, "b"));
  std::vector<std::string> got;
  for (const auto& e : loadApiFileState(*r)) got.push_back(e.Collection + ":" + e.Path);
  EXPECT_EQ(
      got, (std::vector<std::string>{"c:b/x.bru", "c:ab/y.bru", "c:b/sub/z.bru", "other:a/x.bru"}));
  // An empty target drops the entries instead of moving them. The two below b go; ab/y.bru and the
  // other collection's entry remain.
  ASSERT_TRUE(moveApiFileState(*r, "c", "b", true, ""));
  EXPECT_EQ(loadApiFileState(*r).size(), 2u);
}

}  // namespace
}  // namespace vl::modules::api_client::files

namespace vl::modules::api_client::files {
namespace {

// Finding a free name and creating the file must act as one step. If two requests found the same
// name free, one would overwrite the other and both would report the same path.
TEST_F(FileRoutes, ParallelCreatesGetTheirOwnFiles) {
  auto id = LinkNew("api", "bru");
  // Sized before the threads start: each writes only its own slot, so no lock is needed as long as
  // the vector does not grow.
  std::vector<std::string> paths(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < paths.size(); i++) {
    threads.emplace_back([&, i] {
      paths[i] = Item("POST", id,
                      R"({"kind":"request","dir":"","name":"Same","request":{"method":"GET"}})")
                     .str("path");
    });
  }
  // All threads must be done before paths is read.
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), paths.size());
  // Eight creates use the plain name and the numbers 2 to 8, so "Same 8.bru" appears only if no
  // number was skipped or given twice.
  EXPECT_TRUE(distinct.contains("Same.bru") && distinct.contains("Same 8.bru"));
}

}  // namespace
}  // namespace vl::modules::api_client::files
