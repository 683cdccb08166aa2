// The update routes through the real HTTP server (authentication off on a single-host panel),
// and the desktop gate's matrix on the handlers themselves.
#include <gtest/gtest.h>

#include <atomic>

#include "api/core/gate/gate_test_support.h"
#include "api/modules/settings/updates/routes_internal.h"
#include "api/modules/settings/updates/updates.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "updates/internal.h"
#include "updates/update_testing.h"

namespace vl::modules::settings::updates {
namespace {

using api::core::testing::AuditCapture;
using api::core::testing::BearerRequest;
using api::core::testing::CallJSON;
using api::core::testing::GateScope;
using api::core::testing::JSONReply;
using api::core::testing::LiveServer;
using vl::testing::ScopedEnv;
using vl::testing::TempDir;
using namespace std::chrono_literals;
namespace up = ::vl::updates;

// Pins the audit wording for unset, empty and filled fields. Values are copied verbatim: the
// channel " beta 2 " keeps its outer spaces, hence the double space after "channel" in the
// expected text.
TEST(DescribePrefs, Table) {
  struct Case {
    std::optional<bool> autoCheck;
    std::optional<std::string> channel, skip;
    const char* want;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "no change"},
      {true, std::nullopt, std::nullopt, "automatic checking on"},
      {false, std::string(" beta 2 "), std::string(""),
       "automatic checking off, channel  beta 2 , skip cleared"},
      {std::nullopt, std::string(""), std::string("2.0.0"), "channel default, skipping 2.0.0"},
  };
  for (const auto& c : cases) {
    // Aggregate initialization: the order must match the members autoCheck, channel and
    // skipVersion.
    up::Preferences p{c.autoCheck, c.channel, c.skip};
    EXPECT_EQ(describePrefs(p), c.want);
  }
}

struct Feed {
  std::mutex mu;
  int status = 404;
  std::string body;
  // Declared last because its handler uses the members above: they exist before the server starts
  // and outlive it when the Feed is destroyed.
  LiveServer server{[this](http::ResponseWriter& w, http::Request&) {
    std::lock_guard lock(mu);
    w.WriteHeader(status);
    (void)w.Write(body);
  }};
  void Set(int s, std::string b) {
    std::lock_guard lock(mu);
    status = s;
    body = std::move(b);
  }
};

// Runs the registered routes behind a live server, with a local feed and a temporary data
// directory. Member order matters: feed_ must exist before url_ takes its address, and mux_ before
// server_ takes its handler. A test that installs no checker sees the routes as they are before
// start-up has handed one over.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override { RegisterUpdateRoutes(mux_); }
  // The checker is process-wide, so it is removed here; otherwise the next test would start with
  // one whose data directory is gone.
  void TearDown() override { InitUpdates(nullptr); }
  JSONReply Call(std::string method, std::string path, std::string body = "") {
    return CallJSON(BearerRequest(method, server_.URL(path), std::move(body), ""));
  }
  // Installs a checker for the handlers, not an update. The default version 1.0.0 is older than
  // the 99.0.0 the tests publish.
  std::shared_ptr<up::Checker> Install(const std::string& version = "1.0.0") {
    auto c = up::New(version, "", data_.path(), nullptr, nullptr);
    InitUpdates(c);
    return c;
  }

  GateScope gate_;
  // Clears any value from the developer's environment that would switch the gate, and below it any
  // signing key that would make a release installable.
  ScopedEnv off_{"VL_UPDATES", nullptr};
  ScopedEnv key_{"VL_UPDATE_KEY", nullptr};
  Feed feed_;
  ScopedEnv url_{"VL_UPDATE_URL", feed_.server.URL("/feed.json")};
  TempDir data_{"vl-update-routes"};
  AuditCapture audit_;
  http::ServeMux mux_;
  LiveServer server_{mux_.AsHandler()};
};

// Each route has its own answer to a missing checker. `allowed` is still true, since the gate is
// asked independently of the checker.
TEST_F(Routes, WithoutAChecker) {
  JSONReply s = Call("GET", "/api/updates");
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(s.str("reason"), "updates are not configured in this build");
  EXPECT_TRUE(s.json.at("allowed").as_bool());
  EXPECT_EQ(Call("POST", "/api/updates/check").status, 503);
  JSONReply i = Call("POST", "/api/updates/install");
  EXPECT_EQ(i.status, 409);
  EXPECT_EQ(i.error(), "this build does not install updates");
  JSONReply p = Call("POST", "/api/updates/settings", "{}");
  EXPECT_EQ(p.status, 500);
  EXPECT_EQ(p.error(), "updates are not configured in this build");
}

// Follows one checker from an empty feed to a published release that it finds but cannot install.
TEST_F(Routes, CheckAndStatus) {
  Install();
  JSONReply none = Call("POST", "/api/updates/check");
  ASSERT_EQ(none.status, 200);
  // The explicit check names what the plain status leaves out.
  EXPECT_EQ(none.str("error"), "no release published for this product");
  // The message of the explicit check was added to that reply only, so the plain status read
  // afterwards has no error.
  EXPECT_EQ(Call("GET", "/api/updates").str("error"), "");
  // The artifact names this build's own architecture so that it matches, and the 64 repeated
  // characters have the length of a SHA-256 digest in hex. Nothing is downloaded in this test, so
  // the digest need not belong to a real file.
  feed_.Set(200, R"({"version":"99.0.0","notes":"fixes","artifacts":[{"os":"linux","arch":")" +
                     std::string(up::BuildArch()) +
                     R"(","kind":"executable","url":"https://dl.example/v","size":5,"sha256":")" +
                     std::string(64, 'b') + R"("}]})");
  JSONReply s = Call("POST", "/api/updates/check");
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(s.str("latest"), "99.0.0");
  EXPECT_TRUE(s.json.at("available").as_bool());
  // The release is available, but with VL_UPDATE_KEY cleared it cannot be installed. `allowed`
  // stays true because it reports only the gate's decision, not whether an install would succeed.
  EXPECT_FALSE(s.json.at("canInstall").as_bool());
  EXPECT_EQ(s.str("installWhy"),
            "this install has no update signing key; set VL_UPDATE_KEY to the release public key "
            "to install updates");
  EXPECT_EQ(s.str("kind"), "executable");
  EXPECT_TRUE(s.json.at("allowed").as_bool());
  // The keys of the status, then "allowed" last.
  auto& o = s.json.as_object();
  EXPECT_EQ(std::string(o.begin()->key()), "enabled");
  EXPECT_EQ(std::string((o.end() - 1)->key()), "allowed");
  EXPECT_EQ(std::string((o.end() - 2)->key()), "progress");
  JSONReply i = Call("POST", "/api/updates/install");
  EXPECT_EQ(i.status, 409);
  auto entries = audit_.Take();
  // One entry in all: the two checks and the status request wrote none, and the failed install
  // wrote one with the same message the caller got.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "update.install");
  EXPECT_EQ(entries[0].Target, "99.0.0");
  EXPECT_EQ(entries[0].Result, "failed");
  EXPECT_EQ(entries[0].Detail, i.error());
  EXPECT_EQ(entries[0].User, "local");
}

TEST_F(Routes, DevelopmentBuildHasNoServer) {
  // Overrides the fixture's feed address for this test only; the destructor puts it back.
  ScopedEnv none("VL_UPDATE_URL", nullptr);
  // A version in the form of git describe, three commits after 1.4.0. With no feed address set,
  // such a build has no server to ask, and the check ends in 503 before any request is made.
  Install("1.4.0-3-g1a2b3c4d");
  JSONReply r = Call("POST", "/api/updates/check");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.error(), "this build has no update server configured");
}

// The cases run in order against one checker, so the preferences add up, and the status read after
// the loop shows their sum.
TEST_F(Routes, Settings) {
  Install();
  struct Case {
    const char* body;
    int status;
    const char* detail;
  } cases[] = {
      {R"({"channel":"beta"})", 200, "channel beta"},
      {R"({"skipVersion":"2.0.0","autoCheck":false})", 200,
       "automatic checking off, skipping 2.0.0"},
      {R"({"skipVersion":""})", 200, "skip cleared"},
      {R"({"channel":""})", 200, "channel default"},
      {"{}", 200, "no change"},
      {R"({"autoCheck":null,"other":1})", 200, "no change"},
      {"{", 400, nullptr},
      {"", 400, nullptr},
  };
  for (const auto& c : cases) {
    JSONReply r = Call("POST", "/api/updates/settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // Take also empties the capture, which is why each accepted case finds exactly one entry.
    auto entries = audit_.Take();
    if (c.detail) {
      ASSERT_EQ(entries.size(), 1u) << c.body;
      EXPECT_EQ(entries[0].Action, "update.settings");
      EXPECT_EQ(entries[0].Detail, c.detail);
      EXPECT_EQ(entries[0].Result, "ok");
    } else {
      // A body that does not parse is refused before the checker is touched, so there is no change
      // to audit.
      EXPECT_TRUE(r.error().starts_with("invalid JSON body: ")) << r.body;
      EXPECT_TRUE(entries.empty());
    }
  }
  JSONReply s = Call("GET", "/api/updates");
  // Set to false by the second case and kept since: later bodies leave autoCheck out or send null,
  // which counts as not sent. Channel and skipped version were both cleared again by later cases,
  // so they read as empty.
  EXPECT_FALSE(s.json.at("autoCheck").as_bool());
  EXPECT_EQ(s.str("channel"), "");
  EXPECT_EQ(s.str("skipped"), "");
  // The preferences are persisted under the data directory, not just held in memory.
  EXPECT_TRUE(FileExists(data_.File("config/updates.json")));
  // 70000 characters exceed the 65536-byte limit on the body, so valid JSON is refused as well.
  JSONReply big =
      Call("POST", "/api/updates/settings", R"({"channel":")" + std::string(70000, 'x') + R"("})");
  EXPECT_EQ(big.status, 400);
}

// The status route refuses a method in its handler and the other three through their machine rule;
// the caller must see the same 405, Allow header and message from both.
TEST_F(Routes, Methods) {
  Install();
  struct Case {
    const char *method, *path, *allow;
  } cases[] = {{"POST", "/api/updates", "GET"},
               {"GET", "/api/updates/check", "POST"},
               {"GET", "/api/updates/install", "POST"},
               {"PUT", "/api/updates/settings", "POST"}};
  for (const auto& c : cases) {
    JSONReply r = Call(c.method, c.path);
    EXPECT_EQ(r.status, 405) << c.path;
    EXPECT_EQ(r.header.Get("Allow"), c.allow) << c.path;
    EXPECT_EQ(r.error(), std::string("method ") + c.method + " not allowed");
  }
}

// A release the checker may install, from an HTTPS server that holds its answer until told.
TEST_F(Routes, SecondInstallWhileDownloading) {
  up::testing::TestPKI pki;
  up::testing::ReleaseKey key("p256");
  // Keeps the first download unfinished for as long as the test needs, so the second install
  // surely meets one in progress. It is atomic because the server's handler reads it while the
  // test clears it.
  std::atomic<bool> hold{true};
  const std::string body(64, 'x');
  up::testing::LoopbackServer artifacts(
      [&](http::ResponseWriter& w, http::Request&) {
        while (hold) std::this_thread::sleep_for(5ms);
        (void)w.Write(body);
      },
      pki.cert(), pki.key());
  // Makes the test's own certificate authority the trusted one, so the download over HTTPS can
  // verify the loopback server.
  ScopedEnv ca("SSL_CERT_FILE", pki.ca());
  ScopedEnv k("VL_UPDATE_KEY", key.pub());
  up::Artifact a;
  a.os = "linux";
  a.arch = std::string(up::BuildArch());
  a.kind = "executable";
  a.url = artifacts.URL("/velmora");
  a.size = static_cast<int64_t>(body.size());
  a.sha256 = Sha256Hex(body);
  // Signed last: the statement is built from the version and the artifact, so the other fields
  // must be final by now, and the version must equal the one in the feed below.
  a.signature = key.Sign(up::signedStatement("99.0.0", a));
  feed_.Set(200, R"({"version":"99.0.0","artifacts":[)" + json::Marshal(a) + "]}");
  TempDir bin;
  WriteFile(bin.File("velmora"), "old", 0755);
  up::Options o;
  o.executable = bin.File("velmora");
  // Does nothing, so a restart could not affect the test process.
  o.restart = [](const std::string&) {};
  auto c = up::New("1.0.0", "", data_.path(), nullptr, nullptr, o);
  InitUpdates(c);
  // Install acts on the release that a check has found, so the check comes first.
  ASSERT_EQ(Call("POST", "/api/updates/check").status, 200);
  // Returns while the artifact server is still holding its answer, which shows that the download
  // runs in the background.
  JSONReply first = Call("POST", "/api/updates/install");
  ASSERT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(first.json.at("progress").at("phase").as_string(), "downloading");
  JSONReply second = Call("POST", "/api/updates/install");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.error(), "an update is already being installed");
  // Lets the artifact server answer, so the first installation can go on to its end.
  hold = false;
  // Both attempts are audited, in the order of the calls: the started one as ok, the rejected one
  // as failed.
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Result, "ok");
  EXPECT_EQ(entries[0].Detail, "downloading 99.0.0 and restarting to install it");
  EXPECT_EQ(entries[1].Result, "failed");
  EXPECT_EQ(entries[1].Detail, "an update is already being installed");
  // The body is not an executable: the installation fails and the panel stays as it was.
  for (int i = 0; i < 400 && c->Status().progress.phase == "downloading"; i++)
    std::this_thread::sleep_for(5ms);
  // The phase may pass through "ready" before it ends, so that is waited out too. Each loop gives
  // up after 400 pauses of 5 ms, about two seconds, and leaves the verdict to the expectation
  // below.
  for (int i = 0; i < 400 && c->Status().progress.phase == "ready"; i++)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(c->Status().progress.phase, "failed");
  EXPECT_EQ(*ReadFile(bin.File("velmora")), "old");
}

// ---- The desktop gate -----------------------------------------------------------------------

TEST(Gate, Matrix) {
  GateScope gate;
  TempDir data;
  // A loopback address where no feed is expected to answer: the allowed rows need only get past
  // the gate, not find a release.
  ScopedEnv url("VL_UPDATE_URL", "http://127.0.0.1:1/feed.json");
  const std::string remote =
      "this panel is served over the network, so it updates with the "
      "deployment that runs it rather than from a browser session";
  const std::string off = "updating the panel is switched off on this install (VL_UPDATES=0)";
  http::ServeMux mux;
  RegisterUpdateRoutes(mux);
  http::Handler routes = mux.AsHandler();
  struct Case {
    const char* name;
    bool workspace;
    bool loopback_server;
    const char* caller;
    const char* updates;
    std::string why;  // empty: allowed
  } cases[] = {
      {"single host", false, false, "203.0.113.9:4000", nullptr, ""},
      {"workspace, remote caller", true, false, "203.0.113.9:4000", nullptr, remote},
      {"workspace, loopback server, remote caller", true, true, "203.0.113.9:4000", nullptr,
       remote},
      {"workspace, loopback server and caller", true, true, "127.0.0.1:5000", nullptr, ""},
      {"workspace, VL_UPDATES=1", true, false, "203.0.113.9:4000", " Yes ", ""},
      {"single host, VL_UPDATES=0", false, false, "127.0.0.1:5000", "0", off},
      {"workspace, VL_UPDATES=off", true, true, "127.0.0.1:5000", "OFF", off},
  };
  for (const auto& c : cases) {
    ScopedEnv u("VL_UPDATES", c.updates);
    api::core::SetSaaSMode(c.workspace);
    api::core::InitLoopbackBound(c.loopback_server);
    // A new checker for each row, made after the row's VL_UPDATES is in place, because that
    // variable also switches off update checking.
    InitUpdates(up::New("1.0.0", "", data.path(), nullptr, nullptr));
    // Through the routes as registered: the gate is part of each route's declaration.
    auto call = [&](const char* path, const char* method, std::string body = "") {
      auto req = http::NewRequest(method, path, std::move(body));
      // The request never crosses a socket, so the caller's address can be chosen freely; the gate
      // judges the caller by it.
      req->remote_addr = c.caller;
      auto rec = std::make_unique<http::Recorder>();
      routes(*rec, *req);
      return rec;
    };
    auto status = call("/api/updates", "GET");
    // Reading the status is never gated: refused rows also get 200 and learn the reason from
    // `installWhy`.
    EXPECT_EQ(status->code, 200) << c.name;
    auto v = json::Parse(status->body);
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(v->at("allowed").as_bool(), c.why.empty()) << c.name;
    EXPECT_EQ(json::GetString(*v, "installWhy"), c.why) << c.name;
    // Of the rows that set the variable, " Yes " switches updating on; that leaves "0" and "OFF",
    // which must disable the checker as well as the gate.
    if (c.updates && std::string(c.updates) != " Yes ") {
      EXPECT_EQ(json::GetString(*v, "reason"),
                "update checking is switched off on this install by VL_UPDATES.")
          << c.name;
    }
    for (const char* h : {"/api/updates/check", "/api/updates/install", "/api/updates/settings"}) {
      // A new capture for each route, so the counts below belong to a single request.
      AuditCapture audit;
      auto rec = call(h, "POST", "{}");
      if (!c.why.empty()) {
        EXPECT_EQ(rec->code, 403) << c.name;
        EXPECT_EQ(json::GetString(*json::Parse(rec->body), "error"), c.why) << c.name;
        auto entries = audit.Take();
        // Only the install route audits its refusal.
        if (std::string_view(h) == "/api/updates/install") {
          ASSERT_EQ(entries.size(), 1u) << c.name;
          EXPECT_EQ(entries[0].Result, "denied");
          EXPECT_EQ(entries[0].Detail, c.why);
        } else {
          EXPECT_TRUE(entries.empty()) << c.name;
        }
      } else {
        // Passing the gate is all that is asked here; the handler may still fail, for instance
        // with 409 when there is nothing to install.
        EXPECT_NE(rec->code, 403) << c.name << ": " << rec->body;
      }
    }
  }
  // Drops the checker that points into this test's temporary directory, so later tests start
  // without one.
  InitUpdates(nullptr);
}

}  // namespace
}  // namespace vl::modules::settings::updates
