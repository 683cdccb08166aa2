/*
 * Feeds small JSON suites through parsing, `Normalize` and `Validate` and compares the notes,
 * messages and resulting fields with exact expected text, so a changed wording or a changed order
 * of checks shows up as a failure. Two helpers carry most of the tables: one turns JSON into a
 * `Suite`, the other adds the normalise-then-validate sequence and reduces the outcome to a
 * string. The later tests call data sets, `${...}` expansion, criterion formatting and sample
 * counts directly. Where time or randomness matters they pass in a fixed clock or a seeded
 * generator, or assert properties that hold for whatever value is drawn.
 */
#include "loadgen/suite.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>

#include "base/format.h"

namespace vl::loadgen {
namespace {

// Malformed JSON is recorded as a non-fatal failure and yields an empty suite, so a table loop
// carries on with its remaining rows instead of dereferencing an error.
Suite parse(std::string_view text) {
  auto s = json::Unmarshal<Suite>(text);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? *s : Suite{};
}

// An empty string stands for a valid suite, which is why rows with an empty `want` assert
// acceptance. `Normalize` has to come first because `Validate` judges the trimmed and defaulted
// values, not the raw ones.
std::string validateText(std::string_view text) {
  Suite s = parse(text);
  Normalize(s);
  auto r = Validate(s);
  return r ? "" : r.error().message();
}

// Notes are compared as whole vectors, so an extra note fails just as a missing one does. The
// table separates filling from clamping: an interval of 0 counts as unset and is filled silently,
// while -3 is a given value and is raised to 2 with a note. An `afterDeploySec` of 7200 is lowered
// to 3600 when `runAfterDeploy` names an environment, and otherwise left alone.
TEST(Normalize, NotesAndDefaults) {
  struct Case {
    const char* json;
    std::vector<std::string> notes;
  } cases[] = {
      {R"({"steps":[{"url":"http://x"}],"load":{"durationSec":50000}})",
       {"duration clamped from 50000s to 21600s"}},
      {R"({"steps":[{"url":"http://x"}],"load":{"users":5000}})",
       {"users clamped from 5000 to 2000"}},
      {R"({"steps":[{"url":"http://x"}],"monitor":{"environment":"e","intervalSec":-3}})",
       {"monitor interval raised from -3s to 2s"}},
      {R"({"steps":[{"url":"http://x"}],"monitor":{"environment":"e","intervalSec":0}})", {}},
      {R"({"steps":[{"url":"http://x"}],"monitor":{"environment":"e","intervalSec":90}})",
       {"monitor interval lowered from 90s to 60s"}},
      {R"({"steps":[{"url":"http://x"}],"afterDeploySec":7200})", {}},
      {R"({"steps":[{"url":"http://x"}],"afterDeploySec":7200,"runAfterDeploy":["prod"]})",
       {"afterDeploySec lowered from 7200 to 3600"}},
      {R"({"steps":[{"name":"Login","url":"http://x","thinkTimeMs":500,"thinkTimeMaxMs":200}]})",
       {"step \"Login\": thinkTimeMaxMs 200 is not above thinkTimeMs 500, so the pause is fixed "
        "at 500ms"}},
      {R"({"steps":[{"name":"Login","url":"http://x","thinkTimeMs":200,"thinkTimeMaxMs":500}]})",
       {}},
  };
  for (const auto& c : cases) {
    Suite s = parse(c.json);
    EXPECT_EQ(Normalize(s), c.notes) << c.json;
  }

  // Blank and untrimmed fields are set next to absent ones here, because trimming, case folding
  // and defaults must all happen without a note. Notes are kept for values the user gave and the
  // engine overrode.
  Suite s = parse(R"({"name":"  ","steps":[{"url":" /a ","method":" post"}],
      "monitor":{"environment":"e","intervalSec":0},"cookies":" LOOP ",
      "data":[{"csv":"a\n1"}],"afterDeploySec":7200})");
  EXPECT_TRUE(Normalize(s).empty());
  EXPECT_EQ(s.Name, "Untitled suite");
  EXPECT_EQ(s.Steps[0].Method, "POST");
  // The generated name uses the cleaned parts: " post" and " /a " become "POST" and "/a", then
  // "POST /a". Building it before trimming would carry the stray spaces into the name.
  EXPECT_EQ(s.Steps[0].Name, "POST /a");
  // The default for an unset interval is 5, which differs from the lower bound of 2 that a
  // negative value is raised to.
  EXPECT_EQ(s.Monitor->IntervalSec, 5);
  EXPECT_EQ(s.Cookies, "loop");
  EXPECT_EQ(s.Notify, "fail");
  EXPECT_EQ(s.Data[0].Name, "data 1");
  EXPECT_EQ(s.Data[0].Mode, "perUser");
  // Still above the 3600 limit, since this suite lists no environments in `runAfterDeploy`.
  EXPECT_EQ(s.AfterDeploySec, 7200);
  EXPECT_EQ(s.Load.Users, 1);
  // With neither loops nor a duration given, one loop is filled in so that the run has an end.
  EXPECT_EQ(s.Load.Loops, 1);
  EXPECT_EQ(s.Load.TimeoutSec, 30);
  EXPECT_EQ(s.Load.ApdexToleratedMs, 500);

  // A duration already bounds the run, so the loop default must stay out: a filled-in 1 would put
  // a loop bound on a run meant to last 120 seconds.
  Suite timed = parse(R"({"steps":[{"url":"http://x"}],"load":{"durationSec":120}})");
  Normalize(timed);
  EXPECT_EQ(timed.Load.Loops, 0);
}

// Normalising has to be idempotent across a save and a load; otherwise a user would see the same
// notes again each time a stored suite is opened.
TEST(Normalize, ANormalisedSuiteWrittenAndReadBackGetsNoNewNotes) {
  // The stages override the plain fields: 10 + 20 gives a duration of 30, and the higher of 50 and
  // 0 gives 50 users. All three conflicting fields are set, so three notes are due, in this order.
  Suite s = parse(R"({"name":"Shop","steps":[{"url":"http://x/a"}],
      "load":{"users":40,"rampUpSec":5,"durationSec":60,
              "stages":[{"durationSec":10,"users":50},{"durationSec":20,"users":0}]}})");
  auto notes = Normalize(s);
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "durationSec 60 replaced by the stages' total, 30s",
                       "users 40 replaced by the stages' peak, 50",
                       "rampUpSec does not apply to a stages load; the profile sets the pace"}));
  // The exact text pins both field order and omission. Zero `rampUpSec` and `loops` are written
  // because their fields lack `kOmitEmpty`, while a zero think time is dropped. The last stage
  // keeps `"users":0` because an optional holding 0 is not empty; losing it would turn a ramp down
  // to zero into a stage without a level.
  std::string text = json::Marshal(s);
  EXPECT_EQ(text,
            R"({"name":"Shop","cookies":"user","steps":[{"name":"GET http://x/a","method":"GET",)"
            R"("url":"http://x/a"}],"load":{"users":50,"rampUpSec":0,"loops":0,"durationSec":30,)"
            R"("timeoutSec":30,"apdexToleratedMs":500,"stages":[{"durationSec":10,"users":50},)"
            R"({"durationSec":20,"users":0}]},"notify":"fail"})");
  Suite back = parse(text);
  EXPECT_TRUE(Normalize(back).empty());
}

TEST(Validate, MessagesInOrder) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"name":"S"})", R"(suite "S" has no steps)"},
      {R"({"steps":[{"url":"http://x"}],"scenarios":[{"steps":[{"url":"http://y"}]}],"name":"S"})",
       R"(suite "S" has both steps and scenarios; put the steps in a scenario)"},
      {R"({"scenarios":[{"name":"a ","steps":[{"url":"http://y"}]},{"name":" a","steps":[{"url":"http://y"}]}]})",
       R"(two scenarios are called "a")"},
      {R"({"scenarios":[{"name":"a","weight":-1,"steps":[{"url":"http://y"}]}]})",
       R"(scenario "a" has a negative weight)"},
      {R"({"scenarios":[{"name":"a","steps":[]}]})", R"(scenario 1 ("a") has no steps)"},
      {R"({"steps":[{"url":"http://x"}],"load":{"arrivalRate":2}})",
       "arrivalRate needs durationSec: an open model has no loops to count"},
      {R"({"steps":[{"name":"a","url":""}]})", R"(step 1 ("a") has no URL)"},
      {R"({"steps":[{"name":"a","url":"/login"}]})",
       R"(step 1 ("a"): URL "/login" is relative and the suite has no baseUrl)"},
      {R"({"scenarios":[{"name":"sc","steps":[{"name":"a","url":"HTTP://x"}]}]})",
       R"(scenario "sc" step 1 ("a"): URL "HTTP://x" is relative and the suite has no baseUrl)"},
      {R"({"steps":[{"name":"a","url":"${host}/login"}]})", ""},
      {R"({"steps":[{"name":"a","url":"http://x","extract":[{"var":" ","regex":"x(a)x"}]}]})",
       R"(step 1 ("a"): extract 1 has no variable name)"},
      {R"({"steps":[{"name":"a","url":"http://x","extract":[{"var":"v"}]}]})",
       R"(step 1 ("a"): extract "v" sets none of jsonPath, regex, header or cookie)"},
      {R"({"steps":[{"url":"http://x"}],"cookies":"jar"})",
       R"(cookies "jar" is not one of user, loop, off)"},
      {R"({"steps":[{"url":"http://x"}],"monitor":{"environment":" "}})",
       "monitor names no environment"},
      {R"({"steps":[{"url":"http://x"}],"schedule":"* * * *"})",
       R"(schedule "* * * *" is not a five-field cron expression: expected exactly 5 fields, found 4: * * * *)"},
      {R"({"steps":[{"url":"http://x"}],"notify":"sometimes"})",
       R"(notify "sometimes" is not one of fail, always, never)"},
      {R"({"steps":[{"url":"http://x"}],"runAfterDeploy":["a"," "]})",
       "runAfterDeploy has an empty environment id"},
      {R"({"steps":[{"url":"http://x"}],"criteria":[{"metric":"p95","max":1},{"metric":"p50","max":1}]})",
       R"(criterion 2: unknown metric "p50" (one of: apdex, avg, droppedIterations, errorPct, errors, max, median, p90, p95, p99, targetCpu, targetMem, throughput))"},
      {R"({"steps":[{"name":"a","url":"http://x","assert":{"bodyMatches":"("}}]})",
       R"~(step 1 ("a"): bodyMatches: missing ): ()~"},
      {R"({"steps":[{"name":"a","url":"http://x","extract":[{"var":"v","regex":"[a"}]}]})",
       R"(step 1 ("a"): extract "v": missing ]: [a)"},
      {R"({"steps":[{"name":"a","url":"http://x","extract":[{"var":"v","regex":"a+"}]}]})",
       R"(step 1 ("a"): extract "v": regex needs a capture group)"},
      {R"({"steps":[{"url":"http://x"}],"data":[{"name":"d","csv":"a\n1","mode":" random"}]})",
       R"(data set "d": mode " random" is not one of perUser, sequential, random)"},
      {R"({"steps":[{"url":"http://x"}],"data":[{"name":"d","csv":"a,b\n1"}]})",
       R"(data set "d": record on line 2: wrong number of fields)"},
      {R"({"steps":[{"url":"http://x"}],"data":[{"name":"d","csv":"a\n"}]})",
       R"(data set "d" needs a header row and at least one row of values)"},
      {R"({"steps":[{"url":"http://x"}],"data":[{"name":"d","csv":"a b\n1"}]})",
       R"(data set "d": column 1 ("a b") has to be letters, digits, _ . or -, to be usable as ${name})"},
      {R"({"steps":[{"url":"http://x"}],"data":[{"name":"d","csv":"__user\n1"}]})",
       R"(data set "d": column "__user" starts with __, which is kept for the built-in variables)"},
      {R"({"steps":[{"url":"http://x"}],"data":[{"name":"d","csv":"a, a\n1,2"}]})",
       R"(data set "d": column "a" is also in data set "d", so ${a} would be ambiguous)"},
      {R"({"steps":[{"url":"http://x"}],"data":[{"name":"d","csv":"a\n1"},{"name":"e","csv":"b,a\n1,2"}]})",
       R"(data set "e": column "a" is also in data set "d", so ${a} would be ambiguous)"},
  };
  for (const auto& c : cases) EXPECT_EQ(validateText(c.json), c.want) << c.json;
}

// The outer message gains a "criterion 1: " prefix, while the cause keeps the bare text, so a
// caller can still reach the unprefixed message.
TEST(Validate, CriterionErrorsAreWrapped) {
  Suite s = parse(R"({"steps":[{"url":"http://x"}],"criteria":[{"metric":"p50","max":1}]})");
  Normalize(s);
  auto r = Validate(s);
  // Both assertions stop the test early, because the lines after them read the error and then
  // dereference its cause.
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_TRUE(r.error().cause()->message().starts_with("unknown metric"));
}

// The suite under test has a single step "a", so "b" is the unknown name. A `max` of 0 is accepted
// as a real bound, unlike an absent one. The `droppedIterations` row with a step also lacks an
// open-model load, so it fixes which of the two messages comes first.
TEST(Validate, CriteriaRules) {
  struct Case {
    const char* criterion;
    // Spliced in after the criteria array, so a non-empty value has to start with a comma and hold
    // further top-level members of the suite.
    const char* extra;
    const char* want;
  } cases[] = {
      {R"({"metric":"p95"})", "", "p95 sets none of max, min or maxRegressionPct"},
      {R"({"metric":"p95","min":500,"max":100})", "",
       "p95: min 500 is above max 100, so nothing could pass"},
      {R"({"metric":"max","maxRegressionPct":5})", "",
       "max cannot take maxRegressionPct; it is compared for p95, p99, median, avg, errorPct, "
       "throughput and apdex"},
      {R"({"metric":"p90","maxRegressionPct":5})", "",
       "p90 cannot take maxRegressionPct; it is compared for p95, p99, median, avg, errorPct, "
       "throughput and apdex"},
      {R"({"metric":"p95","maxRegressionPct":-1})", "", "p95: maxRegressionPct -1 is negative"},
      {R"({"metric":"targetCpu","max":80})", "",
       "targetCpu needs the suite to watch an environment (set monitor.environment)"},
      {R"({"metric":"targetCpu","max":80,"step":"a"})", R"(,"monitor":{"environment":"e"})",
       "targetCpu is a reading of the whole host, so it cannot name a step"},
      {R"({"metric":"targetMem","max":80})", R"(,"monitor":{"environment":"e"})", ""},
      {R"({"metric":"droppedIterations","max":0,"step":"a"})", "",
       "droppedIterations counts the whole run, so it cannot name a step"},
      {R"({"metric":"droppedIterations","max":0})", "",
       "droppedIterations only happens in an open-model load (arrivalRate, or stages with a "
       "rate)"},
      {R"({"metric":"droppedIterations","max":0})", R"(,"load":{"arrivalRate":2,"durationSec":10})",
       ""},
      {R"({"metric":"p95","max":1,"step":"b"})", "",
       R"(p95 names step "b", which the suite does not have)"},
      {R"({"metric":"p95","max":1,"step":"a"})", "", ""},
      {R"({"metric":"p95","max":0})", "", ""},
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"({"steps":[{"name":"a","url":"http://x"}],"criteria":[)") +
                       c.criterion + "]" + c.extra + "}";
    std::string got = validateText(text);
    // The prefix is added only when a message is expected; an empty `want` must stay empty to
    // match the result for a valid suite.
    std::string want = *c.want ? std::string("criterion 1: ") + c.want : "";
    EXPECT_EQ(got, want) << text;
  }
}

TEST(Criteria, DescribeAndFormats) {
  auto crit = [](std::string_view text) { return json::Unmarshal<Criterion>(text).value(); };
  EXPECT_EQ(Describe(crit(R"({"metric":"p95","step":"Login","max":500})")),
            "p95 of Login \u2264 500 ms");
  EXPECT_EQ(Describe(crit(R"({"metric":"errorPct","max":1})")), "errorPct \u2264 1%");
  EXPECT_EQ(Describe(crit(R"({"metric":"apdex","min":0.9})")), "apdex \u2265 0.9");
  EXPECT_EQ(Describe(crit(R"({"metric":"throughput","min":20,"maxRegressionPct":10})")),
            "throughput \u2265 20 req/s and at most 10% worse than the baseline");
  EXPECT_EQ(Describe(crit(R"({"metric":"targetCpu","max":80})")), "target CPU (peak) \u2264 80%");
  EXPECT_EQ(Describe(crit(R"({"metric":"droppedIterations","max":0})")),
            "dropped iterations \u2264 0");

  // The number of decimals shrinks as the figure grows: 0.125 keeps three, 12.345 becomes 12.35
  // and 123.456 becomes 123. Trailing zeros go, so 2.50 prints as 2.5, and 1e15 is written out
  // without an exponent.
  struct F {
    double x;
    const char* want;
  } figs[] = {{12, "12"},       {12.5, "12.5"},
              {123.456, "123"}, {0.95, "0.95"},
              {0.0004, "0"},    {2.50, "2.5"},
              {0.125, "0.125"}, {0.1, "0.1"},
              {-3, "-3"},       {1e15, "1000000000000000"},
              {12.345, "12.35"}};
  for (const auto& f : figs) EXPECT_EQ(fmtFigure(f.x), f.want) << f.x;
  EXPECT_EQ(fmtBound("%", 1.5), "1.5%");
  EXPECT_EQ(fmtBound("ms", 500), "500 ms");
  EXPECT_EQ(fmtBound("", 0.9), "0.9");
}

TEST(DataSet, RowsAndPicks) {
  std::string csv = "user, pass\n";
  // Fills the set to exactly the limit. The header line is not counted, so 100000 rows of values
  // still compile and one more is refused.
  for (size_t i = 1; i <= kMaxDataRows; i++) csv += "u" + std::to_string(i) + ",p\n";
  std::map<std::string, std::string> owners;
  DataSet d{"logins", csv, "perUser", nullptr};
  ASSERT_TRUE(d.compile(owners));
  EXPECT_EQ(d.compiled->rows.size(), kMaxDataRows);
  DataSet big{"big", csv + "u,p\n", "perUser", nullptr};
  // `compile` enters its columns in this map, so a leftover "user" or "pass" from the previous set
  // would count as a clash. Clearing it makes each set stand alone.
  owners.clear();
  EXPECT_EQ(big.compile(owners).error().message(),
            R"(data set "big" has 100001 rows; the limit is 100000)");

  owners.clear();
  // One input covers several reading rules: the header "a " is trimmed, spaces before an opening
  // quote are skipped, a doubled quote becomes a single one, a quoted comma stays in its field,
  // and the blank line yields no row. That leaves three rows.
  DataSet q{"", "a ,b\n  \"x, \"\"y\"\"\",2\n\n3,4\n5,6", "perUser", nullptr};
  ASSERT_TRUE(q.compile(owners));
  EXPECT_EQ(q.compiled->columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(q.compiled->rows[0], (std::vector<std::string>{"x, \"y\"", "2"}));
  // The empty name is kept as it is, hence the leading colon; "unnamed" appears in error messages
  // instead.
  EXPECT_EQ(q.Shape(), ": 3 row(s) of a, b, perUser");
  Rand rand(1);
  // In `perUser` mode the row follows from the user number, counted from 1 and wrapped over the
  // rows. With three rows, users 1, 4 and 7 all get the first row, and user 2 gets the second.
  EXPECT_EQ(q.pick(1, rand)[0], q.pick(4, rand)[0]);
  EXPECT_EQ(q.pick(7, rand)[0], "x, \"y\"");
  EXPECT_EQ(q.pick(2, rand)[0], "3");

  DataSet seq{"s", "a\n1\n2\n3", "sequential", nullptr};
  owners.clear();
  ASSERT_TRUE(seq.compile(owners));
  std::string got;
  // The same user asks each time, so the changing rows come from the shared counter alone; seven
  // picks over three rows wrap twice.
  for (int i = 0; i < 7; i++) got += seq.pick(1, rand)[0];
  EXPECT_EQ(got, "1231231");

  struct Bad {
    const char* csv;
    const char* want;
  } bad[] = {
      {"a\n\"x",
       "data set \"unnamed\": record on line 2; parse error on line 2, column 3: "
       "extraneous or missing \" in quoted-field"},
      {"a\nx\"y",
       "data set \"unnamed\": parse error on line 2, column 2: bare \" in "
       "non-quoted-field"},
  };
  for (const auto& b : bad) {
    owners.clear();
    DataSet x{"", b.csv, "random", nullptr};
    EXPECT_EQ(x.compile(owners).error().message(), b.want) << b.csv;
  }
}

TEST(Validate, CompilesExpressionsAndRestartsTheRowCounter) {
  // The `~` delimiter is needed because the regex ends in `)"`, which would close a plain raw
  // string. The doubled backslash is a JSON escape, so the pattern that gets compiled is
  // `t=(\d+)`.
  Suite s = parse(R"~({"steps":[{"url":"http://x","assert":{"bodyMatches":"o+k"},
      "extract":[{"var":"t","regex":"t=(\\d+)"}]}],
      "data":[{"name":"d","csv":"n\n1\n2\n3","mode":"sequential"}]})~");
  Normalize(s);
  ASSERT_TRUE(Validate(s));
  ASSERT_TRUE(s.Steps[0].Assert.bodyRe);
  EXPECT_TRUE(re2::RE2::PartialMatch("is ook", *s.Steps[0].Assert.bodyRe));
  std::string v;
  ASSERT_TRUE(s.Steps[0].Extract[0].re);
  EXPECT_TRUE(re2::RE2::PartialMatch("a t=42", *s.Steps[0].Extract[0].re, &v));
  EXPECT_EQ(v, "42");
  Rand rand(1);
  Suite copy = s;  // a copy made after Validate shares the rows and their counter
  EXPECT_EQ(s.Data[0].pick(1, rand)[0], "1");
  // Asking through the copy continues at "2" because the first pick already advanced the common
  // counter; a counter of its own would give "1" again.
  EXPECT_EQ(copy.Data[0].pick(2, rand)[0], "2");
  // Without the restart, the next pick would be the third and return "3".
  ASSERT_TRUE(Validate(s));  // every Validate starts a new run's counter
  EXPECT_EQ(s.Data[0].pick(1, rand)[0], "1");
  // The stored form leaves the compiled parts out.
  EXPECT_EQ(json::Marshal(s.Steps[0].Assert), R"({"bodyMatches":"o+k"})");
}

TEST(Expand, ReferencesAndFunctions) {
  // The clock stands at 1700000000 seconds plus 123 ms, so `__timestamp` must print 1700000000123,
  // while `__isoTime` drops the fraction.
  FakeClock clock(FromUnix(1700000000, 123000000));
  Rand rand(7);
  Runtime rt{&clock, &rand};
  // The value of `nested` is itself a reference. It must come out as the literal "${host}", which
  // shows that replaced text is not scanned again.
  Vars vars{{"host", "h"}, {"nested", "${host}"}, {"__user", "3"}};
  // A reference that cannot be resolved stays in the text unchanged, which keeps the mistake
  // visible in the request. Parentheses are part of the match: `__randItem` needs them and gives
  // an empty string for an empty list, while `__uuid` and `__isoTime` are refused with them.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain", "plain"},
      {"${host}/a/${host}", "h/a/h"},
      {"${nested}", "${host}"},
      {"${missing}", "${missing}"},
      {"${__user}", "3"},
      {"${__uuid()}", "${__uuid()}"},
      {"${__randItem}", "${__randItem}"},
      {"${__randItem()}", ""},
      {"${__randInt(5,1)}", "${__randInt(5,1)}"},
      {"${__randInt(1,2,3)}", "${__randInt(1,2,3)}"},
      {"${__randInt(a,2)}", "${__randInt(a,2)}"},
      {"${__randString(0)}", "${__randString(0)}"},
      {"${__randString(1025)}", "${__randString(1025)}"},
      {"${__isoTime}", "2023-11-14T22:13:20Z"},
      {"${__isoTime()}", "${__isoTime()}"},
      {"${__timestamp}", "1700000000123"},
      {"${__nope}", "${__nope}"},
      {"${host", "${host"},
      {"${__randInt(7,7)}-${__randItem(only)}", "7-only"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand(c.in, vars, rt), c.want) << c.in;

  std::set<std::string> seen;
  // Both ends of the range are inclusive and spaces around the arguments are ignored. With three
  // equally likely values, 200 draws make missing one of them practically impossible.
  for (int i = 0; i < 200; i++) seen.insert(expand("${__randInt( 1 , 3 )}", vars, rt));
  EXPECT_EQ(seen, (std::set<std::string>{"1", "2", "3"}));
  // The whole 64-bit range is drawn without overflow.
  auto full = callFunction("__randInt", "-9223372036854775808,9223372036854775807", true, rt);
  // Any 64-bit value is a correct answer here, so the test asks only that there is one. The hard
  // part is the size of the range, 2^64, which wraps to 0 in an unsigned 64-bit count.
  ASSERT_TRUE(full);
  // Equal bounds leave a single possible result, so the extremes of the type can be checked
  // exactly.
  auto top = callFunction("__randInt", "9223372036854775807, 9223372036854775807", true, rt);
  EXPECT_EQ(*top, "9223372036854775807");
  auto low = callFunction("__randInt", "-9223372036854775808,-9223372036854775808", true, rt);
  EXPECT_EQ(*low, "-9223372036854775808");
  // The upper bound is one more than an `int64_t` can hold, so the argument is rejected rather
  // than wrapped or cut to the maximum.
  EXPECT_FALSE(callFunction("__randInt", "0,9223372036854775808", true, rt));

  std::string s = expand("${__randString( 16 )}", vars, rt);
  EXPECT_EQ(s.size(), 16u);
  EXPECT_EQ(s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
            std::string::npos);
  std::string u = expand("${__uuid}", vars, rt);
  // The length is asserted first because the next lines index into the string. In the 8-4-4-4-12
  // layout, position 14 holds the version digit and position 19 the variant, which is one of 8, 9,
  // a or b.
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  EXPECT_NE(u, expand("${__uuid}", vars, rt));
}

TEST(ExpectedSamples, FixedOnlyForLoopBoundClassicRuns) {
  Suite s = parse(R"({"steps":[{"url":"http://a"},{"url":"http://b"},{"url":"http://c"},
      {"url":"http://d"}],"load":{"users":10,"loops":5}})");
  Normalize(s);
  // 10 users × 5 loops × 4 steps.
  EXPECT_EQ(ExpectedSamples(s), 200);
  // Loops stay at 5, but a time limit may now end the run before they are done, so no count can be
  // promised.
  s.Load.DurationSec = 60;
  EXPECT_EQ(ExpectedSamples(s), 0);
  // Each iteration draws one scenario, of either 3 or 4 requests, so the total depends on the
  // draws and is reported as 0.
  Suite sc = parse(R"({"scenarios":[{"steps":[{"url":"http://a"},{"url":"http://b"},
      {"url":"http://c"}]},{"steps":[{"url":"http://a"},{"url":"http://b"},{"url":"http://c"},
      {"url":"http://d"}]}],"load":{"users":10,"loops":5}})");
  Normalize(sc);
  EXPECT_EQ(ExpectedSamples(sc), 0);
  // With both scenarios at 3 steps the draw no longer matters: 10 × 5 × 3 = 150.
  sc.Scenarios[1].Steps.pop_back();
  EXPECT_EQ(ExpectedSamples(sc), 150);
}

}  // namespace
}  // namespace vl::loadgen
