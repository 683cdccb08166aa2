/*
 * Works out what an import would copy and keeps the process's single progress record.
 * plannedRun::start resolves the device, claims the run through tracker::begin, settles the
 * destination and plans the walk; destroying the object gives the claim back. Preview holds such a
 * run while it turns the plan into totals, a capped file list and a free-space answer. The tracker
 * functions write the record under its mutex, Snapshot copies it out, and Cancel cancels the
 * context handed to the run.
 */
#include "devicesync/preview.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/files.h"
#include "devicesync/paths.h"
#include "platform/host_commands.h"

namespace vl::devicesync {
namespace {

using SteadyClock = std::chrono::steady_clock;

// mu guards the other fields. cancel is set only while progress.Active is true, and start has
// meaning only then.
struct Tracker {
  std::shared_mutex mu;
  Progress progress;
  SteadyClock::time_point start;
  std::optional<Context::CancelFunc> cancel;
};

Tracker& theTracker() {
  static Tracker t;
  return t;
}

std::mutex free_mu;
FreeSpaceFn& freeSpace() {
  static FreeSpaceFn fn;  // guarded by free_mu; empty means the platform's
  return fn;
}

}  // namespace

namespace tracker {

// The busy check and the claim share one exclusive lock, so of two callers arriving together just
// one gets the run. The caller must call the returned EndFn once when finished; until then further
// calls fail with ErrImportBusy.
Result<std::pair<Context, EndFn>> begin(const Context& ctx, const std::string& device) {
  Tracker& t = theTracker();
  std::unique_lock lock(t.mu);
  if (t.progress.Active) return Fail(ErrImportBusy());
  auto [child, cancel] = Context::WithCancel(ctx);
  t.cancel = cancel;
  t.start = SteadyClock::now();
  t.progress = Progress{};
  t.progress.Active = true;
  t.progress.Phase = "scanning";
  t.progress.Device = device;
  EndFn end = [cancel] {
    Tracker& tr = theTracker();
    std::unique_lock l(tr.mu);
    // This runs with mu held, as in Cancel, so nothing it triggers may call back into the tracker:
    // the mutex is not recursive. Clearing only Active afterwards leaves the final counts readable
    // until the next begin.
    cancel();
    tr.cancel.reset();
    tr.progress.Active = false;
  };
  return std::pair<Context, EndFn>{child, end};
}

void scanning(const std::string& item) {
  if (item.empty()) return;
  Tracker& t = theTracker();
  std::unique_lock lock(t.mu);
  t.progress.Current = item;
}

// The numbers are running totals that replace the earlier ones, not amounts to add.
void scanned(int found, int64_t bytes, const std::string& item) {
  Tracker& t = theTracker();
  std::unique_lock lock(t.mu);
  t.progress.Found = found;
  t.progress.TotalBytes = bytes;
  if (!item.empty()) t.progress.Current = item;
}

void startCopying(int total, int64_t bytes, const std::string& destination) {
  Tracker& t = theTracker();
  std::unique_lock lock(t.mu);
  t.progress.Phase = "copying";
  t.progress.Current.clear();
  t.progress.Total = total;
  t.progress.Found = total;
  t.progress.TotalBytes = bytes;
  t.progress.Destination = destination;
}

void current(const std::string& name) {
  Tracker& t = theTracker();
  std::unique_lock lock(t.mu);
  t.progress.Current = name;
}

// Done stays the sum of the three outcome counters, and an outcome other than "copied" or
// "skipped" counts as failed. After a copied file of 10 bytes and a skipped one of 5, Done is 2
// and Bytes is 10.
void fileDone(const std::string& outcome, int64_t bytes) {
  Tracker& t = theTracker();
  std::unique_lock lock(t.mu);
  ++t.progress.Done;
  if (outcome == "copied") {
    ++t.progress.Copied;
    t.progress.Bytes += bytes;
  } else if (outcome == "skipped") {
    ++t.progress.Skipped;
  } else {
    ++t.progress.Failed;
  }
}

}  // namespace tracker

Progress Snapshot() {
  Tracker& t = theTracker();
  std::shared_lock lock(t.mu);
  Progress p = t.progress;
  // Elapsed is filled in on the copy, so a shared lock is enough; a finished run reports none.
  if (p.Active) p.Elapsed = durationText(SteadyClock::now() - t.start, std::chrono::seconds(1));
  return p;
}

bool Cancel() {
  Tracker& t = theTracker();
  std::unique_lock lock(t.mu);
  if (!t.progress.Active || !t.cancel) return false;
  (*t.cancel)();
  return true;
}

void setFreeSpaceForTest(FreeSpaceFn fn) {
  std::lock_guard lock(free_mu);
  freeSpace() = std::move(fn);
}

SpaceAnswer spaceFor(const std::string& folder, int64_t needed) {
  FreeSpaceFn fn;
  {
    // The function is copied under the lock and called outside it, so a slow query does not hold
    // up setFreeSpaceForTest.
    std::lock_guard lock(free_mu);
    fn = freeSpace();
  }
  auto free = fn ? fn(folder) : platform::FreeDiskBytes(folder);
  // An error or an answer below 1 is reported as free 0 with fits true, so an unknown amount is
  // not taken for too little.
  if (!free || *free < 1) return {0, true};
  SpaceAnswer a{*free, false};
  // When the sum would overflow, it is skipped and fits stays false. A need of 1000000000 bytes
  // takes at least 1268435456 free.
  if (needed <= std::numeric_limits<int64_t>::max() - kFitMargin)
    a.fits = needed + kFitMargin <= *free;
  return a;
}

Result<std::unique_ptr<plannedRun>> plannedRun::start(const Context& ctx, const ImportRequest& req,
                                                      bool make_destination) {
  auto res = resolveDevice(req.DeviceID);
  if (!res) return Fail(res.error());
  auto run = tracker::begin(ctx, res->device.Name);
  if (!run) return Fail(run.error());
  std::unique_ptr<plannedRun> out(new plannedRun());
  out->res = std::move(*res);
  out->ctx = run->first;
  // From here on an early return destroys out, and its destructor gives the run back.
  out->end_ = std::move(run->second);
  // One timestamp serves both destination calls, so they cannot disagree over the time.
  const Time now(std::chrono::system_clock::now());
  // The destination is opened without following links even by the preview, which creates
  // nothing and refuses only a link: a folder not made yet is fine there.
  auto held = openDestination(out->res.device.Name, req.Label, now, make_destination);
  if (held) {
    out->dest = held->path();
    out->destFolder = std::move(*held);
  } else if (make_destination || held.error().Is(ErrLinkBelowRoot())) {
    return Fail(held.error());
  } else {
    auto dest = destinationPath(out->res.device.Name, req.Label, now);
    if (!dest) return Fail(dest.error());
    out->dest = std::move(*dest);
  }
  out->w.emplace(out->res.provider, out->res.device, req);
  auto plan = out->w->plan(out->ctx);
  if (!plan) return Fail(plan.error());
  out->plan = std::move(*plan);
  if (out->destFolder) {
    std::set<std::string> checked;
    for (const auto& j : out->plan.jobs) {
      // Jobs sharing a sub-folder are checked once, and only a link fails the start; a sub-folder
      // that does not exist yet is passed over.
      if (j.relDir.empty() || !checked.insert(j.relDir).second) continue;
      auto sub = openBelow(*out->destFolder, j.relDir, false);
      if (!sub && sub.error().Is(ErrLinkBelowRoot())) return Fail(sub.error());
    }
  }
  if (!make_destination) out->destFolder.reset();
  return out;
}

plannedRun::~plannedRun() {
  if (end_) end_();
}

Result<PreviewReport> Preview(const Context& ctx, const ImportRequest& req) {
  auto started = SteadyClock::now();
  auto run = plannedRun::start(ctx, req, false);
  if (!run) return Fail(run.error());
  const auto& res = (*run)->res;
  const Context& rctx = (*run)->ctx;
  const std::string& dest = (*run)->dest;
  walker& w = *(*run)->w;
  const walker::Plan& plan = (*run)->plan;

  PreviewReport rep;
  rep.Device = res.device.Name;
  rep.Destination = dest;
  rep.Truncated = plan.truncated;
  // Read once after planning; the loop below does not look at the context.
  rep.Cancelled = rctx.Done();
  // Fixes the order of ByCategory. A category missing from this list would count in the totals but
  // get no row.
  static const std::vector<Category> kOrder = {"photo", "video", "document", "audio", "other"};
  std::map<Category, CategoryCount> cats;
  for (const auto& j : plan.jobs) {
    const Entry& e = j.entry;
    Category cat = e.Category.empty() ? classify(e.Name) : e.Category;
    ++rep.Count;
    rep.Bytes += e.Size;
    if (IsZero(e.Modified)) {
      ++rep.Undated;
    } else {
      if (!rep.Oldest || e.Modified < *rep.Oldest) rep.Oldest = e.Modified;
      if (!rep.Newest || e.Modified > *rep.Newest) rep.Newest = e.Modified;
    }
    auto& cc = cats[cat];
    cc.category = cat;
    ++cc.count;
    cc.bytes += e.Size;
    std::string name = w.destName(e);
    bool existing = false;
    if (req.SkipExisting) {
      std::string target = j.relDir.empty() ? dest : JoinPath(dest, j.relDir);
      if (withinRoot(dest, target) && sameFile(JoinPath(target, safeLeafName(name)), e.Size)) {
        existing = true;
        ++rep.Existing;
        rep.ExistingBytes += e.Size;
      }
    }
    // Only the list is capped, not the totals: 800 jobs give Count 800 and Listed 500.
    if (rep.Files.size() < static_cast<size_t>(kMaxPreviewFiles))
      rep.Files.push_back({e.Path, name, j.relDir, e.Size, cat, existing});
  }
  rep.Listed = static_cast<int>(rep.Files.size());
  for (const auto& c : kOrder)
    if (auto it = cats.find(c); it != cats.end()) rep.ByCategory.push_back(it->second);
  // Files already present need no new space, so their bytes are taken off first.
  auto space = spaceFor(dest, rep.Bytes - rep.ExistingBytes);
  rep.DestFree = space.free;
  rep.Fits = space.fits;
  rep.Duration = durationText(SteadyClock::now() - started, std::chrono::milliseconds(1));
  return rep;
}

}  // namespace vl::devicesync
