// Runs without a person: saved suites on their cron schedules and a delay after a successful
// deploy, and the "loadtest" alerts of such runs when they cannot start or end badly. Single-host
// mode only.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/modules/load_tests/load_tests.h"
#include "base/cron/cron.h"
#include "deploy/record.h"
#include "monitor/checker.h"

namespace vl::modules::load_tests {

// The one-shot timers of after-deploy runs. Each timer waits on its own thread through the
// sleeper (tests give one on fake time); Stop ends the waits and joins them.
class DeployTimers {
 public:
  // Waits `d` unless `st` asks to stop first; true when stopped.
  using Sleeper = std::function<bool(Duration d, std::stop_token st)>;
  explicit DeployTimers(Sleeper sleep = nullptr);
  ~DeployTimers();
  DeployTimers(const DeployTimers&) = delete;
  DeployTimers& operator=(const DeployTimers&) = delete;

  void After(Duration d, std::function<void()> fn);
  void Stop();

 private:
  Sleeper sleep_;
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::jthread> threads_;
};

// "on its schedule", "after a deploy to <id>", or the trigger itself.
std::string describeTrigger(std::string_view trigger);
// VL_BASE_URL without its trailing "/", then the path.
std::string absoluteURL(std::string_view path);

// The cron jobs of the saved suites; the count added.
int registerLoadSchedules(const Deps& d, cron::Scheduler& s);
// Queues the suites that name the deploy's environment.
void LoadTestsAfterDeploy(const Deps& d, const deploy::Record& rec);
void runSuiteInBackground(const Deps& d, const std::string& name, const std::string& trigger);
// The registry's end-of-run hook.
void notifyLoadRunEnded(const Deps& d, const jmeterRun& run);
void sendLoadAlert(const Deps& d, const std::string& suite, const std::string& trigger, bool ok,
                   const std::string& message, std::map<std::string, std::string> details,
                   Time start);

// Makes notifyLoadRunEnded the registry's end-of-run hook.
void InstallLoadRunEndedHook(const Deps& d);
// Adds the schedule source to the shared scheduler and installs the end-of-run hook on the
// registry; call once at start with the deps the routes got.
void RegisterLoadScheduleSource(const Deps& d);

}  // namespace vl::modules::load_tests
