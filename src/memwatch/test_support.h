// Fakes for recordings under test: fake time for deadlines, a sampler that returns what it is
// told (taking as long on the fake clock as it is told), and a loop starter that only counts.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/clock.h"
#include "memwatch/memwatch.h"

namespace vl::memwatch::testing {

inline Time T0() { return FromUnix(1709287200); /* 2024-03-01T10:00:00Z */ }

// Deadlines on a FakeClock: they end only when Fire() finds them due.
class FakeTimer : public Timer {
 public:
  explicit FakeTimer(FakeClock& clock) : clock_(clock) {}
  std::pair<Context, Context::CancelFunc> WithTimeout(const Context& parent, Duration d) override {
    auto [ctx, cancel] = Context::WithCancel(parent);
    std::lock_guard lock(mu_);
    pending_.push_back({clock_.Now() + d, d, cancel, ctx});
    cv_.notify_all();
    return {ctx, cancel};
  }
  // Ends every deadline that is due on the fake clock.
  void Fire() {
    std::lock_guard lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->at <= clock_.Now()) it->cancel();
      if (it->ctx.Done()) {
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Waits (on visible state, bounded) until `n` deadlines that have not ended are registered.
  bool WaitPending(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      size_t live = 0;
      for (const auto& p : pending_) live += p.ctx.Done() ? 0 : 1;
      return live >= n;
    });
  }
  // Waits (bounded) until a live deadline of length `d` is registered.
  bool WaitPendingFor(Duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& p : pending_) {
        if (!p.ctx.Done() && p.d == d) return true;
      }
      return false;
    });
  }

 private:
  struct entry {
    Time at;
    Duration d;
    Context::CancelFunc cancel;
    Context ctx;
  };
  FakeClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<entry> pending_;
};

// Returns the pushed answers in order (the last one again until another is pushed); each call
// moves the fake clock on by the answer's duration.
class ScriptSampler : public Sampler {
 public:
  struct answer {
    Sample<MemReading> mem;
    Duration took{};
  };
  explicit ScriptSampler(FakeClock* clock) : clock_(clock) {}
  void Push(Sample<MemReading> s, Duration took = {}) {
    std::lock_guard lock(mu_);
    q_.push_back({std::move(s), took});
  }
  void PushHeap(Sample<HeapReading> s, Duration took = {}) {
    std::lock_guard lock(mu_);
    heap_.push_back({std::move(s), took});
  }
  Sample<MemReading> SampleMem(const Context&) override {
    std::lock_guard lock(mu_);
    calls++;
    if (!q_.empty()) {
      last_ = q_.front();
      q_.pop_front();
    }
    if (!last_) return {};
    answer a = *last_;
    if (clock_ != nullptr) clock_->Advance(a.took);
    return a.mem;
  }
  Sample<HeapReading> SampleHeap(const Context&) override {
    std::lock_guard lock(mu_);
    if (heap_.empty()) return {};
    auto a = heap_.front();
    heap_.pop_front();
    if (clock_ != nullptr) clock_->Advance(a.second);
    return a.first;
  }
  int calls = 0;

 private:
  FakeClock* clock_;
  std::mutex mu_;
  std::deque<answer> q_;
  std::optional<answer> last_;
  std::deque<std::pair<Sample<HeapReading>, Duration>> heap_;
};

inline MemReading Reading(std::string key, double mb, std::string kind = "container") {
  MemReading r;
  r.Meta.Key = key;
  r.Meta.Service = key;
  r.Meta.Kind = std::move(kind);
  r.MB = mb;
  return r;
}

inline SourceStatus OkSource(std::string id = "docker") {
  return SourceStatus{.ID = id, .Kind = id, .OK = true};
}

// A recording on fake time whose loop never runs: ticks come from SampleNow.
struct Rig {
  FakeClock clock{T0()};
  std::shared_ptr<FakeTimer> timer = std::make_shared<FakeTimer>(clock);
  std::shared_ptr<ScriptSampler> sampler = std::make_shared<ScriptSampler>(&clock);
  int loops = 0;
  std::vector<Marker> hooked;

  std::shared_ptr<Session> Make(Config cfg = {}) {
    if (!cfg.OnMarker) cfg.OnMarker = [this](const Marker& m) { hooked.push_back(m); };
    return Session::New(
        "mw1", sampler, [this] { return clock.Now(); }, std::move(cfg),
        Runtime{.timer = timer, .spawn_loop = [this](std::function<void()>) { loops++; }});
  }
  static Holder Viewer(std::string id = "ann:tab1") {
    return Holder{.Kind = "viewer", .ID = std::move(id), .User = "ann"};
  }
  int64_t NowMs() const { return UnixMillis(clock.Now()); }
};

}  // namespace vl::memwatch::testing
