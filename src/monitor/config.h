// The monitoring settings: the "monitoring" object of config.json, its targets, the reachability
// rules, and the alert settings the start-up wiring reads. Read afresh at every use; nothing here
// caches them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/json/json.h"
#include "trigger/trigger.h"

namespace vl::monitor {

// One monitored endpoint. Names are unique within one Config and identify the target in
// history, incidents and events.
struct Target {
  std::string Name;
  std::string URL;
  std::string Type;  // "", "tcp", "db" or "env"; anything else is checked as HTTP
  int ExpectStatus = 0;
  int TimeoutSec = 0;
  std::string Connection;
  std::string Env;
  bool RequiresVpn = false;
  std::string Gate;

  bool IsDB() const { return Type == "db"; }
  bool IsEnv() const { return Type == "env" && !Env.empty(); }

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("name", &Target::Name), Field("url", &Target::URL),
                           Field("type", &Target::Type, kOmitEmpty),
                           Field("expectStatus", &Target::ExpectStatus, kOmitEmpty),
                           Field("timeoutSec", &Target::TimeoutSec, kOmitEmpty),
                           Field("connection", &Target::Connection, kOmitEmpty),
                           Field("env", &Target::Env, kOmitEmpty),
                           Field("requiresVpn", &Target::RequiresVpn, kOmitEmpty),
                           Field("gate", &Target::Gate, kOmitEmpty));
  }
};

struct ReachabilityConfig {
  bool Disabled = false;
  int GroupMin = 0;
  int AlertAfterCycles = 0;

  // Smallest route group blamed on the route: at least 2.
  int groupMin() const { return GroupMin < 2 ? 2 : GroupMin; }
  // Unmeasurable cycles before "unreachable": 0 means 5, negative means never (0).
  int alertAfter() const {
    if (AlertAfterCycles == 0) return 5;
    return AlertAfterCycles < 0 ? 0 : AlertAfterCycles;
  }

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("disabled", &ReachabilityConfig::Disabled),
                           Field("groupMin", &ReachabilityConfig::GroupMin),
                           Field("alertAfterCycles", &ReachabilityConfig::AlertAfterCycles));
  }
};

// A custom action run when a target goes down.
struct SelfHealingConfig {
  std::string EndpointName;
  std::string ActionID;
  std::string EnvironmentID;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("endpointName", &SelfHealingConfig::EndpointName),
                           Field("actionId", &SelfHealingConfig::ActionID),
                           Field("environmentId", &SelfHealingConfig::EnvironmentID));
  }
};

struct TriggerConfig {
  std::optional<bool> OnDowntime;  // absent counts as true
  bool OnResource = false;
  bool OnActionFail = false;
  bool OnActionAudit = false;

  bool NotifyOnDowntime() const { return OnDowntime.value_or(true); }

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("onDowntime", &TriggerConfig::OnDowntime, json::kOmitEmpty),
                           Field("onResource", &TriggerConfig::OnResource),
                           Field("onActionFail", &TriggerConfig::OnActionFail),
                           Field("onActionAudit", &TriggerConfig::OnActionAudit));
  }
};

// The "alerts" member: the switches and self-healing rules read here. The channels are kept as
// their JSON for the notifier.
struct AlertConfig {
  bool Enabled = false;
  bool Muted = false;
  int DigestSeconds = 0;
  json::Value Channels;
  TriggerConfig Triggers;
  std::vector<SelfHealingConfig> SelfHealing;
  std::vector<trigger::Config> NotificationTriggers;

  // Admitted by the channels: enabled, not muted and, for downtime types, onDowntime not false.
  bool allows(std::string_view event_type) const;
  // The window of the downtime types: 0 gives 20 s, positive that many seconds, negative none
  // (zero).
  Duration digestWindow() const;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("enabled", &AlertConfig::Enabled), Field("muted", &AlertConfig::Muted),
        Field("digestSeconds", &AlertConfig::DigestSeconds, kOmitEmpty),
        Field("channels", &AlertConfig::Channels, kOmitEmpty),
        Field("triggers", &AlertConfig::Triggers),
        Field("selfHealing", &AlertConfig::SelfHealing, kOmitEmpty),
        Field("notificationTriggers", &AlertConfig::NotificationTriggers, kOmitEmpty));
  }
};

// The value of the key "monitoring".
struct Config {
  bool Enabled = false;
  int IntervalSeconds = 0;
  int FailureThreshold = 0;
  int RetentionDays = 0;
  std::vector<Target> Targets;
  AlertConfig Alerts;
  ReachabilityConfig Reachability;
  bool MonitorDatabases = false;

  // The cycle period: IntervalSeconds when 10 or more, else 60 s.
  Duration Interval() const;
  // A copy with `extra` appended after the configured targets; configured targets keep their
  // names, extra ones give way ("name (2)", ...).
  Config AppendTargets(const std::vector<Target>& extra) const;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(
        Field("enabled", &Config::Enabled), Field("intervalSeconds", &Config::IntervalSeconds),
        Field("failureThreshold", &Config::FailureThreshold),
        Field("retentionDays", &Config::RetentionDays), Field("targets", &Config::Targets),
        Field("alerts", &Config::Alerts), Field("reachability", &Config::Reachability),
        Field("monitorDatabases", &Config::MonitorDatabases));
  }
};

// Reads the file and parses it; a missing or unreadable file gives the defaults (enabled, no
// targets).
Config LoadConfig(const std::string& path);
// Parses config.json's bytes leniently: never an error; invalid JSON gives the defaults, a
// value of the wrong type loses only that value.
Config LoadConfigFrom(std::string_view data);

// The name an unnamed target takes from its URL: host (with port) and path without one
// trailing "/"; the text as given when it has no host.
std::string targetNameFromURL(std::string_view url);

// The parts of a URL the monitor looks at: "scheme://[userinfo@]host[:port]/path?query#frag".
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // with port and brackets, as written
  std::string path;
};
// Nothing when the text is not of that form (no scheme, no "//").
std::optional<URLParts> parseURL(std::string_view text);
// The host of a host[:port] text without port and brackets.
std::string hostnameOf(std::string_view hostport);

}  // namespace vl::monitor
