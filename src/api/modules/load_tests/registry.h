// The run registry shared by the JMeter runner and the native engine: one record per run while
// it runs and for a while after, the panel-wide limit of concurrent runs, a bounded history per
// workspace, the peak host memory seen during runs, and the reaper that notices a run's end,
// writes the closing console line and hands a copy to the end-of-run hook.
//
// Thread safety: every method may be called from any thread. The registry's one lock guards the
// list and the changing fields of each record; it is never held across Wait, Stop, file I/O or
// the end-of-run hook.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/task_group.h"
#include "base/timefmt.h"
#include "sysmem/sysmem.h"

namespace vl::modules::load_tests {

inline constexpr int64_t maxConcurrentRuns = 4;
inline constexpr size_t kHistoryPerScope = 25;
inline constexpr size_t kConsoleTail = 262144;

// Progress figures of a run, read from its console's summary lines.
struct JMeterProgress {
  std::string Phase = "starting";
  int64_t Samples = 0;
  std::string Elapsed;
  double Throughput = 0;
  int64_t AvgMs = 0;
  int64_t MinMs = 0;
  int64_t MaxMs = 0;
  int64_t Errors = 0;
  double ErrorPct = 0;
  int64_t ActiveT = 0;
  int64_t StartedT = 0;
  int64_t FinishedT = 0;
  std::string Message;

  static constexpr auto JsonFields() {
    using P = JMeterProgress;
    return std::make_tuple(
        json::Field("phase", &P::Phase), json::Field("samples", &P::Samples),
        json::Field("elapsed", &P::Elapsed), json::Field("throughput", &P::Throughput),
        json::Field("avgMs", &P::AvgMs), json::Field("minMs", &P::MinMs),
        json::Field("maxMs", &P::MaxMs), json::Field("errors", &P::Errors),
        json::Field("errorPct", &P::ErrorPct), json::Field("activeThreads", &P::ActiveT),
        json::Field("startedThreads", &P::StartedT), json::Field("finishedThreads", &P::FinishedT),
        json::Field("message", &P::Message));
  }
};

// A writer the reaper puts the closing line into.
class ConsoleWriter {
 public:
  virtual ~ConsoleWriter() = default;
  virtual void Write(std::string_view text) = 0;
  virtual void Close() = 0;
};

// The handle on a JMeter process or a native engine run.
class loadProc {
 public:
  virtual ~loadProc() = default;
  virtual std::unique_ptr<ConsoleWriter> Console() = 0;
  virtual Result<void> Stop() = 0;
  // Blocks until the run has ended; its error, none for a clean end.
  virtual Result<void> Wait() = 0;
  // Native runs only: "passed", "failed" or empty.
  virtual std::optional<std::string> Verdict() { return std::nullopt; }
};

// One run of either engine. The fixed fields are set before the record enters the registry;
// the others change only under the registry's lock.
struct jmeterRun {
  std::string Scope;
  std::string ID;
  std::string Script;
  std::string Engine;
  std::string Mode;
  std::string Target;
  int64_t Threads = 0;
  int64_t RampUp = 0;
  int64_t Loops = 0;
  Time StartedAt{};
  Time EndedAt{};
  std::string Status;
  std::string Err;
  std::string RunDir;
  std::string Trigger;
  std::string Notify;
  std::string Verdict;
  int64_t ExpectedSamples = 0;
  double StartUsedMB = 0;
  double PeakUsedMB = 0;
  double PeakUsedPct = 0;
  std::shared_ptr<loadProc> proc;
  std::optional<JMeterProgress> finalProgress;
  // Set by the reaper once Wait returned: until then the record holds a slot, even when a stop
  // marked it "stopped" and the process is still exiting.
  bool reaped = false;
};

using RunPtr = std::shared_ptr<jmeterRun>;

// `scopeDir`, `jmeterResultsDir`, `jmeterDynamicDir`: folders of a workspace scope, relative to
// the panel's working directory.
std::string scopeDir(std::string_view scope);
std::string jmeterResultsDir(std::string_view scope);
std::string jmeterDynamicDir(std::string_view scope);

// The local time stamp of run ids: "20250314-091502047".
std::string runStamp(Time t);

// Whole-number and float readers that give 0 for anything else.
int64_t atoi(std::string_view text);
double atof(std::string_view text);

// The tail (last 256 KiB) of the run's console.log; empty for a bad id or unreadable file.
std::string readJMeterConsole(std::string_view scope, std::string_view run_id);
JMeterProgress parseJMeterProgress(std::string_view console);

// Creates the run folder `root`/`name`-`stamp` exclusively, moving the stamp one millisecond on
// while the folder is taken, so that two starts in one millisecond get folders of their own.
// Gives the run id and folder.
Result<std::pair<std::string, std::string>> makeRunFolder(const std::string& root,
                                                          std::string_view name, Time now);

struct RegistryOptions {
  const Clock* clock = &SystemClock();
  std::function<sysmem::Stats()> read_memory = sysmem::Read;
  Duration sample_every = std::chrono::seconds(2);
  // The end-of-run hook; gets a copy of the finished record.
  std::function<void(const jmeterRun&)> on_run_ended;
};

class Registry {
 public:
  explicit Registry(RegistryOptions opts = {});
  // Stops every running run and waits for the reapers and the sampler.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  const Clock& clock() const { return *opts_.clock; }
  sysmem::Stats ReadMemory() const { return opts_.read_memory(); }
  void SetOnRunEnded(std::function<void(const jmeterRun&)> fn);

  // Records that hold a slot: every scope, or one scope exactly.
  int64_t countLiveJMeterRuns();
  int64_t countLiveJMeterRunsFor(std::string_view scope);

  // The binding half of a start. Under the lock: counts again and gives the count when the
  // limit is reached (nothing started), else calls `start` (which fills the record's proc or
  // fails), appends the record, trims the history and starts the sampler. After the lock the
  // reaper starts. `start` runs under the lock and must not call back into the registry.
  struct Refused {
    int64_t live = 0;
  };
  std::variant<Refused, Error, RunPtr> Register(
      RunPtr rec, const std::function<Result<void>(jmeterRun&)>& start);

  // Copies of the records of one scope, registry order.
  std::vector<jmeterRun> Snapshot(std::string_view scope);
  std::optional<jmeterRun> Find(std::string_view scope, std::string_view id);
  RunPtr FindShared(std::string_view scope, std::string_view id);
  // Marks the running records of the scope ("" id: all of them) "stopped" and gives them.
  std::vector<RunPtr> MarkStopped(std::string_view scope, std::string_view id);
  // Drops the scope's records that are not running.
  void ClearEnded(std::string_view scope);

  // Stops every running run (panel shutdown); the reapers then finish them.
  void StopAll();
  // At panel shutdown: stops every running run and waits up to `limit` for the reapers and the
  // memory sampler; true when none is left. A run registered afterwards is stopped and reaped by
  // its caller.
  bool Shutdown(Duration limit);

  // One pass of the memory sampler with this reading: raises the peaks of running records;
  // false when none was running.
  bool samplePeaks(const sysmem::Stats& m);

  // For tests: appends an already finished or running record without a reaper.
  void addForTest(RunPtr rec);
  // Waits until no reaper is left (tests).
  void waitIdle();

 private:
  void trimJMeterHistoryLocked();
  void startMemorySamplerLocked();
  void reapJMeterRun(RunPtr rec);
  void sampler(std::stop_token st);
  int64_t countLiveLocked(const std::string* scope) const;

  RegistryOptions opts_;
  std::mutex jmeterMu;
  std::condition_variable_any cv_;
  std::vector<RunPtr> jmeterRuns;
  bool samplerRunning = false;
  int reapers_ = 0;
  std::jthread sampler_;
  // The reapers' threads; last, so that they are joined before the state they use goes.
  TaskGroup reaping_;
};

}  // namespace vl::modules::load_tests
