// The parts of a recording that live under its lock: the sample buffer, the marker store and
// the range statistics. None has a lock of its own; the owning Session's lock guards them.
#pragma once

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "memwatch/memwatch.h"

namespace vl::memwatch {

inline constexpr float kMissing = std::numeric_limits<float>::quiet_NaN();

struct seriesState {
  SeriesMeta meta;
  int idx = 0;
  uint64_t rev = 0;
  int64_t firstAt = 0;
  int64_t lastAt = 0;
  bool gone = false;
  int missed = 0;
};

struct memRow {
  uint64_t seq = 0;
  int64_t t = 0;
  std::vector<float> mem;
  std::vector<float> cpu;  // empty when no reading of the sample carried CPU
};

struct heapRow {
  uint64_t seq = 0;
  int64_t t = 0;
  std::vector<float> used;
  std::vector<float> committed;
  std::vector<float> max;
};

// The value of a slot, missing beyond the end of the row.
inline float slotOf(const std::vector<float>& v, int idx) {
  return idx < static_cast<int>(v.size()) ? v[idx] : kMissing;
}
inline bool present(float v) { return !std::isnan(v); }

// A window over the recent past: series in registration order (position = slot) and two
// time-ordered row lists.
class buffer {
 public:
  buffer(int64_t window_ms, int cap) : window_ms_(window_ms), cap_(cap) {}

  // The series of the key, registered when new and there is room; changed when it was
  // registered, its description changed or it came back.
  std::pair<seriesState*, bool> reg(uint64_t seq, int64_t t, const SeriesMeta& meta);
  void addMem(uint64_t seq, int64_t t, const std::vector<MemReading>& readings);
  bool addHeap(uint64_t seq, int64_t t, const std::vector<HeapReading>& readings);
  void evict(int64_t now_ms);

  std::vector<memRow> memSince(uint64_t seq) const;
  std::vector<heapRow> heapSince(uint64_t seq) const;
  std::vector<memRow> memWindow(int64_t from, int64_t to) const;
  std::vector<heapRow> heapWindow(int64_t from, int64_t to) const;

  const std::vector<seriesState>& series() const { return series_; }
  const seriesState* find(const std::string& key) const;
  const std::vector<memRow>& mem() const { return mem_; }
  const std::vector<heapRow>& heap() const { return heap_; }
  bool truncated() const { return truncated_; }
  std::vector<Point> points(const std::vector<memRow>& mem, const std::vector<heapRow>& heap) const;

 private:
  int64_t window_ms_;
  int cap_;
  std::vector<seriesState> series_;
  std::map<std::string, int> byKey_;
  bool truncated_ = false;
  std::vector<memRow> mem_;
  std::vector<heapRow> heap_;
};

// Reduces rows to at most `budget` buckets; the second value is the bucket width in ms (0 when
// the rows came back whole).
std::pair<std::vector<memRow>, int64_t> decimateMem(const std::vector<memRow>& rows, int nseries,
                                                    int budget);
std::vector<heapRow> decimateHeap(const std::vector<heapRow>& rows, int nseries, int budget);

SeriesInfo infoOf(const seriesState& s);

struct tomb {
  std::string id;
  uint64_t rev = 0;
};

class markerStore {
 public:
  markerStore(int capacity, std::string prefix) : capacity_(capacity), prefix_(std::move(prefix)) {}

  Marker add(MarkInput in, uint64_t rev);
  std::optional<Marker> endRangeMarker(std::string_view ref, int64_t end, uint64_t rev);
  Result<Marker> rename(std::string_view id, std::string_view label, std::string_view user,
                        bool operator_role, uint64_t rev);
  std::vector<std::string> remove(const std::function<bool(const Marker&)>& test, uint64_t rev);
  // Drops markers whose end (or time) lies before `cutoff`, without removal records.
  void dropBefore(int64_t cutoff);

  const std::vector<Marker>& list() const { return list_; }
  const std::vector<tomb>& tombs() const { return tombs_; }
  uint64_t tombFloor() const { return tombFloor_; }

 private:
  int capacity_;
  std::vector<Marker> list_;
  int nextID_ = 0;
  std::string prefix_;
  std::vector<tomb> tombs_;
  uint64_t tombFloor_ = 0;
};

// Statistics of a range; from, to and baseline are already filled.
Summary summarize(const buffer& buf, const std::vector<Marker>& markers, int64_t from, int64_t to,
                  int64_t baseline, int64_t eff_ms, int top);

struct sample {
  int64_t t = 0;
  double v = 0;
};
std::optional<Stat> computeStat(const std::vector<sample>& s, int64_t from, int64_t to,
                                int64_t baseline, int64_t tolerance);
double slope(const std::vector<sample>& s);
std::vector<Spike> detectSpikes(const std::vector<sample>& s, const std::string& key,
                                const std::string& metric);
std::string attribute(const Spike& sp, const std::vector<Marker>& markers);

// Text forms of the export.
std::string csvTime(int64_t ms);
std::string fnum(double v);
std::string base36(uint64_t v);

}  // namespace vl::memwatch
