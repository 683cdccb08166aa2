// The single-host uptime monitor as start-up builds it: the history store, the checker with
// the settings reader of config/config.json, the in-environment probe over the panel's own
// configuration, and the registrations of the monitoring module and the status overview.
#pragma once

#include <memory>
#include <string>

#include "main/background.h"

namespace vl::monitor {
class Store;
class Checker;
class Notifier;
struct Config;
struct AlertConfig;
}  // namespace vl::monitor

namespace vl::modules::monitoring {
struct Wiring;
}  // namespace vl::modules::monitoring

namespace vl::main {

// The settings file the single-host monitor reads at every use.
inline constexpr const char* kMonitorConfigPath = "config/config.json";

// The monitoring settings as the checker sees them: config/config.json read afresh. Database
// targets of saved connections join when `monitorDatabases` is set (none are known here yet).
monitor::Config readMonitorConfig();
// What the start-up callbacks need of the same settings.
MonitorSettings readMonitorSettings();
// The alert settings the single-host notifier reads: the "alerts" object of config/config.json,
// with downtime notices switched off while monitoring is.
monitor::AlertConfig readAlertSettings();

class PanelMonitor : public MonitorService {
 public:
  // Installs the started monitor into `wiring`, which it keeps.
  explicit PanelMonitor(std::shared_ptr<modules::monitoring::Wiring> wiring);
  ~PanelMonitor() override;
  PanelMonitor(const PanelMonitor&) = delete;
  PanelMonitor& operator=(const PanelMonitor&) = delete;

  Result<void> openHistory(const std::string& path, int retention_days,
                           int failure_threshold) override;
  void start(std::shared_ptr<MonitoringCallbacks> callbacks) override;
  // Ends the check loop (a running cycle completes in the background).
  void stop();

 private:
  std::shared_ptr<modules::monitoring::Wiring> wiring_;
  std::shared_ptr<monitor::Store> store_;
  std::shared_ptr<monitor::Checker> checker_;
  std::shared_ptr<monitor::Notifier> notifier_;
};

// The neighbours of the monitoring callbacks on this panel: counters, the audit log and the
// event lines, and the alert notifier of the started monitor. Phones and self-healing actions
// have no parts to reach yet.
MonitoringNeighbours panelMonitoringNeighbours();

}  // namespace vl::main
