/*
 * Tests the in-environment HTTP probe at three depths. Table and string tests cover how a status
 * is read out of the output and how the command is quoted. EnvHTTPStatus then runs against
 * CountingStore, an in-memory store whose read count shows how far a call got before it failed.
 * The ThroughSSH tests probe a real nginx, shared by the suite, through a fresh sshd (once by way
 * of the HTTP route) or through the local shell.
 */
#include "api/modules/monitoring/monitoring.h"

#include <gtest/gtest.h>

#include <atomic>

#include "api/core/gate/gate_test_support.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "monitor/nginx_fixture.h"
#include "ssh/testing/sshd_fixture.h"

namespace vl::modules::monitoring {
namespace {

using namespace std::chrono_literals;
using ssh::testing::Sshd;

TEST(LastStatusCode, Table) {
  struct Case {
    const char* output;
    int want;
  };
  // The rows cover the last word of a line, the backward search past lines without a number, and
  // the range: 99 and 600 lie just outside it, and 1234 is too long to be read as 123 or 234.
  const Case cases[] = {
      {"200", 200},
      {"  503\n", 503},
      {"some text\nHTTP 503\n", 503},
      {"200\nnot a status line\n\n", 200},
      {"StatusCode : 404", 404},
      {"000", 0},
      {"99\n600", 0},
      {"", 0},
      {"error: 1234", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(lastStatusCode(c.output), c.want) << c.output;
}

TEST(EnvProbeCommand, POSIXAndPowerShell) {
  // The default shell is not "powershell", so this record takes the curl branch. Its quoting
  // closes the string, adds an escaped quote and opens it again; the PowerShell form below doubles
  // the quote.
  actions::Env posix;
  EXPECT_EQ(envProbeCommand(posix, "http://h/it's"),
            "curl -s -o /dev/null -m 8 -w '%{http_code}' 'http://h/it'\\''s'");
  actions::Env ps;
  ps.Shell = "powershell";
  EXPECT_EQ(envProbeCommand(ps, "http://h/it's"),
            "try { (Invoke-WebRequest -UseBasicParsing -TimeoutSec 8 -Uri 'http://h/it''s')"
            ".StatusCode } catch { $_.Exception.Response.StatusCode.value__ }");
}

// A configuration store that counts its reads and, like a database-backed one, gives up on a
// read whose context has ended.
class CountingStore : public cfgstore::Store {
 public:
  explicit CountingStore(std::string environments) : envs_(std::move(environments)) {}
  std::string ETag(const Context&, std::string_view) override { return ""; }
  Result<std::string> Read(const Context& ctx, std::string_view name) override {
    // Counted before the context check, so a read refused for an ended context counts as well.
    reads++;
    if (auto err = ctx.Err()) return Fail(*err);
    if (name == "environments.json") return envs_;
    return Fail(cfgstore::ErrNotFound());
  }
  Result<void> Write(const Context&, std::string_view, std::string_view) override {
    return Fail("read-only");
  }
  std::atomic<int> reads = 0;

 private:
  std::string envs_;
};

TEST(EnvHTTPStatus, RefusalsBeforeTheEnvironmentIsRead) {
  auto store = std::make_shared<CountingStore>(R"([{"id": "box", "type": "linux", "host": "h"}])");
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"ftp://h/x", "url must be an http:// or https:// address"},
      {"http:///nohost", "url must be an http:// or https:// address"},
      {"not a url", "url must be an http:// or https:// address"},
      {"http://h/$HOME", "url contains characters that cannot be passed to a shell"},
      {"http://h/`id`", "url contains characters that cannot be passed to a shell"},
      {"http://h/a'b", "url contains characters that cannot be passed to a shell"},
      {"http://h/a\\b", "url contains characters that cannot be passed to a shell"},
  };
  for (const auto& c : cases) {
    auto r = EnvHTTPStatus(Context::Background(), store, "box", c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message(), c.error) << c.url;
  }
  // Zero reads show that the URL checks come before the environment is loaded.
  EXPECT_EQ(store->reads.load(), 0);
  // The id is trimmed for the lookup, but the message repeats it as given, hence the two spaces
  // after the colon.
  auto unknown = EnvHTTPStatus(Context::Background(), store, " gone ", "http://h/");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown environment:  gone ");
}

TEST(EnvHTTPStatus, ReadsTheEnvironmentUnderTheCallersContext) {
  auto store = std::make_shared<CountingStore>(R"([{"id": "box", "type": "linux", "host": "h"}])");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the call: the URL checks still pass, and the store's read is the first step
  // to notice.
  cancel();
  // The ended request's read fails at once, and no probe goes out to the environment.
  auto r = EnvHTTPStatus(ctx, store, "box", "http://h/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), ctx.Err()->message());
  EXPECT_EQ(store->reads.load(), 1);
}

// A probe for a caller who may not reach this machine (the mark the request's door hands on)
// dials no address of it.
TEST(EnvHTTPStatus, AProbeMarkedForACallerHeldOffThisMachineDialsNothingHere) {
  vl::testing::TempDir kh("vl-kh");
  vl::testing::ScopedEnv known_hosts("VL_KNOWN_HOSTS", kh.File("known_hosts"));
  auto store = std::make_shared<CountingStore>(
      R"([{"id": "box", "type": "", "host": "127.0.0.1", "port": 1, "password": "pw"}])");
  auto r = EnvHTTPStatus(Context::Background(), store, "box", "http://h/", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to connect to 127.0.0.1: dial tcp 127.0.0.1:1: refused: 127.0.0.1 is an "
            "address of this machine, which the caller may not reach");
  // The same record without the mark fails too, as nothing is expected to answer on port 1, but
  // with another message. This shows that the refusal above came from the mark.
  auto unmarked = EnvHTTPStatus(Context::Background(), store, "box", "http://h/");
  ASSERT_FALSE(unmarked);
  EXPECT_EQ(unmarked.error().message().find("refused: 127.0.0.1"), std::string::npos)
      << unmarked.error().message();
}

// One nginx serves the whole suite, while the work directory and the environment variables are set
// up anew for each test.
class ThroughSSH : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(ssh::testing::EnsureTestUser());
    auto n = monitor::testing::Nginx::Start();
    ASSERT_TRUE(n) << n.error().message();
    // The static pointer takes over ownership, since the server must last across tests;
    // TearDownTestSuite deletes it. It stays null if the start failed, which delete accepts.
    nginx_ = n->release();
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }

  // An environment on 127.0.0.2 (so not this machine) served by a fresh sshd.
  std::shared_ptr<CountingStore> EnvOn(const Sshd& sshd) {
    auto key = sshd.AddKey("id_env");
    EXPECT_TRUE(key);
    json::Object env;
    env["id"] = "box";
    env["type"] = "linux";
    env["host"] = "127.0.0.2";
    env["port"] = sshd.port();
    env["username"] = ssh::testing::kTestUser;
    env["targetKey"] = *key;
    return std::make_shared<CountingStore>(json::Write(json::Array{env}));
  }

  static monitor::testing::Nginx* nginx_;
  // `wd_` must be declared before `known_hosts_`, whose initialiser uses its path.
  ssh::testing::WorkDir wd_;
  ssh::testing::ScopedEnv no_key_{"VL_CRED_KEY", nullptr};
  ssh::testing::ScopedEnv known_hosts_{"VL_KNOWN_HOSTS", wd_.path() + "/known_hosts"};
};
monitor::testing::Nginx* ThroughSSH::nginx_ = nullptr;

TEST_F(ThroughSSH, StatusesSeenInsideTheEnvironment) {
  ssh::testing::SshdOptions opts;
  // sshd must listen on the address that the record names, or the connection would not reach it.
  opts.extra_config = {"ListenAddress 127.0.0.2"};
  auto sshd = Sshd::Start(opts);
  ASSERT_TRUE(sshd) << sshd.error().message();
  auto store = EnvOn(**sshd);
  auto ok = EnvHTTPStatus(Context::Background(), store, "box", nginx_->URL("/200"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, 200);
  // The spaces around the URL must be trimmed away. A 503 is a successful result here, as errors
  // are kept for probes that got no status.
  auto down = EnvHTTPStatus(Context::Background(), store, "box", " " + nginx_->URL("/503") + " ");
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(*down, 503);
}

TEST_F(ThroughSSH, TheProbeRouteNamesTheEnvironment) {
  ssh::testing::SshdOptions opts;
  opts.extra_config = {"ListenAddress 127.0.0.2"};
  auto sshd = Sshd::Start(opts);
  ASSERT_TRUE(sshd) << sshd.error().message();
  auto key = (*sshd)->AddKey("id_env");
  ASSERT_TRUE(key);
  json::Object env{{"id", "box"},
                   {"type", "linux"},
                   {"host", "127.0.0.2"},
                   {"port", (*sshd)->port()},
                   {"username", ssh::testing::kTestUser},
                   {"targetKey", *key}};
  ASSERT_TRUE(MkdirAll(wd_.path() + "/config"));
  // The request carries only the environment's id, so the record has to be on disk for the route
  // to look up.
  ASSERT_TRUE(WriteFile(wd_.path() + "/config/environments.json", json::Write(json::Array{env})));
  api::core::testing::GateScope gate;
  http::ServeMux mux;
  RegisterMonitorRoutes(mux, Deps{});
  api::core::testing::LiveServer server(
      [&](http::ResponseWriter& w, http::Request& r) { mux.Serve(w, r); });
  http::ClientRequest req;
  req.ctx = vl::Context::SystemReach();
  req.method = "POST";
  req.url = server.URL("/api/monitor/probe");
  req.header.Set("Content-Type", "application/json");
  req.body = R"({"url": ")" + nginx_->URL("/503") + R"(", "env": " box "})";
  auto r = http::Do(req);
  ASSERT_TRUE(r) << r.error().message();
  // The route itself answers 200; the probed 503 is in the body, with `ok` false.
  ASSERT_EQ(r->status, 200) << r->body;
  auto v = json::Parse(r->body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("ok"), false);
  EXPECT_EQ(v->at("status"), 503);
  EXPECT_EQ(v->at("via"), "box");
}

TEST_F(ThroughSSH, WithoutCurlThereIsNoAnswer) {
  ssh::testing::SshdOptions opts;
  // With this PATH the remote shell cannot find curl. nginx still serves /200, so the missing
  // program is the only reason to fail.
  opts.extra_config = {"ListenAddress 127.0.0.2", "SetEnv PATH=/nonexistent"};
  auto sshd = Sshd::Start(opts);
  ASSERT_TRUE(sshd) << sshd.error().message();
  auto store = EnvOn(**sshd);
  auto r = EnvHTTPStatus(Context::Background(), store, "box", nginx_->URL("/200"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no answer from 127.0.0.2 (is curl installed there?)");
}

TEST_F(ThroughSSH, ThePanelsOwnMachineThroughTheLocalShell) {
  // No sshd is started, as the host localhost gets its command through the local shell. The call
  // leaves `refuse_this_machine` at false, so this machine may be probed.
  auto store =
      std::make_shared<CountingStore>(R"([{"id": "local", "type": "linux", "host": "localhost"}])");
  auto r = EnvHTTPStatus(Context::Background(), store, "local", nginx_->URL("/404"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 404);
}

}  // namespace
}  // namespace vl::modules::monitoring
