/*
 * Checks which addresses count as this machine's and what a context without the reach may dial.
 * The expected addresses come from OwnAddresses, a separate reading of the interfaces, so a
 * mistake in InterfaceAddrs cannot hide itself. The tests use the real resolver, hosts file and
 * interfaces; two of them skip their last part where the machine offers nothing to try. The dial
 * tests pair a refusal under a held context with success under one that has the reach, which shows
 * that the context makes the difference.
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/files.h"
#include "base/strings.h"
#include "base/testing/hosts_file.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

// This machine's interface addresses other than loopback, read here without the code under
// test.
std::vector<std::string> OwnAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs may list an interface without an address, and the family is read through this
    // pointer next.
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                  sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, text,
                  sizeof text);
    } else {
      continue;
    }
    std::string s = text;
    // Left out so that an empty result means there is nothing beyond the loopback addresses, which
    // the fixed cases already cover.
    if (s.starts_with("127.") || s == "::1") continue;
    out.push_back(s);
  }
  ::freeifaddrs(list);
  return out;
}

TEST(ThisMachineIP, LoopbackUnspecifiedAndOwnInterfaces) {
  struct Case {
    const char* ip;
    bool here;
  };
  const Case cases[] = {
      {"127.0.0.1", true},    {"127.8.9.10", true},   {"::1", true},
      {"0.0.0.0", true},      {"::", true},           {"::ffff:127.0.0.1", true},
      {"203.0.113.9", false}, {"2001:db8::9", false}, {"::ffff:203.0.113.9", false},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(IsThisMachineIP(*ip), c.here) << c.ip;
  }
  const auto own = OwnAddresses();
  // Skipping comes after the fixed cases, so those have run on any machine.
  if (own.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  for (const auto& text : own) {
    auto ip = IP::Parse(text);
    ASSERT_TRUE(ip) << text;
    EXPECT_TRUE(IsThisMachineIP(*ip)) << text;
    if (ip->Is4()) {
      EXPECT_TRUE(IsThisMachineIP(*IP::Parse("::ffff:" + text))) << "mapped " << text;
    }
  }
}

TEST(ThisMachineIP, FromSocketAddresses) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(0x7f000001);
  auto a = IP::FromSockaddr(reinterpret_cast<const sockaddr*>(&v4));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->String(), "127.0.0.1");
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr.s6_addr[15] = 1;
  auto b = IP::FromSockaddr(reinterpret_cast<const sockaddr*>(&v6));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->String(), "::1");
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_FALSE(IP::FromSockaddr(&other));
  EXPECT_FALSE(IP::FromSockaddr(nullptr));
}

TEST(LookupHost, NamesAndWhereTheyLead) {
  auto local = LookupHost("localhost", 5s);
  ASSERT_TRUE(local) << local.error().message();
  ASSERT_FALSE(local->empty());
  for (const auto& ip : *local) EXPECT_TRUE(ip.IsLoopback()) << ip.String();

  // The .invalid domain is reserved and never resolves, so the exact message can be compared.
  auto missing = LookupHost("no-such-host.invalid", 5s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "lookup no-such-host.invalid: no such host");
  EXPECT_FALSE(LookupHost("", 5s));
  // The length of 18 (9 letters, the NUL and 8 more characters) keeps the NUL inside the string.
  // Cut at the NUL, the name would be "localhost" and resolve.
  EXPECT_FALSE(LookupHost(std::string("localhost\0.example", 18), 5s));

  const auto names = vl::testing::HostsFileLoopbackNames();
  if (names.empty()) GTEST_SKIP() << "the hosts file maps no other name to a loopback address";
  for (const auto& [address, name] : names) {
    auto ips = LookupHost(name, 5s);
    ASSERT_TRUE(ips) << name << ": " << ips.error().message();
    // One loopback address is enough, since a hosts file may give the same name other addresses
    // too.
    EXPECT_TRUE(std::any_of(ips->begin(), ips->end(), [](const IP& ip) { return ip.IsLoopback(); }))
        << name;
  }
}

TEST(DialReach, AContextWithoutReachRefusesThisMachine) {
  const Context held = Context::WithReach(Context::Background(), false);
  const Context here = Context::WithReach(Context::Background(), true);
  std::vector<std::string> mine = {"127.0.0.1", "::1", "0.0.0.0", "::ffff:127.0.0.1"};
  for (const auto& text : OwnAddresses()) mine.push_back(text);
  for (const auto& text : mine) {
    auto ip = IP::Parse(text);
    ASSERT_TRUE(ip) << text;
    // A background context carries no reach and has to be refused just like one that is held back
    // explicitly.
    for (const Context& ctx : {Context::Background(), held}) {
      auto refused = CheckDialReach(ctx, *ip);
      ASSERT_FALSE(refused) << text;
      EXPECT_TRUE(IsThisMachineRefusal(refused.error())) << text;
      EXPECT_EQ(refused.error().message(), "refused: " + ip->String() +
                                               " is an address of this machine, which the caller "
                                               "may not reach");
    }
    EXPECT_TRUE(CheckDialReach(here, *ip)) << text;
    EXPECT_TRUE(CheckDialReach(Context::SystemReach(), *ip)) << text;
  }
  EXPECT_TRUE(CheckDialReach(held, *IP::Parse("203.0.113.9")));
}

TEST(DialReach, NamesAreResolvedAndCheckedWhole) {
  const Context held = Context::WithReach(Context::Background(), false);
  // Spellings the resolver takes for loopback, as a name or a literal.
  for (const char* host : {"localhost", "127.1", "2130706433", "0x7f000001", "[::1]", "0"}) {
    // 2130706433 is 127 * 16777216 + 1, the same number as 0x7f000001, and "0" stands for 0.0.0.0.
    // IP::Parse takes none of the short or numeric forms, so they go through LookupHost; "[::1]"
    // is a literal once its brackets are gone.
    auto refused = ResolveForDial(held, host, 5s);
    ASSERT_FALSE(refused) << host;
    EXPECT_TRUE(IsThisMachineRefusal(refused.error())) << host << ": " << refused.error().message();
    auto allowed = ResolveForDial(Context::SystemReach(), host, 5s);
    ASSERT_TRUE(allowed) << host << ": " << allowed.error().message();
    EXPECT_FALSE(allowed->empty());
  }
  auto elsewhere = ResolveForDial(held, "203.0.113.9", 5s);
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->front().String(), "203.0.113.9");
  // A name that does not exist is not this machine: it fails as a lookup, not as a refusal.
  auto missing = ResolveForDial(held, "no-such-host.invalid", 5s);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(IsThisMachineRefusal(missing.error()));
  for (const auto& [address, name] : vl::testing::HostsFileLoopbackNames()) {
    auto r = ResolveForDial(held, name, 5s);
    // A single loopback address among the results refuses the whole name, even if the hosts file
    // lists others for it.
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(IsThisMachineRefusal(r.error())) << name;
  }
}

}  // namespace
}  // namespace vl
