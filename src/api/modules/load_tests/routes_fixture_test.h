// A panel with the load-test routes on a real loopback server, API tokens per role, a session
// whose persona lacks "jmeter", a fake clock, fake memory figures and the fake jmeter.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "api/core/gate/gate_test_support.h"
#include "api/modules/load_tests/load_tests.h"
#include "base/files.h"
#include "base/testing/work_dir.h"

namespace vl::modules::load_tests::testfix {

inline const bool kUtc = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

// 2025-03-14 09:15:02.047 UTC.
inline const Time kStart = FromUnix(1741943702, 47000000);

inline std::string sourceDir() {
  const char* src = std::getenv("VL_SOURCE_DIR");
  return src ? src : "../../../../..";
}

class Panel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MkdirAll("config"));
    ASSERT_TRUE(WriteFile("config/users.json", R"({"users": [
        {"username": "devon", "passwordHash": "", "role": "operator", "persona": "devops"}]})"));
    sec_ = api::core::testing::EnableTokenAuth(wd_.File("config/users.json"),
                                               wd_.File("config/tokens.json"));
    tokens_ = api::core::testing::MakeRoleTokens(*sec_->Tokens);
    auto devops =
        sec_->Sessions->Create("devon", auth::Role::kOperator, auth::Persona("devops"), {});
    ASSERT_TRUE(devops);
    devops_cookie_ = "vl_session=" + devops->Token;
    deps_.registry = std::make_shared<Registry>(
        RegistryOptions{.clock = &clock_, .read_memory = [this] { return memory(); }});
    deps_.look_path = [](std::string_view) { return std::string(); };
    deps_.launcher = sourceDir() + "/tests/services/jmeter-fake.sh";
    deps_.kill_grace = std::chrono::seconds(2);
    deps_.reclaim = [] {
      return std::vector<sysmem::Step>{{"Velmora heap", "released 0 MB", true}};
    };
    deps_.reclaim_settle = Duration(0);
    deps_.clock = &clock_;
    deps_.pdf_browser = [this] {
      std::lock_guard lock(mem_mu_);
      return pdf_browser_;
    };
    deps_.pdf_slots = pdf_slots_;
    RegisterJMeterRoutes(mux_, deps_);
    RegisterLoadTestRoutes(mux_, deps_);
    server_ = std::make_unique<api::core::testing::LiveServer>(mux_.AsHandler());
  }
  void TearDown() override {
    deps_.registry->StopAll();
    deps_.registry->waitIdle();
    server_.reset();
  }

  sysmem::Stats memory() {
    std::lock_guard lock(mem_mu_);
    return mem_;
  }
  void setUsedMB(double mb) {
    std::lock_guard lock(mem_mu_);
    mem_.UsedMB = mb;
    mem_.TotalMB = 10000;
    mem_.UsedPercent = mb / 100;
  }

  // `who`: a role's token, "devops" for the persona session, "" for nobody.
  api::core::testing::JSONReply Call(std::string method, std::string path, std::string body = "",
                                     std::string who = "admin") {
    auto req =
        api::core::testing::BearerRequest(method, server_->URL(path), std::move(body),
                                          who.empty() || who == "devops" ? "" : tokens_[who]);
    if (who == "devops") req.header.Set("Cookie", devops_cookie_);
    return api::core::testing::CallJSON(req);
  }

  api::core::testing::GateScope gate_;
  vl::testing::WorkDir wd_{"vl-loadtests"};
  api::core::testing::AuditCapture audit_;
  std::shared_ptr<api::core::Security> sec_;
  std::map<std::string, std::string> tokens_;
  std::string devops_cookie_;
  FakeClock clock_{kStart};
  std::mutex mem_mu_;
  sysmem::Stats mem_{.TotalMB = 10000, .UsedMB = 2000, .UsedPercent = 20};
  std::string pdf_browser_;
  std::shared_ptr<std::atomic<int>> pdf_slots_ = std::make_shared<std::atomic<int>>(0);
  Deps deps_;
  http::ServeMux mux_;
  std::unique_ptr<api::core::testing::LiveServer> server_;
};

}  // namespace vl::modules::load_tests::testfix
