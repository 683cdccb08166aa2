// Virtual users and the three drivers. Users are coroutines spread over the run's io threads;
// the drivers run in the run task and wait for them.
#include <fmt/format.h>

#include <boost/asio.hpp>
#include <charconv>
#include <cmath>
#include <future>

#include "loadgen/engine_internal.h"

namespace vl::loadgen {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---- Samples queue --------------------------------------------------------------------------

bool SampleQueue::tryPushAll(samplePack& batch, bool force) {
  if (batch.empty()) return true;
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (closed_ || (!force && q_.size() >= cap_)) return false;
    size_t before = q_.size();
    if (q_.empty()) {
      // The two trade their storage.
      std::swap(q_.list, batch.list);
      std::swap(q_.jtl, batch.jtl);
    } else {
      q_.list.insert(q_.list.end(), std::make_move_iterator(batch.list.begin()),
                     std::make_move_iterator(batch.list.end()));
      q_.jtl += batch.jtl;
    }
    batch.clear();
    // The writer naps while samples gather; it is woken when it sleeps on an empty queue, or
    // when enough are ready.
    wake = sleeping_ || (before < wake_ && q_.size() >= wake_);
    if (sleeping_) sleeping_ = false;
  }
  if (wake) cv_.notify_one();
  return true;
}

bool SampleQueue::popAll(samplePack& out) {
  out.clear();
  std::unique_lock lock(mu_);
  if (!closed_ && q_.empty()) {
    sleeping_ = true;
    cv_.wait(lock, [&] { return closed_ || !q_.empty(); });
    sleeping_ = false;
  }
  if (!closed_ && q_.size() < wake_)
    cv_.wait_for(lock, kQueueNap, [&] { return closed_ || q_.size() >= wake_; });
  if (q_.empty()) return false;
  std::swap(out.list, q_.list);
  std::swap(out.jtl, q_.jtl);
  return true;
}

void SampleQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// ---- Batches ------------------------------------------------------------------------------

sampleBatch::sampleBatch(SampleQueue& q, asio::any_io_executor ex) : q_(q) {
  samples_.list.reserve(kBatch);
  timer_.emplace(std::move(ex));
}

void sampleBatch::add(Sample&& s) {
  samples_.add(std::move(s));
  if (!armed_) arm();
}

void sampleBatch::arm() {
  armed_ = true;
  timer_->expires_after(kBatchWait);
  timer_->async_wait([this](boost::system::error_code ec) {
    if (ec || finished_) return;
    armed_ = false;
    // A full queue keeps the batch for the next try (the users wait for it meanwhile).
    if (!push()) arm();
  });
}

void sampleBatch::finish() {
  finished_ = true;
  timer_.reset();
  q_.tryPushAll(samples_, true);
}

sampleBatches::sampleBatches(SampleQueue& q, async::IoThreads& io) : io_(io) {
  for (size_t k = 0; k < io.size(); ++k)
    b_.push_back(std::make_unique<sampleBatch>(q, io.at(k).get_executor()));
}

void sampleBatches::finish() {
  for (size_t k = 0; k < b_.size(); ++k) {
    std::promise<void> done;
    asio::post(io_.at(k), [&] {
      b_[k]->finish();
      done.set_value();
    });
    done.get_future().wait();
  }
}

// ---- Rate limiter ---------------------------------------------------------------------------

rateLimiter::rateLimiter(double rps, SteadyTime start) : start_(start) {
  if (rps > 0) {
    double ns = 1e9 / rps;
    int64_t p = ns >= 9e18 ? int64_t(9e18) : static_cast<int64_t>(ns);
    period_ = Duration(std::max<int64_t>(p, 1000));
  }
}

SteadyTime rateLimiter::reserve(SteadyTime now) {
  std::lock_guard lock(mu_);
  int64_t passed = now <= start_ ? 0 : (now - start_) / period_;
  if (passed > last_) {
    // A tick went by with nobody waiting: it is kept for this one request.
    last_ = passed;
    return now;
  }
  ++last_;
  return start_ + last_ * period_;
}

asio::awaitable<bool> rateLimiter::wait(async::Stopper* stop) {
  if (!limited()) co_return !(stop && stop->Done());
  auto now = [&] { return stop ? stop->now() : std::chrono::steady_clock::now(); };
  auto at = reserve(now());
  if (at <= now()) co_return !(stop && stop->Done());
  co_return co_await async::SleepUntil(stop, at);
}

// ---- Hand-over of arrivals ------------------------------------------------------------------

asio::awaitable<bool> handOver::take(async::Stopper* stop) {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter>(ex);
  {
    std::lock_guard lock(mu_);
    waiting_.push_back(w);
  }
  uint64_t hook = stop->Add(ex, [w] { w->timer.expires_at(SteadyTime::min()); });
  if (hook != 0) {
    boost::system::error_code ec;
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    stop->Remove(hook);
  }
  std::lock_guard lock(mu_);
  std::erase(waiting_, w);
  co_return w->got;
}

size_t handOver::waiting() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

bool handOver::offer() {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) return false;
    w = std::move(waiting_.back());
    waiting_.pop_back();
    w->got = true;
  }
  // An expiry in the past also wakes a wait that has not begun yet.
  asio::post(w->timer.get_executor(), [w] { w->timer.expires_at(SteadyTime::min()); });
  return true;
}

// ---- Users ----------------------------------------------------------------------------------

// The live figures count alongside their counters: storing a value read from the counter could
// put an older value over a newer one that another user stored meanwhile.
void setActive(Run& r, shared& sh, int64_t change) {
  sh.active.fetch_add(change);
  r.st->liveUsrs.fetch_add(change, std::memory_order_relaxed);
}

int64_t thinkTime(const Step& st) {
  if (st.ThinkTimeMs >= st.ThinkTimeMaxMs) return st.ThinkTimeMs;
  return ProcessRand().Int64Range(st.ThinkTimeMs, st.ThinkTimeMaxMs);
}

namespace {

void loadRow(const DataSet& d, int64_t user, Vars& vars) {
  if (!d.compiled || d.compiled->rows.empty()) return;
  const auto& row = d.pick(user, ProcessRand());
  for (size_t i = 0; i < d.compiled->columns.size() && i < row.size(); ++i)
    vars[d.compiled->columns[i]] = row[i];
}

}  // namespace

std::unique_ptr<vuser> newUser(Run& r, shared& sh, int64_t number, size_t slot) {
  auto u = std::make_unique<vuser>();
  u->r = &r;
  u->sh = &sh;
  u->num = number;
  u->slot = slot;
  u->thread = fmt::format("{} 1-{}", r.Suite.Name, number);
  u->vars = r.Suite.Variables;
  u->vars["__user"] = std::to_string(number);
  if (r.Suite.Cookies != "off") u->jar = std::make_unique<UserJar>(r.st->clock);
  for (const auto& d : r.Suite.Data)
    if (d.Mode == "perUser") loadRow(d, number, u->vars);
  return u;
}

asio::awaitable<bool> iterate(vuser& u, int64_t untilLoop) {
  auto& sh = *u.sh;
  auto& s = u.r->Suite;
  auto& counts = u.r->st->counts[u.slot % u.r->st->ioThreads];
  while (u.loop < untilLoop) {
    if (sh.stop->Done()) co_return false;
    {
      // The map's node stays put: the value is rewritten in place, without a look-up.
      if (!u.loopVar) u.loopVar = &u.vars["__loop"];
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, u.loop + 1);
      u.loopVar->assign(buf, res.ptr);
    }
    if (u.loop > 0 && s.Cookies == "loop" && u.jar) u.jar->Clear();
    u.loop += 1;
    for (const auto& d : s.Data)
      if (d.Mode != "perUser") loadRow(d, u.num, u.vars);
    const std::vector<Step>* steps = &s.Steps;
    const std::vector<std::optional<fixedStep>>* fixed = sh.fixed.empty() ? nullptr : &sh.fixed[0];
    if (!s.Scenarios.empty()) {
      size_t k = pickScenario(s, ProcessRand());
      steps = &s.Scenarios[k].Steps;
      fixed = k + 1 < sh.fixed.size() ? &sh.fixed[k + 1] : nullptr;
      u.vars["__scenario"] = s.Scenarios[k].Name;
      if (k < sh.scenarioCount) sh.scenarios[k].fetch_add(1);
    }
    counts.iterations.fetch_add(1, std::memory_order_relaxed);
    StepEnv env{sh.client,      sh.stop, u.jar.get(),
                u.r->st->clock, &u.lane, u.r->st->opts.ReachesThisMachine};
    auto& out = sh.out->at(u.slot);
    for (size_t i = 0; i < steps->size(); ++i) {
      const Step& st = (*steps)[i];
      const fixedStep* fx = fixed && i < fixed->size() && (*fixed)[i] ? &*(*fixed)[i] : nullptr;
      // The first step follows the check of the iteration's start.
      if (i > 0 && sh.stop->Done()) co_return false;
      // Without a ceiling there is nothing to wait for (and no coroutine to start).
      if (sh.limiter->limited() && !co_await sh.limiter->wait(sh.stop)) co_return false;
      // The step's call lives in this frame: a step starts no coroutine of its own.
      stepCall c;
      if (prepareStep(s, env, st, u.vars, u.thread, sh.active.load(std::memory_order_relaxed), c,
                      fx)) {
        auto t0 = c.sent();
        auto res = co_await sh.client->Do(std::move(c.req), c.call);
        auto t1 = std::chrono::steady_clock::now();
        finishStep(st, env, u.vars, c, res, t0, t1);
      }
      if (sh.stop->Done()) co_return false;  // cut off by the end of the load: not counted
      counts.done.fetch_add(1, std::memory_order_relaxed);
      if (!c.sm.Success) counts.failed.fetch_add(1, std::memory_order_relaxed);
      // The sample is counted and in its thread's batch: the end of the run hands it over
      // whatever happens next. A full queue is back-pressure, not pacing: this wait is on the
      // steady clock.
      out.add(std::move(c.sm));
      while (out.full() && !out.push()) {
        if (sh.stop->Done() || !co_await async::SteadyTimeline().sleepUntil(
                                   sh.stop, std::chrono::steady_clock::now() + 1ms))
          co_return false;
      }
      int64_t think = thinkTime(st);
      if (think > 0 && !co_await async::SleepFor(sh.stop, std::chrono::milliseconds(think)))
        co_return false;
    }
  }
  co_return true;
}

namespace {

// Counts the users still running; the driver waits for zero.
class waitGroup {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++n_;
  }
  void done() {
    std::lock_guard lock(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;
};

// User n runs on io thread n mod the threads (its slot).
size_t slotOf(const shared& sh, int64_t n) { return static_cast<size_t>(n) % sh.io->size(); }

template <class F>
void spawnUsers(shared& sh, int64_t users, F make) {
  waitGroup wg;
  for (int64_t n = 1; n <= users; ++n) {
    wg.add();
    asio::co_spawn(sh.io->at(slotOf(sh, n)), make(n), [&wg](std::exception_ptr) { wg.done(); });
  }
  wg.wait();
}

double secondsSince(const shared& sh, SteadyTime start) {
  return std::chrono::duration<double>(sh.stop->now() - start).count();
}

}  // namespace

void driveClassic(Run& r, shared& sh, SteadyTime start) {
  const auto& l = r.Suite.Load;
  Duration d{0};
  if (l.RampUpSec > 0 && l.Users > 1) d = Duration(l.RampUpSec * int64_t(1000000000) / l.Users);
  spawnUsers(sh, l.Users, [&](int64_t n) -> asio::awaitable<void> {
    if (d.count() > 0 && n > 1) {
      if (!co_await async::SleepUntil(sh.stop, start + (n - 1) * d)) co_return;
    }
    setActive(r, sh, +1);
    auto u = newUser(r, sh, n, slotOf(sh, n));
    // One coroutine for all of the user's loops.
    co_await iterate(*u, l.DurationSec > 0 ? std::numeric_limits<int64_t>::max() : l.Loops);
    setActive(r, sh, -1);
  });
}

void driveStages(Run& r, shared& sh, SteadyTime start) {
  const auto& l = r.Suite.Load;
  r.st->line("Load profile: " + Describe(l));
  spawnUsers(sh, l.Users, [&](int64_t n) -> asio::awaitable<void> {
    bool active = false;
    std::unique_ptr<vuser> u;
    while (!sh.stop->Done()) {
      auto level = static_cast<int64_t>(std::floor(levelAt(l, secondsSince(sh, start)) + 1e-9));
      bool should = n <= level;
      if (should != active) {
        setActive(r, sh, should ? +1 : -1);
        active = should;
      }
      if (active) {
        if (!u) u = newUser(r, sh, n, slotOf(sh, n));
        if (!co_await iterate(*u, u->loop + 1)) break;
      } else if (!co_await async::SleepFor(sh.stop, 100ms)) {
        break;
      }
    }
    if (active) setActive(r, sh, -1);
  });
}

namespace {

// Parameters, not captures: the frame keeps them while the coroutine runs.
asio::awaitable<void> poolUser(Run& r, shared& sh, handOver& ho, int64_t n) {
  std::unique_ptr<vuser> u;
  while (co_await ho.take(sh.stop)) {
    if (!u) u = newUser(r, sh, n, slotOf(sh, n));
    setActive(r, sh, +1);
    bool more = co_await iterate(*u, u->loop + 1);
    setActive(r, sh, -1);
    if (!more) break;
  }
}

}  // namespace

namespace {

// The arrival loop: issues the iterations the profile makes due, each to a free pool user or
// dropped, and wakes as often as the current rate needs.
asio::awaitable<void> arrivals(Run& r, shared& sh, handOver& ho, SteadyTime start) {
  const auto& l = r.Suite.Load;
  int64_t issued = 0;
  bool warned = false;
  while (true) {
    double t = secondsSince(sh, start);
    if (t >= static_cast<double>(l.DurationSec) || sh.stop->Done()) break;
    auto due = static_cast<int64_t>(std::floor(arrivalsBy(l, t) + 1e-9));
    while (issued < due) {
      if (!ho.offer()) {
        sh.dropped.fetch_add(1);
        if (!warned) {
          warned = true;
          r.st->line(fmt::format(
              "WARN iterations are being dropped at {}: all {} users are busy. Raise users, or "
              "the target cannot keep up with this rate.",
              fmtHMS(sh.stop->now() - start), l.Users));
        }
      }
      ++issued;
    }
    double rate = levelAt(l, t);
    Duration sleep = 50ms;
    if (rate > 0) {
      sleep = Duration(static_cast<int64_t>(1e9 / rate));
      sleep = std::clamp<Duration>(sleep, 1ms, 50ms);
    }
    if (!co_await async::SleepFor(sh.stop, sleep)) break;
  }
}

}  // namespace

void driveOpen(Run& r, shared& sh, SteadyTime start) {
  const auto& l = r.Suite.Load;
  r.st->line("Load profile: " + Describe(l));
  handOver ho;
  {
    std::lock_guard lock(r.st->colMu);  // readers of the shared record hold it
    sh.arrivals = &ho;
  }
  waitGroup wg;
  for (int64_t n = 1; n <= l.Users; ++n) {
    wg.add();
    asio::co_spawn(sh.io->at(slotOf(sh, n)), poolUser(r, sh, ho, n),
                   [&wg](std::exception_ptr) { wg.done(); });
  }
  // The arrival loop stays in the run task, on a loop of its own.
  asio::io_context loop(1);
  asio::co_spawn(loop, arrivals(r, sh, ho, start), asio::detached);
  loop.run();
  // The pool users still waiting end with the load.
  sh.stop->Stop();
  wg.wait();
  std::lock_guard lock(r.st->colMu);
  sh.arrivals = nullptr;
}

}  // namespace vl::loadgen
