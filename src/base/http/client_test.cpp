// The client against the server of this folder on loopback.
#include "base/http/client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/http/server.h"
#include "base/net.h"
#include "base/testing/net_fixture.h"
#include "base/testing/scoped_env.h"

namespace vl::http {
namespace {

using namespace std::chrono_literals;

// Serves a handler on a free loopback port, in a thread of its own, for the lifetime of the
// object. What the handler captures must be declared before the Served, so that it is destroyed
// after the thread has ended.
class Served {
 public:
  explicit Served(Handler h) : server_(std::move(h)) {
    auto ln = Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().message();
    ln_ = std::move(*ln);
    thread_ = std::thread([this] { (void)server_.Serve(*ln_); });
  }
  // Serve has to return before join can, so the server is shut down and closed first. Destroying a
  // thread that is still joinable would end the program.
  ~Served() {
    (void)server_.Shutdown(1s);
    server_.Close();
    thread_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(ln_->Port()); }
  std::string URL(std::string_view path) const { return "http://" + Addr() + std::string(path); }

 private:
  Server server_;
  std::unique_ptr<Listener> ln_;
  std::thread thread_;
};

// A request of the panel's own work, which may reach the listeners of this machine.
ClientRequest Reaching(std::string url) {
  // The default context refuses loopback, where the test servers listen.
  ClientRequest req;
  req.ctx = Context::SystemReach();
  req.url = std::move(url);
  req.timeout = 5s;
  return req;
}

// The handler sends its headers and then holds the response open, so a client that waited for the
// end of the body would run into its 5 s time-out.
TEST(Client, HeadersOnlyDoesNotWaitForTheBody) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Served s([&](ResponseWriter& w, Request&) {
    w.WriteHeader(200);
    (void)w.Flush();
    std::unique_lock lock(mu);
    // Bounded, so that a failing test cannot hang.
    cv.wait_for(lock, 10s, [&] { return release; });
  });
  ClientRequest req;
  req.ctx = Context::SystemReach();
  req.url = s.URL("/");
  req.timeout = 5s;
  req.headers_only = true;
  auto start = std::chrono::steady_clock::now();
  auto r = Do(req);
  auto took = std::chrono::steady_clock::now() - start;
  {
    // Released before the first ASSERT: that one returns on failure, and the destructor of `s`
    // would then have to deal with a handler still waiting.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // 4 s lies below the request's 5 s time-out, so a pass cannot come from the time-out.
  EXPECT_LT(took, 4s) << "the body that never ends was not read";
}

TEST(Client, RedirectLimitAndAddressRule) {
  Served target([](ResponseWriter& w, Request&) { w.Write("here"); });
  Served hop([&](ResponseWriter& w, Request& r) {
    // "/loop" redirects to itself and uses up the limit; other paths lead to the second server,
    // whose address the rule can refuse.
    if (r.path == "/loop") {
      w.Header().Set("Location", "/loop");
    } else {
      w.Header().Set("Location", target.URL("/"));
    }
    w.WriteHeader(302);
  });
  ClientRequest req;
  req.ctx = Context::SystemReach();
  req.url = hop.URL("/loop");
  // Four redirects are followed and the fifth fails.
  req.max_redirects = 4;
  auto loop = Do(req);
  ASSERT_FALSE(loop);
  // The message names the URL first asked for, with Do's fixed wording in place of libcurl's.
  EXPECT_EQ(loop.error().message(), "Get \"" + hop.URL("/loop") + "\": too many redirects");
  EXPECT_EQ(loop.error().code(), std::error_code(CURLE_TOO_MANY_REDIRECTS, CurlCategory()));

  std::vector<std::string> seen;
  req.url = hop.URL("/away");
  req.address_rule = [&](const std::string& addr) -> Result<void> {
    seen.push_back(addr);
    // Lets the first server through and refuses the redirect's target.
    if (addr != hop.Addr()) return Fail("refused by the rule: " + addr);
    return Ok();
  };
  auto away = Do(req);
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().message(),
            "Get \"" + hop.URL("/away") + "\": refused by the rule: " + target.Addr());
  // The exact list shows that the rule was asked once per connection, in order, and before the
  // redirect's target was dialled.
  EXPECT_EQ(seen, (std::vector<std::string>{hop.Addr(), target.Addr()}));
}

TEST(Client, ARefusedConnectionCarriesItsErrorNumber) {
  // Listening and closing again at the end of the block yields a port on which nothing should
  // answer.
  int port;
  {
    auto ln = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(ln);
    port = (*ln)->Port();
  }
  auto r = Do(Reaching("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(r);
  // The system's error number takes the place of CURLE_COULDNT_CONNECT here, as Do found one for
  // the failed connection.
  EXPECT_EQ(r.error().code(), std::error_code(ECONNREFUSED, std::generic_category()));
  ASSERT_NE(r.error().cause(), nullptr);
  // The outer message begins with the method and URL; its cause must not.
  EXPECT_EQ(r.error().cause()->message().find("Get "), std::string::npos)
      << "the cause is the transport's own text";
}

// A failure's text reaches logs, answers and alerts: it names the address without the password
// of its user information.
TEST(Client, AFailureNamesTheAddressWithoutItsPassword) {
  int port;
  {
    auto ln = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(ln);
    port = (*ln)->Port();
  }
  const std::string at = "127.0.0.1:" + std::to_string(port) + "/health";
  auto r = Do(Reaching("http://mon:S3CR3T@" + at));
  ASSERT_FALSE(r);
  const std::string text = r.error().message();
  EXPECT_EQ(text.find("S3CR3T"), std::string::npos) << text;
  // rfind from position 0 tests for a prefix: the user name and the rest of the address stay
  // readable, and only the password is replaced.
  EXPECT_EQ(text.rfind("Get \"http://mon:[REDACTED]@" + at + "\": ", 0), 0u) << text;
}

}  // namespace
}  // namespace vl::http

namespace vl::http {
namespace {

TEST(Client, StatusTextProxyAndEncodingChoices) {
  // The handler returns what it saw of the request in response headers, so the checks need no
  // shared state.
  Served s([](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Seen-Encoding", r.header.Get("Accept-Encoding"));
    w.Header().Set("X-Seen-Version", "1." + std::to_string(r.proto_minor));
    w.WriteHeader(404);
  });
  // A proxy that does not exist: only a request that ignores it gets through.
  std::optional<vl::testing::ScopedEnv> proxy(std::in_place, "http_proxy", "http://127.0.0.1:1");
  ClientRequest via;
  via.ctx = Context::SystemReach();
  via.url = s.URL("/");
  auto refused = Do(via);
  // A copy, so the two requests differ just in the settings below. Both have the reach, so the
  // first one fails at the proxy and not at the reach check.
  ClientRequest direct = via;
  direct.no_proxy = true;
  direct.http1_only = true;
  auto got = Do(direct);
  proxy.reset();
  EXPECT_FALSE(refused);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(got->status_text, "Not Found");
  EXPECT_EQ(got->header.Get("X-Seen-Version"), "1.1");
  // Do asks for all encodings libcurl can decode, so some value must have arrived.
  EXPECT_NE(got->header.Get("X-Seen-Encoding"), "");

  // A caller's own Accept-Encoding goes out as it is.
  direct.header.Set("Accept-Encoding", "identity");
  auto own = Do(direct);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->header.Get("X-Seen-Encoding"), "identity");
}

// A header set to an empty value goes out with that empty value, also one that names a header
// libcurl would otherwise add itself.
TEST(Client, EmptyHeaderValuesAreSent) {
  // The handler runs on a server thread, so `seen` is shared and needs the lock on both sides.
  std::mutex mu;
  HeaderMap seen;
  Served s([&](ResponseWriter& w, Request& r) {
    std::lock_guard lock(mu);
    seen = r.header;
    w.WriteHeader(204);
  });
  ClientRequest req;
  req.ctx = Context::SystemReach();
  req.method = "POST";
  req.url = s.URL("/");
  req.body = "a=1";
  req.header.Set("X-New", "");
  // Do trims a value before it tests for emptiness, so blanks count as empty.
  req.header.Set("X-Blank", "  ");
  // libcurl would add a form Content-Type to this body; the empty value has to replace it.
  req.header.Set("Content-Type", "");
  req.header.Set("X-Kept", "v");
  auto r = Do(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 204);
  std::lock_guard lock(mu);
  for (const char* name : {"X-New", "X-Blank", "Content-Type"}) {
    EXPECT_TRUE(seen.Has(name)) << name;
    // Exactly one empty value: the header is neither dropped nor sent twice.
    EXPECT_EQ(seen.Values(name), std::vector<std::string>{""}) << name;
  }
  EXPECT_EQ(seen.Get("X-Kept"), "v");
}

TEST(Client, OmittedHeadersLeaveOutWhatTheClientWouldAdd) {
  std::mutex mu;
  HeaderMap seen;
  Served s([&](ResponseWriter& w, Request& r) {
    std::lock_guard lock(mu);
    seen = r.header;
    w.WriteHeader(204);
  });
  // First with the header merely listed in omit_headers, then with a value set as well, which must
  // win over the list.
  for (bool given : {false, true}) {
    ClientRequest req;
    req.ctx = Context::SystemReach();
    req.method = "POST";
    req.url = s.URL("/");
    // The body matters: without one libcurl would have no Content-Type to add, and the test would
    // prove nothing.
    req.body = "a=1";
    req.omit_headers = {"Content-Type"};
    if (given) req.header.Set("Content-Type", "text/plain");
    auto r = Do(req);
    ASSERT_TRUE(r) << r.error().message();
    std::lock_guard lock(mu);
    if (given) {
      EXPECT_EQ(seen.Get("Content-Type"), "text/plain");
    } else {
      EXPECT_FALSE(seen.Has("Content-Type")) << seen.Get("Content-Type");
    }
  }
}

TEST(Client, APartialAnswerIsHandedBackWhenTheBodyFails) {
  Served s([](ResponseWriter& w, Request&) {
    w.Header().Set("X-Partial", "yes");
    w.WriteHeader(200);
    (void)w.Write("first");
    (void)w.Flush();
    // The headers and the first bytes are out by now. The pause of 800 ms outlasts the client's
    // 300 ms, so the time-out strikes in the middle of the body.
    std::this_thread::sleep_for(800ms);
  });
  ClientRequest req;
  req.ctx = Context::SystemReach();
  req.url = s.URL("/");
  req.timeout = 300ms;
  ClientResponse partial;
  req.partial = &partial;
  auto got = Do(req);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsTimeout(got.error()));
  // Do returned an error, yet the status and headers that came before it are handed over.
  EXPECT_EQ(partial.status, 200);
  EXPECT_EQ(partial.header.Get("X-Partial"), "yes");
}

}  // namespace
}  // namespace vl::http

namespace vl::http {
namespace {

// An IPv4 address of one of this machine's interfaces other than loopback, or empty.
std::string OwnInterfaceAddress() {
  for (const IP& ip : InterfaceAddrs()) {
    if (ip.Is4() && !ip.IsLoopback()) return ip.String();
  }
  return "";
}

// A request without a reach that includes this machine connects to none of its addresses, in
// any spelling and however it would get there (a redirect, a proxy); with the reach it does.
TEST(Client, ADialWithoutReachRefusesThisMachine) {
  auto loop = vl::testing::EchoServer::Start();
  ASSERT_TRUE(loop) << loop.error().message();
  std::unique_ptr<vl::testing::EchoServer> own;
  // On a machine with loopback alone this server is not started, and its case is left out below.
  if (std::string ip = OwnInterfaceAddress(); !ip.empty()) {
    auto started = vl::testing::EchoServer::StartOn(ip);
    ASSERT_TRUE(started) << started.error().message();
    own = std::move(*started);
  }
  const std::string port = std::to_string((*loop)->port());
  struct Case {
    std::string what, url, proxy;
    vl::testing::EchoServer* listener;
  };
  // In the proxy case the URL's host is a documentation address; what gets dialled is the loopback
  // proxy, and that is the address judged.
  std::vector<Case> cases = {
      {"loopback", "http://127.0.0.1:" + port + "/", "", loop->get()},
      {"short form", "http://127.1:" + port + "/", "", loop->get()},
      {"name", "http://localhost:" + port + "/", "", loop->get()},
      {"proxy", "http://192.0.2.1/", "http://127.0.0.1:" + port, loop->get()},
  };
  if (own) cases.push_back({"interface", "http://" + own->addr() + "/", "", own.get()});

  // The default context and one that denies the reach outright must behave alike.
  const std::pair<const char*, Context> held[] = {
      {"no reach", Context::Background()},
      {"reach without this machine", Context::WithReach(Context::Background(), false)},
  };
  for (const auto& [name, ctx] : held) {
    for (const Case& c : cases) {
      ClientRequest req;
      req.ctx = ctx;
      req.url = c.url;
      req.timeout = 5s;
      if (!c.proxy.empty()) req.proxy = c.proxy;
      // The listener's count proves that nothing was dialled, which the error text alone could
      // not.
      int before = c.listener->accepted();
      auto r = Do(req);
      ASSERT_FALSE(r) << name << ", " << c.what;
      EXPECT_TRUE(IsThisMachineRefusal(r.error()))
          << name << ", " << c.what << ": " << r.error().message();
      EXPECT_NE(r.error().message().find("which the caller may not reach"), std::string::npos)
          << r.error().message();
      EXPECT_EQ(c.listener->accepted(), before) << name << ", " << c.what;
    }
  }

  // The same cases with the reach: now each connection must arrive at its listener.
  for (const Case& c : cases) {
    ClientRequest req = Reaching(c.url);
    if (!c.proxy.empty()) req.proxy = c.proxy;
    int before = c.listener->accepted();
    auto r = Do(req);
    // The listener is an echo server and not an HTTP server, so the request may fail; it just must
    // not fail as a refusal.
    if (!r) {
      EXPECT_FALSE(IsThisMachineRefusal(r.error())) << c.what << ": " << r.error().message();
    }
    EXPECT_GT(c.listener->accepted(), before) << c.what;
  }
}

}  // namespace
}  // namespace vl::http
