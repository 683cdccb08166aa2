/*
 * Runs transfers in the background and keeps their outcome for a while after they end.
 * JobStore::Start registers a job and runs its operation as a task; the task passes the outcome to
 * Job::finish, which settles the state once and wakes those in Wait. Meanwhile callers take
 * snapshots or cancel by id, and a sweeper thread drops jobs past their retention. The store may
 * take a job's lock while holding its own, but a job never takes the store's, which rules out a
 * deadlock between the two. Close refuses new jobs, cancels the running ones and waits for the
 * tasks.
 */
#include "dbclient/transfer/job.h"

#include <algorithm>
#include <exception>

#include "base/format.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/random.h"
#include "sysmem/reclaim.h"

namespace vl::dbclient::transfer {

const Error& ErrUnknownJob() {
  static const Error e = Error::Sentinel("unknown or expired transfer job");
  return e;
}
const Error& ErrJobFinished() {
  static const Error e = Error::Sentinel("this transfer has already finished");
  return e;
}
const Error& ErrTooManyTransfers() {
  static const Error e =
      Error::Sentinel("too many transfers already running; wait for one to finish");
  return e;
}

json::Value JsonEncode(const JobInfo& j) {
  json::Object o;
  o["id"] = j.ID;
  o["kind"] = j.Kind;
  o["label"] = j.Label;
  o["state"] = j.State;
  o["progress"] = json::ToValue(j.Progress);
  if (j.Result) o["result"] = JsonEncode(*j.Result);
  if (!j.Error.empty()) o["error"] = j.Error;
  o["started"] = j.Started;
  o["elapsedMs"] = j.ElapsedMs;
  return o;
}

Job::Job(std::string id, JobKind kind, std::string label, std::string owner, Time started,
         Context::CancelFunc cancel, const Clock& clock)
    : ID(std::move(id)),
      Kind(std::move(kind)),
      Label(std::move(label)),
      Owner(std::move(owner)),
      Started(started),
      clock_(clock),
      cancel_(std::move(cancel)) {}

// The caller holds mu_, as progress_ is read here. The outcome comes in as arguments, not from the
// members, so that finish can show the final view before it is published. Without a finish time
// the elapsed time runs up to now.
JobInfo Job::infoLocked(const JobState& state, const std::optional<TransferResult>& result,
                        const std::optional<Error>& error, std::optional<Time> finished) const {
  JobInfo j;
  j.ID = ID;
  j.Kind = Kind;
  j.Label = Label;
  j.State = state;
  j.Progress = progress_;
  j.Result = result;
  if (error) j.Error = error->message();
  j.Started = FormatRFC3339(Started);
  Time end = finished ? *finished : clock_.Now();
  j.ElapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(end - Started).count();
  return j;
}

JobInfo Job::Info() const {
  std::lock_guard lock(mu_);
  return infoLocked(state_, result_, error_, finished_);
}

std::optional<Time> Job::Finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

JobState Job::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Job::Report(const Progress& p) {
  std::lock_guard lock(mu_);
  progress_ = p;
}

// Asks the operation to stop and does not wait: the state stays "running" until the operation
// returns, so a second call in between succeeds too. The function is copied under the lock but
// called outside it, so whatever it triggers can use this job.
Result<void> Job::Cancel() {
  Context::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (state_ != "running") return Fail(ErrJobFinished());
    cancel = cancel_;
  }
  cancel();
  return Ok();
}

JobInfo Job::Wait() {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
  }
  return Info();
}

// Works in two locked steps with onDone between them, unlocked. Until onDone returns, the job
// still reads as "running" and Wait still blocks, so who waits can count on onDone being through;
// onDone itself must not call Wait on this job.
void Job::finish(std::optional<TransferResult> result, std::optional<Error> err,
                 const std::function<void(const JobInfo&)>& onDone) {
  JobState state;
  std::optional<Error> error;
  Time finished;
  JobInfo view;
  {
    std::lock_guard lock(mu_);
    // finishing_ covers the time between the two steps, when state_ alone would let a second call
    // in.
    if (state_ != "running" || finishing_) return;
    finishing_ = true;
    finished = clock_.Now();
    if (!err) {
      state = "done";
    } else if (err->Is(Context::Canceled())) {
      state = "cancelled";
      error = Error("cancelled");
    } else if (err->Is(Context::DeadlineExceeded())) {
      state = "failed";
      error = Error::WithCause("timed out: " + err->message(), *err);
    } else {
      state = "failed";
      error = std::move(err);
    }
    if (onDone) view = infoLocked(state, result, error, finished);
  }
  if (onDone) onDone(view);
  {
    std::lock_guard lock(mu_);
    state_ = std::move(state);
    result_ = std::move(result);
    error_ = std::move(error);
    finished_ = finished;
    done_ = true;
  }
  cv_.notify_all();
}

// A limit or retention that is not positive falls back to 4 jobs and 30 minutes.
JobStore::JobStore(JobStoreOptions o)
    : max_(o.MaxJobs > 0 ? o.MaxJobs : 4),
      retention_(o.Retention > Duration::zero() ? o.Retention : std::chrono::minutes(30)),
      clock_(o.TimeSource != nullptr ? *o.TimeSource : SystemClock()),
      reclaim_(o.Reclaim ? std::move(o.Reclaim) : [] { (void)sysmem::Reclaim(); }),
      stop_(Context::WithCancel(Context::Background())) {
  // Started in the body, when all members the thread reads are constructed. WaitFor is both the
  // pause between sweeps and the stop signal, so Close need not wait out an interval.
  sweeper_ = std::thread([this] {
    Duration every = sweepInterval();
    while (!stop_.first.WaitFor(every)) reap(clock_.Now());
  });
}

JobStore::~JobStore() { Close(); }

// A quarter of the retention within bounds: 30 minutes would give 7.5 minutes and is cut to 60
// seconds, 20 ms would give 5 ms and is raised to 10.
Duration JobStore::sweepInterval() const {
  Duration d = retention_ / 4;
  return std::clamp<Duration>(d, std::chrono::milliseconds(10), std::chrono::seconds(60));
}

int JobStore::runningCountLocked() const {
  int n = 0;
  for (const auto& [id, j] : jobs_) {
    if (j->State() == "running") ++n;
  }
  return n;
}

Result<std::shared_ptr<Job>> JobStore::Start(JobKind kind, std::string label, std::string owner,
                                             Operation op,
                                             std::function<void(const JobInfo&)> onDone) {
  if (!op) return Fail("no operation to run");
  std::string id = Base64URLEncode(RandomBytes(12));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto job = std::make_shared<Job>(id, std::move(kind), std::move(label), std::move(owner),
                                   clock_.Now(), cancel, clock_);
  {
    std::lock_guard lock(mu_);
    // Counted and inserted under one lock, so two callers cannot both take the last free place.
    if (closed_ || runningCountLocked() >= max_) {
      cancel();
      if (closed_) return Fail("server is shutting down");
      return Fail(ErrTooManyTransfers());
    }
    jobs_[id] = job;
  }
  auto started = tasks_.Go([this, job, ctx = ctx, cancel = cancel, op = std::move(op),
                            onDone = std::move(onDone)](std::stop_token) mutable {
    bool panicked = false;
    std::optional<TransferResult> result;
    std::optional<Error> error;
    try {
      OperationResult r = op(ctx, *job);
      result = std::move(r.result);
      error = std::move(r.error);
    } catch (const std::exception& e) {
      // An operation that throws ends its job, never the process, and the store goes on.
      panicked = true;
      error = Error(Sprintf("the transfer panicked: %v", e.what()));
    } catch (...) {
      panicked = true;
      error = Error("the transfer panicked: unknown exception");
    }
    // Must come before the count below: until finish has run, this job counts as running itself
    // and the store would never look idle.
    job->finish(std::move(result), std::move(error), onDone);
    if (!panicked) {
      bool idle = false;
      {
        std::lock_guard lock(mu_);
        idle = runningCountLocked() == 0;
      }
      if (idle) ReclaimMemory();
    }
    cancel();
    // What the operation holds (sessions, the caller's state) is let go while the store still
    // waits for this task, never after.
    op = nullptr;
    onDone = nullptr;
  });
  if (!started) {
    // Close came between the check above and the start.
    cancel();
    std::lock_guard lock(mu_);
    jobs_.erase(id);
    return Fail("server is shutting down");
  }
  return job;
}

Result<std::shared_ptr<Job>> JobStore::Get(std::string_view id) const {
  if (id.empty()) return Fail(ErrUnknownJob());
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return Fail(ErrUnknownJob());
  return it->second;
}

Result<void> JobStore::Cancel(std::string_view id) {
  auto j = Get(id);
  if (!j) return Fail(j.error());
  return (*j)->Cancel();
}

// Copies the pointers first, so the snapshots are made without the store's lock. Newest first,
// with the ID deciding between equal start times.
std::vector<JobInfo> JobStore::List() const {
  std::vector<std::shared_ptr<Job>> jobs;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, j] : jobs_) jobs.push_back(j);
  }
  std::vector<JobInfo> out;
  for (const auto& j : jobs) out.push_back(j->Info());
  std::sort(out.begin(), out.end(), [](const JobInfo& a, const JobInfo& b) {
    if (a.Started != b.Started) return a.Started > b.Started;
    return a.ID < b.ID;
  });
  return out;
}

int JobStore::Running() const {
  std::lock_guard lock(mu_);
  return runningCountLocked();
}

// Drops jobs whose age since finishing has reached the retention; a running job has no finish time
// and stays. Callers that hold a pointer keep their job.
int JobStore::reap(Time now) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    auto finished = it->second->Finished();
    bool expired = finished && now - *finished >= retention_;
    if (expired) {
      it = jobs_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

void JobStore::ReclaimMemory() {
  bool expected = false;
  // One reclaim at a time: a request that comes while another runs is dropped, not queued.
  if (!reclaiming_.compare_exchange_strong(expected, true)) return;
  auto started = tasks_.Go([this](std::stop_token) {
    try {
      reclaim_();
    } catch (...) {
      log::Print("memory reclaim after a transfer failed");
    }
    reclaiming_.store(false);
  });
  // A store that is closing reclaims nothing more.
  if (!started) reclaiming_.store(false);
}

void JobStore::Close() {
  std::call_once(stopped_, [this] {
    stop_.second();
    if (sweeper_.joinable()) sweeper_.join();
  });
  std::vector<std::shared_ptr<Job>> jobs;
  {
    std::lock_guard lock(mu_);
    // Set under the lock that also guards the copy, so no job can be added after it and miss its
    // cancel.
    closed_ = true;
    for (const auto& [id, j] : jobs_) jobs.push_back(j);
  }
  for (const auto& j : jobs) (void)j->Cancel();
  tasks_.Stop();
  // Cancelled jobs end at their next step; however long that takes, nothing outlives the store.
  while (!tasks_.Wait(std::chrono::minutes(1))) {
  }
}

}  // namespace vl::dbclient::transfer
