/*
 * Records memory and heap samples for one session while somebody holds it, and serves them as
 * incremental batches, summaries and exports. The first Hold starts a loop; that loop calls
 * tickMem and tickHeap, which run the sampler in a task, wait for its result or a time-out, and
 * store the outcome. Losing the last holder, Stop or Fail cancels the loop but keeps the data
 * readable, and a later Hold resumes the same recording. Everything in State is guarded by mu_,
 * and helpers ending in Locked expect the caller to have it. The sampler itself runs without that
 * lock. Each stored change takes a new number from seq, which is what lets Since send a reader
 * only what is new.
 */
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "memwatch/internal.h"

namespace vl::memwatch {

using namespace std::chrono_literals;

namespace {

constexpr Duration kDefaultInterval = 5s;
constexpr Duration kDefaultWindow = 1h;
constexpr int kDefaultSeriesCap = 200;
constexpr int kDefaultMarkerCap = 1000;
constexpr Duration kDefaultRetain = 1h;
constexpr Duration kDefaultViewerTTL = 240s;
constexpr Duration kDefaultHoldCap = 4h;
// Floor for the derived time-out: a 1 s interval would otherwise give the sampler just 3 s.
constexpr Duration kMinMemTimeout = 20s;
constexpr Duration kDefaultJVMTimeout = 30s;
constexpr int64_t kAlertRepeatMs = 60000;
// The steps the effective interval moves along.
constexpr Duration kLadder[] = {1s, 2s, 5s, 10s, 15s, 30s, 60s};

constexpr std::string_view kStopped = "stopped";
constexpr std::string_view kSampling = "sampling";
constexpr std::string_view kResumedLabel = "Recording resumed";
constexpr std::string_view kStoppedLabel = "Recording stopped";

class systemTimer : public Timer {
 public:
  std::pair<Context, Context::CancelFunc> WithTimeout(const Context& parent, Duration d) override {
    return Context::WithTimeout(parent, d);
  }
};

// An unset time becomes 0 rather than whatever the clock's zero point converts to, so 0 means "not
// set" in the status.
int64_t ms(Time t) { return IsZero(t) ? 0 : UnixMillis(t); }
double secs(Duration d) { return std::chrono::duration<double>(d).count(); }

// The first ladder step not below d (d itself above the ladder).
Duration ladderUp(Duration d) {
  // Relies on kLadder being in ascending order: 6 s gives 10 s, and 90 s passes every step and
  // comes back unchanged.
  for (Duration step : kLadder) {
    if (step >= d) return step;
  }
  return d;
}

// The largest ladder step below d, zero when none.
Duration ladderDown(Duration d) {
  // The last smaller step wins, again by ascending order: 10 s gives 5 s, 90 s gives 60 s, and 1 s
  // gives zero.
  Duration out{};
  for (Duration step : kLadder) {
    if (step < d) out = step;
  }
  return out;
}

// Alert memory for one key. lastFired is in milliseconds, with 0 for an alert that has not fired
// yet.
struct thresholdState {
  bool armed = true;
  int64_t lastFired = 0;
};

// The one-result queue between a sampler task and its tick.
template <class R>
struct resultSlot {
  // Shared by pointer between task and tick, so a late result still has somewhere to go after the
  // tick has given up.
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Sample<R>> value;
};

}  // namespace

Timer& SystemTimer() {
  static systemTimer t;
  return t;
}

// The session's whole mutable record. state and running change together, while startedAt, failed,
// skipped and the buffer survive a stop and a resume.
struct Session::State {
  Config cfg;
  std::string state{kStopped};
  std::string stoppedReason;
  std::string err;
  Time startedAt{};
  Time stoppedAt{};
  Time retainUntil{};
  bool running = false;
  Context::CancelFunc cancel;
  // The interval in use, which slow samples raise above cfg.Interval; it never goes below it.
  Duration eff{};
  std::map<std::string, Holder> holders;
  // Number of the latest change. Rows, series and markers carry the value at which they last
  // changed, and a cursor remembers the value its reader has seen.
  uint64_t seq = 0;
  buffer buf;
  markerStore markers;
  std::map<std::string, thresholdState> th;
  std::map<std::string, SourceStatus> sources;
  int64_t lastSampleAt = 0;
  std::vector<MemReading> lastMem;
  int failed = 0;
  int skipped = 0;
  std::string lastErr;

  // cfg is declared before buf and markers and so is built first; both read their limits from it.
  State(Config c, std::string prefix)
      : cfg(std::move(c)),
        buf(std::chrono::duration_cast<std::chrono::milliseconds>(cfg.Window).count(),
            cfg.SeriesCap),
        markers(cfg.MarkerCap, std::move(prefix)) {}

  // Tells whether this value should raise an alert, firing once per crossing. With a limit of 1000
  // it fires at 1005, stays quiet at 960, and is armed again below 950. A missing limit or a NaN
  // value leaves the state untouched.
  bool check(const std::string& key, int64_t t, double value, double limit) {
    if (limit <= 0 || std::isnan(value)) return false;
    thresholdState& s = th[key];
    if (value < 0.95 * limit) {
      s.armed = true;
      return false;
    }
    if (value < limit || !s.armed) return false;
    // A crossing held back here stays armed, so a value still over the limit fires once the 60 s
    // have passed.
    if (s.lastFired != 0 && t - s.lastFired < kAlertRepeatMs) return false;
    s.armed = false;
    s.lastFired = t;
    return true;
  }

  // Merges the reported statuses into the known sources and tells whether any was OK. Sources that
  // are not mentioned keep their previous entry.
  bool noteSources(const std::vector<SourceStatus>& statuses, int64_t end_ms) {
    bool any_ok = false;
    for (SourceStatus st : statuses) {
      if (st.OK) {
        st.LastOKAt = end_ms;
        any_ok = true;
      } else {
        auto it = sources.find(st.ID);
        // A failing source keeps the time of its last success; one never seen OK gets 0.
        st.LastOKAt = it == sources.end() ? 0 : it->second.LastOKAt;
      }
      sources[st.ID] = std::move(st);
    }
    return any_ok;
  }

  // Leaves half the sample's duration as slack: 4 s needs 6 s, which becomes the 10 s step. Going
  // up jumps straight to a fitting step, going down takes one step per sample. At 30 s with 8 s
  // samples (need 12 s) it drops to 15 s and stays, because 10 s would be too short.
  void adapt(Duration took) {
    const Duration need = took * 3 / 2;
    if (eff < need) {
      Duration up = std::max(ladderUp(need), cfg.Interval);
      if (eff < up) eff = up;
    } else if (eff > cfg.Interval) {
      Duration down = std::max(ladderDown(eff), cfg.Interval);
      if (down >= need) eff = down;
    }
  }

  std::vector<SourceStatus> sortedSources() const {
    std::vector<SourceStatus> out;
    for (const auto& [id, s] : sources) out.push_back(s);  // map order is id order
    return out;
  }

  // Follows the configured interval, not the effective one, so backing off does not stretch the
  // time-out as well.
  Duration memTimeout() const {
    if (cfg.MemTimeout > Duration::zero()) return cfg.MemTimeout;
    return std::max(cfg.Interval * 3, kMinMemTimeout);
  }
};

// Replaces unset or non-positive settings with defaults before State is built, because the buffer
// and marker store take their limits only once.
Session::Session(std::string id, std::shared_ptr<Sampler> sampler, std::function<Time()> now,
                 Config cfg, Runtime rt)
    : id_(std::move(id)),
      sampler_(std::move(sampler)),
      now_(now ? std::move(now) : [] { return vl::Now(); }),
      rt_(std::move(rt)),
      mem_busy_(std::make_shared<std::atomic<bool>>(false)),
      heap_busy_(std::make_shared<std::atomic<bool>>(false)) {
  auto orDefault = [](Duration& d, Duration def) {
    if (d <= Duration::zero()) d = def;
  };
  orDefault(cfg.Interval, kDefaultInterval);
  if (cfg.MinInterval > Duration::zero() && cfg.Interval < cfg.MinInterval) {
    cfg.Interval = cfg.MinInterval;
  }
  // Zero means no heap sampling, and a negative value is folded into it.
  if (cfg.JVMInterval < Duration::zero()) cfg.JVMInterval = Duration::zero();
  orDefault(cfg.Window, kDefaultWindow);
  if (cfg.SeriesCap <= 0) cfg.SeriesCap = kDefaultSeriesCap;
  if (cfg.MarkerCap <= 0) cfg.MarkerCap = kDefaultMarkerCap;
  orDefault(cfg.Retain, kDefaultRetain);
  orDefault(cfg.ViewerTTL, kDefaultViewerTTL);
  orDefault(cfg.HoldCap, kDefaultHoldCap);
  // The system timer is a static object, so the pointer gets a deleter that does nothing.
  if (!rt_.timer) rt_.timer = std::shared_ptr<Timer>(&SystemTimer(), [](Timer*) {});
  if (!rt_.tasks) rt_.tasks = std::make_shared<TaskGroup>();
  if (!rt_.spawn_loop) {
    // The loop holds its session and ends with the recording's context.
    rt_.spawn_loop = [tasks = rt_.tasks](std::function<void()> f) {
      (void)tasks->Go([f = std::move(f)](std::stop_token) { f(); });
    };
  }
  const std::string prefix = "m" + base36(static_cast<uint64_t>(UnixMillis(now_()))) + "-";
  st_ = std::make_unique<State>(std::move(cfg), prefix);
  st_->eff = st_->cfg.Interval;
}

// Defined here because destroying State needs its full definition.
Session::~Session() = default;

// The session must be owned by a shared_ptr: Hold and Apply call shared_from_this to keep it alive
// for the loop.
std::shared_ptr<Session> Session::New(std::string id, std::shared_ptr<Sampler> sampler,
                                      std::function<Time()> now, Config cfg, Runtime rt) {
  return std::shared_ptr<Session>(new Session(std::move(id), std::move(sampler), std::move(now),
                                              std::move(cfg), std::move(rt)));
}

// ---- Lifecycle (callers hold mu_) ---------------------------------------------------------------

namespace {

// Takes the new number first, so the marker carries a revision that no earlier cursor has reached.
Marker markLocked(Session::State& st, MarkInput in) {
  st.seq++;
  Marker m = st.markers.add(std::move(in), st.seq);
  // The hook runs with mu_ held, so a slow one delays the other users of the session.
  if (st.cfg.OnMarker) st.cfg.OnMarker(m);
  return m;
}

}  // namespace

#define LOCK std::lock_guard lock_(mu_)

// Adds or renews a holder and starts recording if it was stopped. Returns whether it started and
// whether that was a resume; both are false when it was already running.
std::pair<bool, bool> Session::Hold(Holder h) {
  LOCK;
  State& st = *st_;
  const Time now = now_();
  const std::string key = h.Kind + ":" + h.ID;
  auto it = st.holders.find(key);
  if (it == st.holders.end()) {
    Holder fresh = h;
    fresh.Since = now;
    it = st.holders.emplace(key, std::move(fresh)).first;
  } else if (!h.User.empty()) {
    // A renewal keeps the original Since and replaces the user only when it names one.
    it->second.User = h.User;
  }
  Holder& held = it->second;
  if (held.Kind == "viewer") {
    held.Expires = now + st.cfg.ViewerTTL;
  } else {
    // The cap counts from the first hold, so renewals cannot extend it: held at 10:00 with a 4 h
    // cap, a request for 15:00 gets 14:00. No requested expiry also means the cap.
    const Time cap = held.Since + st.cfg.HoldCap;
    held.Expires = (!IsZero(h.Expires) && h.Expires <= cap) ? h.Expires : cap;
  }
  if (st.running) return {false, false};
  // startedAt is set once and kept over a resume. Cursors contain it, so readers can carry on with
  // theirs after a pause.
  const bool resumed = !IsZero(st.startedAt);
  // Start.
  if (!resumed) st.startedAt = now;
  st.state = kSampling;
  st.stoppedReason.clear();
  st.err.clear();
  st.stoppedAt = Time{};
  st.retainUntil = Time{};
  if (resumed)
    markLocked(
        st,
        MarkInput{.Kind = "session", .Label = std::string(kResumedLabel), .At = UnixMillis(now)});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  st.cancel = cancel;
  st.running = true;
  auto self = shared_from_this();
  const Duration mem_every = st.eff;
  const Duration heap_every = st.cfg.JVMInterval;
  // Called with mu_ held, so spawn_loop has to hand the function to another thread: the loop takes
  // mu_ itself and runs until its context ends.
  rt_.spawn_loop([self, ctx, mem_every, heap_every] { self->loop(ctx, mem_every, heap_every); });
  return {true, resumed};
}

namespace {

void stopLocked(Session::State& st, Time now, std::string_view reason) {
  // A second stop changes nothing, so the first reason and its single marker stand.
  if (!st.running) return;
  st.cancel();
  st.running = false;
  st.state = kStopped;
  st.stoppedReason = std::string(reason);
  st.stoppedAt = now;
  st.retainUntil = now + st.cfg.Retain;
  std::string label(kStoppedLabel);
  if (reason == "idle") {
    label += " (nobody was watching)";
  } else if (reason == "holder-ended") {
    label += " (the run that held it ended)";
  } else if (reason == "error") {
    label += " (the environment could not be read)";
  }
  markLocked(st, MarkInput{.Kind = "session", .Label = label, .At = UnixMillis(now)});
}

}  // namespace

// Keeps a holder alive but never starts a recording; false tells the caller it is stopped. A
// viewer gets a fresh TTL, while another kind added here keeps the Expires it came with.
bool Session::Touch(Holder h) {
  LOCK;
  State& st = *st_;
  if (!st.running) return false;
  const Time now = now_();
  const std::string key = h.Kind + ":" + h.ID;
  auto it = st.holders.find(key);
  if (it == st.holders.end()) {
    h.Since = now;
    it = st.holders.emplace(key, std::move(h)).first;
  }
  if (it->second.Kind == "viewer") it->second.Expires = now + st.cfg.ViewerTTL;
  return true;
}

bool Session::HasHolder(std::string_view kind, std::string_view id) {
  LOCK;
  auto it = st_->holders.find(std::string(kind) + ":" + std::string(id));
  // An expired holder already counts as gone, even if Expire has not removed it yet.
  return it != st_->holders.end() && it->second.Expires > now_();
}

bool Session::Release(std::string_view kind, std::string_view id, std::string_view reason) {
  LOCK;
  State& st = *st_;
  st.holders.erase(std::string(kind) + ":" + std::string(id));
  if (st.holders.empty() && st.running) {
    stopLocked(st, now_(), reason);
    return true;
  }
  return false;
}

// Only moves the expiry, so the holder stays until an Expire call after d. A viewer that returns
// within that time gets its full TTL back.
void Session::ReleaseAfter(std::string_view kind, std::string_view id, Duration d) {
  LOCK;
  auto it = st_->holders.find(std::string(kind) + ":" + std::string(id));
  if (it != st_->holders.end()) it->second.Expires = now_() + d;
}

// Drops the holders that are due and stops the recording if that removed the last one. Returns
// true only when it stopped.
bool Session::Expire() {
  LOCK;
  State& st = *st_;
  const Time now = now_();
  std::string last_kind;
  for (auto it = st.holders.begin(); it != st.holders.end();) {
    if (it->second.Expires > now) {
      ++it;
      continue;
    }
    // The last holder removed, in key order, decides the reason. If "run:1" and "viewer:2" expire
    // together, the viewer comes last and the reason is "idle".
    last_kind = it->second.Kind;
    it = st.holders.erase(it);
  }
  if (!last_kind.empty() && st.holders.empty() && st.running) {
    stopLocked(st, now, last_kind == "viewer" ? "idle" : "holder-ended");
    return true;
  }
  return false;
}

void Session::Stop(std::string_view reason) {
  LOCK;
  st_->holders.clear();
  stopLocked(*st_, now_(), reason);
}

void Session::Fail(std::string_view message) {
  LOCK;
  State& st = *st_;
  st.holders.clear();
  // stopLocked leaves err alone, so the message stays in the status until the next start clears
  // it.
  st.err = std::string(message);
  if (st.running) {
    stopLocked(st, now_(), "error");
  } else {
    st.stoppedReason = "error";
  }
}

bool Session::Running() {
  LOCK;
  return st_->running;
}

Time Session::RetainUntil() {
  LOCK;
  return st_->running ? Time{} : st_->retainUntil;
}

Time Session::StartedAt() {
  LOCK;
  return st_->startedAt;
}

// An interval of zero or less means no change. For jvm_interval only a negative value does,
// because zero turns heap sampling off. The result compares clamped values, so a request raised to
// the current interval reports no change.
std::pair<bool, bool> Session::Apply(Duration interval, Duration jvm_interval) {
  LOCK;
  State& st = *st_;
  bool changed_interval = false;
  bool changed_jvm = false;
  if (interval > Duration::zero()) {
    if (st.cfg.MinInterval > Duration::zero() && interval < st.cfg.MinInterval) {
      interval = st.cfg.MinInterval;
    }
    if (interval != st.cfg.Interval) {
      st.cfg.Interval = interval;
      // Drops any back-off; the next samples find the fitting step again.
      st.eff = interval;
      changed_interval = true;
    }
  }
  if (jvm_interval >= Duration::zero() && jvm_interval != st.cfg.JVMInterval) {
    st.cfg.JVMInterval = jvm_interval;
    changed_jvm = true;
  }
  if ((changed_interval || changed_jvm) && st.running) {
    // The running loop got its intervals as arguments, so a change needs a new loop. running stays
    // true and no marker is added.
    st.cancel();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    st.cancel = cancel;
    auto self = shared_from_this();
    const Duration mem_every = st.eff;
    const Duration heap_every = st.cfg.JVMInterval;
    rt_.spawn_loop([self, ctx, mem_every, heap_every] { self->loop(ctx, mem_every, heap_every); });
  }
  return {changed_interval, changed_jvm};
}

void Session::SetMemAlert(double mb) {
  LOCK;
  // Needs no restart, since the next sample reads the limit afresh. Alerts already fired stay
  // disarmed until a value falls below 95 % of the new limit.
  st_->cfg.MemAlertMB = mb;
}

namespace {

Status statusLocked(const std::string& id, const Session::State& st) {
  Status s;
  s.SessionID = id;
  s.State = st.state;
  s.StoppedReason = st.stoppedReason;
  s.Error = st.err;
  s.StartedAt = ms(st.startedAt);
  s.StoppedAt = ms(st.stoppedAt);
  s.RetainUntil = ms(st.retainUntil);
  s.LastSampleAt = st.lastSampleAt;
  s.WindowSec = std::chrono::duration_cast<std::chrono::seconds>(st.cfg.Window).count();
  s.IntervalSec = secs(st.cfg.Interval);
  s.EffectiveIntervalSec = secs(st.eff);
  s.JVMIntervalSec = secs(st.cfg.JVMInterval);
  s.Truncated = st.buf.truncated();
  s.SeriesCount = static_cast<int>(st.buf.series().size());
  s.SeriesCap = st.cfg.SeriesCap;
  s.Failed = st.failed;
  s.Skipped = st.skipped;
  s.LastError = st.lastErr;
  for (const auto& [key, h] : st.holders) {
    Holder out = h;
    out.ExpiresAt = ms(h.Expires);
    s.Holders.push_back(std::move(out));
  }
  // Groups holders by kind with the earliest expiry first; ties keep the map's key order.
  std::stable_sort(s.Holders.begin(), s.Holders.end(), [](const Holder& a, const Holder& b) {
    if (a.Kind != b.Kind) return a.Kind < b.Kind;
    return a.ExpiresAt < b.ExpiresAt;
  });
  return s;
}

}  // namespace

Status Session::GetStatus() {
  LOCK;
  return statusLocked(id_, *st_);
}

// ---- Markers ------------------------------------------------------------------------------------

Marker Session::Mark(MarkInput in) {
  LOCK;
  if (in.At == 0) in.At = UnixMillis(now_());
  return markLocked(*st_, std::move(in));
}

Result<Marker> Session::Rename(std::string_view id, std::string_view label, std::string_view user,
                               bool operator_role) {
  LOCK;
  State& st = *st_;
  // The store gets seq + 1, but seq moves only on success. A refused rename therefore gives
  // readers nothing new to fetch.
  auto m = st.markers.rename(id, label, user, operator_role, st.seq + 1);
  if (!m) return m;
  st.seq++;
  if (st.cfg.OnMarker) st.cfg.OnMarker(*m);
  return m;
}

bool Session::EndRange(std::string_view ref, int64_t end_ms) {
  LOCK;
  State& st = *st_;
  if (end_ms == 0) end_ms = UnixMillis(now_());
  auto m = st.markers.endRangeMarker(ref, end_ms, st.seq + 1);
  if (!m) return false;
  st.seq++;
  if (st.cfg.OnMarker) st.cfg.OnMarker(*m);
  return true;
}

std::vector<std::string> Session::Remove(const std::function<bool(const Marker&)>& test) {
  LOCK;
  State& st = *st_;
  // Markers removed together share one change number, and an empty match uses none.
  auto ids = st.markers.remove(test, st.seq + 1);
  if (!ids.empty()) st.seq++;
  return ids;
}

std::pair<Marker, bool> Session::MarkerByID(std::string_view id) {
  LOCK;
  for (const auto& m : st_->markers.list()) {
    if (m.ID == id) return {m, true};
  }
  return {Marker{}, false};
}

// ---- Sampling -----------------------------------------------------------------------------------

void Session::loop(Context ctx, Duration mem_every, Duration heap_every) {
  // Samples once before waiting and before the heap ticker starts, so that heap readings can find
  // the series this sample added.
  tickMem(ctx);
  std::optional<std::thread> ticker;
  if (heap_every > Duration::zero()) {
    auto self = shared_from_this();
    ticker.emplace([self, ctx, heap_every] {
      // Each heap tick runs apart so a slow one never delays the next; it holds the session and
      // is bounded by the sample's own time-out.
      auto tick = [&] {
        (void)self->rt_.tasks->Go([self, ctx](std::stop_token) { self->tickHeap(ctx); });
      };
      tick();
      while (true) {
        auto [wait, cancel] = self->rt_.timer->WithTimeout(ctx, heap_every);
        // The year is only an upper bound. The timer's interval or the end of ctx normally
        // finishes the wait.
        wait.WaitFor(std::chrono::hours(24 * 365));
        cancel();
        // wait ends in both cases, so ctx is what tells a cancelled loop from a due tick.
        if (ctx.Done()) return;
        tick();
      }
    });
  }
  Duration next = mem_every;
  while (true) {
    auto [wait, cancel] = rt_.timer->WithTimeout(ctx, next);
    wait.WaitFor(std::chrono::hours(24 * 365));
    cancel();
    if (ctx.Done()) break;
    tickMem(ctx);
    std::lock_guard lock(mu_);
    // Read after the tick, so a change adapt just made applies to the very next wait.
    next = st_->eff;
  }
  // The ticker watches the same ctx and is ending too. Destroying a joinable std::thread would
  // terminate the program.
  if (ticker) ticker->join();
}

// Blocks until the sample is in or timed out. If the loop's own sample is under way, it returns at
// once and counts as skipped.
void Session::SampleNow(const Context& ctx) { tickMem(ctx); }

void Session::tickMem(const Context& loop_ctx) {
  bool expected = false;
  // The exchange lets one tick at a time claim the sampler. The task releases the claim, not the
  // tick, so it can outlast a time-out.
  if (!mem_busy_->compare_exchange_strong(expected, true)) {
    std::lock_guard lock(mu_);
    st_->skipped++;
    return;
  }
  Duration timeout;
  {
    std::lock_guard lock(mu_);
    timeout = st_->memTimeout();
  }
  const Time start = now_();
  // The task captures the slot, flag and sampler but not the session, so it can finish after both
  // tick and session are gone.
  auto slot = std::make_shared<resultSlot<MemReading>>();
  auto [child, cancel] = rt_.timer->WithTimeout(loop_ctx, timeout);
  // A hanging sampler is left to its task at the time-out (its slot and flag are shared), and
  // the busy flag skips later ticks until it returns; shutdown waits for it.
  auto started =
      rt_.tasks->Go([sampler = sampler_, busy = mem_busy_, slot, child](std::stop_token) {
        Sample<MemReading> res = sampler->SampleMem(child);
        {
          std::lock_guard lock(slot->mu);
          slot->value = std::move(res);
        }
        // Cleared before the notify, so a tick woken by it finds the sampler free for the next
        // sample.
        busy->store(false);
        slot->cv.notify_all();
      });
  // No task exists to clear the busy flag, so it is cleared here; otherwise later ticks would be
  // skipped for good.
  if (!started) {
    // The panel is shutting down: no sample starts.
    mem_busy_->store(false);
    cancel();
    return;
  }
  std::optional<Sample<MemReading>> got;
  {
    std::unique_lock lock(slot->mu);
    child.Wait(slot->cv, lock, [&] { return slot->value.has_value(); });
    got = std::move(slot->value);
    // Moving from an optional leaves it engaged, so it has to be emptied explicitly.
    slot->value.reset();
  }
  if (got) {
    const Time end = now_();
    std::lock_guard lock(mu_);
    State& st = *st_;
    // A result that arrives after a stop is discarded, sources and counters included.
    if (st.running) {
      // recordMem
      const Duration took = end - start;
      // Stamps the sample at the middle of its run: one that took 4 s is placed 2000 ms after its
      // start.
      const int64_t t = UnixMillis(start) +
                        std::chrono::duration_cast<std::chrono::milliseconds>(took / 2).count();
      const bool any_ok = st.noteSources(got->statuses, UnixMillis(end));
      if (!got->readings.empty()) {
        // One number covers the whole sample, and alerts raised below take later ones.
        st.seq++;
        st.buf.addMem(st.seq, t, got->readings);
        st.lastSampleAt = t;
        st.lastMem = got->readings;
        st.buf.evict(t);
        const int64_t window_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(st.cfg.Window).count();
        // Markers age by the same window as rows, measured from this sample's time. An idle
        // recording therefore loses nothing.
        st.markers.dropBefore(t - window_ms);
        if (st.cfg.MemAlertMB > 0) {
          for (const auto& r : got->readings) {
            if (r.Meta.Kind == "host") continue;
            // The prefix keeps the memory alert apart from the heap alert of the same key.
            if (!st.check("mem|" + r.Meta.Key, t, r.MB, st.cfg.MemAlertMB)) continue;
            const std::string& name = r.Meta.Service.empty() ? r.Meta.Key : r.Meta.Service;
            markLocked(st, MarkInput{.Kind = "threshold",
                                     .Label = name + " over " + FormatMB(st.cfg.MemAlertMB) + " (" +
                                              FormatMB(r.MB) + ")",
                                     .At = t,
                                     .Series = r.Meta.Key,
                                     .Level = "warn"});
          }
        }
        st.adapt(took);
      } else {
        // An OK source with no readings is a quiet success. Otherwise the first reported error
        // replaces the general message.
        if (!any_ok) {
          st.failed++;
          st.lastErr = "no reading came back";
          for (const auto& s : got->statuses) {
            if (!s.OK && !s.Error.empty()) {
              st.lastErr = s.Error;
              break;
            }
          }
        }
        st.adapt(took);
      }
    }
  } else if (!loop_ctx.Done()) {
    std::lock_guard lock(mu_);
    State& st = *st_;
    // Reached only when the time-out itself ended the wait; a sample cut off by a stop or an
    // interval change is no failure.
    st.failed++;
    st.lastErr = "the environment did not answer within " +
                 FormatDuration(std::chrono::round<std::chrono::seconds>(timeout));
    // 20 s moves up to the 30 s step, while a 90 s time-out is beyond the ladder and is used as it
    // is.
    Duration back = timeout > 60s ? timeout : ladderUp(timeout);
    back = std::max(back, st.cfg.Interval);
    // Only ever raises the interval; later quick samples bring it down again through adapt.
    if (st.eff < back) st.eff = back;
  }
  cancel();
}

// Uses the same claim, slot and time-out as tickMem, but a busy sampler or a time-out passes
// without being counted, and the effective interval is left alone.
void Session::tickHeap(const Context& loop_ctx) {
  bool expected = false;
  if (!heap_busy_->compare_exchange_strong(expected, true)) return;
  Duration timeout;
  {
    std::lock_guard lock(mu_);
    timeout = st_->cfg.JVMTimeout > Duration::zero() ? st_->cfg.JVMTimeout : kDefaultJVMTimeout;
  }
  const Time start = now_();
  auto slot = std::make_shared<resultSlot<HeapReading>>();
  auto [child, cancel] = rt_.timer->WithTimeout(loop_ctx, timeout);
  // Left to its task at the time-out, as the memory sample above.
  auto started =
      rt_.tasks->Go([sampler = sampler_, busy = heap_busy_, slot, child](std::stop_token) {
        Sample<HeapReading> res = sampler->SampleHeap(child);
        {
          std::lock_guard lock(slot->mu);
          slot->value = std::move(res);
        }
        busy->store(false);
        slot->cv.notify_all();
      });
  if (!started) {
    heap_busy_->store(false);
    cancel();
    return;
  }
  std::optional<Sample<HeapReading>> got;
  {
    std::unique_lock lock(slot->mu);
    child.Wait(slot->cv, lock, [&] { return slot->value.has_value(); });
    got = std::move(slot->value);
  }
  if (got) {
    const Time end = now_();
    std::lock_guard lock(mu_);
    State& st = *st_;
    if (st.running) {
      st.noteSources(got->statuses, UnixMillis(end));
      if (!got->readings.empty()) {
        const int64_t t = (UnixMillis(start) + UnixMillis(end)) / 2;
        // Returns false when no reading belongs to a known series. Then no row is stored, seq
        // stays put and no alert is checked.
        if (st.buf.addHeap(st.seq + 1, t, got->readings)) {
          st.seq++;
          for (const auto& r : got->readings) {
            if (r.MaxMB <= 0) continue;
            // With a maximum of 1000 MB this fires at 900 and is armed again below 855, which is
            // 95 % of 900.
            if (!st.check("heap|" + r.Key, t, r.UsedMB, 0.9 * r.MaxMB)) continue;
            std::string name = r.Key;
            // A heap reading carries just a key, so the display name comes from the memory series,
            // with the key as fallback.
            if (const seriesState* s = st.buf.find(r.Key)) {
              name = s->meta.Service.empty() ? s->meta.Key : s->meta.Service;
            }
            markLocked(st, MarkInput{.Kind = "threshold",
                                     .Label = name + " heap over 90% of max (" +
                                              FormatMB(r.UsedMB) + " of " + FormatMB(r.MaxMB) + ")",
                                     .At = t,
                                     .Series = r.Key,
                                     .Level = "warn"});
          }
        }
      }
    }
  }
  cancel();
}

// Returns nothing when stopped or when the last sample is too old. Age counts from the sample's
// midpoint, and an age of exactly max_age still passes.
std::pair<std::vector<MemReading>, int64_t> Session::LastMem(Duration max_age) {
  LOCK;
  State& st = *st_;
  if (!st.running || st.lastMem.empty()) return {{}, 0};
  const int64_t age = UnixMillis(now_()) - st.lastSampleAt;
  if (age > std::chrono::duration_cast<std::chrono::milliseconds>(max_age).count()) return {{}, 0};
  return {st.lastMem, st.lastSampleAt};
}

// ---- Reads --------------------------------------------------------------------------------------

std::string base36(uint64_t v) {
  // The loop below would give an empty string for zero. As an example, 71 = 1 x 36 + 35 becomes
  // "1z".
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  }
  return s;
}

namespace {

// Accepts both letter cases; empty input, any other character or a number too large for 64 bits
// gives nullopt.
std::optional<uint64_t> parseBase36(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Tests before multiplying, because unsigned overflow would wrap silently to a small number
    // that looks valid.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / 36) return std::nullopt;
    v = v * 36 + static_cast<uint64_t>(d);
  }
  return v;
}

std::string cursorLocked(const std::string& id, const Session::State& st) {
  // Builds id, start time and change number joined by dots, so a reader at change 71 holds a
  // cursor ending in ".1z".
  return id + "." + base36(static_cast<uint64_t>(ms(st.startedAt))) + "." + base36(st.seq);
}

// Returns the change number, or nullopt for a cursor from another session, another start time or
// beyond seq. The id must not contain a dot, as exactly three parts are expected.
std::optional<uint64_t> parseCursor(std::string_view text, const std::string& id,
                                    const Session::State& st) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3 || parts[0] != id) return std::nullopt;
  if (parts[1] != base36(static_cast<uint64_t>(ms(st.startedAt)))) return std::nullopt;
  auto n = parseBase36(parts[2]);
  if (!n || *n > st.seq) return std::nullopt;
  return n;
}

// Fills an open range: from the oldest row (or the start), to now or the newest row.
void rangeLocked(const Session::State& st, int64_t now_ms, int64_t& from, int64_t& to,
                 int64_t& baseline) {
  const auto& rows = st.buf.mem();
  if (from < 1) from = rows.empty() ? ms(st.startedAt) : rows.front().t;
  if (to < 1) {
    to = now_ms;
    // A stopped recording ends at its newest row, so the time since the stop is not part of the
    // range. A running one ends at now, or at a newest row that is not older.
    if (!rows.empty() && (!st.running || rows.back().t >= now_ms)) to = rows.back().t;
  }
  if (baseline < 1) baseline = std::max(ms(st.startedAt), from);
}

int64_t effMs(const Session::State& st) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(st.eff).count();
}

}  // namespace

// Returns only the changes after a usable cursor, or else the full state with reset set. budget
// affects just the full answer, where it limits the points.
Batch Session::Since(std::string_view cursor, int budget) {
  LOCK;
  State& st = *st_;
  Batch b;
  b.status = statusLocked(id_, st);
  b.sources = st.sortedSources();
  auto n = parseCursor(cursor, id_, st);
  // A cursor below the tombstone floor also gets the full answer instead of a difference.
  if (n && *n >= st.markers.tombFloor()) {
    b.points = st.buf.points(st.buf.memSince(*n), st.buf.heapSince(*n));
    for (const auto& s : st.buf.series()) {
      if (s.rev > *n) b.series.push_back(infoOf(s));
    }
    for (const auto& m : st.markers.list()) {
      if (m.Rev > *n) b.markers.push_back(m);
    }
    for (const auto& t : st.markers.tombs()) {
      if (t.rev > *n) b.removed.push_back(t.id);
    }
  } else {
    b.reset = true;
    for (const auto& t : st.markers.tombs()) b.removed.push_back(t.id);
    const int nseries = static_cast<int>(st.buf.series().size());
    auto [mem, width] = decimateMem(st.buf.mem(), nseries, budget);
    auto heap = decimateHeap(st.buf.heap(), nseries, budget);
    // A positive width means rows were merged into buckets. It is in milliseconds, so 2500 is
    // reported as 2.5 s.
    if (width > 0) {
      b.status.Decimated = true;
      b.status.BucketSec = round1(static_cast<double>(width) / 1000);
    }
    b.points = st.buf.points(mem, heap);
    for (const auto& s : st.buf.series()) b.series.push_back(infoOf(s));
    b.markers = st.markers.list();
  }
  // Made under the same lock as the data, so no change can fall between this batch and the next.
  b.cursor = cursorLocked(id_, st);
  return b;
}

memwatch::Summary Session::GetSummary(int64_t from, int64_t to, int64_t baseline, int top) {
  LOCK;
  State& st = *st_;
  rangeLocked(st, UnixMillis(now_()), from, to, baseline);
  return summarize(st.buf, st.markers.list(), from, to, baseline, effMs(st), top);
}

std::pair<std::vector<SeriesPoints>, memwatch::Summary> Session::Window(int64_t from, int64_t to) {
  LOCK;
  State& st = *st_;
  // Copied before the range is filled in, so an open start also leaves the baseline for
  // rangeLocked to choose.
  int64_t baseline = from;
  rangeLocked(st, UnixMillis(now_()), from, to, baseline);
  auto mem = st.buf.memWindow(from, to);
  auto heap = st.buf.heapWindow(from, to);
  std::vector<SeriesPoints> out;
  for (const auto& s : st.buf.series()) {
    SeriesPoints sp;
    sp.Meta = infoOf(s);
    for (const auto& r : mem) {
      if (float v = slotOf(r.mem, s.idx); present(v)) sp.Mem.push_back({r.t, round1(v)});
    }
    for (const auto& r : heap) {
      if (float v = slotOf(r.used, s.idx); present(v)) sp.Heap.push_back({r.t, round1(v)});
    }
    // Series without a value in the window are left out.
    if (!sp.Mem.empty() || !sp.Heap.empty()) out.push_back(std::move(sp));
  }
  return {std::move(out), summarize(st.buf, st.markers.list(), from, to, baseline, effMs(st), 0)};
}

// ---- Exports ------------------------------------------------------------------------------------

namespace {

// Adds the apostrophe first and quotes afterwards, so the cell =a,"b" comes out as "'=a,""b""".
// Inner quotes are doubled, and a leading space also forces quoting.
std::string csvCell(std::string_view s, bool guard) {
  std::string v(s);
  // A spreadsheet runs a cell that starts like a formula; the apostrophe keeps it text.
  if (guard && !v.empty() &&
      (v[0] == '\t' || v[0] == '\r' || v[0] == '+' || v[0] == '-' || v[0] == '=' || v[0] == '@')) {
    v.insert(v.begin(), '\'');
  }
  const bool quote = v.find_first_of(",\"\r\n") != std::string::npos ||
                     (!v.empty() && (v[0] == ' ' || v[0] == '\t'));
  if (!quote) return v;
  std::string q = "\"";
  for (char c : v) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

// Expects cells that have already been through csvCell or cannot need it.
std::string csvLine(const std::vector<std::string>& cells) {
  std::string out;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += ',';
    out += cells[i];
  }
  return out + "\n";
}

// The few series fields the CSV needs, copied so that writing can go on without the lock.
struct exportSeries {
  std::string key, service, kind;
  int idx;
};

struct exportDoc {
  int64_t exportedAt = 0;
  int64_t from = 0;
  int64_t to = 0;
  Status status;
  std::vector<SourceStatus> sources;
  std::vector<SeriesInfo> series;
  std::vector<Point> points;
  std::vector<Marker> markers;
  memwatch::Summary summary;
  static constexpr auto JsonFields() {
    using json::Field;
    using D = exportDoc;
    return std::make_tuple(
        Field("exportedAt", &D::exportedAt), Field("from", &D::from), Field("to", &D::to),
        Field("status", &D::status), Field("sources", &D::sources), Field("series", &D::series),
        Field("points", &D::points), Field("markers", &D::markers), Field("summary", &D::summary));
  }
};

std::vector<Marker> markersInRange(const std::vector<Marker>& all, int64_t from, int64_t to) {
  std::vector<Marker> out;
  for (const auto& m : all) {
    // Keeps markers that overlap the range: one from 100 to 300 belongs to 200..250. A marker
    // without an end counts only at its start.
    if (m.End.value_or(m.At) >= from && m.At <= to) out.push_back(m);
  }
  return out;
}

}  // namespace

std::string csvTime(int64_t ms_) {
  // RFC 3339 in UTC with the fraction's trailing zeros dropped.
  std::string s = FormatRFC3339NanoUTC(FromUnix(0, ms_ * 1000000));
  return s;
}

// A value such as -0.04 rounds to negative zero, which would print with a minus sign; it is
// replaced by plain 0.
std::string fnum(double v) { return fmt::format("{}", round1(v) == 0 ? 0.0 : round1(v)); }

// Copies rows, series and markers under the lock and formats them after releasing it, so a slow
// writer does not hold up sampling. Memory rows come first, then heap rows, then markers, rather
// than one merged timeline.
Result<void> Session::ExportCSV(const std::function<bool(std::string_view)>& write, int64_t from,
                                int64_t to) {
  std::vector<memRow> mem;
  std::vector<heapRow> heap;
  std::vector<exportSeries> series;
  std::vector<Marker> markers;
  {
    LOCK;
    State& st = *st_;
    int64_t baseline = 1;
    rangeLocked(st, UnixMillis(now_()), from, to, baseline);
    mem = st.buf.memWindow(from, to);
    heap = st.buf.heapWindow(from, to);
    for (const auto& s : st.buf.series()) {
      series.push_back({s.meta.Key, s.meta.Service, s.meta.Kind, s.idx});
    }
    markers = markersInRange(st.markers.list(), from, to);
  }
  std::string buf;
  buf.reserve(8192);
  bool ok = true;
  auto put = [&](std::string line) {
    // After a failed write the remaining lines are dropped and the error is returned at the end.
    if (!ok) return;
    buf += line;
    // Hands over chunks of at least 4096 bytes; the larger reserve leaves room for the line that
    // crosses the mark.
    if (buf.size() >= 4096) {
      ok = write(buf);
      buf.clear();
    }
  };
  put("time,epoch_ms,series,service,kind,metric,value,unit,label\n");
  auto valueLine = [&](int64_t t, const exportSeries& s, const char* metric, float v,
                       const char* unit) {
    put(csvLine({csvTime(t), std::to_string(t), csvCell(s.key, true), csvCell(s.service, true),
                 csvCell(s.kind, true), csvCell(metric, true), fnum(v), csvCell(unit, false), ""}));
  };
  for (const auto& r : mem) {
    for (const auto& s : series) {
      // A missing reading gives no line at all, so a gap is not mistaken for zero.
      if (float v = slotOf(r.mem, s.idx); present(v)) valueLine(r.t, s, "mem_mb", v, "MB");
      if (float v = slotOf(r.cpu, s.idx); present(v)) {
        valueLine(r.t, s, "cpu_pct", v, "% of one core");
      }
    }
  }
  for (const auto& r : heap) {
    for (const auto& s : series) {
      if (float v = slotOf(r.used, s.idx); present(v)) valueLine(r.t, s, "heap_used_mb", v, "MB");
      if (float v = slotOf(r.committed, s.idx); present(v)) {
        valueLine(r.t, s, "heap_committed_mb", v, "MB");
      }
      if (float v = slotOf(r.max, s.idx); present(v)) valueLine(r.t, s, "heap_max_mb", v, "MB");
    }
  }
  for (const auto& m : markers) {
    std::string label = m.Kind + ": " + m.Label;
    if (m.Count >= 2) label += " (x" + std::to_string(m.Count) + ")";
    if (m.End) label += " until " + csvTime(*m.End);
    put(csvLine({csvTime(m.At), std::to_string(m.At), csvCell(m.Series, true), "", "",
                 csvCell("marker", true), "", "", csvCell(TrimSpace(label), true)}));
  }
  // Writes the remainder. For an empty recording that is just the header line.
  if (ok && !buf.empty()) ok = write(buf);
  if (!ok) return vl::Fail("writing the export failed");
  return Ok();
}

// Collects the document under one lock, so its status, points and summary describe the same
// moment. It is turned into text after the lock is released and passed to write in a single call.
Result<void> Session::ExportJSON(const std::function<bool(std::string_view)>& write, int64_t from,
                                 int64_t to) {
  exportDoc doc;
  {
    LOCK;
    State& st = *st_;
    int64_t baseline = 0;
    rangeLocked(st, UnixMillis(now_()), from, to, baseline);
    doc.exportedAt = UnixMillis(now_());
    doc.from = from;
    doc.to = to;
    doc.status = statusLocked(id_, st);
    doc.sources = st.sortedSources();
    doc.markers = markersInRange(st.markers.list(), from, to);
    for (const auto& s : st.buf.series()) doc.series.push_back(infoOf(s));
    doc.points = st.buf.points(st.buf.memWindow(from, to), st.buf.heapWindow(from, to));
    doc.summary = summarize(st.buf, st.markers.list(), from, to, baseline, effMs(st), 0);
  }
  std::string text = json::Write(json::ToValue(doc), json::WriteOptions{" ", true}) + "\n";
  if (!write(text)) return vl::Fail("writing the export failed");
  return Ok();
}

}  // namespace vl::memwatch
