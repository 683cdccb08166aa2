// Memory figures of the panel's machine and of the panel process itself.
#pragma once

#include <string>
#include <string_view>

#include "base/json/json.h"

namespace vl::sysmem {

// Host memory and the panel's own use, in MB of 2^20 bytes rounded to one decimal. Figures
// that could not be read stay 0; Error then holds the reason.
struct Stats {
  double TotalMB = 0;
  double UsedMB = 0;       // TotalMB - FreeMB
  double FreeMB = 0;       // memory available to programs
  double AvailableMB = 0;  // equal to FreeMB
  double UsedPercent = 0;  // 0 to 100, one decimal
  double SwapTotalMB = 0;
  double SwapUsedMB = 0;
  double PanelMB = 0;  // resident memory of the panel process
  std::string Source;  // where the host figures come from
  std::string Error;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("totalMB", &Stats::TotalMB), json::Field("usedMB", &Stats::UsedMB),
        json::Field("freeMB", &Stats::FreeMB), json::Field("availableMB", &Stats::AvailableMB),
        json::Field("usedPercent", &Stats::UsedPercent),
        json::Field("swapTotalMB", &Stats::SwapTotalMB),
        json::Field("swapUsedMB", &Stats::SwapUsedMB), json::Field("panelMB", &Stats::PanelMB),
        json::Field("source", &Stats::Source),
        json::Field("error", &Stats::Error, json::kOmitEmpty));
  }
};

// Reads /proc/meminfo and the process's own resident size. Never fails: a failed host query is
// reported in Error, with the panel's own figure still filled. Safe from any thread.
Stats Read();

// The figures from the text of /proc/meminfo and /proc/self/status (either may be an error).
Stats FromProc(const Result<std::string>& meminfo, const Result<std::string>& self_status);

// ⌊mb × 10 + 0.5⌋ / 10 of a byte count.
double RoundMB(double bytes);

}  // namespace vl::sysmem
