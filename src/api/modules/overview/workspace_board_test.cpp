// The overview board through the real HTTP server, in a working directory of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "api/core/gate/gate_test_support.h"
#include "api/modules/overview/overview.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/http/response.h"
#include "base/random.h"
#include "base/testing/work_dir.h"

namespace vl::modules::overview {
namespace {

using namespace std::chrono_literals;
using api::core::testing::AuditCapture;
using api::core::testing::GateScope;
using api::core::testing::LiveServer;

// prefix, "-", 14 digits, ".", 9 digits
bool GeneratedID(const std::string& id, std::string_view prefix) {
  std::string_view s = id;
  // 25 is 1 + 14 + 1 + 9, so an id with the prefix "lnk" has 28 characters.
  if (!s.starts_with(prefix) || s.size() != prefix.size() + 25) return false;
  s.remove_prefix(prefix.size());
  for (size_t i = 0; i < s.size(); i++) {
    // '0' stands for any digit here. Once the prefix is gone, the dash is at index 0 and the dot
    // at 15, after the 14 digits at 1 to 14.
    char want = i == 0 ? '-' : i == 15 ? '.' : '0';
    if (want == '0' ? (s[i] < '0' || s[i] > '9') : s[i] != want) return false;
  }
  return true;
}

// A default Reply, with status 0, is what Call returns when the request itself failed, so a status
// check in the test fails too.
struct Reply {
  int status = 0;
  std::string body, allow;
  json::Value json;
};

// Puts the workspace named by the test header on the request, as the gate does for a
// workspace account.
http::Handler withTestTenant(http::Handler next) {
  return [next](http::ResponseWriter& w, http::Request& r) {
    // Without the header the request passes through untouched and reaches the single-host board.
    if (auto id = r.header.Get("X-Test-Tenant"); !id.empty()) {
      // The third value becomes the tenant's DataPath. Leaving out X-Test-Data makes it empty,
      // which is how the missing data folder is tested.
      api::core::RequestWithTenant(r, {id, id, r.header.Get("X-Test-Data")});
    }
    next(w, r);
  };
}

// Runs the routes behind a live server with token sign-in. Each test gets its own working
// directory, so the relative board path starts out without a file.
class Board : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sec = api::core::testing::EnableTokenAuth(wd_.File("users.json"), wd_.File("tokens.json"));
    // The token names matter: requests made with the second one appear as the user "token:o" in
    // boards and audit events.
    auto viewer = sec->Tokens->Create("v", auth::Role::kViewer, {}, 0s);
    auto op = sec->Tokens->Create("o", auth::Role::kOperator, {}, 0s);
    // Must hold before the secrets are read below; ASSERT ends SetUp on failure.
    ASSERT_TRUE(viewer && op);
    viewer_ = viewer->secret;
    operator_ = op->secret;
    // The server was already built from mux_ as a member, so these routes are added to a mux that
    // is in use; no request is sent before SetUp ends.
    RegisterWorkspaceRoutes(mux_);
  }

  // Sends one real HTTP request. The token "-" means the operator's, an empty one sends no
  // Authorization header, and any other is sent as given.
  Reply Call(std::string method, std::string_view target, std::string body = "",
             std::string token = "-",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = std::move(method);
    req.url = server_.URL(target);
    req.body = std::move(body);
    req.timeout = 20s;
    if (token == "-") token = operator_;
    if (!token.empty()) req.header.Set("Authorization", "Bearer " + token);
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    auto resp = http::Do(req);
    // The message is evaluated only on failure, so error() is not called on a good result.
    EXPECT_TRUE(resp) << resp.error().message();
    if (!resp) return {};
    Reply out{resp->status, resp->body, resp->header.Get("Allow"), nullptr};
    // A body that is not JSON leaves json null; the raw text stays available in body.
    if (auto v = json::Parse(resp->body)) out.json = *v;
    return out;
  }
  static std::string Error(const Reply& r) { return json::GetString(r.json, "error"); }
  // A missing file gives the same empty string as an empty one, so tests that care check for
  // existence separately.
  std::string File() {
    auto t = ReadFile(wd_.File("config/workspace.json"));
    return t ? *t : "";
  }

  // The order of these members counts: server_ is built from mux_ and comes last, so it is
  // destroyed first, while the mux and the working directory still exist.
  GateScope gate_;
  vl::testing::WorkDir wd_{"vl-board"};
  std::string viewer_, operator_;
  http::ServeMux mux_;
  LiveServer server_{withTestTenant(mux_.AsHandler())};
};

TEST_F(Board, FirstReadCreatesNothing) {
  auto r = Call("GET", "/api/overview/workspace", "", viewer_);
  ASSERT_EQ(r.status, 200) << r.body;
  // The exact text pins three things at once: no banner key, both lists present as [], and a
  // closing line break.
  EXPECT_EQ(r.body, "{\"links\":[],\"checklist\":[]}\n");
  // Not even the folder may appear, as creating it belongs to saving.
  EXPECT_FALSE(PathExists(wd_.File("config")));
  // The empty token means no Authorization header at all, hence 401 and not 403.
  EXPECT_EQ(Call("GET", "/api/overview/workspace", "", "").status, 401);
}

TEST_F(Board, Banner) {
  AuditCapture audit;
  struct Case {
    std::string body, text, level;
  } cases[] = {
      {R"({"text":"  Deploy freeze  ","level":" WARN "})", "Deploy freeze", "warn"},
      {R"({"text":"Outage","level":"Alert"})", "Outage", "alert"},
      {R"({"text":"FYI","level":"critical"})", "FYI", "info"},
      {R"({"text":"No level"})", "No level", "info"},
      {R"({"text":"trailing ignored"} and more)", "trailing ignored", "info"},
      // Only the first 4096 bytes are read: an object within them counts whatever follows.
      {R"({"text":"long tail"})" + std::string(10000, 'x'), "long tail", "info"},
  };
  // All cases write to the same board, so each one also shows that a new banner replaces the one
  // before.
  for (const auto& c : cases) {
    auto r = Call("PUT", "/api/overview/banner", c.body);
    ASSERT_EQ(r.status, 200) << c.body << " " << r.body;
    const auto& b = r.json.at("banner");
    EXPECT_EQ(json::GetString(b, "text"), c.text);
    EXPECT_EQ(json::GetString(b, "level"), c.level);
    EXPECT_EQ(json::GetString(b, "updatedBy"), "token:o");
    std::string at = json::GetString(b, "updatedAt");
    EXPECT_TRUE(at.ends_with("Z")) << at;
    EXPECT_TRUE(ParseRFC3339(at)) << at;
    // Take hands over the events gathered so far and starts afresh, so a count of one per round
    // proves one event per change.
    auto e = audit.Take();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].Action, "overview.banner.set");
    EXPECT_EQ(e[0].Detail, c.text);
    EXPECT_EQ(e[0].User, "token:o");
    EXPECT_EQ(e[0].Target, "");
  }
  // The file: two-space indentation, a final line break, mode 0644.
  std::string file = File();
  // Also pins the key order: the banner comes first in the file and text first in the banner.
  EXPECT_TRUE(file.starts_with("{\n  \"banner\": {\n    \"text\": ")) << file;
  EXPECT_TRUE(file.ends_with("}\n"));
  struct stat st {};
  ASSERT_EQ(::stat(wd_.File("config/workspace.json").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Blank text removes the banner and is still a "set".
  auto blank = Call("POST", "/api/overview/banner", R"({"text":"   ","level":"alert"})");
  ASSERT_EQ(blank.status, 200);
  // The key has to be gone, not null or an object with empty text.
  EXPECT_FALSE(blank.json.as_object().contains("banner"));
  auto e = audit.Take();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Action, "overview.banner.set");
  EXPECT_EQ(e[0].Detail, "");

  // Puts a banner back so that the DELETE below has something to clear.
  ASSERT_EQ(Call("PUT", "/api/overview/banner", R"({"text":"back"})").status, 200);
  // Discards the event of that set, leaving only the clear for the next Take.
  audit.Take();
  // A body that would earn a 400 elsewhere shows that DELETE ignores it.
  auto cleared = Call("DELETE", "/api/overview/banner", "not even JSON");
  ASSERT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, "{\"links\":[],\"checklist\":[]}\n");
  e = audit.Take();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Action, "overview.banner.clear");

  // Covers text that is no JSON, JSON that is no object, an empty body, null, an object cut off by
  // the 4096-byte limit, and a number where a string belongs.
  for (std::string bad :
       {std::string("not json"), std::string("[1]"), std::string(""), std::string("null"),
        R"({"text":")" + std::string(5000, 'x') + R"("})", std::string(R"({"text":5})")}) {
    auto r = Call("POST", "/api/overview/banner", bad);
    EXPECT_EQ(r.status, 400) << bad.substr(0, 40);
    EXPECT_EQ(Error(r), "invalid request body");
  }
  // One check after the loop is enough: a refused body that was audited would still be waiting
  // here.
  EXPECT_TRUE(audit.Take().empty());
}

TEST_F(Board, LinkURLs) {
  struct Case {
    std::string url;
    int status;
  } cases[] = {
      {"https://grafana.example.test/d/1", 200},
      {"HTTPS://EXAMPLE.TEST", 200},
      {"http://user:pw@host.test:8080/x?y#z", 200},
      {"http://[::1]:9000/", 200},
      {"  https://padded.test  ", 200},
      {"ftp://files.example.test/", 400},
      {"mailto:ops@example.test", 400},
      {"/relative/path", 400},
      {"example.test/page", 400},
      {"https://", 400},
      {"http:///nohost", 400},
      {"http://:80/", 400},
  };
  for (const auto& c : cases) {
    // json::Write adds the quotes and escapes, so the URL goes into the body as a complete JSON
    // string.
    auto r = Call("POST", "/api/overview/links",
                  R"({"title":"T","url":)" + json::Write(json::Value(c.url)) + "}");
    EXPECT_EQ(r.status, c.status) << c.url << " " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(Error(r), "url must be an http:// or https:// URL") << c.url;
    }
  }
  // Blank values are treated like missing ones, and this check comes before the URL check: the URL
  // " " gets the message about required fields.
  for (const char* body : {R"({"title":"  ","url":"https://a.test"})", R"({"title":"T"})",
                           R"({"title":"T","url":" "})"}) {
    auto r = Call("POST", "/api/overview/links", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(Error(r), "title and url are required");
  }
}

// Keeps three links on the board so that replacing the first and deleting the second can be told
// apart from adding or reordering.
TEST_F(Board, LinksReplaceAndDelete) {
  AuditCapture audit;
  auto a = Call("POST", "/api/overview/links",
                R"({"title":" Grafana ","url":"https://g.test","env":" prod ","category":"obs"})");
  ASSERT_EQ(a.status, 200);
  auto links = a.json.at("links").as_array();
  ASSERT_EQ(links.size(), 1u);
  std::string id = json::GetString(links[0], "id");
  EXPECT_TRUE(GeneratedID(id, "lnk")) << id;
  EXPECT_EQ(json::GetString(links[0], "title"), "Grafana");
  EXPECT_EQ(json::GetString(links[0], "env"), "prod");
  // No link has the id "mine" yet, so this adds one under the client's own id instead of answering
  // 404.
  ASSERT_EQ(Call("PUT", "/api/overview/links", R"({"id":"mine","title":"B","url":"http://b.test"})")
                .status,
            200);
  ASSERT_EQ(Call("POST", "/api/overview/links", R"({"title":"C","url":"http://c.test"})").status,
            200);
  // The same id replaces the link in its place, every field.
  auto replaced = Call("POST", "/api/overview/links",
                       R"({"id":")" + id + R"(","title":"Grafana 2","url":"https://g2.test"})");
  ASSERT_EQ(replaced.status, 200);
  links = replaced.json.at("links").as_array();
  // Still three links: the save with a known id replaced one and added none.
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(json::GetString(links[0], "title"), "Grafana 2");
  // The new body had no env, so the old "prod" must be gone; nothing is merged from the previous
  // link.
  EXPECT_FALSE(links[0].as_object().contains("env"));
  EXPECT_EQ(json::GetString(links[1], "id"), "mine");
  auto e = audit.Take();
  // Three links added and one replaced make four events, the replacement being the last.
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[3].Action, "overview.link.save");
  EXPECT_EQ(e[3].Target, "Grafana 2");

  // Ids are case-sensitive, so "MINE" does not find "mine".
  EXPECT_EQ(Call("DELETE", "/api/overview/links?id=MINE").status, 404);
  auto missing = Call("DELETE", "/api/overview/links?id=nothere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Error(missing), "link not found");
  // No id, an empty one and one of two encoded spaces all end as the same empty string after
  // trimming.
  for (const char* q : {"", "?id=", "?id=%20%20"}) {
    auto r = Call("DELETE", std::string("/api/overview/links") + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(Error(r), "id is required");
  }
  // The encoded spaces around the id are trimmed before the lookup, and the audit target below is
  // the trimmed form.
  auto deleted = Call("DELETE", "/api/overview/links?id=%20mine%20");
  ASSERT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.json.at("links").as_array().size(), 2u);
  e = audit.Take();
  // The refused deletes above left no events, so only the successful one is counted.
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Action, "overview.link.delete");
  EXPECT_EQ(e[0].Target, "mine");
}

TEST_F(Board, Checklist) {
  AuditCapture audit;
  // Blank text without an id is refused; done alone cannot create an item.
  auto none = Call("POST", "/api/overview/checklist", R"({"text":"  ","done":true})");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(Error(none), "text is required");
  auto added = Call("POST", "/api/overview/checklist",
                    R"({"text":" Rotate keys ","env":"prod","done":false})");
  ASSERT_EQ(added.status, 200);
  // A reference into added.json, valid as long as `added` lives.
  const auto& item = added.json.at("checklist").as_array().at(0);
  std::string id = json::GetString(item, "id");
  EXPECT_TRUE(GeneratedID(id, "chk")) << id;
  // Compares the whole item, which pins the key order, the trimmed text and the user set by the
  // server.
  EXPECT_EQ(json::Write(item),
            R"({"id":")" + id +
                R"(","text":"Rotate keys","done":false,"env":"prod","updatedBy":"token:o"})");

  // An update with empty text and done true: done, text and environment kept.
  auto done = Call("PUT", "/api/overview/checklist",
                   R"({"id":" )" + id + R"( ","text":"","done":true,"env":"dev"})");
  ASSERT_EQ(done.status, 200);
  const auto& after = done.json.at("checklist").as_array().at(0);
  EXPECT_EQ(json::GetString(after, "text"), "Rotate keys");
  // The update sent "dev", but an item's environment is fixed when it is added.
  EXPECT_EQ(json::GetString(after, "env"), "prod");
  EXPECT_TRUE(after.at("done").as_bool());
  // Absent done counts as false; new text replaces the old.
  auto undone =
      Call("POST", "/api/overview/checklist", R"({"id":")" + id + R"(","text":"Rotate"})");
  EXPECT_FALSE(undone.json.at("checklist").as_array().at(0).at("done").as_bool());
  EXPECT_EQ(json::GetString(undone.json.at("checklist").as_array().at(0), "text"), "Rotate");

  auto unknown = Call("POST", "/api/overview/checklist", R"({"id":"chk-x","text":"new"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Error(unknown), "checklist item not found");
  // The refused update must not have added an item under the unknown id.
  EXPECT_EQ(Call("GET", "/api/overview/workspace").json.at("checklist").as_array().size(), 1u);

  auto e = audit.Take();
  // The add and the two updates; the 400 and the 404 recorded nothing.
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].Action, "overview.checklist.save");
  EXPECT_EQ(e[0].Target, id);

  EXPECT_EQ(Call("DELETE", "/api/overview/checklist").status, 400);
  EXPECT_EQ(Error(Call("DELETE", "/api/overview/checklist?id=CHK")), "checklist item not found");
  auto gone = Call("DELETE", "/api/overview/checklist?id=" + id);
  ASSERT_EQ(gone.status, 200);
  EXPECT_TRUE(gone.json.at("checklist").as_array().empty());
  e = audit.Take();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Action, "overview.checklist.delete");
  EXPECT_EQ(e[0].Target, id);
}

// The allow column is the exact header text, so it follows the order in which each handler lists
// its methods.
TEST_F(Board, MethodsAndRoles) {
  struct Case {
    std::string method, path, allow;
  } cases[] = {
      {"POST", "/api/overview/workspace", "GET"},
      {"GET", "/api/overview/banner", "PUT, POST, DELETE"},
      {"PATCH", "/api/overview/links", "POST, PUT, DELETE"},
      {"GET", "/api/overview/checklist", "POST, PUT, DELETE"},
  };
  for (const auto& c : cases) {
    // Sent with the operator's token, which passes the role check on all four paths, so the answer
    // comes from the method check.
    auto r = Call(c.method, c.path);
    EXPECT_EQ(r.status, 405) << c.method << " " << c.path;
    EXPECT_EQ(r.allow, c.allow) << c.path;
  }
  EXPECT_EQ(Call("GET", "/api/overview/workspace", "", viewer_).status, 200);
  for (const char* path :
       {"/api/overview/banner", "/api/overview/links", "/api/overview/checklist"}) {
    // This body would be valid for a banner, so the 403 there can only come from the role.
    EXPECT_EQ(Call("POST", path, R"({"text":"x"})", viewer_).status, 403) << path;
  }
  // Neither the refused requests nor the one allowed read may have created a board.
  EXPECT_FALSE(PathExists(wd_.File("config/workspace.json")));
}

TEST_F(Board, UnreadableFile) {
  // The folder has to be made by hand because no change has been saved yet.
  ASSERT_TRUE(MkdirAll(wd_.File("config")));
  // JSON broken off in the middle of a list, which must count as an error and not as an empty
  // board.
  ASSERT_TRUE(WriteFile(wd_.File("config/workspace.json"), "{\"links\": [", 0644));
  EXPECT_EQ(Call("GET", "/api/overview/workspace").status, 500);
  auto r = Call("POST", "/api/overview/banner", R"({"text":"x"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(Error(r).empty());
  // The failed change left the damaged file byte for byte as it was, so it can still be repaired
  // by hand.
  EXPECT_EQ(File(), "{\"links\": [");
  // null lists read as empty ones.
  ASSERT_TRUE(WriteFile(wd_.File("config/workspace.json"), R"({"links":null,"checklist":null})"));
  EXPECT_EQ(Call("GET", "/api/overview/workspace").body, "{\"links\":[],\"checklist\":[]}\n");
}

TEST_F(Board, EachWorkspaceHasItsOwn) {
  ASSERT_TRUE(MkdirAll(wd_.File("ws/a")));
  ASSERT_TRUE(MkdirAll(wd_.File("ws/b")));
  // Builds the two headers that withTestTenant turns into a workspace whose data folder is
  // ws/<id>.
  auto as = [&](const std::string& id) {
    return std::vector<std::pair<std::string, std::string>>{{"X-Test-Tenant", id},
                                                            {"X-Test-Data", wd_.File("ws/" + id)}};
  };
  ASSERT_EQ(Call("POST", "/api/overview/banner", R"({"text":"only a"})", "-", as("a")).status, 200);
  ASSERT_EQ(Call("POST", "/api/overview/links",
                 R"({"title":"A","url":"https://a.test","env":"a-prod"})", "-", as("a"))
                .status,
            200);
  EXPECT_TRUE(FileExists(wd_.File("ws/a/config/workspace.json")));
  auto b = Call("GET", "/api/overview/workspace", "", "-", as("b"));
  // Workspace a has a banner and a link by now; b and the single-host panel must see neither.
  EXPECT_EQ(b.body, "{\"links\":[],\"checklist\":[]}\n");
  auto host = Call("GET", "/api/overview/workspace");
  EXPECT_EQ(host.body, "{\"links\":[],\"checklist\":[]}\n");
  // Reading the single-host board created no file, and a's changes did not land there.
  EXPECT_FALSE(PathExists(wd_.File("config/workspace.json")));
  auto a = Call("GET", "/api/overview/workspace", "", "-", as("a"));
  EXPECT_EQ(json::GetString(a.json.at("banner"), "text"), "only a");

  // A workspace without the data header has an empty DataPath, and must get an error instead of
  // the single-host board.
  auto lost = Call("GET", "/api/overview/workspace", "", "-", {{"X-Test-Tenant", "c"}});
  EXPECT_EQ(lost.status, 500);
  EXPECT_EQ(Error(lost), "the workspace's data folder is not known");
}

// A writer killed at any moment leaves the old board or the new one, never a torn file.
TEST(BoardFile, KilledWriterNeverLeavesInvalidJSON) {
  GateScope gate;
  vl::testing::WorkDir wd("vl-board-kill");
  http::ServeMux mux;
  RegisterWorkspaceRoutes(mux);
  // Holds 10000 characters, of which each title uses 3000: large enough to make the file big,
  // small enough for the body to fit in 4096 bytes.
  std::string long_text(20000 / 2, 'x');
  auto post = [&](int i) {
    auto req = http::NewRequest("POST", "/api/overview/links",
                                R"({"id":"l)" + std::to_string(i % 50) + R"(","title":")" +
                                    long_text.substr(0, 3000) + R"(","url":"https://e.test/)" +
                                    std::to_string(i) + R"("})");
    req->remote_addr = "127.0.0.1:1";
    http::Recorder rec;
    // Calls the mux directly, without a server, so the writer is the calling process itself and
    // can be killed as a whole.
    mux.Serve(rec, *req);
    return rec.code;
  };
  // Written before the first fork, so that a board exists even if a child is killed before its
  // first save.
  ASSERT_EQ(post(0), 200);
  for (int round = 0; round < 15; round++) {
    // The parent is between two posts here, so the child inherits boardMu unlocked.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 1;; i++) {
        // _exit skips the destructors and exit handlers copied from the parent, which would
        // otherwise run in the child as well.
        if (post(i) != 200) ::_exit(3);
      }
    }
    // The random part makes the kills land at different points of a load or save from round to
    // round.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + RandomUint(40)));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Waits until the writer is really gone, so nothing can change the file while it is read
    // below.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that left through _exit(3) was not ended by a signal, so a failed post shows up here
    // instead of passing as a kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own in round " << round;
    auto text = ReadFile(wd.File("config/workspace.json"));
    ASSERT_TRUE(text);
    auto doc = json::Parse(*text);
    ASSERT_TRUE(doc) << "invalid JSON after round " << round << ", size " << text->size();
    // Old board or new, it holds at least the link posted before the first round; an empty list
    // would mean that data was lost.
    EXPECT_FALSE(doc->at("links").as_array().empty());
  }
}

}  // namespace
}  // namespace vl::modules::overview
