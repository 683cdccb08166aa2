// The delivery and reliability report: per environment how often it was deployed, how many
// deploys failed or were rolled back and the build now running; across the fleet the
// incidents, the mean time to recovery and the uptime of every monitored target. Compute works
// on plain rows only, so callers hand it copies of their stores.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/json/json.h"
#include "base/timefmt.h"

namespace vl::report {

struct DeployRec {
  std::string EnvID;
  vl::Time Time{};
  std::string Source;  // "rollback" marks a rollback; anything else is a deploy
  std::string Build;
  std::string Result;  // "ok" success, "" unknown, else a failure
};

struct IncidentRec {
  std::string Target;
  vl::Time Start{};
  vl::Time End{};  // zero when not known
  bool Ongoing = false;
};

struct EnvMetrics {
  std::string EnvID;
  int Deploys = 0;
  double DeploysPerWeek = 0;
  int Rollbacks = 0;
  int FailedDeploys = 0;
  double ChangeFailureRate = 0;
  std::string CurrentBuild;

  static constexpr auto JsonFields() {
    using json::Field;
    using E = EnvMetrics;
    return std::make_tuple(Field("envId", &E::EnvID), Field("deploys", &E::Deploys),
                           Field("deploysPerWeek", &E::DeploysPerWeek),
                           Field("rollbacks", &E::Rollbacks),
                           Field("failedDeploys", &E::FailedDeploys),
                           Field("changeFailureRate", &E::ChangeFailureRate),
                           Field("currentBuild", &E::CurrentBuild, json::kOmitEmpty));
  }
};

struct SLAMetric {
  std::string Target;
  double UptimePct = 0;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("target", &SLAMetric::Target),
                           Field("uptimePct", &SLAMetric::UptimePct));
  }
};

struct Summary {
  int WindowDays = 0;
  vl::Time GeneratedAt{};
  std::vector<EnvMetrics> Environments;
  int TotalDeploys = 0;
  int TotalIncidents = 0;
  double MTTRSeconds = 0;
  std::string MTTRText;
  std::vector<SLAMetric> SLA;
  double AvgUptimePct = 0;

  // The CSV download: totals as comment lines, then the environment and SLA tables.
  std::string CSV() const;
  // The plain-text digest of the scheduled mail; every line ends with a line feed.
  std::string TextDigest() const;
};
json::Value JsonEncode(const Summary& s);

// A zero `now` means the current time; a window of zero or less means 30 days. `uptime` maps
// target names to percentages (0 to 100).
Summary Compute(Time now, Duration window, const std::vector<DeployRec>& deploys,
                const std::vector<IncidentRec>& incidents,
                const std::map<std::string, double>& uptime);

// At most one decimal, no trailing ".0": 4 for 4.02, 5 for 4.96, 4.3.
std::string ftoa(double x);
// "—", "42s", "5m 0s", "2h 5m", "3d 4h".
std::string humanizeDuration(Duration d);

// One CSV record: comma separated, a field quoted only when it holds a comma, a quote, a line
// break or starts with a blank; line feed at the end.
std::string csvRecord(const std::vector<std::string>& fields);
// "2026-03-01 14:05 UTC"
std::string csvStamp(Time t);

}  // namespace vl::report
