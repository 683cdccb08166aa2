/*
 * Turns a stream of samples into the figures of a load run. Collector::Add passes each sample to
 * the run total, to its label's aggregate and to the bucket of the second it started in. Those
 * keep running sums and a bounded random selection of elapsed times, from which averages, rates,
 * percentiles, the series and the histogram are worked out on request. labelStats copies one
 * aggregate into plain figures, and EncodeStatistics writes the finished document. liveTiming
 * stands apart, keeping a short window that each drain empties.
 */
#include "loadgen/stats.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/strings.h"

namespace vl::loadgen {

namespace {

// Takes ticks as nanoseconds: a count of 1500000 gives 1.5 ms.
double toMs(Duration d) { return static_cast<double>(d.count()) / 1e6; }

uint64_t seedOf(const Clock& clock) {
  return static_cast<uint64_t>(clock.Now().time_since_epoch().count());
}

}  // namespace

// MinMs starts at the largest double so that the first sample replaces it; until then it is no
// real figure, and readers must check Count.
Aggregate::Aggregate(std::string label, uint64_t seed)
    : Label(std::move(label)), MinMs(std::numeric_limits<double>::max()), rng_(seed) {}

std::unique_ptr<Aggregate> newAggregate(std::string label, const Clock& clock) {
  return std::make_unique<Aggregate>(std::move(label), seedOf(clock));
}

void Aggregate::Add(const Sample& s, double apdexT) {
  double e = toMs(s.Elapsed);
  Count++;
  if (!s.Success) Errors++;
  Bytes += s.Bytes;
  Sent += s.SentBytes;
  SumMs += e;
  SumSqMs += e * e;
  if (e < MinMs) MinMs = e;
  if (e > MaxMs) MaxMs = e;
  // Samples may arrive in any order of start, so First and Last widen to the earliest start and
  // the latest end. A zero First means not set yet.
  if (IsZero(First) || s.Start < First) First = s.Start;
  Time end = s.Start + s.Elapsed;
  if (end > Last) Last = end;
  // Only successes score. With a threshold of 500, 500 ms is satisfied, 2000 ms tolerated and 2001
  // ms neither; failures and slow samples still count in the divisor of Apdex.
  if (s.Success) {
    if (e <= apdexT) {
      Satisfied++;
    } else if (e <= 4 * apdexT) {
      Tolerated++;
    }
  }
  Codes[s.Code]++;
  if (!s.Success) {
    std::string key = !s.Failure.empty()   ? s.Failure
                      : !s.Message.empty() ? s.Message
                                           : "unknown failure";
    auto it = Failures.find(key);
    // Bounds the map when messages vary per request: once 999 keys exist, a new message goes to
    // "other failures", the 1000th key, while known messages keep their own counts.
    if (it == Failures.end() && Failures.size() >= kMaxFailureKeys - 1) {
      Failures["other failures"]++;
    } else if (it == Failures.end()) {
      Failures.emplace(std::move(key), 1);
    } else {
      it->second++;
    }
  }
  // Reservoir sampling: seen_ must grow before the draw so that sample n is kept with chance
  // kReservoirSize/n, or one half at n=400000. The replaced slot is uniform, so Percentile may
  // sort the reservoir between adds without skewing the selection.
  seen_++;
  if (elapsed_.size() < kReservoirSize) {
    elapsed_.push_back(e);
  } else {
    uint64_t j = UniformBelow(rng_, static_cast<uint64_t>(seen_));
    if (j < kReservoirSize) elapsed_[j] = e;
  }
}

double Aggregate::AvgMs() const { return Count == 0 ? 0 : SumMs / static_cast<double>(Count); }

double Aggregate::StdDevMs() const {
  if (Count == 0) return 0;
  double mean = AvgMs();
  // Variance as the mean of squares minus the square of the mean: elapsed 1 and 3 give 5 - 4 = 1.
  // Rounding can push it just below 0 when the samples are nearly equal, and the check below keeps
  // that from reaching sqrt as NaN.
  double v = SumSqMs / static_cast<double>(Count) - mean * mean;
  return v <= 0 ? 0 : std::sqrt(v);
}

double Aggregate::ErrorPct() const {
  return Count == 0 ? 0 : static_cast<double>(Errors) / static_cast<double>(Count) * 100;
}

double Aggregate::Apdex() const {
  if (Count == 0) return 0;
  // Tolerated samples count half: 6 satisfied and 2 tolerated of 10 give 0.7.
  return (static_cast<double>(Satisfied) + 0.5 * static_cast<double>(Tolerated)) /
         static_cast<double>(Count);
}

double Aggregate::DurationSec() const {
  if (Count == 0) return 0;
  auto d = (Last - First).count();
  // Whole seconds and the remainder are converted apart to keep precision. The fallbacks below
  // keep the result above 0 whenever there are samples, because the rate methods divide by it.
  double secs = static_cast<double>(d / 1000000000) + static_cast<double>(d % 1000000000) / 1e9;
  if (secs > 0) return secs;
  if (SumMs / 1000 > 0) return SumMs / 1000;
  return 0.001;
}

double Aggregate::Throughput() const {
  return Count == 0 ? 0 : static_cast<double>(Count) / DurationSec();
}
double Aggregate::ReceivedKBPerSec() const {
  return Count == 0 ? 0 : static_cast<double>(Bytes) / 1024 / DurationSec();
}
double Aggregate::SentKBPerSec() const {
  return Count == 0 ? 0 : static_cast<double>(Sent) / 1024 / DurationSec();
}

double Aggregate::Percentile(double p) {
  if (elapsed_.empty()) return 0;
  // Skips the sort when nothing has disturbed the order, as in labelStats, which asks for four
  // percentiles in a row.
  if (!std::is_sorted(elapsed_.begin(), elapsed_.end()))
    std::sort(elapsed_.begin(), elapsed_.end());
  auto n = static_cast<int64_t>(elapsed_.size());
  // With n=10, p=95 gives ceil(9.5)=10, the last element, and p=50 gives the fifth. p=0 gives rank
  // 0, which the clamp raises to 1.
  auto rank = static_cast<int64_t>(std::ceil(p / 100 * static_cast<double>(n)));
  rank = std::clamp<int64_t>(rank, 1, n);
  return elapsed_[static_cast<size_t>(rank - 1)];
}

std::vector<FailureCount> Aggregate::TopFailures(int n) const {
  std::vector<FailureCount> out;
  out.reserve(Failures.size());
  for (const auto& [m, c] : Failures) out.push_back({m, c});
  std::stable_sort(out.begin(), out.end(), [](const FailureCount& a, const FailureCount& b) {
    return a.count > b.count;  // equal counts keep the map's ascending message order
  });
  if (n > 0 && static_cast<size_t>(n) < out.size()) out.resize(static_cast<size_t>(n));
  return out;
}

std::string apdexRating(double a) {
  // Each band includes its lower bound, so 0.85 is Good; the tests must stay in descending order.
  if (a >= 0.94) return "Excellent";
  if (a >= 0.85) return "Good";
  if (a >= 0.70) return "Fair";
  if (a >= 0.50) return "Poor";
  return "Unacceptable";
}

// Takes a mutable reference because Percentile may reorder the reservoir.
LabelStats labelStats(Aggregate& a) {
  LabelStats s;
  s.label = a.Label;
  s.samples = a.Count;
  s.errors = a.Errors;
  s.errorPct = a.ErrorPct();
  s.avgMs = a.AvgMs();
  s.minMs = a.Count > 0 ? a.MinMs : 0;
  s.maxMs = a.MaxMs;
  s.medianMs = a.Percentile(50);
  s.p90Ms = a.Percentile(90);
  s.p95Ms = a.Percentile(95);
  s.p99Ms = a.Percentile(99);
  s.stdDevMs = a.StdDevMs();
  s.throughput = a.Throughput();
  s.receivedKBPerSec = a.ReceivedKBPerSec();
  s.sentKBPerSec = a.SentKBPerSec();
  s.apdex = a.Apdex();
  s.apdexRating = apdexRating(s.apdex);
  s.codes = a.Codes;
  s.failures = a.TopFailures(10);
  return s;
}

// The clock is held by reference and used again for each new label, so it must outlive the
// collector. The constant gives the bucket generator a different seed from Total's when both read
// the same time.
Collector::Collector(Time start, int64_t apdexMs, const Clock& clock)
    : Total("Total", seedOf(clock)),
      clock_(clock),
      apdexT_(static_cast<double>(apdexMs)),
      start_(start),
      rng_(seedOf(clock) ^ 0x9e3779b97f4a7c15ULL) {}

std::unique_ptr<Collector> NewCollector(Time start, int64_t apdexMs, const Clock& clock) {
  return std::make_unique<Collector>(start, apdexMs, clock);
}

void Collector::Add(const Sample& s) {
  Total.Add(s, apdexT_);
  // Samples come in runs of one label and one second: the last ones found are tried first.
  if (!lastLabel_ || lastLabel_->Label != s.Label) {
    auto it = byLabel_.find(s.Label);
    if (it == byLabel_.end()) {
      it = byLabel_.emplace(s.Label, newAggregate(s.Label, clock_)).first;
      order_.push_back(s.Label);
    }
    // The pointer stays valid as the map grows, because the map owns the aggregate through a
    // unique_ptr.
    lastLabel_ = it->second.get();
  }
  lastLabel_->Add(s, apdexT_);

  // A sample belongs to the second it started in, not the one it ended in; one that started before
  // the run goes to second 0.
  int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(s.Start - start_).count();
  if (sec < 0) sec = 0;
  // The null check is needed because lastSec_ starts at 0, which is also a real second.
  if (!lastBucket_ || lastSec_ != sec) {
    lastBucket_ = &buckets_[sec];  // the map's elements stay put when it grows
    lastSec_ = sec;
  }
  bucket& b = *lastBucket_;
  maxSec_ = std::max(maxSec_, sec);
  double e = toMs(s.Elapsed);
  b.Samples++;
  if (!s.Success) b.Errors++;
  b.SumMs += e;
  b.MaxMs = std::max(b.MaxMs, e);
  b.Bytes += s.Bytes;
  b.Sent += s.SentBytes;
  b.Threads = std::max(b.Threads, s.AllThread);
  b.seen++;
  if (b.elapsed.size() < kBucketReservoirSize) {
    b.elapsed.push_back(e);
  } else {
    uint64_t j = UniformBelow(rng_, static_cast<uint64_t>(b.seen));
    if (j < kBucketReservoirSize) b.elapsed[j] = e;
  }
}

std::vector<TimePoint> Collector::SeriesFrom(int64_t first) {
  std::vector<TimePoint> out;
  for (int64_t i = std::max<int64_t>(first, 0); i <= maxSec_; i++) {
    TimePoint p;
    p.sec = i;
    auto it = buckets_.find(i);
    // A second without samples still yields a point, all zeros but for sec, so the series has no
    // gaps.
    if (it != buckets_.end() && it->second.Samples > 0) {
      bucket& b = it->second;
      // A bucket spans one second, so its plain counts are already per-second rates; errorRate is
      // errors per second, not a percentage.
      p.throughput = static_cast<double>(b.Samples);
      p.errorRate = static_cast<double>(b.Errors);
      p.avgMs = b.SumMs / static_cast<double>(b.Samples);
      p.maxMs = b.MaxMs;
      p.threads = b.Threads;
      p.recvKBps = static_cast<double>(b.Bytes) / 1024;
      p.sentKBps = static_cast<double>(b.Sent) / 1024;
      std::sort(b.elapsed.begin(), b.elapsed.end());
      auto m = static_cast<int64_t>(b.elapsed.size());
      // Nearest rank as an index: 256 values give ceil(243.2)-1 = 243, and a single value gives 0.
      auto idx =
          std::max<int64_t>(static_cast<int64_t>(std::ceil(static_cast<double>(m) * 0.95)) - 1, 0);
      p.p95Ms = b.elapsed[static_cast<size_t>(idx)];
    }
    out.push_back(p);
  }
  return out;
}

double niceWidth(double x) {
  if (x <= 0) return 1;
  // Splits x into a power of ten and a factor from 1 up to 10, then rounds the factor up: 37 is
  // 3.7 times 10 and gives 50.
  double p = std::pow(10, std::floor(std::log10(x)));
  double f = x / p;
  if (f <= 1) return p;
  if (f <= 2) return 2 * p;
  if (f <= 5) return 5 * p;
  return 10 * p;
}

std::pair<std::vector<int64_t>, double> Collector::Histogram(int bins) {
  if (Total.reservoir().empty() || bins <= 0) return {{}, 0};
  // Scaling to the 99th percentile keeps a few slow outliers from squeezing the rest into one bin.
  // With top 370 and 10 bins the width is 50: 120 ms falls in bin 2, and 900 ms in the last bin,
  // which takes everything beyond the range.
  double top = Total.Percentile(99);
  if (top <= 0) top = Total.MaxMs;
  if (top <= 0) return {{}, 0};
  double width = niceWidth(top / bins);
  std::vector<int64_t> counts(static_cast<size_t>(bins), 0);
  for (double v : Total.reservoir()) {
    double q = std::trunc(v / width);
    // The limit is compared as a double before the cast, so a huge quotient cannot overflow the
    // integer.
    int64_t idx = q >= bins ? bins - 1 : q < 0 ? 0 : static_cast<int64_t>(q);
    counts[static_cast<size_t>(idx)]++;
  }
  return {std::move(counts), width};
}

// The collector keeps ownership, so the pointers must not be used after it is gone. Add extends
// order_ and byLabel_ together, so the lookup finds each label.
std::vector<Aggregate*> Collector::SortedLabels() {
  std::vector<Aggregate*> out;
  out.reserve(order_.size());
  for (const auto& l : order_) out.push_back(byLabel_.at(l).get());
  return out;
}

std::string truncate(std::string_view text, size_t n) {
  std::string_view t = TrimSpace(text);
  size_t i = 0, count = 0;
  while (i < t.size() && count < n) {
    auto [r, w] = DecodeRune(t.substr(i));
    (void)r;
    // Advances by whole code points so that the cut never splits one; a width of 0 still moves one
    // byte, or the loop would not end. With n=3, "abc" is returned as it is and "abcd" becomes
    // "abc" plus the ellipsis.
    i += w == 0 ? 1 : w;
    count++;
  }
  if (i >= t.size()) return std::string(t);
  return std::string(t.substr(0, i)) + "\u2026";
}

void liveTiming::addLocked(double ms) {
  count_++;
  sum_ += ms;
  min_ = std::min(min_, ms);
  max_ = std::max(max_, ms);
}

void liveTiming::add(double ms) {
  std::lock_guard lock(mu_);
  addLocked(ms);
}

void liveTiming::addAll(const std::vector<Sample>& samples) {
  std::lock_guard lock(mu_);
  for (const auto& s : samples)
    addLocked(std::chrono::duration<double, std::milli>(s.Elapsed).count());
}

liveTiming::Drained liveTiming::drain() {
  std::lock_guard lock(mu_);
  Drained d;
  // The count check avoids dividing by zero and keeps the starting min_ from being reported.
  // Reading and resetting under one lock means that each added time lands in exactly one window.
  if (count_ > 0) d = {sum_ / static_cast<double>(count_), min_, max_};
  count_ = 0;
  sum_ = 0;
  min_ = std::numeric_limits<double>::max();
  max_ = 0;
  return d;
}

namespace {

// Searches nested arrays and objects depth first and stops at the first hit. Only doubles can be
// non-finite, so other scalars pass.
bool hasNonFinite(const json::Value& x) {
  if (x.is_double()) return !std::isfinite(x.get_double());
  if (x.is_array()) {
    for (const auto& e : x.get_array()) {
      if (hasNonFinite(e)) return true;
    }
  }
  if (x.is_object()) {
    for (const auto& kv : x.get_object()) {
      if (hasNonFinite(kv.value())) return true;
    }
  }
  return false;
}

}  // namespace

vl::Result<std::string> EncodeStatistics(const Statistics& st) {
  // The check runs on the converted tree, so it covers the figures of nested labels and series
  // points without naming any field.
  json::Value v = json::ToValue(st);
  // The emitter would write a non-finite figure as null, which a reader takes for "absent".
  if (hasNonFinite(v)) return vl::Fail("json: unsupported value: a figure is not a finite number");
  return json::WriteIndent(v);
}

vl::Result<Statistics> ParseStatistics(std::string_view text) {
  return json::Unmarshal<Statistics>(text);
}

}  // namespace vl::loadgen
