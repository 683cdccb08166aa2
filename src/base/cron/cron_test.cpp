/*
 * Checks cron specs against tables of start and expected times, then checks the scheduler and the
 * rebuildable shared scheduler. Most scheduler tests set a FakeClock, call Wake and wait on a Runs
 * counter, because jobs run on other threads. Jobs that must still be under way at some point
 * block on a shared future, which the test releases through a promise. Absence of a run is checked
 * either after the scheduler reports the time it has looked at or after a short sleep.
 */
#include "base/cron/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "base/testing/log_capture.h"

namespace vl::cron {
namespace {

using namespace std::chrono_literals;

// value() throws on text that does not parse, so a mistyped time in a table fails the test instead
// of being compared.
Time At(std::string_view rfc3339) { return ParseRFC3339(rfc3339).value(); }
// A zero time means that a schedule has no further activation. The text keeps fractions of a
// second, so an activation that is not on a whole second shows up as a mismatch.
std::string Text(Time t) { return IsZero(t) ? "none" : FormatRFC3339NanoUTC(t); }

// Worked cases: 1 June 2025 is a Sunday, so "0 0 13 * FRI" stops at Friday the 6th, before the
// 13th. "@every 90s" from 10:00:00.5 would reach 10:01:30.5, and the wanted 10:01:30 shows that
// the fraction is dropped. 2500000h is about 285 years, which a Duration can hold although the
// resulting date is out of range.
TEST(Schedule, NextActivations) {
  struct Case {
    const char* spec;
    const char* from;
    const char* want;
  } cases[] = {
      {"* * * * *", "2025-03-07T10:00:00Z", "2025-03-07T10:01:00Z"},  // strictly after
      {"*/15 * * * *", "2025-03-07T10:07:30Z", "2025-03-07T10:15:00Z"},
      {"5,35 * * * *", "2025-03-07T10:36:00Z", "2025-03-07T11:05:00Z"},
      {"0 9 * * MON-FRI", "2025-03-07T10:00:00Z", "2025-03-10T09:00:00Z"},  // Friday to Monday
      {"30 2 * * 0", "2025-03-07T10:00:00Z", "2025-03-09T02:30:00Z"},
      {"0 0 1 jan *", "2025-03-07T10:00:00Z", "2026-01-01T00:00:00Z"},
      {"0 0 29 2 *", "2025-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"0 0 30 2 *", "2025-03-01T00:00:00Z", "none"},
      {"0 0 31 * *", "2025-04-01T00:00:00Z", "2025-05-31T00:00:00Z"},
      // Both day fields restricted: either matches. One of them "*": both must.
      {"0 0 13 * FRI", "2025-06-01T00:00:00Z", "2025-06-06T00:00:00Z"},
      {"0 0 13 * *", "2025-06-01T00:00:00Z", "2025-06-13T00:00:00Z"},
      {"0 0 * * FRI", "2025-06-01T00:00:00Z", "2025-06-06T00:00:00Z"},
      {"0 12 1/10 * *", "2025-06-02T00:00:00Z", "2025-06-11T12:00:00Z"},
      {"59 23 31 12 ?", "2025-12-31T23:59:00Z", "2026-12-31T23:59:00Z"},
      {"@hourly", "2025-03-07T10:00:00Z", "2025-03-07T11:00:00Z"},
      {"@daily", "2025-03-07T10:00:00Z", "2025-03-08T00:00:00Z"},
      {"@midnight", "2025-03-07T23:59:59.9Z", "2025-03-08T00:00:00Z"},
      {"@weekly", "2025-03-07T10:00:00Z", "2025-03-09T00:00:00Z"},
      {"@monthly", "2025-03-07T10:00:00Z", "2025-04-01T00:00:00Z"},
      {"@yearly", "2025-03-07T10:00:00Z", "2026-01-01T00:00:00Z"},
      {"@annually", "2025-01-01T00:00:00Z", "2026-01-01T00:00:00Z"},
      {"@every 90s", "2025-03-07T10:00:00.5Z", "2025-03-07T10:01:30Z"},
      {"@every 1500ms", "2025-03-07T10:00:00Z", "2025-03-07T10:00:01Z"},
      // The largest delays: one that still fits, and ones past the end of time have none.
      {"@every 2000000h", "2025-03-07T10:00:00Z", "2253-05-04T18:00:00Z"},
      {"@every 2500000h", "2025-03-07T10:00:00Z", "none"},
      {"@every 2562047h", "2025-03-07T10:00:00Z", "none"},
  };
  for (const auto& c : cases) {
    auto s = Schedule::Parse(c.spec);
    // A spec that fails to parse ends the test here, since the next line dereferences the result.
    // A wrong activation only marks the case as failed and the loop goes on.
    ASSERT_TRUE(s) << c.spec << ": " << s.error().message();
    EXPECT_EQ(Text(s->Next(At(c.from), Zone::kUTC)), c.want) << c.spec << " from " << c.from;
  }
}

// The expected instant depends on the zone of the machine, so the test checks properties instead
// of a fixed time. At UTC+5:30, for example, 10:20:30Z is 15:50:30 local, and the next whole hour
// is 16:00 local, or 10:30Z.
TEST(Schedule, LocalZoneActivationsAreWholeLocalHours) {
  auto s = Schedule::Parse("0 * * * *");
  ASSERT_TRUE(s);
  Time from = At("2025-07-01T10:20:30Z");
  Time next = s->Next(from, Zone::kLocal);
  EXPECT_GT(next, from);
  EXPECT_LE(next - from, std::chrono::hours(1));
  std::time_t secs = static_cast<std::time_t>(UnixSeconds(next));
  std::tm tm{};
  // The minute and second must be zero on the local clock; in UTC the minute can be 30 or 45.
  localtime_r(&secs, &tm);
  EXPECT_EQ(tm.tm_min, 0);
  EXPECT_EQ(tm.tm_sec, 0);
}

// Messages are compared whole, including the field or spec they end with. Weekdays run from 0 to
// 6, so 7 is refused. "-1" is split at its hyphen, which leaves an empty first number and explains
// the gap in "from : -1".
TEST(Schedule, ParseErrors) {
  struct Case {
    const char* spec;
    const char* want;
  } cases[] = {
      {"* * * *", "expected exactly 5 fields, found 4: * * * *"},
      {"* * * * * *", "expected exactly 5 fields, found 6: * * * * * *"},
      {"", "expected exactly 5 fields, found 0: "},
      {"@often", "unrecognized descriptor: @often"},
      {"@every soon", "failed to parse duration @every soon: time: invalid duration \"soon\""},
      {"0-61 * * * *", "end of range (61) above maximum (59): 0-61"},
      {"* * 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"* * * * 7", "end of range (7) above maximum (6): 7"},
      {"5-1 * * * *", "beginning of range (5) beyond end of range (1): 5-1"},
      {"*/0 * * * *", "step of range should be a positive number: */0"},
      {"1/2/3 * * * *", "too many slashes: 1/2/3"},
      {"1-2-3 * * * *", "too many hyphens: 1-2-3"},
      {"x * * * *", "failed to parse int from x: x"},
      {"* * * foo *", "failed to parse int from foo: foo"},
      {"-1 * * * *", "failed to parse int from : -1"},
  };
  for (const auto& c : cases) {
    auto s = Schedule::Parse(c.spec);
    // Reading error() from a successful result is undefined, so success must end the test here.
    ASSERT_FALSE(s) << c.spec;
    EXPECT_EQ(s.error().message(), c.want) << c.spec;
  }
}

// Counts runs and lets a test wait for them without sleeping blindly.
class Runs {
 public:
  // The count changes under the same mutex that WaitFor holds while testing it, so a waiter cannot
  // miss the notification between its test and its sleep.
  void Hit() {
    std::lock_guard lock(mu_);
    n_++;
    cv_.notify_all();
  }
  // Returns true as soon as at least n runs were counted, and false after ten seconds. It gives
  // only a lower bound, so tests that need an exact number also check Count.
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return n_ >= n; });
  }
  int Count() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST(Scheduler, RunsJobsWhenTheFakeClockReachesThem) {
  FakeClock clock(At("2025-03-07T10:00:30Z"));
  // The job owns a share of the counter, so the counter lives as long as something still holds the
  // job.
  auto runs_ptr = std::make_shared<Runs>();
  Runs& runs = *runs_ptr;
  Scheduler s({&clock, Zone::kUTC});
  ASSERT_TRUE(s.AddFunc("*/5 * * * *", [runs_ptr] { runs_ptr->Hit(); }));
  // A spec that does not parse is reported through the result and must not disturb the job added
  // before it.
  EXPECT_FALSE(s.AddFunc("nonsense", [] {}));
  s.Start();
  clock.Set(At("2025-03-07T10:04:59Z"));
  s.Wake();
  // Once the scheduler has looked at 10:04:59 it has started every run due then: none.
  for (int i = 0; i < 10000 && s.Checked() != At("2025-03-07T10:04:59Z"); i++) {
    // Up to 10000 polls of at least 1 ms give the scheduler's thread about ten seconds. The
    // assertion after the loop tells success from running out of polls.
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(s.Checked(), At("2025-03-07T10:04:59Z"));
  EXPECT_EQ(runs.Count(), 0);
  clock.Set(At("2025-03-07T10:05:00Z"));
  s.Wake();
  ASSERT_TRUE(runs.WaitFor(1));
  // Activations missed while the clock jumped give one run, then the schedule goes on.
  clock.Set(At("2025-03-07T10:31:00Z"));
  s.Wake();
  ASSERT_TRUE(runs.WaitFor(2));
  clock.Set(At("2025-03-07T10:35:00Z"));
  s.Wake();
  ASSERT_TRUE(runs.WaitFor(3));
  s.Stop();
  // Three runs: one at 10:05, one for the five activations from 10:10 to 10:30 that the jump to
  // 10:31 passed over, and one at 10:35.
  EXPECT_EQ(runs.Count(), 3);
}

// If adding the delay wrapped round to a time in the past, the job would look due at the first
// wake-up. The clock moves on by one second to give such a run its chance.
TEST(Scheduler, AnEveryBeyondTheEndOfTimeNeverRuns) {
  FakeClock clock(At("2025-03-07T10:00:00Z"));
  auto runs = std::make_shared<Runs>();
  Scheduler s({&clock, Zone::kUTC});
  ASSERT_TRUE(s.AddFunc("@every 2500000h", [runs] { runs->Hit(); }));
  s.Start();
  clock.Set(At("2025-03-07T10:00:01Z"));
  s.Wake();
  // A run that must not happen cannot be waited for, so a short pause gives a wrong one time to be
  // counted.
  std::this_thread::sleep_for(50ms);
  s.Stop();
  EXPECT_EQ(runs->Count(), 0);
}

TEST(Scheduler, JobsAddedWhileRunningAndNothingAfterStop) {
  FakeClock clock(At("2025-03-07T10:00:00Z"));
  auto runs_ptr = std::make_shared<Runs>();
  Runs& runs = *runs_ptr;
  Scheduler s({&clock, Zone::kUTC});
  s.Start();
  // Added after Start at 10:00, so the running scheduler has to take up the new job and find its
  // first activation at 11:00.
  ASSERT_TRUE(s.AddFunc("@hourly", [runs_ptr] { runs_ptr->Hit(); }));
  EXPECT_EQ(s.Entries(), 1u);
  clock.Set(At("2025-03-07T11:00:00Z"));
  s.Wake();
  ASSERT_TRUE(runs.WaitFor(1));
  s.Stop();
  // 12:00 would be due for the hourly job, so an extra count would show that Wake or Start had
  // revived the scheduler.
  clock.Set(At("2025-03-07T12:00:00Z"));
  s.Wake();
  s.Start();  // a stopped scheduler stays stopped
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.Count(), 1);
}

// Uses a default scheduler with no fake clock, so the run depends on real time. The ten seconds in
// WaitFor leave ample room for a job due after one.
TEST(Scheduler, RealClockRunsAnEverySecondJob) {
  auto runs = std::make_shared<Runs>();
  Scheduler s;
  ASSERT_TRUE(s.AddFunc("@every 1s", [runs] { runs->Hit(); }));
  s.Start();
  EXPECT_TRUE(runs->WaitFor(1));
  s.Stop();
}

// Polls the captured log for a line; the scheduler's thread writes it.
bool LogShows(const vl::testing::LogCapture& log, std::string_view text) {
  // At most 1000 polls of 10 ms, about ten seconds. The search after the loop also catches a line
  // written during the last pause.
  for (int i = 0; i < 1000 && !log.Contains(text); i++) std::this_thread::sleep_for(10ms);
  return log.Contains(text);
}

TEST(Scheduler, ActivationsThatFindTheExecutorFullAreSkipped) {
  FakeClock clock(At("2025-03-07T10:00:30Z"));
  // Declared outside the inner block so that it outlives the scheduler. Its limit of two is filled
  // by the runs of 10:01 and 10:02, and the one of 10:03 finds no place.
  TaskGroup runs(2);
  std::promise<void> release;
  // A shared future can be copied into the job and waited on by several runs at once, so a single
  // set_value releases them all.
  std::shared_future<void> released = release.get_future().share();
  Runs started;
  vl::testing::LogCapture log;
  {
    Scheduler s({&clock, Zone::kUTC, &runs});
    ASSERT_TRUE(s.AddFunc("* * * * *", [&started, released] {
      started.Hit();
      released.wait();
    }));
    s.Start();
    for (int minute = 1; minute <= 2; minute++) {
      clock.Set(At("2025-03-07T10:0" + std::to_string(minute) + ":00Z"));
      s.Wake();
      // Each run must have started before the clock moves on. Otherwise both minutes could pass
      // unseen and be merged into one run, leaving a place free.
      ASSERT_TRUE(started.WaitFor(minute));
    }
    clock.Set(At("2025-03-07T10:03:00Z"));
    s.Wake();
    ASSERT_TRUE(LogShows(log,
                         "cron: a scheduled run was skipped: 2 tasks of this kind are running "
                         "already, the most allowed at once"))
        << log.Text();
    EXPECT_EQ(runs.Running(), 2u);
  }
  // The runs outlive their scheduler on the executor, which then joins them.
  release.set_value();
  // Joins the blocked runs before started, which they hold by reference, goes out of scope.
  EXPECT_TRUE(runs.Wait(30s));
  // Still two after the places are free again: the skipped activation was dropped, not queued.
  EXPECT_EQ(started.Count(), 2);
}

TEST(SharedScheduler, ShutdownWaitsForRunsAndStaysDown) {
  FakeClock clock(At("2025-03-07T10:00:00Z"));
  SharedScheduler shared({&clock, Zone::kUTC});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Runs started;
  std::atomic<Scheduler*> current{nullptr};
  shared.AddSource([&](Scheduler& s) {
    // The source callback is where the test gets hold of the scheduler that Rebuild fills, which
    // it needs in order to call Wake.
    current = &s;
    (void)s.AddFunc("@hourly", [&started, released] {
      started.Hit();
      released.wait();
    });
    return 1;
  });
  shared.Rebuild();
  clock.Set(At("2025-03-07T11:00:00Z"));
  current.load()->Wake();
  ASSERT_TRUE(started.WaitFor(1));
  // A zero limit gives up at once and reports false. The run keeps going, and Shutdown can be
  // called again to wait for it.
  EXPECT_FALSE(shared.Shutdown(0ms));  // the run is still under way
  EXPECT_EQ(shared.Running(), 1u);
  release.set_value();
  EXPECT_TRUE(shared.Shutdown(30s));
  EXPECT_EQ(shared.Running(), 0u);
  // After Shutdown a rebuild must leave no entries, even though the source is still registered.
  shared.Rebuild();
  EXPECT_EQ(shared.Entries(), 0u);
}

TEST(SharedScheduler, RebuildsFromEverySourceAndLetsRunningJobsFinish) {
  FakeClock clock(At("2025-03-07T10:00:00Z"));
  SharedScheduler shared({&clock, Zone::kUTC});
  std::vector<std::string> calls;
  std::atomic<Scheduler*> current{nullptr};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Runs started, finished;
  // Runs of the quick job are never waited for, so the job shares ownership of its counter. The
  // long job's counters are held by reference, and the test waits for both of its runs to finish.
  auto quick = std::make_shared<Runs>();
  shared.AddSource([&](Scheduler& s) {
    calls.push_back("long");
    current = &s;
    (void)s.AddFunc("@hourly", [&, released] {
      started.Hit();
      released.wait();
      finished.Hit();
    });
    return 1;
  });
  shared.AddSource([&](Scheduler& s) {
    calls.push_back("quick");
    (void)s.AddFunc("@every 1m", [quick] { quick->Hit(); });
    (void)s.AddFunc("@daily", [] {});
    return 2;
  });
  shared.Rebuild();
  // One job from the first source and two from the second.
  EXPECT_EQ(shared.Entries(), 3u);
  clock.Set(At("2025-03-07T11:00:00Z"));
  current.load()->Wake();
  ASSERT_TRUE(started.WaitFor(1));
  // The long run is still under way: the rebuild neither waits for it nor stops it.
  shared.Rebuild();
  // Each rebuild calls the sources once, in the order they were added.
  EXPECT_EQ(calls, (std::vector<std::string>{"long", "quick", "long", "quick"}));
  EXPECT_EQ(finished.Count(), 0);
  release.set_value();
  ASSERT_TRUE(finished.WaitFor(1));
  // Its next run comes from the new scheduler.
  clock.Set(At("2025-03-07T12:00:00Z"));
  // The second rebuild called the first source again, so current now points to the new scheduler.
  current.load()->Wake();
  ASSERT_TRUE(started.WaitFor(2));
  // The future is already satisfied, so this run passes its wait at once.
  ASSERT_TRUE(finished.WaitFor(2));
  shared.Stop();
  EXPECT_EQ(shared.Entries(), 0u);
}

}  // namespace
}  // namespace vl::cron
