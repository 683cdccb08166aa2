// One stop signal for coroutines spread over several io_contexts, with an optional deadline.
//
// A coroutine registers what would end its current wait (cancelling a timer, closing a socket)
// with the executor it runs on; Stop, from any thread, runs every registered hook on its own
// executor. Hooks are added and removed on that executor's thread only, so a hook never runs
// after its owner removed it.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/http/async/timeline.h"

namespace vl::http::async {

class Stopper {
 public:
  // Without a deadline the signal ends only through Stop. The deadline and the sleeps below are
  // measured on `timeline` (absent: the steady clock), which must outlive the stopper.
  explicit Stopper(std::optional<SteadyTime> deadline = std::nullopt, Timeline* timeline = nullptr)
      : deadline_(deadline), timeline_(timeline ? timeline : &SteadyTimeline()) {}
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;

  // Thread-safe; later calls do nothing.
  void Stop();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  // Stopped, or past the deadline.
  bool Done() const;
  std::optional<SteadyTime> deadline() const { return deadline_; }
  Timeline& timeline() const { return *timeline_; }
  SteadyTime now() const { return timeline_->now(); }
  // The earlier of t and the deadline, on the stopper's timeline.
  SteadyTime Cap(SteadyTime t) const { return deadline_ && *deadline_ < t ? *deadline_ : t; }
  // The earlier of t and the deadline for timers on the steady clock: t alone on a virtual
  // timeline, whose deadline is no moment of the steady clock.
  SteadyTime CapSteady(SteadyTime t) const { return timeline_ == &SteadyTimeline() ? Cap(t) : t; }

  // Registers a hook to run on `ex` at Stop; 0 when already stopped (the hook is not kept).
  // Call on ex's thread.
  uint64_t Add(boost::asio::any_io_executor ex, std::function<void()> hook);
  // Call on the thread the hook was added on.
  void Remove(uint64_t id);

 private:
  struct Entry {
    boost::asio::any_io_executor ex;
    std::function<void()> hook;
  };
  // Hooks are kept in shards, one per adding thread (modulo kShards), so that requests on
  // different io threads do not queue for one lock; an id names its shard in its low bits.
  static constexpr size_t kShardBits = 4;
  static constexpr size_t kShards = size_t(1) << kShardBits;
  struct alignas(64) Shard {
    std::mutex mu;
    uint64_t next = 1;
    std::unordered_map<uint64_t, Entry> hooks;
  };
  std::optional<SteadyTime> deadline_;
  Timeline* timeline_;
  std::atomic<bool> stopped_{false};
  std::array<Shard, kShards> shards_;
};

// Waits on the stopper's timeline until `until` (capped by its deadline); true when that time
// was reached and the signal has not ended it first. A null stopper only sleeps, on the steady
// clock.
boost::asio::awaitable<bool> SleepUntil(Stopper* stop, SteadyTime until);
inline boost::asio::awaitable<bool> SleepFor(Stopper* stop, std::chrono::nanoseconds d) {
  return SleepUntil(stop, (stop ? stop->now() : std::chrono::steady_clock::now()) + d);
}

}  // namespace vl::http::async
