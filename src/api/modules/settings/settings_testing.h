// A panel of the settings routes on a loopback port for the tests of the settings folders: a
// private working folder with its own config/, the gate reset around each test, the audit
// entries collected, and a workspace whose documents live in memory.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/core/config/cfg_testing.h"
#include "api/core/config/workspace_scope.h"
#include "api/core/gate/gate_test_support.h"
#include "auth/token.h"
#include "auth/user_store.h"
#include "base/files.h"
#include "base/http/client.h"
#include "cfgstore/mem_store_testing.h"
#include "cfgstore/store.h"

namespace vl::modules::settings::testing {

using namespace std::chrono_literals;

using cfgstore::testing::MemStore;

struct Reply {
  int status = 0;
  std::string body, type, etag, allow;
  json::Value json;
  std::string error() const { return json::GetString(json, "error"); }
};

class Panel : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(MkdirAll("config", 0755)); }
  void TearDown() override { api::core::SetTenantConfig(nullptr); }

  static std::string Doc(std::string_view name) {
    return cfgstore::ReadOr(Context::Background(), cfgstore::DesktopStore(), name, "<missing>")
        .value_or("<unreadable>");
  }
  static void PutDoc(std::string_view name, std::string_view data) {
    ASSERT_TRUE(cfgstore::DesktopStore().Write(Context::Background(), name, data));
  }

  // Switches authentication on with API tokens; gives the secret of a new token.
  std::string TokenFor(auth::Role role) {
    if (!security_) {
      // A file of its own for each store: the one it replaces may still be writing its last
      // stamps to its own file as it goes.
      security_ = api::core::testing::EnableTokenAuth(
          wd_.File("users.json"), wd_.File("tokens-" + std::to_string(++stores_) + ".json"));
    }
    auto made = security_->Tokens->Create("t" + std::to_string(++tokens_), role, {}, 0s);
    EXPECT_TRUE(made) << (made ? std::string() : made.error().message());
    if (!made) return std::string();
    return made->secret;
  }

  // Workspace mode with one workspace "ws" whose store is `workspace_`; requests carrying the
  // cookie "ws=<role>" are its account of that role.
  void WorkspaceMode() {
    api::core::InitSecurity(std::make_shared<api::core::Security>());
    api::core::SetAccountAuth(
        [](const http::Request& r) -> std::optional<api::core::WorkspaceAccount> {
          auto role = r.CookieValue("ws");
          if (!role) return std::nullopt;
          return api::core::WorkspaceAccount{"ann", *role, "ws", "ws", "", {}, ""};
        });
    api::core::SetTenantConfig([store = workspace_](const std::string& id) {
      return id == "ws" ? std::static_pointer_cast<cfgstore::Store>(store) : nullptr;
    });
    api::core::SetSaaSMode(true);
  }
  std::vector<std::pair<std::string, std::string>> AsWorkspace(std::string role = "admin") {
    return {{"Cookie", "ws=" + role}, {"Origin", server_.URL("")}};
  }

  Reply Call(std::string method, std::string_view target, std::string body = "",
             std::string token = "",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = std::move(method);
    req.url = server_.URL(target);
    req.body = std::move(body);
    req.timeout = 60s;
    if (!token.empty()) req.header.Set("Authorization", "Bearer " + token);
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    auto r = api::core::testing::CallJSON(req);
    return {
        r.status, r.body, r.header.Get("Content-Type"), r.header.Get("ETag"), r.header.Get("Allow"),
        r.json};
  }
  Reply Post(std::string_view target, std::string body, std::string token = "") {
    return Call("POST", target, std::move(body), std::move(token));
  }

  api::core::testutil::WorkDir wd_;
  api::core::testutil::ScopedEnv no_key_{"VL_CRED_KEY", nullptr};
  api::core::testing::GateScope gate_;
  api::core::testing::AuditCapture audit_;
  std::shared_ptr<api::core::Security> security_;
  std::shared_ptr<MemStore> workspace_ = std::make_shared<MemStore>("ws");
  int tokens_ = 0;
  int stores_ = 0;
  http::ServeMux mux_;
  api::core::testing::LiveServer server_{
      [this](http::ResponseWriter& w, http::Request& r) { mux_.AsHandler()(w, r); }};
};

}  // namespace vl::modules::settings::testing
