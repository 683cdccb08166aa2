/*
 * Checks the route helpers on single inputs, then runs the assessment on small sets of targets and
 * compares marks, routes and reasons. The fixtures build a target or result with just the fields a
 * rule reads, and Marks turns the outcome into a short string, one character per result in target
 * order. Several rules can apply to the same failures, so the cases add a healthy target or use
 * separate networks to let one rule show at a time.
 */
#include "monitor/reachability.h"

#include <gtest/gtest.h>

namespace vl::monitor {
namespace {

Target T(std::string name, std::string url) {
  Target t;
  t.Name = std::move(name);
  t.URL = std::move(url);
  return t;
}

// Up is not set here, so the fixture relies on a new Result counting as down. The class is what
// decides between silence and a real failure.
Result Fail(const Target& t, std::string cls) {
  Result r;
  r.Target = t.Name;
  r.Error = "x";
  r.Class = std::move(cls);
  return r;
}

Result Up(const Target& t) {
  Result r;
  r.Target = t.Name;
  r.Up = true;
  return r;
}

// Which results ended suspect, as a string of 's' and '-'.
std::string Marks(const std::vector<Result>& rs) {
  std::string out;
  for (const auto& r : rs) out += r.Suspect ? 's' : '-';
  return out;
}

// The environment target keeps a URL on purpose: its key must come from the environment, not from
// host "x".
TEST(Reachability, RouteKeysAndHosts) {
  struct Case {
    Target t;
    std::optional<std::string> key;
  };
  Target env = T("e", "http://x/");
  env.Type = "env";
  env.Env = "prod";
  Target db = T("d", "");
  db.Type = "db";
  db.Connection = "orders";
  // A connection given as a URL with a password must yield a key with the password masked, since
  // routeLabel passes that key on into reasons.
  Target dsn = db;
  dsn.Connection = "postgres://cu:S3CR3T@db/shop";
  const Case cases[] = {
      {env, "env:prod"},
      {db, "db:orders"},
      {dsn, "db:postgres://cu:[REDACTED]@db/shop"},  // its label names it in reasons
      {T("a", "http://10.1.2.3:8080/x"), "net:10.1.2.0/24"},
      {T("a", "http://[::ffff:10.1.2.3]/"), "net:10.1.2.0/24"},
      {T("a", "http://[2001:db8::1]/"), "net:2001:db8::1"},
      {T("a", "https://api.eu.example.com/"), "host:eu.example.com"},
      {T("a", "https://example.com/"), "host:example.com"},
      {T("a", "tcp://db.internal.example:5432"), "host:internal.example"},
      {T("a", "db.internal.example:5432"), "host:internal.example"},
      {T("a", "http://localhost:8080/"), std::nullopt},
      {T("a", "http://127.0.0.5/"), std::nullopt},
      {T("a", "http://[::1]/"), std::nullopt},
      {T("a", "http://app.localhost/"), std::nullopt},
      {T("a", ""), std::nullopt},
      {T("a", "not a url/"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(routeKey(c.t), c.key) << c.t.URL;
  EXPECT_EQ(routeLabel("env:prod"), "environment prod");
  EXPECT_EQ(routeLabel("db:orders"), "connection orders");
  EXPECT_EQ(routeLabel("net:10.1.2.0/24"), "10.1.2.0/24");
  EXPECT_EQ(routeLabel("host:example.com"), "example.com");
  EXPECT_EQ(routeLabel("other"), "other");
  // The outer dots go first, leaving three labels, of which the first is dropped.
  EXPECT_EQ(parentDomain(".a.b.c."), "b.c");
  // One input covers the trimming of spaces, the lower-casing, and the removal of port and path.
  EXPECT_EQ(targetHost(" HTTP://Web.Example:80/x "), "web.example");
}

TEST(Reachability, Rules) {
  Target gate = T("gw", "http://gw.corp.example/");
  // The targets behind the gate sit in different /24 networks, so no route group of two can form
  // and only the gate rule can mark them.
  Target behind1 = T("b1", "http://10.9.0.1/");
  behind1.Gate = "gw";
  Target behind2 = T("b2", "http://10.8.0.1/");
  behind2.Gate = "gw";
  Target orphan = T("o", "http://10.7.0.1/");
  orphan.Gate = "nobody";
  Target vpn = T("v", "http://10.6.0.1/");
  vpn.RequiresVpn = true;
  Target n1 = T("n1", "http://10.1.2.3/"), n2 = T("n2", "http://10.1.2.4/");
  Target h1 = T("h1", "http://a.one.example/"), h2 = T("h2", "http://b.two.example/"),
         h3 = T("h3", "http://c.three.example/");
  Target local = T("l", "http://127.0.0.1:9/");
  Target e1 = T("e1", "http://x/"), e2 = T("e2", "http://y/");
  e1.Type = e2.Type = "env";
  e1.Env = e2.Env = "prod";

  struct Case {
    const char* name;
    std::vector<Target> targets;
    std::vector<Result> results;
    Config cfg;
    std::string marks;
    std::vector<std::string> routes;
  };
  Config disabled;
  disabled.Reachability.Disabled = true;
  // Raises the minimum so that the pair n1 and n2 falls short of it.
  Config min3;
  min3.Reachability.GroupMin = 3;
  // Where a group is under test, h1 is often up, which keeps the whole-host rule from firing. In
  // the loopback case the local target is up, and would block that rule if it had a key. The
  // environment case meets both rules, but only the group's label appears because nothing is left
  // to mark.
  std::vector<Case> cases = {
      {"disabled: nothing is marked",
       {n1, n2},
       {Fail(n1, "timeout"), Fail(n2, "timeout")},
       disabled,
       "--",
       {}},
      {"behind a gate that is down",
       {gate, behind1, behind2},
       {Fail(gate, "refused"), Fail(behind1, "service"), Fail(behind2, "timeout")},
       {},
       "-ss",
       {"gate:gw"}},
      {"the gate up: failures behind it count",
       {gate, behind1},
       {Up(gate), Fail(behind1, "service")},
       {},
       "--",
       {}},
      {"a gate that is not a target protects nothing",
       {orphan},
       {Fail(orphan, "service")},
       {},
       "-",
       {}},
      {"VPN-only and refused: counted", {vpn}, {Fail(vpn, "refused")}, {}, "-", {}},
      {"VPN-only and silent: suspect", {vpn}, {Fail(vpn, "timeout")}, {}, "s", {"vpn"}},
      {"one /24 silent together",
       {n1, n2, h1},
       {Fail(n1, "timeout"), Fail(n2, "network"), Up(h1)},
       {},
       "ss-",
       {"10.1.2.0/24"}},
      {"one of the group refused: none by the route rule",
       {n1, n2, h1},
       {Fail(n1, "timeout"), Fail(n2, "refused"), Up(h1)},
       {},
       "---",
       {}},
      {"a group under groupMin",
       {n1, n2, h1},
       {Fail(n1, "timeout"), Fail(n2, "timeout"), Up(h1)},
       min3,
       "---",
       {}},
      {"a single silent target counts", {n1, h1}, {Fail(n1, "timeout"), Up(h1)}, {}, "--", {}},
      {"three routes all failing dns: the whole host",
       {h1, h2, h3},
       {Fail(h1, "dns"), Fail(h2, "dns"), Fail(h3, "dns")},
       {},
       "sss",
       {"this host"}},
      {"loopback targets stay out of the whole-host rule",
       {local, h1, h2},
       {Up(local), Fail(h1, "timeout"), Fail(h2, "timeout")},
       {},
       "-ss",
       {"this host"}},
      {"one environment's probes failing together",
       {e1, e2},
       {Fail(e1, "timeout"), Fail(e2, "timeout")},
       {},
       "ss",
       {"environment prod"}},
      {"different sizes: nothing", {n1, n2}, {Fail(n1, "timeout")}, {}, "-", {}},
  };
  // Taken by non-const reference because the assessment writes the marks into the case's own
  // results.
  for (auto& c : cases) {
    auto reach = assessReachability(c.targets, c.results, c.cfg);
    EXPECT_EQ(Marks(c.results), c.marks) << c.name;
    EXPECT_EQ(reach.routes, c.routes) << c.name;
    // Each mark must come with a reason. Reasons are keyed by name, so the counts agree only
    // because target names are unique within a case.
    EXPECT_EQ(reach.reasons.size(),
              static_cast<size_t>(std::count(c.marks.begin(), c.marks.end(), 's')))
        << c.name;
  }
}

TEST(Reachability, Reasons) {
  // The quote in the name shows that the reason escapes it. The gate failed with "refused", so it
  // stays unmarked itself and the whole-host rule cannot apply.
  Target gate = T("g\"w", "http://gw.corp.example/");
  Target behind = T("b", "http://10.9.0.1/");
  behind.Gate = gate.Name;
  std::vector<Target> ts = {gate, behind};
  std::vector<Result> rs = {Fail(gate, "refused"), Fail(behind, "timeout")};
  auto reach = assessReachability(ts, rs, {});
  EXPECT_EQ(reach.reasons["b"], R"(gate "g\"w" is down, so nothing behind it was measured)");

  Target n1 = T("n1", "http://10.1.2.3/"), n2 = T("n2", "http://10.1.2.4/");
  ts = {n1, n2};
  rs = {Fail(n1, "timeout"), Fail(n2, "timeout")};
  reach = assessReachability(ts, rs, {});
  EXPECT_EQ(reach.reasons["n1"],
            "all 2 targets on 10.1.2.0/24 went silent in the same cycle, which is a route failing "
            "rather than 2 services failing together");
  // The group's rule came first; the whole-host rule added nothing.
  EXPECT_EQ(reach.routes, (std::vector<std::string>{"10.1.2.0/24"}));

  // Different parent domains give two groups of one, below the minimum, so only the whole-host
  // rule is left. The classes differ as well: silence need not have the same cause everywhere.
  Target a = T("a", "http://a.one.example/"), b = T("b", "http://b.two.example/");
  ts = {a, b};
  rs = {Fail(a, "dns"), Fail(b, "network")};
  reach = assessReachability(ts, rs, {});
  EXPECT_EQ(reach.reasons["a"],
            "all 2 network targets went silent at once, so the common factor is this host's "
            "connectivity");

  // A lone target is too few for the group and whole-host rules, so the reason can only come from
  // the VPN rule.
  Target v = T("v", "http://10.6.0.1/");
  v.RequiresVpn = true;
  ts = {v};
  rs = {Fail(v, "dns")};
  reach = assessReachability(ts, rs, {});
  EXPECT_EQ(reach.reasons["v"],
            "target is marked VPN-only and the failure was a reachability failure");
}

}  // namespace
}  // namespace vl::monitor
