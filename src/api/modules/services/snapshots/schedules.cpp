#include "api/modules/services/snapshots/schedules.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <set>

#include "api/core/exec/env.h"
#include "api/core/gate/reply.h"
#include "api/core/schedules.h"
#include "api/modules/custom_actions/custom_actions.h"
#include "api/modules/services/action_metrics.h"
#include "api/modules/services/reachability.h"
#include "api/modules/services/snapshots/snapshot.h"
#include "audit/writer.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/url_password.h"

namespace vl::modules::services {
namespace {

using custom_actions::CustomAction;

constexpr std::string_view kHealthTrigger = "scheduled health-check snapshot";

// The capture script, as the page snapshots look for it.
std::string captureScriptPath() {
  char buf[4096];
  std::string cwd = ::getcwd(buf, sizeof buf) != nullptr ? buf : ".";
  return JoinPath(cwd, "scripts/capture_screenshots.js");
}

std::mutex& claimsMu() {
  static std::mutex mu;
  return mu;
}
std::set<std::string>& claims() {
  static std::set<std::string> ids;
  return ids;
}

void auditScheduled(const std::string& id, std::string detail, std::string result) {
  audit::Entry e;
  e.User = "scheduler";
  e.Role = "system";
  e.Action = "custom_action.run";
  e.Target = id;
  e.Detail = std::move(detail);
  e.Result = std::move(result);
  audit::Write(e);
}

std::string envList(const std::vector<std::string>& ids) { return "[" + Join(ids, " ") + "]"; }

std::shared_ptr<cfgstore::Store> desktopStore() {
  return std::shared_ptr<cfgstore::Store>(std::shared_ptr<cfgstore::Store>(),
                                          &cfgstore::DesktopStore());
}

}  // namespace

void RegisterScheduleSources(ScheduleDeps deps) {
  static std::once_flag once;
  std::call_once(once, [&deps] {
    api::core::RegisterSchedules([deps = std::move(deps)](cron::Scheduler& s) {
      return addHealthAndActionSchedules(s, deps);
    });
  });
}

bool claimActionRun(const std::string& id) {
  std::lock_guard lock(claimsMu());
  return claims().insert(id).second;
}

void releaseActionRun(const std::string& id) {
  std::lock_guard lock(claimsMu());
  claims().erase(id);
}

int addHealthAndActionSchedules(cron::Scheduler& s, const ScheduleDeps& deps) {
  int added = 0;
  ConfigFile settings = loadSnapshotConfig();
  if (settings.HealthCheckEnabled && !settings.HealthCheckCron.empty()) {
    if (auto r = s.AddFunc(settings.HealthCheckCron, [deps] { runHealthCheckCycle(deps); }); !r) {
      log::Printf("Failed to schedule health checks: %v", r.error());
    } else {
      log::Printf("Health check scheduler started with cron: %s", settings.HealthCheckCron);
      added++;
    }
  }
  for (const auto& a : custom_actions::LoadCustomActions()) {
    if (TrimSpace(a.Cron).empty()) continue;
    const std::string id = a.ID;
    const std::string expr = a.Cron;
    auto r = s.AddFunc(expr, [id, expr, deps] {
      auto [action, found] = custom_actions::FindCustomAction(id);
      if (found) runScheduledAction(deps, "cron " + expr, action);
    });
    if (!r) {
      log::Printf("Custom action %s: cannot schedule %q: %v", id, expr, r.error());
      continue;
    }
    log::Printf("Custom action %s scheduled %q on %v", id, expr, envList(a.ScheduledEnvIDs()));
    added++;
  }
  return added;
}

void runHealthCheckCycle(const ScheduleDeps& deps) {
  ConfigFile settings = loadSnapshotConfig();
  if (!settings.HealthCheckEnabled) return;
  if (const std::string script = captureScriptPath(); !FileExists(script)) {
    log::Printf(
        "Health check snapshots skipped: %s is missing (it is extracted at startup; check the "
        "panel's working directory is writable)",
        script);
    return;
  }
  const auto& urls = settings.HealthCheckUrls;
  log::Printf("Running scheduled health check snapshots for %d URLs...", urls.size());
  for (size_t i = 0; i < urls.size(); i++) {
    const std::string& url = urls[i];
    if (TrimSpace(url).empty()) continue;
    const std::string path =
        Sprintf("%s/health_%d_%d.png", kSnapshotDir, i, static_cast<int64_t>(std::time(nullptr)));
    auto tools = findCaptureTools();
    Result<void> r = tools ? CaptureSnapshot(*tools, url, path) : Result<void>(Fail(tools.error()));
    if (!r) {
      log::Printf("Failed to snapshot %s: %v", HideURLPassword(url), r.error());
    } else {
      log::Printf("Successfully saved snapshot for %s to %s", HideURLPassword(url), path);
    }
  }
  for (const auto& a : custom_actions::LoadCustomActions()) {
    if (a.Snapshot && TrimSpace(a.Cron).empty()) runScheduledAction(deps, kHealthTrigger, a);
  }
}

std::pair<std::string, bool> scheduledRunUnreachable(std::string_view env_id) {
  if (env_id.empty() || env_id == "panel" || env_id == "local") return {"", false};
  auto [env, found] = api::core::LoadEnvByID(cfgstore::DesktopStore(), env_id);
  if (!found) return {"", false};
  if (reachTarget(env).second) return {"", false};
  // A scheduled run has no caller behind it: custom actions are the panel's own document.
  auto [ctx, cancel] =
      Context::WithTimeout(Context::SystemReach(), reachTimeout() + std::chrono::seconds(1));
  ReachResult probe = probeEnv(ctx, env);
  cancel();
  if (probe.Reachable || probe.Local) return {"", false};
  std::string where = probe.Target.empty() ? std::string(env_id) : probe.Target;
  return {"cannot reach " + where + " (" + probe.Error + ")", true};
}

void runScheduledAction(const ScheduleDeps& deps, std::string_view trigger_view,
                        const CustomAction& action) {
  const std::string trigger(trigger_view);
  const std::vector<std::string> envs = action.ScheduledEnvIDs();
  if (envs.empty()) {
    log::Printf(
        "Custom action %s skipped: it runs on the selected environment; choose its schedule "
        "environments to capture it",
        action.ID);
    auditScheduled(action.ID, trigger, "skipped: no schedule environments configured");
    return;
  }
  if (!claimActionRun(action.ID)) {
    log::Printf("Custom action %s skipped: the previous run has not finished", action.ID);
    auditScheduled(action.ID, trigger, "skipped: previous run still in progress");
    return;
  }
  struct Release {
    const std::string& id;
    ~Release() { releaseActionRun(id); }
  } release{action.ID};
  for (const auto& env : envs) {
    if (auto [reason, skip] = scheduledRunUnreachable(env); skip) {
      log::Printf("Custom action %s on %s skipped: %s", action.ID, env, reason);
      auditScheduled(action.ID, reason + " on " + env, "skipped: " + reason);
      continue;
    }
    custom_actions::CollectedRun run =
        custom_actions::RunCustomActionIn(desktopStore(), env, action);
    std::string result = run.error ? "error: " + run.error->message() : "ok";
    std::string url;
    if (action.Snapshot) {
      auto saved = custom_actions::SaveActionSnapshot(env, run.output, run.error, action);
      if (saved) {
        url = *saved;
      } else if (!run.error) {
        result = "error: " + saved.error().message();
      }
    }
    auditScheduled(action.ID, trigger + " on " + env, result);
    if (run.error) {
      log::Printf("Custom action %s on %s failed: %v", action.ID, env, *run.error);
      continue;
    }
    if (!url.empty()) log::Printf("Custom action %s on %s output saved to %s", action.ID, env, url);
    recordActionMetrics(deps.env_metrics, env, run.output, action.ID);
  }
}

}  // namespace vl::modules::services

namespace vl::modules::services {

void HandleReloadCron(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  api::core::StartHealthCheckScheduler();
  w.WriteHeader(200);
}

}  // namespace vl::modules::services
