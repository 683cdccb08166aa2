/*
 * Counts failed sign-ins per key in one map guarded by a mutex, each entry holding a total and its
 * split by account. Blocked reads the total and drops an expired run; Record adds a failure or
 * takes back one account's share.
 */
#include "api/core/gate/login_limiter.h"

#include "base/strings.h"

namespace vl::api::core {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxFailures = 10;
constexpr Duration kWindow = 5min;

// Longer than any account name or e-mail address: a guess typed longer is kept only this far,
// so that the names kept per address stay small.
constexpr size_t kMaxAccount = 256;

std::string AccountKey(std::string_view account) {
  return ToLower(TrimSpace(account).substr(0, kMaxAccount));
}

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

void LoginLimiter::Record(std::string_view key, std::string_view account, bool success) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (success) {
    if (it == entries_.end()) return;
    Entry& e = it->second;
    // `count` equals the sum of `by_account`: with 6 failures for one account and 3 for another, a
    // success of the first leaves 3 and the entry stays.
    if (auto own = e.by_account.find(AccountKey(account)); own != e.by_account.end()) {
      e.count -= own->second;
      e.by_account.erase(own);
    }
    if (e.count <= 0) entries_.erase(it);
    return;
  }
  Time now = clock_.Now();
  if (it == entries_.end()) it = entries_.emplace(std::string(key), Entry{}).first;
  Entry& e = it->second;
  // Later failures do not move `since`, so a run ends 5 minutes after its first failure.
  if (e.count == 0 || now - e.since > kWindow) e = Entry{0, now, {}};
  e.count++;
  e.by_account[AccountKey(account)]++;
}

void LoginLimiter::Reset(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
}

LoginLimiter& SignInLimiter() {
  static LoginLimiter* limiter = new LoginLimiter;
  return *limiter;
}

}  // namespace vl::api::core
