/*
 * Checks how a request's origin is judged: the proxy list, the client address derived from
 * forwarding headers, the same-origin check, and the limiter that locks an address after failed
 * sign-ins. The address and origin tests build requests by hand and change the shared gate
 * settings, each under a GateScope. The limiter tests use a clock they advance themselves, so
 * windows of minutes pass without waiting.
 */
#include "api/core/gate/client_addr.h"

#include <gtest/gtest.h>

#include "api/core/gate/gate_test_support.h"
#include "api/core/gate/login_limiter.h"
#include "api/core/gate/security.h"
#include "base/strings.h"

namespace vl::api::core {
namespace {

using namespace std::chrono_literals;
using testing::GateScope;

TEST(TrustedProxies, ParsesAddressesRangesAndKeywords) {
  auto nets = parseProxySpecs({" loopback ", "10.0.0.0/8", "", "192.0.2.7"});
  ASSERT_TRUE(nets) << nets.error().message();
  // loopback stands for two networks, the block and the single address add one each, and the empty
  // entry is skipped: 2 + 1 + 1 = 4.
  EXPECT_EQ(nets->size(), 4u);
  EXPECT_EQ(parseProxySpecs({"PRIVATE"})->size(), 6u);
  // One bad entry fails the whole list, even after a valid one.
  EXPECT_EQ(parseProxySpecs({"10.0.0.1", "proxy.example"}).error().message(),
            "trusted proxy \"proxy.example\" is not an IP address, CIDR block, or the keyword "
            "loopback/private");
}

std::string ClientOf(std::vector<std::string> proxies, std::string peer, std::string xff,
                     std::string real = "") {
  // Replaces the shared proxy list on each call, so no case sees the proxies of the one before.
  InitTrustedProxies(*parseProxySpecs(proxies));
  auto r = http::NewRequest("GET", "/");
  r->remote_addr = peer;
  // An empty argument means that the header is absent, not that it is sent empty.
  if (!xff.empty()) r->header.Set("X-Forwarded-For", xff);
  if (!real.empty()) r->header.Set("X-Real-IP", real);
  return ClientIP(*r);
}

TEST(ClientIP, WalksForwardingHeadersFromTheRightPastTrustedHops) {
  GateScope scope;
  struct Case {
    std::vector<std::string> proxies;
    std::string peer, xff, real, want;
  } cases[] = {
      {{"loopback", "10.0.0.0/8"},
       "127.0.0.1:5000",
       "203.0.113.9, 10.0.0.2, 127.0.0.1",
       "",
       "203.0.113.9"},
      {{"loopback"}, "127.0.0.1:5000", "203.0.113.9, 10.0.0.2, 127.0.0.1", "", "10.0.0.2"},
      {{"loopback"}, "198.51.100.4:5000", "203.0.113.9", "203.0.113.8", "198.51.100.4"},
      {{"loopback"}, "127.0.0.1:5000", "not-an-address, 127.0.0.1", "", "127.0.0.1"},
      {{"loopback"}, "127.0.0.1:5000", ",", "203.0.113.5", "127.0.0.1"},
      {{"loopback"}, "127.0.0.1:5000", "", "203.0.113.5", "203.0.113.5"},
      {{"loopback"}, "127.0.0.1:5000", "[2001:db8::5]:4711", "", "2001:db8::5"},
      {{"loopback"}, "127.0.0.1:5000", "::ffff:203.0.113.9", "", "203.0.113.9"},
      {{}, "127.0.0.1:5000", "203.0.113.9", "", "127.0.0.1"},
      {{"loopback"}, "garbage", "203.0.113.9", "", "garbage"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientOf(c.proxies, c.peer, c.xff, c.real), c.want) << c.xff;
  }
}

// A proxy that appends a line of its own (HAProxy's "option forwardfor") after the client's:
// the lines are one list, so the hop the proxy saw is the nearest.
TEST(ClientIP, ReadsEveryForwardingLineAsOneList) {
  GateScope scope;
  InitTrustedProxies(*parseProxySpecs({"loopback"}));
  // Empty lines are dropped first, and X-Real-IP counts only when no line is left. In the last
  // case the unreadable hop and the trusted one are both skipped, which leaves the peer and not
  // 198.51.100.7.
  struct Case {
    std::vector<std::string> lines;
    std::string real, want;
  } cases[] = {
      {{"127.0.0.1", "203.0.113.9"}, "", "203.0.113.9"},
      {{"198.51.100.7, 127.0.0.1", "203.0.113.9, 127.0.0.2"}, "", "203.0.113.9"},
      {{"203.0.113.9", "127.0.0.1"}, "", "203.0.113.9"},
      {{"", "203.0.113.9"}, "198.51.100.7", "203.0.113.9"},
      {{"", ""}, "198.51.100.7", "198.51.100.7"},
      {{"127.0.0.1", "not-an-address"}, "198.51.100.7", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    auto r = http::NewRequest("GET", "/");
    r->remote_addr = "127.0.0.1:5000";
    // Add keeps every line as a header of its own; Set would leave only the last.
    for (const auto& line : c.lines) r->header.Add("X-Forwarded-For", line);
    if (!c.real.empty()) r->header.Set("X-Real-IP", c.real);
    EXPECT_EQ(ClientIP(*r), c.want) << Join(c.lines, " | ");
  }
}

TEST(CheckOrigin, SameHostLoopbackAliasesAndTrustedOrigins) {
  GateScope scope;
  auto check = [](std::string method, std::string origin, std::string referer = "",
                  std::string body = "") {
    auto r = http::NewRequest(method, "/api/x", body);
    // A body of unknown length has -1 here. Only a length of exactly 0 exempts a safe method, so
    // such a request is checked.
    if (body == "chunked") r->content_length = -1;
    r->host = "localhost:8099";
    if (!origin.empty()) r->header.Set("Origin", origin);
    if (!referer.empty()) r->header.Set("Referer", referer);
    return CheckOrigin(*r);
  };
  EXPECT_TRUE(check("POST", "http://127.0.0.1:8099"));
  EXPECT_TRUE(check("POST", "http://[::1]:8099"));
  EXPECT_TRUE(check("POST", "http://LOCALHOST:8099"));
  // Ports are compared as text: "localhost:" without a port differs from "localhost:8099".
  EXPECT_FALSE(check("POST", "http://localhost"));
  EXPECT_FALSE(check("POST", "null"));
  EXPECT_TRUE(check("POST", ""));
  // Without an Origin the Referer decides, by its host and port alone; path and query are ignored.
  EXPECT_TRUE(check("POST", "", "http://localhost:8099/services?x=1"));
  EXPECT_FALSE(check("POST", "", "http://evil.example/page"));
  EXPECT_TRUE(check("GET", "http://evil.example"));
  // A safe method that carries a body is checked like any other.
  EXPECT_FALSE(check("GET", "http://evil.example", "", R"({"command":"touch x"})"));
  EXPECT_FALSE(check("GET", "http://evil.example", "", "chunked"));
  EXPECT_FALSE(check("OPTIONS", "", "http://evil.example/page", "x"));
  EXPECT_TRUE(check("GET", "http://localhost:8099", "", "x"));
  EXPECT_TRUE(check("GET", "", "", "x"));
  // Methods are compared in exact case, so "get" is not a safe method and its origin is checked.
  EXPECT_FALSE(check("get", "http://evil.example"));
  EXPECT_FALSE(check("POST", "http://203.0.113.7:8443"));
  // Without a scheme no host can be read, and an origin without a host matches nothing.
  EXPECT_FALSE(check("POST", "not a url"));

  auto sec = std::make_shared<Security>();
  // Upper case and the trailing slash must not matter when an extra origin is compared, but the
  // scheme must: http to the same host and port stays refused.
  sec->ExtraOrigins = {"HTTPS://203.0.113.7:8443/"};
  InitSecurity(sec);
  EXPECT_TRUE(check("POST", "https://203.0.113.7:8443"));
  EXPECT_FALSE(check("POST", "http://203.0.113.7:8443"));
  EXPECT_TRUE(originMatchesHost("http://127.0.0.1:8099", "localhost:8099"));
  EXPECT_FALSE(hostsEquivalent("localhost", "localhost:8099"));
}

TEST(LoginLimiter, TenFailuresInFiveMinutesLockTheAddress) {
  FakeClock clock(*ParseRFC3339("2025-03-01T09:00:00Z"));
  LoginLimiter limiter(clock);
  for (int i = 0; i < 10; i++) {
    // Asked before each failure: in the last round nine are recorded and the address is still
    // free. At 20 seconds apart, all ten fall within 180 seconds.
    EXPECT_FALSE(limiter.Blocked("198.51.100.4")) << i;
    limiter.Record("198.51.100.4", "admin", false);
    clock.Advance(20s);
  }
  EXPECT_TRUE(limiter.Blocked("198.51.100.4"));  // the 11th attempt is refused
  EXPECT_FALSE(limiter.Blocked("198.51.100.5"));
  // The success must clear failures recorded for "admin", so case and outer spaces of the account
  // name do not count.
  limiter.Record("198.51.100.4", " Admin ", true);
  EXPECT_FALSE(limiter.Blocked("198.51.100.4"));

  // The window runs from the first failure of a run.
  for (int i = 0; i < 10; i++) limiter.Record("a", "admin", false);
  EXPECT_TRUE(limiter.Blocked("a"));
  // Exactly five minutes after the first failure the lock still holds; one second more ends it.
  clock.Advance(5min);
  EXPECT_TRUE(limiter.Blocked("a"));
  clock.Advance(1s);
  EXPECT_FALSE(limiter.Blocked("a"));
  for (int i = 0; i < 9; i++) limiter.Record("b", "admin", false);
  // The nine failures have expired by now, so the tenth counts as one and not as ten.
  clock.Advance(6min);
  limiter.Record("b", "admin", false);  // the first of a new run
  EXPECT_FALSE(limiter.Blocked("b"));
}

// Guesses against one account from an address, with sign-ins to another account between them:
// the sign-ins clear only their own account's failures, so the address is still refused after
// ten wrong guesses in all.
TEST(LoginLimiter, ASuccessClearsOnlyItsOwnAccountsFailures) {
  FakeClock clock(*ParseRFC3339("2025-03-01T09:00:00Z"));
  LoginLimiter limiter(clock);
  const std::string ip = "198.51.100.4";
  limiter.Record(ip, "vic", false);  // the caller's own typing error
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 3; i++) limiter.Record(ip, "admin", false);
    limiter.Record(ip, "vic", true);
  }
  // 1 + 9 admin failures, the vic one cleared: 9 left.
  EXPECT_FALSE(limiter.Blocked(ip));
  // The tenth admin failure: nine were left from three rounds of three, untouched by vic's
  // sign-ins.
  limiter.Record(ip, "admin", false);
  EXPECT_TRUE(limiter.Blocked(ip));
  limiter.Record(ip, "vic", true);
  EXPECT_TRUE(limiter.Blocked(ip));
  // Failures that named no account (pairing codes) are cleared by no sign-in.
  limiter.Record("c", "", false);
  limiter.Record("c", "vic", true);
  // With the one before vic's sign-in these make ten, so the address is locked only if that
  // sign-in cleared nothing.
  for (int i = 0; i < 9; i++) limiter.Record("c", "", false);
  EXPECT_TRUE(limiter.Blocked("c"));
  limiter.Record(ip, "admin", true);
  EXPECT_FALSE(limiter.Blocked(ip));
  // Reset frees an address even from failures without an account, which no sign-in can clear.
  limiter.Reset("c");
  EXPECT_FALSE(limiter.Blocked("c"));
}

}  // namespace
}  // namespace vl::api::core
