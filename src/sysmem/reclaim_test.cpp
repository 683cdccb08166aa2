/*
 * Pins down the exact wording and order of the release report, and the timing of the idle thread.
 * The report test frees blocks first and parses the amount out of the text, since the figure
 * depends on the allocator. The thread tests use a very short and a very long interval: one shows
 * repeated trims, the other that destruction interrupts the wait.
 */
#include "sysmem/reclaim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>

namespace vl::sysmem {
namespace {

using namespace std::chrono_literals;

TEST(Reclaim, ReportsBothStepsInOrder) {
  // Something to give back: many small blocks freed again.
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < 20000; i++) blocks.emplace_back(new char[512]);
  blocks.clear();
  auto steps = Reclaim();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].Name, "Velmora heap");
  // "released 12.5 MB back to the OS": a number with exactly one decimal.
  const std::string& d = steps[0].Detail;
  ASSERT_TRUE(d.starts_with("released ") && d.ends_with(" MB back to the OS")) << d;
  // The prefix is 9 characters and the suffix 18, so the 31 characters of "released 12.5 MB back
  // to the OS" leave 31 - 9 - 18 = 4: "12.5".
  std::string amount = d.substr(9, d.size() - 9 - 18);
  ASSERT_GE(amount.size(), 3u) << d;
  EXPECT_EQ(amount[amount.size() - 2], '.') << d;
  EXPECT_TRUE(std::all_of(amount.begin(), amount.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || c == '.';
  })) << d;
  EXPECT_TRUE(steps[0].OK);
  EXPECT_EQ(steps[1].Name, "Trim working set");
  EXPECT_EQ(steps[1].Detail, "working-set trimming is not available on this platform");
  EXPECT_FALSE(steps[1].OK);
  EXPECT_EQ(
      json::Marshal(steps[1]),
      R"({"name":"Trim working set","detail":"working-set trimming is not available on this platform","ok":false})");
  TrimSelf();  // reports nothing and must not fail
}

TEST(IdleReclaimer, TrimsEveryIntervalUntilItGoes) {
  std::mutex mu;
  std::condition_variable cv;
  int trims = 0;
  auto start = std::chrono::steady_clock::now();
  {
    IdleReclaimer r(20ms, [&] {
      std::lock_guard lock(mu);
      trims++;
      cv.notify_all();
    });
    // Declared after r, so it is released before r is destroyed; held any longer, it would block a
    // trim waiting for mu while the destructor joins that thread.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return trims >= 3; }));
  }
  // Three intervals had to pass before the third trim.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  // Read without mu because the destructor has joined the only other thread that touches trims.
  int after = trims;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(trims, after);  // stopped with the object
}

TEST(IdleReclaimer, StopsAtOnceAndDefaultsTheInterval) {
  auto start = std::chrono::steady_clock::now();
  std::atomic<int> trims{0};
  {
    IdleReclaimer r(1h, [&] { trims++; });
    EXPECT_EQ(r.interval(), 1h);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(trims, 0);
  EXPECT_EQ(IdleReclaimer(0s).interval(), 60s);
  EXPECT_EQ(IdleReclaimer(-5s).interval(), 60s);
  EXPECT_EQ(StartIdleReclaimer(5min)->interval(), 5min);
}

}  // namespace
}  // namespace vl::sysmem
