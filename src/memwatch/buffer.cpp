#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "memwatch/internal.h"

namespace vl::memwatch {

double round1(double v) {
  if (!std::isfinite(v)) return v;
  return std::round(v * 10) / 10;
}

std::string FormatMB(double mb) {
  if (mb >= 1024) return fmt::format("{}", round1(mb / 1024)) + " GB";
  return std::to_string(static_cast<int64_t>(mb + 0.5)) + " MB";
}

json::Value JsonEncode(const SeriesInfo& s) {
  json::Value v = json::ToValue(s.Meta);
  auto& o = v.as_object();
  if (s.FirstAt != 0) o["firstAt"] = s.FirstAt;
  if (s.LastAt != 0) o["lastAt"] = s.LastAt;
  o["gone"] = s.Gone;
  return v;
}

SeriesInfo infoOf(const seriesState& s) {
  return SeriesInfo{.Meta = s.meta, .FirstAt = s.firstAt, .LastAt = s.lastAt, .Gone = s.gone};
}

std::pair<seriesState*, bool> buffer::reg(uint64_t seq, int64_t t, const SeriesMeta& meta) {
  if (auto it = byKey_.find(meta.Key); it != byKey_.end()) {
    seriesState& s = series_[it->second];
    bool changed = false;
    if (!(s.meta == meta)) {
      s.meta = meta;
      changed = true;
    }
    if (s.gone) {
      s.gone = false;
      changed = true;
    }
    if (changed) s.rev = seq;
    return {&s, changed};
  }
  if (static_cast<int>(series_.size()) >= cap_) {
    truncated_ = true;
    return {nullptr, false};
  }
  seriesState s;
  s.meta = meta;
  s.idx = static_cast<int>(series_.size());
  s.rev = seq;
  s.firstAt = t;
  byKey_[meta.Key] = s.idx;
  series_.push_back(std::move(s));
  return {&series_.back(), true};
}

const seriesState* buffer::find(const std::string& key) const {
  auto it = byKey_.find(key);
  return it == byKey_.end() ? nullptr : &series_[it->second];
}

void buffer::addMem(uint64_t seq, int64_t t, const std::vector<MemReading>& readings) {
  std::vector<bool> seen;
  struct slotValue {
    int idx;
    float mb;
    std::optional<float> cpu;
  };
  std::vector<slotValue> values;
  for (const auto& r : readings) {
    if (r.Meta.Key.empty() || std::isnan(r.MB) || r.MB < 0) continue;
    auto [s, changed] = reg(seq, t, r.Meta);
    if (s == nullptr) continue;
    s->lastAt = t;
    s->missed = 0;
    slotValue v{s->idx, static_cast<float>(r.MB), std::nullopt};
    if (r.HasCPU) v.cpu = static_cast<float>(r.CPUPct);
    values.push_back(v);
  }
  memRow row;
  row.seq = seq;
  row.t = t;
  row.mem.assign(series_.size(), kMissing);
  seen.assign(series_.size(), false);
  for (const auto& v : values) {
    row.mem[v.idx] = v.mb;
    seen[v.idx] = true;
    if (v.cpu) {
      if (row.cpu.empty()) row.cpu.assign(series_.size(), kMissing);
      row.cpu[v.idx] = *v.cpu;
    }
  }
  for (auto& s : series_) {
    if (s.gone || seen[s.idx]) continue;
    if (++s.missed >= 3) {
      s.gone = true;
      s.rev = seq;
    }
  }
  mem_.push_back(std::move(row));
}

bool buffer::addHeap(uint64_t seq, int64_t t, const std::vector<HeapReading>& readings) {
  heapRow row;
  row.seq = seq;
  row.t = t;
  row.used.assign(series_.size(), kMissing);
  row.committed.assign(series_.size(), kMissing);
  row.max.assign(series_.size(), kMissing);
  bool any = false;
  for (const auto& r : readings) {
    auto it = byKey_.find(r.Key);
    if (it == byKey_.end() || std::isnan(r.UsedMB) || r.UsedMB < 0) continue;
    const int idx = it->second;
    row.used[idx] = static_cast<float>(r.UsedMB);
    if (r.CommittedMB > 0) row.committed[idx] = static_cast<float>(r.CommittedMB);
    if (r.MaxMB > 0) row.max[idx] = static_cast<float>(r.MaxMB);
    any = true;
  }
  if (any) heap_.push_back(std::move(row));
  return any;
}

namespace {

template <class Row>
void evictRows(std::vector<Row>& rows, int64_t cutoff) {
  auto it = std::lower_bound(rows.begin(), rows.end(), cutoff,
                             [](const Row& r, int64_t c) { return r.t < c; });
  const size_t k = static_cast<size_t>(it - rows.begin());
  // Lazy: stale rows stay (and are read) until enough have gathered to be worth a copy.
  if (k > 0 && (k >= 256 || 20 * k >= rows.size())) {
    rows = std::vector<Row>(std::make_move_iterator(it), std::make_move_iterator(rows.end()));
  }
}

template <class Row>
std::vector<Row> rowsSince(const std::vector<Row>& rows, uint64_t seq) {
  auto it = std::upper_bound(rows.begin(), rows.end(), seq,
                             [](uint64_t s, const Row& r) { return s < r.seq; });
  return std::vector<Row>(it, rows.end());
}

template <class Row>
std::vector<Row> rowsWindow(const std::vector<Row>& rows, int64_t from, int64_t to) {
  if (from > to) return {};
  auto lo = std::lower_bound(rows.begin(), rows.end(), from,
                             [](const Row& r, int64_t f) { return r.t < f; });
  auto hi = std::upper_bound(lo, rows.end(), to, [](int64_t x, const Row& r) { return x < r.t; });
  return std::vector<Row>(lo, hi);
}

// Bucket size for n rows and a budget; 0 when the rows stay whole.
size_t bucketSize(size_t n, int budget) {
  if (budget < 1 || static_cast<size_t>(budget) >= n) return 0;
  return (n + budget - 1) / budget;
}

void keepMax(std::vector<float>& into, const std::vector<float>& from) {
  for (size_t i = 0; i < into.size() && i < from.size(); ++i) {
    if (present(from[i]) && (!present(into[i]) || from[i] > into[i])) into[i] = from[i];
  }
}

}  // namespace

void buffer::evict(int64_t now_ms) {
  const int64_t cutoff = now_ms - window_ms_;
  evictRows(mem_, cutoff);
  evictRows(heap_, cutoff);
}

std::vector<memRow> buffer::memSince(uint64_t seq) const { return rowsSince(mem_, seq); }
std::vector<heapRow> buffer::heapSince(uint64_t seq) const { return rowsSince(heap_, seq); }
std::vector<memRow> buffer::memWindow(int64_t from, int64_t to) const {
  return rowsWindow(mem_, from, to);
}
std::vector<heapRow> buffer::heapWindow(int64_t from, int64_t to) const {
  return rowsWindow(heap_, from, to);
}

std::pair<std::vector<memRow>, int64_t> decimateMem(const std::vector<memRow>& rows, int nseries,
                                                    int budget) {
  const size_t s = bucketSize(rows.size(), budget);
  if (s == 0) return {rows, 0};
  std::vector<memRow> out;
  for (size_t i = 0; i < rows.size(); i += s) {
    const size_t end = std::min(rows.size(), i + s);
    memRow b;
    b.t = rows[i].t;
    b.seq = rows[end - 1].seq;
    b.mem.assign(nseries, kMissing);
    bool cpu = false;
    for (size_t j = i; j < end; ++j) cpu = cpu || !rows[j].cpu.empty();
    if (cpu) b.cpu.assign(nseries, kMissing);
    for (size_t j = i; j < end; ++j) {
      keepMax(b.mem, rows[j].mem);
      if (cpu) keepMax(b.cpu, rows[j].cpu);
    }
    out.push_back(std::move(b));
  }
  const int64_t width = (rows.back().t - rows.front().t) / static_cast<int64_t>(out.size());
  return {std::move(out), width};
}

std::vector<heapRow> decimateHeap(const std::vector<heapRow>& rows, int nseries, int budget) {
  const size_t s = bucketSize(rows.size(), budget);
  if (s == 0) return rows;
  std::vector<heapRow> out;
  for (size_t i = 0; i < rows.size(); i += s) {
    const size_t end = std::min(rows.size(), i + s);
    heapRow b;
    b.t = rows[i].t;
    b.seq = rows[end - 1].seq;
    b.used.assign(nseries, kMissing);
    b.committed.assign(nseries, kMissing);
    b.max.assign(nseries, kMissing);
    for (size_t j = i; j < end; ++j) {
      keepMax(b.used, rows[j].used);
      keepMax(b.committed, rows[j].committed);
      // The maximum is a setting, not a reading: the latest one counts.
      for (int k = 0; k < nseries; ++k) {
        if (float v = slotOf(rows[j].max, k); present(v)) b.max[k] = v;
      }
    }
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<Point> buffer::points(const std::vector<memRow>& mem,
                                  const std::vector<heapRow>& heap) const {
  std::vector<Point> out;
  out.reserve(mem.size() + heap.size());
  for (const auto& r : mem) {
    Point p;
    p.T = r.t;
    for (const auto& s : series_) {
      if (float v = slotOf(r.mem, s.idx); present(v)) p.Mem[s.meta.Key] = round1(v);
      if (float v = slotOf(r.cpu, s.idx); present(v)) p.CPU[s.meta.Key] = round1(v);
    }
    out.push_back(std::move(p));
  }
  for (const auto& r : heap) {
    Point p;
    p.T = r.t;
    for (const auto& s : series_) {
      float u = slotOf(r.used, s.idx);
      if (!present(u)) continue;
      HeapValue hv{.Used = round1(u)};
      if (float c = slotOf(r.committed, s.idx); present(c)) hv.Committed = round1(c);
      if (float m = slotOf(r.max, s.idx); present(m)) hv.Max = round1(m);
      p.Heap[s.meta.Key] = hv;
    }
    out.push_back(std::move(p));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Point& a, const Point& b) { return a.T < b.T; });
  return out;
}

}  // namespace vl::memwatch
