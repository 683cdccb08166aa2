/*
 * Checks how an environment is classified from its type and host, read from the store and switched
 * to another runtime, along with the helpers around it: names, slugs, quoting, secret references,
 * tunnels and WebSocket origins. Most tests start from a minimal record and change the one field
 * that matters. The test of what points at this machine adds rows for addresses and hosts-file
 * names found at run time, so its table differs between machines, and it prints a note for each
 * kind that is absent.
 */
#include "api/core/exec/env.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>

#include "api/core/config/cfg_testing.h"
#include "api/core/config/secret_refs.h"
#include "api/core/config/workspace_scope.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testing/hosts_file.h"

namespace vl::api::core {
namespace {

// The fixed ID e1 shows up in the error texts compared below.
Env E(std::string type, std::string host) {
  Env e;
  e.ID = "e1";
  e.Type = std::move(type);
  e.Host = std::move(host);
  return e;
}

// IsLocalEnv is narrower than IsThisMachine, tested further down: it also needs a fitting type and
// neither a target host nor a bastion. An empty type on localhost is therefore not local here, yet
// it still is this machine.
TEST(Env, WhichEnvironmentsAreThisMachine) {
  struct Case {
    Env env;
    bool local;
    bool remote_windows;
  };
  Env with_target = E("docker", "127.0.0.1");
  with_target.TargetHost = "10.0.0.5";
  // The bastion key alone makes the environment remote, even with localhost as its host.
  Env with_bastion = E("k8s", "localhost");
  with_bastion.BastionKey = "~/.ssh/jump";
  const Case cases[] = {
      {E("docker", "localhost"), true, false},
      {E("k8s", " LocalHost "), true, false},
      {E("docker", "::1"), true, false},
      {E("k8s", ""), true, false},
      {E("linux", "127.0.0.1"), true, false},  // this machine's own type
      {E("", "localhost"), false, false},      // no type: a POSIX host over SSH
      {E("docker", "10.1.2.3"), false, false},
      {with_target, false, false},
      {with_bastion, false, false},
      {E("windows", "winbox"), false, true},
      {E("windows", "localhost"), false, true},  // no PowerShell here: WinRM refuses it
      {E("Windows", "winbox"), false, false},    // types compare exactly: sent over SSH
      {E("Docker", "localhost"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLocalEnv(c.env), c.local) << c.env.Type << "@" << c.env.Host;
    EXPECT_EQ(RemoteWindows(c.env), c.remote_windows) << c.env.Type << "@" << c.env.Host;
    // This holds for the windows rows too. In RuntimeOverride the same winbox host gets powershell
    // once its type is switched to docker.
    EXPECT_EQ(WithRuntimeShell(c.env).Shell, "") << "the local shell is POSIX here";
  }
}

struct Addresses {
  std::string v4, v6;  // the first of each kind besides loopback (and link-local for IPv6)
};

// Returns the first usable address of each family in interface order. When the list cannot be read
// both strings stay empty, and the caller then leaves out those rows.
Addresses OwnAddresses() {
  Addresses out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface without an address is listed with a null pointer, which must be skipped before
    // the family is read.
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET && out.v4.empty()) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                  sizeof text);
      // A 127.x address leaves v4 empty, so the search goes on with the next interface.
      if (!std::string_view(text).starts_with("127.")) out.v4 = text;
    } else if (a->ifa_addr->sa_family == AF_INET6 && out.v6.empty()) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      // A link-local IPv6 address is only usable together with its interface, which the plain text
      // form does not carry.
      if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      out.v6 = text;
    }
  }
  ::freeifaddrs(list);
  // The list is already freed here; out holds its own copies of the text.
  return out;
}

TEST(Env, WhatPointsAtThisMachine) {
  char buf[256] = {};
  // The last byte is kept back and stays zero, so the name is terminated even if it had to be cut.
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  const std::string own = buf;
  struct Case {
    std::string host;
    bool here;
  };
  std::vector<Case> cases = {
      {"", true},
      {"  ", true},
      {"LOCALHOST", true},
      {"localhost.", true},
      {"api.localhost", true},
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"127.1", true},       // the short form a resolver reads as 127.0.0.1
      {"2130706433", true},  // 127.0.0.1 as one number
      {"0x7f000001", true},
      {"0.0.0.0", true},
      {"::1", true},
      {"[::1]", true},
      {"::", true},
      {"::ffff:127.0.0.1", true},
      {"0:0:0:0:0:0:0:1", true},
      {own, true},
      {own + ".", true},
      {"10.0.0.1", false},
      {"128.0.0.1", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"localhost.example.com", false},
      {own + "-other", false},
      {"db.internal", false},
      {"no-such-host.invalid", false},  // a name that does not resolve leads nowhere here
      {"203.0.113.9", false},
      {"[2001:db8::9]", false},
  };
  // Where a host leads, read from this machine at test time.
  const Addresses addrs = OwnAddresses();
  if (addrs.v4.empty()) {
    std::fprintf(stderr, "this machine has no IPv4 address besides loopback: no row for one\n");
  } else {
    cases.push_back({addrs.v4, true});  // the first address `hostname -I` shows
    cases.push_back({"::ffff:" + addrs.v4, true});
  }
  if (addrs.v6.empty()) {
    std::fprintf(stderr, "this machine has no IPv6 address besides loopback: no row for one\n");
  } else {
    // IPv6 addresses are accepted with and without brackets.
    cases.push_back({"[" + addrs.v6 + "]", true});
    cases.push_back({addrs.v6, true});
  }
  const auto names = vl::testing::HostsFileLoopbackNames();
  if (names.empty()) {
    std::fprintf(stderr, "/etc/hosts maps no other name to a loopback address: no row for one\n");
  }
  for (const auto& n : names) cases.push_back({n.name, true});
  for (const auto& c : cases) {
    EXPECT_EQ(NamesThisMachine(c.host), c.here) << c.host;
    // Whatever carries the commands: SSH, kubectl, WinRM, or the local shell.
    for (const char* type : {"", "linux", "docker", "k8s", "windows"}) {
      EXPECT_EQ(IsThisMachine(E(type, c.host)), c.here) << type << "@" << c.host;
    }
  }
  // The bastion is the first machine reached; the host behind it is named from there.
  Env behind = E("linux", "10.0.0.9");
  behind.BastionKey = "~/.ssh/jump";
  behind.TargetHost = "localhost";
  EXPECT_FALSE(IsThisMachine(behind));
  Env jump = E("linux", "127.0.0.1");
  jump.BastionKey = "~/.ssh/jump";
  jump.TargetHost = "10.0.0.9";
  EXPECT_TRUE(IsThisMachine(jump));
}

TEST(Env, LoadingFromTheStore) {
  testutil::WorkDir wd;
  auto& store = cfgstore::DesktopStore();
  // A file that was never written is an error of its own, not an empty list. LoadEnvByID reduces
  // it to not found.
  auto missing = LoadAllEnvs(store);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(cfgstore::ErrNotFound()));
  EXPECT_FALSE(LoadEnvByID(store, "prod").second);

  ASSERT_TRUE(store.Write(Context::Background(), "environments.json",
                          R"([{"id":"prod","type":"docker","host":"10.0.0.1"},
                              {"id":"local","type":"docker","host":"localhost"},
                              {"id":"prod","name":"second"}])"));
  auto all = LoadAllEnvs(store);
  ASSERT_TRUE(all);
  // Loading all keeps both records with the ID prod; only the lookup by ID settles on one.
  ASSERT_EQ(all->size(), 3u);
  auto [prod, found] = LoadEnvByID(store, "prod");
  ASSERT_TRUE(found);
  EXPECT_EQ(prod.Host, "10.0.0.1");  // the first match
  // IDs are compared with case.
  EXPECT_FALSE(LoadEnvByID(store, "PROD").second);

  // An object in place of the array fails the whole load, so even the ID it contains is not found.
  ASSERT_TRUE(store.Write(Context::Background(), "environments.json", R"({"id":"x"})"));
  EXPECT_FALSE(LoadAllEnvs(store));
  EXPECT_FALSE(LoadEnvByID(store, "x").second);
}

TEST(Env, RuntimeOverride) {
  Env winbox = E("windows", "winbox");
  // The override is trimmed and changes the type, but the host is still Windows, so the shell
  // becomes powershell.
  auto docker = RuntimeEnv("  docker ", winbox);
  ASSERT_TRUE(docker);
  EXPECT_EQ(docker->Type, "docker");
  EXPECT_EQ(docker->Shell, "powershell");

  // An empty override leaves the type as it is.
  EXPECT_EQ(RuntimeEnv("", winbox)->Type, "windows");
  auto podman = RuntimeEnv("podman", winbox);
  ASSERT_FALSE(podman);
  EXPECT_EQ(podman.error().message(), R"(unknown runtime "podman" (expected "docker" or "k8s"))");

  Env mac = E("mac", "m1");
  // The runtime is known but this type of host cannot run it, so the message names the environment
  // instead of the accepted values.
  EXPECT_EQ(RuntimeEnv("k8s", mac).error().message(),
            R"(environment "e1" (type "mac") cannot run k8s commands)");
  auto linux_k8s = RuntimeEnv("k8s", E("linux", "10.0.0.2"));
  ASSERT_TRUE(linux_k8s);
  EXPECT_EQ(linux_k8s->Type, "k8s");
  EXPECT_EQ(linux_k8s->Shell, "");

  // Only k8s is turned into linux; docker stays as it is.
  EXPECT_EQ(HostEnv(E("k8s", "h")).Type, "linux");
  EXPECT_EQ(HostEnv(E("docker", "h")).Type, "docker");
}

TEST(Env, ServiceNames) {
  EXPECT_TRUE(ValidServiceName("web-1.api_x"));
  // A leading dash would let the name be read as an option on a command line.
  EXPECT_FALSE(ValidServiceName("-web"));
  EXPECT_FALSE(ValidServiceName("web;rm -rf /"));
  // The slash separates namespace and name, a form accepted for k8s only.
  EXPECT_TRUE(ValidServiceNameFor("shop/cart", E("k8s", "h")));
  EXPECT_FALSE(ValidServiceNameFor("shop/cart", E("docker", "h")));
  // Kubernetes names allow neither capitals nor underscores, although the general check above
  // accepts an underscore.
  EXPECT_FALSE(ValidServiceNameFor("Bad_Name", E("k8s", "h")));
}

TEST(Env, SmallOperations) {
  EXPECT_EQ(Slugify("  My Web App!!  "), "my-web-app");
  // A run of other characters becomes one dash, and dashes at the ends are dropped: --a__b-- gives
  // a-b. Text with no letter or digit gives an empty slug, which callers must expect.
  EXPECT_EQ(Slugify("--a__b--"), "a-b");
  EXPECT_EQ(Slugify("!!!"), "");
  std::string id = NewID();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(NewID(), id);
  // A POSIX single-quoted string cannot contain its own quote, so the string is closed, an escaped
  // quote added and the string reopened.
  EXPECT_EQ(ShQuote("it's"), R"('it'\''s')");
  // PowerShell also takes the typographic quote as a string delimiter, so it is doubled like a
  // plain one.
  EXPECT_EQ(PsQuote("it’s"), "'it’’s'");
  EXPECT_EQ(Plural(1, "service", "services"), "1 service");
  EXPECT_EQ(Plural(3, "service", "services"), "3 services");
  EXPECT_EQ(Plural(0, "service", "services"), "0 services");

  testutil::TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp.File("f"), "x"));
  EXPECT_TRUE(IsFile(tmp.File("f")));
  // An existing folder is not a file.
  EXPECT_FALSE(IsFile(tmp.path()));
  EXPECT_FALSE(IsFile(tmp.File("none")));
}

TEST(Env, SameOriginWebSocketUpgrades) {
  auto r = http::NewRequest("GET", "/api/terminal");
  r->host = "localhost:8099";
  // A request without the header is accepted; the check only refuses an Origin that differs from
  // the host.
  EXPECT_TRUE(SameOriginWS(*r));  // no Origin header
  r->header.Set("Origin", "http://localhost:8099");
  EXPECT_TRUE(SameOriginWS(*r));
  r->header.Set("Origin", "https://evil.example");
  EXPECT_FALSE(SameOriginWS(*r));
}

TEST(SecretRefs, RefusedInWorkspaceMode) {
  testutil::ScopedEnv var("VL_TEST_REF", "value");
  EXPECT_EQ(*ResolveSecret("env:VL_TEST_REF"), "value");
  SetSaaSMode(true);
  // All three kinds get the same message, so the answer does not depend on whether the reference
  // would resolve.
  for (const char* ref : {"env:VL_TEST_REF", "file:/etc/hostname", "vault:kv/x#y"}) {
    auto r = ResolveSecret(ref);
    ASSERT_FALSE(r) << ref;
    EXPECT_EQ(r.error().message(),
              "secret references (env:, file:, vault:) are not available in workspace mode");
  }
  // A value without a reference prefix is a literal and passes in either mode.
  EXPECT_EQ(*ResolveSecret("plain-password"), "plain-password");
  // The switch outlives this test unless it is set back, and references must work again
  // afterwards.
  SetSaaSMode(false);
  EXPECT_EQ(*ResolveSecret("env:VL_TEST_REF"), "value");
}

TEST(TunnellableEnv, ByTypeAndPlace) {
  // Unlike E this takes the ID as well, because a blank ID is one of the cases.
  auto env = [](std::string id, std::string type, std::string host) {
    Env e;
    e.ID = std::move(id);
    e.Type = std::move(type);
    e.Host = std::move(host);
    return e;
  };
  EXPECT_TRUE(TunnellableEnv(env("a", "", "10.0.0.1")));
  EXPECT_TRUE(TunnellableEnv(env("a", "linux", "10.0.0.1")));
  EXPECT_TRUE(TunnellableEnv(env("a", "docker", "10.0.0.1")));
  EXPECT_TRUE(TunnellableEnv(env("a", "k8s", "10.0.0.1")));
  // An empty host is this machine, and it can still be tunnelled.
  EXPECT_TRUE(TunnellableEnv(env("a", "docker", "")));
  EXPECT_FALSE(TunnellableEnv(env("a", "windows", "10.0.0.1")));
  EXPECT_FALSE(TunnellableEnv(env("a", "vmware", "10.0.0.1")));
  EXPECT_FALSE(TunnellableEnv(env("  ", "linux", "10.0.0.1")));
}

TEST(EnvDisplayName, TrimmedNameOrID) {
  Env e;
  e.ID = "prod";
  e.Name = "  Production \t";
  EXPECT_EQ(EnvDisplayName(e), "Production");
  // A name of blanks counts as no name, so the ID is shown.
  e.Name = "   ";
  EXPECT_EQ(EnvDisplayName(e), "prod");
}

}  // namespace
}  // namespace vl::api::core
