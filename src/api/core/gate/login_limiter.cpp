#include "api/core/gate/login_limiter.h"

namespace vl::api::core {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxFailures = 10;
constexpr Duration kWindow = 5min;

}  // namespace

bool LoginLimiter::Blocked(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  if (clock_.Now() - it->second.since > kWindow) {
    entries_.erase(it);
    return false;
  }
  return it->second.count >= kMaxFailures;
}

void LoginLimiter::Record(std::string_view key, bool success) {
  std::lock_guard lock(mu_);
  if (success) {
    if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
    return;
  }
  Time now = clock_.Now();
  auto it = entries_.find(key);
  if (it == entries_.end()) it = entries_.emplace(std::string(key), Entry{}).first;
  Entry& e = it->second;
  if (e.count == 0 || now - e.since > kWindow) e = Entry{0, now};
  e.count++;
}

LoginLimiter& SignInLimiter() {
  static LoginLimiter* limiter = new LoginLimiter;
  return *limiter;
}

}  // namespace vl::api::core
