/*
 * Connects the uptime monitor and push delivery to the rest of the panel. startMonitoring opens
 * the history, declares the counters and then hands the monitor a MonitoringCallbacks, which turns
 * events, check results and alert attempts into calls on the neighbours it stores. A down event
 * can also start self-healing runs, which go on in runs_ after onEvent has returned. configurePush
 * is separate: it reads the environment and installs Firebase, the relay or nothing.
 */
#include "main/background.h"

#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/url_password.h"
#include "main/eventlines.h"
#include "main/settings.h"
#include "monitor/checker.h"

namespace vl::main {
namespace {

// These four kinds obey the monitor's on/off switch in onEvent. The comparison is exact, so any
// other spelling counts as another kind and passes.
bool AlertType(const std::string& t) {
  return t == "down" || t == "recovery" || t == "reachable" || t == "unreachable";
}

}  // namespace

MonitoringCallbacks::MonitoringCallbacks(MonitoringNeighbours n) : n_(std::move(n)) {}

void MonitoringCallbacks::onEvent(const MonitorEvent& e) {
  // Alerts of a switched-off monitor go nowhere; other kinds (tests, metric alerts) still do.
  if (AlertType(e.Type) && !n_.settings().enabled) return;
  const std::string& target = e.Target.Name;
  if (e.Type == "down") {
    n_.count("vl_monitor_incidents_total", {{"target", target}});
    for (const auto& rule : n_.settings().self_healing) {
      if (rule.endpoint_name == target) selfHeal(rule, target);
    }
  }
  // The trigger entries of selfHeal come before this one, because healing starts before the event
  // itself is audited.
  n_.audit({"system", "monitor." + e.Type, target, e.Message, "ok"});
  if (e.Type == "unreachable") n_.count("vl_monitor_unreachable_total", {{"route", target}});
  n_.notify(e);
  if (n_.lines) n_.lines->event(e);
  n_.notify_phones(e);
}

// The rule lives in the settings copy that onEvent loops over and is gone after the loop, so the
// run takes its own copies of the rule and the neighbours.
void MonitoringCallbacks::selfHeal(const SelfHealingRule& rule, const std::string& target) {
  n_.audit({"system", "self_healing.trigger", rule.action_id,
            "Triggered by " + target + " downtime", "starting"});
  // A slow action must not hold the checker: each run has its own thread. The group has no
  // limit and is never stopped, so it takes every run.
  (void)runs_.Go([n = n_, rule](std::stop_token) {
    // The action is looked up inside the run. An unknown id leaves a trigger entry without a
    // complete entry.
    if (auto run = n.find_action(rule.action_id)) {
      auto r = (*run)(rule.environment_id);
      n.audit({"system", "self_healing.complete", rule.action_id, "",
               r ? "ok" : "error: " + r.error().message()});
    }
  });
}

void MonitoringCallbacks::waitForSelfHealing() {
  // One call waits an hour at most, so the loop repeats until Wait reports that the runs are done.
  while (!runs_.Wait(std::chrono::hours(1))) {
    // however long the runs take
  }
}

void MonitoringCallbacks::onResult(const CheckResult& r) {
  // up wins over suspect: a result with both set counts as "up".
  std::string state = r.up ? "up" : r.suspect ? "unreachable" : "down";
  n_.count("vl_monitor_checks_total", {{"target", r.target}, {"result", state}});
  if (n_.lines) n_.lines->result(r.target, state);
}

void MonitoringCallbacks::onChannelResult(const std::string& channel, const Error* err) {
  n_.count("vl_monitor_alerts_total", {{"channel", channel}, {"result", err ? "error" : "ok"}});
}

Result<void> startMonitoring(MonitorService& monitor, MonitoringNeighbours neighbours) {
  // Taken once, before neighbours is moved into the callbacks below; the log line at the end still
  // needs it.
  MonitorSettings s = neighbours.settings();
  std::string path = Getenv("VL_MONITOR_HISTORY");
  if (path.empty()) path = "logs/monitor_history.jsonl";
  if (auto r = monitor.openHistory(path, s.retention_days, s.failure_threshold); !r) return r;

  neighbours.describe_counter("vl_monitor_checks_total",
                              "Health checks performed, by target and result.");
  neighbours.describe_counter("vl_monitor_incidents_total", "Incidents opened, by target.");
  neighbours.describe_counter("vl_monitor_alerts_total",
                              "Alert notifications attempted, by channel and result.");
  neighbours.describe_counter("vl_monitor_unreachable_total",
                              "Routes that went unmeasurable long enough to alert, by route.");
  monitor.start(std::make_shared<MonitoringCallbacks>(std::move(neighbours)));
  if (s.enabled && s.own_targets > 0) {
    log::Printf("Uptime monitoring: %d target(s), every %s", s.own_targets, s.interval);
  }
  return Ok();
}

void configurePush(PushService& push) {
  // Any other value, or none, gives false.
  bool generic = EqualFoldASCII(TrimSpace(Getenv("VL_PUSH_DETAIL")), "generic");
  std::string fcm(TrimSpace(Getenv("VL_PUSH_FCM_CREDENTIALS")));
  // Once a credentials path is set the relay is not considered, not even when the file or the
  // installation fails.
  if (!fcm.empty()) {
    auto json = ReadFile(fcm);
    if (!json) {
      log::Printf("WARNING: push alerts are off: VL_PUSH_FCM_CREDENTIALS: %v", json.error());
      return;
    }
    if (auto r = push.installFirebase(*json, generic); !r) {
      log::Printf("WARNING: push alerts are off: %v", r.error());
      return;
    }
    log::Print("Push alerts: sent directly through Firebase");
    return;
  }
  std::string relay(TrimSpace(Getenv("VL_PUSH_RELAY")));
  if (relay.empty() || EqualFoldASCII(relay, "off")) {
    log::Print("Push alerts: off (no relay configured; see docs/MOBILE_PUSH.md)");
    return;
  }
  push.installRelay(relay, generic);
  log::Printf("Push alerts: through the relay at %s", HideURLPassword(relay));
}

}  // namespace vl::main
