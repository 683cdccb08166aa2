// Custom action definitions: the record, the custom_actions.json document that holds the list,
// the rules a list must pass before it is stored, and the look-ups every run path uses.
//
// Nothing is kept in memory: every route, run and scheduler rebuild reads the document afresh.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json/json.h"
#include "cfgstore/store.h"

namespace vl::modules::custom_actions {

inline constexpr std::string_view kActionsDoc = "custom_actions.json";

// One command line or program that an administrator defined once.
struct CustomAction {
  std::string ID;
  std::string Name;
  std::string Command;
  std::string CommandWindows;
  std::string CommandLinux;
  std::string CommandMac;
  std::string Shell;
  std::string MinRole;
  int64_t TimeoutSec = 0;
  bool Snapshot = false;
  bool Background = false;
  std::string Target;
  std::string Kind;
  std::string Language;
  std::string Code;
  std::string Cron;
  std::vector<std::string> ScheduleEnvs;

  bool IsCode() const { return Kind == "code"; }
  // The time limit every run path uses: 120 s when not positive, never above an hour.
  Duration timeout() const;
  // Where a scheduled run goes: scheduleEnvs, else none for "env", else the target or "panel".
  std::vector<std::string> ScheduledEnvIDs() const;

  bool operator==(const CustomAction&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("id", &CustomAction::ID), Field("name", &CustomAction::Name),
                           Field("command", &CustomAction::Command),
                           Field("commandWindows", &CustomAction::CommandWindows, kOmitEmpty),
                           Field("commandLinux", &CustomAction::CommandLinux, kOmitEmpty),
                           Field("commandMac", &CustomAction::CommandMac, kOmitEmpty),
                           Field("shell", &CustomAction::Shell, kOmitEmpty),
                           Field("minRole", &CustomAction::MinRole, kOmitEmpty),
                           Field("timeoutSec", &CustomAction::TimeoutSec, kOmitEmpty),
                           Field("snapshot", &CustomAction::Snapshot, kOmitEmpty),
                           Field("background", &CustomAction::Background, kOmitEmpty),
                           Field("target", &CustomAction::Target, kOmitEmpty),
                           Field("kind", &CustomAction::Kind, kOmitEmpty),
                           Field("language", &CustomAction::Language, kOmitEmpty),
                           Field("code", &CustomAction::Code, kOmitEmpty),
                           Field("cron", &CustomAction::Cron, kOmitEmpty),
                           Field("scheduleEnvs", &CustomAction::ScheduleEnvs, kOmitEmpty));
  }
};

// The list in a store; a missing or malformed document gives none (nullopt, which the list
// route answers as null). A document that cannot be read is an error, never "no actions".
Result<std::optional<std::vector<CustomAction>>> loadCustomActionsIn(const Context& ctx,
                                                                     cfgstore::Store& store);
// The list of the panel's own configuration folder, whatever the mode.
std::vector<CustomAction> LoadCustomActions();
// The first action of the panel's own list whose id equals `id` exactly.
std::pair<CustomAction, bool> FindCustomAction(std::string_view id);

// The normalised list, or the first rule it breaks.
Result<std::vector<CustomAction>> validateCustomActions(std::vector<CustomAction> list);

// Letters and digits, then also "-" and "_": action ids and schedule environments.
bool validActionID(std::string_view id);

}  // namespace vl::modules::custom_actions
