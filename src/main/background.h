// The start-up wiring between the uptime monitor, push delivery and the rest of the panel:
// what happens with every monitoring event, check result and alert attempt (counters, audit
// entries, self-healing runs, alerts, phone notices, event lines), and how push delivery to
// paired phones is chosen.
//
// The monitor and the push sender are parts of their own; start-up reaches them through the
// small interfaces below, which those parts implement.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/task_group.h"

namespace vl::monitor {
struct Event;
}  // namespace vl::monitor

namespace vl::main {

class EventLineWriter;

// An alert event of the checker or another producer: "down", "recovery", "reachable",
// "unreachable" or another kind, with its target, incident and details.
using MonitorEvent = monitor::Event;

// One check result.
struct CheckResult {
  std::string target;
  bool up = false;
  bool suspect = false;  // the failure looks like the panel's own network
};

// Run a custom action on an environment when a target goes down.
struct SelfHealingRule {
  std::string endpoint_name;
  std::string action_id;
  std::string environment_id;
};

// What the callbacks need of the monitoring settings in config/config.json, read afresh on
// every call.
struct MonitorSettings {
  bool enabled = false;
  size_t own_targets = 0;  // targets of the settings themselves
  Duration interval{0};    // the check interval the monitor applies
  int retention_days = 0;
  int failure_threshold = 0;
  std::vector<SelfHealingRule> self_healing;
};

// An audit entry written by the wiring (the audit log adds the time).
struct AuditRecord {
  std::string user;
  std::string action;
  std::string target;
  std::string detail;
  std::string result;
};

using Labels = std::map<std::string, std::string>;

// The rest of the panel, as the monitoring callbacks use it.
struct MonitoringNeighbours {
  std::function<MonitorSettings()> settings;
  // Declares a counter (name, help) and adds 1 to one of its labelled samples.
  std::function<void(const std::string& name, const std::string& help)> describe_counter;
  std::function<void(const std::string& name, const Labels& labels)> count;
  std::function<void(const AuditRecord&)> audit;
  // Looks a custom action up by id (desktop configuration); gives a function that runs it on
  // the environment, or nothing when there is no such action.
  std::function<std::optional<std::function<Result<void>(const std::string& env_id)>>(
      const std::string& action_id)>
      find_action;
  // The alert notifier, and the paired phones of the desktop (empty workspace), which reads the
  // alert settings as they are at that moment.
  std::function<void(const MonitorEvent&)> notify;
  std::function<void(const MonitorEvent&)> notify_phones;
  EventLineWriter* lines = nullptr;
};

// The event, result and channel-result callbacks handed to the checker and the notifier.
// Safe to call from any thread; a self-healing run gets a thread of its own, which the
// callbacks own: their destruction waits for the runs under way.
class MonitoringCallbacks {
 public:
  explicit MonitoringCallbacks(MonitoringNeighbours n);

  void onEvent(const MonitorEvent& e);
  void onResult(const CheckResult& r);
  void onChannelResult(const std::string& channel, const Error* err);

  // Waits until every self-healing run started so far has finished.
  void waitForSelfHealing();

 private:
  void selfHeal(const SelfHealingRule& rule, const std::string& target);

  MonitoringNeighbours n_;
  TaskGroup runs_;
};

// The monitor as start-up uses it.
class MonitorService {
 public:
  virtual ~MonitorService() = default;
  // Opens the check history (retention and threshold: 0 or less take the monitor's defaults).
  virtual Result<void> openHistory(const std::string& path, int retention_days,
                                   int failure_threshold) = 0;
  // Builds the notifier and the checker with the callbacks, starts checking and hands them to
  // the monitoring module. The callbacks outlive the process's run.
  virtual void start(std::shared_ptr<MonitoringCallbacks> callbacks) = 0;
};

// Uptime monitoring of single-host mode: opens the history at VL_MONITOR_HISTORY (default
// logs/monitor_history.jsonl), declares the monitoring counters, starts the monitor and logs
// what it watches. An error (the history cannot be opened) means nothing was started.
Result<void> startMonitoring(MonitorService& monitor, MonitoringNeighbours neighbours);

// The push delivery to paired phones as start-up configures it.
class PushService {
 public:
  virtual ~PushService() = default;
  // Builds the Firebase sender from a service-account JSON and installs it; the build error.
  virtual Result<void> installFirebase(const std::string& service_account_json,
                                       bool generic_texts) = 0;
  // Installs a sender that forwards to the relay at `url` with the installation's credential.
  virtual void installRelay(const std::string& url, bool generic_texts) = 0;
};

// Chooses push delivery from VL_PUSH_FCM_CREDENTIALS, VL_PUSH_RELAY and VL_PUSH_DETAIL and says
// which in the log; never fails.
void configurePush(PushService& push);

}  // namespace vl::main
