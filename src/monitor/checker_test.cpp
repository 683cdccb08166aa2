#include "monitor/checker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "base/testing/log_capture.h"
#include "base/testing/net_fixture.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "monitor/nginx_fixture.h"

namespace vl::monitor {
namespace {

using namespace std::chrono_literals;
using vl::testing::TempDir;

const vl::Time kT0 = *ParseRFC3339("2026-03-01T10:00:00Z");

struct Fixture {
  TempDir dir;
  FakeClock clock{kT0};
  std::shared_ptr<Store> store;
  std::vector<Event> events;
  std::vector<std::string> order;  // "result NAME" and "event TYPE NAME", as they came
  std::unique_ptr<Checker> checker;

  explicit Fixture(int threshold = 2) {
    auto s = NewStore(dir.File("history.jsonl"), 0, threshold, &clock);
    EXPECT_TRUE(s);
    store = *s;
    checker = std::make_unique<Checker>(
        store, [] { return Config{}; },
        [this](const Event& e) {
          events.push_back(e);
          order.push_back("event " + e.Type + " " + e.Target.Name);
        },
        &clock);
    checker->OnResult = [this](const Result& r) { order.push_back("result " + r.Target); };
    // The targets here are the panel's own settings, which may name this machine.
    checker->Reach = Context::SystemReach();
  }
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Type);
    return out;
  }
};

Target Env(std::string name, std::string env = "prod") {
  Target t;
  t.Name = std::move(name);
  t.URL = "http://svc.internal/" + t.Name;
  t.Type = "env";
  t.Env = std::move(env);
  return t;
}

Target DB(std::string name) {
  Target t;
  t.Name = std::move(name);
  t.Type = "db";
  t.Connection = t.Name;
  return t;
}

TEST(Checker, DatabaseTargetsWithoutAProberFailAsMisconfigured) {
  Fixture f;
  Config cfg;
  cfg.Targets = {DB("orders")};
  auto r = f.checker->RunOnce(cfg);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FALSE(r[0].Up);
  EXPECT_EQ(r[0].Error, "database monitoring is not available here");
  EXPECT_EQ(r[0].Class, "config");
  EXPECT_EQ(r[0].LatencyMs, 0);
  EXPECT_TRUE(f.events.empty());
  f.clock.Advance(10s);
  f.checker->RunOnce(cfg);
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].Message,
            "DOWN: orders () \xe2\x80\x94 2 consecutive failed checks. Last error: check is "
            "misconfigured \xe2\x80\x94 database monitoring is not available here");
  EXPECT_EQ(f.events[0].Details,
            (std::map<std::string, std::string>{{"class", "config"},
                                                {"classLabel", "check is misconfigured"}}));
}

TEST(Checker, InEnvironmentResults) {
  struct Case {
    const char* name;
    int expect;
    Checker::EnvProbe probe;
    bool up;
    const char* error;
    const char* cls;
  };
  const Case cases[] = {
      {"a 2xx", 0, {204, std::nullopt}, true, "", ""},
      {"a 3xx", 0, {302, std::nullopt}, true, "", ""},
      {"a 5xx", 0, {503, std::nullopt}, false, "status 503", "service"},
      {"the expected status", 404, {404, std::nullopt}, true, "", ""},
      {"another status", 204, {200, std::nullopt}, false, "status 200, want 204", "service"},
      {"refused becomes timeout",
       0,
       {0, Error("connection refused")},
       false,
       "connection refused",
       "timeout"},
      {"dns stays",
       0,
       {0, Error("could not resolve host: x")},
       false,
       "could not resolve host: x",
       "dns"},
      {"anything else becomes timeout",
       0,
       {0, Error("exit status 7")},
       false,
       "exit status 7",
       "timeout"},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string seen;
    f.checker->EnvProber = [&](const Context& ctx, const std::string& env, const std::string& url) {
      EXPECT_TRUE(ctx.Deadline()) << "the probe runs under the check's time limit";
      seen = env + " " + url;
      return c.probe;
    };
    Config cfg;
    Target t = Env("api");
    t.ExpectStatus = c.expect;
    cfg.Targets = {t};
    auto r = f.checker->RunOnce(cfg)[0];
    EXPECT_EQ(seen, "prod http://svc.internal/api") << c.name;
    EXPECT_EQ(r.Up, c.up) << c.name;
    EXPECT_EQ(r.Error, c.error) << c.name;
    EXPECT_EQ(r.Class, c.cls) << c.name;
    EXPECT_EQ(r.Status, c.probe.status) << c.name;
  }
  Fixture f;
  Config cfg;
  cfg.Targets = {Env("api")};
  auto r = f.checker->RunOnce(cfg)[0];
  EXPECT_EQ(r.Error, "checks from an environment are not available here");
  EXPECT_EQ(r.Class, "config");
}

TEST(Checker, DownThenRecoveryInSettingsOrder) {
  Fixture f;
  bool failing = true;
  f.checker->EnvProber = [&](const Context&, const std::string&, const std::string& url) {
    if (url.ends_with("/b") || !failing) return Checker::EnvProbe{200, std::nullopt};
    return Checker::EnvProbe{503, std::nullopt};
  };
  Config cfg;
  cfg.Targets = {Env("a", "one"), Env("b", "two")};
  f.checker->RunOnce(cfg);
  f.clock.Advance(1min);
  f.checker->RunOnce(cfg);
  f.clock.Advance(1min);
  f.checker->RunOnce(cfg);
  ASSERT_EQ(f.events.size(), 1u) << "further failures raise nothing";
  EXPECT_EQ(f.events[0].Message,
            "DOWN: a (http://svc.internal/a) \xe2\x80\x94 2 consecutive failed checks. Last "
            "error: service error \xe2\x80\x94 status 503");
  EXPECT_EQ(f.events[0].Incident.Start, kT0);
  failing = false;
  f.clock.Advance(62s + 400ms);
  f.order.clear();
  f.checker->RunOnce(cfg);
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[1].Type, "recovery");
  EXPECT_EQ(f.events[1].Message,
            "RECOVERED: a (http://svc.internal/a) \xe2\x80\x94 down for 3m2s.");
  EXPECT_EQ(f.order, (std::vector<std::string>{"result a", "event recovery a", "result b"}));
  // The event travels as JSON with its target and incident.
  auto js = json::Write(JsonEncode(f.events[1]));
  EXPECT_NE(
      js.find(
          R"("type":"recovery","target":{"name":"a","url":"http://svc.internal/a","type":"env","env":"one"})"),
      std::string::npos)
      << js;
  EXPECT_NE(js.find(R"("end":"2026-03-01T10:03:02.4Z")"), std::string::npos) << js;
}

// A target's address may carry a password: the results, the history and every event name the
// address with it hidden, while the check itself still uses it.
TEST(Checker, AnAddressPasswordStaysInTheSettings) {
  auto closed = vl::testing::ClosedLoopbackPort();
  ASSERT_TRUE(closed);
  const std::string address = "127.0.0.1:" + std::to_string(*closed);
  Fixture f(1);
  Config cfg;
  cfg.Targets = {Target{.Name = "web", .URL = "http://mon:S3CR3T@" + address + "/health"}};
  auto results = f.checker->RunOnce(cfg);
  ASSERT_EQ(results.size(), 1u);
  // The HTTP client's error names the URL it asked.
  const std::string shown = "http://mon:[REDACTED]@" + address + "/health";
  EXPECT_EQ(results[0].Error.find("S3CR3T"), std::string::npos) << results[0].Error;
  EXPECT_NE(results[0].Error.find("\"" + shown + "\""), std::string::npos) << results[0].Error;
  ASSERT_EQ(f.Types(), std::vector<std::string>{"down"});
  EXPECT_TRUE(f.events[0].Message.starts_with("DOWN: web (" + shown +
                                              ") \xe2\x80\x94 1 consecutive "
                                              "failed checks. Last error: "))
      << f.events[0].Message;
  EXPECT_EQ(f.events[0].Target.URL, shown);
  EXPECT_EQ(f.events[0].Incident.LastError, results[0].Error);

  // The same target found up through an environment's prober, which is given the password.
  std::string probed;
  f.checker->EnvProber = [&](const Context&, const std::string&, const std::string& url) {
    probed = url;
    return Checker::EnvProbe{200, std::nullopt};
  };
  cfg.Targets[0].Type = "env";
  cfg.Targets[0].Env = "prod";
  f.clock.Advance(1min);
  f.checker->RunOnce(cfg);
  EXPECT_EQ(probed, cfg.Targets[0].URL);
  ASSERT_EQ(f.Types(), (std::vector<std::string>{"down", "recovery"}));
  EXPECT_EQ(f.events[1].Message, "RECOVERED: web (" + shown + ") \xe2\x80\x94 down for 1m0s.");
  for (const auto& e : f.events) {
    std::string js = json::Write(JsonEncode(e));
    EXPECT_EQ(js.find("S3CR3T"), std::string::npos) << js;
  }
  auto history = ReadFile(f.dir.File("history.jsonl"));
  ASSERT_TRUE(history);
  EXPECT_EQ(history->find("S3CR3T"), std::string::npos) << *history;
  EXPECT_NE(history->find("mon:[REDACTED]@"), std::string::npos) << *history;
}

TEST(Checker, UnmeasurableTracking) {
  // Two targets in one environment whose probes time out together are unmeasurable.
  struct Step {
    bool silent;
    std::vector<std::string> events;
  };
  auto run = [](int alert_after, bool disable_later, const std::vector<Step>& steps) {
    Fixture f;
    bool silent = false;
    f.checker->EnvProber = [&](const Context&, const std::string&, const std::string&) {
      if (silent) return Checker::EnvProbe{0, Error("timed out after 8s")};
      return Checker::EnvProbe{200, std::nullopt};
    };
    Config cfg;
    cfg.Targets = {Env("b"), Env("a")};
    cfg.Reachability.AlertAfterCycles = alert_after;
    for (size_t i = 0; i < steps.size(); i++) {
      if (disable_later && i + 1 == steps.size()) cfg.Reachability.Disabled = true;
      silent = steps[i].silent;
      f.events.clear();
      auto rs = f.checker->RunOnce(cfg);
      if (silent && !cfg.Reachability.Disabled) {
        EXPECT_TRUE(rs[0].Suspect && rs[1].Suspect) << "cycle " << i + 1;
      }
      EXPECT_EQ(f.Types(), steps[i].events)
          << "alertAfterCycles " << alert_after << ", cycle " << i + 1;
      if (!f.events.empty() && f.events[0].Type == "unreachable") {
        EXPECT_EQ(f.events[0].Target.Name, "environment prod");
        EXPECT_EQ(f.events[0].Message,
                  "UNREACHABLE: 2 target(s) have not been measurable for 3 consecutive checks "
                  "\xe2\x80\x94 environment prod. This looks like a network or VPN problem on "
                  "the panel host rather than a service outage, so no downtime has been "
                  "recorded. Affected: a, b.");
        EXPECT_EQ(f.events[0].Details.at("targets"), "a, b");
        EXPECT_EQ(f.events[0].Details.at("routes"), "environment prod");
        EXPECT_NE(f.events[0].Details.at("reason").find("all 2 targets on environment prod"),
                  std::string::npos);
      }
      if (!f.events.empty() && f.events[0].Type == "reachable") {
        EXPECT_EQ(f.events[0].Target.Name, "monitoring");
      }
    }
    // Suspect failures never opened an incident.
    EXPECT_TRUE(f.store->Incidents(0).empty());
  };
  using V = std::vector<std::string>;
  run(3, false, {{true, {}}, {true, {}}, {true, {"unreachable"}}, {false, {"reachable"}}});
  run(3, false, {{true, {}}, {true, {}}, {true, {"unreachable"}}, {true, {}}, {true, {}}});
  run(-1, false,
      {{true, {}}, {true, {}}, {true, {}}, {true, {}}, {true, {}}, {true, {}}, {false, {}}});
  // Switching the assessment off answers an earlier alert at the next cycle.
  run(3, true, {{true, {}}, {true, {}}, {true, {"unreachable"}}, {true, V{"reachable"}}});
}

TEST(Checker, LoopRunsAtOnceAndCompactsDaily) {
  TempDir dir;
  FakeClock clock(kT0);
  auto store = NewStore(dir.File("h.jsonl"), 0, 0, &clock);
  ASSERT_TRUE(store);
  std::atomic<int> reads = 0;
  bool enabled = false;
  std::mutex mu;
  std::condition_variable cv;
  int waits = 0;
  std::vector<Duration> periods;
  auto c = std::make_unique<Checker>(
      *store,
      [&] {
        reads++;
        Config cfg;
        cfg.Enabled = enabled;
        cfg.IntervalSeconds = 30;
        cfg.Targets = {DB("orders")};
        return cfg;
      },
      nullptr, &clock,
      [&](Duration period, std::stop_token stop) {
        std::unique_lock lock(mu);
        periods.push_back(period);
        waits++;
        cv.notify_all();
        clock.Advance(13h);
        return waits >= 4 || stop.stop_requested();
      });
  // A folder where the compaction writes makes every compaction fail, so each try is logged.
  ASSERT_TRUE(MkdirAll(dir.File("h.jsonl.tmp")));
  vl::testing::LogCapture logs;
  c->Start();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waits >= 4; });
  }
  c.reset();  // stops and waits for the loop
  EXPECT_EQ(reads.load(), 4);
  EXPECT_EQ(periods[0], 30s);
  EXPECT_TRUE((*store)->Series("orders", 10).empty()) << "disabled: nothing is checked";
  // After 26 h and 39 h the compaction was due (and failed, so it stayed due).
  auto lines = logs.Lines();
  int tries = 0;
  for (const auto& l : lines) {
    if (l.find("-- the history keeps growing until it succeeds; tried again next cycle") !=
        std::string::npos) {
      EXPECT_NE(l.find("monitor: compaction failed: "), std::string::npos) << l;
      tries++;
    }
  }
  EXPECT_EQ(tries, 2);
}

// ---- Checks against real peers --------------------------------------------------------------

class Peers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto n = testing::Nginx::Start();
    ASSERT_TRUE(n) << n.error().message();
    nginx_ = n->release();
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  static testing::Nginx* nginx_;
};
testing::Nginx* Peers::nginx_ = nullptr;

// A database target's connection and a tcp address's user information carry passwords that no
// result, history line or event holds: not the dial's error quoting the address, not a driver's
// echo of its options, not the record an event carries.
TEST(Checker, AConnectionsPasswordStaysInTheSettings) {
  Fixture f(1);
  f.checker->DBProber = [](const Context&, const std::string& connection) {
    Checker::DBProbe p;
    p.error = Error("missing \"=\" after \"" + connection + "\" in connection info string");
    return p;
  };
  Config cfg;
  cfg.Targets = {
      Target{.Name = "port", .URL = "tcp://u:S3CR20@127.0.0.1:1", .Type = "tcp"},
      Target{.Name = "json",
             .Type = "db",
             .Connection = R"({"host":"127.0.0.1","port":1,"user":"u","password":"S3CR07"})"},
      Target{.Name = "spaced",
             .Type = "db",
             .Connection = "host=127.0.0.1 port=1 user=u password = S3CR04 dbname=x"},
      Target{.Name = "at", .Type = "db", .Connection = "u:S3CR09@S3CR10@tcp(127.0.0.1:1)/db"},
  };
  cfg.Reachability.Disabled = true;
  auto results = f.checker->RunOnce(cfg);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_NE(results[0].Error.find("dial tcp u:[REDACTED]@127.0.0.1:1"), std::string::npos)
      << results[0].Error;
  EXPECT_NE(results[1].Error.find(R"("password":"[REDACTED]")"), std::string::npos)
      << results[1].Error;
  ASSERT_EQ(f.events.size(), 4u);
  EXPECT_EQ(f.events[0].Target.URL, "tcp://u:[REDACTED]@127.0.0.1:1");
  EXPECT_EQ(f.events[1].Target.Connection,
            R"({"host":"127.0.0.1","port":1,"user":"u","password":"[REDACTED]"})");
  EXPECT_EQ(f.events[2].Target.Connection,
            "host=127.0.0.1 port=1 user=u password = [REDACTED] dbname=x");
  EXPECT_EQ(f.events[3].Target.Connection, "u:[REDACTED]@tcp(127.0.0.1:1)/db");
  std::string seen = ReadFile(f.dir.File("history.jsonl")).value_or("");
  for (const auto& r : results) seen += r.Error;
  for (const auto& e : f.events) seen += json::Write(JsonEncode(e));
  EXPECT_EQ(seen.find("S3CR"), std::string::npos) << seen;
}

TEST_F(Peers, HTTPAndTCPChecks) {
  vl::testing::ScopedEnv ca("SSL_CERT_FILE", nginx_->CAFile());
  auto closed = vl::testing::ClosedLoopbackPort();
  ASSERT_TRUE(closed);
  auto mute = vl::testing::MuteListener::Start();
  ASSERT_TRUE(mute);
  auto silent = vl::testing::SilentListener::Start();
  ASSERT_TRUE(silent);
  std::string closed_addr = "127.0.0.1:" + std::to_string(*closed);
  std::string nginx_addr = "127.0.0.1:" + std::to_string(nginx_->port());

  struct Case {
    std::string name, url, type;
    int expect;
    bool up;
    int status;
    std::string cls, error;  // error: a part of it
  };
  std::vector<Case> cases = {
      {"200", nginx_->URL("/200"), "", 0, true, 200, "", ""},
      {"404 expected", nginx_->URL("/404"), "", 404, true, 404, "", ""},
      {"200 when 204 is expected", nginx_->URL("/200"), "", 204, false, 200, "service",
       "unexpected status 200"},
      {"503", nginx_->URL("/503"), "", 0, false, 503, "service", "unexpected status 503"},
      {"one redirect", nginx_->URL("/redirect"), "", 0, true, 200, "", ""},
      {"four redirects", nginx_->URL("/hops4"), "", 0, true, 200, "", ""},
      {"five redirects", nginx_->URL("/hops5"), "", 0, false, 0, "service", "too many redirects"},
      {"a redirect loop", nginx_->URL("/loop"), "", 0, false, 0, "service", "too many redirects"},
      {"TLS from the trusted test CA", nginx_->TLSURL("/200"), "", 0, true, 200, "", ""},
      {"an untrusted certificate", nginx_->UntrustedURL("/200"), "", 0, false, 0, "tls",
       "certificate"},
      {"refused", "http://" + closed_addr + "/", "", 0, false, 0, "refused", ""},
      {"never answers", "http://127.0.0.1:" + std::to_string((*mute)->port()) + "/", "", 0, false,
       0, "timeout", ""},
      {"not a URL", "http//nothing", "", 0, false, 0, "config", ""},
      {"env without an environment is HTTP", nginx_->URL("/204"), "env", 0, true, 204, "", ""},
      {"tcp", nginx_addr, "tcp", 0, true, 0, "", ""},
      {"tcp:// prefix", "tcp://" + nginx_addr, "", 0, true, 0, "", ""},
      {"tcp refused", "tcp://" + closed_addr, "", 0, false, 0, "refused", "connection refused"},
      {"tcp silent", (*silent)->addr(), "tcp", 0, false, 0, "timeout", ""},
  };
  Fixture f;
  Config cfg;
  for (const auto& c : cases) {
    Target t;
    t.Name = c.name;
    t.URL = c.url;
    t.Type = c.type;
    t.ExpectStatus = c.expect;
    t.TimeoutSec = 1;
    cfg.Targets.push_back(t);
  }
  cfg.Reachability.Disabled = true;
  auto results = f.checker->RunOnce(cfg);
  ASSERT_EQ(results.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& c = cases[i];
    const auto& r = results[i];
    EXPECT_EQ(r.Target, c.name);
    EXPECT_EQ(r.Up, c.up) << c.name << ": " << r.Error;
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.Class, c.cls) << c.name << ": " << r.Error;
    EXPECT_NE(r.Error.find(c.error), std::string::npos) << c.name << ": " << r.Error;
    EXPECT_EQ(r.Time, kT0);
  }
}

// Checks whose owner gave them no reach of this machine, or one without it, refuse its
// addresses before they connect, for HTTP and TCP alike.
TEST_F(Peers, ThisMachineNeedsTheChecksReach) {
  const std::string nginx_addr = "127.0.0.1:" + std::to_string(nginx_->port());
  Config cfg;
  Target http;
  http.Name = "http";
  http.URL = nginx_->URL("/200");
  Target tcp;
  tcp.Name = "tcp";
  tcp.URL = "tcp://" + nginx_addr;
  cfg.Targets = {http, tcp};
  cfg.Reachability.Disabled = true;
  for (const Context& reach :
       {Context::Background(), Context::WithReach(Context::Background(), false)}) {
    Fixture f;
    f.checker->Reach = reach;
    auto r = f.checker->RunOnce(cfg);
    ASSERT_EQ(r.size(), 2u);
    for (const auto& one : r) {
      EXPECT_FALSE(one.Up) << one.Target;
      EXPECT_NE(one.Error.find("127.0.0.1 is an address of this machine"), std::string::npos)
          << one.Target << ": " << one.Error;
    }
  }
  Fixture f;
  f.checker->Reach = Context::WithReach(Context::Background(), true);
  for (const auto& one : f.checker->RunOnce(cfg)) EXPECT_TRUE(one.Up) << one.Error;
}

TEST_F(Peers, TheAddressRuleSeesEveryHop) {
  Fixture f;
  std::mutex mu;
  std::vector<std::string> seen;
  std::string allowed = "127.0.0.1:" + std::to_string(nginx_->port());
  f.checker->AddressRule = [&](const std::string& addr) -> vl::Result<void> {
    std::lock_guard lock(mu);
    seen.push_back(addr);
    if (addr != allowed) return Fail("address " + addr + " is not allowed here");
    return Ok();
  };
  Config cfg;
  Target t;
  t.Name = "cross";
  t.URL = nginx_->URL("/cross");  // redirects to the TLS port
  Target tcp;
  tcp.Name = "tcp";
  tcp.URL = "tcp://127.0.0.1:" + std::to_string(nginx_->tls_port());
  cfg.Targets = {t, tcp};
  auto r = f.checker->RunOnce(cfg);
  EXPECT_FALSE(r[0].Up);
  EXPECT_NE(r[0].Error.find("is not allowed here"), std::string::npos) << r[0].Error;
  EXPECT_FALSE(r[1].Up);
  EXPECT_NE(r[1].Error.find("is not allowed here"), std::string::npos) << r[1].Error;
  std::lock_guard lock(mu);
  std::string tls = "127.0.0.1:" + std::to_string(nginx_->tls_port());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), allowed), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), tls), 2) << "the second hop and the TCP check";
}

// Answers only once `want` requests are open at the same time: a cycle that checked one target
// after another would never see an answer.
class Barrier {
 public:
  explicit Barrier(int want) : want_(want) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 256);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        workers_.emplace_back([this, c] { Serve(c); });
      }
    });
  }
  ~Barrier() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    for (auto& w : workers_) w.join();
  }
  int port() const { return port_; }
  std::vector<std::string> agents() {
    std::lock_guard lock(mu_);
    return agents_;
  }

 private:
  void Serve(int c) {
    std::string req;
    char buf[2048];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string agent;
    for (const auto& line : Split(req, "\r\n")) {
      if (line.starts_with("User-Agent: ")) agent = line.substr(12);
    }
    {
      std::unique_lock lock(mu_);
      agents_.push_back(agent);
      open_++;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_ >= want_ || closing_; });
    }
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    [[maybe_unused]] auto w = ::write(c, answer.data(), answer.size());
    ::close(c);
  }

  int want_;
  int fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  int open_ = 0;
  bool closing_ = false;
  std::vector<std::string> agents_;
};

TEST(Checker, AllTargetsAreCheckedAtOnce) {
  constexpr int kTargets = 50;
  Barrier server(kTargets);
  Fixture f;
  Config cfg;
  for (int i = 0; i < kTargets; i++) {
    Target t;
    t.Name = "t" + std::to_string(i);
    t.URL = "http://127.0.0.1:" + std::to_string(server.port()) + "/" + t.Name;
    t.TimeoutSec = 30;
    cfg.Targets.push_back(t);
  }
  auto results = f.checker->RunOnce(cfg);
  for (const auto& r : results) EXPECT_TRUE(r.Up) << r.Target << ": " << r.Error;
  auto agents = server.agents();
  ASSERT_EQ(agents.size(), static_cast<size_t>(kTargets));
  EXPECT_EQ(agents[0], "velmora-monitor/1.0");
}

}  // namespace
}  // namespace vl::monitor
