// Cancellation and deadlines that travel with a piece of work, the way a request's context does.
//
// A Context is a cheap handle to shared state. Cancelling a context cancels every context
// derived from it; a deadline cancels it when it passes. Background() is never cancelled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/duration.h"
#include "base/error.h"

namespace vl {

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // The root context: never cancelled, no deadline.
  static Context Background();

  // A child that is cancelled with its parent or when `cancel()` is called on the returned
  // handle (see CancelFunc below).
  class CancelFunc;
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child cancelled with its parent, by its handle, or when `d` has passed.
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);

  // True once cancelled or past the deadline.
  bool Done() const;
  // Why it is done: "context canceled" or "context deadline exceeded"; empty while live.
  std::optional<Error> Err() const;
  std::optional<SteadyTime> Deadline() const;
  // Time left before the deadline (nullopt without one; zero or less when passed).
  std::optional<Duration> Remaining() const;
  // A stop token that is requested when the context is done.
  std::stop_token Token() const;

  // What the work done under a context may reach of the panel's own machine. A request's
  // context carries its caller's reach once the gate knows the caller; work that no caller stands
  // behind says so explicitly with SystemReach(). A context whose reach was never set may not
  // reach this machine, so a connection that forgot to carry one fails closed. Children keep
  // their parent's reach.
  //
  // `parent` (the same cancellation and deadline) for work that reaches this machine exactly
  // when `this_machine` holds. `parent` keeps its own reach.
  static Context WithReach(const Context& parent, bool this_machine);
  // The panel's own work with no caller behind it: never cancelled, reaches this machine. For
  // work that follows a document saved with the reach of this machine, or an address of the
  // panel's own; never for work done for a caller.
  static Context SystemReach();
  // Whether the work may connect to, or open files of, this machine: false unless a reach that
  // includes it was set on this context or an ancestor.
  bool ReachesThisMachine() const;
  // Whether a reach was set at all (Background() and its children carry none).
  bool HasReach() const;

  // Waits until the context is done or `d` has passed; returns true when done.
  bool WaitFor(Duration d) const;
  // Waits on `cv` (locked through `lock`) until `pred()` holds or the context is done; returns
  // pred().
  template <class Pred>
  bool Wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Pred pred) const {
    return cv.wait(lock, Token(), pred);
  }

  // Errors callers compare against with Is().
  static const Error& Canceled();
  static const Error& DeadlineExceeded();

  struct State;

 private:
  Context(std::shared_ptr<State> s, int8_t reach) : state_(std::move(s)), reach_(reach) {}
  std::shared_ptr<State> state_;
  // -1: never set (refuses this machine); 0: elsewhere only; 1: this machine too. Held by the
  // handle, not the shared state: a reach changes what work may dial, not when it ends, so
  // setting one (the gate does on every request) shares its parent's cancellation instead of
  // registering a child on it.
  int8_t reach_ = -1;
};

class Context::CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<Context::State> s) : state_(std::move(s)) {}
  void operator()() const;

 private:
  std::shared_ptr<Context::State> state_;
};

}  // namespace vl
