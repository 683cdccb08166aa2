// The steady time that pacing code reads and sleeps on: the steady clock with Asio timers in
// production, or a virtual time that moves only when a test says so, so that ramp-ups, rate
// ceilings and pauses of seconds are checked in milliseconds and to the nanosecond.
//
// Thread safety: every method may be called from any thread; a sleep runs on the executor of
// the coroutine that awaits it and is woken there.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vl::http::async {

using SteadyTime = std::chrono::steady_clock::time_point;
class Stopper;

class Timeline {
 public:
  virtual ~Timeline() = default;
  virtual SteadyTime now() const = 0;
  // Waits until `until` (the caller caps it by any deadline); true when that time came, false
  // when `stop` (may be null) stopped first.
  virtual boost::asio::awaitable<bool> sleepUntil(Stopper* stop, SteadyTime until) = 0;
};

// The steady clock; one shared instance.
Timeline& SteadyTimeline();

// Time that stands still until advance or advanceTo moves it; sleepers whose time has come are
// then woken on their own executors. Only sleeps move with it: sockets and the client's own
// time-outs stay on the steady clock.
class FakeTimeline : public Timeline {
 public:
  explicit FakeTimeline(SteadyTime start) : now_(start) {}
  SteadyTime now() const override;
  boost::asio::awaitable<bool> sleepUntil(Stopper* stop, SteadyTime until) override;

  void advance(std::chrono::nanoseconds d);
  // Never moves time backwards.
  void advanceTo(SteadyTime t);
  // Sleepers not woken yet, and the earliest time one of them waits for.
  size_t sleepers() const;
  std::optional<SteadyTime> next() const;

 private:
  struct Sleeper;
  mutable std::mutex mu_;
  SteadyTime now_;
  std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace vl::http::async
