// Test support of the services module: a real sshd whose sessions find small fake `docker` and
// `kubectl` programs first on their search path, the panel's routes on a loopback server with
// the gate switched on, API tokens for each role, and the audit entries the requests wrote.
//
// The fakes log every argument list they are called with and answer from rules the test sets:
// the first rule whose shell pattern matches the arguments (joined by blanks) prints its
// recorded output and exits with its code, optionally after waiting for a file to appear.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/core/gate/gate_test_support.h"
#include "api/core/gate/security.h"
#include "api/modules/services/actions_routes.h"
#include "api/modules/services/compose_export.h"
#include "api/modules/services/reachability.h"
#include "api/modules/services/setenv.h"
#include "auth/device.h"
#include "auth/session.h"
#include "auth/token.h"
#include "auth/user_store.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "ssh/hostgate.h"
#include "ssh/pool.h"
#include "ssh/testing/sshd_fixture.h"

namespace vl::modules::services::testing {

using namespace std::chrono_literals;

// The fake programs: one script, told by its name which tool it plays.
inline constexpr std::string_view kFakeTool = R"(#!/bin/sh
tool=${0##*/}
dir=@DIR@
printf '%s\n' "$*" >> "$dir/$tool.log"
[ -f "$dir/$tool.rules" ] || { echo "fake $tool: no rules" >&2; exit 1; }
while IFS='|' read -r pat out rc wait err; do
  [ -n "$pat" ] || continue
  case "$*" in
    $pat)
      if [ -n "$wait" ]; then
        i=0
        while [ ! -e "$dir/$wait" ] && [ "$i" -lt 300 ]; do sleep 0.1; i=$((i+1)); done
      fi
      if [ -n "$out" ]; then
        if [ -n "$err" ]; then cat "$dir/$out" >&2; else cat "$dir/$out"; fi
      fi
      exit "${rc:-0}";;
  esac
done < "$dir/$tool.rules"
echo "fake $tool: no rule for: $*" >&2
exit 1
)";

class FakeTools {
 public:
  explicit FakeTools(const std::string& root) : root_(root) {
    dir_ = root_ + "/fake";
    bin_ = root_ + "/fakebin";
    std::filesystem::create_directories(dir_);
    std::filesystem::create_directories(bin_);
    // The remote user writes the logs; the panel's tests write the rules.
    ::chmod(dir_.c_str(), 0777);
    ::chmod(bin_.c_str(), 0755);
    std::string script = ReplaceAll(kFakeTool, "@DIR@", dir_);
    for (const char* tool : {"docker", "kubectl"}) {
      std::string path = bin_ + "/" + tool;
      EXPECT_TRUE(WriteFile(path, script));
      ::chmod(path.c_str(), 0755);
    }
  }

  const std::string& bin() const { return bin_; }
  std::string File(std::string_view name) const { return dir_ + "/" + std::string(name); }

  struct Answer {
    std::string output;
    int rc = 0;
    bool to_stderr = false;
    std::string wait_for;  // a file name in the fakes' folder
  };
  // Adds a rule; earlier rules win.
  void Rule(std::string_view tool, std::string_view pattern, const Answer& a) {
    std::string out_name;
    if (!a.output.empty()) {
      out_name = "out" + std::to_string(++outputs_);
      EXPECT_TRUE(WriteFile(File(out_name), a.output));
      ::chmod(File(out_name).c_str(), 0644);
    }
    std::string& rules = rules_[std::string(tool)];
    rules += std::string(pattern) + "|" + out_name + "|" + std::to_string(a.rc) + "|" + a.wait_for +
             "|" + (a.to_stderr ? "1" : "") + "\n";
    WriteRules(tool);
  }
  void Rule(std::string_view tool, std::string_view pattern, std::string output, int rc = 0) {
    Rule(tool, pattern, Answer{std::move(output), rc});
  }
  void Fail(std::string_view tool, std::string_view pattern, std::string message, int rc = 1) {
    Rule(tool, pattern, Answer{std::move(message), rc, true});
  }
  void Clear(std::string_view tool) {
    rules_[std::string(tool)].clear();
    WriteRules(tool);
  }
  // Every argument list the tool was called with, oldest first.
  std::vector<std::string> Calls(std::string_view tool) const {
    auto text = ReadFile(File(std::string(tool) + ".log"));
    if (!text) return {};
    std::vector<std::string> out;
    for (auto& line : Split(*text, "\n")) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }
  void ForgetCalls(std::string_view tool) const {
    (void)RemoveFile(File(std::string(tool) + ".log"));
  }
  void Touch(std::string_view name) const { EXPECT_TRUE(WriteFile(File(name), "")); }

 private:
  void WriteRules(std::string_view tool) {
    std::string path = File(std::string(tool) + ".rules");
    EXPECT_TRUE(WriteFile(path, rules_[std::string(tool)]));
    ::chmod(path.c_str(), 0644);
  }

  std::string root_, dir_, bin_;
  std::map<std::string, std::string> rules_;
  int outputs_ = 0;
};

// The panel side: the services routes behind the gate, environments over the fixture's sshd.
class ServicesPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    VL_SKIP_WITHOUT_TEST_USER();
    ASSERT_TRUE(ssh::testing::EnsureTestUser());
    auto tmp = ssh::testing::TempDir::Make("vl-services", ssh::testing::kServerReadable);
    ASSERT_TRUE(tmp) << tmp.error().message();
    tmp_ = std::move(*tmp);
    fakes_ = std::make_unique<FakeTools>(tmp_->path());

    ssh::testing::SshdOptions opts;
    // Sessions find the fakes before the real programs; the POSIX tools stay where they are.
    opts.extra_config = {"SetEnv PATH=" + fakes_->bin() + ":/usr/local/bin:/usr/bin:/bin"};
    auto sshd = ssh::testing::Sshd::Start(opts);
    ASSERT_TRUE(sshd) << sshd.error().message();
    sshd_ = std::move(*sshd);
    auto key = sshd_->AddKey("id_panel");
    ASSERT_TRUE(key) << key.error().message();
    key_ = *key;
    known_hosts_ =
        std::make_unique<ssh::testing::ScopedEnv>("VL_KNOWN_HOSTS", tmp_->File("known_hosts"));

    auto users = auth::LoadUserStore(tmp_->File("users.json"));
    ASSERT_TRUE(users);
    auto tokens = auth::LoadTokenStore(tmp_->File("tokens.json"));
    ASSERT_TRUE(tokens);
    auto devices = auth::LoadDeviceStore(tmp_->File("devices.json"));
    ASSERT_TRUE(devices);
    auto sec = std::make_shared<api::core::Security>();
    sec->Users = *users;
    sec->Sessions = std::make_shared<auth::SessionStore>(0s, 0s);
    sec->Tokens = *tokens;
    sec->Devices = *devices;
    sec->Enabled = true;
    api::core::InitSecurity(sec);
    tokens_ = api::core::testing::MakeRoleTokens(**tokens);

    // No time to wait for a re-created container to settle.
    RegisterActionRoutes(mux_, {.recreate_settle = Duration::zero()});
    RegisterComposeExportRoutes(mux_);
    RegisterReachabilityRoutes(mux_);
    server_ = std::make_unique<api::core::testing::LiveServer>(mux_.AsHandler());
  }

  void TearDown() override { server_.reset(); }

  // An environment on the fixture's sshd.
  json::Object SshEnv(std::string id, std::string type) const {
    json::Object e;
    e["id"] = id;
    e["name"] = id;
    e["type"] = type;
    e["host"] = sshd_->host();
    e["port"] = sshd_->port();
    e["username"] = ssh::testing::kTestUser;
    e["targetKey"] = key_;
    return e;
  }
  void WriteEnvironments(const json::Array& envs) {
    std::filesystem::create_directories(wd_.path() + "/config");
    ASSERT_TRUE(WriteFile(wd_.path() + "/config/environments.json", json::Write(envs)));
  }

  using Reply = api::core::testing::JSONReply;
  Reply Call(std::string_view method, std::string_view path, std::string body,
             std::string_view as = "admin") {
    return api::core::testing::CallJSON(
        api::core::testing::BearerRequest(method, server_->URL(path), std::move(body),
                                          as.empty() ? "" : tokens_[std::string(as)], 60s));
  }
  Reply Run(const json::Object& request, std::string_view as = "admin") {
    return Call("POST", "/api/actions/run", json::Write(request), as);
  }

  std::vector<audit::Entry> AuditOf(std::string_view action) {
    std::vector<audit::Entry> out;
    for (auto& e : audit_.Take()) {
      if (e.Action == action) out.push_back(std::move(e));
    }
    return out;
  }

  api::core::testing::GateScope gate_;
  ssh::testing::WorkDir wd_;
  std::unique_ptr<ssh::testing::TempDir> tmp_;
  std::unique_ptr<FakeTools> fakes_;
  std::unique_ptr<ssh::testing::Sshd> sshd_;
  std::unique_ptr<ssh::testing::ScopedEnv> known_hosts_;
  ssh::testing::ScopedEnv no_cred_key_{"VL_CRED_KEY", nullptr};
  std::string key_;
  std::map<std::string, std::string> tokens_;
  api::core::testing::AuditCapture audit_;
  http::ServeMux mux_;
  std::unique_ptr<api::core::testing::LiveServer> server_;
};

}  // namespace vl::modules::services::testing
