/*
 * Turns container statistics, cluster pod usage and the local process table into memory readings
 * for the watcher, one sampler class per kind of source. Each SampleMem runs its commands or table
 * read, parses the output, and hands it to a grouping function that sums by container, workload,
 * service or program label. Failures come back as a SourceStatus with a code and text, beside
 * whatever readings other sources gave. SampleHeap yields nothing here. The cluster and local
 * samplers keep short-lived caches under a mutex, so repeated sampling does not reread
 * slow-changing data, and the factory at the end picks the sampler from the target's kind.
 */
#include "api/modules/memory/memwatch_samplers.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "actions/k8s_view.h"
#include "actions/kubectl.h"
#include "api/core/exec/env.h"
#include "api/core/exec/exec.h"
#include "api/core/exec/kubectl_guard.h"
#include "api/modules/memory/process_labels.h"
#include "base/strings.h"
#include "base/task_group.h"

namespace vl::modules::memory {

using memwatch::MemReading;
using memwatch::Sample;
using memwatch::SourceStatus;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kNoContainers = "docker reported no running containers";
constexpr std::string_view kDiscoveryHint =
    "services.json names no services for this environment, so its Java and Node processes are "
    "recorded";
constexpr std::string_view kLocalDockerHint =
    "Docker on this machine did not answer; it is asked again in a minute";
// Age limit shared by the cluster's workload list and the service names from services.json.
constexpr Duration kCacheFor = 60s;
constexpr Duration kLocalDockerLimit = 10s;

// Rounds to one decimal, halves upward, for values of zero and above: 12.36 becomes 124.1, is cut
// to 124 and returns 12.4.
double tenth(double v) { return std::trunc(v * 10 + 0.5) / 10; }

// Uses the steady clock, so a change of the system time during a sample cannot distort the
// duration.
int64_t tookMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Keeps no state between samples: each one builds the command, runs it through run_ and parses the
// output.
class dockerSampler : public memwatch::Sampler {
 public:
  dockerSampler(std::shared_ptr<cfgstore::Store> store, actions::Env env, EnvRunner run)
      : store_(std::move(store)), env_(std::move(env)), run_(std::move(run)) {}
  Sample<memwatch::HeapReading> SampleHeap(const Context&) override { return {}; }
  Sample<MemReading> SampleMem(const Context& ctx) override {
    const auto start = std::chrono::steady_clock::now();
    SourceStatus st{.ID = "docker", .Kind = "docker"};
    auto cmd = actions::BuildServiceCommand("service.stats", env_, {});
    // No command for this environment is reported as "unsupported", apart from "error", which
    // means that the command ran and failed.
    if (!cmd) {
      st.Code = "unsupported";
      st.Error = cmd.error().message();
      st.TookMs = tookMs(start);
      return {{}, {st}};
    }
    auto res = run_(ctx, store_, *cmd, env_);
    st.TookMs = tookMs(start);
    if (!res.ok()) {
      st.Code = "error";
      st.Error = res.error->message();
      return {{}, {st}};
    }
    auto stats = procmem::ParseDockerStats(res.output);
    st.OK = true;
    // No running containers still counts as a successful read; the hint explains why there are no
    // readings.
    if (stats.empty()) st.Hint = std::string(kNoContainers);
    return {containerReadings(stats), {st}};
  }

 private:
  std::shared_ptr<cfgstore::Store> store_;
  actions::Env env_;
  EnvRunner run_;
};

// Joins two reads: the workload list, cached for kCacheFor, and the pod usage, fetched on each
// sample. The list decides how pods are grouped, so it has to be settled before workloadReadings
// runs.
class k8sSampler : public memwatch::Sampler {
 public:
  k8sSampler(std::shared_ptr<cfgstore::Store> store, actions::Env env, EnvRunner run)
      : store_(std::move(store)), env_(std::move(env)), run_(std::move(run)) {}
  Sample<memwatch::HeapReading> SampleHeap(const Context&) override { return {}; }
  Sample<MemReading> SampleMem(const Context& ctx) override {
    const auto start = std::chrono::steady_clock::now();
    SourceStatus st{.ID = "k8s", .Kind = "k8s"};
    // Captures ctx by reference, so this runner must not be kept beyond the current call.
    actions::Runner runner = [&](const std::string& command) {
      return run_(ctx, store_, command, env_);
    };
    std::string context_ns;
    auto namespaces = actions::EnvNamespaces(env_);
    // The context's own namespace is looked up only when the environment names none and there is a
    // store to ask with; otherwise context_ns stays empty.
    if (namespaces && namespaces->empty() && store_) {
      context_ns = api::core::K8sContextNamespace(*store_, runner, env_);
    }
    auto view = actions::PlanK8sView({}, context_ns, env_);
    if (!view) {
      st.Code = "error";
      st.Error = view.error().message();
      st.TookMs = tookMs(start);
      return {{}, {st}};
    }
    if (store_) view->Catalog = api::core::K8sNamespaceCatalogSize(*store_, env_);
    std::vector<std::string> workloads;
    bool stale = false;
    {
      std::lock_guard lock(mu_);
      // read_once_ is tested as well as the age because a steady clock may start near zero:
      // shortly after start-up the default time point could look less than a minute old and an
      // empty list would pass as fresh.
      stale = !read_once_ || std::chrono::steady_clock::now() - workloads_at_ >= kCacheFor;
      workloads = workloads_;
    }
    if (stale) {
      // A failed read keeps the old list and its time, so the next sample tries again.
      actions::K8sRead status = actions::ReadK8sStatus(*view, runner, env_);
      if (!status.Failed()) {
        workloads.clear();
        for (const auto& row : status.Rows) {
          // The workload name is the part before "@@": a row "prod/api@@3/3" gives "prod/api".
          // Rows without the marker, or with nothing before it, are skipped.
          size_t at = row.find("@@");
          if (at == std::string::npos || at == 0) continue;
          workloads.push_back(row.substr(0, at));
        }
        std::lock_guard lock(mu_);
        workloads_ = workloads;
        workloads_at_ = std::chrono::steady_clock::now();
        read_once_ = true;
      }
    }
    actions::K8sRead stats = actions::ReadK8sStats(*view, runner, env_);
    st.TookMs = tookMs(start);
    // The emptiness test also protects the index below. The first namespace's error alone picks
    // the code and hint, while the error text is the summary of the whole read.
    if (!stats.Namespaces.empty() && stats.Failed()) {
      auto [code, hint] = k8sErrorClass(stats.Namespaces[0].Error);
      st.Code = code;
      st.Hint = hint;
      st.Error = stats.Summary();
      return {{}, {st}};
    }
    st.OK = true;
    auto pods = procmem::ParseTopPods(Join(stats.Rows, "\n"));
    return {workloadReadings(view->Home, workloads, pods), {st}};
  }

 private:
  std::shared_ptr<cfgstore::Store> store_;
  actions::Env env_;
  EnvRunner run_;
  // Guards the three cache fields below. It is released while the cluster is being read, so two
  // overlapping samples may both refresh the list, and the one that stores last wins.
  std::mutex mu_;
  std::vector<std::string> workloads_;
  std::chrono::steady_clock::time_point workloads_at_{};
  bool read_once_ = false;
};

// What is remembered about one PID: cmd is the redacted, shortened command line, and name is the
// label worked out from the redacted line at full length. Both stay empty if the command line
// could not be read.
struct procInfo {
  std::string cmd;
  std::string name;
};

// Reads the process table and, alongside it, the local docker. Processes are summed by configured
// service when there are any, otherwise by a discovered program label, and a reading for the whole
// machine is added.
class localSampler : public memwatch::Sampler {
 public:
  localSampler(std::shared_ptr<cfgstore::Store> store, actions::Env env, LocalSamplerDeps deps)
      : store_(std::move(store)), env_(std::move(env)), deps_(std::move(deps)) {}
  Sample<memwatch::HeapReading> SampleHeap(const Context&) override { return {}; }

  Sample<MemReading> SampleMem(const Context& ctx) override {
    const auto start = std::chrono::steady_clock::now();
    const Time now = deps_.now();
    struct dockerSlot {
      std::mutex mu;
      std::condition_variable_any cv;
      std::optional<actions::RunResult> res;
      int64_t took = 0;
    };
    // Stays null when docker is not asked in this sample, because it is paused, not configured or
    // not startable. The status list then has no docker entry.
    std::shared_ptr<dockerSlot> docker;
    {
      std::lock_guard lock(mu_);
      if (!(now < dock_off_) && deps_.local_docker) {
        docker = std::make_shared<dockerSlot>();
        // Apart from the sample: a hanging docker must not hold it past its deadline. The task
        // owns its slot through a shared pointer and ends when the command's context does; the
        // sampler's group joins it when the recording is let go.
        auto started =
            docker_tasks_.Go([docker, run = deps_.local_docker, ctx, start](std::stop_token) {
              auto res = run(ctx);
              std::lock_guard l(docker->mu);
              docker->took = tookMs(start);
              docker->res = std::move(res);
              docker->cv.notify_all();
            });
        // A task that was not started would never fill its slot, so the slot is dropped; otherwise
        // the wait further down would last until the context ends.
        if (!started) docker.reset();
      }
    }
    SourceStatus self{.ID = "windows-local", .Kind = "windows-local"};
    auto table = deps_.read_local();
    // Without a process table the sample ends here. A docker task already started finishes on its
    // own slot, its result is not read, and dock_off_ keeps its value.
    if (!table) {
      self.Code = "error";
      self.Error = table.error().message();
      self.TookMs = tookMs(start);
      return {{}, {self}};
    }
    auto& [host, procs] = *table;
    // Held until the return, the wait for docker included, because the service ids, cmdlines_ and
    // dock_off_ are all used below. The docker task locks its slot's mutex and not this one, so
    // waiting for it here does not block it.
    std::lock_guard lock(mu_);
    if (!ids_read_ || now - ids_at_ >= kCacheFor) {
      // A missing or unreadable configuration gives an empty list, which is kept for the same
      // minute and switches the sample to program discovery.
      ids_ = store_ ? configuredServices(*store_, env_.ID) : std::vector<std::string>{};
      ids_at_ = now;
      ids_read_ = true;
    }
    // Has to come before either grouping: serviceReadings matches on the Command filled in here,
    // and programReadings takes its labels from cmdlines_.
    enrich(procs);
    std::vector<MemReading> readings;
    self.OK = true;
    if (!ids_.empty()) {
      readings = serviceReadings(procs);
    } else {
      self.Hint = std::string(kDiscoveryHint);
      readings = programReadings(procs);
    }
    if (host.TotalMB > 0) {
      MemReading h;
      h.Meta = memwatch::SeriesMeta{.Key = "host",
                                    .Service = "This machine",
                                    .Kind = "host",
                                    .Source = "windows-local",
                                    .LimitMB = host.TotalMB};
      h.MB = host.UsedMB;
      readings.push_back(std::move(h));
    }
    // Taken before the wait for docker, so a slow docker does not show up in the time of the local
    // source.
    self.TookMs = tookMs(start);
    std::vector<SourceStatus> statuses{self};
    if (docker) {
      std::optional<actions::RunResult> res;
      int64_t took = 0;
      {
        std::unique_lock l(docker->mu);
        // Returns when the slot is filled or the context ends, which is why the result is checked
        // again afterwards.
        ctx.Wait(docker->cv, l, [&] { return docker->res.has_value(); });
        if (docker->res) {
          res = docker->res;
          took = docker->took;
        }
      }
      // A docker that did not answer in time gets an error in place of a result, so it passes
      // through the same classification and pause as a failed command.
      if (!res) {
        res = actions::RunResult{.error = ctx.Err().value_or(Error("context canceled"))};
        took = tookMs(start);
      }
      SourceStatus ds{.ID = "docker", .Kind = "docker", .TookMs = took};
      Duration pause{};
      if (!res->ok()) {
        std::string low = ToLower(res->error->message());
        auto has = [&](std::string_view s) { return low.find(s) != std::string::npos; };
        // Docker is not installed here: it is left alone for ten minutes and no status is added,
        // so such a machine does not show a failing source.
        if (has("is not recognized") || has("executable file not found") ||
            has("command not found") || has("commandnotfoundexception") ||
            has("cannot run docker commands")) {
          pause = 600s;
        } else if (has("error during connect") || has("cannot connect to the docker daemon") ||
                   has("docker daemon is not running") || has("pipe/docker_engine")) {
          pause = 60s;
        } else {
          std::string text(TrimSpace(res->error->message()));
          // Keeps the first line of the error, as docker messages can run over several.
          if (size_t nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
          ds.Code = "error";
          ds.Hint = std::string(kLocalDockerHint);
          ds.Error = text;
          statuses.push_back(ds);
          pause = 60s;
        }
      } else {
        auto stats = procmem::ParseDockerStats(res->output);
        ds.OK = true;
        if (stats.empty()) ds.Hint = std::string(kNoContainers);
        auto cr = containerReadings(stats);
        readings.insert(readings.end(), cr.begin(), cr.end());
        statuses.push_back(ds);
      }
      // The pause counts from the end of the docker reading, not from the start of the sample: a
      // failure at 12:00:05 with a 60s pause lets docker be asked again from 12:01:05.
      if (pause > Duration::zero()) dock_off_ = deps_.now() + pause;
    }
    return {std::move(readings), std::move(statuses)};
  }

 private:
  // Reads a command line once per PID and reuses it while that PID stays in the table. The caller
  // must hold mu_.
  void enrich(std::vector<procmem::Process>& procs) {
    std::set<int> live;
    for (auto& p : procs) {
      live.insert(p.PID);
      if (!countsAsProgram(p.Name)) continue;
      auto it = cmdlines_.find(p.PID);
      if (it == cmdlines_.end()) {
        procInfo info;
        // A failed or empty read is cached too, as an entry with empty strings, so a process that
        // denies access is not queried again on every sample.
        if (auto argv = deps_.command_line(p.PID); argv && !argv->empty()) {
          std::string line = procmem::RedactArgs(Join(*argv, " "));
          info.cmd = procmem::Truncate(line);
          if (!line.empty()) {
            // The label is taken from a copy with the full redacted line, since the shortened one
            // may have lost the part that names the program.
            procmem::Process q = p;
            q.Command = line;
            info.name = processLabel(q);
          }
        }
        it = cmdlines_.emplace(p.PID, std::move(info)).first;
      }
      if (!it->second.cmd.empty()) p.Command = it->second.cmd;
    }
    // Forgets PIDs that have left the table, which keeps the map from growing and makes a PID that
    // returns later be read afresh.
    std::erase_if(cmdlines_, [&](const auto& kv) { return !live.contains(kv.first); });
  }

  // Sums processes by configured service and returns them in the order of ids_; a service with no
  // matching process gets no reading. Rounding follows the sum: 100.04 and 50.04 MB give 150.1,
  // where rounding each first would give 150.0. PID is set for a single process and is 0 for
  // several.
  std::vector<MemReading> serviceReadings(const std::vector<procmem::Process>& procs) {
    struct acc {
      double mb = 0;
      std::vector<int> pids;
    };
    std::map<std::string, acc> by;
    for (const auto& p : procs) {
      std::string id = chooseService(ids_, p);
      if (id.empty()) continue;
      by[id].mb += p.RSSMB;
      by[id].pids.push_back(p.PID);
    }
    std::vector<MemReading> out;
    for (const auto& id : ids_) {
      auto it = by.find(id);
      if (it == by.end()) continue;
      MemReading r;
      r.Meta = memwatch::SeriesMeta{.Key = "proc:" + id,
                                    .Service = id,
                                    .Kind = "process",
                                    .Source = "windows-local",
                                    .PID = it->second.pids.size() == 1 ? it->second.pids[0] : 0};
      r.MB = tenth(it->second.mb);
      out.push_back(std::move(r));
      by.erase(it);  // an id listed twice reads once
    }
    return out;
  }

  // Labels come from the cache that enrich filled; a process whose command line gave no name is
  // labelled from its name and PID.
  std::vector<MemReading> programReadings(const std::vector<procmem::Process>& procs) {
    return discoverProcesses(procs, [this](const procmem::Process& p) {
      auto it = cmdlines_.find(p.PID);
      return it != cmdlines_.end() && !it->second.name.empty()
                 ? it->second.name
                 : processLabelArgs(p.Name, p.PID, {});
    });
  }

  std::shared_ptr<cfgstore::Store> store_;
  actions::Env env_;
  LocalSamplerDeps deps_;
  std::mutex mu_;
  std::vector<std::string> ids_;
  Time ids_at_{};
  bool ids_read_ = false;
  std::map<int, procInfo> cmdlines_;
  // Docker is not asked while the time is before this point.
  Time dock_off_{};
  // The docker readings under way; declared last, so it joins them before the rest goes.
  TaskGroup docker_tasks_;
};

}  // namespace

// The limit is the default timeout or the context's remaining time, whichever is shorter. The
// floor of 1ms keeps an expired deadline from becoming a zero or negative limit.
EnvRunner DefaultEnvRunner() {
  return [](const Context& ctx, const std::shared_ptr<cfgstore::Store>& store,
            const std::string& command, const actions::Env& env) {
    Duration limit = api::core::kDefaultCommandTimeout;
    if (auto left = ctx.Remaining()) limit = std::max<Duration>(1ms, std::min(limit, *left));
    return api::core::RunEnvCommandTimeout(store, command, limit, env);
  };
}

// Drops limits that look like the host's memory. With limits of 16000, 16000 and 512 MB, the
// largest is shared by two, so those two get 0 and the third keeps 512. A lone container at 16000
// keeps its limit, as nothing shows it to be the host's.
std::vector<MemReading> containerReadings(const std::map<std::string, procmem::Stat>& stats) {
  double largest = 0;
  for (const auto& [name, s] : stats) largest = std::max(largest, s.LimitMB);
  int sharing = 0;
  // The margin of 1 MB lets limits that differ slightly through rounding still count as the same.
  for (const auto& [name, s] : stats) sharing += s.LimitMB >= largest - 1 ? 1 : 0;
  std::vector<MemReading> out;
  for (const auto& [name, s] : stats) {
    MemReading r;
    r.Meta = memwatch::SeriesMeta{
        .Key = "docker:" + name, .Service = name, .Kind = "container", .Source = "docker"};
    // Containers without a limit report the host's memory, which several then share.
    const bool host_memory = largest >= 1024 && sharing >= 2 && s.LimitMB >= largest - 1;
    r.Meta.LimitMB = host_memory ? 0 : s.LimitMB;
    r.MB = s.UsedMB;
    r.CPUPct = s.CPUPct;
    r.HasCPU = true;
    out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(),
            [](const MemReading& a, const MemReading& b) { return a.Meta.Key < b.Meta.Key; });
  return out;
}

// Maps an error kind to a status code and a hint for the reader. An unknown kind becomes its own
// code with an empty hint, so it is still reported.
std::pair<std::string, std::string> k8sErrorClass(std::string_view kind) {
  if (kind == "no-metrics") {
    return {"no-metrics-server",
            "this cluster has no metrics-server, so `kubectl top` has nothing to report"};
  }
  if (kind == "forbidden") {
    return {"forbidden", "the account may not read pod metrics in this namespace"};
  }
  if (kind == "unauthorized") {
    return {"unauthorized",
            "the cluster did not accept the credential -- an expired token, usually"};
  }
  if (kind == "unreachable") return {"unreachable", "the cluster's API server did not answer"};
  return {std::string(kind), ""};
}

// Groups program processes by label and returns the groups in the order their labels first appear
// in rows. The runtime comes from the first process of a group, and PID is 0 once a group holds
// more than one.
std::vector<MemReading> discoverProcesses(
    const std::vector<procmem::Process>& rows,
    const std::function<std::string(const procmem::Process&)>& labelOf) {
  struct acc {
    double mb = 0;
    std::vector<int> pids;
    std::string runtime;
  };
  std::vector<std::string> order;
  std::map<std::string, acc> by;
  for (const auto& p : rows) {
    if (!countsAsProgram(p.Name)) continue;
    std::string label = labelOf(p);
    auto [it, first] = by.try_emplace(label);
    if (first) {
      order.push_back(label);
      it->second.runtime = runtimeOf(p.Name);
    }
    it->second.mb += p.RSSMB;
    it->second.pids.push_back(p.PID);
  }
  std::vector<MemReading> out;
  for (const auto& label : order) {
    const acc& a = by[label];
    MemReading r;
    r.Meta = memwatch::SeriesMeta{.Key = "proc:" + label,
                                  .Service = label,
                                  .Kind = "process",
                                  .Source = "windows-local",
                                  .PID = a.pids.size() == 1 ? a.pids[0] : 0,
                                  .Runtime = a.runtime};
    r.MB = tenth(a.mb);
    out.push_back(std::move(r));
  }
  return out;
}

// Assigns each pod to a workload and sums memory, CPU and pod count per workload. Pods without a
// namespace are taken to be in home.
std::vector<MemReading> workloadReadings(std::string_view home,
                                         const std::vector<std::string>& workloads,
                                         const std::vector<procmem::Pod>& pods) {
  // Greedy, so only the last number is cut off: "db-0" gives "db" and "web-1-2" gives "web-1".
  static const RE2 replica("^(.+)-([0-9]+)$");
  struct acc {
    memwatch::SeriesMeta meta;
    double mb = 0;
    double milli = 0;
    int pods = 0;
  };
  std::vector<std::string> order;
  std::map<std::string, acc> by;
  for (const auto& pod : pods) {
    const std::string ns = pod.Namespace.empty() ? std::string(home) : pod.Namespace;
    const std::string* best = nullptr;
    std::string best_q;
    for (const auto& w : workloads) {
      // Names without a namespace are qualified with home before matching: with home "prod", "api"
      // is compared as "prod/api".
      std::string q =
          w.find('/') == std::string::npos && !home.empty() ? std::string(home) + "/" + w : w;
      if (!procmem::PodBelongsTo(pod.Name, ns, q)) continue;
      // Several workloads may claim one pod by prefix, such as "api" and "api-gateway"; the
      // longest name is the most specific and wins. On equal length the earlier one stays.
      if (best == nullptr || w.size() > best->size()) {
        best = &w;
        best_q = q;
      }
    }
    memwatch::SeriesMeta meta{.Kind = "workload", .Source = "k8s"};
    if (best != nullptr) {
      size_t slash = best_q.find('/');
      std::string wns = slash == std::string::npos ? "" : best_q.substr(0, slash);
      std::string name = slash == std::string::npos ? best_q : best_q.substr(slash + 1);
      meta.Key = "k8s:" + wns + "/" + name;
      // Service keeps the spelling of the workload list, while the key is built from the qualified
      // name, so "api" and "prod/api" lead to the same series.
      meta.Service = *best;
      meta.Namespace = wns;
      meta.Workload = name;
    } else {
      std::string group;
      // A pod that no listed workload claims is kept only if its name ends in a number, as
      // stateful set pods do; others are left out of the readings.
      if (!RE2::FullMatch(pod.Name, replica, &group)) continue;
      meta.Key = "k8s:" + ns + "/" + group;
      meta.Service = ns == home ? group : ns + "/" + group;
      meta.Namespace = ns;
      meta.Workload = group;
    }
    // The first pod of a key supplies the series data; later pods only add to the sums.
    if (!by.contains(meta.Key)) {
      order.push_back(meta.Key);
      by[meta.Key].meta = meta;
    }
    acc& a = by[meta.Key];
    a.mb += pod.RSSMB;
    a.milli += pod.CPUMilli;
    a.pods++;
  }
  std::vector<MemReading> out;
  for (const auto& key : order) {
    const acc& a = by[key];
    MemReading r;
    r.Meta = a.meta;
    r.Meta.Pods = a.pods;
    r.MB = tenth(a.mb);
    // 1000 millicores are one core, or 100 percent, hence the division by 10: three pods at 250
    // give 750 and read as 75.0. Values above 100 mean more than one core.
    r.CPUPct = tenth(a.milli / 10);
    r.HasCPU = true;
    out.push_back(std::move(r));
  }
  // Ordering by key makes the result independent of the order in which the pods were listed.
  std::sort(out.begin(), out.end(),
            [](const MemReading& a, const MemReading& b) { return a.Meta.Key < b.Meta.Key; });
  return out;
}

// Picks the configured id that fits a process best, ignoring case, and returns it as configured or
// empty when none fits. A jar match beats a plain one of any length: with ids "orders" and
// "orders-config", the command "java -jar orders.jar --dir /orders-config" gives "orders". Within
// each sort the longest id wins, so "billing-api.jar" goes to "billing-api" and not to "api".
std::string chooseService(const std::vector<std::string>& ids, const procmem::Process& p) {
  const std::string name = ToLower(p.Name);
  const std::string cmd = ToLower(p.Command);
  std::string jar, plain;
  for (const auto& raw : ids) {
    if (raw.empty()) continue;
    const std::string id = ToLower(raw);
    if (cmd.find(id + ".jar") != std::string::npos && raw.size() > jar.size()) jar = raw;
    if ((name.find(id) != std::string::npos || cmd.find(id) != std::string::npos) &&
        raw.size() > plain.size()) {
      plain = raw;
    }
  }
  return jar.empty() ? plain : jar;
}

// Reads services.json as an object from environment id to a list of service names. A read failure,
// a parse failure and a missing entry all give an empty list, which callers cannot tell apart.
std::vector<std::string> configuredServices(cfgstore::Store& store, std::string_view env_id) {
  auto text = store.Read(Context::Background(), "services.json");
  if (!text) return {};
  std::map<std::string, std::vector<std::string>> doc;
  if (!json::Unmarshal(*text, doc)) return {};
  auto it = doc.find(std::string(env_id));
  // "default" applies only when the environment has no entry at all; an entry with an empty list
  // is taken as it is.
  if (it == doc.end()) it = doc.find("default");
  if (it == doc.end()) return {};
  std::vector<std::string> out;
  for (const auto& s : it->second) {
    std::string t(TrimSpace(s));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::shared_ptr<memwatch::Sampler> newDockerSampler(std::shared_ptr<cfgstore::Store> store,
                                                    actions::Env env, EnvRunner run) {
  return std::make_shared<dockerSampler>(std::move(store), std::move(env), std::move(run));
}
std::shared_ptr<memwatch::Sampler> newK8sSampler(std::shared_ptr<cfgstore::Store> store,
                                                 actions::Env env, EnvRunner run) {
  return std::make_shared<k8sSampler>(std::move(store), std::move(env), std::move(run));
}
// Fills in the real clock, process table and command line reader where the caller gave none. An
// empty local_docker is left empty, which turns the docker part off.
std::shared_ptr<memwatch::Sampler> newLocalSampler(std::shared_ptr<cfgstore::Store> store,
                                                   actions::Env env, LocalSamplerDeps deps) {
  if (!deps.now) deps.now = [] { return vl::Now(); };
  if (!deps.read_local) deps.read_local = [] { return procmem::ReadLocal(); };
  if (!deps.command_line) deps.command_line = [](int pid) { return processCommandLine(pid); };
  return std::make_shared<localSampler>(std::move(store), std::move(env), std::move(deps));
}

// Any kind other than "k8s" and "windows-local" gets the docker sampler.
SamplerFactory DefaultSamplerFactory() {
  return [](const std::shared_ptr<cfgstore::Store>& store,
            const mwTarget& t) -> std::shared_ptr<memwatch::Sampler> {
    if (t.kind == "k8s") return newK8sSampler(store, t.env, DefaultEnvRunner());
    if (t.kind == "windows-local") {
      LocalSamplerDeps deps;
      const actions::Env env = t.env;
      // Captures store and env by value, because the function lives on in the sampler and runs on
      // its task after the target reference is gone.
      deps.local_docker = [store, env](const Context& ctx) -> actions::RunResult {
        auto docker = api::core::RuntimeEnv("docker", env);
        if (!docker) return actions::RunResult{.error = docker.error()};
        auto cmd = actions::BuildServiceCommand("service.stats", *docker, {});
        if (!cmd) return actions::RunResult{.error = cmd.error()};
        // Also bounds how long letting go of the sampler can take, since its task group waits for
        // a docker command under way.
        Duration limit = kLocalDockerLimit;
        if (auto left = ctx.Remaining()) limit = std::max<Duration>(1ms, std::min(limit, *left));
        return api::core::RunEnvCommandTimeout(store, *cmd, limit, env);
      };
      return newLocalSampler(store, t.env, std::move(deps));
    }
    return newDockerSampler(store, t.env, DefaultEnvRunner());
  };
}

}  // namespace vl::modules::memory
