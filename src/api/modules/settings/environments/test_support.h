// A panel of the environment settings routes on a loopback port, in a private working folder
// with its own config/ and credential key, for the tests of this folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/core/config/cfg_testing.h"
#include "api/core/config/creds_access.h"
#include "api/core/gate/gate_test_support.h"
#include "api/modules/settings/environments/environments.h"
#include "auth/token.h"
#include "auth/user_store.h"
#include "base/files.h"
#include "base/http/client.h"
#include "cfgstore/store.h"

namespace vl::modules::settings::environments::testing {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string body, type, etag, allow;
  json::Value json;
  std::string error() const { return json::GetString(json, "error"); }
};

class Panel : public ::testing::Test {
 protected:
  void SetUp() override {
    // Relative path, so it relies on wd_, which is constructed before SetUp runs.
    ASSERT_TRUE(MkdirAll("config", 0755));
    RegisterEnvironmentRoutes(mux_);
  }

  static std::shared_ptr<cfgstore::Store> Desktop() {
    // Aliasing constructor with an empty owner: the pointer refers to the process-wide store but
    // owns nothing, so dropping the last copy deletes nothing.
    return std::shared_ptr<cfgstore::Store>(std::shared_ptr<cfgstore::Store>(),
                                            &cfgstore::DesktopStore());
  }
  static std::string Doc(std::string_view name) {
    // Two different fallbacks let a test tell an absent document from a failed read.
    return cfgstore::ReadOr(Context::Background(), cfgstore::DesktopStore(), name, "<missing>")
        .value_or("<unreadable>");
  }
  static void PutDoc(std::string_view name, std::string_view data) {
    // A failed ASSERT returns from this helper alone; the calling test carries on.
    ASSERT_TRUE(cfgstore::DesktopStore().Write(Context::Background(), name, data));
  }

  // Switches authentication on with API tokens; gives the secret of a new token.
  std::string TokenFor(auth::Role role, std::vector<std::string> envs = {}) {
    // The first call switches token authentication on, and later calls add tokens to the same
    // security_. Until then security_ is null.
    if (!security_) {
      security_ =
          api::core::testing::EnableTokenAuth(wd_.File("users.json"), wd_.File("tokens.json"));
    }
    auto made = security_->Tokens->Create("t" + std::to_string(++tokens_), role, envs, 0s);
    EXPECT_TRUE(made);
    // The empty string makes Call send no Authorization header, so later checks in the test run as
    // an anonymous request.
    if (!made) return std::string();
    return made->secret;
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
    // Filled by position, so the order must match the fields of Reply. Four of them are adjacent
    // strings, and swapping two would still compile.
    return {
        r.status, r.body, r.header.Get("Content-Type"), r.header.Get("ETag"), r.header.Get("Allow"),
        r.json};
  }
  Reply Post(std::string_view target, std::string body, std::string token = "") {
    return Call("POST", target, std::move(body), std::move(token));
  }

  // Member order matters: server_ is declared last, so it is destroyed first, while the mux_ and
  // prepare_ its handler uses still exist.
  api::core::testutil::WorkDir wd_;
  api::core::testutil::ScopedEnv no_key_{"VL_CRED_KEY", nullptr};
  api::core::testing::GateScope gate_;
  api::core::testing::AuditCapture audit_;
  std::shared_ptr<api::core::Security> security_;
  int tokens_ = 0;
  http::ServeMux mux_;
  // Runs on every request before the routes (a test puts its workspace on the request here).
  std::function<void(http::Request&)> prepare_;
  // The handler reads prepare_ and mux_ through this on each request, so a test can set prepare_
  // after the server is up, as long as it does so before its Call.
  api::core::testing::LiveServer server_{[this](http::ResponseWriter& w, http::Request& r) {
    if (prepare_) prepare_(r);
    mux_.AsHandler()(w, r);
  }};
};

}  // namespace vl::modules::settings::environments::testing
