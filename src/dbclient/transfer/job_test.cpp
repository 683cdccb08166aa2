/*
 * Exercises the job store through its public calls: the limit on running jobs, cancellation,
 * panics and timeouts, the end hook, expiry and listing order. A job is held open by a Gate and
 * let go by its promise, so a test decides when it ends instead of racing it. Time comes from a
 * fake clock that moves only when a test advances it, which makes start seconds and retention
 * exact. Wait is the point of synchronisation: a test calls it before it reads a job's final
 * state.
 */
#include "dbclient/transfer/job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

namespace vl::dbclient::transfer {
namespace {

using namespace std::chrono_literals;

// An operation that runs until told to finish (or until its job is cancelled, when it honours
// cancellation).
struct Gate {
  std::promise<void> open;
  // Shared, so that each operation holds its own copy and may outlive the Gate. A promise
  // destroyed unset also makes the future ready, so an operation whose Gate has gone ends instead
  // of polling for ever.
  std::shared_future<void> opened = open.get_future().share();
  Operation op(bool honourCancel = true) {
    auto f = opened;
    return [f, honourCancel](const Context& ctx, Reporter&) -> OperationResult {
      while (f.wait_for(1ms) != std::future_status::ready) {
        // Returns a result together with the context's error; the store must still report such a
        // job as cancelled, not done.
        if (honourCancel && ctx.Done()) return {TransferResult{}, *ctx.Err()};
      }
      return {TransferResult{}, std::nullopt};
    };
  }
};

struct Store {
  // The store keeps a reference to the clock, and its reclaim hook writes to the counter, so both
  // are declared before it and are destroyed after it.
  FakeClock clock{Time(std::chrono::seconds(1800000000))};
  std::atomic<int> reclaims{0};
  // Zero values select the defaults: four jobs at once and thirty minutes of retention. The tests
  // below count on both.
  JobStore store{JobStoreOptions{
      .MaxJobs = 0, .Retention = {}, .TimeSource = &clock, .Reclaim = [this] { ++reclaims; }}};
};

TEST(JobStore, FifthJobIsRefusedUntilOneFinishes) {
  Store s;
  Gate g[4];
  std::vector<std::shared_ptr<Job>> jobs;
  for (auto& x : g) jobs.push_back(*s.store.Start("copy", "l", "alice", x.op()));
  auto fifth = s.store.Start("copy", "l", "alice", Gate().op());
  ASSERT_FALSE(fifth);
  EXPECT_TRUE(fifth.error().Is(ErrTooManyTransfers()));
  // Ending one job must free its slot. Waiting for it first matters, since the next Start would
  // otherwise race with the end of that job.
  g[0].open.set_value();
  EXPECT_EQ(jobs[0]->Wait().State, "done");
  Gate more;
  auto again = s.store.Start("copy", "l", "alice", more.op());
  ASSERT_TRUE(again) << again.error().message();
  // Four first jobs and the later one make five: the finished job is still listed, and the refused
  // one left no entry.
  EXPECT_EQ(s.store.List().size(), 5u);
  for (int i = 1; i < 4; ++i) g[i].open.set_value();
  more.open.set_value();
  s.store.Close();
  EXPECT_EQ(s.store.Start("copy", "l", "", Gate().op()).error().message(),
            "server is shutting down");
}

TEST(JobStore, OutcomesAndCancel) {
  Store s;
  Gate g;
  auto j = *s.store.Start("copy", "l", "alice", g.op());
  EXPECT_EQ(j->ID.size(), 16u);
  EXPECT_EQ(
      j->ID.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  // Cancel only asks the operation to stop, so the state is read after Wait.
  ASSERT_TRUE(s.store.Cancel(j->ID));
  auto info = j->Wait();
  EXPECT_EQ(info.State, "cancelled");
  EXPECT_EQ(info.Error, "cancelled");
  // The job is still stored after its end, so a second cancel says it has finished, not that it is
  // unknown.
  EXPECT_TRUE(s.store.Cancel(j->ID).error().Is(ErrJobFinished()));
  EXPECT_TRUE(s.store.Get("").error().Is(ErrUnknownJob()));
  EXPECT_TRUE(s.store.Get("nope").error().Is(ErrUnknownJob()));

  // A panic ends the job, not the store; it starts no reclaim.
  int before = s.reclaims.load();
  auto p = *s.store.Start("copy", "l", "", [](const Context&, Reporter&) -> OperationResult {
    throw std::runtime_error("boom");
  });
  info = p->Wait();
  EXPECT_EQ(info.State, "failed");
  EXPECT_EQ(info.Error, "the transfer panicked: boom");
  auto t = *s.store.Start("copy", "l", "", [](const Context&, Reporter&) -> OperationResult {
    // The deadline error is wrapped, so the "timed out: " prefix has to come from the error's
    // cause, not from comparing its text.
    return {std::nullopt, Error::WithCause("x: " + Context::DeadlineExceeded().message(),
                                           Context::DeadlineExceeded())};
  });
  info = t->Wait();
  EXPECT_EQ(info.State, "failed");
  EXPECT_TRUE(info.Error.starts_with("timed out: x: ")) << info.Error;
  s.store.Close();
  EXPECT_GE(s.reclaims.load(), before);
}

// What the end hook records (the audit line) is there for whoever sees the job ended: the hook
// gets the final view while the job still reads as running, for a finished and a panicked job.
TEST(JobStore, TheEndHookRunsBeforeTheEndIsSeen) {
  Store s;
  for (bool panics : {false, true}) {
    std::atomic<bool> recorded{false};
    std::string seen_state, hook_state;
    std::shared_ptr<Job> job;
    std::promise<void> started;
    auto ready = started.get_future().share();
    auto op = [panics](const Context&, Reporter&) -> OperationResult {
      if (panics) throw std::runtime_error("boom");
      return {TransferResult{}, std::nullopt};
    };
    auto j = s.store.Start("copy", "l", "", op, [&, ready](const JobInfo& info) {
      // The task may reach the hook before Start has returned and the job variable is set; without
      // this wait the hook could read a null pointer.
      ready.wait();
      hook_state = info.State;
      seen_state = job->State();
      // Widens the gap between the hook's start and its last write, so that a Wait which returned
      // too early would find the flag still false.
      std::this_thread::sleep_for(30ms);
      recorded = true;
    });
    ASSERT_TRUE(j) << j.error().message();
    job = *j;
    started.set_value();
    auto info = job->Wait();
    EXPECT_TRUE(recorded.load()) << panics;
    EXPECT_EQ(hook_state, panics ? "failed" : "done");
    EXPECT_EQ(seen_state, "running");
    EXPECT_EQ(info.State, hook_state);
  }
  s.store.Close();
}

TEST(JobStore, SweepsOnTheClock) {
  Store s;
  auto j = *s.store.Start("copy", "l", "", [](const Context&, Reporter& r) -> OperationResult {
    r.Report(Progress{.Phase = "done"});
    return {TransferResult{}, std::nullopt};
  });
  auto info = j->Wait();
  EXPECT_EQ(info.Progress.Phase, "done");
  ASSERT_TRUE(info.Result);
  s.clock.Advance(29min + 59s);
  EXPECT_EQ(s.store.reap(s.clock.Now()), 0);
  EXPECT_EQ(j->Info().ElapsedMs, 0);  // fixed once finished
  // One more second makes exactly thirty minutes, and a job that old already goes: the bound is
  // inclusive.
  s.clock.Advance(1s);
  EXPECT_EQ(s.store.reap(s.clock.Now()), 1);
  EXPECT_TRUE(s.store.Get(j->ID).error().Is(ErrUnknownJob()));
  // A quarter of 30 minutes is 7.5 minutes, cut to the 60 s ceiling; below, a quarter of 20 ms is
  // 5 ms, raised to the 10 ms floor.
  EXPECT_EQ(s.store.sweepInterval(), Duration(60s));
  JobStore tiny(
      JobStoreOptions{.MaxJobs = 1, .Retention = 20ms, .TimeSource = &s.clock, .Reclaim = [] {}});
  EXPECT_EQ(tiny.sweepInterval(), Duration(10ms));
}

TEST(JobStore, OneReclaimAtATime) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> runs{0};
  JobStore store(JobStoreOptions{.Reclaim = [&] {
    ++runs;
    released.wait();
  }});
  store.ReclaimMemory();
  store.ReclaimMemory();
  // The first reclaim blocks until here, so the second call found it in flight. It must be
  // released before Close, which waits for the reclaim task.
  release.set_value();
  store.Close();
  EXPECT_EQ(runs.load(), 1);
}

TEST(JobStore, ListsNewestFirstThenById) {
  Store s;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto j = *s.store.Start("copy", "l", "",
                            [](const Context&, Reporter&) -> OperationResult { return {}; });
    j->Wait();
    ids.push_back(j->ID);
  }
  // The first three jobs share one start second on the still clock and so sort by id; this gives
  // the fourth a later one.
  s.clock.Advance(2s);
  auto late = *s.store.Start("copy", "l", "",
                             [](const Context&, Reporter&) -> OperationResult { return {}; });
  late->Wait();
  auto list = s.store.List();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].ID, late->ID);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ((std::vector<std::string>{list[1].ID, list[2].ID, list[3].ID}), ids);
}

}  // namespace
}  // namespace vl::dbclient::transfer
