/*
 * Joins the uptime monitor to the panel: settings come from the configuration file at each read,
 * and check results and events go out through the callbacks given to start. openHistory must
 * succeed before start, because the checker is built on the store it opens. The notifier is also
 * published through an atomic pointer, so that the functions of panelMonitoringNeighbours can
 * reach it without holding the PanelMonitor.
 */
#include "main/monitoring.h"

#include <atomic>

#include "api/modules/custom_actions/custom_actions.h"
#include "api/modules/monitoring/monitoring.h"
#include "audit/log.h"
#include "main/eventlines.h"
#include "metrics/metrics.h"
#include "monitor/checker.h"
#include "monitor/config.h"
#include "monitor/notifier.h"
#include "monitor/store.h"

namespace vl::main {
namespace {

// The notifier of the started monitor: set once by start, before any event can arrive.
std::atomic<monitor::Notifier*> panelNotifier{nullptr};

}  // namespace

monitor::Config readMonitorConfig() {
  monitor::Config cfg = monitor::LoadConfig(kMonitorConfigPath);
  // The database client's saved connections would join here; it is not part of this panel.
  if (cfg.MonitorDatabases) cfg = cfg.AppendTargets({});
  return cfg;
}

// Reads the file itself rather than through readMonitorConfig, so own_targets counts just the
// targets written in the file.
MonitorSettings readMonitorSettings() {
  monitor::Config cfg = monitor::LoadConfig(kMonitorConfigPath);
  MonitorSettings s;
  s.enabled = cfg.Enabled;
  s.own_targets = cfg.Targets.size();
  s.interval = cfg.Interval();
  s.retention_days = cfg.RetentionDays;
  s.failure_threshold = cfg.FailureThreshold;
  for (const auto& h : cfg.Alerts.SelfHealing) {
    s.self_healing.push_back({h.EndpointName, h.ActionID, h.EnvironmentID});
  }
  return s;
}

monitor::AlertConfig readAlertSettings() {
  monitor::Config cfg = monitor::LoadConfig(kMonitorConfigPath);
  monitor::AlertConfig alerts = cfg.Alerts;
  // Only the downtime trigger is switched off; the other alert settings pass through unchanged.
  if (!cfg.Enabled) alerts.Triggers.OnDowntime = false;
  return alerts;
}

PanelMonitor::PanelMonitor(std::shared_ptr<modules::monitoring::Wiring> wiring)
    : wiring_(std::move(wiring)) {}

// The published pointer does not keep the notifier alive, so it is cleared before the members go.
// It is left alone when it points to the notifier of another PanelMonitor.
PanelMonitor::~PanelMonitor() {
  stop();
  if (panelNotifier.load() == notifier_.get()) panelNotifier.store(nullptr);
}

Result<void> PanelMonitor::openHistory(const std::string& path, int retention_days,
                                       int failure_threshold) {
  auto store = monitor::NewStore(path, retention_days, failure_threshold);
  if (!store) return Fail(store.error());
  // Reached only on success, so a failed open keeps the store_ there was.
  store_ = *store;
  return Ok();
}

void PanelMonitor::start(std::shared_ptr<MonitoringCallbacks> callbacks) {
  // The panel's own channels and targets come from config.json, which only a caller with the
  // reach of this machine changes.
  monitor::Notifier::Options notify;
  notify.ctx = Context::SystemReach();
  notifier_ = monitor::NewNotifier(
      readAlertSettings,
      [callbacks](const std::string& channel, const Error* err) {
        callbacks->onChannelResult(channel, err);
      },
      notify);
  // Published before the checker starts, so an event of the very first cycle already finds the
  // notifier.
  panelNotifier.store(notifier_.get());
  // The checker and the monitoring module share this hook, so events from either reach the same
  // callback.
  auto hook = [callbacks](const monitor::Event& e) { callbacks->onEvent(e); };
  checker_ = std::make_shared<monitor::Checker>(store_, readMonitorConfig, hook);
  checker_->Reach = Context::SystemReach();
  // Database targets have no prober on this panel: they fail as "not available here".
  checker_->EnvProber = [](const Context& ctx, const std::string& env_id, const std::string& url) {
    auto status = modules::monitoring::EnvHTTPStatus(ctx, nullptr, env_id, url);
    monitor::Checker::EnvProbe p;
    if (status) {
      p.status = *status;
    } else {
      p.error = status.error();
    }
    return p;
  };
  checker_->OnResult = [callbacks](const monitor::Result& r) {
    callbacks->onResult(CheckResult{r.Target, r.Up, r.Suspect});
  };
  // Started only after the reach, the prober and the result callback are set, since the loop may
  // use them at once.
  checker_->Start();
  modules::monitoring::InitMonitor(*wiring_, store_, checker_, hook);
  modules::monitoring::SetMonitorConfigLoader(*wiring_, readMonitorConfig);
  modules::monitoring::SetMonitorNotifier(*wiring_, notifier_);
}

// Does nothing before start. The destructor calls it too, so Stop may run twice on one checker.
void PanelMonitor::stop() {
  if (checker_) checker_->Stop();
}

MonitoringNeighbours panelMonitoringNeighbours() {
  MonitoringNeighbours n;
  n.settings = readMonitorSettings;
  n.describe_counter = [](const std::string& name, const std::string& help) {
    metrics::Describe(name, "counter", help);
  };
  n.count = [](const std::string& name, const Labels& labels) {
    metrics::Inc(name, metrics::Labels(labels.begin(), labels.end()));
  };
  n.audit = [](const AuditRecord& a) {
    audit::Entry e;
    e.User = a.user;
    e.Action = a.action;
    e.Target = a.target;
    e.Detail = a.detail;
    e.Result = a.result;
    audit::Log(e);
  };
  // Looks the action up by id and gives a function that runs it in an environment, or nothing for
  // an unknown id, so the caller can tell a missing action from one that failed.
  n.find_action =
      [](const std::string& id) -> std::optional<std::function<Result<void>(const std::string&)>> {
    auto [action, found] = modules::custom_actions::FindCustomAction(id);
    if (!found) return std::nullopt;
    return [action](const std::string& env_id) -> Result<void> {
      auto run = modules::custom_actions::RunCustomAction(env_id, action);
      if (run.error) return Fail(*run.error);
      return Ok();
    };
  };
  // The pointer is read at each event, so these neighbours may be built before the monitor starts;
  // until then events are dropped here.
  n.notify = [](const MonitorEvent& e) {
    if (auto* notifier = panelNotifier.load()) notifier->Send(e);
  };
  // Set to a function that does nothing, so it can be called without a check.
  n.notify_phones = [](const MonitorEvent&) {};
  n.lines = &eventLines();
  return n;
}

}  // namespace vl::main
