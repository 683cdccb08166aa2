/*
 * Drives a TaskGroup to its limit, through Stop, past a wait that runs out and into destruction on
 * one of its own threads. Shared futures and stop tokens hold the tasks open, so the counts
 * checked meanwhile don't depend on timing. In the first three tests the tasks use locals declared
 * after the group, which are destroyed before it, so each test waits for its tasks before
 * returning.
 */
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace vl {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, RefusesTasksBeyondItsLimitUntilOneReturns) {
  TaskGroup group(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(group.Go([&, released](std::stop_token) {
      released.wait();
      ran++;
    }));
  }
  // Go raises the running count itself before it returns, so this third call is refused even if
  // neither thread has reached its wait yet.
  auto refused = group.Go([](std::stop_token) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "2 tasks of this kind are running already, the most allowed at once");
  EXPECT_EQ(group.Running(), 2u);
  release.set_value();
  EXPECT_TRUE(group.Wait(30s));
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_TRUE(group.Go([&](std::stop_token) { ran++; }));
  EXPECT_TRUE(group.Wait(30s));
  EXPECT_EQ(ran, 3);
}

TEST(TaskGroup, StopEndsTasksThatWatchTheirTokenAndRefusesNewOnes) {
  TaskGroup group;
  std::atomic<int> ended{0};
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(group.Go([&](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // The predicate is never true, so only the stop request ends this wait.
      cv.wait(lock, stop, [] { return false; });
      ended++;
    }));
  }
  EXPECT_EQ(group.Running(), 5u);
  group.Stop();
  EXPECT_TRUE(group.Wait(30s));
  EXPECT_EQ(ended, 5);
  auto refused = group.Go([](std::stop_token) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "shutting down: no new background work starts");
}

TEST(TaskGroup, WaitTellsWhenATaskOutlivesTheLimit) {
  TaskGroup group;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(group.Go([&, released](std::stop_token) {
    started.set_value();
    released.wait();  // ignores its token
  }));
  started.get_future().wait();
  group.Stop();
  // The task still blocks on released, so a zero limit reports false at once, and reap leaves its
  // unfinished thread alone.
  EXPECT_FALSE(group.Wait(0ms));
  EXPECT_EQ(group.Running(), 1u);
  release.set_value();
  EXPECT_TRUE(group.Wait(30s));
}

TEST(TaskGroup, AGroupLetGoByItsOwnTaskEndsWithoutJoiningItself) {
  // The task's captures hold the last reference to the group's owner, so the group ends on the
  // task's own thread as that thread finishes.
  struct Notify {
    std::promise<void>* gone = nullptr;
    ~Notify() { gone->set_value(); }
  };
  struct Owner {
    Notify notify;  // declared first: told after the group is gone
    TaskGroup group;
  };
  std::promise<void> gone;
  auto owner = std::make_shared<Owner>();
  owner->notify.gone = &gone;
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  // keep is destroyed with the thread's callable, after running_ has dropped to 0, so the group's
  // destructor doesn't wait for its own thread.
  ASSERT_TRUE(owner->group.Go([keep = owner, started](std::stop_token) { started.wait(); }));
  owner.reset();
  go.set_value();
  EXPECT_EQ(gone.get_future().wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace vl
