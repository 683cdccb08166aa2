// Connections the panel makes from this machine to an address a caller gives (the API client's
// send, the monitor's probe and alert test, the audit forwarding test, the speech listing, a
// load test, a briefing watch) carry that caller's reach: with the panel as a process and a
// listener on this machine's loopback and on its own interface address, an admin token scoped to
// prod and an admin lowered on local are refused with 403 and nothing arrives, while an
// unrestricted admin reaches the listeners. A briefing watch fetched later keeps the reach of
// whoever saved it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "counting_listener.h"
#include "monitor_panel.h"
#include "panel_process.h"
#include "scope_panel.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

using Reply = vl::testing::PanelReply;

// A TCP listener on `ip` that counts every connection it is offered and answers each with one
// small JSON reply, whatever was asked (an HTTP client, a webhook, a watch and a listing all read
// it as an answer).
class Recorder {
 public:
  explicit Recorder(const std::string& ip) : ip_(ip) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on " << ip;
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Recorder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // "http://ip:port".
  std::string URL() const { return "http://" + ip_ + ":" + std::to_string(port_); }
  std::string Address() const { return ip_ + ":" + std::to_string(port_); }
  int Connections() const { return connections_; }

 private:
  void Serve() {
    static constexpr std::string_view kBody =
        R"({"price": "price 42", "access_token": "t", "token_type": "bearer", "data": []})";
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(kBody.size()) + "\r\nConnection: close\r\n\r\n" + std::string(kBody);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      connections_++;
      // What was asked, up to the end of its head or a moment's silence.
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::string ip_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One way a caller makes the panel connect to `target` ("http://ip:port"): the request, and
// what the caller then asks to have the connection made, if anything (a run, a briefing).
struct Path {
  std::string name, method, route;
  std::function<std::string(const Recorder& target)> body;
  // Asked after the request was answered 200, as the same caller.
  std::string then_route = "";
  // A part of the refusal a held caller gets: the dial's own, or empty where the route itself
  // needs the reach of local (its sentence then names the scope or the lowered role).
  std::string refusal = "is an address of this machine, which the caller may not reach";
};

std::string Speech(const Recorder& t) {
  return json::Write(json::Object{{"kind", "speech"}, {"tts", "piper"}, {"ttsUrl", t.URL()}});
}

const std::vector<Path>& Paths() {
  static const std::vector<Path> paths = {
      {"API client send", "POST", "/api/http/request",
       [](const Recorder& t) {
         return json::Write(json::Object{{"method", "GET"}, {"url", t.URL() + "/secret"}});
       }},
      {"monitor probe", "POST", "/api/monitor/probe",
       [](const Recorder& t) {
         return json::Write(json::Object{{"url", t.URL() + "/health"}});
       }},
      {"alert channel test", "POST", "/api/monitor/test-alert",
       [](const Recorder& t) {
         return Sprintf(R"({"enabled": true, "channels": [{"type": "webhook", "url": %q}]})",
                        t.URL() + "/hook");
       }},
      {"audit forwarding test", "POST", "/api/audit/test-forward",
       [](const Recorder& t) {
         return json::Write(
             json::Object{{"enabled", true}, {"type", "webhook"}, {"url", t.URL() + "/audit"}});
       }},
      {"speech model listing", "POST", "/api/assistant/models", Speech},
      {"load test", "POST", "/api/loadtest/run",
       [](const Recorder& t) {
         return Sprintf(R"({"inline": {"name": "reach", "baseUrl": %q,
                            "steps": [{"name": "s", "url": "/"}],
                            "load": {"users": 1, "loops": 1}}})",
                        t.URL());
       },
       "", ""},
      {"briefing watch", "POST", "/api/briefing/config",
       [](const Recorder& t) {
         return Sprintf(R"j({"watches": [{"name": "price", "url": %q, "regex": "price (\\d+)"}]})j",
                        t.URL() + "/price");
       },
       "/api/briefing?force=1"},
  };
  return paths;
}

// One panel for the file: ada (admin), pete (admin, viewer on local), and ada's token scoped to
// prod.
class OutboundReach : public vl::testing::ScopePanelTest {
 protected:
  static void SetUpTestSuite() {
    StartPanel("vl-outbound-reach", {{"ada", "admin", ""}, {"pete", "admin", "local=viewer"}});
    token_ = new std::string(Token("ci", {"prod"}));
  }
  static void TearDownTestSuite() {
    delete token_;
    StopPanel();
  }

  void SetUp() override {
    ASSERT_FALSE(token_->empty());
    ASSERT_TRUE(WriteFile(Config("environments.json"),
                          R"([{"id": "local", "type": "linux", "host": "localhost"},
                              {"id": "prod", "type": "linux", "host": "prod.invalid"}])"));
    // No sample watches of the defaults: a briefing fetches only what a test saved.
    ASSERT_TRUE(WriteFile(Config("briefing.json"), R"({"watches": []})"));
  }

  // The listeners of a test: this machine's loopback and, where it has one, its own address.
  static std::vector<std::unique_ptr<Recorder>> Listeners() {
    std::vector<std::unique_ptr<Recorder>> out;
    out.push_back(std::make_unique<Recorder>("127.0.0.1"));
    if (std::string own = vl::testing::OwnInterfaceIPv4(); !own.empty()) {
      out.push_back(std::make_unique<Recorder>(own));
    } else {
      std::fprintf(stderr, "no IPv4 address besides loopback: only loopback is tried\n");
    }
    return out;
  }

  static Reply Send(const Path& p, const std::string& who, const Recorder& target) {
    return vl::testing::CallPanel(panel_->URL(p.route), *cookies_, p.method, who, p.body(target),
                                  60s);
  }

  static inline std::string* token_ = nullptr;
};

// Held callers: every path to either listener is refused at the route, audited, and nothing
// arrives there, not even after the panel had time to dial.
TEST_F(OutboundReach, HeldCallersReachNothingOfThisMachine) {
  auto listeners = Listeners();
  const std::vector<std::pair<std::string, std::string>> callers = {
      {"the prod token", *token_}, {"the admin lowered on local", "pete"}};
  for (const auto& [caller, who] : callers) {
    for (const auto& p : Paths()) {
      for (const auto& l : listeners) {
        SCOPED_TRACE(caller + ", " + p.name + ", " + l->Address());
        const size_t denied_before = vl::testing::AuditEntries(*data_, "request.denied").size();
        Reply r = Send(p, who, *l);
        EXPECT_EQ(r.status, 403) << r.body;
        EXPECT_FALSE(r.error().empty()) << r.body;
        EXPECT_NE(r.error().find(p.refusal), std::string::npos) << r.body;
        EXPECT_GT(vl::testing::AuditEntries(*data_, "request.denied").size(), denied_before);
      }
    }
  }
  // A refused briefing saved nothing that a reader's fetch would then make.
  Reply briefing = Call("GET", "/api/briefing?force=1", "ada");
  EXPECT_EQ(briefing.status, 200) << briefing.body;
  std::this_thread::sleep_for(500ms);
  for (const auto& l : listeners) EXPECT_EQ(l->Connections(), 0) << l->Address();
}

// An OAuth 2.0 token address of this machine is refused before the request itself is sent, for
// a request whose own address is elsewhere (and is never dialled either).
TEST_F(OutboundReach, HeldCallersTokenFetchIsRefusedFirst) {
  auto listeners = Listeners();
  for (const std::string& who : {*token_, std::string("pete")}) {
    for (const auto& l : listeners) {
      SCOPED_TRACE(who + ", " + l->Address());
      Reply r = Call("POST", "/api/http/request", who,
                     Sprintf(R"({"method": "GET", "url": "http://198.51.100.7/x",
                                 "oauth2": {"grant": "client_credentials",
                                            "accessTokenUrl": %q, "clientId": "c",
                                            "clientSecret": "s"}})",
                             l->URL() + "/token"));
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_EQ(l->Connections(), 0);
    }
  }
}

// The unrestricted admin: the same calls reach the listeners.
TEST_F(OutboundReach, UnrestrictedAdminReachesTheListeners) {
  for (const auto& p : Paths()) {
    auto listeners = Listeners();
    for (const auto& l : listeners) {
      SCOPED_TRACE(p.name + ", " + l->Address());
      Reply r = Send(p, "ada", *l);
      // A load test waits for the run before it to end (the panel runs a few at a time).
      for (int i = 0; i < 100 && r.status == 409; i++) {
        std::this_thread::sleep_for(200ms);
        r = Send(p, "ada", *l);
      }
      EXPECT_NE(r.status, 403) << r.body;
      if (!p.then_route.empty()) {
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(Call("GET", p.then_route, "ada").status, 200);
      }
      EXPECT_TRUE(vl::testing::WaitFor([&] { return l->Connections() > 0; }, 20s));
    }
  }
}

// A personal git account on a server the caller types: the panel sends the account's token there
// to learn whose it is, so a server of this machine is refused for the lowered admin (a token has
// no person to keep an account for, and is turned away either way), and reached for ada.
TEST_F(OutboundReach, GitAccountServerNeedsTheReach) {
  auto body = [](const Recorder& l) {
    return json::Write(json::Object{{"method", "token"},
                                    {"token", "glpat-secret"},
                                    {"provider", "gitlab"},
                                    {"serverUrl", l.URL()},
                                    {"confirm", true}});
  };
  auto listeners = Listeners();
  for (const auto& l : listeners) {
    SCOPED_TRACE(l->Address());
    Reply lowered = Call("POST", "/api/git/accounts", "pete", body(*l));
    EXPECT_EQ(lowered.status, 403) << lowered.body;
    EXPECT_NE(lowered.error().find("is an address of this machine"), std::string::npos)
        << lowered.body;
    Reply token = Call("POST", "/api/git/accounts", *token_, body(*l));
    EXPECT_NE(token.status, 200) << token.body;
    EXPECT_EQ(l->Connections(), 0);
    Reply ada = Call("POST", "/api/git/accounts", "ada", body(*l));
    EXPECT_NE(ada.status, 403) << ada.body;
    EXPECT_TRUE(vl::testing::WaitFor([&] { return l->Connections() > 0; }, 20s));
  }
}

// A watch saved by a caller without the reach of this machine keeps that record: fetched later
// for whoever reads the briefing, it is refused here, while an entry saved before the panel kept
// the record (none stored) is fetched as before.
TEST_F(OutboundReach, LaterFetchesKeepTheSaversReach) {
  Recorder held("127.0.0.1"), earlier("127.0.0.1");
  ASSERT_TRUE(WriteFile(Config("briefing.json"), Sprintf(R"j({"watches": [
                    {"name": "held", "url": %q, "regex": "price (\\d+)", "heldOffThisMachine": true},
                    {"name": "earlier", "url": %q, "regex": "price (\\d+)"}]})j",
                                                         held.URL() + "/p", earlier.URL() + "/p")));
  Reply r = Call("GET", "/api/briefing?force=1", "ada");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(held.Connections(), 0);
  EXPECT_GT(earlier.Connections(), 0);
  const json::Value answer = r.json();
  const json::Value* watches = json::Get(answer, "watches");
  ASSERT_TRUE(watches != nullptr && watches->is_array() && watches->as_array().size() == 2)
      << r.body;
  EXPECT_NE(json::GetString(watches->as_array()[0], "error"), "") << r.body;
  EXPECT_EQ(json::GetString(watches->as_array()[1], "value"), "42") << r.body;
}

// What a held caller saves is recorded as held, and what it leaves as it was keeps its record:
// an admin's watch stays fetchable after the token saved the settings around it.
TEST_F(OutboundReach, SavesRecordTheSaversReach) {
  ASSERT_TRUE(WriteFile(Config("briefing.json"),
                        R"({"watches": [{"name": "admin's", "url": "http://127.0.0.1:9/a"}]})"));
  Reply saved = Call("POST", "/api/briefing/config", *token_,
                     R"({"watches": [{"name": "admin's", "url": "http://127.0.0.1:9/a"},
                                     {"name": "token's", "url": "http://198.51.100.7/b"}]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto doc = json::Parse(Doc("briefing.json"));
  ASSERT_TRUE(doc) << Doc("briefing.json");
  const json::Value* watches = json::Get(*doc, "watches");
  ASSERT_TRUE(watches != nullptr && watches->is_array() && watches->as_array().size() == 2);
  const json::Value& kept = watches->as_array()[0];
  const json::Value& added = watches->as_array()[1];
  EXPECT_EQ(json::Get(kept, "heldOffThisMachine"), nullptr) << Doc("briefing.json");
  const json::Value* held = json::Get(added, "heldOffThisMachine");
  ASSERT_NE(held, nullptr) << Doc("briefing.json");
  EXPECT_TRUE(held->is_bool() && held->as_bool());
  // Not fetched here: the token's watch is an address outside this test's machine.
  ASSERT_TRUE(WriteFile(Config("briefing.json"), R"({"watches": []})"));
}

}  // namespace
}  // namespace vl
