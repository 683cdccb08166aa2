// Cron schedules and a scheduler that runs jobs by them.
//
// A schedule is the standard five fields (minute, hour, day of month, month, day of week) with
// "*", "?", lists, ranges, steps and the English month and day names, or one of the
// descriptors @yearly (@annually), @monthly, @weekly, @daily (@midnight), @hourly and
// "@every <duration>". When both day fields are restricted a day matches either of them;
// otherwise it must match both. Times are read in the machine's local zone unless UTC is asked
// for.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/timefmt.h"

namespace vl::cron {

enum class Zone { kLocal, kUTC };

class Schedule {
 public:
  // Errors name the faulty part: "expected exactly 5 fields, found 4: * * * *",
  // "unrecognized descriptor: @often", "end of range (61) above maximum (59): 0-61" ...
  static Result<Schedule> Parse(std::string_view spec);

  // The first activation strictly after `t`; a zero Time when there is none within five
  // years (such as "0 0 30 2 *").
  Time Next(Time t, Zone zone = Zone::kLocal) const;

 private:
  Schedule() = default;
  // One bit per allowed value; kStar marks a field written as "*" or "?".
  uint64_t minute_ = 0, hour_ = 0, dom_ = 0, month_ = 0, dow_ = 0;
  Duration every_{0};  // "@every": a constant delay instead of fields
};

// Runs that may be under way at once in one scheduler's own executor.
inline constexpr size_t kMaxRuns = 8;

struct Options {
  const Clock* clock = &SystemClock();
  Zone zone = Zone::kLocal;
  // Where runs execute; it must outlive the scheduler. Null gives the scheduler an executor of
  // its own of kMaxRuns.
  TaskGroup* runs = nullptr;
};

// Runs jobs at their activations, each run on the executor's threads; runs of one job may
// overlap. An activation that finds the executor full is skipped (and logged), so a job that
// hangs cannot pile up threads. Jobs may be added before or after Start. All methods are safe
// from any thread.
class Scheduler {
 public:
  explicit Scheduler(Options opts = {});
  // Stops; with an executor of its own, also waits for the runs under way.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job; gives its entry number or the schedule's parse error.
  Result<int> AddFunc(std::string_view spec, std::function<void()> job);
  // Starts the timing thread; a second call does nothing.
  void Start();
  // No new runs start after this returns; runs under way finish on their own and are not
  // waited for. A stopped scheduler does not start again.
  void Stop();
  // Makes the timing thread read the clock now rather than when its wait ends (a fake clock
  // that was moved).
  void Wake();
  size_t Entries() const;
  // The clock's time at the timing thread's latest pass over the entries, taken once the runs
  // due then were started; zero before the first. Tests wait on it after Wake.
  Time Checked() const;

 private:
  struct Entry {
    int id;
    Schedule schedule;
    std::shared_ptr<const std::function<void()>> job;
    Time next{};
  };
  void Loop(std::stop_token stop);

  Options opts_;
  std::unique_ptr<TaskGroup> own_runs_;  // when no executor was given
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Entry> entries_;
  int next_id_ = 1;
  bool running_ = false;
  bool stopped_ = false;
  bool woken_ = false;
  Time checked_{};
  std::jthread thread_;
};

// A scheduler rebuilt as a whole from registered sources whenever a schedule changes.
// Sources are added at program start, before any rebuild; rebuilds are serialised, so a
// scheduler never holds half of the sources.
class SharedScheduler {
 public:
  // Adds its jobs to the scheduler it is given and says how many.
  using Source = std::function<int(Scheduler&)>;

  // Every scheduler it builds runs its jobs on one executor of kMaxRuns, which outlives the
  // rebuilds.
  explicit SharedScheduler(Options opts = {});
  void AddSource(Source source);
  // Stops the current scheduler (its runs under way finish on their own), builds a new one
  // from every source in the order they were added, and starts it.
  void Rebuild();
  // Stops the current scheduler and keeps none.
  void Stop();
  // Stops for good: no scheduler is built again and runs are refused; waits at most `limit`
  // for the runs under way. True when none is left.
  bool Shutdown(Duration limit);
  // Runs under way.
  size_t Running() const;
  // Jobs of the current scheduler (0 without one).
  size_t Entries() const;

 private:
  Options opts_;
  std::unique_ptr<TaskGroup> runs_;
  mutable std::mutex mu_;
  std::vector<Source> sources_;
  std::unique_ptr<Scheduler> current_;
  bool shut_down_ = false;
};

// The process-wide shared scheduler, in the local zone on the wall clock.
SharedScheduler& Shared();

}  // namespace vl::cron
