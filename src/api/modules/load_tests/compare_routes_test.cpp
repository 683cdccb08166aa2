// Baselines, comparison, trend and export through the gate, on run folders written here; PDFs
// from Debian's chromium as an unprivileged account.
#include "api/modules/load_tests/compare_routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "api/modules/load_tests/routes_fixture_test.h"
#include "base/process.h"
#include "base/strings.h"
#include "loadgen/stats.h"

namespace vl::modules::load_tests {
namespace {

using testfix::Panel;

// Each test writes its run folders with Run before the first request and then drives the routes by
// path and role name, so the checks rest on replies and on files on disk. A page and a
// statistics.json together make a native run; leaving the second out, as jm-1 does further down,
// gives a JMeter dashboard.
class Compare : public Panel {
 protected:
  // A native run folder with statistics and a report page.
  void Run(const std::string& id, const std::string& suite, bool complete, int64_t minute,
           double p95 = 100) {
    loadgen::Statistics st;
    st.suite = suite;
    st.complete = complete;
    // `minute` alone sets the start, so a test can give runs a start order that differs from the
    // order of their ids.
    st.started = testfix::kStart + std::chrono::minutes(minute);
    st.ended = st.started + std::chrono::seconds(30);
    st.durationSec = 30;
    st.total.label = "Total";
    st.total.samples = 100;
    // One argument scales the timings together: p95 = 300 gives an average of 150 and a p99 of
    // 360, so a higher p95 makes a run worse in all three.
    st.total.avgMs = p95 / 2;
    st.total.p95Ms = p95;
    st.total.p99Ms = p95 * 1.2;
    st.total.throughput = 10;
    std::string dir = "tests/jmeter/results/" + id + "/report";
    ASSERT_TRUE(MkdirAll(dir));
    // Encoding through loadgen keeps the file in the form that loadgen::ParseStatistics reads back
    // in readRunStatistics.
    auto text = loadgen::EncodeStatistics(st);
    ASSERT_TRUE(text) << text.error().message();
    ASSERT_TRUE(WriteFile(dir + "/statistics.json", *text));
    // The heading carries the run id, so an exported page can be matched to its run.
    ASSERT_TRUE(WriteFile(dir + "/index.html",
                          "<!doctype html><html><body><h1>Run " + id + "</h1></body></html>"));
  }
};

// The refusals come first and must leave no trace on disk; only then is a baseline cleared, set
// and read back.
TEST_F(Compare, Baselines) {
  Run("shop-1", "shop", true, 0);
  Run("shop-2", "shop", false, 1);
  Run("cart-1", "cart", true, 2);
  struct Case {
    std::string body, who;
    int status;
    std::string error;
  };
  const std::string bad = "send {suite, run}; an empty run clears the suite's baseline";
  // The rows go from role, through body shape, to what the named run is: shop-2 was written as
  // incomplete and cart-1 belongs to another suite, so each fails for a reason of its own.
  std::vector<Case> cases = {
      {R"({"suite":"shop","run":"shop-1"})", "viewer", 403,
       "setting a load-test baseline requires operator role"},
      {"nope", "operator", 400, bad},
      // The body is one JSON value and nothing else, within 4096 bytes.
      {R"({"suite":"shop","run":"shop-1"} and more)", "operator", 400, bad},
      {R"({"suite":"shop","run":"shop-1","x":")" + std::string(4096, 'x') + R"("})", "operator",
       400, bad},
      {R"({"suite":" ","run":"shop-1"})", "operator", 400, bad},
      {R"({"suite":"shop","run":"a/b"})", "operator", 400, "not a run id"},
      {R"({"suite":"shop","run":"gone-1"})", "operator", 404,
       "run \"gone-1\" has no built-in report to compare with"},
      {R"({"suite":"shop","run":"cart-1"})", "operator", 400,
       "run \"cart-1\" is of suite \"cart\", not \"shop\""},
      {R"({"suite":"shop","run":"shop-2"})", "operator", 400,
       "that run was stopped before it finished, so it cannot be a baseline"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/loadtest/baseline", c.body, c.who);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // No refused request may have written the file, not even those that failed as late as the check
  // of the run itself.
  EXPECT_FALSE(FileExists("tests/jmeter/results/baselines.json"));
  EXPECT_EQ(
      Call("POST", "/api/loadtest/baseline", R"({"suite":"shop","run":""})", "operator").status,
      200);  // clearing what was never set
  auto set =
      Call("POST", "/api/loadtest/baseline", R"({"suite":"shop","run":"shop-1"})", "operator");
  EXPECT_EQ(set.body, "{\"status\":\"ok\",\"suite\":\"shop\",\"run\":\"shop-1\"}\n");
  // Only the newest entry is looked at, so whatever the earlier calls recorded does not matter.
  auto entry = audit_.Take().back();
  EXPECT_EQ(entry.User, "token:operator");
  EXPECT_EQ(entry.Role, "operator");
  EXPECT_EQ(entry.Action, "loadtest.baseline");
  EXPECT_EQ(entry.Target, "shop");
  EXPECT_EQ(entry.Detail, "set to shop-1");
  EXPECT_EQ(entry.Result, "ok");
  EXPECT_EQ(Call("GET", "/api/loadtest/baseline", "", "viewer").body,
            "{\"baselines\":{\"shop\":\"shop-1\"}}\n");
  // The stored text is indented and has no final newline, unlike the reply above.
  EXPECT_EQ(*ReadFile("tests/jmeter/results/baselines.json"), "{\n  \"shop\": \"shop-1\"\n}");
  EXPECT_EQ(Call("PUT", "/api/loadtest/baseline").header.Get("Allow"), "GET, POST");
}

TEST_F(Compare, CompareAndTrend) {
  // shop-1 starts at minute 5 and shop-2 at minute 1, the reverse of their ids, so a trend sorted
  // by id would fail below.
  Run("shop-1", "shop", true, 5, 100);
  Run("shop-2", "shop", true, 1, 300);
  Run("cart-1", "cart", true, 2);
  // A run set against itself has equal figures everywhere, so nothing may count as a regression.
  auto self = Call("GET", "/api/loadtest/compare?a=shop-1&b=shop-1", "", "viewer");
  ASSERT_EQ(self.status, 200) << self.body;
  EXPECT_EQ(self.json.at("regressions"), 0);
  // From shop-1 to shop-2 the p95 goes from 100 to 300 and the average from 50 to 150.
  auto worse = Call("GET", "/api/loadtest/compare?a=shop-1&b=shop-2", "", "viewer");
  EXPECT_GT(worse.json.at("regressions").as_int64(), 0);
  EXPECT_EQ(Call("GET", "/api/loadtest/compare?a=shop-1", "", "viewer").error(),
            "name two runs: ?a=<earlier run>&b=<later run>");
  EXPECT_EQ(Call("GET", "/api/loadtest/compare?a=shop-1&b=none", "", "viewer").error(),
            "both runs need a built-in report to compare");
  auto page = Call("GET", "/api/loadtest/compare?a=shop-1&b=shop-2&format=html", "", "viewer");
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");

  // The baseline has to be set before the trend is fetched, because the trend's entry for shop-1
  // is expected to carry the mark.
  ASSERT_EQ(Call("POST", "/api/loadtest/baseline", R"({"suite":"shop","run":"shop-1"})", "operator")
                .status,
            200);
  auto trend = Call("GET", "/api/loadtest/trend?suite=shop", "", "viewer");
  ASSERT_EQ(trend.status, 200) << trend.body;
  // `runs` refers into trend.json, so `trend` must stay alive while it is used.
  const auto& runs = trend.json.at("runs").as_array();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].at("run"), "shop-2");  // earliest start first
  EXPECT_EQ(runs[1].at("baseline"), true);
  EXPECT_EQ(Call("GET", "/api/loadtest/trend?suite=none", "", "viewer").body,
            "{\"suite\":\"none\",\"runs\":[]}\n");
  // %20 decodes to a single space, which counts as no name.
  EXPECT_EQ(Call("GET", "/api/loadtest/trend?suite=%20", "", "viewer").error(),
            "name the suite: ?suite=<name>");
  auto html = Call("GET", "/api/loadtest/trend?suite=shop&format=html", "", "viewer");
  EXPECT_NE(html.body.find("/api/jmeter/report-files/shop-1/report/index.html"), std::string::npos);
}

TEST_F(Compare, ExportHTMLAndZip) {
  Run("shop-1", "shop", true, 0);
  // A file one folder deeper shows that archive names keep the relative path.
  ASSERT_TRUE(MkdirAll("tests/jmeter/results/shop-1/report/data"));
  ASSERT_TRUE(WriteFile("tests/jmeter/results/shop-1/report/data/a.json", "{}"));
  // The link must be missing from the listing below, and its target's content with it.
  ASSERT_EQ(::symlink("/etc/passwd", "tests/jmeter/results/shop-1/report/passwd"), 0);
  auto html = Call("GET", "/api/loadtest/export?run=shop-1", "", "viewer");
  EXPECT_EQ(html.status, 200);
  EXPECT_EQ(html.header.Get("Content-Disposition"), "attachment; filename=shop-1.html");
  EXPECT_EQ(html.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(html.body.find("Run shop-1"), std::string::npos);

  auto zip = Call("GET", "/api/loadtest/export?run=shop-1&format=zip", "", "viewer");
  ASSERT_EQ(zip.status, 200);
  EXPECT_EQ(zip.header.Get("Content-Type"), "application/zip");
  EXPECT_EQ(zip.header.Get("Content-Disposition"), "attachment; filename=shop-1-report.zip");
  // The archive is written out so that unzip, a reader independent of zipDir, can judge it.
  ASSERT_TRUE(WriteFile("out.zip", zip.body));
  // -Z1 prints bare entry names, one to a line; the expected text also fixes their order and the
  // absence of `passwd`.
  auto listed = RunProcess({.argv = {"unzip", "-Z1", "out.zip"}});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->out,
            "shop-1-report/data/a.json\nshop-1-report/index.html\nshop-1-report/statistics.json\n");
  // -t unpacks each entry in memory and compares its checksum, which a listing alone does not do.
  auto test = RunProcess({.argv = {"unzip", "-tq", "out.zip"}});
  EXPECT_TRUE(test && test->Success()) << (test ? test->out : "");

  // This folder has a page but no statistics.json, and the rows below expect it to be taken for a
  // JMeter dashboard.
  ASSERT_TRUE(MkdirAll("tests/jmeter/results/jm-1/report"));
  ASSERT_TRUE(WriteFile("tests/jmeter/results/jm-1/report/index.html", "dashboard"));
  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  std::vector<Case> cases = {
      {"run=..", 400, "not a run id"},
      {"run=none-1", 404, "run \"none-1\" has no report"},
      {"run=jm-1", 400, "a JMeter dashboard is many files, so it can only be exported as a zip"},
      {"run=jm-1&format=pdf", 400,
       "a JMeter dashboard is many files, so it can only be exported as a zip"},
      {"run=shop-1&format=doc", 400, "format must be html, pdf or zip"},
  };
  for (const auto& c : cases) {
    auto r = Call("GET", "/api/loadtest/export?" + c.query, "", "viewer");
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.error(), c.error) << c.query;
  }
  // The folder just refused as html and pdf is accepted once the format can hold many files.
  EXPECT_EQ(Call("GET", "/api/loadtest/export?run=jm-1&format=zip", "", "viewer").status, 200);
}

TEST_F(Compare, PDFRefusals) {
  Run("shop-1", "shop", true, 0);
  // This call relies on no browser having been set yet, so it has to stay ahead of the assignments
  // below.
  auto none = Call("GET", "/api/loadtest/export?run=shop-1&format=pdf", "", "viewer");
  EXPECT_EQ(none.status, 501);
  EXPECT_EQ(none.error(),
            "no Chrome, Edge or Chromium on the server to print the PDF with (set VL_PDF_BROWSER "
            "to one)");
  {
    std::lock_guard lock(mem_mu_);
    // Any path gets the request past the 501 answer; this program is not meant to print anything,
    // since the slots are full.
    pdf_browser_ = "/bin/true";
  }
  // Setting the counter by hand produces the 429 without two real prints running; it goes back to
  // 0 so that the next request finds a slot.
  pdf_slots_->store(2);  // two prints under way
  auto busy = Call("GET", "/api/loadtest/export?run=shop-1&format=pdf", "", "viewer");
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.error(), "two PDFs are already being printed; try again in a moment");
  pdf_slots_->store(0);
  // The script succeeds but writes no PDF. Of its two output lines only the last may reach the
  // error, without the spaces around it.
  ASSERT_TRUE(
      WriteFile("fake-browser.sh", "#!/bin/sh\necho starting\necho '  no printer here  '\n", 0755));
  {
    std::lock_guard lock(mem_mu_);
    pdf_browser_ = wd_.File("fake-browser.sh");
  }
  auto empty = Call("GET", "/api/loadtest/export?run=shop-1&format=pdf", "", "viewer");
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.error(), "the browser printed no PDF: no printer here");
  // A failed print must give its slot back, or two failures would block later exports.
  EXPECT_EQ(pdf_slots_->load(), 0);
  EXPECT_EQ(fileURL("/tmp/a b/r.html"), "file:///tmp/a%20b/r.html");
  // A drive letter gets a slash in front and backslashes turn into slashes.
  EXPECT_EQ(fileURL("C:\\data\\r.html"), "file:///C:/data/r.html");
  // Trailing blank lines are passed over, so the last line with text wins.
  EXPECT_EQ(lastLine("one\ntwo  \n\n"), "two");
}

TEST_F(Compare, PDFFromChromium) {
  if (LookPath("chromium").empty()) GTEST_SKIP() << "Debian's chromium is not installed";
  Run("shop-1", "shop", true, 0);
  // The page must be readable by the account the browser runs as.
  ::chmod(wd_.path().c_str(), 0755);
  {
    std::lock_guard lock(mem_mu_);
    pdf_browser_ = testfix::sourceDir() + "/tests/services/chromium-unprivileged.sh";
  }
  auto pdf = Call("GET", "/api/loadtest/export?run=shop-1&format=pdf", "", "viewer");
  ASSERT_EQ(pdf.status, 200) << pdf.body;
  EXPECT_EQ(pdf.header.Get("Content-Type"), "application/pdf");
  EXPECT_EQ(pdf.header.Get("Content-Disposition"), "attachment; filename=shop-1.pdf");
  EXPECT_TRUE(pdf.body.starts_with("%PDF"));
  // The end is compared after trimming, because a PDF may close with a newline after its %%EOF
  // marker.
  EXPECT_TRUE(std::string_view(TrimSpace(pdf.body)).ends_with("%%EOF"));
}

}  // namespace
}  // namespace vl::modules::load_tests
