/*
 * Answers three viewer-only routes with recorded environment metrics as JSON. The wrapper built at
 * registration chooses the store at each request and passes it to the handler, so a handler copes
 * with a null store itself and does not look at the mode. The latest and series handlers pass the
 * store's samples on with non-finite values removed. The insight handler splits one metric by
 * label set, has each group analysed on its own, and adds the deploys near a change of level when
 * the caller has the deploy feature.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>

#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "api/modules/overview/overview.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "deploy/store.h"
#include "envmetrics/parse.h"
#include "envmetrics/store.h"
#include "insight/insight.h"

namespace vl::modules::overview {
namespace {

using namespace std::chrono_literals;

constexpr int kSeriesHours = 24;
constexpr int kInsightHours = 168;
// Ninety days. A larger value falls back to the route's default instead of being cut down to this.
constexpr int kMaxHours = 2160;
constexpr size_t kMaxLabelSets = 8;
constexpr int kDeploysConsidered = 200;

constexpr const char* kEnvAndNameRequired = "env and name are required";
constexpr const char* kThresholdNotANumber = "threshold must be a number";
constexpr const char* kComputedBy =
    "the panel, from the recorded samples. Report these figures as given; do not recompute or "
    "extend them.";

using StoreRef = std::shared_ptr<envmetrics::Store>;

// A whole decimal number within 1 to 2160, else the default.
int HoursParam(const http::Request& r, int def) {
  std::string text = r.Query().Get("hours");
  std::string_view s = text;
  // from_chars refuses a leading plus, so it is removed here. The number must also take up the
  // whole text: 1.5 stops at the dot and gives the default.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return def;
  return v >= 1 && v <= kMaxHours ? v : def;
}

// Samples whose value JSON cannot hold are left out of the answers.
json::Value SampleList(const std::vector<envmetrics::Sample>& samples, bool null_when_empty) {
  json::Array a;
  for (const auto& s : samples) {
    if (std::isfinite(s.Value)) a.push_back(envmetrics::JsonEncode(s));
  }
  // The check comes after the filter, so a series of nothing but non-finite values also answers
  // null.
  if (a.empty() && null_when_empty) return nullptr;
  return a;
}

void handleEnvMetricsLatest(const StoreRef& store, http::ResponseWriter& w, http::Request&) {
  json::Object out;
  // Having no store and having an empty one look different: envs is an empty array for the first
  // and null for the second.
  if (!store) {
    out["envs"] = json::Array();
    out["samples"] = json::Array();
  } else {
    auto envs = store->Envs();
    out["envs"] = envs.empty() ? json::Value(nullptr) : json::ToValue(envs);
    out["samples"] = SampleList(store->Latest(), false);
  }
  api::core::WritePlainJSON(w, 200, out);
}

void handleEnvMetricsSeries(const StoreRef& store, http::ResponseWriter& w, http::Request& r) {
  std::string env = r.Query().Get("env"), name = r.Query().Get("name");
  if (env.empty() || name.empty()) return api::core::WriteJSONError(w, 400, kEnvAndNameRequired);
  int hours = HoursParam(r, kSeriesHours);
  json::Object out;
  // Without a store the answer holds only samples, as an empty array, and leaves out env and name.
  if (!store) {
    out["samples"] = json::Array();
  } else {
    out["env"] = env;
    out["name"] = name;
    out["samples"] = SampleList(store->Series(env, name, std::chrono::hours(hours)), true);
  }
  api::core::WritePlainJSON(w, 200, out);
}

// dev=sdb,mount=/data
std::string LabelKey(const envmetrics::Labels& labels) {
  std::string k;
  for (const auto& [name, value] : labels) {
    if (!k.empty()) k.push_back(',');
    k += name + "=" + value;
  }
  return k;
}

// The deploys from one hour before the group's last sample ahead of the change up to the
// change itself, oldest first.
json::Array DeploysBefore(const std::vector<deploy::Record>& records,
                          const std::vector<insight::Point>& points, Time change) {
  json::Array out;
  if (records.empty()) return out;
  Time before = change;
  // The last match wins, so points must be in time order. With none ahead of the change, before
  // stays at the change and the window is the single hour leading up to it.
  for (const auto& p : points) {
    if (p.T < change) before = p.T;
  }
  Time from = before - 1h;
  std::vector<const deploy::Record*> hits;
  for (const auto& rec : records) {
    if (rec.Time >= from && rec.Time <= change) hits.push_back(&rec);
  }
  std::stable_sort(hits.begin(), hits.end(), [](const deploy::Record* a, const deploy::Record* b) {
    return a->Time < b->Time;
  });
  for (const auto* rec : hits) {
    json::Object o;
    o["time"] = FormatRFC3339NanoUTC(rec->Time);
    if (!rec->Build.empty()) o["build"] = rec->Build;
    if (!rec->Source.empty()) o["source"] = rec->Source;
    if (!rec->Services.empty()) o["services"] = json::ToValue(rec->Services);
    o["result"] = rec->Result;
    // Rounded to the minute: a deploy 80 seconds before the change gives 1.
    o["minutesBeforeChange"] =
        std::chrono::duration_cast<std::chrono::minutes>(RoundDuration(change - rec->Time, 1min))
            .count();
    out.push_back(std::move(o));
  }
  return out;
}

void handleEnvMetricsInsight(const StoreRef& store, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  std::string env = r.Query().Get("env"), name = r.Query().Get("name");
  if (env.empty() || name.empty()) return api::core::WriteJSONError(w, 400, kEnvAndNameRequired);
  int hours = HoursParam(r, kInsightHours);
  std::optional<double> threshold;
  std::string raw = r.Query().Get("threshold");
  // A blank threshold counts as none; text that does not parse as a number is refused.
  if (auto t = TrimSpace(raw); !t.empty()) {
    threshold = envmetrics::ParseNumber(t);
    if (!threshold) return api::core::WriteJSONError(w, 400, kThresholdNotANumber);
  }

  json::Array series;
  std::optional<std::string> note;
  if (store) {
    // Label sets in byte order of their keys, the one without labels first.
    std::map<std::string, std::vector<envmetrics::Sample>> groups;
    for (auto& s : store->Series(env, name, std::chrono::hours(hours))) {
      groups[LabelKey(s.Labels)].push_back(std::move(s));
    }
    if (groups.size() > kMaxLabelSets) {
      note = "This metric is recorded under " + std::to_string(groups.size()) +
             " label sets; the first " + std::to_string(kMaxLabelSets) + " are shown.";
    }
    std::vector<deploy::Record> records;
    auto history = deploy::Installed();
    // The history is read once for all groups. Without the feature or an installed history,
    // records stays empty and DeploysBefore then returns an empty list.
    if (history && api::core::RequestHasFeature(r, "deploy")) {
      records = history->HistoryFor(api::core::TenantSlug(r), env, kDeploysConsidered);
    }
    size_t shown = 0;
    for (const auto& [key, samples] : groups) {
      // shown is compared before it goes up, so of nine groups the ninth finds 8 and ends the
      // loop.
      if (shown++ == kMaxLabelSets) break;
      std::vector<insight::Point> points;
      points.reserve(samples.size());
      for (const auto& s : samples) points.push_back({s.Time, s.Value});
      insight::Report report = insight::Analyze(points, threshold);
      json::Object o;
      // A group exists only once a sample is pushed into it, so front is valid, and its labels
      // stand for the whole group.
      if (!samples.front().Labels.empty()) o["labels"] = json::ToValue(samples.front().Labels);
      insight::AppendJSON(report, o);
      if (report.Change) {
        auto deploys = DeploysBefore(records, points, report.Change->At);
        if (!deploys.empty()) o["deploysBeforeChange"] = std::move(deploys);
      }
      series.push_back(std::move(o));
    }
  }
  json::Object out;
  out["env"] = env;
  out["name"] = name;
  // The span in use, so a caller who sent 0 sees 168 here.
  out["hours"] = hours;
  out["series"] = std::move(series);
  out["computedBy"] = kComputedBy;
  if (note) out["note"] = *note;
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

}  // namespace

void RegisterEnvMetricsRoutes(http::ServeMux& mux, EnvMetricsDeps deps) {
  using auth::Role;
  // In workspace mode the process's store holds the single-host panel's history, which must
  // look empty: the routes then read this one instead.
  StoreRef empty =
      envmetrics::NewStore("", envmetrics::kDefaultRetention, envmetrics::kDefaultCap).store;
  auto route = [store = std::move(deps.store),
                empty](void (*handle)(const StoreRef&, http::ResponseWriter&, http::Request&)) {
    return api::core::RequireRole(
        Role::kViewer, [store, empty, handle](http::ResponseWriter& w, http::Request& r) {
          // Workspace mode is tested first, so there the process's store is not even asked for. An
          // unset store function gives null.
          StoreRef s = api::core::SaaSMode() ? empty : store ? store() : nullptr;
          handle(s, w, r);
        });
  };
  mux.Handle("/api/env-metrics/latest", route(handleEnvMetricsLatest));
  mux.Handle("/api/env-metrics/series", route(handleEnvMetricsSeries));
  mux.Handle("/api/env-metrics/insight", route(handleEnvMetricsInsight));
}

}  // namespace vl::modules::overview
