// Test support of the host-service routes: a machine layer that answers from tables the test
// fills and records every call, and the routes behind the gate on a loopback server with an
// API token per role, run from a panel folder inside a private temporary folder (so that the
// inventory's "../config" stays inside it too).
#pragma once

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/core/gate/gate_test_support.h"
#include "api/modules/services/hostservices/host_services.h"
#include "api/modules/services/hostservices/host_services_internal.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/work_dir.h"
#include "platform/service_manager.h"

namespace vl::modules::services::testing {

using namespace std::chrono_literals;

class FakeServiceManager : public platform::ServiceManager {
 public:
  bool can_control = true;
  std::map<std::string, std::string> states;  // missing: not installed
  std::map<std::string, std::string> start_errors, stop_errors;
  // Joined arguments to the answer; missing: success without output.
  std::map<std::string, platform::ToolOutput> schtasks;
  std::map<int, std::string> images;
  std::set<std::string> listening;
  platform::ListeningPortMap by_process;

  bool CanControl() const override { return can_control; }
  std::string QueryServiceState(const std::string& name) override {
    Record("query " + name);
    auto it = states.find(name);
    return it == states.end() ? std::string(platform::kServiceNotInstalled) : it->second;
  }
  Result<void> StartService(const std::string& name) override {
    Record("start " + name);
    if (auto it = start_errors.find(name); it != start_errors.end()) return Fail(it->second);
    return Ok();
  }
  Result<void> StopService(const std::string& name) override {
    Record("stop " + name);
    if (auto it = stop_errors.find(name); it != stop_errors.end()) return Fail(it->second);
    return Ok();
  }
  platform::ToolOutput Schtasks(const std::vector<std::string>& args) override {
    std::lock_guard lock(mu_);
    schtasks_calls.push_back(args);
    calls.push_back("schtasks " + Join(args, " "));
    auto it = schtasks.find(Join(args, " "));
    return it == schtasks.end() ? platform::ToolOutput{} : it->second;
  }
  void KillProcessTree(int pid) override { Record("kill " + std::to_string(pid)); }
  std::string ImageName(int pid) override {
    auto it = images.find(pid);
    return it == images.end() ? "" : it->second;
  }
  std::set<std::string> ListeningPorts() override { return listening; }
  platform::ListeningPortMap ListeningPortsByProcess() override { return by_process; }

  std::vector<std::string> calls;
  std::vector<std::vector<std::string>> schtasks_calls;

 private:
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls.push_back(std::move(call));
  }
  std::mutex mu_;
};

// Sets a file's modification time `age` seconds into the past.
inline void Age(const std::string& path, int age) {
  timeval now;
  ::gettimeofday(&now, nullptr);
  timeval times[2] = {{now.tv_sec - age, 0}, {now.tv_sec - age, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

inline void Put(const std::string& path, std::string_view content) {
  ASSERT_TRUE(MkdirAll(DirName(path)));
  ASSERT_TRUE(WriteFile(path, content));
}

// Changes into a folder (made when missing) and back.
class ChangeDir {
 public:
  explicit ChangeDir(const std::string& dir) {
    char buf[4096];
    old_ = ::getcwd(buf, sizeof buf) ? buf : ".";
    EXPECT_TRUE(MkdirAll(dir));
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~ChangeDir() { (void)::chdir(old_.c_str()); }

 private:
  std::string old_;
};

class HostServicesPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sec = api::core::testing::EnableTokenAuth(wd_.File("users.json"), wd_.File("tokens.json"));
    tokens_ = api::core::testing::MakeRoleTokens(*sec->Tokens);
    RegisterServiceStatusRoutes(mux_, deps_);
    RegisterServiceLogsRoutes(mux_, deps_);
    RegisterServiceControlRoutes(mux_, deps_);
    server_ = std::make_unique<api::core::testing::LiveServer>(mux_.AsHandler());
  }
  void TearDown() override { server_.reset(); }

  // The panel's working folder (its config/ holds environments.json).
  std::string Panel(std::string_view rel = "") const {
    return wd_.File("panel") + (rel.empty() ? "" : "/" + std::string(rel));
  }
  void Environments(const std::vector<json::Object>& envs) {
    json::Array list;
    for (const auto& e : envs) list.push_back(e);
    Put(Panel("config/environments.json"), json::Write(list));
  }
  static json::Object LocalEnv(std::string id, std::string root, std::string logs = "") {
    json::Object e;
    e["id"] = id;
    e["name"] = id;
    e["type"] = "linux";
    e["host"] = "localhost";
    e["rootPath"] = root;
    if (!logs.empty()) e["logsPath"] = logs;
    return e;
  }
  static json::Object WindowsEnv(std::string id, std::string host) {
    json::Object e;
    e["id"] = id;
    e["name"] = id;
    e["type"] = "windows";
    e["host"] = host;
    return e;
  }

  using Reply = api::core::testing::JSONReply;
  Reply Call(std::string_view method, std::string_view path, std::string body = "",
             std::string_view as = "admin") {
    return api::core::testing::CallJSON(api::core::testing::BearerRequest(
        method, server_->URL(path), std::move(body), tokens_[std::string(as)], 30s));
  }
  Reply Control(const json::Object& body, std::string_view as = "admin") {
    return Call("POST", "/api/services/control", json::Write(body), as);
  }

  api::core::testing::GateScope gate_;
  vl::testing::WorkDir wd_;
  ChangeDir panel_dir_{wd_.File("panel")};
  api::core::testing::AuditCapture audit_;
  std::map<std::string, std::string> tokens_;
  // Set by a test before its first request; the routes read it.
  std::shared_ptr<HostServicesDeps> deps_ = std::make_shared<HostServicesDeps>();
  http::ServeMux mux_;
  std::unique_ptr<api::core::testing::LiveServer> server_;
};

}  // namespace vl::modules::services::testing
