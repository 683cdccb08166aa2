// Backup schedules of the database client: the cron text a schedule fires by, the schedules
// kept in schedules.json (or in memory only, for per-workspace servers), and the runner that
// starts due backups once a minute through an executor.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/cron/cron.h"
#include "base/error.h"
#include "base/json/json.h"

namespace vl::dbclient::schedule {

// A parsed cron text: five fields or one of the shorthands.
class Schedule {
 public:
  // Trims the text. Errors: "the schedule is empty", "a cron expression has 5 fields (minute
  // hour day month weekday), got %d in %q", "unknown shorthand %q (try @hourly, @daily,
  // @weekly, @monthly or @yearly)", or the field's own error.
  static Result<Schedule> Parse(std::string_view text);
  const std::string& Expression() const { return expr_; }
  // The next minute after `t` at which the schedule fires, in the machine's zone, at most five
  // years ahead; nullopt when there is none.
  std::optional<Time> Next(Time t) const;

 private:
  Schedule(std::string expr, cron::Schedule s) : expr_(std::move(expr)), cron_(std::move(s)) {}
  std::string expr_;
  cron::Schedule cron_;
};

struct Backup {
  std::string ID, Name, Cron;
  bool Enabled = false;
  std::string Connection, Database;
  std::vector<std::string> Objects;
  bool Structure = false, Data = false;
  std::string Format, Directory;
  int Keep = 0;
  // Whether whoever saved it reached this machine; its runs dial with that reach. Schedules kept
  // before it was recorded count as saved with the reach.
  bool SavedReachesLocal = true;
  Time LastRun{};
  std::string LastOutcome, LastError, LastFile;
  int64_t LastRows = 0;
  int64_t Runs = 0, Failures = 0;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("id", &Backup::ID), Field("name", &Backup::Name), Field("cron", &Backup::Cron),
        Field("enabled", &Backup::Enabled), Field("connection", &Backup::Connection),
        Field("database", &Backup::Database, kOmitEmpty),
        Field("objects", &Backup::Objects, kOmitEmpty), Field("structure", &Backup::Structure),
        Field("data", &Backup::Data), Field("format", &Backup::Format),
        Field("directory", &Backup::Directory, kOmitEmpty), Field("keep", &Backup::Keep),
        Field("savedReachesLocal", &Backup::SavedReachesLocal),
        // Always written: the zero time (0001-01-01T00:00:00Z) for a schedule that never ran.
        Field("lastRun", &Backup::LastRun), Field("lastOutcome", &Backup::LastOutcome, kOmitEmpty),
        Field("lastError", &Backup::LastError, kOmitEmpty),
        Field("lastFile", &Backup::LastFile, kOmitEmpty),
        Field("lastRows", &Backup::LastRows, kOmitEmpty), Field("runs", &Backup::Runs),
        Field("failures", &Backup::Failures));
  }

  // Trims the texts, makes an empty format "sql", then checks in this order: name, saved
  // connection, cron text, structure or data, format, keep. The connection is not looked up.
  Result<void> Validate();
  // Next of the cron text after `t` when enabled and the text parses.
  std::optional<Time> NextRun(Time t) const;
};

// "no such schedule", recognised with Is().
const Error& ErrNoSuchSchedule();

struct RunResult {
  std::string File;
  int64_t Rows = 0;
  int64_t Bytes = 0;
};

// A run hands back what it wrote also when it fails (an incomplete dump keeps its file).
struct RunOutcome {
  RunResult result;
  std::optional<Error> error;
};

// Where a store keeps its schedules file. Read gives nullopt when there is no document yet.
struct Persistence {
  std::function<Result<std::optional<std::string>>()> Read;
  std::function<Result<void>(std::string_view)> Write;
};

// Thread-safe.
class Store {
 public:
  // `path` empty: schedules in memory only. Reads the file now; a missing file is empty. The
  // file is replaced atomically (mode 0600) on every change.
  static Result<std::unique_ptr<Store>> Open(std::string path);
  // The same over another keeper of the document (a workspace's configuration store). A
  // document that cannot be read or decoded is an error: nothing is ever saved over it.
  static Result<std::unique_ptr<Store>> Open(Persistence keeper);
  // A store that keeps nothing and reports `saveError` until a save would have succeeded,
  // for a server whose schedules file could not be read.
  static std::unique_ptr<Store> Unsaved(std::string saveError);

  // Copies sorted by name, then id.
  std::vector<Backup> List() const;
  Result<Backup> Get(const std::string& id) const;
  // Validates, gives a new id, clears the run fields, keeps and saves. When only the save
  // failed, the schedule stays (and is given) and the error is also kept as SaveError.
  Result<Backup> Create(Backup b, Backup* kept = nullptr);
  Result<Backup> Update(const std::string& id, Backup b);
  Result<void> Delete(const std::string& id);
  Result<Backup> SetEnabled(const std::string& id, bool enabled);
  // Notes a run: time, outcome, error, file, rows and the counters.
  void Record(const std::string& id, Time at, const std::string& outcome, const RunResult& r,
              const std::string& error);
  // The last failure to write the file; empty once a write succeeds.
  std::string SaveError() const;

 private:
  explicit Store(Persistence keeper) : keeper_(std::move(keeper)) {}
  Result<void> saveLocked();
  Persistence keeper_;
  mutable std::mutex mu_;
  std::map<std::string, Backup> items_;
  std::string save_error_;
  bool unsaved_ = false;
};

inline constexpr std::string_view kAlreadyRunning = "this backup is already running";
inline constexpr std::string_view kStillInProgress =
    "the previous run of this backup was still in progress";

class Executor {
 public:
  virtual ~Executor() = default;
  virtual RunOutcome RunBackup(const Context& ctx, const Backup& b) = 0;
};
class Observer {
 public:
  virtual ~Observer() = default;
  // outcome: "ok", "failed" or "missed".
  virtual void ScheduleRan(const Backup& b, const std::string& outcome, const RunResult& r,
                           const std::string& error) = 0;
};

// Starts due backups. `store`, `exec`, `obs` and `clock` must outlive the runner.
class Runner {
 public:
  Runner(Store& store, Executor& exec, Observer& obs, const Clock& clock);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // One pass of the minute loop at `now`: every schedule due since the previous pass runs on a
  // thread of its own; one whose previous run is still going is recorded as missed.
  void Tick(Time now);
  // Runs the schedule now and waits for it; kAlreadyRunning (nothing recorded) while it runs.
  RunOutcome RunNow(const Context& ctx, const std::string& id);
  bool Running(const std::string& id) const;
  // The minute loop on a thread of its own, until Stop or destruction.
  void Start();
  // Ends the minute loop, cancels the scheduled runs under way and waits for them. Manual runs
  // end with the context their caller gave. The destructor does it too.
  void Stop();

 private:
  RunOutcome run(const Context& ctx, const Backup& b, Time started);
  bool claim(const std::string& id);

  Store& store_;
  Executor& exec_;
  Observer& obs_;
  const Clock& clock_;
  mutable std::mutex mu_;
  std::set<std::string> running_;
  // The last run's thread of each schedule; a new run joins the finished one it replaces.
  std::map<std::string, std::jthread> runs_;
  Time last_;
  // Scheduled runs take this context, so that Stop can end them.
  std::optional<Context> runs_ctx_;
  Context::CancelFunc cancel_runs_;
  std::jthread loop_;
};

}  // namespace vl::dbclient::schedule
