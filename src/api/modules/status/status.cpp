/*
 * Answers the status overview by reducing each target's check history to one word and its latest
 * incident. For every request the handler looks up the monitor, reads its targets and a bounded
 * list of incidents, and joins the two by target name. The reply keeps the order of the targets.
 * Nothing is kept between requests except the lookup given at registration.
 */
#include "api/modules/status/status.h"

#include <map>
#include <mutex>

#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "base/json/json.h"

namespace vl::modules::status {
namespace {

using namespace std::chrono_literals;

// The limit is shared by all targets: one with many recent incidents can crowd out another's,
// which is then reported without any.
constexpr int kIncidentsConsidered = 200;
// The comparison is strict, so exactly 99.5 percent is still "working".
constexpr double kProblemsBelow = 99.5;

struct IncidentSummary {
  Time Start{};
  // Left out of the JSON when unset, so an ongoing incident has no "end" key.
  std::optional<Time> End;
  bool Ongoing = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("start", &IncidentSummary::Start),
                           json::Field("end", &IncidentSummary::End, json::kOmitEmpty),
                           json::Field("ongoing", &IncidentSummary::Ongoing));
  }
};

struct ServiceStatus {
  std::string Name;
  std::string Status;
  std::optional<IncidentSummary> LastIncident;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("name", &ServiceStatus::Name), json::Field("status", &ServiceStatus::Status),
        json::Field("lastIncident", &ServiceStatus::LastIncident, json::kOmitEmpty));
  }
};

struct StatusOverview {
  std::string GeneratedAt;
  std::vector<ServiceStatus> Services;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("generatedAt", &StatusOverview::GeneratedAt),
                           json::Field("services", &StatusOverview::Services));
  }
};

// The newest check outranks the history: a target whose last check failed is "down" even at 100
// percent for the day.
std::string StateOf(MonitorSource& m, const std::string& target) {
  auto up = m.LastUp(target);
  if (!up) return "unknown";
  if (!*up) return "down";
  auto day = m.UptimeDetail(target, 24h);
  // With nothing counted, Percent is 0 and says nothing about the target; without the first test
  // it would read as "problems".
  if (day.Counted > 0 && day.Percent < kProblemsBelow) return "problems";
  return "working";
}

void handleStatusOverview(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  // A missing lookup and a lookup that finds no monitor both end in 503.
  auto monitor = deps.monitor_of ? deps.monitor_of(r) : nullptr;
  if (!monitor) return api::core::WriteJSONError(w, 503, "status is not available");
  std::vector<std::string> targets = monitor->Targets();
  // The newest incident of each target among the newest of the whole store.
  std::map<std::string, IncidentSummary, std::less<>> last;
  for (const auto& inc : monitor->Incidents(kIncidentsConsidered)) {
    // try_emplace keeps the first entry for a target, which is its newest because the list comes
    // newest first.
    last.try_emplace(inc.Target,
                     IncidentSummary{inc.Start, inc.Ongoing ? std::nullopt : inc.End, inc.Ongoing});
  }
  StatusOverview out;
  for (const auto& name : targets) {
    ServiceStatus s{name, StateOf(*monitor, name), std::nullopt};
    if (auto it = last.find(name); it != last.end()) s.LastIncident = it->second;
    out.Services.push_back(std::move(s));
  }
  out.GeneratedAt = FormatRFC3339NanoUTC(Now());
  api::core::WriteJSON(w, 200, out);
}

}  // namespace

void RegisterStatusRoutes(http::ServeMux& mux, Deps deps) {
  auto overview = [deps = std::move(deps)](http::ResponseWriter& w, http::Request& r) {
    handleStatusOverview(deps, w, r);
  };
  mux.Handle(
      "/api/status/overview",
      api::core::RequireRole(auth::Role::kViewer, api::core::RequireFeature("status", overview)));
}

}  // namespace vl::modules::status
