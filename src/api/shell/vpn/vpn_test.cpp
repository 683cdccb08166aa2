// The VPN routes through the real HTTP server, over this machine's backend: Debian's openvpn on
// a PATH of the test's own, OpenVPN profiles in a configuration folder of its own, custom
// profiles and the vault in a temporary data directory.
#include "api/shell/vpn/vpn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "api/core/config/creds_access.h"
#include "api/core/gate/client_addr.h"
#include "api/core/gate/gate_test_support.h"
#include "api/core/gate/security.h"
#include "api/core/gate/tenancy.h"
#include "base/files.h"
#include "base/http/mux.h"
#include "base/strings.h"
#include "base/testing/log_capture.h"
#include "base/testing/own_network.h"
#include "base/testing/processes.h"
#include "base/testing/scoped_env.h"
#include "base/testing/service_script.h"
#include "base/testing/temp_dir.h"
#include "base/testing/work_dir.h"

namespace vl::shell::vpn {
namespace {

using api::core::testing::AuditCapture;
using api::core::testing::BearerRequest;
using api::core::testing::CallJSON;
using api::core::testing::GateScope;
using api::core::testing::JSONReply;
using api::core::testing::LiveServer;
using vl::testing::ScopedEnv;
using vl::testing::TempDir;

// The tests compare refusals by equality, so a change of wording in the routes has to be made here
// as well.
constexpr std::string_view kElsewhere =
    "the VPN button connects the Velmora's own machine, and opens its VPN app on that machine's "
    "screen, not this one -- connect the VPN there";
constexpr std::string_view kSwitchedOff = "VPN connect is switched off on this install (VL_VPN=0)";
// Serves twice: as the error text of the answer, and as the Detail that picks the handler's own
// refusals out of the audit rows.
constexpr std::string_view kAdminOnly = "custom VPN commands require admin role";
// What a connect to the lab profile ends in while no credentials are saved for it. The tests use
// it as proof that a request got past the gate, the body parsing and the profile lookup and
// reached the client.
constexpr std::string_view kNoWindow =
    "OpenVPN has no window on this machine to ask for a sign-in; save a user name and password "
    "for this connection";

// The folder is made first because paths such as openvpn/nested do not exist yet. A failed ASSERT
// leaves this helper only; the calling test runs on.
void Put(const std::string& path, std::string_view data) {
  ASSERT_TRUE(MkdirAll(DirName(path)).has_value());
  ASSERT_TRUE(WriteFile(path, data).has_value());
}

// The member, or null.
json::Value Member(const json::Value& v, std::string_view key) {
  // Hands back a copy, so the result outlives a temporary reply, and a missing key gives a null
  // value that can be passed on without a check at the call site.
  const json::Value* m = json::Get(v, key);
  return m != nullptr ? *m : json::Value();
}

// A machine with Debian's openvpn and two OpenVPN profiles, lab and office.
class VPNRoutes : public ::testing::Test {
 protected:
  // The order matters: leftovers of earlier tests are cleared and the profiles exist before any
  // request is made. A skip here also skips the test body, though TearDown still runs.
  void SetUp() override {
    if (!FileExists("/usr/sbin/openvpn")) GTEST_SKIP() << "openvpn is not installed";
    // Connect attempts are kept outside the fixture, so one left by an earlier test in this
    // process would show up as LastAttempt here.
    vpnclient::clearAttempts();
    ASSERT_TRUE(MkdirAll(bin_.path()).has_value());
    // The fixture's PATH leaves out /usr/sbin, so this link is what makes openvpn findable, and a
    // test can take the program away again by naming a PATH without this folder.
    ASSERT_EQ(::symlink("/usr/sbin/openvpn", bin_.File("openvpn").c_str()), 0);
    // A profile is named after its file without the extension. The second one lies a folder
    // deeper, so it is listed only if the search goes into subfolders.
    Put(conf_.File("openvpn/lab.ovpn"), "client\ndev null\n");
    Put(conf_.File("openvpn/nested/Office.ovpn"), "client\ndev null\n");
    // The server was built with this mux's handler before SetUp ran, so the routes are added to a
    // mux already being served. No request may come before this line.
    RegisterVPNRoutes(mux_);
  }
  // An accepted connect goes on in the background after its answer. It has to end before the
  // members are destroyed, since they remove the folders and restore the environment that its
  // command uses.
  void TearDown() override { vpnclient::WaitBackground(); }

  // Sends one request and waits for the reply. The tests without user accounts leave the token
  // empty; once accounts are switched on, an empty token is answered with 401.
  JSONReply Call(std::string method, std::string path, std::string body = "",
                 std::string_view token = "") {
    return CallJSON(BearerRequest(method, server_.URL(path), std::move(body), token));
  }
  // Decodes the whole status into status_ and returns a pointer into it, so the next successful
  // decode invalidates the pointers returned before. Null means that the body did not decode or
  // that no client has this id; ids are compared exactly.
  const vpnclient::Client* Find(const JSONReply& status, std::string_view id) {
    auto st = json::Unmarshal<vpnclient::Status>(status.body);
    if (!st) return nullptr;
    status_ = std::move(*st);
    for (const auto& c : status_.Clients) {
      if (c.ID == id) return &c;
    }
    return nullptr;
  }
  // For profiles that a test merely needs to exist. A failure is recorded with the reply's body
  // but does not stop the calling test.
  void SaveCustom(std::string body) {
    auto r = Call("POST", "/api/vpn/custom", std::move(body));
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Members are built in this order and destroyed in reverse, which several rely on: path_ and
  // xdg_ take their values from bin_ and conf_, and server_ uses mux_, so the server goes before
  // the mux and before the environment is restored.
  GateScope gate_;
  // Null unsets the variable, so a VL_VPN in the environment of whoever runs the tests cannot
  // change the results.
  ScopedEnv vpn_env_{"VL_VPN", nullptr};
  vl::testing::WorkDir wd_{"vl-vpn-routes"};
  TempDir bin_{"vl-vpn-bin"};
  TempDir conf_{"vl-vpn-conf"};
  ScopedEnv path_{"PATH", bin_.path() + ":/usr/bin:/bin"};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", conf_.path()};
  AuditCapture audit_;
  http::ServeMux mux_;
  LiveServer server_{mux_.AsHandler()};
  // Owns what Find returns pointers into.
  vpnclient::Status status_;
};

// The rows fix the precedence. An off value wins over everything, so a network caller under
// \"off\" reads that the feature is switched off, not that they are elsewhere. An on value then
// admits even a network caller of a workspace. Any other value, such as \"maybe\", counts as
// unset, and the workspace and the caller's address decide.
TEST(VPNGate, WhoMayUseTheRoutes) {
  GateScope gate;
  struct Case {
    const char* vpn;  // VL_VPN, or null
    bool workspace;
    // Makes the difference in workspace mode: a loopback peer is served when the panel itself is
    // bound to loopback, and refused when it is not, because the peer may then be a proxy speaking
    // for someone on the network.
    bool loopback_bound;
    // The peer as host and port, with an IPv6 host in brackets, so the port has to be split off
    // before the loopback test.
    std::string remote;
    std::string why;
  } cases[] = {
      {nullptr, false, false, "127.0.0.1:4000", ""},
      {nullptr, false, false, "[::1]:4000", ""},
      {nullptr, false, false, "192.0.2.7:4000", std::string(kElsewhere)},
      {"yes", false, false, "192.0.2.7:4000", ""},
      {"0", false, false, "127.0.0.1:4000", std::string(kSwitchedOff)},
      {"off", false, false, "192.0.2.7:4000", std::string(kSwitchedOff)},
      {"maybe", false, false, "192.0.2.7:4000", std::string(kElsewhere)},
      {nullptr, true, true, "127.0.0.1:4000", ""},
      {nullptr, true, false, "127.0.0.1:4000",
       "the VPN button connects the Velmora's own machine, and this panel is serving a workspace "
       "over the network -- that machine is shared infrastructure, and its VPN is not yours to "
       "start. Set VL_VPN=1 if this is a desktop instance reached through a proxy."},
      {"1", true, false, "192.0.2.7:4000", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env("VL_VPN", c.vpn);
    // Both settings belong to the process, not to the request, so each row sets both and takes
    // nothing over from the row before.
    api::core::SetSaaSMode(c.workspace);
    api::core::InitLoopbackBound(c.loopback_bound);
    auto r = http::NewRequest("GET", "/api/vpn");
    r->remote_addr = c.remote;
    EXPECT_EQ(unavailable(*r), c.why) << (c.vpn ? c.vpn : "unset") << " " << c.remote;
    // The page must offer the chip exactly when the routes would serve the caller, or it would
    // show a button that is answered with 403.
    EXPECT_EQ(Available(*r), c.why.empty()) << c.remote;
  }
}

// The known errors are recognised by identity, also through a wrapping cause: \"wrapped\" around
// errBusy is still 409. An error that is none of them, like the failed app start, falls to 502.
TEST(VPNGate, StatusOfConnectErrors) {
  struct Case {
    Error err;
    int status;
  } cases[] = {
      {vpnclient::errUnsupported, 501},
      {vpnclient::errNoApp, 404},
      {vpnclient::errNoProfile, 404},
      {vpnclient::errPickProfile, 400},
      {vpnclient::errBusy, 409},
      {vpnclient::errNoWindow, 502},
      {Error("could not open FortiClient: boom"), 502},
      {Error::WithCause("wrapped", vpnclient::errBusy), 409},
  };
  for (const auto& c : cases) EXPECT_EQ(connectStatus(c.err), c.status) << c.err.message();
}

TEST_F(VPNRoutes, ACallerElsewhereIsRefusedUnlessTheSwitchIsOn) {
  // The panel sits behind a proxy on loopback that forwards a caller of the network.
  auto nets = api::core::parseProxySpecs({"127.0.0.1/32"});
  ASSERT_TRUE(nets.has_value());
  // The test's own connection comes from loopback, so the forwarded header is all that makes the
  // caller remote, and it counts because loopback is declared a proxy to believe.
  api::core::InitTrustedProxies(*nets);
  auto from_lan = [&](std::string method, std::string path, std::string body = "") {
    auto req = BearerRequest(method, server_.URL(path), std::move(body), "");
    req.header.Set("X-Forwarded-For", "192.0.2.7");
    return CallJSON(req);
  };
  auto r = from_lan("GET", "/api/vpn");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.error(), kElsewhere);
  {
    // The server is already running, so this also shows that the variable is read per request and
    // not once at start. The block ends the override before the next one begins.
    ScopedEnv on("VL_VPN", "yes");
    EXPECT_EQ(from_lan("GET", "/api/vpn").status, 200);
  }
  // Switched off: every route refuses, also for a caller on this machine.
  ScopedEnv off("VL_VPN", "0");
  // One body goes to all of them. Saving credentials without a username would normally be 400, so
  // the 403 shows that the gate comes before the body is judged.
  for (auto [method, path] :
       {std::pair{"GET", "/api/vpn"}, std::pair{"POST", "/api/vpn/connect"},
        std::pair{"POST", "/api/vpn/disconnect"}, std::pair{"PUT", "/api/vpn/credentials"},
        std::pair{"DELETE", "/api/vpn/credentials"}, std::pair{"GET", "/api/vpn/custom"},
        std::pair{"POST", "/api/vpn/custom"}}) {
    auto got = Call(method, path, R"({"client":"openvpn"})");
    EXPECT_EQ(got.status, 403) << path;
    EXPECT_EQ(got.error(), kSwitchedOff) << path;
  }
  // The method is checked first.
  auto wrong = Call("DELETE", "/api/vpn");
  // VL_VPN is still off here, yet the answer is 405 and not 403.
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.error(), "method DELETE not allowed");
  EXPECT_EQ(wrong.header.Get("Allow"), "GET");
}

TEST_F(VPNRoutes, StatusListsTheOpenVPNProfiles) {
  auto r = Call("GET", "/api/vpn");
  ASSERT_EQ(r.status, 200) << r.body;
  // The state of a tunnel changes between two requests, so a cached answer would show an old one.
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(Member(r.json, "supported"), json::Value(true));
  const auto* c = Find(r, "openvpn");
  ASSERT_NE(c, nullptr) << r.body;
  EXPECT_EQ(c->Name, "OpenVPN");
  EXPECT_EQ(c->Action, "dial");
  EXPECT_TRUE(c->SupportsCreds);
  // lab comes first, although a plain byte order of the names would put the capital O of Office
  // ahead of it.
  ASSERT_EQ(c->Profiles.size(), 2u);
  EXPECT_EQ(c->Profiles[0].Name, "lab");
  EXPECT_EQ(c->Profiles[1].Name, "Office");
  // This call decodes into status_ again, so c must not be used from here on. The count below
  // reads status_ itself, and one client also means that there is no custom row while no custom
  // profile is saved.
  EXPECT_EQ(Find(r, "windows"), nullptr);
  EXPECT_EQ(status_.Clients.size(), 1u);

  // No openvpn on PATH: no client, and still a list.
  ScopedEnv bare("PATH", "/usr/bin:/bin");
  auto none = Call("GET", "/api/vpn");
  // Compared as raw text, because a null or missing list would look much the same after decoding,
  // while a page that loops over clients needs the empty array.
  EXPECT_EQ(none.body, "{\"supported\":true,\"clients\":[]}\n");
}

TEST_F(VPNRoutes, RolesAndTheAdminRuleForCustomCommands) {
  // From here on a request needs a token, and the role behind it decides. The other tests of the
  // fixture run without accounts, where the caller is audited as \"local\".
  auto sec = api::core::testing::EnableTokenAuth(wd_.File("config/users.json"),
                                                 wd_.File("config/tokens.json"));
  auto tokens = api::core::testing::MakeRoleTokens(*sec->Tokens);
  // The admin's profile touches a file; nobody else may write or run one.
  std::string touched = wd_.File("touched");
  auto saved =
      Call("POST", "/api/vpn/custom",
           R"({"name":"Office","connectCmd":"touch )" + touched + R"("})", tokens["admin"]);
  ASSERT_EQ(saved.status, 200) << saved.body;
  // Drops the rows written so far, so that the counts below cover the table alone.
  audit_.Take();
  // A viewer saving a custom command gets the admin text, not \"requires operator role\": that
  // route admits viewers for its GET, and the handler applies the stricter rule to changes. The
  // padded \" custom \" shows that the client name is trimmed before the rule is applied, so
  // spaces do not lead around it.
  struct Case {
    std::string who, method, path, body;
    int status;
    // Empty means that the text is not checked, not that the answer must have none.
    std::string error;
  } cases[] = {
      {"viewer", "GET", "/api/vpn", "", 200, ""},
      {"viewer", "GET", "/api/vpn/custom", "", 200, ""},
      {"viewer", "POST", "/api/vpn/connect", R"({"client":"openvpn","profile":"lab"})", 403,
       "requires operator role"},
      {"viewer", "POST", "/api/vpn/disconnect", R"({"client":"openvpn"})", 403,
       "requires operator role"},
      {"viewer", "PUT", "/api/vpn/credentials", R"({"client":"openvpn","username":"a"})", 403,
       "requires operator role"},
      {"viewer", "POST", "/api/vpn/custom", R"({"name":"X","connectCmd":"true"})", 403,
       std::string(kAdminOnly)},
      {"operator", "POST", "/api/vpn/custom", R"({"name":"X","connectCmd":"true"})", 403,
       std::string(kAdminOnly)},
      {"deployer", "PUT", "/api/vpn/custom", R"({"name":"X","connectCmd":"true"})", 403,
       std::string(kAdminOnly)},
      {"operator", "DELETE", "/api/vpn/custom?id=office", "", 403, std::string(kAdminOnly)},
      {"operator", "POST", "/api/vpn/connect", R"({"client":"custom","profile":"Office"})", 403,
       std::string(kAdminOnly)},
      {"deployer", "POST", "/api/vpn/disconnect", R"({"client":" custom "})", 403,
       std::string(kAdminOnly)},
      {"operator", "POST", "/api/vpn/connect", R"({"client":"openvpn","profile":"lab"})", 502,
       std::string(kNoWindow)},
      {"operator", "PUT", "/api/vpn/credentials", R"({"client":"openvpn","username":"a"})", 200,
       ""},
      {"", "GET", "/api/vpn", "", 401, "authentication required"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, c.body, c.who.empty() ? "" : tokens[c.who]);
    EXPECT_EQ(r.status, c.status) << c.who << " " << c.method << " " << c.path << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.who << " " << c.path;
    }
  }
  // Without the wait, a command wrongly started by one of the rows might not have touched the file
  // yet, and the check would pass by luck.
  vpnclient::WaitBackground();
  EXPECT_FALSE(FileExists(touched));
  // The handler's refusals are audited as refusals; the connect that reached the client as one.
  int refusals = 0, connects = 0;
  for (const auto& e : audit_.Take()) {
    if (e.Action == "request.denied" && e.Detail == kAdminOnly) {
      refusals++;
      EXPECT_EQ(e.Result, "denied");
    }
    if (e.Action == "vpn.connect") {
      connects++;
      EXPECT_EQ(e.User, "token:operator");
      EXPECT_EQ(e.Target, "openvpn/lab");
      EXPECT_EQ(e.Result, "error: " + std::string(kNoWindow));
    }
  }
  // Six rows expect the admin text: three saves, one delete, one connect and one disconnect. The
  // three refusals for the operator role carry another Detail and are not counted.
  EXPECT_EQ(refusals, 6);
  // A refused connect writes no vpn.connect row. Only the operator's connect to lab got as far as
  // the client, and its failure is recorded with the error text.
  EXPECT_EQ(connects, 1);

  // No profile is named, and the one that exists is taken. With two to choose from, as for openvpn
  // here, the same request is answered with 400.
  auto ran = Call("POST", "/api/vpn/connect", R"({"client":"custom"})", tokens["admin"]);
  EXPECT_EQ(ran.status, 202) << ran.body;
  vpnclient::WaitBackground();
  EXPECT_TRUE(FileExists(touched));
}

TEST_F(VPNRoutes, BodyLimits) {
  // The object before the padding is 36 bytes long, so the garbage starts at byte 5036, past the
  // 4096 that are read.
  std::string pad(5000, ' ');
  // Here the long part lies inside a string of the object itself: the limit cuts the value before
  // its closing quote, and what is left is not valid JSON.
  std::string far(5000, 'a');
  // A 502 or 404 in this table means that the body was accepted and a later step refused. The
  // client id is matched exactly, so \"OpenVPN\" is unknown while \"openvpn\" is found. Around the
  // 8192 bytes of the larger limit, a value of 7000 characters passes and one of 9000 does not.
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  } cases[] = {
      // The first value within 4 KiB counts; what follows it is not read.
      {"/api/vpn/connect", R"({"client":"openvpn","profile":"lab"})" + pad + "garbage", 502,
       std::string(kNoWindow)},
      {"/api/vpn/connect", R"({"client":"openvpn","x":")" + far + R"("})", 400,
       "invalid request body"},
      {"/api/vpn/connect", "", 400, "invalid request body"},
      {"/api/vpn/connect", "[1,2]", 400, "invalid request body"},
      {"/api/vpn/connect", R"({"client":7})", 400, "invalid request body"},
      {"/api/vpn/connect", R"({"client":"  "})", 400, "say which VPN app to connect"},
      {"/api/vpn/disconnect", R"({"profile":"lab"})", 400, "say which VPN app to disconnect"},
      {"/api/vpn/connect", R"({"client":"windows"})", 404, "no such VPN app on this machine"},
      {"/api/vpn/connect", R"({"client":"OpenVPN","profile":"lab"})", 404,
       "no such VPN app on this machine"},
      {"/api/vpn/connect", R"({"client":"openvpn","profile":"home"})", 404,
       "no such connection in that VPN app"},
      {"/api/vpn/connect", R"({"client":"openvpn"})", 400,
       "say which of its connections to connect"},
      {"/api/vpn/disconnect", R"({"client":"openvpn"})", 400,
       "say which of its connections to connect"},
      // Only an openvpn the panel started can be ended from here.
      {"/api/vpn/disconnect", R"({"client":"openvpn","profile":"lab"})", 502,
       "OpenVPN is not connecting lab from the panel, so the panel cannot end it"},
      // Credentials and custom profiles read 8 KiB.
      {"/api/vpn/credentials",
       R"({"client":"openvpn","username":"ann","password":")" + std::string(7000, 'p') + R"("})",
       200, ""},
      {"/api/vpn/credentials",
       R"({"client":"openvpn","username":"ann","password":")" + std::string(9000, 'p') + R"("})",
       400, "invalid request body"},
      {"/api/vpn/credentials", R"({"client":"  ","username":"ann"})", 400, "client is required"},
      {"/api/vpn/credentials", R"({"client":"openvpn","username":" "})", 400,
       "username is required"},
      {"/api/vpn/custom", R"({"name":"X","connectCmd":")" + std::string(7000, 'c') + R"("})", 200,
       ""},
      {"/api/vpn/custom", R"({"name":"Y","connectCmd":")" + std::string(9000, 'c') + R"("})", 400,
       "invalid request body"},
      {"/api/vpn/custom", R"({"name":"Y"})", 400, "connect command is required"},
      {"/api/vpn/custom", R"({"connectCmd":"true"})", 400, "custom VPN name is required"},
  };
  for (const auto& c : cases) {
    // All rows are sent as POST; for credentials and custom profiles, PUT is accepted as well, as
    // other tests show. Bodies are cut to 60 characters in messages because some are thousands
    // long.
    auto r = Call("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.substr(0, 60) << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.body.substr(0, 60);
    }
  }
}

TEST_F(VPNRoutes, SavedCredentialsShowAsFactsOnly) {
  // Set up before the first request, so that the search for secrets at the end covers the log of
  // the whole test.
  vl::testing::LogCapture log;
  const std::string secret = "JBFHX9CSUMMI2IFV";
  std::vector<JSONReply> answers;
  // Keeps each reply for that search. The caller gets a copy, so later growth of the vector does
  // not disturb a reply still in use.
  auto call = [&](std::string method, std::string path, std::string body = "") {
    answers.push_back(Call(std::move(method), std::move(path), std::move(body)));
    return answers.back();
  };
  // For the lab connection only.
  auto put = call("PUT", "/api/vpn/credentials",
                  R"({"client":"openvpn","profile":" lab ","username":" ann ","password":"pw-1",)"
                  R"("totpSecret":")" +
                      secret + R"("})");
  ASSERT_EQ(put.status, 200) << put.body;
  // The name comes back trimmed, and so is the profile: \" lab \" is found as lab below.
  EXPECT_EQ(put.body, "{\"ok\":true,\"username\":\"ann\"}\n");
  const auto* c = Find(call("GET", "/api/vpn"), "openvpn");
  ASSERT_NE(c, nullptr);
  // Credentials of one connection do not count as the application's own: the client row stays
  // without, and the neighbouring profile too.
  EXPECT_FALSE(c->HasCredentials);
  EXPECT_TRUE(c->Username.empty());
  EXPECT_TRUE(c->Profiles[0].HasCredentials);
  EXPECT_TRUE(c->Profiles[0].HasTOTP);
  EXPECT_EQ(c->Profiles[0].Username, "ann");
  EXPECT_FALSE(c->Profiles[1].HasCredentials);
  // Reads the vault directly, because the status tells only that something is saved and never the
  // password. The same handle is used again after later requests and sees their changes.
  auto vault = api::core::Credentials();
  EXPECT_FALSE(lookupCreds(*vault, "openvpn", "").has_value());
  // Saved under lab and asked for as Lab: the case of a profile name does not matter in a lookup.
  auto lab = lookupCreds(*vault, "openvpn", "Lab");
  ASSERT_TRUE(lab.has_value());
  EXPECT_EQ(lab->Username, "ann");
  EXPECT_EQ(lab->Password, "pw-1");
  EXPECT_EQ(lab->TOTPSecret, secret);

  // An empty password keeps the saved one.
  ASSERT_EQ(call("POST", "/api/vpn/credentials",
                 R"({"client":"openvpn","profile":"lab","username":"ann2","password":""})")
                .status,
            200);
  // lookupCreds returned a copy, so the change has to be looked up again.
  lab = lookupCreds(*vault, "openvpn", "lab");
  EXPECT_EQ(lab->Username, "ann2");
  EXPECT_EQ(lab->Password, "pw-1");
  // The request did not mention a code secret, and the saved one stays, just like the password.
  EXPECT_EQ(lab->TOTPSecret, secret);

  // Application-wide credentials with a server; clearing them takes the server and code along.
  ASSERT_EQ(call("PUT", "/api/vpn/credentials",
                 R"({"client":"openvpn","username":"bob","password":"pw-2",)"
                 R"("server":"vpn.example.net","totpSecret":")" +
                     secret + R"("})")
                .status,
            200);
  c = Find(call("GET", "/api/vpn"), "openvpn");
  EXPECT_TRUE(c->HasCredentials);
  EXPECT_TRUE(c->HasTOTP);
  EXPECT_EQ(c->Username, "bob");
  EXPECT_EQ(c->Server, "vpn.example.net");
  // The saved password goes only to its server: a new one is saved with the password typed
  // again, and without it nothing changes.
  auto moved = call("PUT", "/api/vpn/credentials",
                    R"({"client":"openvpn","username":"bob","server":"vpn.theirs.example"})");
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(moved.body,
            "{\"error\":\"openvpn has a new server; enter the password again to send it to a new "
            "server\"}\n");
  EXPECT_EQ(lookupCreds(*vault, "openvpn", "")->Server, "vpn.example.net");
  // Neither of these moves the server: one spells the same host with spaces and capitals, the
  // other leaves the field out. The saved password may therefore stay without being typed again.
  for (std::string body : {R"({"client":"openvpn","username":"bob","server":" VPN.example.net "})",
                           R"({"client":"openvpn","username":"bob"})"}) {
    EXPECT_EQ(call("PUT", "/api/vpn/credentials", body).status, 200) << body;
  }
  ASSERT_EQ(call("PUT", "/api/vpn/credentials",
                 R"({"client":"openvpn","username":"bob","password":"pw-4",)"
                 R"("server":"vpn2.example.net"})")
                .status,
            200);
  EXPECT_EQ(lookupCreds(*vault, "openvpn", "")->Password, "pw-4");
  EXPECT_EQ(lookupCreds(*vault, "openvpn", "")->Server, "vpn2.example.net");
  // Names no profile, so only the application-wide entry goes; the one for lab is still there
  // afterwards.
  auto del = call("DELETE", "/api/vpn/credentials", R"({"client":"openvpn"})");
  EXPECT_EQ(del.body, "{\"ok\":true}\n");
  c = Find(call("GET", "/api/vpn"), "openvpn");
  EXPECT_FALSE(c->HasCredentials);
  EXPECT_FALSE(c->HasTOTP);
  EXPECT_TRUE(c->Server.empty());
  EXPECT_TRUE(c->Username.empty());
  EXPECT_TRUE(c->Profiles[0].HasCredentials);
  // Server and code secret are vault entries of their own beside the login, with the profile as
  // part of the key when there is one. A delete that removed the login alone would leave them
  // behind.
  auto keys = vault->Usernames();
  EXPECT_FALSE(keys.contains("vpn:openvpn:server"));
  EXPECT_FALSE(keys.contains("vpn:openvpn:totp"));
  EXPECT_TRUE(keys.contains("vpn:openvpn:lab:totp"));

  // Sent for its audit row: a connect that fails on an unknown profile is recorded too, with the
  // name as it was asked for.
  auto connect = call("POST", "/api/vpn/connect", R"({"client":"openvpn","profile":"nowhere"})");
  EXPECT_EQ(connect.status, 404);

  // A connect finds the credentials saved for its connection: the custom command receives them.
  std::string got = wd_.File("got");
  // The command gets the login through its environment. The escaped quotes belong to the JSON, so
  // the shell sees both variables quoted.
  SaveCustom(
      R"({"name":"Office","connectCmd":"printf '%s %s' \"$VL_VPN_USER\" \"$VL_VPN_PASS\" > )" +
      got + R"("})");
  ASSERT_EQ(call("PUT", "/api/vpn/credentials",
                 R"({"client":"custom","profile":"office","username":"cy","password":"pw-3"})")
                .status,
            200);
  ASSERT_EQ(call("POST", "/api/vpn/connect", R"({"client":"custom","profile":"Office"})").status,
            202);
  // The 202 says that the dial has begun, not that the command has finished, so the file may not
  // exist before this.
  vpnclient::WaitBackground();
  EXPECT_EQ(ReadFile(got).value_or(""), "cy pw-3");
  auto st = call("GET", "/api/vpn");
  c = Find(st, "custom");
  ASSERT_NE(c, nullptr);
  // Without an adapter to watch, the row says what the command did.
  EXPECT_EQ(c->State, "connected");
  EXPECT_FALSE(c->LastAttempt.has_value());

  auto entries = audit_.Take();
  std::vector<std::string> rows;
  for (const auto& e : entries) rows.push_back(e.Action + " " + e.Target + " " + e.Result);
  // The refused change of server leaves no row, so four application-wide saves are listed: the
  // first, the two that keep the server, and the one with pw-4. Reading the status leaves none
  // either. A saved custom profile is recorded by its id, a connect by the name in the request.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "vpn.credentials.set openvpn/lab ok",
                      "vpn.credentials.set openvpn/lab ok",
                      "vpn.credentials.set openvpn ok",
                      "vpn.credentials.set openvpn ok",
                      "vpn.credentials.set openvpn ok",
                      "vpn.credentials.set openvpn ok",
                      "vpn.credentials.delete openvpn ok",
                      "vpn.connect openvpn/nowhere error: no such connection in that VPN app",
                      "vpn.custom.save office ok",
                      "vpn.credentials.set custom/office ok",
                      "vpn.connect custom/Office ok",
                  }));
  for (const auto& e : entries) EXPECT_EQ(e.User, "local");
  // No password or secret leaves the vault: not in answers, audit rows or the log.
  std::string seen = log.Text();
  for (const auto& a : answers) seen += a.body;
  for (const auto& e : entries) seen += json::Write(json::ToValue(e));
  for (const char* s : {"pw-1", "pw-2", "pw-3", "pw-4", "JBSWY3DP"}) {
    EXPECT_FALSE(Contains(seen, s)) << s;
  }
  // pw-1 is the one to look for, because lab's entry is still in the vault at this point. Its
  // absence shows that the file does not hold the password as plain text.
  EXPECT_FALSE(Contains(*ReadFile(wd_.File("config/credentials.json")), "pw-1"));
}

TEST_F(VPNRoutes, CustomProfilesAndTheirDials) {
  std::string out = wd_.File("dialed");
  // The j in the delimiter is needed because the name ends in a parenthesis followed by a quote,
  // which would close an ordinary raw string.
  auto saved = Call("PUT", "/api/vpn/custom",
                    R"j({"name":"Office VPN (EU)","adapterMatch":"vl-no-such-if",)j"
                    R"("connectCmd":"printf '%s' \"$VL_VPN_PROFILE\" > )" +
                        out +
                        R"(",)"
                        R"("disconnectCmd":"echo bye; exit 4"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The id is derived from the name: lower case, each run of other characters turned into one
  // hyphen, and none left at the end, so \"Office VPN (EU)\" becomes office-vpn-eu.
  EXPECT_EQ(json::GetString(Member(saved.json, "profile"), "id"), "office-vpn-eu");
  // The second of sleep keeps this dial under way long enough for the busy check below.
  SaveCustom(R"({"name":"Slow","connectCmd":"sleep 1"})");
  SaveCustom(R"({"name":"Broken","connectCmd":"exit 3"})");
  auto list = Call("GET", "/api/vpn/custom");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(Member(list.json, "profiles").as_array().size(), 3u);

  // Asked for in lower case; the message and the command's environment still carry the name as it
  // was saved.
  auto a = Call("POST", "/api/vpn/connect", R"j({"client":"custom","profile":"office vpn (eu)"})j");
  ASSERT_EQ(a.status, 202) << a.body;
  auto attempt = Member(a.json, "attempt");
  EXPECT_EQ(json::GetString(attempt, "state"), "dialing");
  EXPECT_EQ(json::GetString(attempt, "message"), "Connecting Office VPN (EU)\u2026");
  vpnclient::WaitBackground();
  EXPECT_EQ(*ReadFile(out), "Office VPN (EU)");
  const auto* c = Find(Call("GET", "/api/vpn"), "custom");
  ASSERT_NE(c, nullptr);
  // Two profiles name no adapter, so the client's state cannot be told.
  EXPECT_EQ(c->State, "unknown");
  // Saved as Office, Slow, Broken but listed as Broken, Office, Slow, hence index 1.
  EXPECT_EQ(c->Profiles[1].Name, "Office VPN (EU)");
  // No interface matches its adapterMatch, so the profile counts as down although its command
  // succeeded. What the command did is told by the attempt instead.
  EXPECT_EQ(c->Profiles[1].State, "disconnected");
  ASSERT_TRUE(c->LastAttempt.has_value());
  EXPECT_EQ(c->LastAttempt->State, "connected");
  EXPECT_EQ(c->LastAttempt->Message, "Connected Office VPN (EU).");

  // A dial under way makes the next connect of the client wait.
  ASSERT_EQ(Call("POST", "/api/vpn/connect", R"({"client":"custom","profile":"Slow"})").status,
            202);
  // A different profile than the one dialing, so the limit of one dial at a time holds for the
  // client as a whole.
  auto busy = Call("POST", "/api/vpn/connect", R"({"client":"custom","profile":"Broken"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.error(), "it is already connecting; wait for that to finish");
  vpnclient::WaitBackground();
  ASSERT_EQ(Call("POST", "/api/vpn/connect", R"({"client":"custom","profile":"Broken"})").status,
            202);
  vpnclient::WaitBackground();
  c = Find(Call("GET", "/api/vpn"), "custom");
  EXPECT_EQ(c->LastAttempt->State, "failed");
  // Nothing follows the colon because the command printed nothing. The failure of a disconnect
  // below names the exit code as well.
  EXPECT_EQ(c->LastAttempt->Message, "Broken failed: ");

  auto off =
      Call("POST", "/api/vpn/disconnect", R"({"client":"custom","profile":"office-vpn-eu"})");
  EXPECT_EQ(off.status, 404);  // profiles are chosen by name
  off = Call("POST", "/api/vpn/disconnect", R"j({"client":"custom","profile":"Office VPN (EU)"})j");
  // A disconnect is run to its end before the answer, so its exit code 4 and its output, without
  // the line break, can be in the error.
  EXPECT_EQ(off.status, 502);
  EXPECT_EQ(off.error(), "disconnect failed (4): bye");
  off = Call("POST", "/api/vpn/disconnect", R"({"client":"custom","profile":"Slow"})");
  // A profile may be saved without a disconnect command; the lack is reported when one is asked
  // for.
  EXPECT_EQ(off.error(), "no disconnect command configured for Slow");

  // Deleting: by query, by body, unknown, neither.
  auto del = Call("DELETE", "/api/vpn/custom", R"({"id":"office-vpn-eu"})");
  EXPECT_EQ(del.status, 200) << del.body;
  // Query and body name different profiles, and the query wins. It is trimmed, and Slow finds the
  // id slow whatever its case.
  del = Call("DELETE", "/api/vpn/custom?id=%20Slow%20", R"({"id":"broken"})");
  EXPECT_EQ(del.status, 200);
  // Three were saved and two deleted. Broken is left, although the last body named it.
  EXPECT_EQ(Member(Call("GET", "/api/vpn/custom").json, "profiles").as_array().size(), 1u);
  del = Call("DELETE", "/api/vpn/custom?id=slow");
  EXPECT_EQ(del.status, 404);
  EXPECT_EQ(del.error(), "no such connection in that VPN app");
  // With an empty id in the query the body is consulted; one that does not parse counts as naming
  // no id, so the answer is about the id and not about the body.
  del = Call("DELETE", "/api/vpn/custom?id=", "{not json");
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(del.error(), "custom VPN id is required");

  // Disconnects are left out of this list. The two deletes that failed have no row.
  std::vector<std::string> rows;
  for (const auto& e : audit_.Take()) {
    if (std::string_view(e.Action).starts_with("vpn.custom") || e.Action == "vpn.connect") {
      rows.push_back(e.Action + " " + e.Target + " " + e.Detail + " " + e.Result);
    }
  }
  // The double spaces are empty Details. A connect is recorded as the dial begins, so the row for
  // Broken says ok although its command failed afterwards; that outcome is in LastAttempt alone.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "vpn.custom.save office-vpn-eu  ok",
                      "vpn.custom.save slow  ok",
                      "vpn.custom.save broken  ok",
                      "vpn.connect custom/office vpn (eu) dialing ok",
                      "vpn.connect custom/Slow dialing ok",
                      "vpn.connect custom/Broken  error: it is already connecting; wait for that "
                      "to finish",
                      "vpn.connect custom/Broken dialing ok",
                      "vpn.custom.delete office-vpn-eu  ok",
                      "vpn.custom.delete Slow  ok",
                  }));

  // A file that does not read is answered, and never overwritten.
  ASSERT_TRUE(WriteFile(wd_.File("config/vpn.json"), "{broken").has_value());
  // Reading answers 500 and saving 400, and the file must keep its bytes: a save that took it for
  // an empty list would wipe out profiles that could still be repaired by hand.
  EXPECT_EQ(Call("GET", "/api/vpn/custom").status, 500);
  EXPECT_EQ(Call("POST", "/api/vpn/custom", R"({"name":"Z","connectCmd":"true"})").status, 400);
  EXPECT_EQ(*ReadFile(wd_.File("config/vpn.json")), "{broken");
}

// A custom VPN without an adapter to watch: after Connect and after Disconnect the client, its
// profile and the attempt say one state.
TEST_F(VPNRoutes, ACustomVPNShowsOneState) {
  // Stands in for the tunnel: the file exists after the connect command and is gone after the
  // disconnect command.
  std::string flag = wd_.File("up");
  SaveCustom(R"({"name":"Lab VPN","connectCmd":"touch )" + flag + R"(","disconnectCmd":"rm -f )" +
             flag + R"("})");
  // Joins client, profile and attempt into one string, so that a disagreement among the three
  // shows in a single comparison; \"-\" means no attempt. EXPECT does not stop the lambda, hence
  // the checks for null.
  auto state = [&] {
    const auto* c = Find(Call("GET", "/api/vpn"), "custom");
    EXPECT_NE(c, nullptr);
    std::string attempt = c && c->LastAttempt ? c->LastAttempt->State : "-";
    return c ? c->State + " " + c->Profiles.at(0).State + " " + attempt : "";
  };
  // Nothing has been run yet and there is no adapter to ask, so neither up nor down can be
  // claimed.
  EXPECT_EQ(state(), "unknown unknown -");

  auto a = Call("POST", "/api/vpn/connect", R"({"client":"custom","profile":"Lab VPN"})");
  ASSERT_EQ(a.status, 202) << a.body;
  vpnclient::WaitBackground();
  EXPECT_TRUE(FileExists(flag));
  EXPECT_EQ(state(), "connected connected -");  // the row says it; no attempt beside it

  auto off = Call("POST", "/api/vpn/disconnect", R"({"client":"custom","profile":"Lab VPN"})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(json::GetString(Member(off.json, "attempt"), "state"), "disconnected");
  EXPECT_EQ(json::GetString(Member(off.json, "attempt"), "message"), "Disconnected Lab VPN.");
  // No wait is needed before this check, unlike after a connect: the command has finished by the
  // time the disconnect is answered.
  EXPECT_FALSE(FileExists(flag));
  EXPECT_EQ(state(), "disconnected disconnected disconnected");
}

// Connect, Disconnect and a wrong password through the routes, against a real OpenVPN server on
// loopback (in a network namespace of the test's own, where the server may make its tun).
TEST(VPNRoutesOpenVPN, ConnectDisconnectAndAWrongPassword) {
  // The fixture is not used here because its server would listen outside the namespace made below.
  // The same setup is repeated by hand, with TMPDIR added so that temporary files land in a folder
  // of the test.
  if (!FileExists("/usr/sbin/openvpn")) GTEST_SKIP() << "openvpn is not installed";
  vpnclient::clearAttempts();
  GateScope gate;
  ScopedEnv vpn_env{"VL_VPN", nullptr};
  vl::testing::WorkDir wd{"vl-vpn-ovpn-routes"};
  TempDir bin{"vl-vpn-bin"}, conf{"vl-vpn-conf"}, tmp{"vl-vpn-tmp"};
  ASSERT_TRUE(MkdirAll(bin.path()).has_value());
  ASSERT_EQ(::symlink("/usr/sbin/openvpn", bin.File("openvpn").c_str()), 0);
  ScopedEnv path{"PATH", bin.path() + ":/usr/bin:/bin"};
  ScopedEnv xdg{"XDG_CONFIG_HOME", conf.path()};
  ScopedEnv tmpdir{"TMPDIR", tmp.path()};
  // Everything that talks over loopback is created inside this call. An ASSERT within it leaves
  // the lambda only.
  std::string why = vl::testing::InOwnNetwork([&] {
    auto server = vl::testing::ServiceScript::Start("openvpn.sh", "vl-ovpn-server",
                                                    "the OpenVPN server", {"right pw"});
    ASSERT_TRUE(server.has_value()) << server.error().message();
    // The script prints two words, the server's port and the path of its CA certificate, and both
    // go into the client's profile.
    auto words = Split(TrimSpace((*server)->output()), " ");
    ASSERT_EQ(words.size(), 2u) << (*server)->output();
    // The path is also how the test recognises the openvpn processes started for this profile, by
    // looking for it among their arguments.
    const std::string config = conf.File("openvpn/Lab.ovpn");
    Put(config, "client\ndev null\nproto udp\nremote 127.0.0.1 " + words[0] + "\nca " + words[1] +
                    "\nnobind\nverb 3\n");
    // The routes' server runs in this namespace too, and so do the programs its dials start.
    http::ServeMux mux;
    RegisterVPNRoutes(mux);
    LiveServer live{mux.AsHandler()};
    auto call = [&](std::string method, std::string path, std::string body = "") {
      return CallJSON(BearerRequest(method, live.URL(path), std::move(body), ""));
    };
    // Holds what row returns pointers into; the next call that decodes a status invalidates them.
    vpnclient::Status st;
    auto row = [&]() -> const vpnclient::Client* {
      auto got = json::Unmarshal<vpnclient::Status>(call("GET", "/api/vpn").body);
      if (!got) return nullptr;
      st = std::move(*got);
      for (const auto& c : st.Clients) {
        if (c.ID == "openvpn") return &c;
      }
      return nullptr;
    };
    // Polls until the dial has an outcome. Besides a running attempt it waits out the moment when
    // the sole profile has no state and there is no attempt either, which says nothing yet. If the
    // time runs out, the last row is returned, possibly null, and the checks after it fail.
    auto settled = [&] {
      const vpnclient::Client* c = nullptr;
      vl::testing::Eventually([&] {
        c = row();
        return c != nullptr && !(c->LastAttempt && c->LastAttempt->State == "dialing") &&
               !(c->Profiles.size() == 1 && c->Profiles[0].State.empty() && !c->LastAttempt);
      });
      return c;
    };
    // Saving again for the same profile replaces the password. It is put into the JSON unescaped,
    // so it must contain no quote or backslash.
    auto saveCreds = [&](std::string_view password) {
      EXPECT_EQ(call("PUT", "/api/vpn/credentials",
                     R"({"client":"openvpn","profile":"Lab","username":"ann","password":")" +
                         std::string(password) + R"("})")
                    .status,
                200);
    };

    saveCreds("right pw");
    auto a = call("POST", "/api/vpn/connect", R"({"client":"openvpn","profile":"Lab"})");
    ASSERT_EQ(a.status, 202) << a.body;
    EXPECT_EQ(json::GetString(Member(a.json, "attempt"), "state"), "dialing");
    const auto* c = settled();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->State, "connected");
    ASSERT_EQ(c->Profiles.size(), 1u);
    EXPECT_EQ(c->Profiles[0].State, "connected");
    // True because the panel started this openvpn itself; one started elsewhere cannot be ended
    // from here.
    EXPECT_TRUE(c->CanDisconnect);
    EXPECT_TRUE(c->Profiles[0].CanDisconnect);
    EXPECT_EQ(vl::testing::ProcessesWithArg(config).size(), 1u);

    auto off = call("POST", "/api/vpn/disconnect", R"({"client":"openvpn","profile":"Lab"})");
    ASSERT_EQ(off.status, 200) << off.body;
    EXPECT_EQ(json::GetString(Member(off.json, "attempt"), "state"), "disconnected");
    EXPECT_EQ(json::GetString(Member(off.json, "attempt"), "message"), "Disconnected Lab.");
    // The process may take a moment to disappear after the disconnect has been answered, so its
    // end is polled for.
    EXPECT_TRUE(
        vl::testing::Eventually([&] { return vl::testing::ProcessesWithArg(config).empty(); }));
    c = row();
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->CanDisconnect);

    saveCreds("wrong pw");
    // Still 202: the server judges the password later, during the dial, so the refusal can appear
    // in the attempt but not in this answer.
    ASSERT_EQ(call("POST", "/api/vpn/connect", R"({"client":"openvpn","profile":"Lab"})").status,
              202);
    c = settled();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->LastAttempt.has_value());
    EXPECT_EQ(c->LastAttempt->State, "failed");
    // Searched for rather than compared, since the rest of the message is OpenVPN's own wording.
    EXPECT_NE(c->LastAttempt->Message.find("AUTH_FAILED"), std::string::npos)
        << c->LastAttempt->Message;
    EXPECT_FALSE(c->CanDisconnect);
    // A failed login must not leave an openvpn behind that goes on trying.
    EXPECT_TRUE(
        vl::testing::Eventually([&] { return vl::testing::ProcessesWithArg(config).empty(); }));
    // Background work has to end before the lambda returns and takes the servers and the namespace
    // with it.
    vpnclient::WaitBackground();
  });
  // A reason is returned when the namespace could not be set up, as on a machine that does not
  // permit it; the test then counts as skipped and not as failed.
  if (!why.empty()) GTEST_SKIP() << "no network namespace of our own here: " << why;
}

}  // namespace
}  // namespace vl::shell::vpn
