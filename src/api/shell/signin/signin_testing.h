// A single-host panel for the sign-in tests: account stores in a temporary folder, the sign-in
// routes and a probe behind the gate on a real loopback server, and fake time for the sessions.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include "api/core/gate/gate_test_support.h"
#include "api/core/gate/login_limiter.h"
#include "api/shell/signin/session_doc.h"
#include "api/shell/signin/signin.h"
#include "auth/password.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http/mux.h"
#include "base/testing/temp_dir.h"
#include "httpx/httpx.h"

namespace vl::shell::signin::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view kPassword = "correct horse";

// One bcrypt hash of kPassword for every account of a test.
inline const std::string& PasswordHash() {
  static const std::string hash = *auth::HashPassword(kPassword);
  return hash;
}

// The sign-in state of this process back to a plain single-host panel.
inline void ResetSignIn() { api::core::SignInLimiter().Reset("127.0.0.1"); }

inline constexpr HostTool kAllTools[] = {HostTool::kFolderPicker, HostTool::kLocalShell,
                                         HostTool::kDeviceSync,   HostTool::kPortForward,
                                         HostTool::kHostClean,    HostTool::kDesktopRecord,
                                         HostTool::kVPN};

// Sign-in routes whose session document reads `src` afresh on every request, so that a test
// may change the tool checks and doors while the routes serve.
inline Deps FollowingDeps(const SessionSources& src) {
  Deps deps;
  for (HostTool tool : kAllTools) {
    deps.session.tools[tool] = [&src, tool](const http::Request& r) {
      return HostToolAvailable(src.tools, tool, r);
    };
  }
  deps.session.doors.OIDCEnabled = [&src] {
    return src.doors.OIDCEnabled && src.doors.OIDCEnabled();
  };
  deps.session.doors.SocialButtons = [&src](const http::Request& r) {
    return src.doors.SocialButtons ? src.doors.SocialButtons(r) : std::vector<SocialButton>{};
  };
  deps.session.doors.PasskeyLoginOffered = [&src](const http::Request& r) {
    return src.doors.PasskeyLoginOffered && src.doors.PasskeyLoginOffered(r);
  };
  return deps;
}

class Panel : public ::testing::Test {
 protected:
  // ada: admin, qa persona; bob: operator; vic: viewer, user persona.
  void SetUp() override {
    ResetSignIn();
    saved_single_ = api::core::SingleSessionEnabled;
    api::core::SingleSessionEnabled = [this] { return single_session_; };
    dir_ = tmp_.path();
    const std::string& h = PasswordHash();
    ASSERT_TRUE(WriteFile(dir_ + "/users.json", Sprintf(R"({"users": [
      {"username": "ada", "passwordHash": "%s", "role": "admin", "persona": "qa",
       "email": "ada@example.test"},
      {"username": "bob", "passwordHash": "%s", "role": "operator"},
      {"username": "vic", "passwordHash": "%s", "role": "viewer", "persona": "user"}
    ]})",
                                                        h, h, h)));
    auto users = auth::LoadUserStore(dir_ + "/users.json");
    ASSERT_TRUE(users) << users.error().message();
    users_ = *users;
    sessions_ = std::make_shared<auth::SessionStore>(2h, 0s, clock_);
    auto tokens = auth::LoadTokenStore(dir_ + "/tokens.json");
    ASSERT_TRUE(tokens);
    tokens_ = *tokens;
    Install(true, false);

    RegisterAuthRoutes(mux_, FollowingDeps(session_));
    mux_.Handle(
        "/api/probe",
        api::core::RequireRole(auth::Role::kViewer, [](http::ResponseWriter& w, http::Request& r) {
          auto [user, role] = api::core::RequestUser(r);
          httpx::WriteJSON(w, 200, user + " " + role);
        }));
    server_ = std::make_unique<api::core::testing::LiveServer>(mux_.AsHandler());
  }

  void TearDown() override {
    server_.reset();
    api::core::SingleSessionEnabled = saved_single_;
    ResetSignIn();
  }

  void Install(bool enabled, bool secure_cookies) {
    auto sec = std::make_shared<api::core::Security>();
    sec->Users = users_;
    sec->Sessions = sessions_;
    sec->Tokens = tokens_;
    sec->Enabled = enabled;
    sec->SecureCookies = secure_cookies;
    api::core::InitSecurity(sec);
  }

  // A session of another browser, made directly in the store.
  std::string SessionOf(const std::string& user) {
    auto u = users_->Get(user);
    auto s = sessions_->Create(user, *auth::ParseRole(u->Role), auth::Persona(u->Persona), {});
    return s->Token;
  }

  http::ClientResponse Send(std::string method, std::string_view path, std::string body = "",
                            std::string cookie = "", std::string origin = "") {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = std::move(method);
    req.url = server_->URL(path);
    req.body = std::move(body);
    if (!req.body.empty()) req.header.Set("Content-Type", "application/json");
    if (!cookie.empty()) req.header.Set("Cookie", std::string(kSessionCookie) + "=" + cookie);
    if (!origin.empty()) req.header.Set("Origin", origin);
    auto resp = http::Do(req);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : http::ClientResponse{};
  }

  http::ClientResponse Login(std::string_view user, std::string_view password = kPassword,
                             std::string extra = "", std::string cookie = "") {
    return Send("POST", "/api/login",
                Sprintf(R"({"username": %q, "password": %q%s})", user, password, extra), cookie);
  }

  // The token of the response's vl_session cookie ("" when none was set).
  static std::string CookieToken(const http::ClientResponse& resp) {
    std::string set = resp.header.Get("Set-Cookie");
    std::string prefix = std::string(kSessionCookie) + "=";
    if (!set.starts_with(prefix)) return "";
    set = set.substr(prefix.size());
    return set.substr(0, set.find(';'));
  }

  // Whether the session token opens a gated route.
  bool Opens(const std::string& token) {
    return Send("GET", "/api/probe", "", token).status == 200;
  }

  vl::testing::TempDir tmp_{"vl-signin"};
  // The session document's tool checks and doors; none until a test gives its own.
  SessionSources session_;
  std::string dir_;
  FakeClock clock_{FromUnix(1'700'000'000)};
  bool single_session_ = false;
  std::function<bool()> saved_single_;
  std::shared_ptr<auth::UserStore> users_;
  std::shared_ptr<auth::SessionStore> sessions_;
  std::shared_ptr<auth::TokenStore> tokens_;
  api::core::testing::GateScope gate_;
  api::core::testing::AuditCapture audit_;
  http::ServeMux mux_;
  std::unique_ptr<api::core::testing::LiveServer> server_;
};

}  // namespace vl::shell::signin::testing
