#include "base/http/async/stopper.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace vl::http::async {

namespace asio = boost::asio;

bool Stopper::Done() const {
  return stopped() || (deadline_ && std::chrono::steady_clock::now() >= *deadline_);
}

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
  auto ex = co_await asio::this_coro::executor;
  if (stop) {
    if (stop->stopped()) co_return false;
    until = stop->Cap(until);
  }
  asio::steady_timer timer(ex, until);
  uint64_t id = 0;
  if (stop) {
    id = stop->Add(ex, [&timer] { timer.cancel(); });
    if (id == 0) co_return false;
  }
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (stop) stop->Remove(id);
  if (ec) co_return false;
  if (stop && stop->Done()) co_return false;
  co_return true;
}

}  // namespace vl::http::async
