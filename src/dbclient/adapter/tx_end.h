// How long the statement that ends a transaction may wait.
#pragma once

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/context.h"
#include "base/duration.h"

namespace vl::dbclient::adapter {

// COMMIT and ROLLBACK (the rollback of a transaction dropped unfinished too) run under a context
// of their own, so that a call cancelled half-way still ends its transaction; but that context
// is bounded like a query: by the time-out the call that began the transaction had left when it
// began (at least a second; 30 s when it had none), so that a stalled server never holds the
// session's lock for good.
class TxEndBound {
 public:
  TxEndBound() = default;
  explicit TxEndBound(const vl::Context& begun) {
    if (auto at = begun.Deadline()) {
      auto left = std::chrono::duration_cast<Duration>(*at - std::chrono::steady_clock::now());
      limit_ = std::max<Duration>(left, std::chrono::seconds(1));
    }
  }
  // A fresh context that ends after the bound.
  std::pair<vl::Context, vl::Context::CancelFunc> Start() const {
    return vl::Context::WithTimeout(vl::Context::Background(), limit_);
  }
  Duration limit() const { return limit_; }

 private:
  Duration limit_ = std::chrono::seconds(30);
};

}  // namespace vl::dbclient::adapter
