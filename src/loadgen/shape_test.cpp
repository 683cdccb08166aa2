/*
 * Checks how a load's shape is read from JSON, normalised, validated and put into words, and how
 * scenarios are drawn and pauses end. Most tests parse a short JSON text into a Load or Suite and
 * compare exact numbers or full message texts, so a change of wording fails them as surely as a
 * change of arithmetic. The draw test is statistical but seeded, and the pause test cancels its
 * contexts by hand instead of waiting out an hour.
 */
#include <gtest/gtest.h>

#include <thread>

#include "loadgen/suite.h"

namespace vl::loadgen {
namespace {

Load load(std::string_view text) { return json::Unmarshal<Load>(text).value(); }

TEST(Shape, ModelLevelAndArrivals) {
  Load profile = load(R"({"stages":[{"durationSec":60,"users":10},{"durationSec":0,"users":50},
      {"durationSec":30,"users":0}]})");
  EXPECT_EQ(Model(profile), "stages");
  // Levels run in a straight line from the previous stage's target, starting at 0: t=30 is halfway
  // from 0 to 10, so 5. At t=60 the zero-length stage has already jumped to 50, t=75 is halfway
  // down to 0, and past the end the level stays 0.
  for (auto [t, want] :
       {std::pair{30.0, 5.0}, {60.0, 50.0}, {75.0, 25.0}, {90.0, 0.0}, {500.0, 0.0}}) {
    EXPECT_DOUBLE_EQ(levelAt(profile, t), want) << t;
  }
  Load open = load(R"({"arrivalRate":2,"durationSec":60})");
  EXPECT_EQ(Model(open), "open");
  // Arrivals are cumulative: 2 per second gives 20 by second 10 and 120 by second 60, and 90 still
  // gives 120 because nothing arrives after the duration.
  EXPECT_DOUBLE_EQ(arrivalsBy(open, 10), 20);
  EXPECT_DOUBLE_EQ(arrivalsBy(open, 60), 120);
  EXPECT_DOUBLE_EQ(arrivalsBy(open, 90), 120);
  // The end is exclusive: the rate still holds at 59.9 and is 0 at exactly 60.
  EXPECT_DOUBLE_EQ(levelAt(open, 59.9), 2);
  EXPECT_DOUBLE_EQ(levelAt(open, 60), 0);
  Load ramp = load(R"({"stages":[{"durationSec":10,"rate":10}]})");
  // The rate climbs to 10 over 10 s, so the arrivals by t are the area under the ramp, t*t/2: 0.5,
  // 2 and 50.
  EXPECT_DOUBLE_EQ(arrivalsBy(ramp, 1), 0.5);
  EXPECT_DOUBLE_EQ(arrivalsBy(ramp, 2), 2);
  EXPECT_DOUBLE_EQ(arrivalsBy(ramp, 10), 50);
  // An arrivalRate of 0 counts as not set, so the load is not open.
  EXPECT_EQ(Model(load(R"({"arrivalRate":0})")), "classic");
  // One stage with a rate is enough for "open", although validateShape refuses such a mix.
  EXPECT_EQ(Model(load(R"({"stages":[{"durationSec":5,"users":3},{"durationSec":5,"rate":1}]})")),
            "open");
}

TEST(Shape, NormaliseNotes) {
  struct Case {
    const char* json;
    std::vector<std::string> notes;
    // Expected values after normalising: users is the stages' peak and duration their sum, as in
    // 10+0+20=30. A note appears only where the JSON gave a value that is overridden.
    int64_t users, duration;
  } cases[] = {
      {R"({"users":40,"stages":[{"durationSec":10,"users":50}]})",
       {"users 40 replaced by the stages' peak, 50"},
       50,
       10},
      {R"({"stages":[{"durationSec":10,"users":50}]})", {}, 50, 10},
      {R"({"durationSec":60,"stages":[{"durationSec":10,"users":5},{"durationSec":0,"users":5},
          {"durationSec":20,"users":5}]})",
       {"durationSec 60 replaced by the stages' total, 30s"},
       5,
       30},
      {R"({"arrivalRate":1,"durationSec":10})", {}, 100, 10},
      {R"({"arrivalRate":1,"durationSec":10,"rampUpSec":10})",
       {"rampUpSec does not apply to a open load; the profile sets the pace"},
       100,
       10},
  };
  for (const auto& c : cases) {
    Load l = load(c.json);
    std::vector<std::string> notes;
    // Notes are collected in call order and compared as a whole list, so an extra or reordered
    // note fails.
    normalizeShape(l, [&](std::string n) { notes.push_back(std::move(n)); });
    EXPECT_EQ(notes, c.notes) << c.json;
    EXPECT_EQ(l.Users, c.users) << c.json;
    EXPECT_EQ(l.DurationSec, c.duration) << c.json;
    EXPECT_EQ(l.RampUpSec, 0);
  }
}

TEST(Shape, ValidateBounds) {
  // Repeats one stage n times, with a comma before each but the first, to reach the stage-count
  // limit without long literals.
  auto stages = [](int n, const char* stage) {
    std::string s = R"({"stages":[)";
    for (int i = 0; i < n; i++) s += (i ? "," : "") + std::string(stage);
    return s + "]}";
  };
  struct Case {
    std::string json;
    // An empty text means the load must be accepted. Limits are tested in pairs, such as 21600
    // accepted and 21601 refused.
    const char* want;
  } cases[] = {
      {stages(100, R"({"durationSec":1,"users":1})"), ""},
      {stages(101, R"({"durationSec":1,"users":1})"), "load has 101 stages; at most 100"},
      {R"({"arrivalRate":10000,"durationSec":1})", ""},
      {R"({"arrivalRate":10000.5,"durationSec":1})",
       "arrivalRate 10000.5 is outside 0 to 10000 per second"},
      {R"({"arrivalRate":-1})", "arrivalRate -1 is outside 0 to 10000 per second"},
      {R"({"arrivalRate":1,"durationSec":1,"stages":[{"durationSec":1,"rate":1}]})",
       "load sets both arrivalRate and stages; use stages with a rate to vary it"},
      {stages(1, R"({"durationSec":1,"users":1,"rate":2})"), "stage 1 sets both users and rate"},
      {stages(1, R"({"durationSec":1})"), "stage 1 sets neither users nor rate"},
      {R"({"stages":[{"durationSec":5,"users":3},{"durationSec":5,"rate":1}]})",
       "stage 2 sets rate but stage 1 sets users; a profile is all users or all rate"},
      {stages(1, R"({"durationSec":-1,"users":1})"), "stage 1 has a negative duration"},
      {stages(1, R"({"durationSec":1,"users":2001})"), "stage 1: users 2001 is outside 0 to 2000"},
      {stages(1, R"({"durationSec":1,"rate":10000})"), ""},
      {stages(1, R"({"durationSec":1,"rate":10000.5})"),
       "stage 1: rate 10000.5 is outside 0 to 10000 per second"},
      {stages(1, R"({"durationSec":21600,"users":1})"), ""},
      {stages(1, R"({"durationSec":21601,"users":1})"), "the stages last 21601s; at most 21600s"},
      {stages(2, R"({"durationSec":0,"users":1})"), "the stages last no time at all"},
  };
  for (const auto& c : cases) {
    auto r = validateShape(load(c.json));
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.json;
  }
}

TEST(Shape, Describe) {
  EXPECT_EQ(Describe(load(R"({"users":10,"rampUpSec":30,"durationSec":300})")),
            "10 user(s), 30s ramp-up, for 5m");
  EXPECT_EQ(Describe(load(R"({"users":2,"rampUpSec":0,"loops":3})")),
            "2 user(s), 0s ramp-up, 3 loop(s) each");
  // Each phrase depends on the level before it: a change over time prints both ends, an equal
  // level prints "10 for 2m", and a zero duration prints "jump to". The users value of 10 is not
  // printed, since the stages set the level.
  EXPECT_EQ(Describe(load(R"({"users":10,"stages":[{"durationSec":60,"users":10},
      {"durationSec":120,"users":10},{"durationSec":0,"users":50},{"durationSec":30,"users":0}]})")),
            "users 0\u219210 over 1m, 10 for 2m, jump to 50, 50\u21920 over 30s");
  EXPECT_EQ(Describe(load(R"({"users":100,"arrivalRate":2.5,"durationSec":600})")),
            "2.5 iterations/s for 10m, up to 100 users at once");
  // With rates, users is a ceiling on concurrency and so is printed at the end.
  EXPECT_EQ(Describe(load(R"({"users":20,"stages":[{"durationSec":30,"rate":2.5},
      {"durationSec":60,"rate":2.5}]})")),
            "iterations/s 0\u21922.5 over 30s, 2.5 for 1m, up to 20 users at once");
  struct S {
    int64_t s;
    // Zero parts are dropped, so 3605 has no minutes, but 0 itself still prints "0s".
    const char* want;
  } secs[] = {{0, "0s"},    {59, "59s"},  {60, "1m"},         {90, "1m 30s"},
              {3600, "1h"}, {7200, "2h"}, {3725, "1h 2m 5s"}, {3605, "1h 5s"}};
  for (const auto& c : secs) EXPECT_EQ(fmtSecs(c.s), c.want);
}

TEST(Scenarios, NormaliseDrawAndLabel) {
  Suite s = json::Unmarshal<Suite>(R"({"scenarios":[{"name":" browse ","weight":3,"steps":[
      {"name":"a","url":"http://x"}]},{"steps":[{"name":"b","url":"http://x"},
      {"name":"c","url":"http://x"}]}]})")
                .value();
  normalizeScenarios(s);
  EXPECT_EQ(s.Scenarios[0].Name, "browse");
  // A scenario without a name is numbered from 1 by its position.
  EXPECT_EQ(s.Scenarios[1].Name, "scenario 2");
  EXPECT_EQ(s.Scenarios[1].Weight, 1);
  EXPECT_EQ(StepCount(s), 3u);
  auto refs = allSteps(s);
  ASSERT_EQ(refs.size(), 3u);
  // allSteps runs through the scenarios in order, so index 2 is the second scenario's second step.
  EXPECT_EQ(refs[2].where, R"(scenario "scenario 2" step 2 ("c"))");
  // The fixed seed makes the draws repeat. Weights 3 and 1 give shares of 3/4 and 1/4, and over
  // 100000 draws the standard deviation is about 0.0014, well inside the 0.01 tolerance.
  Rand rand(42);
  int counts[2] = {0, 0};
  for (int i = 0; i < 100000; i++) counts[pickScenario(s, rand)]++;
  EXPECT_NEAR(counts[0] / 100000.0, 0.75, 0.01);
  EXPECT_NEAR(counts[1] / 100000.0, 0.25, 0.01);
}

TEST(Pause, ZeroPassesAndStopEndsAtOnce) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // A zero pause succeeds even on a cancelled context, so this result alone does not show that the
  // run goes on.
  EXPECT_TRUE(pause(ctx, Duration::zero()));
  EXPECT_FALSE(pause(ctx, std::chrono::hours(1)));
  auto [live, stop] = Context::WithCancel(Context::Background());
  EXPECT_TRUE(pause(live, std::chrono::milliseconds(1)));
  // The cancel may land before or during the wait below, and both must give false. The jthread
  // joins at the end of the scope, before the context it stops is destroyed.
  std::jthread stopper([stop = stop] { stop(); });
  EXPECT_FALSE(pause(live, std::chrono::hours(1)));
}

}  // namespace
}  // namespace vl::loadgen
