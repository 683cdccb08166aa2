// A notification trigger rule, one element of the alert settings' "notificationTriggers". The
// record is stored and returned unchanged; nothing evaluates it yet.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace vl::trigger {

// Plain data: JsonFields ties each member to its key, and the defaults here stay in place for keys
// the document leaves out. A new member needs a line in JsonFields too, or it is neither read nor
// written.
struct Config {
  std::string ID;
  std::string Name;
  // Optional so that an absent key can be told from an explicit false; IsEnabled turns only the
  // absent case into true.
  std::optional<bool> Enabled;
  std::string Kind;
  std::string Severity;
  std::vector<std::string> Envs;
  std::vector<std::string> Targets;
  std::string Metric;
  std::map<std::string, std::string> LabelMatch;
  std::vector<std::string> Actions;
  // Zero counts as empty when written, so a threshold of 0 and no threshold look the same in the
  // stored record.
  double Threshold = 0;
  int ForSamples = 0;
  int ForChecks = 0;
  int ForMinutes = 0;
  int WindowMinutes = 0;
  int Count = 0;
  double Percent = 0;
  double MinChange = 0;
  std::string Direction;
  std::string Pattern;
  std::vector<std::string> Channels;
  int CooldownMinutes = 0;
  int RepeatEveryMinutes = 0;
  bool NotifyOnClear = false;
  std::string Message;
  std::string RunActionID;
  std::string RunEnvID;
  int RunCooldownMinutes = 0;
  int MaxRunsPerHour = 0;

  // An absent `enabled` counts as true.
  bool IsEnabled() const { return Enabled.value_or(true); }
  // The name when it holds any non-blank character, else the id.
  std::string Label() const;

  // The order of this list is the order of the keys on output, whatever order they were read in.
  // The key texts are the stored format: renaming one makes settings already saved lose that value
  // on reading.
  static constexpr auto JsonFields() {
    using json::Field;
    // Fields marked E vanish from the output when empty. Only id and kind go without it, so those
    // two are written even when blank.
    constexpr unsigned E = json::kOmitEmpty;
    return std::make_tuple(
        Field("id", &Config::ID), Field("name", &Config::Name, E),
        Field("enabled", &Config::Enabled, E), Field("kind", &Config::Kind),
        Field("severity", &Config::Severity, E), Field("envs", &Config::Envs, E),
        Field("targets", &Config::Targets, E), Field("metric", &Config::Metric, E),
        Field("labelMatch", &Config::LabelMatch, E), Field("actions", &Config::Actions, E),
        Field("threshold", &Config::Threshold, E), Field("forSamples", &Config::ForSamples, E),
        Field("forChecks", &Config::ForChecks, E), Field("forMinutes", &Config::ForMinutes, E),
        Field("windowMinutes", &Config::WindowMinutes, E), Field("count", &Config::Count, E),
        Field("percent", &Config::Percent, E), Field("minChange", &Config::MinChange, E),
        Field("direction", &Config::Direction, E), Field("pattern", &Config::Pattern, E),
        Field("channels", &Config::Channels, E),
        Field("cooldownMinutes", &Config::CooldownMinutes, E),
        Field("repeatEveryMinutes", &Config::RepeatEveryMinutes, E),
        Field("notifyOnClear", &Config::NotifyOnClear, E), Field("message", &Config::Message, E),
        Field("runActionId", &Config::RunActionID, E), Field("runEnvId", &Config::RunEnvID, E),
        Field("runCooldownMinutes", &Config::RunCooldownMinutes, E),
        Field("maxRunsPerHour", &Config::MaxRunsPerHour, E));
  }
};

}  // namespace vl::trigger
