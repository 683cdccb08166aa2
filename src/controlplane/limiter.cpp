/*
 * A mutex-guarded table counts failures per key: failed() adds one, succeeded() clears the key and
 * blocked() compares the count with the limit.
 */
#include "controlplane/limiter.h"

namespace vl::controlplane {

bool attemptLimiter::blocked(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = table_.find(key);
  if (it == table_.end()) return false;
  if (clock_->Now() - it->second.since <= window_) return it->second.n >= limit_;
  table_.erase(it);
  return false;
}

void attemptLimiter::failed(const std::string& key) {
  std::lock_guard lock(mu_);
  Time now = clock_->Now();
  if (table_.size() >= 10000) {
    std::erase_if(table_, [&](const auto& e) { return now - e.second.since > window_; });
  }
  auto it = table_.find(key);
  attemptCount c;
  // With no live entry c stays at zero, so this failure starts a new window; later failures keep
  // its start.
  if (it != table_.end() && now - it->second.since <= window_) c = it->second;
  if (c.n == 0) c.since = now;
  c.n++;
  table_[key] = c;
}

void attemptLimiter::succeeded(const std::string& key) {
  std::lock_guard lock(mu_);
  table_.erase(key);
}

}  // namespace vl::controlplane
