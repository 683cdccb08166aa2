// Test support for the gate: a real server on a free loopback port, a capture of audit entries
// and a scope that puts the gate's process-wide settings back when a test ends.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "api/core/gate/client_addr.h"
#include "api/core/gate/device_auth.h"
#include "api/core/gate/security.h"
#include "api/core/gate/tenancy.h"
#include "audit/writer.h"
#include "auth/token.h"
#include "auth/user_store.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json/json.h"

namespace vl::api::core::testing {

// Switches the gate to authentication with API tokens, over fresh account files at the given
// paths (sessions never last); routes then accept `Authorization: Bearer` secrets of its
// token store.
inline std::shared_ptr<Security> EnableTokenAuth(const std::string& users_path,
                                                 const std::string& tokens_path) {
  using namespace std::chrono_literals;
  auto users = auth::LoadUserStore(users_path);
  auto tokens = auth::LoadTokenStore(tokens_path);
  EXPECT_TRUE(users && tokens);
  auto sec = std::make_shared<Security>();
  if (users) sec->Users = *users;
  if (tokens) sec->Tokens = *tokens;
  sec->Sessions = std::make_shared<auth::SessionStore>(0s, 0s);
  sec->Enabled = true;
  InitSecurity(sec);
  return sec;
}

// One API token per role, named after it ("viewer", "operator", "deployer", "admin"), and
// "box-only", an admin token scoped to environment "box"; gives each name's secret.
inline std::map<std::string, std::string> MakeRoleTokens(auth::TokenStore& tokens) {
  std::map<std::string, std::string> out;
  for (auto [name, role] :
       {std::pair{"viewer", auth::Role::kViewer}, std::pair{"operator", auth::Role::kOperator},
        std::pair{"deployer", auth::Role::kDeployer}, std::pair{"admin", auth::Role::kAdmin}}) {
    auto made = tokens.Create(name, role, {}, Duration::zero());
    EXPECT_TRUE(made);
    if (made) out[name] = made->secret;
  }
  auto scoped = tokens.Create("box-only", auth::Role::kAdmin, {"box"}, Duration::zero());
  EXPECT_TRUE(scoped);
  if (scoped) out["box-only"] = scoped->secret;
  return out;
}

// One answer of a JSON route, as route tests read it.
struct JSONReply {
  int status = 0;
  std::string body;
  http::HeaderMap header;
  json::Value json;  // the body's first JSON value; null when it has none
  std::string error() const { return json::GetString(json, "error"); }
  std::string str(std::string_view key) const { return json::GetString(json, key); }
};

// A request to `url` carrying `body` as JSON (when not empty) and the API token `secret` (none
// when empty).
inline http::ClientRequest BearerRequest(std::string_view method, std::string url, std::string body,
                                         std::string_view secret,
                                         Duration timeout = std::chrono::seconds(60)) {
  http::ClientRequest req;
  req.ctx = vl::Context::SystemReach();
  req.method = std::string(method);
  req.url = std::move(url);
  req.body = std::move(body);
  req.timeout = timeout;
  if (!secret.empty()) req.header.Set("Authorization", "Bearer " + std::string(secret));
  if (!req.body.empty()) req.header.Set("Content-Type", "application/json");
  return req;
}

// Sends the request; a transport failure fails the test and gives an empty reply.
inline JSONReply CallJSON(const http::ClientRequest& req) {
  auto res = http::Do(req);
  EXPECT_TRUE(res) << (res ? "" : res.error().message());
  JSONReply out;
  if (!res) return out;
  out.status = res->status;
  out.body = res->body;
  out.header = res->header;
  if (auto v = json::ParseFirst(res->body)) out.json = v->value;
  return out;
}

class LiveServer {
 public:
  explicit LiveServer(http::Handler h, http::ServerOptions opts = {})
      : server_(std::move(h), std::move(opts)) {
    auto ln = http::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().message();
    if (!ln) return;
    ln_ = std::move(*ln);
    port_ = ln_->Port();
    thread_ = std::thread([this] { (void)server_.Serve(*ln_); });
  }
  ~LiveServer() {
    (void)server_.Shutdown(std::chrono::seconds(1));
    server_.Close();
    if (thread_.joinable()) thread_.join();
  }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }

 private:
  http::Server server_;
  std::unique_ptr<http::Listener> ln_;
  int port_ = 0;
  std::thread thread_;
};

// Collects every audit entry written while it lives.
class AuditCapture {
 public:
  AuditCapture() {
    previous_ = audit::SetWriter([this](const audit::Entry& e) {
      std::lock_guard lock(mu_);
      entries_.push_back(e);
    });
  }
  ~AuditCapture() { audit::SetWriter(previous_); }
  std::vector<audit::Entry> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(entries_, {});
  }

 private:
  std::mutex mu_;
  std::vector<audit::Entry> entries_;
  audit::Writer previous_;
};

// Puts the gate's process-wide settings back to a single-host panel without security.
class GateScope {
 public:
  GateScope() { Reset(); }
  ~GateScope() { Reset(); }
  static void Reset() {
    SetAccountAuth(nullptr);
    SetAccountTokens(nullptr);
    SetDeviceAccountResolver(nullptr);
    SetSaaSMode(false);
    InitSecurity(nullptr);
    InitTrustedProxies({});
    InitLoopbackBound(false);
  }
};

}  // namespace vl::api::core::testing
