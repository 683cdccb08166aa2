#include "base/http/async/stopper.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace vl::http::async {

namespace asio = boost::asio;

bool Stopper::Done() const { return stopped() || (deadline_ && timeline_->now() >= *deadline_); }

void Stopper::Stop() {
  std::vector<std::pair<uint64_t, asio::any_io_executor>> targets;
  {
    std::lock_guard lock(mu_);
    if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
    targets.reserve(hooks_.size());
    for (auto& [id, e] : hooks_) targets.emplace_back(id, e.ex);
  }
  for (auto& [id, ex] : targets) {
    asio::post(ex, [this, id = id] {
      std::function<void()> hook;
      {
        std::lock_guard lock(mu_);
        auto it = hooks_.find(id);
        if (it == hooks_.end()) return;
        hook = it->second.hook;
      }
      hook();
    });
  }
}

uint64_t Stopper::Add(asio::any_io_executor ex, std::function<void()> hook) {
  std::lock_guard lock(mu_);
  if (stopped_.load(std::memory_order_acquire)) return 0;
  uint64_t id = next_++;
  hooks_.emplace(id, Entry{std::move(ex), std::move(hook)});
  return id;
}

void Stopper::Remove(uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  hooks_.erase(id);
}

asio::awaitable<bool> SleepUntil(Stopper* stop, SteadyTime until) {
  Timeline& tl = stop ? stop->timeline() : SteadyTimeline();
  if (stop) {
    if (stop->stopped()) co_return false;
    until = stop->Cap(until);
  }
  bool reached = co_await tl.sleepUntil(stop, until);
  co_return reached && !(stop && stop->Done());
}

}  // namespace vl::http::async
