// One briefing build (every section in parallel), its value history, and the per-scope cache.
#include <cmath>
#include <set>

#include "briefing/internal.h"

namespace vl::briefing {
namespace {

using namespace std::chrono_literals;

// Guards `compacted`: builds of different scopes run on their own threads and can get here at the
// same moment.
std::mutex compactedMu;
std::set<std::string, std::less<>> compacted;

// True the first time a scope is seen in this run.
bool firstBuildOf(std::string_view scope) {
  std::lock_guard lock(compactedMu);
  // `emplace` tests and marks in one step under the lock, so two builds of one scope can't both be
  // told they are the first.
  return compacted.emplace(scope).second;
}

Cache& defaultCache() {
  // Made on first use and shared by all callers. Its builder is `BuildFor`, so what gets cached
  // already carries the value history.
  static Cache cache(SystemClock(), [](const Context& ctx, std::string_view scope,
                                       const Config& c) { return BuildFor(ctx, scope, c); });
  return cache;
}

Snapshot build(const Context& ctx, const Config& c, const Clock& clock) {
  Snapshot s;
  s.GeneratedAt = clock.Now();
  s.TimeFormat = c.TimeFormat;
  s.Clocks = c.Clocks;
  s.Countdowns = c.Countdowns;
  // A bookmark whose address `safeHTTPURL` turns into an empty string is dropped without an error
  // row; the others keep their order and show the returned address.
  for (const auto& b : c.Bookmarks) {
    if (auto url = safeHTTPURL(b.URL); !url.empty()) s.Bookmarks.push_back({b.Title, url});
  }
  // Disabled entries are taken out before the rows are sized, so row i belongs to entry i and a
  // disabled entry leaves no blank row.
  std::vector<WatchConfig> watches;
  for (const auto& w : c.Watches) {
    if (!w.Disabled) watches.push_back(w);
  }
  std::vector<JSONWatchConfig> json_watches;
  for (const auto& w : c.JSONWatches) {
    if (!w.Disabled) json_watches.push_back(w);
  }
  std::vector<FeedConfig> feeds;
  for (const auto& f : c.Feeds) {
    if (!f.Disabled) feeds.push_back(f);
  }
  // Sized up front so that each task writes only its own slot and needs no lock. Growing these
  // vectors while tasks run would move the slots under them.
  std::vector<WatchResult> watch_rows(watches.size());
  std::vector<JSONWatchResult> json_rows(json_watches.size());
  std::vector<FeedResult> feed_rows(feeds.size());
  std::mutex mu;  // the snapshot members the four section tasks fill
  // A watch, feed or mailbox is fetched with the reach of whoever saved it, not of the reader
  // the snapshot is built for; the price and weather services are the panel's own addresses.
  auto savers = [&ctx](const auto& entry) {
    return Context::WithReach(ctx, !entry.HeldOffThisMachine);
  };
  const Context panels = Context::WithReach(ctx, true);
  {
    // The threads join when this block closes. The tasks hold references to the locals above, so
    // those must be declared outside the block, and the rows may be moved into the snapshot only
    // after it.
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < watches.size(); i++) {
      tasks.emplace_back([&, i] { watch_rows[i] = runWatch(savers(watches[i]), watches[i]); });
    }
    for (size_t i = 0; i < json_watches.size(); i++) {
      tasks.emplace_back(
          [&, i] { json_rows[i] = runJSONWatch(savers(json_watches[i]), json_watches[i]); });
    }
    for (size_t i = 0; i < feeds.size(); i++) {
      tasks.emplace_back([&, i] { feed_rows[i] = runFeed(savers(feeds[i]), feeds[i]); });
    }
    tasks.emplace_back([&] {
      // Fetched before the lock is taken, so a slow service does not hold up the other sections.
      auto rows = runCrypto(panels, c.Crypto.Coins, c.Crypto.Currency);
      std::lock_guard lock(mu);
      s.Crypto = std::move(rows);
    });
    tasks.emplace_back([&] {
      auto rows = runStocks(panels, c.Stocks.Provider, c.Stocks.APIKey, c.Stocks.Symbols);
      std::lock_guard lock(mu);
      s.Stocks = std::move(rows);
    });
    tasks.emplace_back([&] {
      auto rows = runWeather(panels, c.Weather.Provider, c.Weather.APIKey, c.Weather.Locations,
                             c.Weather.Units);
      std::lock_guard lock(mu);
      s.Weather = std::move(rows);
    });
    tasks.emplace_back([&] {
      auto mail = runMail(savers(c.Mail), c.Mail);
      std::lock_guard lock(mu);
      s.Mail = std::move(mail);
    });
  }
  s.Watches = std::move(watch_rows);
  s.JSONWatches = std::move(json_rows);
  s.Feeds = std::move(feed_rows);
  s.StaleSeconds = 0;
  return s;
}

}  // namespace

Snapshot Build(const Context& ctx, const Config& c) { return build(ctx, c, SystemClock()); }

Snapshot buildFor(const Context& ctx, std::string_view scope, const Config& c, const Clock& clock) {
  Snapshot s = build(ctx, c, clock);
  // Old history is compacted once per scope and run, before this build's values are recorded; the
  // series are read back only after that, so they can include the new values.
  if (firstBuildOf(scope)) compact(scope, s.GeneratedAt);
  record(scope, s.Watches, s.GeneratedAt);
  std::vector<std::string> names;
  for (const auto& w : s.Watches) names.push_back(w.Name);
  auto recorded = seriesFor(scope, names, s.GeneratedAt);
  for (auto& w : s.Watches) {
    std::vector<Point> history;
    const auto& own = recorded[w.Name];
    // The page's own series comes first, and recorded points are added only when later than its
    // last one. With upstream days 1 to 5 and recorded days 4, 5 and 6, only day 6 is appended.
    // This relies on the upstream points being in time order.
    if (!w.Upstream.empty()) {
      history = w.Upstream;
      Time last = w.Upstream.back().T;
      for (const auto& p : own) {
        if (p.T > last) history.push_back(p);
      }
    } else {
      history = own;
    }
    // The change spans the whole history, first point to last: 80 to 100 gives 20 and 25 percent.
    // A first value of 0 leaves the percentage unset, and fewer than two points leave the history
    // out altogether.
    if (history.size() >= 2) {
      w.Change = history.back().V - history.front().V;
      if (history.front().V != 0) w.ChangePercent = w.Change / history.front().V * 100;
      w.History = std::move(history);
    }
  }
  return s;
}

Snapshot BuildFor(const Context& ctx, std::string_view scope, const Config& c) {
  return buildFor(ctx, scope, c, SystemClock());
}

Snapshot Cached(const Context& ctx, std::string_view scope, bool force, const Config& c) {
  return defaultCache().Get(ctx, scope, force, c);
}

void Invalidate(std::string_view scope) { defaultCache().Invalidate(scope); }

int CachedWaiting() { return defaultCache().Waiting(); }

// ---- Cache --------------------------------------------------------------------------------------

Cache::~Cache() {
  std::vector<std::pair<std::shared_ptr<Flight>, std::jthread>> threads;
  {
    // The threads are moved out under the lock but joined without it: a build still running needs
    // `mu_` to store its result, so joining while holding it would deadlock.
    std::lock_guard lock(mu_);
    threads = std::move(threads_);
  }
  threads.clear();  // joins
}

Snapshot Cache::staleCopy(const Entry& e) const {
  // The caller must hold `mu_`. The age goes into a copy in whole seconds, rounded down (59.9
  // gives 59), and the cached entry stays unchanged.
  Snapshot s = e.snap;
  s.StaleSeconds = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - e.at).count();
  return s;
}

Snapshot Cache::Get(const Context& ctx, std::string_view scope, bool force, const Config& c) {
  std::unique_lock lock(mu_);
  // An entry is judged by the refresh time of the settings it was built with: at 300 seconds it is
  // served at age 299 and rebuilt at 300.
  if (auto it = entries_.find(scope);
      it != entries_.end() && !force && clock_.Now() - it->second.at < it->second.ttl) {
    return staleCopy(it->second);
  }
  std::shared_ptr<Flight> flight;
  // A forced call skips the cached entry but still joins a running build, so a scope has at most
  // one build at a time.
  if (auto it = flights_.find(scope); it != flights_.end()) {
    flight = it->second;
  } else {
    flight = std::make_shared<Flight>();
    // Registered under the same lock as the lookup, so the next caller finds this flight instead
    // of starting a second build.
    flights_.emplace(std::string(scope), flight);
    builds_++;
    // Finished builds are past their last use of the lock, so joining them here is immediate.
    std::erase_if(threads_, [](const auto& t) { return t.first->done; });
    Duration ttl = std::chrono::seconds(c.RefreshSeconds);
    // The build has a context of its own: a caller who leaves must not cancel the fetches
    // that every other reader of this scope will be shown.
    threads_.emplace_back(flight, std::jthread([this, flight, key = std::string(scope), c, ttl] {
                            // Runs without the lock, on copies of the scope and settings, since
                            // the caller may be gone before it ends.
                            Snapshot snap = builder_(Context::Background(), key, c);
                            std::lock_guard done(mu_);
                            // Entry, flight result and removal change under one lock, so no caller
                            // can find the flight gone before its result is stored. The age counts
                            // from the end of the build.
                            entries_[key] = Entry{snap, clock_.Now(), ttl};
                            flight->snap = std::move(snap);
                            flight->done = true;
                            flights_.erase(key);
                            cv_.notify_all();
                          }));
  }
  waiting_++;
  // All scopes share one condition variable, so each waiter checks its own flight after a wake-up.
  bool finished = ctx.Wait(cv_, lock, [&] { return flight->done; });
  waiting_--;
  if (!finished) return Snapshot{};
  // The entry is preferred because its copy carries the current age.
  if (auto it = entries_.find(scope); it != entries_.end()) return staleCopy(it->second);
  // Invalidated between the end of the build and this wake-up: the build's own answer.
  return flight->snap;
}

void Cache::Invalidate(std::string_view scope) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(scope); it != entries_.end()) entries_.erase(it);
}

int Cache::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

int Cache::Builds() const {
  std::lock_guard lock(mu_);
  // Counts builds started, including running ones; calls served from the cache or joined to a
  // flight do not add to it.
  return builds_;
}

}  // namespace vl::briefing
