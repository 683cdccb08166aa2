#include "api/core/hostaccess/hostaccess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "api/core/gate/gate_test_support.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/http/client.h"
#include "base/strings.h"
#include "base/testing/processes.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"

namespace vl::api::core::hostaccess {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::AuditCapture;
using testing::GateScope;
using testing::LiveServer;

struct Reply {
  int status = 0;
  std::string body, type;
};

class HostAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = tmp_dir_.path();
    // The guard's temporary folder is this test's own, so that the folder below (under the
    // working directory) lies outside it wherever the build tree is.
    tmpdir_.emplace("TMPDIR", tmp_);
    // A folder under the working directory: allowed, but not the temporary folder.
    char own_tmpl[] = "hostaccess-test-XXXXXX";
    own_ = fs::absolute(::mkdtemp(own_tmpl)).string();
    RegisterHostAccessRoutes(mux_);
  }
  void TearDown() override {
    tmpdir_.reset();
    fs::remove_all(own_);
  }
  std::optional<vl::testing::ScopedEnv> tmpdir_;

  Reply Post(std::string_view route, const json::Value& body, std::string cookie = "",
             std::string bearer = "") {
    return PostText(route, json::Write(body), std::move(cookie), std::move(bearer));
  }
  Reply PostText(std::string_view route, std::string body, std::string cookie = "",
                 std::string bearer = "") {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = "POST";
    req.url = server_.URL(route);
    req.body = std::move(body);
    req.timeout = 20s;
    if (!cookie.empty()) req.header.Set("Cookie", "vl_session=" + cookie);
    if (!bearer.empty()) req.header.Set("Authorization", "Bearer " + bearer);
    auto resp = http::Do(req);
    EXPECT_TRUE(resp) << resp.error().message();
    if (!resp) return {};
    return {resp->status, resp->body, resp->header.Get("Content-Type")};
  }
  static json::Value Path(const std::string& path, std::string content = "") {
    json::Object o;
    o["path"] = path;
    if (!content.empty()) o["content"] = content;
    return json::Value(std::move(o));
  }
  static json::Value Cmd(const std::string& command, bool wait) {
    json::Object o;
    o["command"] = command;
    o["wait"] = wait;
    return json::Value(std::move(o));
  }

  GateScope gate_;
  AuditCapture audit_;
  http::ServeMux mux_;
  LiveServer server_{mux_.AsHandler()};
  vl::testing::TempDir tmp_dir_{"vl-hostaccess"};
  std::string tmp_, own_;
};

TEST_F(HostAccess, ExistsCountsOnlyMissingPathsAsMissing) {
  ASSERT_TRUE(WriteFile(tmp_ + "/file.txt", "x"));
  struct Case {
    std::string path;
    const char* want;
  } cases[] = {{tmp_ + "/missing", "{\"exists\":false}\n"},
               {tmp_ + "/file.txt", "{\"exists\":true}\n"},
               // Not examinable (a file is not a folder): counts as existing.
               {tmp_ + "/file.txt/child", "{\"exists\":true}\n"}};
  for (const auto& c : cases) {
    auto r = Post("/api/fs/exists", Path(c.path));
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.want) << c.path;
    EXPECT_EQ(r.type, "text/plain; charset=utf-8");
  }
}

TEST_F(HostAccess, WriteReadAppendAndUpload) {
  std::string missing = tmp_ + "/new/dir/a.txt";
  auto r = Post("/api/fs/write", Path(missing, "hello"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.type, "text/plain; charset=utf-8");
  EXPECT_TRUE(r.body.ends_with("no such file or directory\n")) << r.body;

  r = Post("/api/fs/writeb64", Path(missing, Base64Encode("hello\n")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  r = Post("/api/fs/append", Path(missing, "more\n"));
  EXPECT_EQ(r.status, 200);
  r = Post("/api/fs/read", Path(missing));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"content\":\"hello\\nmore\\n\"}\n");

  r = Post("/api/fs/write", Path(tmp_ + "/w.txt", "<b>"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.type, "application/json; charset=utf-8");
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(ReadFile(tmp_ + "/w.txt").value(), "<b>");

  r = Post("/api/fs/read", Path(tmp_ + "/nothing"));
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, ::testing::HasSubstr("no such file or directory"));
  // Writes under the temporary folder leave no audit entry.
  EXPECT_TRUE(audit_.Take().empty());
}

TEST_F(HostAccess, InvalidBase64IsRefusedWithoutAudit) {
  auto r = Post("/api/fs/writeb64", Path(own_ + "/x.bin", "abc$def"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "invalid base64: illegal base64 data at input byte 3\n");
  EXPECT_FALSE(fs::exists(own_ + "/x.bin"));
  EXPECT_TRUE(audit_.Take().empty());
}

TEST_F(HostAccess, WritesOutsideTheTemporaryFolderAreAudited) {
  ASSERT_EQ(Post("/api/fs/write", Path(own_ + "/a.txt", "1")).status, 200);
  ASSERT_EQ(Post("/api/fs/append", Path(own_ + "/missing/b.txt", "2")).status, 500);
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Action, "fs.write");
  EXPECT_EQ(entries[0].Target, own_ + "/a.txt");
  EXPECT_EQ(entries[0].Result, "ok");
  EXPECT_EQ(entries[0].User, "local");
  EXPECT_EQ(entries[0].Role, "admin");
  EXPECT_EQ(entries[0].Remote, "127.0.0.1");
  EXPECT_EQ(entries[1].Action, "fs.append");
  EXPECT_TRUE(entries[1].Result.starts_with("error: open ")) << entries[1].Result;
}

TEST_F(HostAccess, ListSortsByNameAndGivesAnEmptyList) {
  fs::create_directory(tmp_ + "/empty");
  fs::create_directory(tmp_ + "/sub");
  ASSERT_TRUE(WriteFile(tmp_ + "/b.txt", "12345"));
  ASSERT_TRUE(WriteFile(tmp_ + "/B.txt", ""));
  auto r = Post("/api/fs/list", Path(tmp_ + "/empty"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]\n");
  r = Post("/api/fs/list", Path(tmp_));
  auto list = json::Parse(r.body).value().as_array();
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(json::GetString(e, "name"));
  EXPECT_EQ(names, (std::vector<std::string>{"B.txt", "b.txt", "empty", "sub"}));
  EXPECT_EQ(list[1].at("size").as_int64(), 5);
  EXPECT_FALSE(list[1].at("isDir").as_bool());
  EXPECT_TRUE(list[3].at("isDir").as_bool());
  std::string modified = json::GetString(list[1], "modified");
  EXPECT_EQ(modified.size(), 19u);
  EXPECT_EQ(modified[10], ' ');
  EXPECT_EQ(Post("/api/fs/list", Path(tmp_ + "/b.txt")).status, 500);
}

TEST_F(HostAccess, TheGuardAnswersFirst) {
  auto r = Post("/api/fs/read", Path("/etc/hostname"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"error\":\"path is outside the allowed filesystem roots\"}\n");
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "fs.denied");
  http::ClientRequest no_body;
  no_body.ctx = vl::Context::SystemReach();
  no_body.method = "POST";
  no_body.url = server_.URL("/api/fs/read");
  auto resp = http::Do(no_body);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 400);
  EXPECT_EQ(resp->body, "{\"error\":\"path is required\"}\n");
  // A link out of the allowed roots is refused, whatever the path looks like.
  fs::create_directory_symlink("/etc", tmp_ + "/etc-link");
  EXPECT_EQ(Post("/api/fs/read", Path(tmp_ + "/etc-link/hostname")).status, 403);
}

// A body that does not decode is no error and leaves every field empty, so the guard asks for
// the path; only a body over the limit is answered, as plain text.
TEST_F(HostAccess, ABodyThatDoesNotDecodeLeavesTheFieldsEmpty) {
  for (std::string body :
       {std::string("{nope"), R"({"path":")" + tmp_ + R"(","content":5})", std::string("[]")}) {
    auto r = PostText("/api/fs/exists", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "{\"error\":\"path is required\"}\n") << body;
  }
  auto big = PostText("/api/fs/exists",
                      R"({"path":")" + tmp_ + R"(","x":")" + std::string(kMaxBody, 'x') + R"("})");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.type, "text/plain; charset=utf-8");
  EXPECT_EQ(big.body, "request body too large\n");
}

// A link that points deeper than it stands makes ".." mean different folders to the kernel and
// to a path cleaned by text. The folders an upload creates are the ones the guard approved.
TEST_F(HostAccess, UploadsCreateFoldersWhereTheGuardLooked) {
  fs::create_directories(tmp_ + "/a/b/c");
  fs::create_directory_symlink(tmp_ + "/a/b/c", own_ + "/deep");
  std::string name = "made-" + BaseName(own_);
  std::string path = own_ + "/deep/../../../" + name + "/f.txt";
  std::string by_text = CleanPath(path);  // beside the working directory, outside every root
  ASSERT_FALSE(fs::exists(DirName(by_text)));
  auto r = Post("/api/fs/writeb64", Path(path, Base64Encode("data")));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ReadFile(tmp_ + "/" + name + "/f.txt").value(), "data");
  EXPECT_FALSE(fs::exists(DirName(by_text)));
  fs::remove_all(DirName(by_text));
}

TEST_F(HostAccess, ShellRunWaitsOrStarts) {
  auto r = Post("/api/shell/run", Cmd("echo out; echo err 1>&2", true));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"output\":\"out\\nerr\\n\"}\n");
  r = Post("/api/shell/run", Cmd("echo partial; exit 3", true));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "partial\nexit status 3\n");
  std::string marker = tmp_ + "/started";
  r = Post("/api/shell/run", Cmd("touch " + marker, false));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  for (int i = 0; i < 200 && !fs::exists(marker); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::exists(marker));
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Action, "shell.run");
  EXPECT_EQ(entries[0].Detail, "echo out; echo err 1>&2");
  EXPECT_EQ(entries[0].Result, "ok");
  EXPECT_EQ(entries[1].Result, "error: exit status 3");
  EXPECT_EQ(entries[2].Result, "started");
}

TEST_F(HostAccess, ShellAuditHidesSecretsAndCutsLongCommands) {
  ASSERT_EQ(Post("/api/shell/run", Cmd("true --password=hunter2 -p abc", true)).status, 200);
  std::string long_cmd = "true " + std::string(595, 'x');
  ASSERT_EQ(Post("/api/shell/run", Cmd(long_cmd, true)).status, 200);
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Detail, "true --password=[REDACTED] -p abc");
  EXPECT_EQ(entries[1].Detail, long_cmd.substr(0, 500) + "\xe2\x80\xa6[truncated]");
}

using vl::testing::Alive;
using vl::testing::Eventually;
using vl::testing::PidIn;

TEST_F(HostAccess, BackgroundCommandsAreEndedWithTheirGroupAtTheirTimeLimit) {
  Options opts;
  opts.background_run_limit = 300ms;
  http::ServeMux short_mux;
  RegisterHostAccessRoutes(short_mux, opts);
  LiveServer short_server(short_mux.AsHandler());
  auto post = [&](const json::Value& body) {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = "POST";
    req.url = short_server.URL("/api/shell/run");
    req.body = json::Write(body);
    req.timeout = 20s;
    auto resp = http::Do(req);
    return resp ? resp->status : 0;
  };
  // The command itself, and what a command leaves running in the background after it ended.
  ASSERT_EQ(post(Cmd("echo $$ > " + tmp_ + "/own; exec sleep 60", false)), 200);
  ASSERT_EQ(post(Cmd("sleep 60 & echo $! > " + tmp_ + "/left; exit 0", false)), 200);
  pid_t own = PidIn(tmp_ + "/own"), left = PidIn(tmp_ + "/left");
  EXPECT_TRUE(Eventually([&] { return !Alive(own) && !Alive(left); }));
  EXPECT_TRUE(Eventually([] { return BackgroundRuns() == 0; }));
}

TEST_F(HostAccess, BackgroundCommandsAreBoundedInNumber) {
  const std::string release = tmp_ + "/release";
  const std::string wait = "while [ ! -e " + release + " ]; do sleep 0.02; done";
  for (size_t i = 0; i < kMaxBackgroundRuns; i++) {
    ASSERT_EQ(Post("/api/shell/run", Cmd(wait, false)).status, 200) << i;
  }
  EXPECT_EQ(BackgroundRuns(), kMaxBackgroundRuns);
  auto refused = Post("/api/shell/run", Cmd("true", false));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body,
            "background command not started: 16 tasks of this kind are running already, the "
            "most allowed at once\n");
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), kMaxBackgroundRuns + 1);
  EXPECT_EQ(entries.back().Result,
            "error: background command not started: 16 tasks of this kind are running already, "
            "the most allowed at once");
  ASSERT_TRUE(WriteFile(release, ""));
  EXPECT_TRUE(Eventually([] { return BackgroundRuns() == 0; }));
  EXPECT_EQ(Post("/api/shell/run", Cmd("true", false)).status, 200);
  EXPECT_TRUE(Eventually([] { return BackgroundRuns() == 0; }));
}

TEST(Expand, WindowsVariables) {
  vl::testing::ScopedEnv temp("TEMP", "C:\\Temp"), lower("temp", nullptr);
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"%temp%\\logs\\x", "C:\\Temp\\logs\\x"},
      {"%TEMP%", "C:\\Temp"},
      {"%%TEMP%%", "%C:\\Temp%"},
      {"%PATH%", "%PATH%"},
      {"%USERPROFILE%\\x", "%USERPROFILE%\\x"},
      {"100% sure", "100% sure"},
      {"%1abc%", "%1abc%"},
      {"%TEMP", "%TEMP"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandWindowsEnv(c.in), c.want) << c.in;
}

// With sign-in on: the command's words and the write's place decide the role.
class HostAccessRoles : public HostAccess {
 protected:
  void SetUp() override {
    HostAccess::SetUp();
    ASSERT_TRUE(
        WriteFile(tmp_ + "/users.json",
                  R"({"users": [{"username": "opal", "passwordHash": "", "role": "operator"}]})"));
    auto sec = std::make_shared<Security>();
    sec->Users = auth::LoadUserStore(tmp_ + "/users.json").value();
    sec->Sessions = std::make_shared<auth::SessionStore>(0s, 0s);
    sec->Enabled = true;
    cookie_ = sec->Sessions->Create("opal", auth::Role::kOperator, auth::Persona(), {})->Token;
    sec->Tokens = auth::LoadTokenStore(tmp_ + "/tokens.json").value();
    prod_token_ = sec->Tokens->Create("ci", auth::Role::kAdmin, {"prod"}, 0s)->secret;
    local_token_ = sec->Tokens->Create("ops", auth::Role::kAdmin, {"local", "prod"}, 0s)->secret;
    any_token_ = sec->Tokens->Create("all", auth::Role::kAdmin, {}, 0s)->secret;
    admin_cookie_ = sec->Sessions->Create("root", auth::Role::kAdmin, auth::Persona(), {})->Token;
    InitSecurity(sec);
  }
  std::string cookie_, admin_cookie_, prod_token_, local_token_, any_token_;
};

TEST_F(HostAccessRoles, TokensScopedAwayFromThePanelHostAreRefused) {
  for (std::string_view route : {"/api/fs/list", "/api/fs/exists", "/api/shell/expand"}) {
    json::Value body = route == "/api/shell/expand" ? Cmd("x", false) : Path(tmp_);
    auto r = Post(route, body, "", prod_token_);
    EXPECT_EQ(r.status, 403) << route;
    EXPECT_EQ(r.body, "{\"error\":\"this token is not scoped to environment local\"}\n") << route;
    EXPECT_NE(Post(route, body, "", local_token_).status, 403) << route;
    EXPECT_NE(Post(route, body, "", any_token_).status, 403) << route;
  }
  auto r = Post("/api/shell/run", Cmd("echo hi", true), "", prod_token_);
  EXPECT_EQ(r.status, 403);
}

TEST_F(HostAccessRoles, TheCustomActionsFileNeedsAnAdmin) {
  // Refused before the file is looked for, so none needs to exist.
  for (std::string path : {std::string("config/custom_actions.json"),
                           fs::absolute("config/./custom_actions.json").string(),
                           std::string("config/.custom_actions.json.tmp1234")}) {
    auto r = Post("/api/fs/read", Path(path), cookie_);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, "{\"error\":\"requires admin role\"}\n") << path;
  }
  auto admin = Post("/api/fs/read", Path("config/custom_actions.json"), admin_cookie_);
  EXPECT_NE(admin.body, "{\"error\":\"requires admin role\"}\n");
  // Other files of the folder keep their rules: an operator may look at a template.
  EXPECT_NE(Post("/api/fs/exists", Path("config/templates.json"), cookie_).status, 403);
}

TEST_F(HostAccessRoles, CommandsAndWritesNeedTheirOwnRole) {
  auto r = Post("/api/shell/run", Cmd("echo hi", true), cookie_);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"error\":\"this command requires admin role\"}\n");
  r = Post("/api/fs/write", Path(own_ + "/a.txt", "x"), cookie_);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"error\":\"writing to " + own_ + " requires deployer role\"}\n");
  EXPECT_FALSE(fs::exists(own_ + "/a.txt"));
  // The temporary folder takes an operator.
  EXPECT_EQ(Post("/api/fs/write", Path(tmp_ + "/a.txt", "x"), cookie_).status, 200);
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Action, "request.denied");
  EXPECT_EQ(entries[0].User, "opal");
  EXPECT_EQ(entries[0].Detail, "this command requires role admin");
  EXPECT_EQ(entries[1].Detail, "writing to " + own_ + " requires role deployer");
}

}  // namespace
}  // namespace vl::api::core::hostaccess
