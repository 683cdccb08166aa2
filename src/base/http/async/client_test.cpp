#include "base/http/async/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/http/async/h2_nginx.h"
#include "base/http/async/test_server.h"
#include "base/net.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"

namespace vl::http::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TestServer;

// One io_context for a whole test, made before the client and so destroyed after it: pooled
// sockets must not outlive their context.
asio::io_context& loop() {
  static asio::io_context ioc;
  return ioc;
}

template <class T>
T run(asio::awaitable<T> aw) {
  auto& ioc = loop();
  ioc.restart();
  auto f = asio::co_spawn(ioc, std::move(aw), asio::use_future);
  ioc.run();
  return f.get();
}

// The servers of these tests are on loopback: a call is the panel's own work, which reaches
// them, unless the test holds it off this machine.
Result<Response> get(Client& c, const std::string& url, Call call = {}, HeaderList h = {},
                     bool held = false) {
  call.reachesThisMachine = !held;
  Request r;
  r.url = url;
  r.headers = std::move(h);
  if (call.deadline == SteadyTime::max()) call.deadline = std::chrono::steady_clock::now() + 5s;
  return run(c.Do(r, call));
}

// The least store a caller can give: each host's cookies by name, the newest value kept.
class HostStore final : public CookieStore {
 public:
  std::string Header(const URL& url) override {
    std::string out;
    for (const auto& [name, value] : byHost_[url.host]) {
      if (!out.empty()) out += "; ";
      out += name + "=" + value;
    }
    return out;
  }
  void Store(const URL& url, const std::vector<std::string>& lines) override {
    for (const auto& line : lines) {
      std::string pair = line.substr(0, line.find(';'));
      auto eq = pair.find('=');
      if (eq != std::string::npos) byHost_[url.host][pair.substr(0, eq)] = pair.substr(eq + 1);
    }
  }

 private:
  std::map<std::string, std::map<std::string, std::string>> byHost_;
};

bool basic(const TestServer::Req& req, TestServer::Res& res, asio::ip::tcp::socket&) {
  std::string t(req.target());
  if (t == "/cookie") {
    res.set(boost::beast::http::field::set_cookie, "sid=abc; Path=/");
    res.body() = "set";
  } else if (t == "/echo") {
    res.body() = std::string(req[boost::beast::http::field::cookie]) + "|" +
                 std::string(req[boost::beast::http::field::authorization]);
  } else if (t.starts_with("/chain/")) {
    int n = std::stoi(t.substr(7));
    if (n > 0) {
      res.result(302);
      res.set(boost::beast::http::field::location, "/chain/" + std::to_string(n - 1));
    } else {
      res.body() = "end";
    }
  } else if (t.starts_with("/big/")) {
    res.body() = std::string(std::stoul(t.substr(5)), 'x');
  } else if (t == "/reset") {
    return false;
  } else {
    res.body() = "ok";
  }
  return true;
}

TEST(AsyncClient, GetKeepsConnectionsAndCountsBody) {
  TestServer srv(basic);
  Client c({});
  for (int i = 0; i < 3; ++i) {
    auto r = get(c, srv.URL("/big/100000"), {.keepBody = 10});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->bytes, 100000);
    EXPECT_EQ(r->body, std::string(10, 'x'));
    EXPECT_TRUE(r->cut);
  }
  EXPECT_EQ(c.dials(), 1);
  EXPECT_EQ(srv.accepted(), 1);
}

TEST(AsyncClient, ReusesWithinOneContext) {
  TestServer srv(basic);
  Client c({});
  auto both = [&]() -> asio::awaitable<int> {
    Request r;
    r.url = srv.URL("/");
    Call call{.deadline = std::chrono::steady_clock::now() + 5s, .reachesThisMachine = true};
    auto a = co_await c.Do(r, call);
    auto b = co_await c.Do(r, call);
    co_return (a ? a->status : 0) + (b ? b->status : 0);
  };
  EXPECT_EQ(run(both()), 400);
  EXPECT_EQ(c.dials(), 1);
  EXPECT_EQ(srv.accepted(), 1);
}

// A lane keeps its caller's connection from call to call, hands it to the pool when the caller
// goes to another origin, and its one timer and stop hook still end each call on its own terms.
TEST(AsyncClient, LaneKeepsItsConnectionAndEndsEachCall) {
  auto slow = [](const TestServer::Req& req, TestServer::Res& res, asio::ip::tcp::socket&) {
    std::this_thread::sleep_for(req.target() == "/slow" ? 200ms : 0ms);
    res.body() = "ok";
    return true;
  };
  TestServer a(slow), b(slow);
  Client c({});
  Stopper stop;
  Lane lane;
  auto call = [&](const std::string& url, Duration limit,
                  Lane* l) -> asio::awaitable<Result<Response>> {
    Request r;
    r.url = url;
    co_return co_await c.Do(r, {.deadline = std::chrono::steady_clock::now() + limit,
                                .stop = &stop,
                                .lane = l,
                                .reachesThisMachine = true});
  };
  auto statuses = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto note = [&](const Result<Response>& r) {
      out.push_back(r ? std::to_string(r->status) : r.error().message());
    };
    for (int i = 0; i < 3; ++i) note(co_await call(a.URL("/"), 5s, &lane));
    note(co_await call(b.URL("/"), 5s, &lane));
    note(co_await call(a.URL("/"), 5s, nullptr));  // the pool has the lane's first connection
    auto late = co_await call(b.URL("/slow"), 50ms, &lane);
    out.push_back(
        late ? "answered"
             : (KindOf(late.error()) == ErrorKind::Timeout ? "timeout" : late.error().message()));
    // The timed-out call's timer has no say over the next one.
    note(co_await call(b.URL("/slow"), 5s, &lane));
    co_return out;
  };
  EXPECT_EQ(run(statuses()),
            (std::vector<std::string>{"200", "200", "200", "200", "200", "timeout", "200"}));
  EXPECT_EQ(a.accepted(), 1);
  EXPECT_EQ(b.accepted(), 2);  // the timed-out connection is not reused

  stop.Stop();
  auto stopped = run(call(a.URL("/"), 5s, &lane));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(KindOf(stopped.error()), ErrorKind::Cancelled);
}

TEST(AsyncClient, RedirectsAndTheirLimit) {
  TestServer srv(basic);
  Client c({});
  auto r = get(c, srv.URL("/chain/9"), {.keepBody = 100});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "end");
  EXPECT_EQ(r->url.target, "/chain/0");
  auto too = get(c, srv.URL("/chain/10"));
  ASSERT_FALSE(too);
  EXPECT_NE(too.error().message().find("stopped after 10 redirects"), std::string::npos);
  EXPECT_EQ(KindOf(too.error()), ErrorKind::Other);
}

TEST(AsyncClient, JarAndCredentialsAcrossHosts) {
  TestServer other(basic, "127.0.0.2");
  auto toOther = [&](const TestServer::Req& req, TestServer::Res& res, asio::ip::tcp::socket& s) {
    if (req.target() == "/away") {
      res.result(302);
      res.set(boost::beast::http::field::location,
              "http://127.0.0.2:" + std::to_string(other.port()) + "/echo");
      return true;
    }
    return basic(req, res, s);
  };
  TestServer srv(toOther);
  Client c({});
  HostStore jar;
  ASSERT_TRUE(get(c, srv.URL("/cookie"), {.jar = &jar}));
  auto same =
      get(c, srv.URL("/echo"), {.jar = &jar, .keepBody = 100}, {{"Authorization", "Bearer t"}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->body, "sid=abc|Bearer t");
  EXPECT_EQ(same->sent.back(), (std::pair<std::string, std::string>("Cookie", "sid=abc")));
  auto away =
      get(c, srv.URL("/away"), {.jar = &jar, .keepBody = 100}, {{"Authorization", "Bearer t"}});
  ASSERT_TRUE(away) << away.error().message();
  EXPECT_EQ(away->body, "|");  // neither the jar's cookie nor the credentials left the host
}

TEST(AsyncClient, TransportErrorKinds) {
  Client c({});
  auto dns = get(c, "http://nothing.invalid/");
  ASSERT_FALSE(dns);
  EXPECT_EQ(KindOf(dns.error()), ErrorKind::DNS);
  EXPECT_NE(dns.error().message().find("no such host"), std::string::npos);

  int port;
  {
    TestServer gone(basic);
    port = gone.port();
  }
  auto refused = get(c, "http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(KindOf(refused.error()), ErrorKind::Network);
  EXPECT_NE(refused.error().message().find("connection refused"), std::string::npos);

  TestServer srv(basic);
  auto reset = get(c, srv.URL("/reset"));
  ASSERT_FALSE(reset);

  auto bad = get(c, "ftp://127.0.0.1/");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("unsupported protocol scheme"), std::string::npos);
}

TEST(AsyncClient, DeadlineAndStopEndTheWait) {
  TestServer srv([](const TestServer::Req& req, TestServer::Res& res, asio::ip::tcp::socket&) {
    std::this_thread::sleep_for(req.target() == "/slow" ? 300ms : 0ms);
    res.body() = "late";
    return true;
  });
  Client c({});
  auto t = get(c, srv.URL("/slow"), {.deadline = std::chrono::steady_clock::now() + 50ms});
  ASSERT_FALSE(t);
  EXPECT_EQ(KindOf(t.error()), ErrorKind::Timeout);
  EXPECT_NE(t.error().message().find("context deadline exceeded"), std::string::npos);

  Stopper stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.Stop();
  });
  auto s = get(c, srv.URL("/slow"), {.stop = &stop});
  stopper.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(KindOf(s.error()), ErrorKind::Cancelled);
}

// Writes `head`, then `unit` again and again until the reader goes away (at most `maxBytes`,
// so that a reader that keeps it all ends the case at its deadline, not the machine).
bool endless(asio::ip::tcp::socket& sock, std::string_view head, std::string_view unit,
             size_t maxBytes) {
  boost::system::error_code ec;
  asio::write(sock, asio::buffer(head.data(), head.size()), ec);
  auto until = std::chrono::steady_clock::now() + 6s;
  for (size_t sent = 0; !ec && sent < maxBytes && std::chrono::steady_clock::now() < until;
       sent += unit.size())
    asio::write(sock, asio::buffer(unit.data(), unit.size()), ec);
  return false;
}

std::string repeated(std::string_view unit, size_t size) {
  std::string out;
  while (out.size() < size) out += unit;
  return out;
}

// Chunk framing whose end never comes (a chunk-size line, its extensions, the trailer section)
// fails the body once the framing passes its bound, long before the deadline; and a body of
// good chunks that never ends still ends at the deadline.
TEST(AsyncClient, ChunkFramingIsBoundedAndTheDeadlineHoldsWhileBytesCome) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk = "4000\r\n" + std::string(16384, 'x') + "\r\n";
  std::map<std::string, std::pair<std::string, std::string>> answers = {
      {"/size", {head, std::string(16384, 'f')}},
      {"/ext", {head + "5", repeated(";name=value", 16384)}},
      {"/trailer", {head + "5\r\nhello\r\n0\r\n", repeated("X-Trailer: more\r\n", 16384)}},
      {"/body", {head, chunk}},
  };
  TestServer srv([&](const TestServer::Req& req, TestServer::Res&, asio::ip::tcp::socket& sock) {
    const auto& [first, unit] = answers.at(std::string(req.target()));
    return endless(sock, first, unit, req.target() == "/body" ? SIZE_MAX : size_t(64) << 20);
  });
  Client c({});
  struct Case {
    std::string path;
    int64_t bytes;
  };
  for (const Case& k : std::vector<Case>{{"/size", 0}, {"/ext", 0}, {"/trailer", 5}}) {
    SCOPED_TRACE(k.path);
    auto r = get(c, srv.URL(k.path), {.deadline = std::chrono::steady_clock::now() + 20s});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(r->bodyErr);
    EXPECT_EQ(r->bodyErr->message(), "the answer's chunk framing passed 64 KiB");
    EXPECT_EQ(r->bytes, k.bytes);
  }

  auto begin = std::chrono::steady_clock::now();
  auto r = get(c, srv.URL("/body"), {.deadline = begin + 1s});
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->bodyErr);
  EXPECT_EQ(r->bodyErr->message(), "context deadline exceeded");
  EXPECT_EQ(KindOf(*r->bodyErr), ErrorKind::Timeout);
  EXPECT_GT(r->bytes, 16384);
  // The deadline, give or take what a busy machine adds.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 1500ms);
}

TEST(AsyncClient, DialControlSeesEveryHop) {
  TestServer other(basic, "127.0.0.2");
  auto toOther = [&](const TestServer::Req& req, TestServer::Res& res, asio::ip::tcp::socket& s) {
    if (req.target() == "/away") {
      res.result(302);
      res.set(boost::beast::http::field::location,
              "http://127.0.0.2:" + std::to_string(other.port()) + "/");
      return true;
    }
    return basic(req, res, s);
  };
  TestServer srv(toOther);
  std::vector<std::string> seen;
  Options o;
  o.dialControl = [&](const std::string& net, const std::string& addr) -> Result<void> {
    seen.push_back(net + " " + addr);
    if (addr.starts_with("127.0.0.2:")) return Fail("address 127.0.0.2 is not allowed");
    return Ok();
  };
  Client c(o);
  auto r = get(c, srv.URL("/away"));
  ASSERT_FALSE(r);
  EXPECT_EQ(KindOf(r.error()), ErrorKind::Network);
  EXPECT_NE(r.error().message().find("address 127.0.0.2 is not allowed"), std::string::npos);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "tcp4 127.0.0.1:" + std::to_string(srv.port()));
  EXPECT_EQ(other.accepted(), 0);
}

// A server of one connection that speaks raw bytes: it reads the request head, then runs the
// script on the blocking socket.
class RawServer {
 public:
  using Script = std::function<void(int fd, const std::string& afterHead)>;
  explicit RawServer(Script script)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), script_(std::move(script)) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      auto sock = acceptor_.accept(ec);
      if (ec) return;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        auto n = ::recv(sock.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) return;
        got.append(buf, static_cast<size_t>(n));
      }
      script_(sock.native_handle(), got.substr(got.find("\r\n\r\n") + 4));
    });
  }
  ~RawServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }

  static void send(int fd, std::string_view text) {
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }
  // What arrives within `wait`, up to n bytes.
  static std::string recvFor(int fd, size_t n, std::chrono::milliseconds wait) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + wait;
    char buf[4096];
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
      auto k = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), MSG_DONTWAIT);
      if (k > 0)
        out.append(buf, static_cast<size_t>(k));
      else
        std::this_thread::sleep_for(5ms);
    }
    return out;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  Script script_;
  std::thread thread_;
};

Result<Response> post(Client& c, const std::string& url, HeaderList h) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = std::move(h);
  r.body = "payload";
  return run(c.Do(r, {.deadline = std::chrono::steady_clock::now() + 5s,
                      .keepBody = 100,
                      .reachesThisMachine = true}));
}

// A body that asks for "100-continue" waits for the go-ahead, is never sent after a final answer,
// and goes anyway when the server says nothing; interim answers are never taken for the final one.
TEST(AsyncClient, ContinueAndInterimAnswers) {
  const HeaderList expect{{"Expect", "100-continue"}};
  Options o;
  o.continueWait = 300ms;
  Client c(o);
  {
    std::string early;
    RawServer srv([&](int fd, const std::string& after) {
      early = after + RawServer::recvFor(fd, 7, 100ms);
      RawServer::send(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      std::string body = RawServer::recvFor(fd, 7, 2000ms);
      RawServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body);
    });
    auto r = post(c, srv.URL(), expect);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "payload");
    EXPECT_EQ(early, "") << "the body went before the go-ahead";
  }
  {
    std::string sent;
    {
      RawServer srv([&](int fd, const std::string& after) {
        RawServer::send(fd, "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 2\r\n\r\nno");
        sent = after + RawServer::recvFor(fd, 7, 500ms);
      });
      auto r = post(c, srv.URL(), expect);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 417);
      EXPECT_EQ(r->body, "no");
    }
    // Read once the server's thread has ended, after its whole listening time.
    EXPECT_EQ(sent, "") << "the body went after a final answer";
  }
  {
    // Silent: the body goes after the wait.
    RawServer srv([&](int fd, const std::string& after) {
      std::string body = after + RawServer::recvFor(fd, 7 - after.size(), 2000ms);
      RawServer::send(fd, "HTTP/1.1 201 Created\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body);
    });
    auto begin = std::chrono::steady_clock::now();
    auto r = post(c, srv.URL(), expect);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "payload");
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
  }
  {
    // Without the header the body goes at once; a 103 and an unasked 100 come before the answer.
    RawServer srv([&](int fd, const std::string& after) {
      std::string body = after + RawServer::recvFor(fd, 7 - after.size(), 2000ms);
      RawServer::send(fd,
                      "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
                      "HTTP/1.1 100 Continue\r\n\r\n"
                      "HTTP/1.1 200 OK\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    auto r = post(c, srv.URL(), {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "payload");
  }
}

// A caller's round tripper in place of connections: it answers /hop/N with a redirect to
// /hop/N-1 until /hop/0, which says 200, and keeps every hop it was given.
class ScriptedTransport final : public RoundTripper {
 public:
  asio::awaitable<Result<Response>> RoundTrip(const Request& req, const Call& call) override {
    Response r;
    {
      std::lock_guard lock(mu_);
      hops.push_back(req);
    }
    auto u = ParseURL(req.url);
    std::string path = u ? u->path : "";
    int n = path.starts_with("/hop/") ? std::stoi(path.substr(5)) : -1;
    if (n > 0) {
      r.status = 302;
      r.headers = {{"Location", "/hop/" + std::to_string(n - 1)},
                   {"Set-Cookie", "at=" + std::to_string(n) + "; Path=/"}};
    } else {
      r.status = 200;
      r.reason = "OK";
      r.body = std::string("done").substr(0, call.keepBody);
      r.bytes = 4;
      r.cut = call.keepBody < 4;
    }
    co_return r;
  }
  std::mutex mu_;
  std::vector<Request> hops;
};

TEST(AsyncClient, CallersRoundTripperCarriesEveryHop) {
  auto tr = std::make_shared<ScriptedTransport>();
  Options o;
  o.transport = tr;
  o.maxRedirects = -1;
  o.dialControl = [](const std::string&, const std::string&) -> Result<void> {
    return Fail("no connection should be opened");
  };
  Client c(o);
  HostStore jar;
  Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:1/hop/12";
  req.headers = {{"X-Trace", "t1"}, {"Authorization", "Bearer k"}};
  req.body = "a=1";
  auto r = run(
      c.Do(req, {.deadline = std::chrono::steady_clock::now() + 5s, .jar = &jar, .keepBody = 2}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "do");
  EXPECT_TRUE(r->cut);
  EXPECT_EQ(r->url.path, "/hop/0");
  EXPECT_EQ(c.dials(), 0);
  // Twelve redirects are followed: the client sets no limit of its own here.
  ASSERT_EQ(tr->hops.size(), 13u);
  const Request& first = tr->hops[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.body, "a=1");
  EXPECT_EQ(first.url, "http://127.0.0.1:1/hop/12");
  HeaderList sent = first.headers;
  std::erase_if(sent, [](const auto& kv) { return kv.first == "Content-Type"; });
  EXPECT_EQ(sent, (HeaderList{{"X-Trace", "t1"}, {"Authorization", "Bearer k"}}));
  // A 302 turns the POST into a GET without a body; the jar's cookie rides on the next hop.
  const Request& second = tr->hops[1];
  EXPECT_EQ(second.method, "GET");
  EXPECT_EQ(second.body, "");
  EXPECT_NE(std::find(second.headers.begin(), second.headers.end(),
                      std::pair<std::string, std::string>{"Cookie", "at=12"}),
            second.headers.end());
}

TEST(AsyncClient, HTTP2WhenTheServerOffersIt) {
  testing::H2Nginx nginx;
  ASSERT_NE(nginx.port(), 0) << "nginx with http2 did not start";
  vl::testing::ScopedEnv ca("SSL_CERT_FILE", nginx.cert());
  Client c({});
  HeaderList step{{"X-Step", "one"}};
  auto r = get(c, nginx.URL("/proto"), {.keepBody = 100}, step);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->reason, "OK");
  EXPECT_EQ(r->body, "HTTP/2.0 GET one");
  EXPECT_EQ(r->Header("Content-Type"), "text/plain");

  auto p = post(c, nginx.URL("/proto"), {{"Content-Type", "text/plain"}});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->body, "HTTP/2.0 POST ");

  auto redirected = get(c, nginx.URL("/to-proto"), {.keepBody = 100});
  ASSERT_TRUE(redirected) << redirected.error().message();
  EXPECT_EQ(redirected->body, "HTTP/2.0 GET ");
  EXPECT_EQ(redirected->url.path, "/proto");

  // 1 MiB is sixteen times the first flow-control window: it is counted whole, kept in part.
  Trace trace;
  auto big =
      get(c, nginx.URL("/big"),
          {.deadline = std::chrono::steady_clock::now() + 10s, .keepBody = 100, .trace = &trace});
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->bytes, 1 << 20);
  EXPECT_EQ(big->body, std::string(100, '\0'));
  EXPECT_TRUE(big->cut);
  EXPECT_FALSE(big->bodyErr);
  EXPECT_TRUE(trace.gotConn && trace.firstByte);
  // One connection carried every request, one after the other.
  EXPECT_EQ(c.dials(), 1);

  // A stop ends a request in flight on the shared connection.
  Stopper stop;
  stop.Stop();
  auto cancelled = get(c, nginx.URL("/big"), {.stop = &stop, .keepBody = 10});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(KindOf(cancelled.error()), ErrorKind::Cancelled) << cancelled.error().message();
}

TEST(AsyncClient, SleepEndsAtStop) {
  Stopper stop;
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    stop.Stop();
  });
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(SleepFor(&stop, 10s)));
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_TRUE(run(SleepFor(nullptr, 1ms)));
  Stopper past(std::chrono::steady_clock::now());
  EXPECT_FALSE(run(SleepFor(&past, 1s)));
}

}  // namespace
}  // namespace vl::http::async

namespace vl::http::async {
namespace {

// The environment's proxy carries plain http in absolute form; a dial hook turns it off, and
// no_proxy names hosts that go direct.
TEST(AsyncClient, EnvironmentProxy) {
  TestServer proxy([](const TestServer::Req& req, TestServer::Res& res, asio::ip::tcp::socket&) {
    res.body() = "via proxy " + std::string(req.target());
    return true;
  });
  vl::testing::ScopedEnv hp("http_proxy", proxy.URL(""));
  vl::testing::ScopedEnv np("no_proxy", "direct.invalid");
  Client c({});
  auto r = get(c, "http://far.invalid/x?y=1", {.keepBody = 100});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "via proxy http://far.invalid/x?y=1");
  auto direct = get(c, "http://direct.invalid/");
  ASSERT_FALSE(direct);
  EXPECT_EQ(KindOf(direct.error()), ErrorKind::DNS);

  Options o;
  o.dialControl = [](const std::string&, const std::string&) -> Result<void> { return Ok(); };
  Client guarded(o);
  auto g = get(guarded, "http://far.invalid/x");
  ASSERT_FALSE(g);
  EXPECT_EQ(KindOf(g.error()), ErrorKind::DNS);
}

// A call without the reach of this machine connects to none of its addresses, whatever the
// spelling; a connection pooled for a call with the reach is not lent to one without it.
TEST(AsyncClient, ADialWithoutReachRefusesThisMachine) {
  TestServer loop(basic);
  std::unique_ptr<TestServer> own;
  std::string own_ip;
  for (const IP& ip : InterfaceAddrs()) {
    if (ip.Is4() && !ip.IsLoopback()) {
      own_ip = ip.String();
      own = std::make_unique<TestServer>(basic, own_ip);
      break;
    }
  }
  const std::string port = std::to_string(loop.port());
  struct Case {
    std::string what, url;
    TestServer* server;
  };
  std::vector<Case> cases = {
      {"loopback", loop.URL("/"), &loop},
      {"short form", "http://127.1:" + port + "/", &loop},
      {"name", "http://localhost:" + port + "/", &loop},
  };
  if (own) {
    cases.push_back(
        {"interface", "http://" + own_ip + ":" + std::to_string(own->port()) + "/", own.get()});
  }
  Client c({.environmentProxy = false});
  for (const Case& k : cases) {
    int before = k.server->accepted();
    auto r = get(c, k.url, {}, {}, /*held=*/true);
    ASSERT_FALSE(r) << k.what;
    EXPECT_TRUE(IsThisMachineRefusal(r.error())) << k.what << ": " << r.error().message();
    EXPECT_NE(r.error().message().find("which the caller may not reach"), std::string::npos)
        << r.error().message();
    EXPECT_EQ(k.server->accepted(), before) << k.what;
  }
  EXPECT_EQ(c.dials(), 0);

  for (const Case& k : cases) {
    auto r = get(c, k.url);
    ASSERT_TRUE(r) << k.what << ": " << r.error().message();
    EXPECT_EQ(r->status, 200) << k.what;
    // The connection just pooled was opened with the reach: a held call does not borrow it.
    int before = k.server->accepted();
    auto held_again = get(c, k.url, {}, {}, /*held=*/true);
    ASSERT_FALSE(held_again) << k.what;
    EXPECT_TRUE(IsThisMachineRefusal(held_again.error())) << held_again.error().message();
    EXPECT_EQ(k.server->accepted(), before) << k.what;
  }
}

}  // namespace
}  // namespace vl::http::async
