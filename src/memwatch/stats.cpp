/*
 * Turns recorded samples into statistics per series, a list of spikes and a ranking by memory
 * growth. summarize drives the work: it pulls the samples of each series out of the buffer, hands
 * them to computeStat, runs detectSpikes on memory and used heap, and lets attribute pick the
 * marker that best explains each spike. No state is kept between calls. Samples must come in
 * ascending time, because the last one is taken as the end and the look-back window only moves
 * forward.
 */
#include <algorithm>
#include <cmath>

#include "memwatch/internal.h"

namespace vl::memwatch {

namespace {

// This span serves three purposes: how far back the low of a spike may lie, how long a spike stays
// open without a new peak, and how long before the low a marker may still explain it.
constexpr int64_t kSpikeLookbackMs = 30000;
constexpr double kSpikeMinRiseMB = 20;
constexpr int kDefaultMovers = 6;

double round2(double v) {
  if (!std::isfinite(v)) return v;
  return std::round(v * 100) / 100;
}

// The larger of 20 MB and 10 percent of the low, which cross at 200 MB: a low of 150 needs 20, a
// low of 500 needs 50.
double riseNeeded(double low) { return std::max(kSpikeMinRiseMB, low * 10 / 100); }

Spike finishSpike(const std::string& key, const std::string& metric, int64_t S, double F, double P,
                  int64_t Tp) {
  Spike sp;
  sp.Key = key;
  sp.Metric = metric;
  sp.At = S;
  sp.PeakAt = Tp;
  sp.RiseMB = round1(P - F);
  // A low of zero has no meaningful percentage and would divide by zero, so it gives 0.
  sp.RisePct = F > 0 ? round1(sp.RiseMB / F * 100) : 0;
  sp.FromMB = round1(F);
  sp.ToMB = round1(P);
  // The window runs from the low to the peak, not to the sample that closed the spike.
  sp.WindowSec = round1(static_cast<double>(Tp - S) / 1000);
  return sp;
}

}  // namespace

// Fits a least-squares line and returns its rise per minute. Values 0 and 5 one minute apart give
// (2 * 5 - 1 * 5) / (2 * 1 - 1) = 5.
double slope(const std::vector<sample>& s) {
  if (s.size() < 2) return 0;
  const double n = static_cast<double>(s.size());
  double sx = 0, sy = 0, sxy = 0, sxx = 0;
  for (const auto& p : s) {
    // Counting from the first sample keeps x small; squares of raw millisecond timestamps would
    // cost precision in the sums.
    const double x = static_cast<double>(p.t - s.front().t) / 60000.0;
    sx += x;
    sy += p.v;
    sxy += x * p.v;
    sxx += x * x;
  }
  const double den = n * sxx - sx * sx;
  // The denominator is zero when the samples all share one time, where no slope exists.
  if (den == 0) return 0;
  return (n * sxy - sx * sy) / den;
}

// The input may hold samples outside the range. They can serve as the baseline, but the other
// figures use only those between from and to, both ends included.
std::optional<Stat> computeStat(const std::vector<sample>& s, int64_t from, int64_t to,
                                int64_t baseline, int64_t tolerance) {
  std::vector<sample> in;
  for (const auto& p : s) {
    if (p.t >= from && p.t <= to) in.push_back(p);
  }
  if (in.empty()) return std::nullopt;
  Stat st;
  st.Samples = static_cast<int>(in.size());
  st.Peak = in[0].v;
  st.PeakAt = in[0].t;
  st.Min = in[0].v;
  double sum = 0;
  for (const auto& p : in) {
    // The strict comparison keeps the earliest time when the peak value occurs more than once.
    if (p.v > st.Peak) {
      st.Peak = p.v;
      st.PeakAt = p.t;
    }
    st.Min = std::min(st.Min, p.v);
    sum += p.v;
  }
  st.Avg = sum / static_cast<double>(in.size());
  st.End = in.back().v;
  st.EndAt = in.back().t;
  // The baseline: the latest sample close enough before the baseline time, else the first at or
  // after it, else the first of the range.
  const sample* base = nullptr;
  for (const auto& p : s) {
    if (p.t <= baseline) base = &p;
  }
  // With a baseline time of 40000 and a tolerance of 10000, a sample at 37000 is kept, while one
  // at 25000 is too old and gives way to the next at or after 40000.
  if (base != nullptr && baseline - base->t > tolerance) base = nullptr;
  if (base == nullptr) {
    for (const auto& p : s) {
      if (p.t >= baseline) {
        base = &p;
        break;
      }
    }
  }
  // Reached when the samples all lie before the baseline time and the latest is too old. The early
  // return above guarantees that there is a first one.
  if (base == nullptr) base = &in[0];
  st.Baseline = base->v;
  st.BaselineAt = base->t;
  st.Delta = st.Peak - st.Baseline;
  st.Retained = st.End - st.Baseline;
  st.DeltaPct = st.Baseline > 0 ? (st.Peak - st.Baseline) / st.Baseline * 100 : 0;
  st.SlopeMbPerMin = slope(in);
  // Rounded after computing with the unrounded values.
  for (double* v :
       {&st.Baseline, &st.Peak, &st.End, &st.Min, &st.Avg, &st.Delta, &st.Retained, &st.DeltaPct}) {
    *v = round1(*v);
  }
  st.SlopeMbPerMin = round2(st.SlopeMbPerMin);
  return st;
}

std::vector<Spike> detectSpikes(const std::vector<sample>& s, const std::string& key,
                                const std::string& metric) {
  std::vector<Spike> out;
  size_t i = 0;
  bool open = false;
  int64_t S = 0, Tp = 0;
  double F = 0, P = 0;
  for (size_t j = 0; j < s.size(); ++j) {
    const int64_t t = s[j].t;
    const double v = s[j].v;
    while (i < j && s[i].t < t - kSpikeLookbackMs) ++i;
    if (open) {
      if (v > P) {
        P = v;
        Tp = t;
      } else if (v <= P - 0.5 * riseNeeded(F) || t - Tp > kSpikeLookbackMs) {
        // A spike closes once the value falls by half the needed rise, or after 30 s without a new
        // peak. From 150 up to 300 the needed rise is 20, so 295 keeps it open and 290 closes it.
        out.push_back(finishSpike(key, metric, S, F, P, Tp));
        open = false;
        // Dropping the earlier samples stops the old low from opening a second spike.
        i = j;
      }
      continue;
    }
    bool have = false;
    double m = 0;
    int64_t tm = 0;
    for (size_t k = i; k < j; ++k) {
      // Among equal lows the latest wins, so the spike starts where the rise does.
      if (!have || s[k].v <= m) {
        m = s[k].v;
        tm = s[k].t;
        have = true;
      }
    }
    if (have && v - m >= riseNeeded(m)) {
      open = true;
      S = tm;
      F = m;
      P = v;
      Tp = t;
    }
  }
  // The samples may end before a spike closes; it is reported with the peak so far.
  if (open) out.push_back(finishSpike(key, metric, S, F, P, Tp));
  return out;
}

std::string attribute(const Spike& sp, const std::vector<Marker>& markers) {
  const int64_t S = sp.At;
  const int64_t Tp = sp.PeakAt;
  const Marker* before = nullptr;
  const Marker* after = nullptr;
  for (const auto& m : markers) {
    if (m.Kind == "restart" || m.Kind == "session" || m.Kind == "threshold") continue;
    if (m.At < S - kSpikeLookbackMs || m.At > Tp) continue;
    if (m.At <= S) {
      if (before == nullptr || m.At > before->At) before = &m;
    } else if (after == nullptr || m.At < after->At) {
      after = &m;
    }
  }
  // A marker at or before the low wins even if a later one is nearer: 10 s before beats 2 s after.
  if (before != nullptr) return before->ID;
  if (after != nullptr) return after->ID;
  const Marker* cover = nullptr;
  for (const auto& m : markers) {
    // These two kinds count as ranges even without an end, so an open one covers whatever follows
    // its start.
    const bool range = m.End.has_value() || m.Kind == "loadtest" || m.Kind == "jmeter";
    if (!range || m.At > S) continue;
    if (m.End && *m.End < S) continue;
    if (cover == nullptr || m.At > cover->At) cover = &m;
  }
  return cover == nullptr ? "" : cover->ID;
}

Summary summarize(const buffer& buf, const std::vector<Marker>& markers, int64_t from, int64_t to,
                  int64_t baseline, int64_t eff_ms, int top) {
  Summary sum;
  sum.From = from;
  sum.To = to;
  sum.BaselineAt = baseline;
  const int64_t tolerance = eff_ms > 0 ? 2 * eff_ms : 10000;
  // Reading starts early enough to include baseline candidates: from 100000, baseline 40000 and an
  // interval of 5000 give 30000.
  const int64_t lead = std::min(baseline, from) - tolerance;
  const auto mem = buf.memWindow(lead, to);
  const auto heap = buf.heapWindow(lead, to);
  std::vector<Marker> marks;
  for (const auto& m : markers) {
    if (m.Rev != 0) marks.push_back(m);
  }
  auto within = [&](const std::vector<sample>& s) {
    std::vector<sample> out;
    for (const auto& p : s) {
      if (p.t >= from && p.t <= to) out.push_back(p);
    }
    return out;
  };
  for (const auto& s : buf.series()) {
    std::vector<sample> m, c, u, k;
    for (const auto& r : mem) {
      if (float v = slotOf(r.mem, s.idx); present(v)) m.push_back({r.t, v});
      if (float v = slotOf(r.cpu, s.idx); present(v)) c.push_back({r.t, v});
    }
    for (const auto& r : heap) {
      if (float v = slotOf(r.used, s.idx); present(v)) u.push_back({r.t, v});
      if (float v = slotOf(r.committed, s.idx); present(v)) k.push_back({r.t, v});
    }
    SeriesSummary ss;
    ss.Mem = computeStat(m, from, to, baseline, tolerance);
    ss.HeapUsed = computeStat(u, from, to, baseline, tolerance);
    // CPU samples alone do not keep a series in the summary.
    if (!ss.Mem && !ss.HeapUsed) continue;
    ss.CPU = computeStat(c, from, to, baseline, tolerance);
    ss.HeapCommitted = computeStat(k, from, to, baseline, tolerance);
    ss.Key = s.meta.Key;
    ss.Service = s.meta.Service;
    ss.Kind = s.meta.Kind;
    ss.Namespace = s.meta.Namespace;
    ss.LimitMB = s.meta.LimitMB;
    ss.JVM = s.meta.JVM;
    ss.Gone = s.gone;
    if (ss.Mem && ss.LimitMB > 0) ss.LimitPct = round1(ss.Mem->Peak / ss.LimitMB * 100);
    double heap_max = 0;
    // Searching backwards finds the latest known maximum, skipping readings that lack one.
    for (auto it = heap.rbegin(); it != heap.rend(); ++it) {
      if (float v = slotOf(it->max, s.idx); present(v)) {
        heap_max = v;
        break;
      }
    }
    if (heap_max > 0) {
      ss.HeapMaxMB = round1(heap_max);
      if (ss.HeapUsed) ss.HeapPct = round1(ss.HeapUsed->Peak / heap_max * 100);
    }
    if (s.meta.Kind != "host") {
      // The samples also cover the lead time, so they are cut to the range first; otherwise spikes
      // from before it would be reported.
      auto spikes = detectSpikes(within(m), s.meta.Key, "mem");
      auto hs = detectSpikes(within(u), s.meta.Key, "heap");
      spikes.insert(spikes.end(), hs.begin(), hs.end());
      for (auto& sp : spikes) sp.MarkerID = attribute(sp, marks);
      ss.Spikes = static_cast<int>(spikes.size());
      sum.Spikes.insert(sum.Spikes.end(), spikes.begin(), spikes.end());
    }
    sum.Series.push_back(std::move(ss));
  }
  std::stable_sort(sum.Spikes.begin(), sum.Spikes.end(),
                   [](const Spike& a, const Spike& b) { return a.At < b.At; });
  // The pointers refer into sum.Series, which must not grow from here on.
  std::vector<const SeriesSummary*> movers;
  for (const auto& ss : sum.Series) {
    if (ss.Kind != "host" && ss.Mem) movers.push_back(&ss);
  }
  std::stable_sort(
      movers.begin(), movers.end(),
      [](const SeriesSummary* a, const SeriesSummary* b) { return a->Mem->Delta > b->Mem->Delta; });
  const size_t n = static_cast<size_t>(top < 1 ? kDefaultMovers : top);
  for (size_t i = 0; i < movers.size() && i < n; ++i) sum.TopMovers.push_back(movers[i]->Key);
  return sum;
}

}  // namespace vl::memwatch
