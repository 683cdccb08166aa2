#include "loadgen/watcher.h"

#include <algorithm>

#include "base/format.h"
#include "loadgen/charts.h"
#include "loadgen/page.h"
#include "loadgen/stats.h"

namespace vl::loadgen {

targetWatcher::targetWatcher(SampleTarget sample, Duration every, Time start, std::string env,
                             const Clock& clock, Ticker ticker)
    : sample_(std::move(sample)),
      every_(every),
      start_(start),
      env_(std::move(env)),
      clock_(clock),
      ticker_(std::move(ticker)) {
  if (!ticker_) {
    ticker_ = [](const Context& stop, Duration d) { return !stop.WaitFor(d); };
  }
}

void targetWatcher::take(const Context& ctx) {
  auto [tctx, cancel] = Context::WithTimeout(ctx, kTargetReadTimeout);
  vl::Result<TargetReading> r = sample_ ? sample_(tctx) : vl::Fail("no sampling function");
  // A reading that came back only after its time was up counts as failed.
  if (r && tctx.Done()) r = vl::Fail(*tctx.Err());
  cancel();
  std::lock_guard lock(mu_);
  if (!r) {
    failed_++;
    lastErr_ = truncate(r.error().message(), 200);
    return;
  }
  TargetPoint p;
  p.Sec = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - start_).count();
  p.CPU = r->CPU;
  p.Mem = r->Mem;
  p.Disk = r->Disk;
  p.Load = r->Load;
  points_.push_back(p);
}

void targetWatcher::run(const Context& ctx, const Context& stop) {
  take(ctx);
  for (;;) {
    if (ctx.Done() || stop.Done()) return;
    if (!ticker_(stop, every_)) return;
    if (ctx.Done()) return;
    take(ctx);
  }
}

TargetStats targetWatcher::stats() const {
  std::lock_guard lock(mu_);
  TargetStats s;
  s.Environment = env_;
  s.IntervalSec = std::chrono::duration_cast<std::chrono::seconds>(every_).count();
  s.Points = points_;
  s.Failed = failed_;
  s.LastError = lastErr_;
  double cpuSum = 0, memSum = 0;
  int cpuN = 0, memN = 0;
  for (const auto& p : points_) {
    if (p.CPU) {
      s.PeakCPU = std::max(s.PeakCPU.value_or(*p.CPU), *p.CPU);
      cpuSum += *p.CPU;
      cpuN++;
    }
    if (p.Mem) {
      s.PeakMem = std::max(s.PeakMem.value_or(*p.Mem), *p.Mem);
      memSum += *p.Mem;
      memN++;
    }
    if (p.Load) s.PeakLoad = std::max(s.PeakLoad.value_or(*p.Load), *p.Load);
  }
  if (cpuN > 0) s.AvgCPU = cpuSum / cpuN;
  if (memN > 0) s.AvgMem = memSum / memN;
  return s;
}

void writeTargetSection(std::string& out, const std::optional<TargetStats>& st) {
  if (!st) return;
  out += "<section class=\"wrap\"><h2>Target environment \u2014 " + esc(st->Environment) + "</h2>";
  if (st->Points.empty()) {
    std::string text = "No reading of the target could be taken";
    if (!st->LastError.empty()) text += ": " + st->LastError;
    out += "<p class=\"warn\">" + esc(text) + ".</p></section>";
    return;
  }
  auto pct = [](const std::optional<double>& v) {
    return v ? Sprintf("%.0f<small>%%</small>", *v) : std::string("\u2014");
  };
  out += "<div class=\"tiles\">";
  out += tile("Peak CPU", pct(st->PeakCPU), "busiest reading", "");
  out += tile("Average CPU", pct(st->AvgCPU), "across the run", "");
  out += tile("Peak memory", pct(st->PeakMem), "fullest reading", "");
  if (st->PeakLoad) {
    out += tile("Peak load", Sprintf("%.2f", *st->PeakLoad), "1-minute load average", "");
  }
  out += "</div>";
  std::vector<int64_t> xs;
  for (const auto& p : st->Points) xs.push_back(p.Sec);
  // A point without a figure repeats the previous one; before the first, 0.
  auto values = [&](std::optional<double> TargetPoint::*field, bool* any) {
    std::vector<double> v;
    double last = 0;
    for (const auto& p : st->Points) {
      if (p.*field) {
        last = *(p.*field);
        *any = true;
      }
      v.push_back(last);
    }
    return v;
  };
  std::vector<series> ss;
  bool any = false;
  auto cpu = values(&TargetPoint::CPU, &any);
  if (any) ss.push_back({"CPU %", "#f87171", cpu, true, false});
  any = false;
  auto mem = values(&TargetPoint::Mem, &any);
  if (any) ss.push_back({"memory %", "#a78bfa", mem, false, false});
  any = false;
  auto load = values(&TargetPoint::Load, &any);
  if (any) ss.push_back({"load (1m)", "#34d399", load, false, true});
  if (!ss.empty() && st->Points.size() > 1) {
    out += "<div class=\"charts\">";
    out += lineChart("The target host during the run", "%", "load", xs, ss);
    out += "</div>";
  }
  out += Sprintf(
      "<p class=\"note\">Read every %ds from before the first user started until after "
      "the last one stopped, on the same clock as the charts above.",
      st->IntervalSec);
  if (st->Failed > 0) {
    out += Sprintf(" %d reading(s) could not be taken (last: %s).", st->Failed, esc(st->LastError));
  }
  out += "</p></section>";
}

}  // namespace vl::loadgen
