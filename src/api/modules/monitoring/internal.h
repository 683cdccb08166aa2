// What the monitoring module's files share: the builders that the routes,
// the metrics page, the reports and their tests use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/modules/monitoring/monitoring.h"
#include "base/json/json.h"
#include "report/access.h"
#include "report/digest.h"
#include "report/report.h"

namespace vl::modules::monitoring {

// The single-host monitoring settings: the installed loader, else config/config.json.
monitor::Config monitorConfig(const Wiring& w);
// The status answer of the set.
json::Value buildMonitorStatus(const Wiring& w, const MonitorSet& set);
// Sends what the set's notifier (or the panel's single one) holds for the digest window.
void flushMonitorAlerts(const Wiring& w, const MonitorSet& set);
// Refreshes the per-target gauges of the single-host monitor.
void publishMonitorMetrics(const Wiring& w);

// The report of a request (nullptr: every record and the panel's single monitor) over `days`.
report::Summary buildReport(const Wiring& w, const http::Request* r, int days);
report::AccessMatrix buildAccessMatrix(const Deps& deps, const http::Request& r);
// The digest settings of the panel's own config/config.json; an error when it cannot be read.
// Read under `ctx`: the request's for a route, Background for the scheduler.
Result<report::DigestConfig> loadDigestConfig(const Context& ctx);

// The `days` query value: 1 to 365, anything else 30.
int reportDays(std::string_view text);

}  // namespace vl::modules::monitoring
