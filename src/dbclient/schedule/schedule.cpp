/*
 * Checks cron texts and backup schedules, keeps the schedules in a map that is written out whole
 * after a change, and starts the ones that fall due. The minute loop calls Tick, which works on
 * copies from the store, claims each due id and hands the backup to a thread; RunNow takes the
 * same claim but works on its caller's thread. Both end in run, which records the result, drops
 * the claim and then tells the observer. Store and Runner each have their own mutex, and neither
 * is held while a backup executes.
 */
#include "dbclient/schedule/schedule.h"

#include <algorithm>

#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/strings.h"

namespace vl::dbclient::schedule {
namespace {

// The whole saved document. Each save builds a new one, so version 1 is written whatever number
// was read.
struct File {
  int Version = 1;
  std::vector<Backup> Schedules;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("version", &File::Version),
                           json::Field("schedules", &File::Schedules));
  }
};

void trim(std::string& s) { s = std::string(TrimSpace(s)); }

// Nine bytes encode to exactly 12 characters with no padding, in an alphabet that fits a URL. The
// length check turns a short read of random bytes into an error instead of a weaker id.
Result<std::string> newID() {
  std::string raw = RandomBytes(9);
  if (raw.size() != 9) return Fail("cannot generate a schedule id: no random bytes");
  return Base64URLEncode(raw);
}

// Resets the same fields that Update carries over from the stored schedule; a new run field
// belongs in both places.
void clearRuns(Backup& b) {
  b.LastRun = Time{};
  b.LastOutcome.clear();
  b.LastError.clear();
  b.LastFile.clear();
  b.LastRows = 0;
  b.Runs = 0;
  b.Failures = 0;
}

}  // namespace

Result<Schedule> Schedule::Parse(std::string_view text) {
  std::string t(TrimSpace(text));
  if (t.empty()) return Fail("the schedule is empty");
  if (t.starts_with("@")) {
    static const std::set<std::string, std::less<>> kShorthands = {"@hourly", "@daily", "@weekly",
                                                                   "@monthly", "@yearly"};
    // Checked ahead of the cron parser, so "@every 5m" is refused here whatever that parser
    // accepts. Case is ignored: "@Daily" is parsed as "@daily", while Expression keeps it as
    // typed.
    if (!kShorthands.contains(ToLower(t))) {
      return Fail(
          Errorf("unknown shorthand %q (try @hourly, @daily, @weekly, @monthly or @yearly)", t));
    }
    auto s = cron::Schedule::Parse(ToLower(t));
    if (!s) return Fail(s.error());
    return Schedule(t, *s);
  }
  auto fields = Fields(t);
  // Counting first gives a message with the number found: "0 0 * * * *" reports 6 instead of
  // having its fields read in the wrong places.
  if (fields.size() != 5) {
    return Fail(
        Errorf("a cron expression has 5 fields (minute hour day month weekday), got %d in %q",
               fields.size(), t));
  }
  auto s = cron::Schedule::Parse(t);
  if (!s) return Fail(s.error());
  return Schedule(t, *s);
}

std::optional<Time> Schedule::Next(Time t) const {
  Time n = cron_.Next(t);
  // The cron code answers the zero time when nothing matches. Passed on as it is, it would lie
  // before every `now` and look due to Tick.
  if (n == Time{}) return std::nullopt;
  return n;
}

Result<void> Backup::Validate() {
  trim(Name);
  trim(Cron);
  trim(Connection);
  trim(Database);
  trim(Directory);
  if (Name.empty()) return Fail("the schedule needs a name");
  if (Connection.empty()) return Fail("the schedule needs a saved connection to back up");
  // The parsed schedule is dropped; the text is what is kept, and NextRun parses it again.
  if (auto s = Schedule::Parse(Cron); !s) return Fail(s.error());
  if (!Structure && !Data) {
    return Fail("select structure, data, or both - there is nothing to back up otherwise");
  }
  // Reached after the earlier checks pass, so a schedule refused before this point still has its
  // empty format.
  if (Format.empty()) Format = "sql";
  if (Format != "sql" && Format != "jsonl") {
    return Fail(Errorf("unknown format %q (want \"sql\" or \"jsonl\")", Format));
  }
  if (Keep < 0) return Fail("the number of dumps to keep cannot be negative");
  return Ok();
}

std::optional<Time> Backup::NextRun(Time t) const {
  if (!Enabled) return std::nullopt;
  auto s = Schedule::Parse(Cron);
  // Schedules loaded from the document are not validated, so a bad text can get here; it counts as
  // never due.
  if (!s) return std::nullopt;
  return s->Next(t);
}

const Error& ErrNoSuchSchedule() {
  static const Error e = Error::Sentinel("no such schedule");
  return e;
}

Result<std::unique_ptr<Store>> Store::Open(std::string path) {
  // Neither function is set, which Open and saveLocked take as nothing to load and nothing to
  // write.
  if (path.empty()) return std::unique_ptr<Store>(new Store(Persistence{}));
  Persistence file;
  file.Read = [path]() -> Result<std::optional<std::string>> {
    auto data = ReadFile(path);
    if (data) return std::optional<std::string>(std::move(*data));
    // Only a missing file means an empty store. Any other error fails Open, since starting empty
    // would let the next save replace a file that exists but could not be read.
    if (data.error().code() == std::errc::no_such_file_or_directory) return std::nullopt;
    return Fail(data.error());
  };
  file.Write = [path](std::string_view data) {
    AtomicWriteOptions opts;
    opts.mode = 0600;
    return WriteFileAtomic(path, data, opts);
  };
  return Open(std::move(file));
}

Result<std::unique_ptr<Store>> Store::Open(Persistence keeper) {
  std::unique_ptr<Store> s(new Store(std::move(keeper)));
  // A keeper without Read starts empty, and its Write, if there is one, is still used.
  if (!s->keeper_.Read) return s;
  auto data = s->keeper_.Read();
  if (!data) return Fail(data.error().Wrap("reading schedules.json"));
  if (!*data) return s;
  auto v = json::Parse(**data);
  if (!v) return Fail(v.error().Wrap("reading schedules.json"));
  File f;
  if (auto ok = json::FromValue(*v, f); !ok) return Fail(ok.error().Wrap("reading schedules.json"));
  // The key is read from b.ID before the assignment moves b's contents. Of two entries with one
  // id, the later wins.
  for (auto& b : f.Schedules) s->items_[b.ID] = std::move(b);
  return s;
}

std::unique_ptr<Store> Store::Unsaved(std::string saveError) {
  std::unique_ptr<Store> s(new Store(Persistence{}));
  s->save_error_ = std::move(saveError);
  s->unsaved_ = true;
  return s;
}

// Call with mu_ held: it reads items_ and sets save_error_, and writing under the lock keeps the
// documents in the order of the changes. The unsaved_ test must come first, because such a store
// has no Write and would otherwise report success. Callers do not undo their change when this
// fails, so the next successful save includes it.
Result<void> Store::saveLocked() {
  if (unsaved_) return Fail(save_error_);
  if (!keeper_.Write) return Ok();
  File f;
  for (const auto& [id, b] : items_) f.Schedules.push_back(b);
  auto r = keeper_.Write(json::WriteIndent(json::ToValue(f)) + "\n");
  save_error_ = r ? "" : r.error().message();
  return r;
}

std::vector<Backup> Store::List() const {
  std::vector<Backup> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, b] : items_) out.push_back(b);
  }
  // The map is ordered by random id, so the copies are sorted by name here, after the lock is
  // released.
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) {
    return std::tie(a.Name, a.ID) < std::tie(b.Name, b.ID);
  });
  return out;
}

Result<Backup> Store::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return Fail(ErrNoSuchSchedule());
  return it->second;
}

Result<Backup> Store::Create(Backup b, Backup* kept) {
  if (auto ok = b.Validate(); !ok) return Fail(ok.error());
  auto id = newID();
  if (!id) return Fail(id.error());
  b.ID = *id;
  clearRuns(b);
  std::lock_guard lock(mu_);
  items_[b.ID] = b;
  // Filled before the save, so the caller learns the new id even when the call returns the save's
  // error.
  if (kept != nullptr) *kept = b;
  if (auto saved = saveLocked(); !saved) return Fail(saved.error());
  return b;
}

Result<Backup> Store::Update(const std::string& id, Backup b) {
  if (auto ok = b.Validate(); !ok) return Fail(ok.error());
  std::lock_guard lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return Fail(ErrNoSuchSchedule());
  // A reference into the map entry, so the run fields have to be copied before the entry is
  // overwritten below.
  const Backup& old = it->second;
  b.ID = id;
  b.LastRun = old.LastRun;
  b.LastOutcome = old.LastOutcome;
  b.LastError = old.LastError;
  b.LastFile = old.LastFile;
  b.LastRows = old.LastRows;
  b.Runs = old.Runs;
  b.Failures = old.Failures;
  it->second = b;
  if (auto saved = saveLocked(); !saved) return Fail(saved.error());
  return b;
}

Result<void> Store::Delete(const std::string& id) {
  std::lock_guard lock(mu_);
  if (items_.erase(id) == 0) return Fail(ErrNoSuchSchedule());
  return saveLocked();
}

Result<Backup> Store::SetEnabled(const std::string& id, bool enabled) {
  std::lock_guard lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return Fail(ErrNoSuchSchedule());
  it->second.Enabled = enabled;
  if (auto saved = saveLocked(); !saved) return Fail(saved.error());
  return it->second;
}

void Store::Record(const std::string& id, Time at, const std::string& outcome, const RunResult& r,
                   const std::string& error) {
  std::lock_guard lock(mu_);
  auto it = items_.find(id);
  // The schedule may have been deleted while its backup ran; the result is then dropped.
  if (it == items_.end()) return;
  Backup& b = it->second;
  b.LastRun = at;
  b.LastOutcome = outcome;
  b.LastError = error;
  // A missed start wrote nothing, so the file and rows of the last real run stay. It counts as a
  // failure but not as a run: ok, missed, failed gives Runs 2 and Failures 2.
  if (outcome != "missed") {
    // An incomplete dump keeps its file, so a failed run may name one too.
    b.LastFile = r.File;
    b.LastRows = r.Rows;
  }
  if (outcome != "missed") b.Runs++;
  if (outcome != "ok") b.Failures++;
  (void)saveLocked();
}

std::string Store::SaveError() const {
  std::lock_guard lock(mu_);
  return save_error_;
}

Runner::Runner(Store& store, Executor& exec, Observer& obs, const Clock& clock)
    : store_(store), exec_(exec), obs_(obs), clock_(clock), last_(clock.Now()) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  runs_ctx_.emplace(std::move(ctx));
  cancel_runs_ = std::move(cancel);
}

Runner::~Runner() { Stop(); }

void Runner::Stop() {
  // Cancelled first, so that the backups waited for below can end early. The loop is joined before
  // runs_ is emptied, or a last Tick could add a thread after the swap.
  cancel_runs_();
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
  std::map<std::string, std::jthread> runs;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but joined outside it: a run needs mu_ to drop its claim, and
    // joining while holding it would deadlock.
    runs.swap(runs_);
  }
  runs.clear();  // joins
}

bool Runner::claim(const std::string& id) {
  std::lock_guard lock(mu_);
  // The insert tests and claims in one step, so of two callers with the same id one gets true.
  return running_.insert(id).second;
}

bool Runner::Running(const std::string& id) const {
  std::lock_guard lock(mu_);
  return running_.contains(id);
}

// The caller must hold the claim on b.ID. Recording before the claim is dropped means that whoever
// sees Running turn false finds the result in the store. The observer gets the copy taken before
// the run, with the earlier run fields.
RunOutcome Runner::run(const Context& ctx, const Backup& b, Time started) {
  RunOutcome out = exec_.RunBackup(ctx, b);
  std::string error = out.error ? out.error->message() : "";
  std::string outcome = out.error ? "failed" : "ok";
  store_.Record(b.ID, started, outcome, out.result, error);
  {
    std::lock_guard lock(mu_);
    running_.erase(b.ID);
  }
  obs_.ScheduleRan(b, outcome, out.result, error);
  return out;
}

void Runner::Tick(Time now) {
  // A schedule is due when its next time after the last pass is not later than now. With passes at
  // 10:00:30 and 10:05:30, "* * * * *" gives 10:01 and runs once, not five times. last_ is used
  // without the lock, so passes must not overlap.
  Time since = last_;
  last_ = now;
  for (const Backup& b : store_.List()) {
    auto next = b.NextRun(since);
    if (!next || *next > now) continue;
    if (!claim(b.ID)) {
      store_.Record(b.ID, now, "missed", {}, std::string(kStillInProgress));
      obs_.ScheduleRan(b, "missed", {}, std::string(kStillInProgress));
      continue;
    }
    std::jthread done;
    {
      std::lock_guard lock(mu_);
      // Moved out so that the join happens without the lock; the old run may still be inside its
      // observer call, which may itself ask Running.
      done = std::move(runs_[b.ID]);
    }
    // Claimed, so the previous run of this schedule has ended (or is ending) by now.
    if (done.joinable()) done.join();
    std::lock_guard lock(mu_);
    // b and now are captured by value, since the thread outlives this pass and its list.
    runs_[b.ID] = std::jthread([this, b, now] { (void)run(*runs_ctx_, b, now); });
  }
}

RunOutcome Runner::RunNow(const Context& ctx, const std::string& id) {
  auto b = store_.Get(id);
  if (!b) return {{}, b.error()};
  // Enabled is not looked at, so a disabled schedule can be run by hand.
  if (!claim(id)) return {{}, Error(std::string(kAlreadyRunning))};
  return run(ctx, *b, clock_.Now());
}

void Runner::Start() {
  if (loop_.joinable()) return;
  // Set before the thread exists, because Tick reads it there. Times that passed before Start are
  // not caught up.
  last_ = clock_.Now();
  loop_ = std::jthread([this](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
      std::unique_lock lock(m);
      // Nothing notifies cv and the predicate stays false, so this is a one-minute sleep that a
      // stop request cuts short. The check after it tells the two apart, and the first pass comes
      // a minute after Start.
      cv.wait_for(lock, stop, std::chrono::minutes(1), [] { return false; });
      if (stop.stop_requested()) return;
      Tick(clock_.Now());
    }
  });
}

}  // namespace vl::dbclient::schedule
