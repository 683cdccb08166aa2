#include "base/http/async/timeline.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <future>
#include <thread>

#include "base/http/async/stopper.h"

namespace vl::http::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An io thread for coroutines that sleep while the test moves time.
struct Loop {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::jthread thread{[this] { ioc.run(); }};
  ~Loop() {
    work.reset();
    ioc.stop();
  }
  // The awaitable carries its arguments in its own frame.
  std::future<bool> spawn(asio::awaitable<bool> aw) {
    return asio::co_spawn(ioc, std::move(aw), asio::use_future);
  }
};

void waitForSleepers(const FakeTimeline& tl, size_t n) {
  auto giveUp = std::chrono::steady_clock::now() + 30s;
  while (tl.sleepers() != n) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << tl.sleepers() << " sleepers";
    std::this_thread::sleep_for(1ms);
  }
}

TEST(FakeTimeline, SleepersWakeWhenTimeReachesThem) {
  auto t0 = std::chrono::steady_clock::now();
  FakeTimeline tl(t0);
  Stopper stop(std::nullopt, &tl);
  Loop loop;
  auto a = loop.spawn(SleepFor(&stop, 2s));
  auto b = loop.spawn(SleepFor(&stop, 5s));
  ASSERT_NO_FATAL_FAILURE(waitForSleepers(tl, 2));
  EXPECT_EQ(tl.next(), t0 + 2s);
  tl.advance(1999ms);
  EXPECT_EQ(tl.sleepers(), 2u);
  tl.advance(1ms);
  EXPECT_TRUE(a.get());
  EXPECT_EQ(tl.sleepers(), 1u);
  EXPECT_EQ(tl.next(), t0 + 5s);
  tl.advanceTo(t0);  // never backwards
  EXPECT_EQ(tl.now(), t0 + 2s);
  tl.advanceTo(t0 + 10s);
  EXPECT_TRUE(b.get());
  EXPECT_FALSE(tl.next());
  // A time already passed needs no wait.
  EXPECT_TRUE(loop.spawn(SleepUntil(&stop, t0 + 1s)).get());
}

TEST(FakeTimeline, StopAndDeadlineEndSleeps) {
  auto t0 = std::chrono::steady_clock::now();
  FakeTimeline tl(t0);
  Stopper stop(std::nullopt, &tl);
  Loop loop;
  auto a = loop.spawn(SleepFor(&stop, 1h));
  ASSERT_NO_FATAL_FAILURE(waitForSleepers(tl, 1));
  stop.Stop();
  EXPECT_FALSE(a.get());
  EXPECT_EQ(tl.sleepers(), 0u);
  EXPECT_EQ(tl.now(), t0);

  // The deadline is a moment of the timeline: a sleep past it ends there, unfulfilled.
  Stopper timed(t0 + 3s, &tl);
  EXPECT_FALSE(timed.Done());
  auto b = loop.spawn(SleepFor(&timed, 1h));
  ASSERT_NO_FATAL_FAILURE(waitForSleepers(tl, 1));
  EXPECT_EQ(tl.next(), t0 + 3s);
  tl.advance(3s);
  EXPECT_FALSE(b.get());
  EXPECT_TRUE(timed.Done());
  EXPECT_FALSE(timed.stopped());
  // Timers on the steady clock are not capped by a virtual deadline.
  EXPECT_EQ(timed.CapSteady(t0 + 1h), t0 + 1h);
  Stopper steady(t0 + 3s);
  EXPECT_EQ(steady.CapSteady(t0 + 1h), t0 + 3s);
}

}  // namespace
}  // namespace vl::http::async
