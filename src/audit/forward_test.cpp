#include "audit/forward.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "audit/log.h"
#include "base/http/server.h"
#include "base/log.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"

namespace vl::audit {
namespace {

using namespace std::chrono_literals;

struct Received {
  std::string method, path, body;
  http::HeaderMap header;
};

// An HTTP collector on a free loopback port that records what it receives and answers with a
// status chosen per test. `gate`, when set, holds every request until it is released.
class Collector {
 public:
  explicit Collector(int status = 200)
      : status_(status), server_([this](http::ResponseWriter& w, http::Request& r) {
          auto body = r.ReadAll(1 << 20);
          {
            std::lock_guard lock(mu_);
            arrived_++;
            cv_.notify_all();
          }
          if (gate_) gate_->wait();
          {
            std::lock_guard lock(mu_);
            got_.push_back({r.method, r.path, body ? *body : "", r.header});
            cv_.notify_all();
          }
          w.WriteHeader(status_);
        }) {
    auto ln = http::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln);
    if (!ln) return;
    ln_ = std::move(*ln);
    thread_ = std::thread([this] { (void)server_.Serve(*ln_); });
  }
  ~Collector() {
    (void)server_.Shutdown(2s);
    server_.Close();
    if (thread_.joinable()) thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(ln_->Port()) + "/hook"; }
  void Hold(std::shared_future<void> gate) { gate_ = std::move(gate); }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return got_.size() >= n; });
  }
  bool WaitArrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return arrived_ >= n; });
  }
  std::vector<Received> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  int status_;
  std::optional<std::shared_future<void>> gate_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> got_;
  int arrived_ = 0;
  http::Server server_;
  std::unique_ptr<http::Listener> ln_;
  std::thread thread_;
};

// A syslog receiver on a free loopback port (UDP or TCP).
class SyslogReceiver {
 public:
  explicit SyslogReceiver(bool tcp) : tcp_(tcp) {
    fd_ = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (tcp) ::listen(fd_, 4);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~SyslogReceiver() { ::close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Receive() {
    char buf[65536];
    if (!tcp_) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return "";
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(c);
    return out;
  }

 private:
  bool tcp_;
  int fd_ = -1;
  int port_ = 0;
};

Entry Sample() {
  Entry e;
  e.Time = "2025-03-01T09:30:00Z";
  e.User = "ann";
  e.Action = "action.restart";
  e.Result = "error: disk full";
  return e;
}

TEST(Forward, WebhookPostsTheEntryWithItsHeaders) {
  Collector c(204);
  ForwardConfig cfg;
  cfg.Type = "WebHook";
  cfg.URL = c.URL();
  cfg.Headers = {{"x-api-key", "k"}, {"content-type", "application/vnd.audit+json"}};
  ASSERT_TRUE(Forwarder::Send(Context::SystemReach(), cfg, Sample()));
  auto got = c.Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, json::Marshal(Sample()));
  EXPECT_EQ(got[0].header.Get("X-Api-Key"), "k");
  EXPECT_EQ(got[0].header.Values("Content-Type"),
            std::vector<std::string>{"application/vnd.audit+json"});
}

TEST(Forward, FailuresNameTheirCause) {
  Collector missing(404);
  ForwardConfig web;
  web.Type = "webhook";
  web.URL = missing.URL();
  EXPECT_EQ(Forwarder::Send(Context::SystemReach(), web, Sample()).error().message(),
            "webhook returned status 404");
  struct Case {
    ForwardConfig cfg;
    const char* want;
  } cases[] = {
      {{.Type = "webhook"}, "webhook forwarder has no url configured"},
      {{.Type = "splunk", .HECURL = "http://127.0.0.1:1/"},
       "splunk forwarder needs hecUrl and hecToken"},
      {{.Type = "syslog"}, "syslog forwarder has no address configured"},
      {{.Type = "splunk-hec"}, "unknown audit forward type \"splunk-hec\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Forwarder::Send(Context::SystemReach(), c.cfg, Sample()).error().message(), c.want);
}

// A failed post names the address it went to without what may be secret in it: a webhook's
// path (its token) and a collector's password.
TEST(Forward, FailuresKeepTheAddressSecretsOut) {
  struct Case {
    ForwardConfig cfg;
    const char* shown;
  } cases[] = {
      {{.Type = "webhook", .URL = "http://127.0.0.1:1/hooks/T0K3N?key=K3Y"},
       "Post \"http://127.0.0.1:1\": "},
      {{.Type = "splunk", .HECURL = "http://hec:S3CR3T@127.0.0.1:1/services", .HECToken = "t"},
       "Post \"http://hec:[REDACTED]@127.0.0.1:1/services\": "},
  };
  for (const auto& c : cases) {
    auto sent = Forwarder::Send(Context::SystemReach(), c.cfg, Sample());
    ASSERT_FALSE(sent);
    const std::string text = sent.error().message();
    EXPECT_TRUE(text.starts_with(c.shown)) << text;
    for (const char* secret : {"T0K3N", "K3Y", "S3CR3T"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

// A send for a caller without the reach of this machine, or with no reach at all, is refused
// before it connects, whichever kind of destination leads here.
TEST(Forward, RefusesThisMachineWithoutTheReach) {
  Collector hook(204);
  SyslogReceiver syslog(true);
  const ForwardConfig destinations[] = {
      {.Type = "webhook", .URL = hook.URL()},
      {.Type = "splunk", .HECURL = hook.URL(), .HECToken = "t"},
      {.Type = "syslog", .Address = syslog.Address(), .Network = "tcp"},
  };
  for (const Context& ctx :
       {Context::Background(), Context::WithReach(Context::Background(), false)}) {
    for (const auto& cfg : destinations) {
      auto sent = Forwarder::Send(ctx, cfg, Sample());
      ASSERT_FALSE(sent) << cfg.Type;
      EXPECT_TRUE(IsThisMachineRefusal(sent.error())) << sent.error().message();
      EXPECT_THAT(sent.error().message(),
                  ::testing::HasSubstr("127.0.0.1 is an address of this machine"));
    }
  }
  EXPECT_TRUE(hook.Got().empty());
  // The collector arrives first for a caller that reaches this machine.
  ASSERT_TRUE(
      Forwarder::Send(Context::WithReach(Context::Background(), true), destinations[0], Sample()));
  EXPECT_EQ(hook.Got().size(), 1u);
}

TEST(Forward, SplunkCollectorGetsTheEventEnvelope) {
  Collector c(200);
  ForwardConfig cfg;
  cfg.Type = "Splunk_HEC";
  cfg.HECURL = c.URL();
  cfg.HECToken = "tok";
  cfg.Index = "sec";
  int64_t before = UnixSeconds(Now());
  ASSERT_TRUE(Forwarder::Send(Context::SystemReach(), cfg, Sample()));
  auto got = c.Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.Get("Authorization"), "Splunk tok");
  auto body = json::Parse(got[0].body).value();
  std::vector<std::string> keys;
  for (const auto& kv : body.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "index", "sourcetype", "time"}));
  EXPECT_EQ(json::Write(body.at("event")), json::Marshal(Sample()));
  EXPECT_EQ(json::GetString(body, "sourcetype"), "_json");
  ASSERT_TRUE(body.at("time").is_int64());
  EXPECT_GE(body.at("time").as_int64(), before);
  Collector refused(500);
  cfg.HECURL = refused.URL();
  EXPECT_EQ(Forwarder::Send(Context::SystemReach(), cfg, Sample()).error().message(),
            "splunk HEC returned status 500");
}

TEST(Forward, SyslogLinesOverUDPAndTCP) {
  for (bool tcp : {false, true}) {
    SyslogReceiver rx(tcp);
    ForwardConfig cfg;
    cfg.Type = "syslog";
    cfg.Address = rx.Address();
    cfg.Network = tcp ? "TCP" : "";
    cfg.Facility = "LOCAL3";
    auto done = std::async(std::launch::async,
                           [&] { return Forwarder::Send(Context::SystemReach(), cfg, Sample()); });
    std::string line = rx.Receive();
    ASSERT_TRUE(done.get());
    char host[256] = {0};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(line, "<155>1 2025-03-01T09:30:00Z " + std::string(host) + " velmora " +
                        std::to_string(::getpid()) + " - - " + json::Marshal(Sample()) + "\n");
  }
}

TEST(Forward, SyslogPriorities) {
  struct Case {
    const char* facility;
    const char* result;
    int pri;
  } cases[] = {{"local3", "error: disk full", 155},
               {"", "denied", 132},
               {"bogus", "ok", 134},
               {"kern", "", 6},
               {"auth", "errors", 35},
               {"local7", "denied", 188}};
  for (const auto& c : cases) {
    ForwardConfig cfg;
    cfg.Facility = c.facility;
    Entry e = Sample();
    e.Result = c.result;
    EXPECT_TRUE(syslogLine(cfg, e, "h", 1).starts_with("<" + std::to_string(c.pri) + ">1 "))
        << c.facility;
  }
  ForwardConfig app;
  app.AppName = "panel";
  EXPECT_EQ(syslogLine(app, Sample(), "-", 7),
            "<131>1 2025-03-01T09:30:00Z - panel 7 - - " + json::Marshal(Sample()) + "\n");
}

TEST(Forward, QueueTakes256WhileStuckThenDrops) {
  std::vector<std::string> lines;
  std::mutex lines_mu;
  log::SetSink([&](std::string_view l) {
    std::lock_guard lock(lines_mu);
    lines.emplace_back(l);
  });
  std::promise<void> release;
  Collector c(200);
  c.Hold(release.get_future().share());
  std::mutex results_mu;
  std::vector<std::string> results;
  ForwardConfig cfg;
  cfg.Enabled = true;
  cfg.Type = "Webhook";
  cfg.URL = c.URL();
  {
    Forwarder f([&] { return cfg; },
                [&](const std::string& type, const std::optional<Error>& err) {
                  std::lock_guard lock(results_mu);
                  results.push_back(type + (err ? " error" : " ok"));
                });
    Entry first = Sample();
    first.Action = "stuck";
    f.Enqueue(first);
    // The sender is stuck on the first record once the collector holds its request.
    ASSERT_TRUE(c.WaitArrived(1));
    for (int i = 0; i < 256; i++) f.Enqueue(Sample());
    Entry extra = Sample();
    extra.Action = "overflow";
    f.Enqueue(extra);
    release.set_value();
    ASSERT_TRUE(c.WaitFor(257));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(c.Got().size(), 257u);
    std::lock_guard lock(results_mu);
    ASSERT_EQ(results.size(), 257u);
    EXPECT_EQ(results[0], "webhook ok");
  }
  log::SetSink(nullptr);
  EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr(
                         "audit: forward queue full, dropping entry for action \"overflow\"")));
}

TEST(Forward, DisabledSettingsDropSilently) {
  Collector c(200);
  std::atomic<int> calls{0};
  ForwardConfig cfg;
  cfg.Type = "webhook";
  cfg.URL = c.URL();
  {
    Forwarder f([&] { return cfg; },
                [&](const std::string&, const std::optional<Error>&) { calls++; });
    f.Enqueue(Sample());
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(c.Got().empty());
}

TEST(Forward, TestForwardSendsTheTestRecordEvenWhenDisabled) {
  Collector c(200);
  ForwardConfig cfg;
  cfg.Type = "webhook";
  cfg.URL = c.URL();
  ASSERT_TRUE(TestForward(Context::SystemReach(), cfg));
  auto got = c.Got();
  ASSERT_EQ(got.size(), 1u);
  auto e = json::Unmarshal<Entry>(got[0].body).value();
  EXPECT_EQ(e.User, "test");
  EXPECT_EQ(e.Role, "admin");
  EXPECT_EQ(e.Action, "audit.forward.test");
  EXPECT_EQ(e.Detail, "This is a test entry from the Velmora Settings page.");
  EXPECT_EQ(e.Result, "ok");
  EXPECT_TRUE(ParseRFC3339(e.Time));
}

TEST(Forward, LoggedEntriesReachTheCollector) {
  vl::testing::TempDir tmp("vl-audit-fwd");
  const std::string& dir = tmp.path();
  Collector c(200);
  ForwardConfig cfg;
  cfg.Enabled = true;
  cfg.Type = "webhook";
  cfg.URL = c.URL();
  ASSERT_TRUE(Init(dir + "/audit.log"));
  SetForwarder(NewForwarder([&] { return cfg; }, nullptr));
  Entry e = Sample();
  e.Detail = "--token abc";
  Log(e);
  ASSERT_TRUE(c.WaitFor(1));
  EXPECT_NE(c.Got()[0].body.find(R"("detail":"--token [REDACTED]")"), std::string::npos);
  SetForwarder(nullptr);
  ASSERT_TRUE(Init("off"));
}

}  // namespace
}  // namespace vl::audit
