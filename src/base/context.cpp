#include "base/context.h"

#include <map>
#include <thread>
#include <vector>

namespace vl {

struct Context::State {
  // Cancels the child when its parent is cancelled, for the parent's reason.
  struct OnParent {
    std::weak_ptr<State> child;
    void operator()() const;
  };

  std::stop_source source;
  std::mutex mu;
  // Canceled() or DeadlineExceeded(), which live as long as the process: a cancel copies no
  // error (every request's context is cancelled when its handler returns).
  const Error* err = nullptr;
  std::optional<SteadyTime> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's source alive for the callback
  std::optional<std::stop_callback<OnParent>> on_parent;

  // `why` is Canceled() or DeadlineExceeded().
  void Cancel(const Error& why) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = &why;
    }
    source.request_stop();
  }
};

void Context::State::OnParent::operator()() const {
  auto c = child.lock();
  if (!c) return;
  const Error* why = &Context::Canceled();
  if (c->parent) {
    std::lock_guard lock(c->parent->mu);
    if (c->parent->err) why = c->parent->err;
  }
  c->Cancel(*why);
}

namespace {

// One thread cancels contexts whose deadline passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }

  void Add(Context::SteadyTime when, std::weak_ptr<Context::State> s) {
    std::lock_guard lock(mu_);
    queue_.emplace(when, std::move(s));
    cv_.notify_one();
  }

 private:
  // Detached: the timer lives for the process (it is never destroyed), and contexts may be made
  // and cancelled until the very end, static destructors included.
  DeadlineTimer() : thread_([this] { Run(); }) { thread_.detach(); }

  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (std::chrono::steady_clock::now() < it->first) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto s = it->second.lock();
      queue_.erase(it);
      if (s) {
        lock.unlock();
        s->Cancel(Context::DeadlineExceeded());
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::SteadyTime, std::weak_ptr<Context::State>> queue_;
  std::thread thread_;
};

}  // namespace

// The sentinels and the root are never destroyed: objects torn down at exit (a global holding
// a service whose jobs are cancelled as it closes) may still reach them.
const Error& Context::Canceled() {
  static const Error& e = *new Error(Error::Sentinel("context canceled"));
  return e;
}

const Error& Context::DeadlineExceeded() {
  static const Error& e = *new Error(Error::Sentinel("context deadline exceeded"));
  return e;
}

Context Context::Background() {
  static const std::shared_ptr<State>& root =
      *new std::shared_ptr<State>(std::make_shared<State>());
  return Context(root, -1);
}

static std::shared_ptr<Context::State> Child(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  if (parent) {
    {
      std::lock_guard lock(parent->mu);
      s->deadline = parent->deadline;
    }
    s->on_parent.emplace(parent->source.get_token(), Context::State::OnParent{s});
  }
  return s;
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = Child(parent.state_);
  return {Context(s, parent.reach_), CancelFunc(s)};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent,
                                                              SteadyTime deadline) {
  auto s = Child(parent.state_);
  {
    std::lock_guard lock(s->mu);
    if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    s->Cancel(DeadlineExceeded());
  } else {
    DeadlineTimer::Get().Add(deadline, s);
  }
  return {Context(s, parent.reach_), CancelFunc(s)};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent,
                      std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

Context Context::WithReach(const Context& parent, bool this_machine) {
  return Context(parent.state_, this_machine ? 1 : 0);
}

Context Context::SystemReach() {
  Context root = Background();
  root.reach_ = 1;
  return root;
}

bool Context::ReachesThisMachine() const { return reach_ == 1; }

bool Context::HasReach() const { return reach_ >= 0; }

void Context::CancelFunc::operator()() const {
  if (state_) state_->Cancel(Context::Canceled());
}

bool Context::Done() const { return state_->source.stop_requested(); }

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  if (!state_->err) return std::nullopt;
  return *state_->err;
}

std::optional<Context::SteadyTime> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<Duration>(*d - std::chrono::steady_clock::now());
}

std::stop_token Context::Token() const { return state_->source.get_token(); }

bool Context::WaitFor(Duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return cv.wait_for(lock, Token(), d, [] { return false; }) || Done();
}

}  // namespace vl
