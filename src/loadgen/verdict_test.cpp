#include "loadgen/verdict.h"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "loadgen/compare.h"
#include "loadgen/fixtures_test.h"

namespace vl::loadgen {
namespace {

Criterion crit(std::string_view text) { return json::Unmarshal<Criterion>(text).value(); }

Statistics run(double p95 = 450, int64_t samples = 100) {
  Statistics st;
  st.suite = "Shop";
  st.started = testfix::kStart;
  st.durationSec = 60.25;
  st.complete = true;
  st.total.label = "Total";
  st.total.samples = samples;
  st.total.errors = 1;
  st.total.errorPct = 1;
  st.total.p95Ms = p95;
  st.total.throughput = 20.5;
  LabelStats login = st.total;
  login.label = "Login";
  st.labels = {login};
  return st;
}

TEST(Evaluate, ReasonsAndNotes) {
  Statistics base = run(400);
  Statistics cur = run(450);
  Statistics withBase = cur;
  withBase.comparison = Compare("base", "this run", 10, base, cur);
  TargetStats failedHost;
  failedHost.LastError = "ssh: no route to host";
  failedHost.Failed = 3;
  TargetStats noMem;
  noMem.Points = {{0, 50.0, std::nullopt, std::nullopt, std::nullopt}};
  noMem.PeakCPU = 50;

  struct Case {
    const char* criterion;
    const Statistics* st;
    std::optional<TargetStats> target;
    bool passed;
    const char* reason;
    const char* note;
  } cases[] = {
      {R"({"metric":"p95","max":400})", &cur, {}, false, "450 ms is above 400 ms", ""},
      {R"({"metric":"p95","max":450})", &cur, {}, true, "", ""},
      {R"({"metric":"throughput","min":20.5})", &cur, {}, true, "", ""},
      {R"({"metric":"throughput","min":30})", &cur, {}, false, "20.5 req/s is below 30 req/s", ""},
      {R"({"metric":"errors","max":0})", &cur, {}, false, "1 is above 0", ""},
      {R"({"metric":"p95","step":"Pay","max":1})", &cur, {}, false, "no samples", ""},
      {R"({"metric":"p95","maxRegressionPct":10})",
       &cur,
       {},
       true,
       "",
       "no baseline to compare with yet; set one from this suite's runs"},
      {R"({"metric":"p95","maxRegressionPct":10})",
       &withBase,
       {},
       false,
       "12.5% worse than the baseline's 400 ms",
       ""},
      {R"({"metric":"p95","maxRegressionPct":20})", &withBase, {}, true, "", ""},
      {R"({"metric":"p95","step":"Login","maxRegressionPct":0})",
       &withBase,
       {},
       false,
       "12.5% worse than the baseline's 400 ms",
       ""},
      {R"({"metric":"targetCpu","max":80})", &cur, failedHost, false,
       "the target host could not be read: ssh: no route to host", ""},
      {R"({"metric":"targetCpu","max":80})",
       &cur,
       {},
       false,
       "the target host could not be read",
       ""},
      {R"({"metric":"targetMem","max":80})", &cur, noMem, false,
       "the target host does not report this figure", ""},
      {R"({"metric":"targetCpu","max":50})", &cur, noMem, true, "", ""},
      {R"({"metric":"droppedIterations","max":0})", &cur, {}, true, "", ""},
  };
  for (const auto& c : cases) {
    Statistics st = *c.st;
    st.target = c.target;
    auto v = Evaluate({crit(c.criterion)}, st);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->Results.size(), 1u);
    const auto& r = v->Results[0];
    EXPECT_EQ(r.Passed, c.passed) << c.criterion;
    EXPECT_EQ(v->Passed, c.passed) << c.criterion;
    EXPECT_EQ(r.Reason, c.reason) << c.criterion;
    EXPECT_EQ(r.Note, c.note) << c.criterion;
  }
  // A missing step in the baseline only notes it.
  Statistics partial = withBase;
  partial.comparison->Steps.clear();
  auto v = Evaluate({crit(R"({"metric":"p95","step":"Login","maxRegressionPct":1})")}, partial);
  EXPECT_TRUE(v->Passed);
  EXPECT_EQ(v->Results[0].Note, "the baseline has no samples for this step");
  EXPECT_FALSE(Evaluate({}, cur));
}

TEST(Evaluate, IncompleteRunFails) {
  Statistics st = run();
  st.complete = false;
  auto v = Evaluate({crit(R"({"metric":"p95","max":1000})")}, st);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Passed);
  ASSERT_EQ(v->Results.size(), 2u);
  EXPECT_TRUE(v->Results[0].Passed);
  const auto& done = v->Results[1];
  EXPECT_FALSE(done.Criterion);
  EXPECT_EQ(done.Description, "the run completed");
  EXPECT_EQ(done.Reason, "it was stopped before it finished, so its figures cannot pass");
  std::string text = json::Marshal(done);
  EXPECT_EQ(text.find("criterion"), std::string::npos);

  st.verdict = v;
  std::string junit = JUnitText(st);
  EXPECT_NE(junit.find(R"(tests="2" failures="1")"), std::string::npos);
  EXPECT_NE(junit.find("<failure message=\"it was stopped before it finished, so its figures "
                       "cannot pass\">100 samples, 1.00% errors, p95 450 ms, 20.5 req/s</failure>"),
            std::string::npos);
}

TEST(JUnit, WithoutCriteriaAndOnDisk) {
  Statistics st = run();
  std::string done = JUnitText(st);
  EXPECT_EQ(done,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<testsuite name=\"Shop\" tests=\"1\" failures=\"0\" time=\"60.250\" "
            "timestamp=\"2026-01-01T00:00:00\">\n"
            "  <testcase name=\"the run completed\" classname=\"loadtest.Shop\" "
            "time=\"0\"></testcase>\n"
            "</testsuite>\n");
  st.complete = false;
  st.suite = "a<b>&\"c\"";
  std::string stopped = JUnitText(st);
  EXPECT_NE(stopped.find("<failure message=\"the run was stopped before it finished\">100 "
                         "samples, 1.00% errors, p95 450 ms, 20.5 req/s</failure>"),
            std::string::npos);
  EXPECT_NE(stopped.find("name=\"a&lt;b>&amp;&quot;c&quot;\""), std::string::npos);
  EXPECT_EQ(stopped.find("/>"), std::string::npos);

  // A step without samples: actual 0 ms, then the summary.
  Statistics none = run();
  none.verdict = Evaluate({crit(R"({"metric":"p95","step":"Pay","max":1})")}, none);
  EXPECT_NE(JUnitText(none).find(">actual 0 ms; 100 samples"), std::string::npos);

  testing::TempDir dir("loadgen-junit");
  ASSERT_TRUE(
      WriteFile(dir.File("junit.xml"), "old and longer than the new file............", 0644));
  ASSERT_TRUE(WriteJUnit(dir.File("junit.xml"), run()));
  EXPECT_EQ(ReadFile(dir.File("junit.xml")).value(), done);
  EXPECT_FALSE(WriteJUnit(dir.File("missing/junit.xml"), run()));
}

}  // namespace
}  // namespace vl::loadgen
