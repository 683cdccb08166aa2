/*
 * Drives the report code end to end on fixed samples and a fake clock, so the generated pages and
 * files can be compared with stored golden texts. A test parses a JSON suite, fills a collector,
 * makes up a run result, and passes the three to BuildStatistics or WriteReport. The resulting
 * statistics then feed the page, comparison and trend renderers. Besides the golden texts, the
 * tests check escaping, self-containment, file failures and the wording that depends on the load
 * model.
 */
#include "loadgen/report.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "loadgen/compare.h"
#include "loadgen/fixtures_test.h"
#include "loadgen/watcher.h"

namespace vl::loadgen {
namespace {

using testfix::expectGolden;
using testfix::kStart;
using testfix::sample;

// Two scenarios, weighted 3 to 1 if an omitted weight counts as one, which is the split runResult
// gives its iterations. The criteria mix whole-run limits, a per-step regression limit that needs
// a baseline, and a target CPU limit that needs watcher readings, so a full verdict takes both
// optional inputs of WriteReport.
constexpr std::string_view kStagedSuite = R"({
  "name": "Checkout flow",
  "description": "Browsing and buying on the shop",
  "baseUrl": "https://${host}/shop",
  "variables": {"host": "shop.example"},
  "data": [{"name": "terms", "csv": "term\nshoes\nhats\n", "mode": "random"}],
  "cookies": "loop",
  "scenarios": [
    {"name": "browse", "weight": 3, "steps": [
      {"name": "Home", "url": "/"},
      {"name": "Search", "url": "/search?q=${term}",
       "assert": {"status": [200, 204], "bodyContains": "results for \"${term}\""}}]},
    {"name": "buy", "steps": [
      {"name": "Login", "method": "post", "url": "/login", "body": "{\"user\":\"${__user}\"}",
       "thinkTimeMs": 200, "thinkTimeMaxMs": 800, "assert": {"maxMs": 800}},
      {"name": "Pay", "method": "POST", "url": "/pay", "thinkTimeMs": 300,
       "assert": {"bodyMatches": "paid|ok"}}]}],
  "load": {"users": 10, "stages": [{"durationSec": 10, "users": 10}, {"durationSec": 20, "users": 10}],
           "rpsLimit": 12.5},
  "criteria": [
    {"metric": "p95", "max": 500},
    {"metric": "errorPct", "max": 1},
    {"metric": "p95", "step": "Login", "maxRegressionPct": 10},
    {"metric": "apdex", "min": 0.5},
    {"metric": "targetCpu", "max": 80}],
  "monitor": {"environment": "staging", "intervalSec": 5}
})";

// Normalize runs before Validate, so validation sees the suite in the form the tests go on to use.
// A validation error is recorded without stopping: the suite is still returned and the calling
// test carries on.
Suite normalised(std::string_view text) {
  Suite s = json::Unmarshal<Suite>(text).value();
  Normalize(s);
  auto v = Validate(s);
  EXPECT_TRUE(v) << (v ? "" : v.error().message());
  return s;
}

// The clock is static because NewCollector receives it as an object declared here while the
// collector is returned to the caller; a plain local would be gone by then. Nothing advances it,
// so all collectors share one clock that stands at kStart.
std::unique_ptr<Collector> collect(const std::vector<Sample>& samples) {
  static FakeClock clock(kStart);
  auto c = NewCollector(kStart, 500, clock);
  for (const auto& s : samples) c->Add(s);
  return c;
}

// The extra 500 ms makes the span a fraction: 30 seconds gives 30.5. The scenario counts, 90 and
// 30, add up to the 120 iterations and fit a suite with two scenarios, so tests with another shape
// clear or replace them.
Result runResult(bool complete, int seconds) {
  Result r;
  r.Started = kStart;
  r.Ended = kStart + std::chrono::seconds(seconds) + std::chrono::milliseconds(500);
  r.Complete = complete;
  r.Iterations = 120;
  r.ScenarioIterations = {90, 30};
  return r;
}

// Runs the watcher to its end with no real waiting and returns its statistics by value. The
// lambdas hold references to the local clock and counter, which is sound because run finishes
// before this function returns.
TargetStats watchedTarget() {
  FakeClock clock(kStart);
  int n = 0;
  targetWatcher w(
      [&](const Context&) -> vl::Result<TargetReading> {
        // Counted before the failure check, so the third attempt uses up a number: CPU reads 29
        // and 38, then an error, then 56 at the fourth attempt, and 83 at the seventh.
        n++;
        if (n == 3) return vl::Fail("ssh: connection reset");
        TargetReading r;
        r.CPU = 20.0 + n * 9;
        r.Mem = 40.0 + n;
        r.Load = 0.5 * n;
        return r;
      },
      std::chrono::seconds(5), kStart, "staging", clock,
      [&](const Context&, Duration d) {
        // Waiting moves the fake clock by the requested time instead of sleeping. The result turns
        // false once seven readings have been asked for, which is what ends the run.
        clock.Advance(d);
        return n < 7;
      });
  w.run(Context::Background(), Context::Background());
  return w.stats();
}

// Makes the earlier run from a sample table with a different last argument than the current run's,
// so the two sides have something to compare. Criteria are cleared on a copy: the regression limit
// would have no baseline here, and the caller's suite must keep its own.
Statistics baselineStats(const Suite& s) {
  auto c = collect(testfix::sampleTable(30, {"Home", "Search", "Login", "Pay"}, 8));
  Result r = runResult(true, 30);
  r.Started = kStart - std::chrono::hours(24);
  Suite base = s;
  base.Criteria.clear();
  return BuildStatistics(*c, base, r, "", std::nullopt, std::nullopt);
}

// Covers the widest path: baseline, target readings and all five criteria at once. The run folder
// does not exist beforehand, so WriteReport has to create the parent as well. The verdict is
// expected to fail while the writing succeeds, which keeps the two outcomes apart.
TEST(Report, GoldenStagedRun) {
  Suite s = normalised(kStagedSuite);
  auto c = collect(testfix::sampleTable(30, {"Home", "Search", "Login", "Pay"}, 7));
  testing::TempDir dir("loadgen-report");
  std::string folder = dir.File("run/report");
  auto out = WriteReport(folder, *c, s, runResult(true, 30), "checkout-20251231-000000000",
                         baselineStats(s), watchedTarget());
  ASSERT_TRUE(out.err) << out.err.error().message();
  ASSERT_TRUE(out.stats.verdict);
  EXPECT_FALSE(out.stats.verdict->Passed);
  // Written beside its place and renamed in whole: nothing else is left in the run folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("run")),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_TRUE(DirExists(folder));
  for (const char* name : {"statistics.json", "junit.xml", "index.html"}) {
    auto text = ReadFile(folder + "/" + name);
    ASSERT_TRUE(text) << name;
    expectGolden(std::string("staged_") + name, *text);
    // Empty elements in the JUnit file must be written as an opening and a closing tag, never in
    // the short form.
    if (std::string_view(name) == "junit.xml") {
      EXPECT_EQ(text->find("/>"), std::string::npos);
    }
    struct stat st;
    ASSERT_EQ(::stat((folder + "/" + name).c_str(), &st), 0);
    // The expected mode is 0644 less the process umask: 022 leaves 0644, 077 leaves 0600. The
    // umask can only be read by setting it, so the lambda sets zero and puts the old value
    // straight back.
    EXPECT_EQ(
        st.st_mode & 0777, 0644u & ~[] {
          mode_t m = ::umask(0);
          ::umask(m);
          return m;
        }());
  }
  // The file reads back to the same record.
  auto back = ParseStatistics(ReadFile(folder + "/statistics.json").value());
  ASSERT_TRUE(back);
  // Comparing the encoded text rather than fields means that anything lost or reordered in parsing
  // shows up as a difference.
  EXPECT_EQ(EncodeStatistics(*back).value(), ReadFile(folder + "/statistics.json").value());
}

TEST(Report, GoldenComparisonAndTrendPages) {
  Suite s = normalised(kStagedSuite);
  auto c = collect(testfix::sampleTable(30, {"Home", "Search", "Login", "Pay"}, 7));
  Statistics base = baselineStats(s);
  Statistics st = BuildStatistics(*c, s, runResult(true, 30), "", std::nullopt, std::nullopt);
  st.labels.pop_back();  // a step only the earlier run has
  // The baseline keeps the suite's load, so the comparison page also has to deal with two runs
  // under different loads.
  st.load.Users = 20;
  Comparison cmp =
      Compare("checkout-20251231-000000000", "checkout-20260101-000000250", 10, base, st);
  expectGolden("comparison.html", RenderComparison(cmp, base, st));

  std::vector<TrendPoint> points;
  // Even runs reuse the baseline figures and odd ones the current figures. Start times go from
  // four days before kStart for checkout-0 to one day before for checkout-3. Run 1 is marked as
  // the baseline and run 2 as incomplete.
  for (int i = 0; i < 4; i++) {
    Statistics run = i % 2 ? st : base;
    run.started = kStart - std::chrono::hours(24 * (4 - i));
    run.complete = i != 2;
    TrendPoint p = TrendPointOf("checkout-" + std::to_string(i), run);
    p.Baseline = i == 1;
    points.push_back(p);
  }
  // Verdicts are set by index while the list is still oldest first; after the reverse below, index
  // 3 would be checkout-0.
  points[3].Verdict = "passed";
  points[2].Verdict = "failed";
  std::reverse(points.begin(), points.end());  // given newest first
  // An empty string is the answer for a run without a report to link to, here the oldest; the
  // others get a path on the same host.
  std::string trend = RenderTrend(s.Name, points, [](std::string_view run) {
    return run == "checkout-0" ? "" : "/api/loadtest/report/" + std::string(run) + "/index.html";
  });
  expectGolden("trend.html", trend);
  EXPECT_NE(trend.find("4 run(s), oldest first"), std::string::npos);
  EXPECT_NE(trend.find("checkout-1</a> <span class=\"tag\">baseline</span>"), std::string::npos);
  // Run 2 carries both marks: the verdict set above and the stopped note that comes from its
  // complete flag being false.
  EXPECT_NE(trend.find("<span class=\"bad\">failed</span> <span class=\"why\">stopped</span>"),
            std::string::npos);
  EXPECT_LT(trend.find("checkout-3"), trend.find("checkout-0"));
  EXPECT_NE(trend.find(">0:03</text>"), std::string::npos);
  // After the reverse, points[0] is checkout-3. A single run makes no trend, so that section must
  // be absent, and an empty list must still give a page.
  std::string one = RenderTrend("S", {points[0]}, {});
  EXPECT_EQ(one.find("Over the runs"), std::string::npos);
  EXPECT_NE(RenderTrend("S", {}, {}).find("0 run(s), oldest first"), std::string::npos);
}

// Two thin runs on one small suite: one that completed without a sample, and one that was stopped
// with samples.
TEST(Report, GoldenNoSampleAndIncompletePages) {
  Suite s = normalised(R"({"name":"Quiet","steps":[{"url":"http://x/a"}],
      "load":{"users":2,"loops":3},"criteria":[{"metric":"p95","max":100}]})");
  auto empty = collect({});
  Result r = runResult(true, 0);
  r.ScenarioIterations.clear();
  Statistics st = BuildStatistics(*empty, s, r, "", std::nullopt, std::nullopt);
  std::string page = renderReport(*empty, s, r, st);
  expectGolden("nosample_index.html", page);
  // Without samples these sections are left out altogether, whereas the failures part stays and
  // says there were none.
  EXPECT_EQ(page.find("Over time"), std::string::npos);
  EXPECT_EQ(page.find("Response codes"), std::string::npos);
  EXPECT_NE(page.find("No sample failed an assertion"), std::string::npos);
  EXPECT_NE(page.find("3 loop(s) each"), std::string::npos);
  EXPECT_NE(page.find("Unacceptable \u00b7 T=500ms"), std::string::npos);

  auto c = collect(testfix::sampleTable(5, {"a"}, 3));
  Result stopped = runResult(false, 5);
  stopped.ScenarioIterations.clear();
  Statistics sst = BuildStatistics(*c, s, stopped, "", std::nullopt, std::nullopt);
  std::string incomplete = renderReport(*c, s, stopped, sst);
  expectGolden("incomplete_index.html", incomplete);
  auto warn = incomplete.find("<strong>Incomplete run.</strong>");
  ASSERT_NE(warn, std::string::npos);
  EXPECT_LT(warn, incomplete.find("</header>"));
  // This row is not among the suite's criteria, which hold only a p95 limit; the stopped run gets
  // it in addition, with a dash in the cell after the heading.
  EXPECT_NE(incomplete.find("<th scope=\"row\" class=\"lft\">the run completed</th><td>\u2014"),
            std::string::npos);
}

TEST(Report, PagesLoadNothingFromOutside) {
  Suite s = normalised(kStagedSuite);
  auto c = collect(testfix::sampleTable(30, {"Home", "Search", "Login", "Pay"}, 7));
  Statistics base = baselineStats(s);
  // The baseline is passed so that st.comparison is set; it is dereferenced just below.
  Statistics st = BuildStatistics(*c, s, runResult(true, 30), "b", base, watchedTarget());
  std::vector<std::string> pages = {
      renderReport(*c, s, runResult(true, 30), st), RenderComparison(*st.comparison, base, st),
      RenderTrend(s.Name, {TrendPointOf("a", base), TrendPointOf("b", st)},
                  [](std::string_view run) { return "/r/" + std::string(run); })};
  // No element that fetches, no script, no url() or @import in the style sheet; the only
  // links are the trend page's own relative ones.
  re2::RE2 fetch(
      R"((?i)<(script|img|link|iframe|object|embed|video|audio|source)\b|url\(|@import|src=|srcset=|\bhttps?://[^<"]*"\s*/?>)");
  for (const auto& page : pages) {
    // The last branch of the pattern catches an absolute address that closes a tag, as in a link's
    // attribute. The same address as visible text passes, because the match cannot run across the
    // next angle bracket, so the suite's base URL may still be shown.
    EXPECT_FALSE(re2::RE2::PartialMatch(page, fetch)) << page.substr(0, 200);
    std::string text = page;
    re2::StringPiece in(text);
    std::string href;
    re2::RE2 hrefRe(R"(href="([^"]*)\")");
    while (re2::RE2::FindAndConsume(&in, hrefRe, &href)) EXPECT_TRUE(href.starts_with("/r/"));
  }
}

// Puts one string full of markup, both quote kinds and a Unicode line separator into every place a
// name can enter: suite fields, the sample, the target, the run names and the trend links.
TEST(Report, HostileNamesAreEscapedEverywhere) {
  std::string evil = "<script>alert(1)</script>&\"'\u2028";
  // Marshal returns the string with its JSON quotes, so it is spliced into the suite text below
  // without adding any.
  std::string q = json::Marshal(evil);
  std::string text = R"({"name":)" + q + R"(,"description":)" + q + R"(,"baseUrl":)" + q +
                     R"(,"data":[{"name":)" + q + R"(,"csv":"a\n1"}],"scenarios":[{"name":)" + q +
                     R"(,"steps":[{"name":)" + q + R"(,"url":"http://x/<script>","method":)" + q +
                     R"(,"assert":{"bodyContains":)" + q + R"(,"bodyMatches":"<script>x"}}]}],)" +
                     R"("criteria":[{"metric":"p95","step":)" + q + R"(,"max":1}],)" +
                     R"("monitor":{"environment":)" + q + R"(}})";
  Suite s = json::Unmarshal<Suite>(text).value();
  Normalize(s);
  ASSERT_TRUE(Validate(s));
  auto c = collect({sample(kStart, 10, evil, evil, false, evil)});
  TargetStats t;
  t.Environment = evil;
  t.LastError = evil;
  t.Failed = 1;
  Result r = runResult(true, 1);
  r.ScenarioIterations = {1};
  Statistics base = BuildStatistics(*c, s, r, evil, std::nullopt, std::nullopt);
  // The first record serves as the baseline of the second, which brings the hostile run name into
  // the comparison section too.
  Statistics st = BuildStatistics(*c, s, r, evil, base, t);
  std::vector<std::string> pages = {
      renderReport(*c, s, r, st), RenderComparison(*st.comparison, base, st),
      RenderTrend(evil, {TrendPointOf(evil, st)}, [&](std::string_view) { return evil; })};
  for (const auto& page : pages) {
    // Lower-cased first because HTML tag names ignore case, so an upper-case script tag would
    // count as well.
    EXPECT_EQ(ToLower(page).find("<script"), std::string::npos);
    EXPECT_EQ(page.find("\"'"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;&amp;&#34;&#39;"), std::string::npos);
  }
  // Every section that shows a name was reached.
  for (const char* section : {"Scenarios", "Response codes", "Failures", "Suite definition",
                              "Target environment", "Compared with the baseline"}) {
    EXPECT_NE(pages[0].find(section), std::string::npos) << section;
  }
  // statistics.json keeps the text, with <, > and & escaped as JSON.
  std::string json = EncodeStatistics(st).value();
  EXPECT_EQ(json.find("<script"), std::string::npos);
  EXPECT_NE(json.find("\\u003cscript\\u003e"), std::string::npos);
  EXPECT_NE(json.find("\\u2028"), std::string::npos);
}

TEST(Report, FileFailures) {
  Suite s = normalised(R"({"name":"S","steps":[{"url":"http://x"}],
      "criteria":[{"metric":"errors","max":0}]})");
  auto c = collect({sample(kStart, 10, "GET http://x", "500", false, "status 500")});
  testing::TempDir dir("loadgen-report");
  // A regular file stands where a parent directory is needed, so creating the report folder fails
  // even for root, which permission bits would not stop.
  ASSERT_TRUE(WriteFile(dir.File("plain"), "x", 0644));
  auto blocked = WriteReport(dir.File("plain/report"), *c, s, runResult(true, 1), "", std::nullopt,
                             std::nullopt);
  ASSERT_FALSE(blocked.err);
  EXPECT_TRUE(blocked.err.error().message().starts_with("creating report directory: "))
      << blocked.err.error().message();
  ASSERT_TRUE(blocked.stats.verdict);
  EXPECT_FALSE(blocked.stats.verdict->Passed);

  std::string folder = dir.File("report");
  // A directory already holding the name junit.xml makes that one write fail. What is left shows
  // the order: statistics.json is there, index.html was never reached.
  ASSERT_TRUE(MkdirAll(folder + "/junit.xml", 0755));
  auto out = WriteReport(folder, *c, s, runResult(true, 1), "", std::nullopt, std::nullopt);
  ASSERT_FALSE(out.err);
  EXPECT_TRUE(out.err.error().message().starts_with("writing junit.xml: "));
  EXPECT_TRUE(FileExists(folder + "/statistics.json"));
  EXPECT_FALSE(PathExists(folder + "/index.html"));
  ASSERT_TRUE(out.stats.verdict);
  // One failed sample against a maximum of zero errors gives this wording, and it survives the
  // failed write.
  EXPECT_EQ(out.stats.verdict->Results[0].Reason, "1 is above 0");
}

TEST(Report, CodeMeanings) {
  EXPECT_EQ(codeMeaning("200"), "OK");
  EXPECT_EQ(codeMeaning("503"), "Service Unavailable");
  EXPECT_EQ(codeMeaning("999"), "");
  EXPECT_EQ(codeMeaning("0"), "");
  EXPECT_EQ(codeMeaning("TIMEOUT"), "the request did not complete within the timeout");
  EXPECT_EQ(codeMeaning("WEIRD"), "");
  // Twenty digits exceed even an unsigned 64-bit integer, so a code that cannot be converted must
  // give an empty meaning and not an exception or a wrapped status.
  EXPECT_EQ(codeMeaning("99999999999999999999"), "");
}

TEST(Report, HeaderFactsAndTiles) {
  Suite s = normalised(R"({"name":"S","baseUrl":"http://${h}","variables":{"h":"api"},
      "steps":[{"url":"/a","thinkTimeMs":200,"thinkTimeMaxMs":800}],
      "load":{"users":3,"durationSec":3725,"rpsLimit":12.5}})");
  auto c = collect({});
  Result r = runResult(true, 3725);
  // Drops the half second that runResult adds, leaving exactly 3725 seconds, that is 3600 + 120 +
  // 5, shown as 1h 2m 5s.
  r.Ended = r.Started + std::chrono::seconds(3725);
  r.ScenarioIterations.clear();
  Statistics st = BuildStatistics(*c, s, r, "", std::nullopt, std::nullopt);
  std::string page = renderReport(*c, s, r, st);
  EXPECT_NE(page.find("<p class=\"meta\">http://api<span class=\"sep\">"), std::string::npos);
  EXPECT_NE(page.find("ran for 1h 2m 5s<span class=\"sep\">\u2022</span>capped at 12.5 req/s</p>"),
            std::string::npos);
  EXPECT_NE(page.find("<td>200\u2013800ms</td>"), std::string::npos);
  EXPECT_NE(page.find("default (2xx/3xx)"), std::string::npos);
  // The result still holds 120 iterations, yet a run by users and duration without scenario counts
  // must not mention them. The open-model run further down does show the tile.
  EXPECT_EQ(page.find("Iterations"), std::string::npos);

  Suite open = normalised(R"({"name":"O","steps":[{"url":"http://x"}],
      "load":{"arrivalRate":2,"durationSec":10,"users":5}})");
  Result dr = runResult(true, 10);
  dr.ScenarioIterations.clear();
  // Four iterations that found no free user; the page must explain them with the suite's limit of
  // 5 users.
  dr.Dropped = 4;
  auto oc = collect({sample(kStart, 10, "GET http://x")});
  Statistics ost = BuildStatistics(*oc, open, dr, "", std::nullopt, std::nullopt);
  std::string opage = renderReport(*oc, open, dr, ost);
  EXPECT_NE(opage.find("due, but all 5 users were busy"), std::string::npos);
  EXPECT_NE(opage.find("<span class=\"tlabel\">Iterations</span>"), std::string::npos);
  EXPECT_EQ(opage.find("Planned users"), std::string::npos);
  EXPECT_NE(opage.find("open model: 2 iterations/s for 10s, up to 5 users at once"),
            std::string::npos);
}

}  // namespace
}  // namespace vl::loadgen
