#include "api/modules/custom_actions/definitions.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "api/core/exec/env.h"
#include "auth/role.h"
#include "base/context.h"
#include "base/cron/cron.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "coderun/lang.h"

namespace vl::modules::custom_actions {
namespace {

constexpr int64_t kMaxTimeoutSec = 3600;
constexpr int64_t kDefaultSavedTimeoutSec = 60;
constexpr size_t kMaxCodeBytes = 65536;

const re2::RE2& idPattern() {
  static const re2::RE2 pattern("^[a-zA-Z0-9][a-zA-Z0-9_-]*$");
  return pattern;
}

// One action's rules; `pos` counts from 1.
Result<void> normalise(CustomAction& a, size_t pos) {
  a.Name = std::string(TrimSpace(a.Name));
  a.Command = std::string(TrimSpace(a.Command));
  a.ID = std::string(TrimSpace(a.ID));
  if (a.Name.empty()) return Fail(Sprintf("action %d: name is required", pos));
  a.Kind = ToLower(TrimSpace(a.Kind));
  if (a.Kind == "command") a.Kind.clear();
  if (!a.Kind.empty() && a.Kind != "code") {
    return Fail(
        Sprintf("action %q: unknown kind %q (use %q or %q)", a.Name, a.Kind, "command", "code"));
  }
  if (a.IsCode()) {
    a.Language = ToLower(TrimSpace(a.Language));
    if (!coderun::Lookup(a.Language).second) {
      return Fail(Sprintf("action %q: choose the program's language (%s)", a.Name,
                          Join(coderun::IDs(), ", ")));
    }
    if (TrimSpace(a.Code).empty()) return Fail(Sprintf("action %q: the program is empty", a.Name));
    if (a.Code.size() > kMaxCodeBytes) {
      return Fail(Sprintf("action %q: the program is %d KB; a code action holds at most %d KB",
                          a.Name, (a.Code.size() + 1023) / 1024, kMaxCodeBytes / 1024));
    }
    if (a.Background) {
      return Fail(Sprintf(
          "action %q: a code action runs to completion so its temporary folder can be removed; "
          "it cannot run in the background",
          a.Name));
    }
    a.Command.clear();
    a.CommandWindows.clear();
    a.CommandLinux.clear();
    a.CommandMac.clear();
    a.Shell.clear();
  } else {
    if (a.Command.empty()) return Fail(Sprintf("action %q: command is required", a.Name));
    a.Language.clear();
    a.Code.clear();
  }
  if (a.TimeoutSec < 1) a.TimeoutSec = kDefaultSavedTimeoutSec;
  if (a.TimeoutSec > kMaxTimeoutSec) {
    return Fail(Sprintf("action %q: timeout must be between 1 and 3600 seconds", a.Name));
  }
  if (a.ID.empty()) a.ID = api::core::Slugify(a.Name);
  if (!validActionID(a.ID)) {
    return Fail(Sprintf("action %q: invalid id %q (use letters, digits, - and _)", a.Name, a.ID));
  }
  return Ok();
}

Result<void> normaliseRest(CustomAction& a) {
  if (!a.MinRole.empty()) {
    if (auto role = auth::ParseRole(a.MinRole); !role) {
      return Fail(Sprintf("action %q: %v", a.Name, role.error()));
    }
  }
  if (a.Background && a.Snapshot) {
    return Fail(
        Sprintf("action %q: snapshot capture needs the command to run to completion; it cannot be "
                "combined with background",
                a.Name));
  }
  a.Shell = ToLower(TrimSpace(a.Shell));
  if (!a.Shell.empty() && a.Shell != "powershell") {
    return Fail(
        Sprintf("action %q: unknown shell %q (use %q, or leave it empty for the default "
                "shell)",
                a.Name, a.Shell, "powershell"));
  }
  std::vector<std::string> envs;
  std::set<std::string> seen;
  for (const auto& raw : a.ScheduleEnvs) {
    std::string e(TrimSpace(raw));
    if (e.empty() || !seen.insert(e).second) continue;
    if (!validActionID(e)) {
      return Fail(Sprintf("action %q: invalid schedule environment %q", a.Name, e));
    }
    envs.push_back(std::move(e));
  }
  a.ScheduleEnvs = std::move(envs);
  a.Cron = std::string(TrimSpace(a.Cron));
  if (!a.Cron.empty()) {
    if (auto s = cron::Schedule::Parse(a.Cron); !s) {
      return Fail(Sprintf(
          "action %q: %q is not a valid schedule (use 5 cron fields like \"*/15 * * * *\", or "
          "@hourly): %v",
          a.Name, a.Cron, s.error()));
    }
    if (a.Background) {
      return Fail(Sprintf(
          "action %q: a background action returns before it produces anything, so scheduling "
          "it captures nothing",
          a.Name));
    }
  }
  if ((a.Snapshot || !a.Cron.empty()) && a.ScheduleEnvs.empty() && a.Target == "env") {
    return Fail(Sprintf(
        "action %q runs on the selected environment, which a schedule cannot resolve; pick the "
        "environments it should be captured from",
        a.Name));
  }
  return Ok();
}

}  // namespace

Duration CustomAction::timeout() const {
  if (TimeoutSec <= 0) return std::chrono::seconds(120);
  return std::chrono::seconds(std::min(TimeoutSec, kMaxTimeoutSec));
}

std::vector<std::string> CustomAction::ScheduledEnvIDs() const {
  if (!ScheduleEnvs.empty()) return ScheduleEnvs;
  if (Target == "env") return {};
  return {Target.empty() ? "panel" : Target};
}

bool validActionID(std::string_view id) { return re2::RE2::FullMatch(id, idPattern()); }

Result<std::optional<std::vector<CustomAction>>> loadCustomActionsIn(const Context& ctx,
                                                                     cfgstore::Store& store) {
  using List = std::optional<std::vector<CustomAction>>;
  auto data = cfgstore::ReadExisting(ctx, store, kActionsDoc);
  if (!data) return Fail(Sprintf("reading %s: %v", std::string(kActionsDoc), data.error()));
  if (!*data) return List();
  std::vector<CustomAction> list;
  if (!json::Unmarshal(**data, list)) return List();
  return List(std::move(list));
}

std::vector<CustomAction> LoadCustomActions() {
  auto list = loadCustomActionsIn(Context::Background(), cfgstore::DesktopStore());
  if (!list) {
    log::Printf("custom actions: %v", list.error());
    return {};
  }
  return list->value_or(std::vector<CustomAction>{});
}

std::pair<CustomAction, bool> FindCustomAction(std::string_view id) {
  for (auto& a : LoadCustomActions()) {
    if (a.ID == id) return {std::move(a), true};
  }
  return {CustomAction{}, false};
}

Result<std::vector<CustomAction>> validateCustomActions(std::vector<CustomAction> list) {
  std::set<std::string> ids;
  for (size_t i = 0; i < list.size(); i++) {
    CustomAction& a = list[i];
    if (auto r = normalise(a, i + 1); !r) return Fail(r.error());
    if (!ids.insert(a.ID).second) return Fail(Sprintf("duplicate action id %q", a.ID));
    if (auto r = normaliseRest(a); !r) return Fail(r.error());
  }
  return list;
}

}  // namespace vl::modules::custom_actions
