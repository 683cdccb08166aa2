/*
 * Schedules health-check page snapshots and custom actions as cron jobs and carries out their
 * runs. The page hooks and the set of running action ids are process-wide, each behind its own
 * mutex. SetPageSnapshots should come before the schedules are added, because without a settings
 * hook the default settings apply. A scheduled action is claimed, then each of its environments is
 * probed, run, audited and measured in turn, and the claim is dropped at the end.
 */
#include "api/modules/services/schedules.h"

#include <ctime>
#include <mutex>
#include <set>

#include "api/core/env.h"
#include "api/core/schedules.h"
#include "api/modules/custom_actions/custom_actions.h"
#include "api/modules/services/action_metrics.h"
#include "api/modules/services/reachability.h"
#include "audit/writer.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"

namespace vl::modules::services {
namespace {

using custom_actions::CustomAction;

constexpr std::string_view kHealthTrigger = "scheduled health-check snapshot";
constexpr const char* kSnapshotFolder = "web/static/snapshots";

std::mutex& snapshotsMu() {
  static std::mutex mu;
  return mu;
}
PageSnapshots& snapshots() {
  static PageSnapshots s;
  return s;
}
// Returns a copy, so the hooks run without the lock and a slow capture does not block
// SetPageSnapshots.
PageSnapshots currentSnapshots() {
  std::lock_guard lock(snapshotsMu());
  return snapshots();
}

HealthCheckSettings readSettings() {
  PageSnapshots s = currentSnapshots();
  return s.settings ? s.settings() : HealthCheckSettings{};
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

// A shared pointer with no owner: it never deletes the store, which therefore has to outlive every
// user of the pointer.
std::shared_ptr<cfgstore::Store> desktopStore() {
  return std::shared_ptr<cfgstore::Store>(std::shared_ptr<cfgstore::Store>(),
                                          &cfgstore::DesktopStore());
}

}  // namespace

void SetPageSnapshots(PageSnapshots s) {
  std::lock_guard lock(snapshotsMu());
  snapshots() = std::move(s);
}

void RegisterScheduleSources() {
  static std::once_flag once;
  // Registering twice would add every job twice, so repeated calls do nothing.
  std::call_once(once, [] { api::core::RegisterSchedules(addHealthAndActionSchedules); });
}

bool claimActionRun(const std::string& id) {
  std::lock_guard lock(claimsMu());
  // The insert tests and claims in one step under the lock: of two runs that start together, one
  // gets true. Each true needs a releaseActionRun, or later runs of the id are skipped until the
  // process ends.
  return claims().insert(id).second;
}

void releaseActionRun(const std::string& id) {
  std::lock_guard lock(claimsMu());
  claims().erase(id);
}

int addHealthAndActionSchedules(cron::Scheduler& s) {
  int added = 0;
  HealthCheckSettings settings = readSettings();
  if (settings.Enabled && !settings.Cron.empty()) {
    // A bad cron expression is logged and not counted, and the remaining jobs are still added.
    if (auto r = s.AddFunc(settings.Cron, runHealthCheckCycle); !r) {
      log::Printf("Failed to schedule health checks: %v", r.error());
    } else {
      log::Printf("Health check scheduler started with cron: %s", settings.Cron);
      added++;
    }
  }
  for (const auto& a : custom_actions::LoadCustomActions()) {
    if (TrimSpace(a.Cron).empty()) continue;
    const std::string id = a.ID;
    const std::string expr = a.Cron;
    // The job keeps copies, since it outlives this loop. It looks the action up by id when it
    // fires, so edits take effect and a deleted action does not run.
    auto r = s.AddFunc(expr, [id, expr] {
      auto [action, found] = custom_actions::FindCustomAction(id);
      if (found) runScheduledAction("cron " + expr, action);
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

void runHealthCheckCycle() {
  PageSnapshots snap = currentSnapshots();
  // Read again in each cycle, so turning health checks off also stops a job that is already
  // scheduled.
  HealthCheckSettings settings = snap.settings ? snap.settings() : HealthCheckSettings{};
  if (!settings.Enabled) return;
  if (snap.missingScript) {
    if (auto missing = snap.missingScript()) {
      log::Printf(
          "Health check snapshots skipped: %s is missing (it is extracted at startup; check the "
          "panel's working directory is writable)",
          *missing);
      // Leaves the whole cycle, so the snapshot actions at the end do not run either.
      return;
    }
  }
  log::Printf("Running scheduled health check snapshots for %d URLs...", settings.Urls.size());
  for (size_t i = 0; i < settings.Urls.size(); i++) {
    const std::string& url = settings.Urls[i];
    if (TrimSpace(url).empty()) continue;
    // The index keeps files apart when two pages are captured within the same second.
    const std::string path = Sprintf("%s/health_%d_%d.png", kSnapshotFolder, i,
                                     static_cast<int64_t>(std::time(nullptr)));
    Result<void> r = snap.capture ? snap.capture(url, path) : Fail("no page capture installed");
    if (!r) {
      log::Printf("Failed to snapshot %s: %v", url, r.error());
    } else {
      log::Printf("Successfully saved snapshot for %s to %s", url, path);
    }
  }
  for (const auto& a : custom_actions::LoadCustomActions()) {
    // Actions with a cron expression of their own have their own job and would run twice if
    // included here.
    if (a.Snapshot && TrimSpace(a.Cron).empty()) runScheduledAction(kHealthTrigger, a);
  }
}

std::pair<std::string, bool> scheduledRunUnreachable(std::string_view env_id) {
  // These ids, unknown ones and local environments are not probed, and the run goes ahead.
  if (env_id.empty() || env_id == "panel" || env_id == "local") return {"", false};
  auto [env, found] = api::core::LoadEnvByID(cfgstore::DesktopStore(), env_id);
  if (!found) return {"", false};
  if (reachTarget(env).second) return {"", false};
  // One second longer than the probe's own limit, so that limit normally ends the probe first: 3 s
  // against 2 s by default.
  auto [ctx, cancel] =
      Context::WithTimeout(Context::Background(), reachTimeout() + std::chrono::seconds(1));
  ReachResult probe = probeEnv(ctx, env);
  cancel();
  if (probe.Reachable || probe.Local) return {"", false};
  // A workspace refusal comes before a target is chosen, so the environment id stands in for it.
  std::string where = probe.Target.empty() ? std::string(env_id) : probe.Target;
  return {"cannot reach " + where + " (" + probe.Error + ")", true};
}

void runScheduledAction(std::string_view trigger_view, const CustomAction& action) {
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
  // Drops the claim on every way out, exceptions included. It is declared only after the claim
  // succeeded, so a skipped run cannot release the claim of the one still in progress.
  struct Release {
    const std::string& id;
    ~Release() { releaseActionRun(id); }
  } release{action.ID};
  for (const auto& env : envs) {
    if (auto [reason, skip] = scheduledRunUnreachable(env); skip) {
      log::Printf("Custom action %s on %s skipped: %s", action.ID, env, reason);
      auditScheduled(action.ID, reason + " on " + env, "skipped: " + reason);
      // An unreachable environment does not keep the action from running on the next one.
      continue;
    }
    custom_actions::CollectedRun run =
        custom_actions::RunCustomActionIn(desktopStore(), env, action);
    std::string result = run.error ? "error: " + run.error->message() : "ok";
    std::string url;
    if (action.Snapshot) {
      // Called for failed runs too, with the error passed along.
      auto saved = custom_actions::SaveActionSnapshot(env, run.output, run.error, action);
      if (saved) {
        url = *saved;
      } else if (!run.error) {
        // A failed save is reported only when the run itself succeeded, so it never hides the
        // error of the run.
        result = "error: " + saved.error().message();
      }
    }
    // Written before the error check below, so failed runs are audited as well.
    auditScheduled(action.ID, trigger + " on " + env, result);
    if (run.error) {
      log::Printf("Custom action %s on %s failed: %v", action.ID, env, *run.error);
      continue;
    }
    if (!url.empty()) log::Printf("Custom action %s on %s output saved to %s", action.ID, env, url);
    // Reached only after a run without error, even if its snapshot could not be saved.
    recordActionMetrics(env, run.output, action.ID);
  }
}

}  // namespace vl::modules::services
