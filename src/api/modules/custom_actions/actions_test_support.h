// Test support of custom actions: the module's routes on a loopback server behind the gate
// with an API token per role (and one scoped to the environment "box"), a working folder with
// config/, an optional real sshd with environments on it, and readers of plain and NDJSON
// replies.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/core/gate/gate_test_support.h"
#include "api/core/gate/security.h"
#include "api/modules/custom_actions/code.h"
#include "api/modules/custom_actions/custom_actions.h"
#include "auth/session.h"
#include "auth/token.h"
#include "auth/user_store.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "ssh/testing/sshd_fixture.h"

namespace vl::modules::custom_actions::testing {

using namespace std::chrono_literals;

using Reply = api::core::testing::JSONReply;

// One NDJSON reply, split into its events.
struct Stream {
  int status = 0;
  std::string content_type;
  std::vector<json::Object> events;
  std::string out() const {
    std::string s;
    for (const auto& e : events) {
      if (json::GetString(e, "t") == "out") s += json::GetString(e, "d");
    }
    return s;
  }
  json::Object end() const {
    for (const auto& e : events) {
      if (json::GetString(e, "t") == "end") return e;
    }
    return {};
  }
  std::string endError() const { return json::GetString(end(), "error"); }
  int64_t endInt(std::string_view key) const {
    auto o = end();
    auto it = o.find(key);
    return it == o.end() || !it->value().is_int64() ? INT64_MIN : it->value().as_int64();
  }
};

class ActionsPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(wd_.path() + "/config");
    auto users = auth::LoadUserStore(wd_.File("users.json"));
    ASSERT_TRUE(users);
    auto tokens = auth::LoadTokenStore(wd_.File("tokens.json"));
    ASSERT_TRUE(tokens);
    auto sec = std::make_shared<api::core::Security>();
    sec->Users = *users;
    sec->Sessions = std::make_shared<auth::SessionStore>(0s, 0s);
    sec->Tokens = *tokens;
    sec->Enabled = true;
    api::core::InitSecurity(sec);
    tokens_ = api::core::testing::MakeRoleTokens(**tokens);
    // As start-up does: the hook is looked up when a run ends.
    // The toolchain probes run for real unless a test gives its own runner.
    RegisterCustomActionRoutes(
        mux_, {.alert_hook = [this] { return alerts_; },
               .toolchain_probe =
                   [this](const std::shared_ptr<cfgstore::Store>& store, const std::string& posix,
                          const std::string& powershell, const toolchainTarget& target) {
                     return probe_ ? probe_(store, posix, powershell, target)
                                   : runToolchainProbe(store, posix, powershell, target);
                   }});
    server_ = std::make_unique<api::core::testing::LiveServer>(mux_.AsHandler());
  }

  // Starts the sshd with more sshd_config lines; the environment `id` (type linux) logs in to
  // it with a key.
  void StartSshd(std::vector<std::string> extra_config = {}) {
    VL_SKIP_WITHOUT_TEST_USER();
    ASSERT_TRUE(ssh::testing::EnsureTestUser());
    // The environments live on 127.0.0.2: 127.0.0.1 with a Linux type is the panel's own
    // machine, whose commands never go over SSH.
    ssh::testing::SshdOptions opts;
    opts.extra_config = {"ListenAddress 127.0.0.2"};
    opts.extra_config.insert(opts.extra_config.end(), extra_config.begin(), extra_config.end());
    auto sshd = ssh::testing::Sshd::Start(opts);
    ASSERT_TRUE(sshd) << sshd.error().message();
    sshd_ = std::move(*sshd);
    auto key = sshd_->AddKey("id_panel");
    ASSERT_TRUE(key) << key.error().message();
    key_ = *key;
    known_hosts_ =
        std::make_unique<ssh::testing::ScopedEnv>("VL_KNOWN_HOSTS", wd_.File("known_hosts"));
  }
  json::Object SshEnv(std::string id, std::string type = "linux") const {
    json::Object e;
    e["id"] = id;
    e["name"] = id;
    e["type"] = type;
    e["host"] = "127.0.0.2";
    e["port"] = sshd_ ? sshd_->port() : 1;
    e["username"] = ssh::testing::kTestUser;
    e["targetKey"] = key_;
    return e;
  }
  void WriteEnvironments(const json::Array& envs) {
    ASSERT_TRUE(WriteFile(wd_.File("config/environments.json"), json::Write(envs)));
  }
  void WriteActions(const json::Array& actions) {
    ASSERT_TRUE(WriteFile(wd_.File("config/custom_actions.json"), json::Write(actions)));
  }
  std::string ReadActions() {
    return ReadFile(wd_.File("config/custom_actions.json")).value_or("");
  }

  http::ClientRequest Request(std::string_view method, std::string_view path, std::string body,
                              std::string_view as) {
    return api::core::testing::BearerRequest(method, server_->URL(path), std::move(body),
                                             as.empty() ? "" : tokens_[std::string(as)]);
  }
  Reply Call(std::string_view method, std::string_view path, std::string body,
             std::string_view as = "admin") {
    return api::core::testing::CallJSON(Request(method, path, std::move(body), as));
  }
  Reply Run(const json::Object& body, std::string_view as = "admin") {
    return Call("POST", "/api/custom-actions/run", json::Write(body), as);
  }
  // A streamed reply; `on_event` sees each event as it arrives.
  Stream CallStream(std::string_view path, const json::Object& body, std::string_view as = "admin",
                    std::function<void(const json::Object&)> on_event = nullptr) {
    auto req = Request("POST", path, json::Write(body), as);
    Stream s;
    std::string buf;
    req.on_body = [&](std::string_view d) {
      buf.append(d);
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        auto v = json::Parse(std::string_view(buf).substr(0, nl));
        EXPECT_TRUE(v && v->is_object()) << buf.substr(0, nl);
        if (v && v->is_object()) {
          s.events.push_back(v->as_object());
          if (on_event) on_event(s.events.back());
        }
        buf.erase(0, nl + 1);
      }
      return true;
    };
    auto res = http::Do(req);
    EXPECT_TRUE(res) << (res ? "" : res.error().message());
    if (res) {
      s.status = res->status;
      s.content_type = res->header.Get("Content-Type");
    }
    EXPECT_TRUE(buf.empty()) << "unfinished event line: " << buf;
    return s;
  }
  Stream RunStream(json::Object body, std::string_view as = "admin",
                   std::function<void(const json::Object&)> on_event = nullptr) {
    body["stream"] = true;
    return CallStream("/api/custom-actions/run", body, as, std::move(on_event));
  }

  std::vector<audit::Entry> AuditOf(std::string_view action) {
    std::vector<audit::Entry> out;
    for (auto& e : audit_.Take()) {
      if (e.Action == action) out.push_back(std::move(e));
    }
    return out;
  }

  api::core::testing::GateScope gate_;
  ssh::testing::WorkDir wd_{"vl-actions"};
  std::unique_ptr<ssh::testing::Sshd> sshd_;
  std::unique_ptr<ssh::testing::ScopedEnv> known_hosts_;
  ssh::testing::ScopedEnv no_cred_key_{"VL_CRED_KEY", nullptr};
  std::string key_;
  std::map<std::string, std::string> tokens_;
  api::core::testing::AuditCapture audit_;
  // Where the routes' alert events go; empty: none are raised.
  AlertHook alerts_;
  // The toolchain probe runner a test puts in place of the real one.
  ToolchainProbeRunner probe_;
  http::ServeMux mux_;
  std::unique_ptr<api::core::testing::LiveServer> server_;
};

// {"id": id, "name": name, "command": command} and more members.
inline json::Object Action(std::string id, std::string command,
                           std::initializer_list<std::pair<std::string, json::Value>> more = {}) {
  json::Object a;
  a["id"] = id;
  a["name"] = id;
  a["command"] = command;
  for (const auto& [k, v] : more) a[k] = v;
  return a;
}

}  // namespace vl::modules::custom_actions::testing
