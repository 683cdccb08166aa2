/*
 * Turns the text of two proc files into rounded figures for the host and the panel. Read fetches
 * both texts and hands them to FromProc, which looks up each line with KBField and converts bytes
 * to MB through RoundMB. A host failure goes into Error and does not stop the panel's figure from
 * being filled.
 */
#include "sysmem/sysmem.h"

#include <cmath>
#include <cstdlib>

#include "base/files.h"
#include "base/strings.h"
#include "sysmem/reclaim.h"

namespace vl::sysmem {
namespace {

constexpr double kMB = 1024.0 * 1024.0;

double Round1(double v) { return std::floor(v * 10 + 0.5) / 10; }

// The value of a "Name:   1234 kB" line in bytes, or -1 when absent.
double KBField(std::string_view text, std::string_view name) {
  for (const auto& line : Split(text, "\n")) {
    std::string_view l = line, key, rest;
    // The whole key must match, so "SwapCached" is not taken for "Cached".
    if (!Cut(l, ":", &key, &rest) || key != name) continue;
    auto fields = Fields(rest);
    if (fields.empty() || !IsDigits(fields[0])) return -1;
    double v = std::strtod(fields[0].c_str(), nullptr);
    if (fields.size() > 1 && fields[1] == "kB") v *= 1024;
    return v;
  }
  return -1;
}

}  // namespace

double RoundMB(double bytes) { return Round1(bytes / kMB); }

Stats FromProc(const Result<std::string>& meminfo, const Result<std::string>& self_status) {
  Stats s;
  s.Source = "/proc/meminfo";
  if (!meminfo) {
    s.Error = meminfo.error().message();
  } else {
    double total = KBField(*meminfo, "MemTotal");
    double avail = KBField(*meminfo, "MemAvailable");
    if (avail < 0) {
      // Kernels before 3.14 have no MemAvailable: free plus page cache is the usual estimate.
      double free = KBField(*meminfo, "MemFree"), buffers = KBField(*meminfo, "Buffers"),
             cached = KBField(*meminfo, "Cached");
      // MemFree is required for the estimate, while a missing Buffers or Cached counts as 0
      // instead of adding its -1.
      if (free >= 0) avail = free + std::max(buffers, 0.0) + std::max(cached, 0.0);
    }
    if (total <= 0 || avail < 0) {
      s.Error = "/proc/meminfo has no MemTotal or MemAvailable";
    } else {
      s.TotalMB = RoundMB(total);
      // Capped at the total so that the used share cannot go below zero.
      s.FreeMB = RoundMB(std::min(avail, total));
      s.AvailableMB = s.FreeMB;
      s.UsedMB = Round1(std::max(s.TotalMB - s.FreeMB, 0.0));
      double swap_total = KBField(*meminfo, "SwapTotal"), swap_free = KBField(*meminfo, "SwapFree");
      if (swap_total > 0) {
        s.SwapTotalMB = RoundMB(swap_total);
        // An absent SwapFree is -1 and leaves SwapUsedMB at 0 rather than reporting all swap as
        // used.
        if (swap_free >= 0 && swap_free < swap_total)
          s.SwapUsedMB = RoundMB(swap_total - swap_free);
      }
    }
  }
  if (self_status) {
    double rss = KBField(*self_status, "VmRSS");
    if (rss > 0) s.PanelMB = RoundMB(rss);
  }
  if (s.TotalMB > 0) {
    // With 8192 MB total and 2560 free this is 5632 / 8192 * 100 = 68.75, rounded to 68.8.
    s.UsedPercent = s.FreeMB > 0 ? Round1((s.TotalMB - s.FreeMB) / s.TotalMB * 100)
                                 : Round1(s.UsedMB / s.TotalMB * 100);
  }
  return s;
}

Stats Read() {
  Stats s = FromProc(ReadFileLimit("/proc/meminfo", 1 << 16),
                     ReadFileLimit("/proc/self/status", 1 << 16));
  // Without its own figure the panel reports what its allocator holds.
  if (s.PanelMB <= 0) s.PanelMB = RoundMB(HeapHeldBytes());
  return s;
}

}  // namespace vl::sysmem
