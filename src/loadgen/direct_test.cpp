// Runs whose requests never change go on raw sockets: each case runs once that way and once
// through the client, against the same server, and both must write the same samples.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <thread>

#include "base/http/async/test_server.h"
#include "base/testing/temp_dir.h"
#include "loadgen/engine_internal.h"
#include "loadgen/runs_test.h"

namespace vl::loadgen {
namespace {

using namespace testrun;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using async::testing::TestServer;

// Writes raw bytes as the whole answer, then closes the connection.
bool raw(asio::ip::tcp::socket& sock, std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(sock, asio::buffer(bytes.data(), bytes.size()), ec);
  return false;
}

// Writes `head`, then `unit` again and again until the reader goes away, for at most `limit`
// (so that a reader that keeps taking it all ends the case at its time-out, not the machine).
bool endless(asio::ip::tcp::socket& sock, std::string_view head, std::string_view unit,
             size_t maxBytes = 64 << 20) {
  boost::system::error_code ec;
  asio::write(sock, asio::buffer(head.data(), head.size()), ec);
  auto until = std::chrono::steady_clock::now() + 6s;
  for (size_t sent = 0; !ec && sent < maxBytes && std::chrono::steady_clock::now() < until;
       sent += unit.size())
    asio::write(sock, asio::buffer(unit.data(), unit.size()), ec);
  return false;
}

constexpr std::string_view kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// An endless chunk-size line, extension, trailer section, or a body of good chunks that never
// ends; nullopt for another path.
std::optional<bool> hostile(std::string_view t, asio::ip::tcp::socket& sock) {
  static const std::string hex(16384, 'f'), ext = [] {
    std::string e;
    while (e.size() < 16384) e += ";name=value";
    return e;
  }();
  static const std::string trailer = [] {
    std::string e;
    while (e.size() < 16384) e += "X-Trailer: more\r\n";
    return e;
  }();
  static const std::string chunk = "4000\r\n" + std::string(16384, 'x') + "\r\n";
  if (t == "/endless-size") return endless(sock, kChunkedHead, hex);
  if (t == "/endless-ext") return endless(sock, std::string(kChunkedHead) + "5", ext);
  if (t == "/endless-trailer")
    return endless(sock, std::string(kChunkedHead) + "5\r\nhello\r\n0\r\n", trailer);
  // Taken and dropped by the reader as it comes: no bound on what goes.
  if (t == "/endless-body") return endless(sock, kChunkedHead, chunk, SIZE_MAX);
  return std::nullopt;
}

bool script(const TestServer::Req& req, TestServer::Res& res, asio::ip::tcp::socket& sock) {
  std::string t(req.target());
  if (auto h = hostile(t, sock)) return *h;
  if (t == "/404") {
    res.result(404);
  } else if (t == "/chunked") {
    return raw(
        sock,
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\n!!!\r\n0\r\n"
        "\r\n");
  } else if (t == "/to-eof") {
    return raw(sock, "HTTP/1.1 200 OK\r\n\r\nuntil the end");
  } else if (t == "/short") {
    return raw(sock, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  } else if (t == "/garbage") {
    return raw(sock, "NOT HTTP AT ALL\r\n\r\n");
  } else if (t == "/cut-head") {
    return raw(sock, "HTTP/1.1 200 OK\r\nContent-Le");
  } else if (t == "/drop") {
    return false;
  } else if (t == "/interim") {
    return raw(sock,
               "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
               "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  } else if (t == "/then-close") {
    // Says keep-alive, then closes: the next request finds the connection gone.
    return raw(sock, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  } else if (t == "/close") {
    return raw(sock, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
  } else if (t == "/to-created") {
    res.result(302);
    res.set(bhttp::field::location, "/created");
  } else if (t == "/created") {
    res.result(201);
  } else if (t == "/cookie") {
    res.set(bhttp::field::set_cookie, "sid=7; Path=/");
    res.body() = "set";
  } else if (t == "/echo") {
    res.body() = std::string(req.method_string()) +
                 " cookie=" + std::string(req[bhttp::field::cookie]) + " body=" + req.body();
  } else if (t == "/slowhead") {
    std::this_thread::sleep_for(1500ms);
    res.body() = "late";
  } else if (t == "/slowbody") {
    raw(sock, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    std::this_thread::sleep_for(1500ms);
    return false;
  } else {
    res.body() = "ok";
  }
  return true;
}

// The fields of one CSV record (quotes doubled inside quoted fields).
std::vector<std::string> csvFields(std::string_view line) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        out.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        out.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// Each sample as "label code message thread success failure bytes sentBytes", in the order
// written; the times and the live user count differ from run to run and are left out.
std::vector<std::string> samplesOf(const std::string& jtlPath) {
  std::vector<std::string> rows;
  auto text = readAll(jtlPath);
  size_t pos = text.find('\n');
  while (pos != std::string::npos && pos + 1 < text.size()) {
    size_t end = text.find('\n', pos + 1);
    auto f = csvFields(std::string_view(text).substr(pos + 1, end - pos - 1));
    if (f.size() >= 11)
      rows.push_back(f[2] + " | " + f[3] + " | " + f[4] + " | " + f[5] + " | " + f[7] + " | " +
                     f[8] + " | " + f[9] + " | " + f[10]);
    pos = end;
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

struct Case {
  std::string name;
  std::vector<Step> steps;
  std::string cookies = "";  // the suite's mode; empty: a jar per user
  int64_t timeoutSec = 2;
  std::string expect;  // a part of the first sample's row
};

Step step(std::string path, std::string name = "s", std::string method = "GET") {
  Step st;
  st.Name = std::move(name);
  st.Method = std::move(method);
  st.Url = std::move(path);
  return st;
}

// Runs the suite to its end; the samples it wrote, and whether it went the direct way.
std::pair<std::vector<std::string>, bool> runOnce(const Suite& s, bool direct,
                                                  const std::string& dir) {
  Options o;
  o.ReachesThisMachine = true;  // the targets listen on this machine
  o.Dir = dir;
  o.Direct = direct;
  o.IoThreads = 2;
  int64_t before = directRuns();
  auto r = Start(s, o);
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return {};
  EXPECT_TRUE((*r)->Wait());
  EXPECT_TRUE((*r)->Result.Complete);
  return {samplesOf(dir + "/result.jtl"), directRuns() > before};
}

const std::string kFramingFailure =
    "| false | could not read the response body: the answer's chunk framing passed 64 KiB";

TEST(Direct, SamplesAsTheClientGivesThem) {
  TestServer srv(script);
  int closed = [] {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return static_cast<int>(a.local_endpoint().port());  // free once the acceptor goes
  }();
  Step post = step("/echo", "post", "POST");
  post.Body = R"({"a":1})";
  Step head = step("/ok", "head", "HEAD");
  Step fast = step("/ok", "fast");
  fast.Assert.MaxMs = 60000;
  Step wanted = step("/404", "wanted");
  wanted.Assert.Status = {404};
  std::vector<Case> cases = {
      {"plain", {step("/ok")}, "", 2, "s | 200 | OK | t 1-1 | true |  | 2 | "},
      {"error status", {step("/404"), wanted}, "", 2, "status 404 Not Found"},
      {"chunked", {step("/chunked")}, "", 2, "| true |  | 8 |"},
      {"to the end", {step("/to-eof")}, "", 2, "| true |  | 13 |"},
      {"short body",
       {step("/short")},
       "",
       2,
       "could not read the response body: unexpected EOF | 3 |"},
      {"garbage", {step("/garbage")}, "", 2, "malformed HTTP response"},
      {"cut head", {step("/cut-head")}, "", 2, "malformed HTTP response"},
      {"dropped", {step("/drop")}, "", 2, "TRANSPORT_ERROR"},
      {"interim answers", {step("/interim")}, "", 2, "| 200 | OK |"},
      {"closed after keep-alive", {step("/then-close")}, "", 2, "| true |"},
      {"connection close", {step("/close")}, "", 2, "| true |"},
      {"redirect", {step("/to-created")}, "", 2, "| 201 | Created |"},
      // "GET cookie=sid=7 body=": the cookie went with the echo of the same loop.
      {"cookies kept", {step("/cookie"), step("/echo", "echo")}, "user", 2, "| true |  | 22 |"},
      {"cookies per loop", {step("/cookie"), step("/echo", "echo")}, "loop", 2, "| 200 |"},
      {"cookies off", {step("/cookie"), step("/echo", "echo")}, "off", 2, "| 200 |"},
      {"post and head", {post, head, fast}, "", 2, "post | 200 |"},
      {"refused",
       {step("http://127.0.0.1:" + std::to_string(closed) + "/")},
       "",
       2,
       "CONNECT_ERROR"},
      // Framing whose end never comes fails the sample once it passes its bound, long before
      // the time-out.
      {"endless chunk size", {step("/endless-size")}, "", 30, kFramingFailure + " | 0 |"},
      {"endless chunk extension", {step("/endless-ext")}, "", 30, kFramingFailure + " | 0 |"},
      {"endless trailer", {step("/endless-trailer")}, "", 30, kFramingFailure + " | 5 |"},
      {"slow head", {step("/slowhead")}, "", 1, "TIMEOUT"},
      {"slow body",
       {step("/slowbody")},
       "",
       1,
       "could not read the response body: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vl::testing::TempDir dir("vl-direct");
    Suite s;
    s.Name = "t";
    s.BaseUrl = srv.URL("/");
    s.Cookies = c.cookies;
    s.Steps = c.steps;
    s.Load.Users = c.timeoutSec < 2 ? 1 : 2;
    s.Load.Loops = 2;
    s.Load.TimeoutSec = c.timeoutSec;
    Normalize(s);
    ASSERT_TRUE(Validate(s));
    auto [viaClient, clientDirect] = runOnce(s, false, dir.File("client"));
    auto [direct, wentDirect] = runOnce(s, true, dir.File("direct"));
    EXPECT_FALSE(clientDirect);
    EXPECT_TRUE(wentDirect);
    ASSERT_EQ(viaClient.size(), size_t(s.Load.Users * s.Load.Loops) * c.steps.size());
    EXPECT_EQ(direct, viaClient);
    bool found = false;
    for (const auto& row : direct) found = found || row.find(c.expect) != std::string::npos;
    EXPECT_TRUE(found) << c.expect << " in\n" << (direct.empty() ? "" : direct[0]);
  }
}

// A body that keeps coming keeps the reader busy: the request still ends at its time-out, on
// both ways, and not a scan or a timer's turn later.
TEST(Direct, TimeOutWhileTheBodyKeepsComing) {
  TestServer srv(script);
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "client");
    vl::testing::TempDir dir("vl-direct");
    Suite s;
    s.Name = "t";
    s.BaseUrl = srv.URL("/");
    s.Steps = {step("/endless-body")};
    s.Load.Users = 1;
    s.Load.Loops = 1;
    s.Load.TimeoutSec = 1;
    Normalize(s);
    ASSERT_TRUE(Validate(s));
    int64_t before = directRuns();
    auto begin = std::chrono::steady_clock::now();
    runOnce(s, direct, dir.File("r"));
    EXPECT_EQ(directRuns() > before, direct);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);
    auto text = readAll(dir.File("r/result.jtl"));
    auto row = csvFields(std::string_view(text).substr(text.find('\n') + 1));
    ASSERT_GE(row.size(), 11u) << text;
    EXPECT_EQ(row[7], "false");
    EXPECT_EQ(row[8], "could not read the response body: context deadline exceeded");
    // Elapsed: the limit, give or take what a busy machine adds.
    int64_t elapsed = std::stoll(row[1]);
    EXPECT_GE(elapsed, 1000);
    EXPECT_LT(elapsed, 1500);
    EXPECT_GT(std::stoll(row[9]), 16384);  // the body did come
  }
}

// After a long head, a user whose connection closed gives its grown buffer back: what the
// users hold while they wait for their next answers is a read's worth each.
TEST(Direct, ClosedConnectionsGiveBackLongBuffers) {
  TestServer srv([](const TestServer::Req& req, TestServer::Res&, asio::ip::tcp::socket& sock) {
    if (req.target() == "/long-head")
      return raw(sock, "HTTP/1.1 200 OK\r\nX-Long: " + std::string(900 << 10, 'h') +
                           "\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
    std::this_thread::sleep_for(1500ms);
    return true;
  });
  vl::testing::TempDir dir("vl-direct");
  Suite s;
  s.Name = "t";
  s.BaseUrl = srv.URL("/");
  s.Steps = {step("/long-head", "long"), step("/slow", "slow")};
  s.Load.Users = 8;
  s.Load.Loops = 1;
  s.Load.TimeoutSec = 10;
  Normalize(s);
  ASSERT_TRUE(Validate(s));
  Options o;
  o.ReachesThisMachine = true;  // the targets listen on this machine
  o.Dir = dir.File("r");
  o.IoThreads = 2;
  auto r = Start(s, o);
  ASSERT_TRUE(r);
  // Every user has its long answer once 8 samples are in; the slow step is under way then.
  auto until = std::chrono::steady_clock::now() + 5s;
  while ((*r)->Progress().samples < 8 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ((*r)->Progress().samples, 8);
  int64_t held = directReadBufferBytes();
  ASSERT_TRUE((*r)->Wait());
  EXPECT_EQ((*r)->Result.Errors, 0);
  EXPECT_LE(held, 8 * 16384) << "bytes held by 8 users after their long heads";
  EXPECT_EQ(directReadBufferBytes(), 0);
}

// What the direct way leaves to the coroutines: think times, a ceiling, variables, bodies that
// asserts read, https, other models.
TEST(Direct, OnlyRunsItCanCarry) {
  TestServer srv(script);
  auto base = [&] {
    Suite s;
    s.Name = "t";
    s.BaseUrl = srv.URL("/");
    s.Steps = {step("/ok")};
    s.Load.Users = 1;
    s.Load.Loops = 1;
    return s;
  };
  std::vector<std::pair<std::string, std::function<void(Suite&)>>> cases = {
      {"think time", [](Suite& s) { s.Steps[0].ThinkTimeMs = 1; }},
      {"ceiling", [](Suite& s) { s.Load.RpsLimit = 1000; }},
      {"variable", [](Suite& s) { s.Steps[0].Url = "/ok?u=${__user}"; }},
      {"body assert", [](Suite& s) { s.Steps[0].Assert.BodyContains = "ok"; }},
      {"no keep-alive", [](Suite& s) { s.Load.KeepAlive = false; }},
      {"stages", [](Suite& s) { s.Load.Stages = {{.DurationSec = 1, .Users = 1}}; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    vl::testing::TempDir dir("vl-direct");
    Suite s = base();
    change(s);
    Normalize(s);
    ASSERT_TRUE(Validate(s));
    auto [rows, wentDirect] = runOnce(s, true, dir.File("r"));
    EXPECT_FALSE(wentDirect);
    if (name != "stages") {
      EXPECT_FALSE(rows.empty());
    }
  }
}

// A run on the direct way ends at its duration and when stopped, with its users counted out.
TEST(Direct, DurationAndStop) {
  TestServer srv(script);
  vl::testing::TempDir dir("vl-direct");
  Suite s;
  s.Name = "t";
  s.BaseUrl = srv.URL("/");
  s.Steps = {step("/ok")};
  s.Load.Users = 3;
  s.Load.DurationSec = 1;
  Normalize(s);
  ASSERT_TRUE(Validate(s));
  Options o;
  o.ReachesThisMachine = true;  // the targets listen on this machine
  o.Dir = dir.File("d");
  o.IoThreads = 2;
  auto begin = std::chrono::steady_clock::now();
  auto r = Start(s, o);
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->Wait());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_TRUE((*r)->Result.Complete);
  EXPECT_GT((*r)->Result.Samples, 10);
  EXPECT_EQ((*r)->Result.Errors, 0);
  EXPECT_EQ((*r)->Progress().users, 0);
  EXPECT_EQ(int64_t(samplesOf(dir.File("d/result.jtl")).size()), (*r)->Result.Samples);

  s.Load.DurationSec = 60;
  o.Dir = dir.File("s");
  auto r2 = Start(s, o);
  ASSERT_TRUE(r2);
  std::this_thread::sleep_for(300ms);
  begin = std::chrono::steady_clock::now();
  EXPECT_TRUE((*r2)->Stop());
  ASSERT_TRUE((*r2)->Wait());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_FALSE((*r2)->Result.Complete);
  EXPECT_GT((*r2)->Result.Samples, 0);
  EXPECT_EQ((*r2)->Progress().users, 0);
}

}  // namespace
}  // namespace vl::loadgen
