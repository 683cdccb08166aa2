#include "api/modules/load_tests/schedules.h"

#include <condition_variable>
#include <cstdlib>

#include "api/core/gate/security.h"
#include "api/core/schedules.h"
#include "api/modules/load_tests/common.h"
#include "api/modules/load_tests/service.h"
#include "audit/writer.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "cfgstore/store.h"

namespace vl::modules::load_tests {

DeployTimers::DeployTimers(Sleeper sleep) : sleep_(std::move(sleep)) {
  if (!sleep_) {
    sleep_ = [](Duration d, std::stop_token st) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      return cv.wait_for(lock, st, d, [] { return false; }) || st.stop_requested();
    };
  }
}

DeployTimers::~DeployTimers() { Stop(); }

void DeployTimers::After(Duration d, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  threads_.emplace_back([this, d, fn = std::move(fn)](std::stop_token st) {
    if (!sleep_(d, st)) fn();
  });
}

void DeployTimers::Stop() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    threads = std::move(threads_);
  }
  for (auto& t : threads) t.request_stop();
  threads.clear();  // joins
}

std::string describeTrigger(std::string_view trigger) {
  if (trigger == "schedule") return "on its schedule";
  if (trigger.starts_with("deploy:")) return "after a deploy to " + std::string(trigger.substr(7));
  return std::string(trigger);
}

std::string absoluteURL(std::string_view path) {
  const char* base = std::getenv("VL_BASE_URL");
  std::string b = base == nullptr ? "" : std::string(TrimRight(base, "/"));
  return b + std::string(path);
}

namespace {

const std::string kSuitesFile = JoinPath("config", "loadtest-suites.json");

// The suites file as the background runs read it; a missing file holds no suites.
Result<std::vector<loadgen::Suite>> readSuitesFile() {
  std::vector<loadgen::Suite> suites;
  auto text = ReadFile(kSuitesFile);
  if (!text) {
    if (isNotExist(text.error())) return suites;
    return Fail(text.error());
  }
  if (auto parsed = json::Unmarshal(*text, suites); !parsed) return Fail(parsed.error());
  return suites;
}

std::string backgroundUser(std::string_view trigger) {
  return trigger.starts_with("deploy:") ? "deploy-hook" : "scheduler";
}

}  // namespace

int registerLoadSchedules(const Deps& d, cron::Scheduler& s) {
  if (api::core::SaaSMode()) return 0;
  auto suites = readSuitesFile();
  if (!suites) {
    log::Printf("Load tests: cannot read the suites for scheduling: %v", suites.error());
    return 0;
  }
  int added = 0;
  for (const auto& suite : *suites) {
    std::string spec(TrimSpace(suite.Schedule));
    if (spec.empty()) continue;
    std::string name = suite.Name;
    auto job = s.AddFunc(spec, [d, name] { runSuiteInBackground(d, name, "schedule"); });
    if (!job) {
      log::Printf("Load test %q: cannot schedule %q: %v", name, spec, job.error());
      continue;
    }
    added++;
  }
  if (added > 0) log::Printf("Load tests: %d scheduled suite(s) registered", added);
  return added;
}

void LoadTestsAfterDeploy(const Deps& d, const deploy::Record& rec) {
  if (api::core::SaaSMode() || !rec.Tenant.empty() || rec.Result != "ok" || rec.EnvID.empty()) {
    return;
  }
  auto suites = readSuitesFile();
  if (!suites) return;
  for (const auto& suite : *suites) {
    for (const auto& env : suite.RunAfterDeploy) {
      if (!EqualFoldASCII(TrimSpace(env), rec.EnvID)) continue;
      int64_t delay = suite.AfterDeploySec > 0 ? suite.AfterDeploySec : 60;
      std::string trigger = "deploy:" + rec.EnvID;
      audit::Write(
          {.User = "deploy-hook",
           .Role = "system",
           .Action = "loadtest.queued",
           .Target = suite.Name,
           .Detail = Sprintf("after deploy of %s to %s, in %ds", rec.Build, rec.EnvID, delay),
           .Result = "ok"});
      if (d.timers) {
        std::string name = suite.Name;
        // The timer's own task must not hold the timers: it could end up destroying them.
        Deps run_deps = d;
        run_deps.timers = nullptr;
        d.timers->After(std::chrono::seconds(delay), [run_deps, name, trigger] {
          runSuiteInBackground(run_deps, name, trigger);
        });
      }
      break;  // once per deploy
    }
  }
}

void runSuiteInBackground(const Deps& d, const std::string& name, const std::string& trigger) {
  std::string user = backgroundUser(trigger);
  const loadgen::Suite* found = nullptr;
  auto suites = readSuitesFile();
  if (suites) {
    for (const auto& s : *suites) {
      if (s.Name == name) {
        found = &s;
        break;
      }
    }
  }
  audit::Entry skipped{.User = user,
                       .Role = "system",
                       .Action = "loadtest.run",
                       .Target = name,
                       .Detail = "trigger=" + trigger};
  if (found == nullptr) {
    skipped.Result = "skipped: the suite no longer exists";
    audit::Write(skipped);
    return;
  }
  // The panel's own file store, which lives as long as the process.
  std::shared_ptr<cfgstore::Store> store(std::shared_ptr<cfgstore::Store>{},
                                         &cfgstore::DesktopStore());
  auto started = startLoadRun(d, {.Scope = "",
                                  .Store = store,
                                  .Suite = *found,
                                  .Trigger = trigger,
                                  .User = user,
                                  .Role = "system",
                                  // Suites are saved only by callers that reach this machine.
                                  .Reach = Context::SystemReach()});
  if (started) return;
  skipped.Result = "skipped: " + started.error().message;
  audit::Write(skipped);
  if (found->Notify == "never") return;
  sendLoadAlert(d, name, trigger, false,
                Sprintf("Load test %q (%s) could not start: %s", name, describeTrigger(trigger),
                        started.error().message),
                {{"verdict", "not started"}}, Now());
}

void notifyLoadRunEnded(const Deps& d, const jmeterRun& run) {
  if (run.Engine != "native" || run.Trigger.empty() || run.Trigger == "manual") return;
  bool failed = !(run.Status == "completed" && run.Verdict != "failed");
  if (run.Notify == "never") return;
  if (run.Notify != "always" && !failed) return;
  std::string word;
  if (run.Status == "completed") {
    word = run.Verdict == "failed" ? "failed" : !run.Verdict.empty() ? "passed" : "completed";
  } else {
    word = run.Status;
  }
  std::string report = absoluteURL(reportURL(run.ID));
  std::map<std::string, std::string> details{
      {"verdict", word}, {"run", run.ID}, {"trigger", run.Trigger}, {"report", report}};
  std::string msg =
      Sprintf("Load test %q %s: %s.", run.Script, describeTrigger(run.Trigger), ToUpper(word));
  if (auto st = readRunStatistics(JoinPath(jmeterResultsDir(run.Scope), run.ID))) {
    msg +=
        fmt::format(" {} samples, {:.2f}% errors, p95 {:.0f} ms, {:.1f} req/s.", st->total.samples,
                    st->total.errorPct, st->total.p95Ms, st->total.throughput);
    if (st->verdict) {
      for (const auto& c : st->verdict->Results) {
        if (!c.Passed) msg += Sprintf(" Missed: %s (%s).", c.Description, c.Reason);
      }
    }
    if (st->comparison && st->comparison->Regressions > 0) {
      msg += Sprintf(" %d figure(s) worse than the baseline.", st->comparison->Regressions);
    }
  }
  if (!run.Err.empty()) msg += Sprintf(" Error: %s.", run.Err);
  msg += " Report: " + report;
  sendLoadAlert(d, run.Script, run.Trigger, !failed, msg, std::move(details), run.StartedAt);
}

void sendLoadAlert(const Deps& d, const std::string& suite, const std::string& trigger, bool ok,
                   const std::string& message, std::map<std::string, std::string> details,
                   Time start) {
  auto hook = d.alert_hook ? d.alert_hook() : nullptr;
  if (!hook) return;
  monitor::Event e;
  e.Type = "loadtest";
  e.Target.Name = "load test: " + suite;
  if (auto it = details.find("report"); it != details.end()) e.Target.URL = it->second;
  e.Incident.Target = "loadtest:" + suite;
  e.Incident.Start = start;
  e.Incident.Ongoing = !ok;
  e.Message = message;
  e.Details = std::move(details);
  hook(e);
}

void InstallLoadRunEndedHook(const Deps& d) {
  // The hook must not keep the registry alive through its own deps.
  Deps hook_deps = d;
  hook_deps.registry = nullptr;
  d.registry->SetOnRunEnded(
      [hook_deps](const jmeterRun& run) { notifyLoadRunEnded(hook_deps, run); });
}

void RegisterLoadScheduleSource(const Deps& d) {
  api::core::RegisterSchedules([d](cron::Scheduler& s) { return registerLoadSchedules(d, s); });
  InstallLoadRunEndedHook(d);
}

}  // namespace vl::modules::load_tests
