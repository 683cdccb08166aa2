/*
 * Checks the address helpers, the assembled chain, the ping exchange and the cache policy of
 * static files. Most tests hand a made-up request to a handler and read the recorder; the ping
 * test needs real listeners, because pingRunningPanel makes its own HTTP request.
 */
#include "main/http_chain.h"

#include <gtest/gtest.h>

#include "base/http/request.h"
#include "base/http/server.h"
#include "base/json/json.h"
#include "main/assets.h"

namespace vl::main {
namespace {

// Each row goes through both helpers. They differ on wildcards: ":8099" is not loopback, as it has
// an empty host, yet the browser is sent to localhost. "LOCALHOST:1" shows that case is ignored
// for the match but kept in the result.
TEST(Addresses, LoopbackAndBrowserHost) {
  struct Case {
    const char* addr;
    bool loopback;
    const char* browser;
  } cases[] = {
      {"localhost:8099", true, "localhost:8099"}, {"LOCALHOST:1", true, "LOCALHOST:1"},
      {"[::1]:8099", true, "[::1]:8099"},         {"127.0.0.2:80", true, "127.0.0.2:80"},
      {":8099", false, "localhost:8099"},         {"0.0.0.0:8099", false, "localhost:8099"},
      {"[::]:8099", false, "localhost:8099"},     {"myhost:8099", false, "myhost:8099"},
      {"localhost", true, "localhost"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLoopbackAddr(c.addr), c.loopback) << c.addr;
    EXPECT_EQ(browserHost(c.addr), c.browser) << c.addr;
  }
}

// Runs the handler in this thread, so the recorder is complete on return.
http::Recorder Serve(const http::Handler& h, const std::string& target) {
  auto r = http::NewRequest("GET", target);
  http::Recorder w;
  h(w, *r);
  return w;
}

TEST(Chain, SecurityHeadersAndOwnRoutes) {
  http::ServeMux mux;
  RegisterOwnRoutes(mux);
  // TLS is on, so that Strict-Transport-Security appears and its absence on the sandbox page means
  // something.
  auto h = BuildChain(mux, true, nullptr);

  auto ping = Serve(h, "/api/ping");
  EXPECT_EQ(ping.code, 200);
  auto v = json::Parse(ping.body);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::GetString(*v, "app"), "velmora");
  EXPECT_EQ(ping.sent_header.Get("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(ping.sent_header.Get("Strict-Transport-Security"), "max-age=31536000");
  EXPECT_TRUE(ping.sent_header.Get("Content-Security-Policy").starts_with("default-src 'self';"));

  // The query checks that the sandbox policy is chosen by path alone. No status is asserted, as
  // this mux has no static route and the request lands on the page fallback.
  auto sandbox = Serve(h, "/static/modules/api-client/sandbox.html?x=1");
  EXPECT_TRUE(
      sandbox.sent_header.Get("Content-Security-Policy").starts_with("default-src 'none';"));
  EXPECT_FALSE(sandbox.sent_header.Has("Strict-Transport-Security"));

  auto missing = Serve(h, "/api/nothing");
  EXPECT_EQ(missing.code, 404);
  // The newline at the end is part of the expected body.
  EXPECT_EQ(missing.body, "{\"error\":\"no such endpoint: /api/nothing\"}\n");
  // Both answers carry the JSON type alone: another panel and old clients read them so.
  for (const auto* answer : {&ping, &missing}) {
    EXPECT_EQ(answer->sent_header.Get("Content-Type"), "application/json");
    EXPECT_FALSE(answer->sent_header.Has("Cache-Control"));
  }

  // "/api" without its trailing slash is a page, not an API path, so it answers 200 with the
  // index.
  for (const char* page : {"/api", "/some/page"}) {
    auto index = Serve(h, page);
    EXPECT_EQ(index.code, 200) << page;
    EXPECT_EQ(index.sent_header.Get("Cache-Control"), "no-cache, must-revalidate");
    EXPECT_EQ(index.sent_header.Get("Pragma"), "no-cache");
    EXPECT_NE(index.body.find("<title>Velmora</title>"), std::string::npos);
    // The build placeholder must have been replaced before the page is sent.
    EXPECT_EQ(index.body.find("__VL_BUILD__"), std::string::npos);
  }
}

TEST(Chain, PingRecognisesOnlyAPanel) {
  http::ServeMux mux;
  RegisterOwnRoutes(mux);
  http::Server panel(mux.AsHandler());
  // Port 0 lets the system pick a free port, which is read back for the URL.
  auto ln = http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string url = "http://127.0.0.1:" + std::to_string((*ln)->Port());
  std::thread t([&] { (void)panel.Serve(**ln); });
  EXPECT_TRUE(pingRunningPanel(url));

  // Valid JSON with another app name: a server that merely answers is not taken for a panel.
  http::Server other(
      [](http::ResponseWriter& w, http::Request&) { (void)w.Write("{\"app\":\"other\"}"); });
  auto ln2 = http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln2);
  std::string url2 = "http://127.0.0.1:" + std::to_string((*ln2)->Port());
  std::thread t2([&] { (void)other.Serve(**ln2); });
  EXPECT_FALSE(pingRunningPanel(url2));
  // Covers the failed request, on a port where nothing is expected to listen.
  EXPECT_FALSE(pingRunningPanel("http://127.0.0.1:1"));
  (void)panel.Shutdown(std::chrono::seconds(1));
  (void)other.Shutdown(std::chrono::seconds(1));
  // Joined only after both shutdowns, because each thread stays inside Serve until its server
  // stops.
  t.join();
  t2.join();
}

// Only a version with a value earns the year-long immutable answer. In "?v=&v=2" the first v
// counts, and it is empty, so the file gets 300 seconds.
TEST(Assets, CachePolicy) {
  struct Case {
    const char* target;
    const char* want;
  } cases[] = {{"/a.js?v=12", "public, max-age=31536000, immutable"},
               {"/a.js?v=", "public, max-age=300"},
               {"/a.js", "public, max-age=300"},
               {"/a.js?v=&v=2", "public, max-age=300"}};
  for (const auto& c : cases) {
    auto r = http::NewRequest("GET", c.target);
    http::Recorder w;
    setStaticCacheHeaders(w, *r);
    EXPECT_EQ(w.Header().Get("Cache-Control"), c.want) << c.target;
  }
}

}  // namespace
}  // namespace vl::main
