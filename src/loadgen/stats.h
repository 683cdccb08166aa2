// Run statistics: running aggregates per label and for the whole run, a per-second series, a
// response-time histogram, and the Statistics document written as statistics.json.
//
// Every figure is exact except the percentiles, which come from a bounded uniform reservoir of
// elapsed times, so a run of millions of requests keeps a fixed memory per label.
//
// Thread safety: a Collector and its aggregates have no lock of their own. The run's collector
// lock must be held around every Add and every read (percentiles sort reservoirs in place).
// liveTiming has its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json/json.h"
#include "loadgen/records.h"
#include "loadgen/suite.h"

namespace vl::loadgen {

inline constexpr size_t kReservoirSize = 200000;
inline constexpr size_t kBucketReservoirSize = 256;
inline constexpr size_t kMaxFailureKeys = 1000;

struct FailureCount {
  std::string message;
  int64_t count = 0;
  bool operator==(const FailureCount&) const = default;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("message", &FailureCount::message),
                           json::Field("count", &FailureCount::count));
  }
};

class Aggregate {
 public:
  Aggregate(std::string label, uint64_t seed);

  void Add(const Sample& s, double apdexT);

  double AvgMs() const;
  double StdDevMs() const;
  double ErrorPct() const;
  double Apdex() const;
  double DurationSec() const;
  double Throughput() const;
  double ReceivedKBPerSec() const;
  double SentKBPerSec() const;
  // Nearest-rank percentile of the reservoir (p from 0 to 100); 0 when empty. May sort it.
  double Percentile(double p);
  // The most frequent failures, count descending then message ascending; n <= 0 gives all.
  std::vector<FailureCount> TopFailures(int n) const;
  const std::vector<double>& reservoir() const { return elapsed_; }
  int64_t seen() const { return seen_; }

  std::string Label;
  int64_t Count = 0;
  int64_t Errors = 0;
  int64_t Bytes = 0;
  int64_t Sent = 0;
  double SumMs = 0;
  double SumSqMs = 0;
  double MinMs;
  double MaxMs = 0;
  Time First{};
  Time Last{};
  int64_t Satisfied = 0;
  int64_t Tolerated = 0;
  std::map<std::string, int64_t> Codes;
  std::map<std::string, int64_t> Failures;

 private:
  std::vector<double> elapsed_;
  int64_t seen_ = 0;
  std::mt19937_64 rng_;
};

// A new aggregate whose generator is seeded from the clock's nanoseconds.
std::unique_ptr<Aggregate> newAggregate(std::string label, const Clock& clock = SystemClock());

struct TimePoint {
  int64_t sec = 0;
  double throughput = 0;
  double errorRate = 0;
  double avgMs = 0;
  double p95Ms = 0;
  double maxMs = 0;
  int64_t threads = 0;
  double recvKBps = 0;
  double sentKBps = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("sec", &TimePoint::sec), json::Field("throughput", &TimePoint::throughput),
        json::Field("errorRate", &TimePoint::errorRate), json::Field("avgMs", &TimePoint::avgMs),
        json::Field("p95Ms", &TimePoint::p95Ms), json::Field("maxMs", &TimePoint::maxMs),
        json::Field("threads", &TimePoint::threads), json::Field("recvKBps", &TimePoint::recvKBps),
        json::Field("sentKBps", &TimePoint::sentKBps));
  }
};

struct LabelStats {
  std::string label;
  int64_t samples = 0;
  int64_t errors = 0;
  double errorPct = 0;
  double avgMs = 0;
  double minMs = 0;
  double maxMs = 0;
  double medianMs = 0;
  double p90Ms = 0;
  double p95Ms = 0;
  double p99Ms = 0;
  double stdDevMs = 0;
  double throughput = 0;
  double receivedKBPerSec = 0;
  double sentKBPerSec = 0;
  double apdex = 0;
  std::string apdexRating;
  std::map<std::string, int64_t> codes;
  std::vector<FailureCount> failures;
  static constexpr auto JsonFields() {
    using json::kOmitEmpty;
    using L = LabelStats;
    return std::make_tuple(
        json::Field("label", &L::label), json::Field("samples", &L::samples),
        json::Field("errors", &L::errors), json::Field("errorPct", &L::errorPct),
        json::Field("avgMs", &L::avgMs), json::Field("minMs", &L::minMs),
        json::Field("maxMs", &L::maxMs), json::Field("medianMs", &L::medianMs),
        json::Field("p90Ms", &L::p90Ms), json::Field("p95Ms", &L::p95Ms),
        json::Field("p99Ms", &L::p99Ms), json::Field("stdDevMs", &L::stdDevMs),
        json::Field("throughput", &L::throughput),
        json::Field("receivedKBPerSec", &L::receivedKBPerSec),
        json::Field("sentKBPerSec", &L::sentKBPerSec), json::Field("apdex", &L::apdex),
        json::Field("apdexRating", &L::apdexRating), json::Field("codes", &L::codes, kOmitEmpty),
        json::Field("failures", &L::failures, kOmitEmpty));
  }
};

struct ScenarioStats {
  std::string name;
  int64_t weight = 0;
  int64_t iterations = 0;
  double sharePct = 0;
  double wantPct = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &ScenarioStats::name),
                           json::Field("weight", &ScenarioStats::weight),
                           json::Field("iterations", &ScenarioStats::iterations),
                           json::Field("sharePct", &ScenarioStats::sharePct),
                           json::Field("wantPct", &ScenarioStats::wantPct));
  }
};

// The content of statistics.json.
struct Statistics {
  std::string suite;
  std::string description;
  std::string baseUrl;
  Time started{};
  Time ended{};
  double durationSec = 0;
  bool complete = false;
  Load load;
  LabelStats total;
  std::vector<LabelStats> labels;
  std::vector<TimePoint> series;
  std::optional<Verdict> verdict;
  std::vector<std::string> data;
  std::string cookies;
  std::optional<Comparison> comparison;
  std::optional<TargetStats> target;
  std::string model;
  int64_t iterations = 0;
  int64_t droppedIterations = 0;
  std::vector<ScenarioStats> scenarios;

  static constexpr auto JsonFields() {
    using json::kOmitEmpty;
    using S = Statistics;
    return std::make_tuple(
        json::Field("suite", &S::suite), json::Field("description", &S::description, kOmitEmpty),
        json::Field("baseUrl", &S::baseUrl, kOmitEmpty), json::Field("started", &S::started),
        json::Field("ended", &S::ended), json::Field("durationSec", &S::durationSec),
        json::Field("complete", &S::complete), json::Field("load", &S::load),
        json::Field("total", &S::total), json::Field("labels", &S::labels, json::kNullEmpty),
        json::Field("series", &S::series, kOmitEmpty),
        json::Field("verdict", &S::verdict, kOmitEmpty), json::Field("data", &S::data, kOmitEmpty),
        json::Field("cookies", &S::cookies, kOmitEmpty),
        json::Field("comparison", &S::comparison, kOmitEmpty),
        json::Field("target", &S::target, kOmitEmpty), json::Field("model", &S::model),
        json::Field("iterations", &S::iterations),
        json::Field("droppedIterations", &S::droppedIterations, kOmitEmpty),
        json::Field("scenarios", &S::scenarios, kOmitEmpty));
  }
};

// statistics.json's text: two-space indent, no final line break. Fails on a figure JSON cannot
// hold (a non-finite number).
vl::Result<std::string> EncodeStatistics(const Statistics& st);
// Reads statistics.json; null and absent lists both read as empty.
vl::Result<Statistics> ParseStatistics(std::string_view text);

class Collector {
 public:
  // Seconds of the series count from `start`; apdexMs is the Apdex threshold T. The clock seeds
  // the generators (a fake clock makes the draws repeat).
  Collector(Time start, int64_t apdexMs, const Clock& clock = SystemClock());
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  void Add(const Sample& s);
  // Points from second max(first, 0) through the last second with a sample.
  std::vector<TimePoint> SeriesFrom(int64_t first);
  std::vector<TimePoint> Series() { return SeriesFrom(0); }
  // (counts per bin, bin width in ms); ({}, 0) when there is nothing to show.
  std::pair<std::vector<int64_t>, double> Histogram(int bins);
  // The label aggregates in first-seen order.
  std::vector<Aggregate*> SortedLabels();

  Aggregate Total;
  int64_t maxSec() const { return maxSec_; }

 private:
  struct bucket {
    int64_t Samples = 0, Errors = 0;
    double SumMs = 0, MaxMs = 0;
    int64_t Bytes = 0, Sent = 0, Threads = 0;
    std::vector<double> elapsed;
    int64_t seen = 0;
  };

  const Clock& clock_;
  std::unordered_map<std::string, std::unique_ptr<Aggregate>> byLabel_;
  std::vector<std::string> order_;
  double apdexT_;
  Time start_;
  std::unordered_map<int64_t, bucket> buckets_;
  int64_t maxSec_ = -1;
  std::mt19937_64 rng_;
  Aggregate* lastLabel_ = nullptr;
  bucket* lastBucket_ = nullptr;
  int64_t lastSec_ = 0;
};

// A collector for one run, as the engine makes it: the run's start and the suite's Apdex
// threshold in milliseconds.
std::unique_ptr<Collector> NewCollector(Time start, int64_t apdexMs,
                                        const Clock& clock = SystemClock());

// The final figures of one aggregate.
LabelStats labelStats(Aggregate& a);
std::string apdexRating(double score);
// A histogram bin width of 1, 2, 5 or 10 times a power of ten.
double niceWidth(double x);
// Trimmed, and cut to n code points followed by "…" when longer.
std::string truncate(std::string_view text, size_t n);

// Elapsed times for the console's summary lines; safe for concurrent use.
class liveTiming {
 public:
  void add(double ms);
  // The elapsed times of a batch, under one lock.
  void addAll(const std::vector<Sample>& samples);
  struct Drained {
    double mean = 0, min = 0, max = 0;
  };
  // The figures since the previous drain, and a reset; zeros when nothing was added.
  Drained drain();

 private:
  void addLocked(double ms);  // with mu_ held
  std::mutex mu_;
  int64_t count_ = 0;
  double sum_ = 0;
  double min_ = std::numeric_limits<double>::max();
  double max_ = 0;
};

}  // namespace vl::loadgen
