/*
 * Checks the jar through its public calls: which hosts, paths and schemes get a cookie, when
 * cookies expire or are evicted, and what a Request records over several hops. Tests that depend
 * on time give the jar a FakeTime and move it by hand, while the others run on the system clock.
 */
#include "apicookies/jar.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace vl::apicookies {
namespace {

// EXPECT_TRUE does not end the test, so a failed parse returns a default URL instead of reading an
// empty optional.
URL U(std::string_view text) {
  auto u = ParseURL(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : URL{};
}

Record C(std::string name, std::string value, std::string domain = "", std::string path = "") {
  Record r;
  r.name = std::move(name);
  r.value = std::move(value);
  r.domain = std::move(domain);
  r.path = std::move(path);
  return r;
}

std::string names(Jar& jar, std::string_view url) {
  std::vector<std::string> out;
  for (const auto& [n, v] : jar.Cookies(U(url))) out.push_back(n);
  return Join(out, ",");
}

// The function captures this, so a change to t is seen at once, and the clock must outlive the jar
// that uses it.
struct FakeTime {
  Time t = FromUnix(1'800'000'000);
  std::function<Time()> fn() {
    return [this] { return t; };
  }
};

// Without a Domain the cookie is host-only, so x.a.example.com does not get it. other.org is no
// suffix of the host, and com has no inner dot, so neither is stored.
TEST(Jar, DomainRules) {
  struct Case {
    std::string domain;  // Domain attribute of a cookie set by http://a.example.com/
    std::string sentTo;  // hosts that get it
  };
  std::vector<Case> cases = {
      {"", "a.example.com"},
      {"example.com", "example.com a.example.com b.example.com x.a.example.com"},
      {".example.com", "example.com a.example.com b.example.com x.a.example.com"},
      {"other.org", ""},
      {"com", ""},
  };
  for (const auto& c : cases) {
    Jar jar;
    jar.SetCookies(U("http://a.example.com/"), {C("k", "v", c.domain)});
    std::vector<std::string> got;
    for (const char* host : {"example.com", "a.example.com", "b.example.com", "x.a.example.com"})
      if (!jar.Cookies(U(std::string("http://") + host + "/")).empty()) got.push_back(host);
    EXPECT_EQ(Join(got, " "), c.sentTo) << "Domain=" << c.domain;
  }
}

TEST(Jar, IPHostsTakeOnlyTheirOwnAddress) {
  Jar jar;
  jar.SetCookies(U("http://127.0.0.1:8080/"), {C("a", "1", "127.0.0.1"), C("b", "2", "0.0.1")});
  auto all = jar.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Name, "a");
  EXPECT_TRUE(all[0].HostOnly);
}

// The default paths are /shop/cart and /. /shop/carts begins with the first, but an s follows
// instead of a slash. All() lists / first because its key sorts lower.
TEST(Jar, PathRules) {
  Jar jar;
  jar.SetCookies(U("http://h.test/shop/cart/items"), {C("cart", "1")});
  jar.SetCookies(U("http://h.test/login"), {C("root", "1")});
  EXPECT_EQ(names(jar, "http://h.test/shop/cart"), "cart,root");
  EXPECT_EQ(names(jar, "http://h.test/shop/cart/x"), "cart,root");
  EXPECT_EQ(names(jar, "http://h.test/shop/carts"), "root");
  EXPECT_EQ(names(jar, "http://h.test/shop"), "root");
  EXPECT_EQ(jar.All()[0].Path, "/");
}

TEST(Jar, SecureCookiesGoOverTLSOrToLocalHosts) {
  for (const auto& [url, sent] :
       std::vector<std::pair<std::string, bool>>{{"https://x.test/", true},
                                                 {"wss://x.test/", true},
                                                 {"http://x.test/", false},
                                                 {"http://localhost/", true},
                                                 {"http://app.localhost/", true},
                                                 {"http://127.0.0.2/", true},
                                                 {"http://[::1]/", true}}) {
    Jar jar;
    Record r = C("s", "1");
    r.secure = true;
    URL u = U(url);
    jar.SetCookies(u, {r});
    EXPECT_EQ(!jar.Cookies(u).empty(), sent) << url;
  }
}

// Kept() lists a and b once each, though both were stored and then deleted. Cookie c lives 60
// seconds despite its past Expires and is gone after 61.
TEST(Jar, ExpiryAndDeletion) {
  FakeTime clock;
  Jar jar(clock.fn());
  URL u = U("http://h.test/");
  auto req = jar.For({});
  req.SetCookies(u, {C("a", "1"), C("b", "1")});
  Record del = C("a", "");
  del.max_age = -1;
  Record past = C("b", "");
  past.expires = clock.t - std::chrono::hours(1);
  req.SetCookies(u, {del, past});
  EXPECT_EQ(jar.Len(), 0u);
  EXPECT_EQ(Join(req.Kept(), ","), "a,b");

  // Max-Age beats Expires.
  Record both = C("c", "1");
  both.max_age = 60;
  both.expires = clock.t - std::chrono::hours(1);
  jar.SetCookies(u, {both});
  EXPECT_EQ(jar.Len(), 1u);
  clock.t += std::chrono::seconds(61);
  EXPECT_EQ(jar.Len(), 0u);

  // A page edit with maxAge 0 deletes too.
  jar.SetCookies(u, {C("d", "1")});
  Change ch;
  ch.Op = "set";
  ch.URL = "http://h.test/";
  ch.Name = "d";
  ch.MaxAge = 0;
  jar.Apply({ch});
  EXPECT_EQ(jar.Len(), 0u);
}

// The first Max-Age fits int64_t and is read exactly; the second does not and saturates. Moving
// the clock some 200 years on reaches 2226, short of the expected 2262, so both cookies must still
// be listed.
TEST(Jar, AHugeMaxAgeIsBoundedInsteadOfOverflowing) {
  FakeTime clock;
  Jar jar(clock.fn());
  auto rec = ParseSetCookie("big=1; Max-Age=99999999999");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->max_age, 99999999999);
  auto huge = ParseSetCookie("huge=1; Max-Age=99999999999999999999999");
  ASSERT_TRUE(huge);
  jar.SetCookies(U("http://h.test/"), {*rec, *huge});
  clock.t += std::chrono::hours(24 * 365 * 200);
  auto all = jar.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Expires.substr(0, 4), "2262");
}

// x and y are stored at the same instant, so only their creation numbers order them. z comes first
// because /a/b is longer than /a.
TEST(Jar, OrderAndCreationNumbers) {
  FakeTime clock;
  Jar jar(clock.fn());
  URL u = U("http://h.test/a/b/c");
  jar.SetCookies(u, {C("x", "1", "", "/a"), C("y", "1", "", "/a")});
  clock.t += std::chrono::seconds(1);
  jar.SetCookies(u, {C("z", "1", "", "/a/b")});
  EXPECT_EQ(names(jar, "http://h.test/a/b/c"), "z,x,y");
  // Replacing x keeps its place among cookies of equal path length.
  jar.SetCookies(u, {C("x", "2", "", "/a")});
  EXPECT_EQ(names(jar, "http://h.test/a/b/c"), "z,x,y");
}

// The first jar holds 1000 cookies when extra arrives; dropping the three expired ones from 1001
// leaves 998. In the second nothing expires, and the millisecond steps make c0 the least recently
// used.
TEST(Jar, TrimmingEvictsExpiredFirstThenLeastRecentlyUsed) {
  FakeTime clock;
  Jar jar(clock.fn());
  URL u = U("http://h.test/");
  for (int i = 0; i < 1000; i++) {
    Record r = C("c" + std::to_string(i), "v");
    if (i < 3) r.max_age = 1;
    jar.SetCookies(u, {r});
    clock.t += std::chrono::milliseconds(1);
  }
  clock.t += std::chrono::seconds(2);
  jar.SetCookies(u, {C("extra", "v")});
  EXPECT_EQ(jar.Len(), 998u);  // only the three expired ones left

  Jar full(clock.fn());
  for (int i = 0; i < 1001; i++) {
    full.SetCookies(u, {C("c" + std::to_string(i), "v")});
    clock.t += std::chrono::milliseconds(1);
  }
  auto all = full.All();
  EXPECT_EQ(all.size(), 1000u);
  for (const auto& c : all) EXPECT_NE(c.Name, "c0");
}

// Name and value count together: 1 + 4095 is exactly the limit of 4096, while 1 + 4096 exceeds it.
TEST(Jar, SizeLimitOfNameAndValue) {
  Jar jar;
  URL u = U("http://h.test/");
  jar.SetCookies(u, {C("n", std::string(4095, 'v')), C("m", std::string(4096, 'v'))});
  auto all = jar.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Name, "n");
}

// sid stays out on each hop because the caller sends its own. The second hop carries other and
// hop2, yet Sent() still shows the first. Storing hop2 again does not repeat it in Kept().
TEST(Request, OwnCookiesWinAndOnlyTheFirstHopIsRecorded) {
  Jar jar;
  URL u = U("http://h.test/");
  jar.SetCookies(u, {C("sid", "jar"), C("other", "o")});
  auto req = jar.For({"sid=x"});
  auto first = req.Cookies(u);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].first, "other");
  EXPECT_EQ(req.Sent(), "other=o");
  req.SetCookieLines(u, {"hop2=1; Path=/", "not a cookie"});
  auto second = req.Cookies(u);
  EXPECT_EQ(second.size(), 2u);
  req.SetCookieLines(u, {"hop2=2"});
  EXPECT_EQ(req.Sent(), "other=o");
  EXPECT_EQ(Join(req.Kept(), ","), "hop2");
}

// An edit without a usable host is skipped and the rest still apply. The delete has no name, so it
// removes every cookie matching /app/y. Ops are case-sensitive, so SET stores nothing after the
// clear.
TEST(Apply, PageEdits) {
  Jar jar;
  Change set;
  set.Op = "set";
  set.URL = "https://h.test/app/x";
  set.Name = "a";
  set.Value = "1";
  set.Expires = "2030-01-01T02:00:00+02:00";
  Change noHost = set;
  noHost.URL = "/just/a/path";
  noHost.Name = "b";
  Change bare = set;
  bare.URL = "h.test/x";
  bare.Name = "c";
  jar.Apply({set, noHost, bare});
  auto all = jar.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Path, "/app");
  EXPECT_EQ(all[0].Expires, "2030-01-01T00:00:00Z");
  Change del;
  del.Op = "delete";
  del.URL = "https://h.test/app/y";
  jar.Apply({del});
  EXPECT_EQ(jar.Len(), 0u);
  jar.Apply({set});
  Change clear;
  clear.Op = "clear";
  Change upper = set;
  upper.Op = "SET";
  upper.Name = "z";
  jar.Apply({clear, upper});
  EXPECT_EQ(jar.Len(), 0u);
}

// The quotes around abc are stripped, but the domain keeps its dot and capital, which are
// normalized only when the jar stores it. The dashed date is accepted, and an empty value is
// valid, unlike a missing equals sign.
TEST(ParseSetCookie, Attributes) {
  auto r = ParseSetCookie(
      " id=\"abc\"; Domain=.Example.com; Path=/p; Secure; HttpOnly; Expires=Wed, 21-Oct-2037 "
      "07:28:00 GMT");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "id");
  EXPECT_EQ(r->value, "abc");
  EXPECT_EQ(r->domain, ".Example.com");
  EXPECT_EQ(r->path, "/p");
  EXPECT_TRUE(r->secure && r->http_only);
  EXPECT_EQ(FormatRFC3339NanoUTC(r->expires), "2037-10-21T07:28:00Z");
  EXPECT_EQ(ParseSetCookie("gone=; Max-Age=0")->max_age, -1);
  EXPECT_FALSE(ParseSetCookie("novalue"));
  EXPECT_FALSE(ParseSetCookie("bad name=1"));
}

}  // namespace
}  // namespace vl::apicookies
