/*
 * Compares the answer of /api/session with the exact text expected for a panel without
 * authentication, a signed-in user, a visitor and a workspace account. Most tests change session_
 * or the environment, then call Fetch, which goes over HTTP to the fixture's server, and pass the
 * answer to ExpectDocument. Whole bodies are compared, so a key that appears, disappears or moves
 * fails the test. The last test calls muxes directly, to show that a registration keeps to its own
 * sources.
 */
#include "api/shell/signin/session_doc.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "api/core/gate/tenancy.h"
#include "api/shell/signin/signin_testing.h"
#include "base/testing/scoped_env.h"
#include "platform/elevate.h"

namespace vl::shell::signin {
namespace {

using namespace std::chrono_literals;
using testing::Panel;

// Clears the desktop switches for the test and puts them back afterwards.
class SwitchScope {
 private:
  // A null value leaves the variable unset, so a switch exported in the environment of the test
  // run can't alter the expected bodies.
  vl::testing::ScopedEnv shell_{"VL_LOCALSHELL", nullptr}, sync_{"VL_DEVICESYNC", nullptr},
      forward_{"VL_PORTFORWARD", nullptr}, clean_{"VL_HOSTCLEAN", nullptr};
};

class SessionDoc : public Panel {
 protected:
  struct Answer {
    int status = 0;
    std::string content_type;
    bool cache_control = false;
    std::string body;
  };

  // Sends one request for the document; an empty cookie or account leaves its header out. When the
  // request itself fails, the answer keeps status 0 and an empty body, so the comparison that
  // follows fails instead of reading a missing response.
  Answer Fetch(const std::string& cookie = "", const std::string& account = "",
               const std::string& method = "GET") {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = method;
    req.url = server_->URL("/api/session");
    if (!cookie.empty()) req.header.Set("Cookie", "vl_session=" + cookie);
    if (!account.empty()) req.header.Set("X-Test-Account", account);
    auto resp = http::Do(req);
    EXPECT_TRUE(resp) << resp.error().message();
    if (!resp) return {};
    return {resp->status, resp->header.Get("Content-Type"), resp->header.Has("Cache-Control"),
            resp->body};
  }

  // The expected body: `fields` is the inside of the object with ELEVATED for the process's
  // elevation.
  static std::string Body(std::string fields) {
    const std::string word = platform::IsElevated() ? "true" : "false";
    // Neither replacement word contains the marker, so the search ends once the last one is gone:
    // with IsElevated() false, "elevated":ELEVATED becomes "elevated":false.
    for (size_t at; (at = fields.find("ELEVATED")) != std::string::npos;) {
      fields.replace(at, 8, word);
    }
    return "{" + fields + "}\n";
  }

  void ExpectDocument(const Answer& a, const std::string& fields) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_FALSE(a.cache_control);
    EXPECT_EQ(a.body, Body(fields));
  }

  // Being a member, it outlives the test body, so switches that a test sets with setenv are undone
  // as well.
  SwitchScope switches_;
};

// With authentication off the caller counts as an admin but has no username to report. The
// switches are unset, so device sync, the local shell and port forwarding are on, while recording,
// the folder picker and the VPN stay false without a check.
TEST_F(SessionDoc, AuthenticationOff) {
  Install(false, false);
  const std::string doc =
      R"("authEnabled":false,"authenticated":true,"desktopRecord":false,"deviceSync":true,)"
      R"("elevated":ELEVATED,"folderPicker":false,"localEnvType":"linux","localShell":true,)"
      R"("os":"linux","portForward":true,"role":"admin","vpn":false)";
  ExpectDocument(Fetch(), doc);
  // Any method is answered.
  ExpectDocument(Fetch("", "", "POST"), doc);
}

TEST_F(SessionDoc, SignedInSession) {
  std::string vic = SessionOf("vic");
  ExpectDocument(
      Fetch(vic),
      R"("authEnabled":true,"authenticated":true,"desktopRecord":false,"deviceSync":true,)"
      R"("elevated":ELEVATED,"features":["customactions","status","briefing"],)"
      R"("folderPicker":false,"localEnvType":"linux","localShell":true,"os":"linux",)"
      R"("persona":"user","portForward":true,"role":"viewer","username":"vic","vpn":false)");

  // Without a persona the page treats every feature as granted: neither key is sent.
  std::string bob = SessionOf("bob");
  ExpectDocument(
      Fetch(bob),
      R"("authEnabled":true,"authenticated":true,"desktopRecord":false,"deviceSync":true,)"
      R"("elevated":ELEVATED,"folderPicker":false,"localEnvType":"linux","localShell":true,)"
      R"("os":"linux","portForward":true,"role":"operator","username":"bob","vpn":false)");

  // Per-environment roles are named where they lower the session's own; one at or above it
  // changes nothing there.
  ASSERT_TRUE(
      users_->SetEnvRoles("bob", {{"prod", auth::Role::kViewer}, {"dev", auth::Role::kAdmin}}));
  // bob is an operator: viewer in prod is lower and is sent, admin in dev is higher and is left
  // out. The cookie dates from before SetEnvRoles, so the change reaches a session that is already
  // open.
  ExpectDocument(
      Fetch(bob),
      R"("authEnabled":true,"authenticated":true,"desktopRecord":false,"deviceSync":true,)"
      R"("elevated":ELEVATED,"envRoles":{"prod":"viewer"},"folderPicker":false,)"
      R"("localEnvType":"linux","localShell":true,"os":"linux","portForward":true,)"
      R"("role":"operator","username":"bob","vpn":false)");
}

TEST_F(SessionDoc, PollingKeepsTheSessionAlive) {
  std::string bob = SessionOf("bob");
  for (int i = 0; i < 3; ++i) {
    // Three steps make 270 minutes, well over the idle limit, yet each gap is 90, so the session
    // lives on if the fetch itself counts as use. The 121 minutes below pass without a fetch and
    // end it.
    clock_.Advance(90min);  // the idle limit is 2 hours
    EXPECT_NE(Fetch(bob).body.find(R"("authenticated":true)"), std::string::npos);
  }
  clock_.Advance(121min);
  EXPECT_NE(Fetch(bob).body.find(R"("authenticated":false)"), std::string::npos);
}

TEST_F(SessionDoc, Visitor) {
  const std::string bare =
      R"("authEnabled":true,"authenticated":false,"elevated":ELEVATED,"localEnvType":"linux",)"
      R"("os":"linux")";
  ExpectDocument(Fetch(), bare);
  // A token of the right length that opens no session is treated like no cookie at all: status 200
  // and the visitor's document, not an error.
  ExpectDocument(Fetch(std::string(64, 'f')), bare);

  SignInDoors doors;
  doors.OIDCEnabled = [] { return true; };
  doors.SocialButtons = [](const http::Request&) {
    return std::vector<SocialButton>{
        {"google", "Google", "/api/auth/social/google/login"},
        {"apple", "Apple", "/api/auth/social/apple/login"},
    };
  };
  doors.PasskeyLoginOffered = [](const http::Request& r) { return r.host.starts_with("127."); };
  session_.doors = doors;
  ExpectDocument(
      Fetch(),
      R"("authEnabled":true,"authenticated":false,"elevated":ELEVATED,"localEnvType":"linux",)"
      R"("os":"linux","passkeys":true,)"
      R"("social":[{"id":"google","name":"Google","loginUrl":"/api/auth/social/google/login"},)"
      R"({"id":"apple","name":"Apple","loginUrl":"/api/auth/social/apple/login"}],)"
      R"("sso":{"enabled":true,"loginUrl":"/api/auth/oidc/login"})");

  // Closed doors are left out rather than sent as false or empty.
  doors.OIDCEnabled = [] { return false; };
  doors.SocialButtons = [](const http::Request&) { return std::vector<SocialButton>{}; };
  doors.PasskeyLoginOffered = [](const http::Request&) { return false; };
  session_.doors = doors;
  // Comparing with the bare document proves the keys are absent; a false passkeys or an empty
  // social list would fail here.
  ExpectDocument(Fetch(), bare);

  // Social sign-in and passkeys serve single-host accounts only.
  session_.doors = {[] { return true; },
                    [](const http::Request&) {
                      return std::vector<SocialButton>{{"google", "Google", "/x"}};
                    },
                    [](const http::Request&) { return true; }};
  api::core::SetSaaSMode(true);
  ExpectDocument(
      Fetch(),
      R"("authEnabled":true,"authenticated":false,"elevated":ELEVATED,"localEnvType":"linux",)"
      R"("os":"linux","sso":{"enabled":true,"loginUrl":"/api/auth/oidc/login"})");
}

TEST_F(SessionDoc, WorkspaceAccount) {
  api::core::SetAccountAuth(
      [](const http::Request& r) -> std::optional<api::core::WorkspaceAccount> {
        // A request header names the account here: wes is recognised and anyone else is a visitor,
        // which the second fetch below relies on.
        if (r.header.Get("X-Test-Account") != "wes") return std::nullopt;
        return api::core::WorkspaceAccount{
            "wes@example.test", "Deployer", "t-1", "acme", "", {}, ""};
      });
  // Desktop recording is never offered to a workspace account, whatever its module says.
  session_.tools[HostTool::kDesktopRecord] = [](const http::Request&) { return true; };

  // Away from the panel's machine (or on a panel not bound to loopback) the desktop tools are
  // off in workspace mode.
  ExpectDocument(
      Fetch("", "wes"),
      R"("accountMode":true,"authEnabled":true,"authenticated":true,"desktopRecord":false,)"
      R"("deviceSync":false,"elevated":ELEVATED,"folderPicker":false,"hostAccess":false,)"
      R"("hostClean":false,"localEnvType":"linux","localShell":false,"os":"linux",)"
      R"("portForward":false,"role":"deployer","tenant":"acme","username":"wes@example.test",)"
      R"("vpn":false)");

  // Set after the first fetch because it turns the switch-driven tools back on for requests from
  // this machine, here even for a visitor. Recording stays false in spite of the check above, and
  // the VPN stays false because it has none.
  api::core::InitLoopbackBound(true);
  ExpectDocument(
      Fetch(),
      R"("accountMode":true,"authEnabled":true,"authenticated":false,"desktopRecord":false,)"
      R"("deviceSync":true,"elevated":ELEVATED,"folderPicker":false,"hostAccess":false,)"
      R"("hostClean":true,"localEnvType":"linux","localShell":true,"os":"linux",)"
      R"("portForward":true,"vpn":false)");
}

TEST_F(SessionDoc, ToolsFollowSwitchesAndInstalledChecks) {
  // The two switches below use different spellings of off, and both must count.
  Install(false, false);
  ::setenv("VL_LOCALSHELL", "0", 1);
  ::setenv("VL_PORTFORWARD", "off", 1);
  session_.tools[HostTool::kVPN] = [](const http::Request&) { return true; };
  session_.tools[HostTool::kDeviceSync] = [](const http::Request&) { return false; };
  ExpectDocument(
      Fetch(),
      R"("authEnabled":false,"authenticated":true,"desktopRecord":false,"deviceSync":false,)"
      R"("elevated":ELEVATED,"folderPicker":false,"localEnvType":"linux","localShell":false,)"
      R"("os":"linux","portForward":false,"role":"admin","vpn":true)");

  // An empty check puts the default back.
  session_.tools[HostTool::kDeviceSync] = nullptr;
  // The tool's key is still in the map, now with an empty function, so the lookup has to test the
  // function and not just the key.
  EXPECT_NE(Fetch().body.find(R"("deviceSync":true)"), std::string::npos);
}

// The route reads the checks and doors its registration was given, not any of another mux.
TEST_F(SessionDoc, RoutesReadTheSourcesTheyWereGiven) {
  Install(false, false);
  Deps deps;
  deps.session.tools[HostTool::kVPN] = [](const http::Request&) { return true; };
  deps.session.tools[HostTool::kLocalShell] = [](const http::Request&) { return false; };
  http::ServeMux own;
  // Deps is passed by value, so the checks of this mux are settled here; later changes to deps do
  // not alter them.
  RegisterAuthRoutes(own, deps);
  // Calls the mux without a server, so the host and remote address a connection would supply are
  // filled in by hand.
  auto fetch = [](http::ServeMux& mux) {
    http::Recorder w;
    http::Request r;
    r.method = "GET";
    r.path = r.target = "/api/session";
    r.host = "127.0.0.1";
    r.remote_addr = "127.0.0.1:5000";
    mux.Serve(w, r);
    return json::Parse(w.body);
  };
  auto doc = fetch(own);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->at("vpn"), true);
  EXPECT_EQ(doc->at("localShell"), false);
  // The fixture's routes, given no checks, keep the defaults.
  auto plain = fetch(mux_);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->at("vpn"), false);

  // A visitor sees the doors of the registration.
  Install(true, false);
  deps.session.doors.OIDCEnabled = [] { return true; };
  http::ServeMux doors;
  RegisterAuthRoutes(doors, deps);
  auto visitor = fetch(doors);
  ASSERT_TRUE(visitor);
  EXPECT_EQ(visitor->at("sso"),
            *json::Parse(R"({"enabled": true, "loginUrl": "/api/auth/oidc/login"})"));
  EXPECT_FALSE(fetch(mux_)->as_object().contains("sso"));
}

}  // namespace
}  // namespace vl::shell::signin
