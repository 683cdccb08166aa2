// The fetch and the sections against a loopback site.
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/testing/scoped_env.h"
#include "briefing/fixture_testing.h"
#include "briefing/internal.h"

namespace vl::briefing {
namespace {

using testing::Site;

class Sections : public ::testing::Test {
 protected:
  void TearDown() override { SetDialControl(nullptr); }
  Site site_;
  Context ctx_ = Context::SystemReach();
};

TEST(URLs, SchemeAndHost) {
  for (const char* ok : {"http://a", "https://a/b", "HTTPS://A", "  http://x  "}) {
    EXPECT_TRUE(checkScheme(ok)) << ok;
  }
  for (const char* bad : {"ftp://a", "a.test/x", "", "javascript:alert(1)"}) {
    auto r = checkScheme(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "only http and https URLs can be watched");
  }
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {{"https://a.test:8443/p?q=1#f", "a.test:8443"},
               {"http://b.test?x", "b.test"},
               {"HTTPS://C.test/x", "HTTPS:"},
               {"https://", "https://"},
               {"https://mon:S3CR3T@d.test:81/x", "d.test:81"},
               {"http://mon:S3CR3T@", "http://mon:[REDACTED]@"},
               {"plain", "plain"}};
  for (const auto& c : cases) EXPECT_EQ(hostOf(c.url), c.host) << c.url;
  EXPECT_EQ(safeHTTPURL(" https://a/ "), "https://a/");
  EXPECT_EQ(safeHTTPURL("mailto:x@y"), "");
}

TEST_F(Sections, FetchLimits) {
  auto four = get(ctx_, site_.URL("/redirect/4"));
  ASSERT_TRUE(four) << four.error().message();
  EXPECT_EQ(*four, "<p>arrived</p>");

  auto five = get(ctx_, site_.URL("/redirect/5?key=topsecret"));
  ASSERT_FALSE(five);
  EXPECT_TRUE(five.error().message().ends_with("too many redirects")) << five.error().message();
  EXPECT_EQ(five.error().message().find("secret"), std::string::npos);

  auto big = get(ctx_, site_.URL("/big.html"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 4u << 20);

  struct Case {
    const char* path;
    std::string error;
  } cases[] = {{"/broken?apikey=k1", site_.Host() + " returned HTTP 500"},
               {"/missing", site_.Host() + " returned HTTP 404"}};
  for (const auto& c : cases) {
    auto r = get(ctx_, site_.URL(c.path));
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto refused = get(ctx_, "http://127.0.0.1:1/x?token=abc");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().find("abc"), std::string::npos) << refused.error().message();
  EXPECT_NE(refused.error().message().find("127.0.0.1:1/x"), std::string::npos);
  // A password in the address is no part of the error either.
  auto with_password = get(ctx_, "http://mon:S3CR3T@127.0.0.1:1/x");
  ASSERT_FALSE(with_password);
  EXPECT_TRUE(
      with_password.error().message().starts_with("Get \"http://mon:[REDACTED]@127.0.0.1:1/x\": "))
      << with_password.error().message();
  EXPECT_EQ(get(ctx_, "ftp://x/").error().message(), "only http and https URLs can be watched");
}

TEST_F(Sections, OnlyTheTwoHeaders) {
  ASSERT_TRUE(get(ctx_, site_.URL("/price.html")));
  EXPECT_EQ(site_.LastHeaders(), "Host;User-Agent;Accept;");
}

// The header limit (10 s by default, shortened here) ends a fetch whose headers do not come.
TEST_F(Sections, ResponseHeaderTimeout) {
  auto start = std::chrono::steady_clock::now();
  auto r = get(ctx_, site_.URL("/headers-late?k=v"), {.headers = std::chrono::milliseconds(300)});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("timeout awaiting response headers"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(r.error().message().find("k=v"), std::string::npos);
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(Sections, DialControlSeesEveryAttempt) {
  std::mutex mu;
  std::vector<std::string> seen;
  SetDialControl([&](std::string_view network, std::string_view address, int fd) -> Result<void> {
    std::lock_guard lock(mu);
    seen.push_back(std::string(network) + " " + std::string(address));
    EXPECT_GE(fd, 0);
    return Ok();
  });
  ASSERT_TRUE(get(ctx_, site_.URL("/redirect/2")));
  {
    std::lock_guard lock(mu);
    // Each fetch and each redirect opens its own connection.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "tcp4 " + site_.Host());
  }
  SetDialControl([](std::string_view, std::string_view, int) -> Result<void> {
    return Fail("this address is not reachable from workspace mode");
  });
  auto r = get(ctx_, site_.URL("/price.html?q=1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "this address is not reachable from workspace mode");
}

TEST_F(Sections, Cancelled) {
  auto [ctx, cancel] = Context::WithCancel(Context::SystemReach());
  cancel();
  auto r = get(ctx, site_.URL("/headers-late"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("context canceled"), std::string::npos);
}

TEST_F(Sections, PageWatches) {
  std::string url = site_.URL("/price.html");
  struct Case {
    const char* selector;
    const char* regex;
    const char* value;
    std::string error;
  } cases[] = {
      {"span.price", "", "1", ""},
      {"span.price[2]", "", "3", ""},
      {"span.price[ 1]", "", "2", ""},
      {"span.price[3]", "", "", R"(selector "span.price[3]" matched 3 element(s), no index 3)"},
      {"#total", "", "Total 10", ""},
      {"div#Total", "", "Other", ""},
      {".Price", "", "", R"(selector ".Price" matched nothing on this page)"},
      {"DIV#total", "", "Total 10", ""},
      {"p.rate", "", "Rate: 6,845 INR", ""},
      {"p.rate", R"(([0-9,]+) INR)", "6,845", ""},
      {"p.rate", "INR", "INR", ""},
      {"table tr td[1]", "", "b inner", ""},
      {"table tr td[2]", "", "inner", ""},  // a nested cell is counted twice
      {"table tr td[3]", "", "inner", ""},
      {"div.x span.leaf[1]", "", "deep", ""},  // found below both nested matches
      {"script#data", "", "", "nothing matched on the page"},
      {"a[href]", "", "", R"(invalid index in selector "a[href]")"},
      {"span[-1]", "", "", R"(invalid index in selector "span[-1]")"},
      {". #", "", "", R"(selector ". #" selects nothing)"},
      {"> span", "", "", R"(selector "> span" matched nothing on this page)"},
      {"p.rate", "(", "", "invalid regex: missing ): ("},
      {"p.rate", "USD", "", "the pattern did not match this page"},
  };
  for (const auto& c : cases) {
    WatchConfig w;
    w.Name = "w";
    w.URL = url;
    w.Selector = c.selector;
    w.Regex = c.regex;
    auto r = runWatch(ctx_, w);
    EXPECT_EQ(r.Value, c.value) << c.selector << " " << c.regex;
    EXPECT_EQ(r.Error, c.error) << c.selector << " " << c.regex;
    EXPECT_EQ(r.Source, site_.Host());
  }
  WatchConfig whole{"all", url};
  auto all = runWatch(ctx_, whole);
  EXPECT_TRUE(all.Value.starts_with("<!doctype html><html><head><title>Rates</title> <style>"))
      << all.Value;
  WatchConfig none{"none", "  "};
  EXPECT_EQ(runWatch(ctx_, none).Error, "no URL configured");
  WatchConfig empty{"empty", site_.URL("/empty.html"), "body"};
  EXPECT_EQ(runWatch(ctx_, empty).Error, "nothing matched on the page");
  WatchConfig gone{"gone", site_.URL("/missing")};
  EXPECT_EQ(runWatch(ctx_, gone).Error, site_.Host() + " returned HTTP 404");
}

TEST_F(Sections, EmbeddedSeries) {
  WatchConfig w;
  w.Name = "Silver";
  w.URL = site_.URL("/price.html");
  w.Regex = R"("silverHistoricalRates":\[\{"date":"[^"]*","pricePerGram":\s*([0-9.]+))";
  w.SeriesRegex = R"("silverHistoricalRates":(\[[^\]]*\]))";
  w.SeriesDateField = "date";
  w.SeriesValueField = "pricePerGram";
  auto r = runWatch(ctx_, w);
  EXPECT_EQ(r.Value, "5");
  ASSERT_EQ(r.Upstream.size(), 2u);  // the string price is skipped
  EXPECT_EQ(FormatRFC3339(r.Upstream[0].T), "2025-01-01T00:00:00Z");
  EXPECT_EQ(r.Upstream[0].V, 4);
  EXPECT_EQ(r.Upstream[1].V, 5);

  auto series = extractSeries(R"(x:[{"p":1,"d":"2025-02-01T10:00:00+02:00"},{"p":2}])",
                              WatchConfig{"", "", "", "", "", R"(x:(\[.*\]))", "d", "p"});
  ASSERT_EQ(series.size(), 2u);
  EXPECT_TRUE(IsZero(series[0].T));
  EXPECT_EQ(FormatRFC3339(series[1].T), "2025-02-01T08:00:00Z");
  EXPECT_TRUE(
      extractSeries("x:[1,2]", WatchConfig{"", "", "", "", "", R"(x:(\[.*\]))", "", "p"}).empty());
  EXPECT_TRUE(extractSeries("x:[]", WatchConfig{"", "", "", "", "", R"(x:\[)", "", "p"}).empty());
}

TEST(Selector, StopsPastTheElementLimit) {
  // Nested divs: "div div" lists every pair, which passes the limit long before the end.
  std::string page;
  for (int i = 0; i < 600; i++) page += "<div>";
  page += "x";
  auto r = selectText(page, "div div");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(selector "div div" matched too many elements on this page)");
  // Deep pages are walked without recursion.
  std::string deep;
  for (int i = 0; i < 20000; i++) deep += "<span>";
  deep += "bottom";
  auto d = selectText(deep, "body");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, "bottom");
}

TEST(Selector, Parsing) {
  auto s = parseSelector("  div.a.b#x.y span  [4] ");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->index, 4);
  ASSERT_EQ(s->steps.size(), 2u);
  EXPECT_EQ(s->steps[0].tag, "div");
  EXPECT_EQ(s->steps[0].cls, "a.b");
  EXPECT_EQ(s->steps[0].id, "x.y");
  EXPECT_EQ(collapseSpace(" a \n\t b\u00a0c\u2003 "), "a b c");
}

TEST_F(Sections, JSONPaths) {
  std::string url = site_.URL("/doc.json");
  struct Case {
    const char* path;
    const char* value;
    const char* error;
  } cases[] = {
      {"data.items.0.price", "12.5", ""},
      {"..data..items.0.price.", "12.5", ""},
      {"data.items.+0.price", "12.5", ""},
      {"data.items.1.price", "", R"(invalid array index "1")"},
      {"data.items.x", "", R"(invalid array index "x")"},
      {"data.items.0.price.x", "", R"(cannot descend into float64 at "x")"},
      {"data.text.x", "", R"(cannot descend into string at "x")"},
      {"data.flag.x", "", R"(cannot descend into bool at "x")"},
      {"data.none.x", "", R"(cannot descend into <nil> at "x")"},
      {"data.missing", "", R"(path segment "missing" not found)"},
      {"data.Big", "", R"(path segment "Big" not found)"},
      {"data.big", "100000000", ""},
      {"data.huge", "1000000000000000000000", ""},
      {"data.half", "0.5", ""},
      {"data.obj", R"({"a":"\u003ctag\u003e","b":1})", ""},
      {"data.flag", "true", ""},
      {"data.none", "", "value is null"},
      {"data.text", "  spaced  ", ""},
  };
  for (const auto& c : cases) {
    auto r = runJSONWatch(ctx_, JSONWatchConfig{"j", url, c.path, "u"});
    EXPECT_EQ(r.Value, c.value) << c.path;
    EXPECT_EQ(r.Error, c.error) << c.path;
  }
  auto bad = runJSONWatch(ctx_, JSONWatchConfig{"j", site_.URL("/notjson"), "a"});
  EXPECT_TRUE(bad.Error.starts_with("invalid JSON response: ")) << bad.Error;
  EXPECT_EQ(runJSONWatch(ctx_, JSONWatchConfig{"j", ""}).Error, "no URL configured");
  EXPECT_EQ(extractJSONPath("[1,2]", ""), "[1,2]");
}

TEST_F(Sections, Feeds) {
  auto rss = runFeed(ctx_, FeedConfig{"", site_.URL("/rss2.xml")});
  EXPECT_EQ(rss.Error, "");
  EXPECT_EQ(rss.Name, "Example News");
  ASSERT_EQ(rss.Items.size(), 5u);
  EXPECT_EQ(rss.Items[0].Title, "First");
  EXPECT_EQ(rss.Items[0].Link, "https://example.test/1");
  EXPECT_EQ(rss.Items[0].Published, "Mon, 06 Jan 2025 10:00:00 GMT");
  EXPECT_EQ(rss.Items[1].Link, "");  // javascript: is not a link
  EXPECT_EQ(rss.Items[2].Link, "http://example.test/3");
  struct Limit {
    int64_t max;
    size_t items;
  } limits[] = {{0, 5}, {50, 5}, {20, 7}, {2, 2}, {-1, 5}};
  for (const auto& l : limits) {
    EXPECT_EQ(runFeed(ctx_, FeedConfig{"n", site_.URL("/rss2.xml"), l.max}).Items.size(), l.items)
        << l.max;
  }
  EXPECT_EQ(runFeed(ctx_, FeedConfig{"Mine", site_.URL("/rss2.xml")}).Name, "Mine");

  auto rdf = runFeed(ctx_, FeedConfig{"", site_.URL("/rss1.xml")});
  EXPECT_EQ(rdf.Error, "");
  EXPECT_EQ(rdf.Name, "RDF Channel");
  EXPECT_TRUE(rdf.Items.empty());

  auto atom = runFeed(ctx_, FeedConfig{" ", site_.URL("/atom.xml")});
  EXPECT_EQ(atom.Name, "Atom Title");
  ASSERT_EQ(atom.Items.size(), 2u);
  EXPECT_EQ(atom.Items[0].Title, "Entry one");
  EXPECT_EQ(atom.Items[0].Link, "https://example.test/alt");
  EXPECT_EQ(atom.Items[0].Published, "2025-01-05T00:00:00Z");
  EXPECT_EQ(atom.Items[1].Link, "");
  EXPECT_EQ(atom.Items[1].Published, "2025-01-04T00:00:00Z");

  for (const char* path : {"/latin1.xml", "/doc.json", "/price.html"}) {
    EXPECT_EQ(runFeed(ctx_, FeedConfig{"x", site_.URL(path)}).Error,
              "not a recognized RSS or Atom feed")
        << path;
  }
  EXPECT_EQ(runFeed(ctx_, FeedConfig{"x", ""}).Error, "no feed URL configured");
  EXPECT_EQ(runFeed(ctx_, FeedConfig{"x", site_.URL("/broken")}).Error,
            site_.Host() + " returned HTTP 500");
}

TEST_F(Sections, Crypto) {
  {
    vl::testing::ScopedEnv base("VL_BRIEFING_COINGECKO_URL", site_.URL(""));
    auto rows = runCrypto(ctx_, {" Bitcoin ", "", "ethereum", "nocoin"}, " EUR ");
    EXPECT_EQ(site_.LastQuery(),
              "ids=bitcoin%2Cethereum%2Cnocoin&include_24hr_change=true&vs_currencies=eur");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].ID, "bitcoin");
    EXPECT_EQ(rows[0].Currency, "EUR");
    EXPECT_EQ(rows[0].Price, 42000.5);
    EXPECT_EQ(rows[0].ChangePercent, -1.25);
    EXPECT_EQ(rows[1].Price, 2500);
    EXPECT_EQ(rows[1].ChangePercent, 0);
    EXPECT_EQ(rows[1].Error, "");
    EXPECT_EQ(rows[2].Error, "coin not found");
    EXPECT_TRUE(runCrypto(ctx_, {" ", ""}, "usd").empty());
  }
  {
    vl::testing::ScopedEnv base("VL_BRIEFING_COINGECKO_URL", site_.URL("/bad"));
    auto rows = runCrypto(ctx_, {"bitcoin", "ethereum"}, "");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ID, "bitcoin, ethereum");
    EXPECT_EQ(rows[0].Currency, "USD");
    EXPECT_EQ(rows[0].Error, "invalid crypto response");
  }
  {
    vl::testing::ScopedEnv base("VL_BRIEFING_COINGECKO_URL", site_.URL("/gone"));
    auto rows = runCrypto(ctx_, {"bitcoin"}, "usd");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Error, site_.Host() + " returned HTTP 404");
  }
}

}  // namespace
}  // namespace vl::briefing
