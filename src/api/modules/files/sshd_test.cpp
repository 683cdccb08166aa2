// Remote uploads, downloads and file actions against OpenSSH's sshd on loopback. The sshd's
// sessions find a `sudo` stand-in first on their PATH that records its use and runs the rest.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "api/core/gate/gate_test_support.h"
#include "api/core/gate/security.h"
#include "api/modules/files/files.h"
#include "base/files.h"
#include "base/json/json.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "base/testing/work_dir.h"
#include "cfgstore/store.h"
#include "ssh/testing/sshd_fixture.h"

namespace vl::modules::files {
namespace {

using api::core::testing::AuditCapture;
using api::core::testing::BearerRequest;
using api::core::testing::CallJSON;
using api::core::testing::GateScope;
using api::core::testing::JSONReply;
using api::core::testing::LiveServer;

class RemoteFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    VL_SKIP_WITHOUT_TEST_USER();
    ASSERT_TRUE(ssh::testing::EnsureTestUser());
    ASSERT_EQ(::chmod(bin_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(remote_.path().c_str(), 0777), 0);
    ASSERT_TRUE(WriteFile(SudoLog(), "", 0666).has_value());
    ASSERT_EQ(::chmod(SudoLog().c_str(), 0666), 0);
    ASSERT_TRUE(WriteFile(bin_.File("sudo"),
                          "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + SudoLog() + "\nexec \"$@\"\n",
                          0755)
                    .has_value());
    ssh::testing::SshdOptions opts;
    opts.extra_config = {"SetEnv PATH=" + bin_.path() + ":/usr/bin:/bin"};
    auto s = ssh::testing::Sshd::Start(opts);
    ASSERT_TRUE(s) << s.error().message();
    sshd_ = std::move(*s);
    known_hosts_ =
        std::make_unique<vl::testing::ScopedEnv>("VL_KNOWN_HOSTS", sshd_->dir() + "/known_hosts");
    auto key = sshd_->AddKey("id_env");
    ASSERT_TRUE(key) << key.error().message();
    env_ = [this, key = *key](std::string id, bool sudo, const ssh::testing::Sshd& server) {
      json::Object o;
      o["id"] = id;
      o["type"] = "";
      o["host"] = server.host();
      o["port"] = server.port();
      o["username"] = ssh::testing::kTestUser;
      o["targetKey"] = key;
      o["sudo"] = sudo;
      return json::Value(std::move(o));
    };
    json::Array envs;
    envs.push_back(env_("box", false, *sshd_));
    envs.push_back(env_("sbox", true, *sshd_));
    ASSERT_TRUE(cfgstore::DesktopStore().Write(Context::Background(), "environments.json",
                                               json::Write(json::Value(std::move(envs)))));
    auto sec = api::core::testing::EnableTokenAuth(wd_.File("users.json"), wd_.File("tokens.json"));
    secrets_ = api::core::testing::MakeRoleTokens(*sec->Tokens);
    RegisterFileTransferRoutes(mux_, {});
    server_ = std::make_unique<LiveServer>(mux_.AsHandler());
  }
  std::string SudoLog() const { return bin_.File("sudo.log"); }
  std::string R(std::string_view rel) const { return remote_.File(rel); }

  JSONReply Fs(json::Object body, std::string_view token = "deployer") {
    if (!body.contains("envId")) body["envId"] = "box";
    return CallJSON(BearerRequest("POST", server_->URL("/api/ssh/fs"),
                                  json::Write(json::Value(std::move(body))),
                                  secrets_[std::string(token)]));
  }
  std::string Output(const JSONReply& r) { return r.str("output"); }

  JSONReply Upload(std::string env, std::string path, const std::string& content) {
    std::string b = "vlB";
    std::string body =
        "--" + b + "\r\nContent-Disposition: form-data; name=\"envId\"\r\n\r\n" + env + "\r\n--" +
        b + "\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" + path + "\r\n--" + b +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\n" + content +
        "\r\n--" + b + "--\r\n";
    auto req = BearerRequest("POST", server_->URL("/api/files/upload?envId=" + env),
                             std::move(body), secrets_["deployer"]);
    req.header.Set("Content-Type", "multipart/form-data; boundary=" + b);
    return CallJSON(req);
  }

  vl::testing::WorkDir wd_{"vl-files-ssh"};
  vl::testing::TempDir bin_{"vl-files-bin", 0755};
  vl::testing::TempDir remote_{"vl-files-remote", 0777};
  vl::testing::ScopedEnv no_key_{"VL_CRED_KEY", nullptr};
  GateScope gate_;
  AuditCapture audit_;
  std::unique_ptr<ssh::testing::Sshd> sshd_;
  std::unique_ptr<vl::testing::ScopedEnv> known_hosts_;
  std::map<std::string, std::string> secrets_;
  std::function<json::Value(std::string, bool, const ssh::testing::Sshd&)> env_;
  http::ServeMux mux_;
  std::unique_ptr<LiveServer> server_;
};

TEST_F(RemoteFiles, ActionsOnTheHost) {
  const std::string file = R("a b/it's \"q\":x.txt");
  const std::string content = "line 1\n'quoted' $(not run) `nor this`\n";
  auto w = Fs({{"action", "write"}, {"path", file}, {"content", content}});
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Output(w), "");
  auto rd = Fs({{"action", "read"}, {"path", file}}, "viewer");
  ASSERT_EQ(rd.status, 200) << rd.body;
  EXPECT_EQ(Output(rd), content);

  auto list = Fs({{"action", "list"}, {"path", R("a b")}}, "viewer");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_TRUE(Output(list).starts_with(
      "file:\"it's \\\"q\\\":x.txt\":" + std::to_string(content.size()) + ":"))
      << Output(list);

  auto ch = Fs({{"action", "chmod"}, {"path", file}, {"mode", "0640"}});
  ASSERT_EQ(ch.status, 200) << ch.body;
  auto st = Fs({{"action", "stat"}, {"path", file}}, "viewer");
  EXPECT_EQ(Output(st), std::string("-rw-r----- ") + ssh::testing::kTestUser + " " +
                            ssh::testing::kTestUser + " 640\n");

  const std::string moved = R("moved.txt");
  auto mv = Fs({{"action", "rename"}, {"path", file}, {"newPath", moved}});
  ASSERT_EQ(mv.status, 200) << mv.body;
  EXPECT_EQ(ReadFile(moved).value_or(""), content);

  auto del = Fs({{"action", "delete"}, {"path", R("a b")}});
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_FALSE(PathExists(R("a b")));
  auto gone = Fs({{"action", "read"}, {"path", R("a b/none")}}, "viewer");
  EXPECT_EQ(gone.status, 500);
  EXPECT_TRUE(gone.body.starts_with("remote command failed: ")) << gone.body;

  std::vector<std::string> actions;
  for (const auto& e : audit_.Take()) actions.push_back(e.Action + " " + e.Result);
  EXPECT_EQ(actions, (std::vector<std::string>{"sshfs.write ok", "sshfs.chmod ok",
                                               "sshfs.rename ok", "sshfs.delete ok"}));
  EXPECT_EQ(ReadFile(SudoLog()).value_or("?"), "");
}

TEST_F(RemoteFiles, RefusalsLeaveTheHostAlone) {
  ASSERT_TRUE(WriteFile(R("keep.txt"), "kept", 0666).has_value());
  struct Case {
    json::Object body;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"action", "delete"}, {"path", "/"}}, 400, "refusing to delete \"/\""},
      {{{"action", "delete"}, {"path", "/tmp"}}, 400, "refusing to delete \"/tmp\""},
      {{{"action", "delete"}, {"path", ""}}, 400, "path is required"},
      {{{"action", "delete"}, {"path", "-rf"}}, 400, "path must be absolute: \"-rf\""},
      {{{"action", "chmod"}, {"path", R("keep.txt")}, {"mode", "u+x"}},
       400,
       "invalid mode (want octal like 644): \"u+x\""},
      {{{"action", "rename"}, {"path", R("keep.txt")}}, 400, "rename requires a new path"},
      {{{"action", "write"}, {"path", "keep.txt"}, {"content", "x"}},
       400,
       "path must be absolute: \"keep.txt\""},
  };
  for (const auto& c : cases) {
    auto res = Fs(c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_TRUE(res.body.starts_with(c.text)) << res.body;
  }
  EXPECT_EQ(ReadFile(R("keep.txt")).value_or(""), "kept");

  auto viewer = Fs({{"action", "delete"}, {"path", R("keep.txt")}}, "viewer");
  EXPECT_EQ(viewer.status, 403);
  EXPECT_EQ(viewer.error(), "remote delete requires deployer role");
  auto stranger = Fs({{"action", "read"},
                      {"path", "/etc/hostname"},
                      {"envId", "none"},
                      {"host", "10.9.9.9"},
                      {"user", "root"}});
  EXPECT_EQ(stranger.status, 403);
  EXPECT_EQ(stranger.error(), "this host is not one of your configured environments");
  EXPECT_EQ(ReadFile(R("keep.txt")).value_or(""), "kept");
  std::vector<std::string> seen;
  for (const auto& e : audit_.Take()) seen.push_back(e.Action + " " + e.Target + " " + e.Result);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "sshfs.denied root@10.9.9.9:/etc/hostname denied"),
            seen.end());
  EXPECT_NE(std::find_if(seen.begin(), seen.end(),
                         [](const std::string& s) { return s.starts_with("request.denied "); }),
            seen.end());
}

TEST_F(RemoteFiles, SudoExactlyWhenTheEnvironmentSaysSo) {
  // The request's own sudo flag changes nothing.
  auto plain = Fs({{"action", "list"}, {"path", remote_.path()}, {"sudo", true}});
  ASSERT_EQ(plain.status, 200) << plain.body;
  auto up = Upload("box", R("plain.bin"), "p");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(ReadFile(SudoLog()).value_or("?"), "");

  auto list = Fs({{"action", "list"}, {"path", remote_.path()}, {"envId", "sbox"}});
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(Output(list).find("file:\"plain.bin\":1:"), std::string::npos) << Output(list);
  auto sup = Upload("sbox", R("sudo.bin"), "s");
  ASSERT_EQ(sup.status, 200) << sup.body;
  EXPECT_EQ(ReadFile(R("sudo.bin")).value_or(""), "s");
  std::string log = ReadFile(SudoLog()).value_or("");
  EXPECT_NE(log.find("sh\n"), std::string::npos) << log;
  EXPECT_NE(log.find("tee -- " + remote_.path() + "/.sudo.bin.vl-upload-"), std::string::npos)
      << log;
  EXPECT_NE(log.find("mv -f -- "), std::string::npos) << log;
}

TEST_F(RemoteFiles, UploadAndDownloadThroughSSH) {
  std::string content;
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>(i * 7));
  auto up = Upload("box", R("deep/er/f.bin"), content);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.str("path"), R("deep/er/f.bin"));
  EXPECT_EQ(ReadFile(R("deep/er/f.bin")).value_or(""), content);
  auto down = CallJSON(
      BearerRequest("GET", server_->URL("/api/files/download?env=box&path=" + R("deep/er/f.bin")),
                    "", secrets_["viewer"]));
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body, content);
  EXPECT_EQ(down.header.Get("Content-Disposition"), "attachment; filename=\"f.bin\"");

  auto missing = CallJSON(
      BearerRequest("GET", server_->URL("/api/files/download?env=box&path=" + R("none.bin")), "",
                    secrets_["viewer"]));
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.error().starts_with("file not found: " + R("none.bin"))) << missing.body;
  std::vector<std::string> results;
  for (const auto& e : audit_.Take()) results.push_back(e.Action + " " + e.Result.substr(0, 5));
  EXPECT_EQ(results, (std::vector<std::string>{"files.upload ok", "files.download ok",
                                               "files.download error"}));
}

TEST_F(RemoteFiles, ChunksInParallelOverSSH) {
  const int64_t size = 2 * 8388608 + 3;
  std::string content(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 11);
  auto init = CallJSON(BearerRequest("POST", server_->URL("/api/files/upload/init"),
                                     "{\"envId\":\"sbox\",\"path\":\"" + R("c/big.bin") +
                                         "\",\"size\":" + std::to_string(size) + "}",
                                     secrets_["deployer"]));
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string id = init.str("id");
  std::vector<std::thread> senders;
  std::vector<int> status(3);
  for (int i = 0; i < 3; ++i)
    senders.emplace_back([&, i] {
      auto req = BearerRequest("PUT",
                               server_->URL("/api/files/upload/chunk?envId=sbox&id=" + id +
                                            "&index=" + std::to_string(i)),
                               content.substr(i * 8388608, 8388608), secrets_["deployer"]);
      status[i] = CallJSON(req).status;
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(status, (std::vector<int>{200, 200, 200}));
  auto done = CallJSON(BearerRequest("POST", server_->URL("/api/files/upload/complete"),
                                     "{\"id\":\"" + id + "\"}", secrets_["deployer"]));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(ReadFile(R("c/big.bin")).value_or("") == content);
  std::string log = ReadFile(SudoLog()).value_or("");
  EXPECT_NE(log.find("dd of=" + R("c/.big.bin.vl-upload-")), std::string::npos) << log;
  EXPECT_NE(log.find("seek=16 conv=notrunc"), std::string::npos) << log;
}

TEST_F(RemoteFiles, HostWithoutDdFallsBack) {
  // A second server whose sessions find every program of the probe but dd.
  vl::testing::TempDir nodd{"vl-files-nodd", 0755};
  ASSERT_EQ(::chmod(nodd.path().c_str(), 0755), 0);
  for (const char* tool : {"sh", "mkdir", "tee", "cat", "rm", "mv"}) {
    std::string from = std::string("/usr/bin/") + tool;
    if (!FileExists(from)) from = std::string("/bin/") + tool;
    ASSERT_EQ(::symlink(from.c_str(), nodd.File(tool).c_str()), 0) << tool;
  }
  ssh::testing::SshdOptions opts;
  opts.extra_config = {"SetEnv PATH=" + nodd.path()};
  auto s = ssh::testing::Sshd::Start(opts);
  ASSERT_TRUE(s) << s.error().message();
  auto other = std::move(*s);
  auto key = other->AddKey("id_env");
  ASSERT_TRUE(key) << key.error().message();
  // Both servers' host keys are trusted on first use into the same file.
  json::Object o = env_("nodd", false, *other).as_object();
  o["targetKey"] = *key;
  json::Array envs;
  envs.push_back(json::Value(std::move(o)));
  ASSERT_TRUE(cfgstore::DesktopStore().Write(Context::Background(), "environments.json",
                                             json::Write(json::Value(std::move(envs)))));
  auto init = CallJSON(
      BearerRequest("POST", server_->URL("/api/files/upload/init"),
                    "{\"envId\":\"nodd\",\"path\":\"" + R("fb/x.bin") + "\",\"size\":20000000}",
                    secrets_["deployer"]));
  ASSERT_EQ(init.status, 200) << init.body;
  EXPECT_EQ(json::Write(init.json), "{\"ok\":true,\"fallback\":true}");
  EXPECT_FALSE(PathExists(R("fb")));
}

}  // namespace
}  // namespace vl::modules::files
