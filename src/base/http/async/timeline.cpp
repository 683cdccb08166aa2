/*
 * Implements sleeping on real time and on a time moved by hand. Both kinds wait on an Asio timer
 * and register a hook that cancels it when the stopper stops. The fake kind also lists its
 * sleepers under a lock, where advanceTo marks those that are due and posts their wake-ups.
 */
#include "base/http/async/timeline.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/http/async/stopper.h"

namespace vl::http::async {

namespace asio = boost::asio;

namespace {

class steadyTimeline : public Timeline {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<bool> sleepUntil(Stopper* stop, SteadyTime until) override {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, until);
    uint64_t id = 0;
    if (stop) {
      // The hook refers to a timer in this coroutine's frame, so Remove must come before the frame
      // ends.
      id = stop->Add(ex, [&timer] { timer.cancel(); });
      if (id == 0) co_return false;
    }
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stop) stop->Remove(id);
    co_return !ec;
  }
};

}  // namespace

Timeline& SteadyTimeline() {
  static steadyTimeline tl;
  return tl;
}

// Shared by the coroutine, the list and posted wake-ups, so the timer outlives whichever finishes
// first. It never expires by itself.
struct FakeTimeline::Sleeper {
  Sleeper(asio::any_io_executor ex, SteadyTime t) : timer(ex, SteadyTime::max()), until(t) {}
  asio::steady_timer timer;
  SteadyTime until;
  bool due = false;  // under the timeline's lock
};

SteadyTime FakeTimeline::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

asio::awaitable<bool> FakeTimeline::sleepUntil(Stopper* stop, SteadyTime until) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<Sleeper>(ex, until);
  bool already = false;
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the insertion, so no advance can slip between them and leave
    // the sleeper unwoken.
    already = until <= now_;
    if (!already) sleepers_.push_back(s);
  }
  if (already) co_return true;
  auto forget = [&] {
    std::lock_guard lock(mu_);
    std::erase(sleepers_, s);
    return s->due;
  };
  uint64_t id = 0;
  if (stop) {
    id = stop->Add(ex, [s] { s->timer.cancel(); });
    if (id == 0) {
      forget();
      co_return false;
    }
  }
  boost::system::error_code ec;
  co_await s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (stop) stop->Remove(id);
  // The error code is not consulted: changing the expiry aborts a pending wait just as a stop
  // does. Only the due flag tells them apart.
  co_return forget();
}

void FakeTimeline::advance(std::chrono::nanoseconds d) { advanceTo(now() + d); }

void FakeTimeline::advanceTo(SteadyTime t) {
  std::vector<std::shared_ptr<Sleeper>> woken;
  {
    std::lock_guard lock(mu_);
    if (t > now_) now_ = t;
    std::erase_if(sleepers_, [&](const std::shared_ptr<Sleeper>& s) {
      // A sleeper due exactly now wakes: at 2s, one waiting for 2s is taken and one for 5s stays.
      if (s->until > now_) return false;
      s->due = true;
      woken.push_back(s);
      return true;
    });
  }
  // An expiry in the past also ends a wait that has not begun yet.
  for (auto& s : woken)
    asio::post(s->timer.get_executor(), [s] { s->timer.expires_at(SteadyTime::min()); });
}

size_t FakeTimeline::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

std::optional<SteadyTime> FakeTimeline::next() const {
  std::lock_guard lock(mu_);
  std::optional<SteadyTime> t;
  for (const auto& s : sleepers_)
    if (!t || s->until < *t) t = s->until;
  return t;
}

}  // namespace vl::http::async
