// Memory timelines: one recording (Session) of one environment's memory, sampled through a
// Sampler while somebody holds it, with a sliding window of samples, markers, incremental
// reads, range statistics and CSV/JSON export.
//
// The package does no I/O of its own: the sampler reads the environment, the clock and the
// timer are injected, and exports write to a caller's function. Every Session operation is
// safe from any thread; each takes the recording's one lock for its whole run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/task_group.h"
#include "base/timefmt.h"

namespace vl::memwatch {

// ---- Readings ----------------------------------------------------------------------------------

struct JVMState {
  std::string Source;
  std::string Code;
  std::string Hint;
  bool operator==(const JVMState&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("source", &JVMState::Source, kOmitEmpty),
                           Field("code", &JVMState::Code, kOmitEmpty),
                           Field("hint", &JVMState::Hint, kOmitEmpty));
  }
};

// Which series a reading belongs to; Kind "host" is the whole machine.
struct SeriesMeta {
  std::string Key;
  std::string Service;
  std::string Kind;
  std::string Source;
  std::string Namespace;
  std::string Workload;
  int PID = 0;
  int Pods = 0;
  std::string Runtime;
  double LimitMB = 0;
  JVMState JVM;
  bool operator==(const SeriesMeta&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    using S = SeriesMeta;
    return std::make_tuple(
        Field("key", &S::Key), Field("service", &S::Service), Field("kind", &S::Kind),
        Field("source", &S::Source, kOmitEmpty), Field("namespace", &S::Namespace, kOmitEmpty),
        Field("workload", &S::Workload, kOmitEmpty), Field("pid", &S::PID, kOmitEmpty),
        Field("pods", &S::Pods, kOmitEmpty), Field("runtime", &S::Runtime, kOmitEmpty),
        Field("limitMb", &S::LimitMB, kOmitEmpty), Field("jvm", &S::JVM));
  }
};

struct MemReading {
  SeriesMeta Meta;
  double MB = 0;
  double CPUPct = 0;
  bool HasCPU = false;
};

struct HeapReading {
  std::string Key;
  double UsedMB = 0;
  double CommittedMB = 0;
  double MaxMB = 0;
};

// The health of one source of readings.
struct SourceStatus {
  std::string ID;
  std::string Kind;
  bool OK = false;
  std::string Code;
  std::string Hint;
  std::string Error;
  int64_t TookMs = 0;
  int64_t LastOKAt = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    using S = SourceStatus;
    return std::make_tuple(Field("id", &S::ID), Field("kind", &S::Kind), Field("ok", &S::OK),
                           Field("code", &S::Code, kOmitEmpty), Field("hint", &S::Hint, kOmitEmpty),
                           Field("error", &S::Error, kOmitEmpty),
                           Field("tookMs", &S::TookMs, kOmitEmpty),
                           Field("lastOkAt", &S::LastOKAt, kOmitEmpty));
  }
};

template <class R>
struct Sample {
  std::vector<R> readings;
  std::vector<SourceStatus> statuses;
};

// The source of a recording's readings. Implementations must give up once the context ends
// (time-out or stop) and must be safe to call from a task of their own; a recording never
// calls SampleMem (or SampleHeap) twice at once.
class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual Sample<HeapReading> SampleHeap(const Context& ctx) = 0;
  virtual Sample<MemReading> SampleMem(const Context& ctx) = 0;
};

// ---- Markers ----------------------------------------------------------------------------------

struct Step {
  int64_t At = 0;
  std::string Label;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("at", &Step::At), json::Field("label", &Step::Label));
  }
};

struct Marker {
  std::string ID;
  uint64_t Rev = 0;
  std::string Kind;
  std::string Label;
  int64_t At = 0;
  std::optional<int64_t> End;
  std::string By;
  std::string Ref;
  std::string Group;
  std::string GroupLabel;
  std::string Series;
  std::string EnvHint;
  int Count = 0;
  std::string Level;
  std::vector<Step> Steps;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    using M = Marker;
    return std::make_tuple(Field("id", &M::ID), Field("rev", &M::Rev), Field("kind", &M::Kind),
                           Field("label", &M::Label), Field("at", &M::At),
                           Field("end", &M::End, kOmitEmpty), Field("by", &M::By, kOmitEmpty),
                           Field("ref", &M::Ref, kOmitEmpty), Field("group", &M::Group, kOmitEmpty),
                           Field("groupLabel", &M::GroupLabel, kOmitEmpty),
                           Field("series", &M::Series, kOmitEmpty),
                           Field("hint", &M::EnvHint, kOmitEmpty), Field("count", &M::Count),
                           Field("level", &M::Level), Field("steps", &M::Steps, kOmitEmpty));
  }
};

struct MarkInput {
  std::string Kind;
  std::string Label;
  int64_t At = 0;  // 0: now
  std::optional<int64_t> End;
  std::string By;
  std::string Ref;
  std::string Group;
  std::string GroupLabel;
  std::string Series;
  std::string Hint;
  std::string Level;  // empty: "info"
};

// Refusals of Rename, told apart with Is().
const Error& ErrNeedLabel();
const Error& ErrNoSuchMarker();
const Error& ErrNotManual();
const Error& ErrNotOwner();

// Control characters become spaces, white space runs collapse, and more than 120 code points
// are cut to 119 and "…".
std::string CleanLabel(std::string_view text);

// ---- Holders and status -----------------------------------------------------------------------

struct Holder {
  std::string Kind;  // "viewer" or a timed hold ("pin", ...)
  std::string ID;
  std::string User;
  std::string Ref;
  Time Since{};
  Time Expires{};
  int64_t ExpiresAt = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("kind", &Holder::Kind), Field("user", &Holder::User, kOmitEmpty),
                           Field("ref", &Holder::Ref, kOmitEmpty),
                           Field("expiresAt", &Holder::ExpiresAt, kOmitEmpty));
  }
};

struct Status {
  std::string SessionID;
  std::string State;
  std::string StoppedReason;
  std::string Error;
  int64_t StartedAt = 0;
  int64_t StoppedAt = 0;
  int64_t RetainUntil = 0;
  int64_t LastSampleAt = 0;
  int64_t WindowSec = 0;
  double IntervalSec = 0;
  double EffectiveIntervalSec = 0;
  double JVMIntervalSec = 0;
  bool Truncated = false;
  int SeriesCount = 0;
  int SeriesCap = 0;
  int Failed = 0;
  int Skipped = 0;
  std::string LastError;
  std::vector<Holder> Holders;
  bool Decimated = false;
  double BucketSec = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    using S = Status;
    return std::make_tuple(
        Field("sessionId", &S::SessionID), Field("state", &S::State),
        Field("stoppedReason", &S::StoppedReason, kOmitEmpty),
        Field("error", &S::Error, kOmitEmpty), Field("startedAt", &S::StartedAt),
        Field("stoppedAt", &S::StoppedAt, kOmitEmpty),
        Field("retainUntil", &S::RetainUntil, kOmitEmpty),
        Field("lastSampleAt", &S::LastSampleAt, kOmitEmpty), Field("windowSec", &S::WindowSec),
        Field("intervalSec", &S::IntervalSec),
        Field("effectiveIntervalSec", &S::EffectiveIntervalSec),
        Field("jvmIntervalSec", &S::JVMIntervalSec, kOmitEmpty), Field("truncated", &S::Truncated),
        Field("seriesCount", &S::SeriesCount), Field("seriesCap", &S::SeriesCap),
        Field("failed", &S::Failed), Field("skipped", &S::Skipped, kOmitEmpty),
        Field("lastError", &S::LastError, kOmitEmpty), Field("holders", &S::Holders),
        Field("decimated", &S::Decimated, kOmitEmpty),
        Field("bucketSec", &S::BucketSec, kOmitEmpty));
  }
};

// ---- Reads ------------------------------------------------------------------------------------

struct HeapValue {
  double Used = 0;
  double Committed = 0;
  double Max = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("used", &HeapValue::Used),
                           Field("committed", &HeapValue::Committed, kOmitEmpty),
                           Field("max", &HeapValue::Max, kOmitEmpty));
  }
};

struct Point {
  int64_t T = 0;
  std::map<std::string, double> Mem;
  std::map<std::string, double> CPU;
  std::map<std::string, HeapValue> Heap;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("t", &Point::T), Field("mem", &Point::Mem, kOmitEmpty),
                           Field("cpu", &Point::CPU, kOmitEmpty),
                           Field("heap", &Point::Heap, kOmitEmpty));
  }
};

// A series as readers see it: its description, first and last row and whether it is gone.
struct SeriesInfo {
  SeriesMeta Meta;
  int64_t FirstAt = 0;
  int64_t LastAt = 0;
  bool Gone = false;
};
json::Value JsonEncode(const SeriesInfo& s);

struct Batch {
  Status status;
  std::vector<SourceStatus> sources;
  std::vector<SeriesInfo> series;
  std::vector<Point> points;
  std::vector<Marker> markers;
  std::vector<std::string> removed;
  std::string cursor;
  bool reset = false;
  static constexpr auto JsonFields() {
    using json::Field;
    using B = Batch;
    return std::make_tuple(Field("status", &B::status), Field("sources", &B::sources),
                           Field("series", &B::series), Field("points", &B::points),
                           Field("markers", &B::markers),
                           Field("removed", &B::removed, json::kOmitEmpty),
                           Field("cursor", &B::cursor), Field("reset", &B::reset));
  }
};

struct Stat {
  double Baseline = 0;
  int64_t BaselineAt = 0;
  double Peak = 0;
  int64_t PeakAt = 0;
  double End = 0;
  int64_t EndAt = 0;
  double Min = 0;
  double Avg = 0;
  double Delta = 0;
  double DeltaPct = 0;
  double Retained = 0;
  double SlopeMbPerMin = 0;
  int Samples = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    using S = Stat;
    return std::make_tuple(
        Field("baseline", &S::Baseline), Field("baselineAt", &S::BaselineAt),
        Field("peak", &S::Peak), Field("peakAt", &S::PeakAt), Field("end", &S::End),
        Field("endAt", &S::EndAt), Field("min", &S::Min), Field("avg", &S::Avg),
        Field("delta", &S::Delta), Field("deltaPct", &S::DeltaPct), Field("retained", &S::Retained),
        Field("slopeMbPerMin", &S::SlopeMbPerMin), Field("samples", &S::Samples));
  }
};

struct Spike {
  std::string Key;
  std::string Metric;  // "mem" or "heap"
  int64_t At = 0;
  int64_t PeakAt = 0;
  double FromMB = 0;
  double ToMB = 0;
  double RiseMB = 0;
  double RisePct = 0;
  double WindowSec = 0;
  std::string MarkerID;
  static constexpr auto JsonFields() {
    using json::Field;
    using S = Spike;
    return std::make_tuple(Field("key", &S::Key), Field("metric", &S::Metric), Field("at", &S::At),
                           Field("peakAt", &S::PeakAt), Field("fromMb", &S::FromMB),
                           Field("toMb", &S::ToMB), Field("riseMb", &S::RiseMB),
                           Field("risePct", &S::RisePct), Field("windowSec", &S::WindowSec),
                           Field("markerId", &S::MarkerID, json::kOmitEmpty));
  }
};

struct SeriesSummary {
  std::string Key;
  std::string Service;
  std::string Kind;
  std::string Namespace;
  double LimitMB = 0;
  double LimitPct = 0;
  double HeapMaxMB = 0;
  double HeapPct = 0;
  std::optional<Stat> Mem;
  std::optional<Stat> CPU;
  std::optional<Stat> HeapUsed;
  std::optional<Stat> HeapCommitted;
  int Spikes = 0;
  bool Gone = false;
  JVMState JVM;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    using S = SeriesSummary;
    return std::make_tuple(
        Field("key", &S::Key), Field("service", &S::Service), Field("kind", &S::Kind),
        Field("namespace", &S::Namespace, kOmitEmpty), Field("limitMb", &S::LimitMB, kOmitEmpty),
        Field("limitPct", &S::LimitPct, kOmitEmpty), Field("heapMaxMb", &S::HeapMaxMB, kOmitEmpty),
        Field("heapPct", &S::HeapPct, kOmitEmpty), Field("mem", &S::Mem, kOmitEmpty),
        Field("cpu", &S::CPU, kOmitEmpty), Field("heapUsed", &S::HeapUsed, kOmitEmpty),
        Field("heapCommitted", &S::HeapCommitted, kOmitEmpty), Field("spikes", &S::Spikes),
        Field("gone", &S::Gone), Field("jvm", &S::JVM));
  }
};

struct Summary {
  int64_t From = 0;
  int64_t To = 0;
  int64_t BaselineAt = 0;
  std::vector<SeriesSummary> Series;
  std::vector<Spike> Spikes;
  std::vector<std::string> TopMovers;
  static constexpr auto JsonFields() {
    using json::Field;
    using S = Summary;
    return std::make_tuple(Field("from", &S::From), Field("to", &S::To),
                           Field("baselineAt", &S::BaselineAt), Field("series", &S::Series),
                           Field("spikes", &S::Spikes), Field("topMovers", &S::TopMovers));
  }
};

struct TimeValue {
  int64_t T = 0;
  double V = 0;
};

struct SeriesPoints {
  SeriesInfo Meta;
  std::vector<TimeValue> Mem;
  std::vector<TimeValue> Heap;
};

// ---- Numbers ----------------------------------------------------------------------------------

// Half away from zero to one decimal; NaN and infinities unchanged.
double round1(double v);
// "1.5 GB" from 1024 MB up, else whole MB ("512 MB").
std::string FormatMB(double mb);

// ---- The recording ----------------------------------------------------------------------------

struct Config {
  Duration Interval{};
  Duration MinInterval{};
  Duration JVMInterval{};
  Duration Window{};
  int SeriesCap = 0;
  int MarkerCap = 0;
  double MemAlertMB = 0;
  Duration Retain{};
  Duration ViewerTTL{};
  Duration HoldCap{};
  Duration MemTimeout{};
  Duration JVMTimeout{};
  // Called under the recording's lock with a copy of every marker added, merged, relabelled or
  // ended; it must not block for long nor call back into the recording.
  std::function<void(const Marker&)> OnMarker;
};

// How a recording waits: the deadlines of sampler calls and the pause between memory ticks.
// The system timer uses real deadlines; tests give one that runs on fake time.
class Timer {
 public:
  virtual ~Timer() = default;
  // A child of `parent` that ends with it or once `d` has passed.
  virtual std::pair<Context, Context::CancelFunc> WithTimeout(const Context& parent,
                                                              Duration d) = 0;
};
// Real deadlines; one shared instance.
Timer& SystemTimer();

// What a recording runs on besides its clock; empty members take the production behaviour.
struct Runtime {
  std::shared_ptr<Timer> timer;  // SystemTimer() when empty
  // The recording's threads (its sampling loop, the heap ticks and every sample) run in this
  // group, which their owner stops and waits for at shutdown; a group of the session's own when
  // empty.
  std::shared_ptr<TaskGroup> tasks;
  // Starts the sampling loop (on a task of `tasks` when empty). Tests that drive ticks through
  // SampleNow give one that runs nothing.
  std::function<void(std::function<void()>)> spawn_loop;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // A stopped recording with the defaults applied. `now` is the wall clock when empty.
  static std::shared_ptr<Session> New(std::string id, std::shared_ptr<Sampler> sampler,
                                      std::function<Time()> now, Config cfg, Runtime rt = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& ID() const { return id_; }

  // Holders.
  std::pair<bool, bool> Hold(Holder h);  // (started, resumed)
  bool Touch(Holder h);
  bool HasHolder(std::string_view kind, std::string_view id);
  bool Release(std::string_view kind, std::string_view id, std::string_view reason);
  void ReleaseAfter(std::string_view kind, std::string_view id, Duration d);
  bool Expire();
  void Stop(std::string_view reason);
  void Fail(std::string_view message);
  bool Running();
  Time RetainUntil();
  Time StartedAt();
  std::pair<bool, bool> Apply(Duration interval, Duration jvm_interval);
  void SetMemAlert(double mb);
  Status GetStatus();

  // Markers.
  Marker Mark(MarkInput in);
  Result<Marker> Rename(std::string_view id, std::string_view label, std::string_view user,
                        bool operator_role);
  bool EndRange(std::string_view ref, int64_t end_ms);
  std::vector<std::string> Remove(const std::function<bool(const Marker&)>& test);
  std::pair<Marker, bool> MarkerByID(std::string_view id);

  // Sampling.
  void SampleNow(const Context& ctx);
  std::pair<std::vector<MemReading>, int64_t> LastMem(Duration max_age);

  // Reads.
  Batch Since(std::string_view cursor, int budget);
  std::pair<std::vector<SeriesPoints>, memwatch::Summary> Window(int64_t from, int64_t to);
  memwatch::Summary GetSummary(int64_t from, int64_t to, int64_t baseline, int top);

  // Exports; `write` takes each chunk and answers false to stop.
  Result<void> ExportCSV(const std::function<bool(std::string_view)>& write, int64_t from,
                         int64_t to);
  Result<void> ExportJSON(const std::function<bool(std::string_view)>& write, int64_t from,
                          int64_t to);

  struct State;  // everything under the lock

 private:
  Session(std::string id, std::shared_ptr<Sampler> sampler, std::function<Time()> now, Config cfg,
          Runtime rt);
  void tickMem(const Context& loop_ctx);
  void tickHeap(const Context& loop_ctx);
  void loop(Context ctx, Duration mem_every, Duration heap_every);

  const std::string id_;
  std::unique_ptr<State> st_;
  std::mutex mu_;
  std::shared_ptr<Sampler> sampler_;
  std::function<Time()> now_;
  Runtime rt_;
  // Shared with sampler tasks, which may outlive a tick (and the recording).
  std::shared_ptr<std::atomic<bool>> mem_busy_;
  std::shared_ptr<std::atomic<bool>> heap_busy_;
};

}  // namespace vl::memwatch
