/*
 * Builds the function that reads a target host's CPU, memory, disk and load. targetSampler picks
 * the way once: it refuses a Kubernetes environment, reads the panel's own machine through sysmem,
 * and for other hosts builds one command and wraps it in remoteSampler. A remote reading runs that
 * command on a background task, waits as long as its context allows, and hands the text to
 * parseHostMetrics. Copies of a remote sampler share one busy flag, so a slow host holds back
 * later readings and commands do not pile up.
 */
#include "api/modules/load_tests/target_sampler.h"

#include <re2/re2.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "actions/kubectl.h"
#include "api/core/exec/env.h"
#include "api/core/exec/exec.h"
#include "api/modules/load_tests/common.h"
#include "base/strings.h"
#include "sysmem/hostmetrics.h"

namespace vl::modules::load_tests {

namespace {
// Clamps a percentage to 0..100 and rounds it to one decimal: 62.46 gives floor(624.6 + 0.5) / 10
// = 62.5.
double bounded1(double x) {
  if (x < 0) return 0;
  if (x > 100) return 100;
  return std::floor(x * 10 + 0.5) / 10;
}
}  // namespace

loadgen::TargetReading parseHostMetrics(std::string_view output) {
  static const re2::RE2 idle(R"(([0-9.]+)\s*id)");
  // Has to match the whole line, with two decimals in each average, so a date line is not taken
  // for a load.
  static const re2::RE2 loadavg(
      R"(^\s*([0-9]+\.[0-9]{2})\s+[0-9]+\.[0-9]{2}\s+[0-9]+\.[0-9]{2}\s+[0-9]+/[0-9]+\s+[0-9]+\s*$)");
  loadgen::TargetReading out;
  // A later match overwrites an earlier one, and a figure without a match stays unset.
  for (std::string line : Split(output, "\n")) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view t = TrimSpace(line);
    if (t.empty()) continue;
    re2::StringPiece in(line.data(), line.size());
    std::string num;
    if (Contains(line, "Cpu(s)")) {
      if (re2::RE2::PartialMatch(in, idle, &num)) {
        // The line gives idle time, so 96.5 id becomes 100 - 96.5 = 3.5 in use.
        if (auto v = ParseNumber<double>(num)) out.CPU = bounded1(100 - *v);
      }
    } else if (t.starts_with("Mem:")) {
      auto f = Fields(t);
      // Counting "Mem:" as field 0, 1 is the total and 6 the available memory: 800 and 300 give
      // (800 - 300) / 800 = 62.5%.
      if (f.size() >= 7) {
        auto total = ParseNumber<double>(f[1]);
        auto avail = ParseNumber<double>(f[6]);
        if (total && avail && *total > 0) out.Mem = bounded1((*total - *avail) / *total * 100);
      }
    } else if (re2::RE2::FullMatch(in, loadavg, &num)) {
      if (auto v = ParseNumber<double>(num)) out.Load = *v;
    } else if (Contains(line, " /") && (Contains(line, "/dev/") || Contains(line, "mapper") ||
                                        Contains(line, "overlay") || Contains(line, "disk"))) {
      for (const auto& f : Fields(line)) {
        if (f.size() > 1 && f.back() == '%') {
          if (auto v = ParseNumber<double>(std::string_view(f).substr(0, f.size() - 1))) {
            out.Disk = *v;
          }
          break;
        }
      }
    }
  }
  return out;
}

namespace {

// One command in flight at most; its answer goes into a one-slot box that outlives the caller.
struct remoteSampler {
  std::string command;
  EnvRunner run;
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);

  Result<loadgen::TargetReading> operator()(const Context& ctx) const {
    // Tests and sets in one step, so two callers cannot both start a command. A refused caller
    // leaves the flag alone, as the running task will clear it.
    if (busy->exchange(true)) return Fail("the previous reading has not come back yet");
    struct box {
      std::mutex mu;
      std::condition_variable_any cv;
      std::optional<actions::RunResult> result;
    };
    auto b = std::make_shared<box>();
    // The command may outlive this reading (its caller waits only as long as its context); it
    // ends by its own 20 s limit, and a shutdown waits for it.
    auto started = backgroundTasks().Go([b, busy = busy, run = run, command = command](auto) {
      auto r = run(command, std::chrono::seconds(20));
      {
        std::lock_guard lock(b->mu);
        b->result = std::move(r);
      }
      b->cv.notify_all();
      busy->store(false);
    });
    if (!started) {
      // The task will not run, so the flag has to be cleared here or later readings would be
      // refused.
      busy->store(false);
      return Fail("the panel is shutting down");
    }
    std::unique_lock lock(b->mu);
    if (!ctx.Wait(b->cv, lock, [&] { return b->result.has_value(); })) {
      return Fail("the host did not answer in time");
    }
    if (b->result->error) return Fail(*b->result->error);
    auto reading = parseHostMetrics(b->result->output);
    // A disk figure alone does not count as an answer.
    if (!reading.CPU && !reading.Mem && !reading.Load) {
      return Fail("the host's answer had no readings in it");
    }
    return reading;
  }
};

}  // namespace

Result<loadgen::SampleTarget> targetSampler(std::shared_ptr<cfgstore::Store> store,
                                            const actions::Env& env, EnvRunner run) {
  if (env.Type == "k8s")
    return Fail("host readings are not available for a Kubernetes environment");
  if (api::core::IsLocalEnv(env)) {
    return loadgen::SampleTarget([](const Context&) -> Result<loadgen::TargetReading> {
      auto m = sysmem::CollectPlatformHostMetrics();
      if (!m) return Fail(m.error());
      loadgen::TargetReading r;
      if (m->CPUPercent > 0) r.CPU = m->CPUPercent;
      r.Mem = m->MemPercent;
      r.Disk = m->DiskPercent;
      return r;
    });
  }
  actions::CommandOptions opts;
  opts.Load = true;
  // Built once, so a command that cannot be built fails here and not at each reading.
  auto cmd = actions::BuildServiceCommand("system.metrics", env, opts);
  if (!cmd) return Fail(cmd.error());
  if (!run) {
    // Captures copies, because the sampler is called after this function has returned.
    run = [store, env](std::string_view command, Duration timeout) {
      return api::core::RunEnvCommandTimeout(store, command, timeout, env);
    };
  }
  return loadgen::SampleTarget(remoteSampler{*cmd, std::move(run)});
}

}  // namespace vl::modules::load_tests
