/*
 * Checks which proxy a URL gets and how the settings are read from the process environment. The
 * first test hands ready-made ProxyEnv values to ProxyFromEnv, so each row spells out the settings
 * it depends on. The second sets real variables through ScopedEnv and looks at them through
 * ProxyEnvFromProcess and DescribeProxy.
 */
#include "platform/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/testing/scoped_env.h"

namespace vl::platform {
namespace {

using vl::testing::ScopedEnv;

TEST(ProxyFromEnv, FollowsTheConventionalRules) {
  struct Case {
    ProxyEnv env;
    std::string url;
    std::optional<std::string> want;
  };
  const ProxyEnv both{"https-proxy:3128", "http://http-proxy:8080", ""};
  const Case cases[] = {
      // Each scheme has its own variable; other schemes and an unset variable go direct.
      {both, "https://api.example.com/x", "http://https-proxy:3128"},
      {both, "http://api.example.com/x", "http://http-proxy:8080"},
      {both, "ftp://files.example.com/", std::nullopt},
      {{"", "http://http-proxy:8080", ""}, "https://api.example.com/", std::nullopt},
      // Loopback never goes through a proxy, with or without a port.
      {both, "http://localhost:8099/api/ping", std::nullopt},
      {both, "http://LOCALHOST/", std::nullopt},
      {both, "http://127.0.0.1:8099/", std::nullopt},
      {both, "http://[::1]:8099/", std::nullopt},
      // NO_PROXY: a domain covers itself and its sub-domains, ".domain" only the sub-domains.
      {{"", "p:1", "example.com"}, "http://example.com/", std::nullopt},
      {{"", "p:1", "example.com"}, "http://a.b.example.com/", std::nullopt},
      {{"", "p:1", "example.com"}, "http://notexample.com/", "http://p:1"},
      {{"", "p:1", ".example.com"}, "http://example.com/", "http://p:1"},
      {{"", "p:1", ".example.com"}, "http://www.example.com/", std::nullopt},
      {{"", "p:1", "*.example.com"}, "http://www.example.com/", std::nullopt},
      // Addresses, ranges and ports.
      {{"", "p:1", "10.0.0.0/8, 192.168.1.5"}, "http://10.2.3.4/", std::nullopt},
      {{"", "p:1", "10.0.0.0/8, 192.168.1.5"}, "http://192.168.1.5:81/", std::nullopt},
      {{"", "p:1", "10.0.0.0/8, 192.168.1.5"}, "http://192.168.1.6/", "http://p:1"},
      {{"", "p:1", "example.com:8080"}, "http://example.com:8080/", std::nullopt},
      {{"", "p:1", "example.com:8080"}, "http://example.com/", "http://p:1"},
      {{"", "p:1", "example.com:80"}, "http://example.com/", std::nullopt},
      {{"", "p:1", "*"}, "http://anything.example/", std::nullopt},
      {{"", "p:1", " , "}, "http://example.com/", "http://p:1"},
      // Case and user information do not hide the host.
      {{"", "p:1", "example.com"}, "http://user:pw@WWW.Example.COM/", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyFromEnv(c.env, c.url), c.want) << c.url << " no_proxy=" << c.env.no_proxy;
  }
}

TEST(ProxyFromEnv, ReadsUpperCaseBeforeLowerCase) {
  {
    // An empty upper-case value counts as unset, so http_proxy supplies lower:1, while the filled
    // HTTPS_PROXY wins over https_proxy.
    ScopedEnv a("HTTP_PROXY", ""), b("http_proxy", "lower:1"), c("HTTPS_PROXY", "upper:2"),
        d("https_proxy", "lower:2"), e("NO_PROXY", nullptr), f("no_proxy", "internal");
    auto env = ProxyEnvFromProcess();
    EXPECT_EQ(env.http_proxy, "lower:1");
    EXPECT_EQ(env.https_proxy, "upper:2");
    EXPECT_EQ(env.no_proxy, "internal");
    EXPECT_EQ(DescribeProxy(), "from the environment (HTTPS_PROXY / HTTP_PROXY)");
  }
  // The inner block has ended, so its objects are gone before these set the same names. All four
  // spellings are covered, since one left over from the machine would change the answer.
  ScopedEnv a("HTTP_PROXY", nullptr), b("http_proxy", nullptr), c("HTTPS_PROXY", nullptr),
      d("https_proxy", nullptr);
  EXPECT_EQ(DescribeProxy(), "none configured (direct connection)");
}

}  // namespace
}  // namespace vl::platform
