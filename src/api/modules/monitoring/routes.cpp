// The monitoring routes: the status board, check now, a one-off probe, recent activity, the
// e-mail templates, a resource alert and a test of alert channels; and the metrics page.
#include <chrono>
#include <cstdlib>
#include <optional>

#include "api/core/config/cfg.h"
#include "api/core/config/redact.h"
#include "api/core/exec/env_request.h"
#include "api/core/exec/envmetrics.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/dial_reach.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "api/core/with_deps.h"
#include "api/modules/monitoring/internal.h"
#include "audit/log.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/http/client.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/url_password.h"
#include "httpx/httpx.h"
#include "metrics/metrics.h"
#include "monitor/classify.h"
#include "monitor/email.h"

namespace vl::modules::monitoring {
namespace {

using namespace std::chrono_literals;
using api::core::Role;

constexpr std::string_view kNotInitialized = "monitoring is not initialized";
constexpr std::string_view kBadURL = "url must be an http:// or https:// address";
constexpr std::string_view kInvalidRequest = "invalid request";
constexpr std::string_view kNoAlertsInWorkspace =
    "sending alerts is not available in workspace mode";
constexpr std::string_view kMetricsTokenRequired = "metrics token required";
constexpr std::string_view kMetricsWorkspace =
    "set VL_METRICS_TOKEN to scrape this panel's metrics";
constexpr std::string_view kMetricsAuth =
    "authentication required (or set VL_METRICS_TOKEN for scrapers)";

// Probe and alert bodies are small JSON documents.
constexpr size_t kBodyLimit = 1 << 20;
constexpr int kSeriesPoints = 60;
constexpr int kStatusIncidents = 25;
constexpr int kActivityEntries = 50;
constexpr Duration kEnvProbeLimit = 30s;
constexpr Duration kPanelProbeLimit = 4s;

int64_t Millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

struct probeRequest {
  std::string URL, Env;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("url", &probeRequest::URL), Field("env", &probeRequest::Env));
  }
};

struct MetricAlertRequest {
  std::string EnvironmentID, MetricName, Value;
  static constexpr auto JsonFields() {
    using json::Field;
    using M = MetricAlertRequest;
    return std::make_tuple(Field("environmentId", &M::EnvironmentID),
                           Field("metricName", &M::MetricName), Field("value", &M::Value));
  }
};

json::Value targetStatus(const monitor::Target& t, const monitor::Store& store, int& unreachable) {
  json::Object o;
  o["name"] = t.Name;
  o["url"] = t.IsDB() ? "" : t.URL;
  o["type"] = t.Type.empty() ? "http" : t.Type;
  if (t.IsDB() && !t.Connection.empty()) o["connection"] = t.Connection;
  std::string state = "unknown";
  int64_t latency = 0;
  auto last = store.Last(t.Name);
  if (last) {
    if (!last->Engine.empty()) o["engine"] = last->Engine;
  }
  if (!t.Env.empty()) o["env"] = t.Env;
  if (last) {
    if (last->Up) {
      state = "up";
    } else if (last->Suspect) {
      state = "unreachable";
      unreachable++;
    } else {
      state = "down";
    }
  }
  o["state"] = state;
  if (last) {
    if (!last->Class.empty()) o["class"] = last->Class;
    if (auto label = monitor::Label(last->Class); !label.empty()) o["classLabel"] = label;
    o["lastChecked"] = FormatRFC3339NanoUTC(last->Time);
    latency = last->LatencyMs;
  }
  o["latencyMs"] = latency;
  if (last && last->Status != 0) o["statusCode"] = last->Status;
  if (last && !last->Error.empty()) o["lastError"] = last->Error;
  auto day = store.UptimeDetail(t.Name, 24h);
  if (day.Counted > 0) o["uptime24h"] = day.Percent;
  auto week = store.UptimeDetail(t.Name, 7 * 24h);
  if (week.Counted > 0) o["uptime7d"] = week.Percent;
  int samples = 0, skipped = 0;
  if (day.Counted > 0 || day.Skipped > 0) skipped = day.Skipped;
  if (day.Counted > 0) samples = day.Counted;
  o["samples24h"] = samples;
  o["skipped24h"] = skipped;
  json::Array series;
  for (const auto& r : store.Series(t.Name, kSeriesPoints)) {
    json::Object p;
    p["t"] = FormatRFC3339NanoUTC(r.Time);
    p["ms"] = r.LatencyMs;
    p["up"] = r.Up;
    if (!r.Up && r.Suspect) p["suspect"] = true;
    series.push_back(std::move(p));
  }
  o["series"] = std::move(series);
  return o;
}

// The request's monitor set, or the 503 went out.
std::optional<MonitorSet> requireMonitor(const Wiring& wiring, http::ResponseWriter& w,
                                         const http::Request& r, bool need_checker) {
  auto set = MonitorOf(wiring, r);
  if (!set || !set->Store || (need_checker && !set->Checker)) {
    api::core::WriteJSONError(w, 503, kNotInitialized);
    return std::nullopt;
  }
  return set;
}

void handleStatus(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  auto set = requireMonitor(*d.wiring, w, r, false);
  if (!set) return;
  api::core::WriteJSON(w, 200, buildMonitorStatus(*d.wiring, *set));
}

void handleCheck(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  auto set = requireMonitor(*d.wiring, w, r, true);
  if (!set) return;
  monitor::Config cfg = set->Config ? set->Config() : monitorConfig(*d.wiring);
  if (cfg.Enabled) {
    set->Checker->RunOnce(cfg);
    flushMonitorAlerts(*d.wiring, *set);
    api::core::AuditRequest(r, "monitor.check", "", "manual check of all targets", "ok");
  } else {
    api::core::AuditRequest(r, "monitor.check", "", "manual check skipped: monitoring is disabled",
                            "skipped");
  }
  api::core::WriteJSON(w, 200, buildMonitorStatus(*d.wiring, *set));
}

void handleProbe(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  probeRequest req;
  if (!httpx::DecodeBody(w, r, req, kBodyLimit)) return;
  std::string url(TrimSpace(req.URL));
  auto u = monitor::parseURL(url);
  if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https")) {
    return api::core::WriteJSONError(w, 400, kBadURL);
  }
  std::string env(TrimSpace(req.Env));
  json::Object out;
  if (!env.empty()) {
    if (!api::core::EnsureEnvAllowed(w, r, env)) return;
    auto reach = api::core::EnsureEnvReachByID(w, r, env);
    if (!reach) return;
    auto [ctx, cancel] = Context::WithTimeout(r.ctx, kEnvProbeLimit);
    auto started = std::chrono::steady_clock::now();
    // A request that ended while its record was read for the reach check asks the store no more.
    Result<int> status = Fail("not probed");
    if (auto ended = r.ctx.Err()) {
      status = Fail(*ended);
    } else {
      status = EnvHTTPStatus(ctx, api::core::Cfg(r), env, url, reach->refuse_this_machine);
    }
    int64_t ms = Millis(std::chrono::steady_clock::now() - started);
    if (!status) {
      out["ok"] = false;
      out["latencyMs"] = ms;
      out["error"] = status.error().message();
      out["via"] = env;
    } else {
      out["ok"] = *status >= 200 && *status <= 399;
      out["status"] = *status;
      out["latencyMs"] = ms;
      out["via"] = env;
    }
    return api::core::WriteJSON(w, 200, json::Value(std::move(out)));
  }

  actions::Env as_host;
  as_host.Type = "linux";
  as_host.Host = monitor::hostnameOf(u->host);
  if (std::string refusal = api::core::HostTargetError(as_host); !refusal.empty()) {
    return api::core::WriteJSONError(w, 403, refusal);
  }
  // Probed from the panel, the target is dialled from this machine with the caller's reach.
  const Context ctx = api::core::CallerReach(r);
  if (!api::core::EnsureDialReach(w, r, ctx, as_host.Host)) return;
  http::ClientRequest creq;
  creq.url = url;
  creq.user_agent = "velmora/health-probe";
  creq.timeout = kPanelProbeLimit;
  creq.connect_timeout = kPanelProbeLimit;
  creq.max_redirects = 0;
  creq.headers_only = true;
  creq.ctx = ctx;
  std::function<Result<void>(const std::string&)> saas;
  if (api::core::SaaSMode()) {
    saas = [](const std::string& a) { return api::core::SaasDialControl("tcp", a, -1); };
  }
  creq.address_rule = api::core::DialReachRule(ctx, std::move(saas));
  auto started = std::chrono::steady_clock::now();
  auto resp = http::Do(creq);
  int64_t ms = Millis(std::chrono::steady_clock::now() - started);
  if (!resp) {
    out["ok"] = false;
    out["latencyMs"] = ms;
    out["error"] = resp.error().message();
  } else {
    out["ok"] = resp->status >= 200 && resp->status <= 399;
    out["status"] = resp->status;
    out["latencyMs"] = ms;
  }
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

void handleActivity(http::ResponseWriter& w, http::Request& r) {
  json::Array entries;
  for (const auto& e : api::core::AuditTail(r, kActivityEntries))
    entries.push_back(json::ToValue(e));
  json::Object out;
  out["enabled"] = audit::Enabled();
  out["entries"] = std::move(entries);
  api::core::WritePlainJSON(w, 200, out);
}

void handleEmailTemplates(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  json::Object out;
  out["templates"] = json::ToValue(monitor::EmailTemplates());
  out["placeholders"] = json::ToValue(monitor::EmailPlaceholders());
  api::core::WritePlainJSON(w, 200, out);
}

void handleMetricAlert(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  MetricAlertRequest req;
  if (!httpx::DecodeBody(w, r, req, kBodyLimit, kInvalidRequest)) return;
  // The environment named is the one the alert speaks for: the caller must be allowed on it.
  if (!req.EnvironmentID.empty() && !api::core::EnsureEnvAllowed(w, r, req.EnvironmentID)) return;
  api::core::AuditRequest(r, "monitor.metric_alert.request", req.EnvironmentID,
                          api::core::truncateDetail(req.MetricName + "=" + req.Value, 200), "ok");
  if (auto hook = AlertHook(*d.wiring)) {
    monitor::Config cfg = monitor::LoadConfig("config/config.json");
    const auto& a = cfg.Alerts;
    if (a.Enabled && !a.Muted && a.Triggers.OnResource) {
      monitor::Event e;
      e.Type = "metric_alert";
      e.Target.Name = req.EnvironmentID;
      e.Message = Sprintf("High resource usage in %s: %s is at %s", req.EnvironmentID,
                          req.MetricName, req.Value);
      e.Details = {{"Metric", req.MetricName}, {"Value", req.Value}};
      hook(e);
    }
  }
  w.WriteHeader(200);
}

// The posted alert settings with the secrets the settings answer hid put back from the stored
// channels they were read from; nothing (the answer written) when the stored settings cannot be
// read, a hidden secret has no saved channel behind it, or its channel now is of another type
// or sends to another server or address than the saved one (a caller who may not read the
// secret must not have it sent where it chooses).
std::optional<json::Value> restoreAlertSecrets(http::ResponseWriter& w, const http::Request& r,
                                               json::Value posted) {
  if (!posted.is_object()) return posted;
  json::Object stored;
  auto doc = api::core::ReadDoc(r, "config.json", "{}");
  if (!doc) {
    api::core::WriteJSONError(w, 500, Sprintf("reading config.json: %v", doc.error()));
    return std::nullopt;
  }
  if (auto v = json::Parse(*doc); v && v->is_object()) stored = v->get_object();
  json::Object incoming{{"monitoring", json::Object{{"alerts", std::move(posted)}}}};
  if (auto restored = api::core::RestoreConfigSecrets(incoming, stored); !restored) {
    api::core::WriteJSONError(w, 400, restored.error().message());
    return std::nullopt;
  }
  return incoming["monitoring"].get_object()["alerts"];
}

void handleTestAlert(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  auto body = httpx::DecodeBodyValue(w, r, kBodyLimit, {kInvalidRequest});
  if (!body) return;
  monitor::AlertConfig settings;
  if (!body->is_object()) return api::core::WriteJSONError(w, 400, kInvalidRequest);
  auto restored = restoreAlertSecrets(w, r, std::move(*body));
  if (!restored) return;
  if (!json::FromValue(*restored, settings)) {
    return api::core::WriteJSONError(w, 400, kInvalidRequest);
  }
  std::mutex mu;
  std::optional<Error> failure;
  monitor::Notifier::Options opts;
  opts.http_timeout = 10s;
  // The test is sent for the caller, with its reach of this machine: a channel that leads here is
  // refused before it is dialled.
  opts.ctx = api::core::CallerReach(r);
  opts.address_rule = api::core::DialReachRule(opts.ctx);
  auto notifier = monitor::NewNotifier([settings] { return settings; },
                                       [&](const std::string&, const Error* err) {
                                         if (err == nullptr) return;
                                         std::lock_guard lock(mu);
                                         failure = *err;
                                       },
                                       opts);
  monitor::Event e;
  e.Type = "test";
  e.Target.Name = "Velmora UI";
  e.Message = "This is a test notification from the Velmora.";
  notifier->SendNow(e);
  if (failure && IsThisMachineRefusal(*failure))
    return api::core::RefuseRequest(w, r, failure->message());
  if (failure) return http::PlainError(w, failure->message(), 500);
  w.WriteHeader(200);
}

http::Handler notInWorkspace(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (api::core::SaaSMode()) return api::core::WriteJSONError(w, 501, kNoAlertsInWorkspace);
    next(w, r);
  };
}

bool metricsAccess(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  const char* token_env = std::getenv("VL_METRICS_TOKEN");
  std::string token = token_env != nullptr ? token_env : "";
  if (!token.empty()) {
    std::string given = r.header.Get("Authorization");
    if (given.starts_with("Bearer ")) given.erase(0, 7);
    if (given.size() != token.size() || !ConstantTimeEqual(given, token)) {
      api::core::WriteJSONError(w, 401, kMetricsTokenRequired);
      return false;
    }
    return true;
  }
  if (api::core::SaaSMode()) {
    api::core::WriteJSONError(w, 401, kMetricsWorkspace);
    return false;
  }
  if (!api::core::AuthEnabled()) return true;
  auto sec = d.security();
  auto cookie = r.CookieValue("vl_session");
  if (!sec || !sec->Sessions || !cookie || !sec->Sessions->Get(*cookie)) {
    api::core::WriteJSONError(w, 401, kMetricsAuth);
    return false;
  }
  return true;
}

void handleMetrics(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  if (!metricsAccess(d, w, r)) return;
  bool have_store;
  {
    std::lock_guard lock(d.wiring->mu);
    have_store = d.wiring->store != nullptr;
  }
  if (have_store) publishMonitorMetrics(*d.wiring);
  api::core::PublishEnvMetrics(d.env_metrics);
  w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(metrics::Render());
}

}  // namespace

json::Value buildMonitorStatus(const Wiring& wiring, const MonitorSet& set) {
  monitor::Config cfg = set.Config ? set.Config() : monitorConfig(wiring);
  int unreachable = 0;
  json::Array targets;
  for (const auto& t : cfg.Targets) targets.push_back(targetStatus(t, *set.Store, unreachable));
  json::Array incidents;
  for (const auto& i : set.Store->Incidents(kStatusIncidents)) incidents.push_back(JsonEncode(i));
  json::Object o;
  o["enabled"] = cfg.Enabled;
  o["intervalSeconds"] = cfg.IntervalSeconds < 10 ? 60 : cfg.IntervalSeconds;
  o["alertsEnabled"] = cfg.Alerts.Enabled && !cfg.Alerts.Muted;
  o["targets"] = std::move(targets);
  o["incidents"] = std::move(incidents);
  o["generatedAt"] = FormatRFC3339NanoUTC(Now());
  o["unreachable"] = unreachable;
  // The status is for every reader: the passwords of addresses and connections stay in the
  // settings.
  json::Value status = std::move(o);
  api::core::RedactSecrets(api::core::kMonitorStatusAnswer, status);
  return status;
}

void flushMonitorAlerts(const Wiring& wiring, const MonitorSet& set) {
  std::shared_ptr<monitor::Notifier> n = set.Notifier;
  if (!n) {
    std::lock_guard lock(wiring.mu);
    n = wiring.notifier;
  }
  if (n) n->Flush();
}

void publishMonitorMetrics(const Wiring& wiring) {
  metrics::Describe("vl_monitor_target_up", "gauge",
                    "1 if the target's last check succeeded, 0 if it failed.");
  metrics::Describe("vl_monitor_target_latency_seconds", "gauge",
                    "Latency of the target's last check.");
  metrics::Describe("vl_monitor_target_uptime_24h_ratio", "gauge",
                    "Fraction of successful checks over the last 24h.");
  std::shared_ptr<monitor::Store> store;
  {
    std::lock_guard lock(wiring.mu);
    store = wiring.store;
  }
  if (!store) return;
  for (const auto& t : monitorConfig(wiring).Targets) {
    metrics::Labels labels{{"target", t.Name}};
    if (auto last = store->Last(t.Name)) {
      metrics::Set("vl_monitor_target_up", labels, last->Up ? 1 : 0);
      metrics::Set("vl_monitor_target_latency_seconds", labels,
                   static_cast<double>(last->LatencyMs) / 1000);
    }
    auto day = store->UptimeDetail(t.Name, 24h);
    if (day.Counted > 0)
      metrics::Set("vl_monitor_target_uptime_24h_ratio", labels, day.Percent / 100);
  }
}

void RegisterMonitorRoutes(http::ServeMux& mux, const Deps& deps) {
  using api::core::RequireRole;
  mux.Handle("/api/monitor/status",
             RequireRole(Role::kViewer, api::core::WithDeps(deps, handleStatus)));
  mux.Handle("/api/monitor/check",
             RequireRole(Role::kOperator, api::core::WithDeps(deps, handleCheck)));
  // The gate takes the body's "env" (and the metric alert's "environmentId") as the request's
  // target environment, so per-environment roles apply.
  mux.Handle("/api/monitor/probe", RequireRole(Role::kOperator, handleProbe));
  mux.Handle("/api/monitor/activity", RequireRole(Role::kOperator, handleActivity));
  mux.Handle("/api/monitor/email-templates", RequireRole(Role::kViewer, handleEmailTemplates));
  mux.Handle(
      "/api/monitor/metric-alert",
      notInWorkspace(RequireRole(Role::kOperator, api::core::WithDeps(deps, handleMetricAlert))));
  mux.Handle("/api/monitor/test-alert", notInWorkspace(RequireRole(Role::kAdmin, handleTestAlert)));
  mux.Handle("/metrics", api::core::WithDeps(deps, handleMetrics));
}

}  // namespace vl::modules::monitoring
