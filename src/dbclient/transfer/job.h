// Background transfer jobs: every copy runs on a task of its own so that a request only starts
// the work and the page polls for progress. The store bounds how many run at once, lets a job be
// cancelled, keeps finished jobs for a while so their results can be read, then sweeps them.
// When the last running job ends, freed memory goes back to the operating system.
//
// Locks: the store's lock is taken before a job's, never the reverse; a job's cancel function is
// always called with no lock held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/task_group.h"
#include "dbclient/transfer/transfer.h"

namespace vl::dbclient::transfer {

using JobKind = std::string;
using JobState = std::string;  // "running", "done", "failed", "cancelled"
inline bool Terminal(std::string_view s) { return s != "running"; }

// "unknown or expired transfer job"
const Error& ErrUnknownJob();
// "this transfer has already finished"
const Error& ErrJobFinished();
// "too many transfers already running; wait for one to finish"
const Error& ErrTooManyTransfers();

struct OperationResult {
  std::optional<TransferResult> result;
  std::optional<Error> error;
};
using Operation = std::function<OperationResult(const Context&, Reporter&)>;

struct JobInfo {
  std::string ID, Kind, Label, State;
  transfer::Progress Progress;
  std::optional<TransferResult> Result;
  std::string Error;
  std::string Started;
  int64_t ElapsedMs = 0;
};
json::Value JsonEncode(const JobInfo& j);

class Job : public Reporter {
 public:
  Job(std::string id, JobKind kind, std::string label, std::string owner, Time started,
      Context::CancelFunc cancel, const Clock& clock);
  const std::string ID;
  const JobKind Kind;
  const std::string Label;
  // Who started it: only they (or an admin) may cancel it.
  const std::string Owner;
  const Time Started;

  JobInfo Info() const;
  JobState State() const;
  std::optional<Time> Finished() const;
  void Report(const Progress& p) override;
  // ErrJobFinished when it is no longer running; otherwise asks the operation to stop (the state
  // changes when the operation returns).
  Result<void> Cancel();
  JobInfo Wait();
  // Records the outcome once; later calls change nothing. `onDone` (may be empty) gets the final
  // view before anyone else sees the job ended, so that what it records (the audit line) is
  // there for whoever waited for the end.
  void finish(std::optional<TransferResult> result, std::optional<Error> err,
              const std::function<void(const JobInfo&)>& onDone = nullptr);

 private:
  const Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  JobState state_ = "running";
  Progress progress_;
  std::optional<TransferResult> result_;
  std::optional<Error> error_;
  std::optional<Time> finished_;
  Context::CancelFunc cancel_;
  bool done_ = false;
  bool finishing_ = false;

  JobInfo infoLocked(const JobState& state, const std::optional<TransferResult>& result,
                     const std::optional<Error>& error, std::optional<Time> finished) const;
};

struct JobStoreOptions {
  int MaxJobs = 0;                    // 4 when 0 or less
  Duration Retention{};               // 30 minutes when 0 or less
  const Clock* TimeSource = nullptr;  // the system clock when null; must outlive the store
  // Hands freed memory back to the system; sysmem's Reclaim when unset.
  std::function<void()> Reclaim;
};

class JobStore {
 public:
  explicit JobStore(JobStoreOptions o = {});
  ~JobStore();
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  // Runs `op` on a task of its own. `onDone` (may be empty) runs on that task once the job has
  // finished, with its final view.
  Result<std::shared_ptr<Job>> Start(JobKind kind, std::string label, std::string owner,
                                     Operation op,
                                     std::function<void(const JobInfo&)> onDone = nullptr);
  Result<std::shared_ptr<Job>> Get(std::string_view id) const;
  Result<void> Cancel(std::string_view id);
  // Newest first; the same start second by id.
  std::vector<JobInfo> List() const;
  int Running() const;
  // Refuses new jobs, cancels every job and waits for all job tasks.
  void Close();
  // Removes the jobs finished at least the retention before `now`; gives how many.
  int reap(Time now);
  // The sweeper's interval: a quarter of the retention, between 10 ms and 60 s.
  Duration sweepInterval() const;
  // Starts one background reclaim unless one is running.
  void ReclaimMemory();

 private:
  int runningCountLocked() const;

  const int max_;
  const Duration retention_;
  const Clock& clock_;
  std::function<void()> reclaim_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Job>, std::less<>> jobs_;
  bool closed_ = false;
  std::atomic<bool> reclaiming_{false};
  std::pair<Context, Context::CancelFunc> stop_;
  std::thread sweeper_;
  std::once_flag stopped_;
  // The job tasks and the memory reclaims; Close waits for every one. Declared last, so that
  // they are joined before the rest of the store goes.
  TaskGroup tasks_;
};

}  // namespace vl::dbclient::transfer
