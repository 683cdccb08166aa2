/*
 * Carries a stop signal to hooks on several executors and builds an interruptible sleep on it. Add
 * files a hook in its thread's shard, Stop posts one task per hook found, and each task looks its
 * hook up again before running it. The tasks hold a plain pointer to the stopper, which must
 * outlive them.
 */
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

namespace {

// This thread's shard: threads take the shards in turn.
size_t threadShard(size_t shards) {
  static std::atomic<size_t> nextThread{0};
  thread_local size_t mine = nextThread.fetch_add(1, std::memory_order_relaxed);
  return mine % shards;
}

}  // namespace

void Stopper::Stop() {
  std::vector<std::pair<uint64_t, asio::any_io_executor>> targets;
  // The flag is set before the shards are read, so each hook is either collected below or refused
  // by Add.
  if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
  // An Add that takes its shard's lock after this pass sees the flag and keeps nothing.
  for (auto& sh : shards_) {
    std::lock_guard lock(sh.mu);
    for (auto& [id, e] : sh.hooks) targets.emplace_back(id, e.ex);
  }
  for (auto& [id, ex] : targets) {
    asio::post(ex, [this, id = id] {
      auto& sh = shards_[id & (kShards - 1)];
      std::function<void()> hook;
      {
        std::lock_guard lock(sh.mu);
        auto it = sh.hooks.find(id);
        if (it == sh.hooks.end()) return;
        // Copied so that it runs outside the lock: a hook calling Remove would otherwise deadlock.
        hook = it->second.hook;
      }
      hook();
    });
  }
}

uint64_t Stopper::Add(asio::any_io_executor ex, std::function<void()> hook) {
  size_t k = threadShard(kShards);
  auto& sh = shards_[k];
  std::lock_guard lock(sh.mu);
  if (stopped_.load(std::memory_order_acquire)) return 0;
  // Shard 3 with next at 1 gives (1 << 4) | 3 = 19, and 19 & 15 is 3 again. As next starts at 1,
  // no id is 0.
  uint64_t id = (sh.next++ << kShardBits) | k;
  sh.hooks.emplace(id, Entry{std::move(ex), std::move(hook)});
  return id;
}

void Stopper::Remove(uint64_t id) {
  if (id == 0) return;
  auto& sh = shards_[id & (kShards - 1)];
  std::lock_guard lock(sh.mu);
  sh.hooks.erase(id);
}

asio::awaitable<bool> SleepUntil(Stopper* stop, SteadyTime until) {
  Timeline& tl = stop ? stop->timeline() : SteadyTimeline();
  if (stop) {
    if (stop->stopped()) co_return false;
    until = stop->Cap(until);
  }
  bool reached = co_await tl.sleepUntil(stop, until);
  // A sleep capped at the deadline does reach its time; Done turns that into false.
  co_return reached && !(stop && stop->Done());
}

}  // namespace vl::http::async
