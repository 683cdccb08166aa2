/*
 * Serves the routes that list processes or pods, signal processes, delete pods, and report this
 * machine's own processes and the panel's memory. A listing resolves the environment, derives from
 * it the target to read, fetches a table in this process, through Windows or by a shell command,
 * and shapes it into one answer type. Helpers that return false or nothing have already written
 * the error, so handlers just return. The control routes write an audit entry before they look at
 * the outcome. The handlers share one state object holding replaceable functions.
 */
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <optional>

#include "actions/kubectl.h"
#include "actions/processes.h"
#include "api/core/config/cfg.h"
#include "api/core/exec/env.h"
#include "api/core/exec/env_request.h"
#include "api/core/exec/exec.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/machine_rule.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "api/modules/memory/heapdump_ops.h"
#include "api/modules/memory/host_processes.h"
#include "api/modules/memory/memory.h"
#include "base/format.h"
#include "base/strings.h"
#include "sysmem/sysmem.h"

namespace vl::modules::memory {
namespace {

using actions::Env;
using procmem::Process;

constexpr int kDefaultRows = 60;
constexpr int kMaxRows = 400;
constexpr size_t kControlBodyLimit = 64 << 10;
constexpr size_t kAuditResultBytes = 300;

constexpr std::string_view kPodsNote =
    "Pods and nodes, as reported by metrics-server. A cluster has no process table of its own; "
    "the machine kubectl runs on has one, read separately as the host's processes.";
constexpr std::string_view kNoWorkloadPodsNote =
    "No pods reported for this workload. metrics-server reports only running pods, and a "
    "deployment scaled to zero has none.";
constexpr std::string_view kCommandLineNote =
    "Processes whose name or command line mentions this service. On a host without containers "
    "nothing marks where a service ends, so this is a match, not a measurement.";
constexpr std::string_view kTermNote =
    "Asked to stop. A process that catches the signal exits when it has finished what it was "
    "doing, so it may still be listed on the next reading.";
constexpr std::string_view kPodDeletedNote =
    "Deleted. A pod belonging to a Deployment is replaced by its ReplicaSet within seconds; a "
    "bare pod is not.";

// The answer of both listing routes.
struct processSample {
  std::string Env;
  std::string Kind;
  std::string At;
  // Left out when the source gave no memory total.
  std::optional<procmem::Host> Host;
  std::vector<procmem::Node> Nodes;
  std::vector<Process> Processes;
  std::vector<procmem::Pod> Pods;
  std::vector<procmem::Group> Groups;
  // Rows read before the limit was applied; Shown counts those left after it.
  int Sampled = 0;
  int Shown = 0;
  // The sum over the sampled rows, not just the shown ones, so it does not change with the limit.
  double SampledRSSMB = 0;
  // Which figure the rows carry: "private" for this machine's own table, "rss" for tables parsed
  // from command output. The two are not directly comparable.
  std::string Memory;
  // Set when the table reached the line limit of the listing command, so further processes may
  // exist.
  bool Capped = false;
  std::string Service;
  // How rows were tied to a service: "container", "command-line" or "workload".
  std::string Match;
  std::string Note;

  // The counts and the memory sum are written even when zero, so a client can tell an empty
  // reading from a missing field.
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    using S = processSample;
    return std::make_tuple(
        Field("env", &S::Env), Field("kind", &S::Kind), Field("at", &S::At),
        Field("host", &S::Host, kOmitEmpty), Field("nodes", &S::Nodes, kOmitEmpty),
        Field("processes", &S::Processes, kOmitEmpty), Field("pods", &S::Pods, kOmitEmpty),
        Field("groups", &S::Groups, kOmitEmpty), Field("sampled", &S::Sampled),
        Field("shown", &S::Shown), Field("sampledRssMB", &S::SampledRSSMB),
        Field("memory", &S::Memory, kOmitEmpty), Field("capped", &S::Capped, kOmitEmpty),
        Field("service", &S::Service, kOmitEmpty), Field("match", &S::Match, kOmitEmpty),
        Field("note", &S::Note, kOmitEmpty));
  }
};

// The body of both control routes. Signalling reads the process ids, force and scope; pod deletion
// reads the pod and namespace. Both need envId.
struct killRequest {
  std::string EnvID;
  std::vector<int> PIDs;
  bool Force = false;
  std::string Pod;
  std::string Namespace;
  std::string Scope;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    using K = killRequest;
    return std::make_tuple(Field("envId", &K::EnvID), Field("pids", &K::PIDs, kOmitEmpty),
                           Field("force", &K::Force, kOmitEmpty), Field("pod", &K::Pod, kOmitEmpty),
                           Field("namespace", &K::Namespace, kOmitEmpty),
                           Field("scope", &K::Scope, kOmitEmpty));
  }
};

// Signal holds the signal's name, or "delete" for a pod.
struct killResult {
  std::string Env;
  std::string Signal;
  std::vector<int> PIDs;
  std::string Pod;
  std::string Output;
  std::string Note;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    using K = killResult;
    return std::make_tuple(Field("env", &K::Env), Field("signal", &K::Signal),
                           Field("pids", &K::PIDs, kOmitEmpty), Field("pod", &K::Pod, kOmitEmpty),
                           Field("output", &K::Output, kOmitEmpty),
                           Field("note", &K::Note, kOmitEmpty));
  }
};

// What every process source yields before shaping.
struct hostTable {
  procmem::Host Host;
  std::vector<Process> Rows;
  bool Capped = false;
  std::string Memory;
};

struct moduleState {
  Deps deps;
};

// Fills in just the functions the caller left empty, so a test can replace one and keep the real
// others. The handlers call them without checking, which makes this step necessary before the
// state is built.
Deps WithDefaults(Deps d) {
  if (!d.now) d.now = [] { return vl::Now(); };
  if (!d.read_local) d.read_local = [] { return procmem::ReadLocal(); };
  if (!d.self_pid) d.self_pid = [] { return static_cast<int>(::getpid()); };
  if (!d.parent_pid) d.parent_pid = [] { return static_cast<int>(::getppid()); };
  if (!d.signal_local) {
    d.signal_local = [](int pid, int sig) -> Result<void> {
      if (::kill(pid, sig) != 0) return Fail(Error::FromErrno(Sprintf("kill %d", pid), errno));
      return Ok();
    };
  }
  if (!d.run_windows) {
    d.run_windows = [](const std::shared_ptr<cfgstore::Store>& store, const std::string& script,
                       const Env& env) {
      return api::core::RunEnvCommandTimeout(store, script, api::core::kDefaultCommandTimeout, env);
    };
  }
  return d;
}

// "limit": a whole number above 0, at most 400; anything else 60.
int rowLimit(const http::Request& r) {
  // "25" gives 25 and "500" gives 400. "12x" fails because parsing must reach the end of the text,
  // and a number too large for an int fails with an error code; both give 60.
  std::string s = r.Query().Get("limit");
  int n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || n <= 0) return kDefaultRows;
  return n > kMaxRows ? kMaxRows : n;
}

}  // namespace

// An empty result means that the request has been answered, and the caller must not write again.
std::optional<Env> resolveProcessEnvID(http::ResponseWriter& w, http::Request& r,
                                       std::string_view id) {
  std::string trimmed(TrimSpace(id));
  if (trimmed.empty()) {
    api::core::WriteJSONError(w, 400, "envId is required");
    return std::nullopt;
  }
  return api::core::LoadEnvForRequest(w, r, trimmed);
}

namespace {

// The environment the table is read for; false after answering.
std::optional<Env> processTarget(http::ResponseWriter& w, const Env& env, std::string_view scope,
                                 std::string_view runtime) {
  Env target = env;
  std::string_view s = TrimSpace(scope);
  // "host" turns the environment into the machine behind it, for example the one kubectl runs on.
  // An empty scope and "pods" leave it as it is.
  if (s == "host") {
    target = api::core::HostEnv(target);
  } else if (!s.empty() && s != "pods") {
    api::core::WriteJSONError(
        w, 400, Sprintf("unknown scope %q (expected \"host\" or \"pods\")", std::string(scope)));
    return std::nullopt;
  }
  // A requested runtime settles the target, and the Windows step below is then not reached.
  if (!TrimSpace(runtime).empty()) {
    auto rt = api::core::RuntimeEnv(runtime, target);
    if (!rt) {
      api::core::WriteJSONError(w, 400, rt.error().message());
      return std::nullopt;
    }
    return *rt;
  }
  // Reachability is checked before any command is built, so a host that cannot be used this way is
  // answered with 400 and a reason.
  if (api::core::RemoteWindows(target)) {
    if (auto ok = api::core::WinRMReachable(target); !ok) {
      api::core::WriteJSONError(w, 400, ok.error().message());
      return std::nullopt;
    }
    target.Shell = "powershell";
  }
  return target;
}

// Reads the table inside this process, without a shell. A failure is therefore a 500, where a
// failed remote command gives 502.
bool readLocalTable(moduleState& st, http::ResponseWriter& w, hostTable* out) {
  auto t = st.deps.read_local();
  if (!t) {
    api::core::WriteJSONError(w, 500, t.error().message());
    return false;
  }
  out->Host = t->first;
  out->Rows = std::move(t->second);
  out->Memory = "private";
  return true;
}

bool readWindowsTable(moduleState& st, http::ResponseWriter& w, http::Request& r, const Env& target,
                      hostTable* out) {
  actions::RunResult res =
      st.deps.run_windows(api::core::Cfg(r), actions::BuildWindowsProcessListCommand(), target);
  if (!res.ok()) {
    api::core::WriteJSONError(w, 502, res.error->message());
    return false;
  }
  auto [host, rows] = procmem::ParseWindowsTable(res.output);
  out->Host = host;
  // A table that fills the line limit was probably cut off there, so it is reported as capped.
  out->Capped = rows.size() >= static_cast<size_t>(actions::kProcessListLines);
  out->Rows = std::move(rows);
  out->Memory = "rss";
  return true;
}

// Turns the output of the shell listing into a table: the part before the separator holds the
// host's memory, the part after it the processes.
hostTable parseHostTable(std::string_view output) {
  auto [host_part, proc_part] = procmem::Split(output);
  hostTable t;
  t.Rows = procmem::ParsePS(proc_part);
  t.Host = procmem::ParseFree(host_part);
  // One row lower than the threshold for Windows tables.
  t.Capped = t.Rows.size() >= static_cast<size_t>(actions::kProcessListLines - 1);
  t.Memory = "rss";
  return t;
}

std::optional<std::string> RunProcessCommand(http::ResponseWriter& w, http::Request& r,
                                             std::string_view command, const Env& env) {
  actions::RunResult res = api::core::RunEnvCommandTimeout(api::core::Cfg(r), command,
                                                           api::core::kDefaultCommandTimeout, env);
  if (!res.ok()) {
    api::core::WriteJSONError(w, api::core::RunFailureStatus(res.error, 502), res.error->message());
    return std::nullopt;
  }
  return res.output;
}

// The order matters: count, sum and groups are taken from the full table, and Limit then consumes
// it. With 150 processes and a limit of 60, the answer has sampled 150 and shown 60, and the
// groups cover all 150. Sorting first makes the shown rows the largest ones.
void fillProcessTotals(processSample& s, std::vector<Process> rows, int limit) {
  procmem::SortByRSS(rows);
  s.Sampled = static_cast<int>(rows.size());
  s.SampledRSSMB = procmem::TotalRSSMB(rows);
  s.Groups = procmem::LimitGroups(procmem::GroupByName(rows));
  s.Processes = procmem::Limit(std::move(rows), limit);
  s.Shown = static_cast<int>(s.Processes.size());
}

// The time is taken when the answer is shaped, after the table has been read.
processSample newSample(moduleState& st, const Env& env, std::string kind) {
  processSample s;
  s.Env = env.ID;
  s.Kind = std::move(kind);
  s.At = FormatRFC3339NanoUTC(st.deps.now());
  return s;
}

processSample shapeHostSample(moduleState& st, const Env& env, hostTable t, int limit) {
  processSample s = newSample(st, env, "processes");
  s.Memory = t.Memory;
  s.Capped = t.Capped;
  // A total of 0 means the memory line was not understood or not present; the host is then left
  // out instead of shown as empty.
  if (t.Host.TotalMB > 0) s.Host = t.Host;
  fillProcessTotals(s, std::move(t.Rows), limit);
  return s;
}

// The pods of the namespaces the environment watches; pods listed without one stay.
std::vector<procmem::Pod> watchedPods(std::vector<procmem::Pod> pods, const Env& env) {
  auto namespaces = actions::EnvNamespaces(env);
  // With no namespaces to go by, the pods are passed on unfiltered.
  if (!namespaces || namespaces->empty()) return pods;
  std::vector<procmem::Pod> kept;
  for (auto& p : pods) {
    if (p.Namespace.empty() ||
        std::find(namespaces->begin(), namespaces->end(), p.Namespace) != namespaces->end()) {
      kept.push_back(std::move(p));
    }
  }
  return kept;
}

// Pods are counted and summed before the limit, as processes are. The sum is rounded once at the
// end, so that rounding errors do not add up.
void fillPods(processSample& s, std::vector<procmem::Pod> pods, int limit) {
  procmem::SortPodsByRSS(pods);
  s.Sampled = static_cast<int>(pods.size());
  double sum = 0;
  for (const auto& p : pods) sum += p.RSSMB;
  s.SampledRSSMB = procmem::round1(sum);
  s.Pods = procmem::Limit(std::move(pods), limit);
  s.Shown = static_cast<int>(s.Pods.size());
}

// The target decides how the output is parsed, while the environment supplies the id and the
// namespaces to keep. Cluster output has the nodes first and the pods after the separator.
processSample shapeEnvironmentSample(moduleState& st, const Env& env, const Env& target,
                                     std::string_view output, int limit) {
  if (!target.IsK8s()) return shapeHostSample(st, env, parseHostTable(output), limit);
  processSample s = newSample(st, env, "pods");
  auto [node_part, pod_part] = procmem::Split(output);
  s.Nodes = procmem::ParseTopNodes(node_part);
  // A cluster has no single machine, so its host figures are built from the nodes.
  if (!s.Nodes.empty()) s.Host = procmem::HostFromNodes(s.Nodes);
  fillPods(s, watchedPods(procmem::ParseTopPods(pod_part), env), limit);
  s.Note = std::string(kPodsNote);
  return s;
}

// For Docker the table already holds one container's processes and is taken whole. Elsewhere a row
// stays if its name or command line contains the service name in any letter case, so "api" also
// keeps a process called "api-gateway".
processSample shapeServiceTable(moduleState& st, const Env& env, std::string_view service,
                                hostTable t, int limit) {
  processSample s = newSample(st, env, "processes");
  s.Service = std::string(service);
  s.Memory = t.Memory;
  if (t.Host.TotalMB > 0) s.Host = t.Host;
  std::vector<Process> rows;
  if (env.Type == "docker") {
    s.Match = "container";
    rows = std::move(t.Rows);
  } else {
    s.Match = "command-line";
    s.Note = std::string(kCommandLineNote);
    for (auto& p : t.Rows) {
      if (ContainsFold(p.Name, service) || ContainsFold(p.Command, service)) {
        rows.push_back(std::move(p));
      }
    }
  }
  fillProcessTotals(s, std::move(rows), limit);
  return s;
}

// Locality is asked of the environment, the kind of the target. A cluster reached from this
// machine is local as well, but its pods are not in the machine's table.
bool OwnMachineTable(const Env& env, const Env& target) {
  return api::core::IsLocalEnv(env) && !target.IsK8s();
}

void handleProcesses(moduleState& st, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  auto env = resolveProcessEnvID(w, r, r.Query().Get("envId"));
  if (!env) return;
  auto target = processTarget(w, *env, r.Query().Get("scope"), "");
  if (!target) return;
  const int limit = rowLimit(r);
  // Tested before the Windows case, so this machine is read directly whatever system it runs.
  if (OwnMachineTable(*env, *target)) {
    hostTable t;
    if (!readLocalTable(st, w, &t)) return;
    api::core::WriteJSON(w, 200, shapeHostSample(st, *env, std::move(t), limit));
    return;
  }
  if (target->Type == "windows") {
    hostTable t;
    if (!readWindowsTable(st, w, r, *target, &t)) return;
    api::core::WriteJSON(w, 200, shapeHostSample(st, *env, std::move(t), limit));
    return;
  }
  auto cmd = actions::BuildProcessListCommand(*target);
  if (!cmd) {
    api::core::WriteJSONError(w, 400, cmd.error().message());
    return;
  }
  // The target shaped the command text; the environment is where it is run.
  auto out = RunProcessCommand(w, r, *cmd, *env);
  if (!out) return;
  api::core::WriteJSON(w, 200, shapeEnvironmentSample(st, *env, *target, *out, limit));
}

void handleServiceProcesses(moduleState& st, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  std::string service(TrimSpace(r.Query().Get("service")));
  if (service.empty()) {
    api::core::WriteJSONError(w, 400, "service is required");
    return;
  }
  auto env = resolveProcessEnvID(w, r, r.Query().Get("envId"));
  if (!env) return;
  auto target = processTarget(w, *env, "", r.Query().Get("runtime"));
  if (!target) return;
  const int limit = rowLimit(r);
  // A local Docker target is left out because the machine's table does not say which container a
  // process is in. It goes on to the command below.
  if (api::core::IsLocalEnv(*env) && !target->IsK8s() && target->Type != "docker") {
    hostTable t;
    if (!readLocalTable(st, w, &t)) return;
    api::core::WriteJSON(w, 200, shapeServiceTable(st, *env, service, std::move(t), limit));
    return;
  }
  if (api::core::RemoteWindows(*env) && target->Type == "windows") {
    hostTable t;
    if (!readWindowsTable(st, w, r, *target, &t)) return;
    api::core::WriteJSON(w, 200, shapeServiceTable(st, *target, service, std::move(t), limit));
    return;
  }
  auto cmd = actions::BuildServiceProcessCommand(service, *target);
  if (!cmd) {
    api::core::WriteJSONError(w, 400, cmd.error().message());
    return;
  }
  auto out = RunProcessCommand(w, r, *cmd, *env);
  if (!out) return;
  if (target->IsK8s()) {
    processSample s = newSample(st, *env, "pods");
    s.Match = "workload";
    s.Service = service;
    auto [node_part, pod_part] = procmem::Split(*out);
    // The output may be a bare pod list. Without the separator the whole text is parsed as pods,
    // as splitting would have nothing to divide at.
    std::string_view pods_text = out->find(procmem::kProcsMarker) == std::string::npos
                                     ? std::string_view(*out)
                                     : std::string_view(pod_part);
    std::vector<procmem::Pod> pods;
    for (auto& p : procmem::ParseTopPods(pods_text)) {
      if (procmem::PodBelongsTo(p.Name, p.Namespace, service)) pods.push_back(std::move(p));
    }
    fillPods(s, std::move(pods), limit);
    // An empty list is a normal answer here, and the note tells the reader why it can happen.
    if (s.Pods.empty()) s.Note = std::string(kNoWorkloadPodsNote);
    api::core::WriteJSON(w, 200, s);
    return;
  }
  // The target is passed instead of the environment because its type, possibly changed by the
  // requested runtime, decides between the container match and the command-line match.
  api::core::WriteJSON(w, 200,
                       shapeServiceTable(st, *target, service, parseHostTable(*out), limit));
}

}  // namespace

// "ok", or "error: " and the reason, cut to 300 bytes.
std::string auditResult(const std::optional<Error>& err) {
  if (!err) return "ok";
  return api::core::truncateDetail("error: " + std::string(TrimSpace(err->message())),
                                   kAuditResultBytes);
}

namespace {

void auditControl(http::Request& r, std::string action, const Env& env, std::string detail,
                  const std::optional<Error>& err) {
  api::core::AuditRequest(r, std::move(action), env.ID, std::move(detail), auditResult(err));
}

// The panel itself and the process that started it are never signalled from here.
std::optional<std::string> guardOwnProcess(moduleState& st, const std::vector<int>& pids) {
  // The first match refuses the whole request, before any of the other processes has been
  // signalled.
  const int self = st.deps.self_pid();
  const int parent = st.deps.parent_pid();
  for (int pid : pids) {
    if (pid == self) {
      return Sprintf(
          "PID %d is the velmora itself: killing it would end this session, and the panel would "
          "stop managing everything else on this machine",
          pid);
    }
    if (pid == parent) {
      return Sprintf(
          "PID %d is the process that started the velmora; killing it would take the panel with "
          "it",
          pid);
    }
  }
  return std::nullopt;
}

// Process ids 12 and 40 become "[12 40]"; an empty list becomes "[]".
std::string PidList(const std::vector<int>& pids) {
  std::vector<std::string> parts;
  for (int p : pids) parts.push_back(std::to_string(p));
  return "[" + Join(parts, " ") + "]";
}

// Checks come first, then the signal, then the audit entry, then the answer. Nothing is signalled
// or audited when the body, environment, scope or process ids are refused.
void handleProcessKill(moduleState& st, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  killRequest req;
  if (!httpx::DecodeBody(w, r, req, kControlBodyLimit)) return;
  auto env = resolveProcessEnvID(w, r, req.EnvID);
  if (!env) return;
  const bool own_machine = api::core::IsLocalEnv(*env);
  // Process ids identify the panel only on its own machine; on another host the same number is
  // some other process.
  if (own_machine) {
    if (auto refusal = guardOwnProcess(st, req.PIDs)) {
      api::core::WriteJSONError(w, 400, *refusal);
      return;
    }
  }
  auto target = processTarget(w, *env, req.Scope, "");
  if (!target) return;
  // Built even when the signals are sent directly and the command goes unused: an error from the
  // builder is what rejects a bad request with 400 in both cases.
  auto cmd = actions::BuildProcessKillCommand(req.PIDs, req.Force, *target);
  if (!cmd) {
    api::core::WriteJSONError(w, 400, cmd.error().message());
    return;
  }
  const std::string signal = actions::SignalFor(*target, req.Force);
  actions::RunResult res;
  if (own_machine && !target->IsPowerShell()) {
    // This machine is signalled directly rather than through a shell.
    std::vector<std::string> failures;
    // A failure does not stop the loop, so the remaining processes are still signalled. One
    // failure is enough for a 502, even if others were stopped; the message names the ones that
    // failed.
    for (int pid : req.PIDs) {
      if (auto ok = st.deps.signal_local(pid, req.Force ? SIGKILL : SIGTERM); !ok) {
        failures.push_back(ok.error().message());
      }
    }
    if (!failures.empty()) res.error = Error(Join(failures, "; "));
  } else {
    res = api::core::RunEnvCommandTimeout(api::core::Cfg(r), *cmd,
                                          api::core::kDefaultCommandTimeout, *env);
  }
  // Written before the outcome is examined, so failed attempts are recorded too.
  auditControl(r, "process.kill", *env, Sprintf("signal=%s pids=%s", signal, PidList(req.PIDs)),
               res.error);
  if (!res.ok()) {
    api::core::WriteJSONError(w, 502, res.error->message());
    return;
  }
  killResult out{.Env = env->ID,
                 .Signal = signal,
                 .PIDs = req.PIDs,
                 .Output = std::string(TrimSpace(res.output))};
  // The note is about a process that may take its time to exit, which applies to TERM alone.
  if (signal == "TERM") out.Note = std::string(kTermNote);
  api::core::WriteJSON(w, 200, out);
}

void handleProcessKillPod(moduleState& st, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  killRequest req;
  if (!httpx::DecodeBody(w, r, req, kControlBodyLimit)) return;
  auto env = resolveProcessEnvID(w, r, req.EnvID);
  if (!env) return;
  std::string ns(TrimSpace(req.Namespace));
  // An omitted namespace skips this check and is handed to the command builder as it is.
  if (!ns.empty()) {
    auto watched = actions::EnvNamespaces(*env);
    // If the watched namespaces cannot be determined, the deletion is refused. The listing is more
    // lenient and shows the pods.
    if (!watched) {
      api::core::RefuseRequest(w, r, watched.error().message());
      return;
    }
    // An empty list sets no restriction. Otherwise the name must match exactly, so with "shop"
    // watched, "shop-test" is refused.
    if (!watched->empty() && std::find(watched->begin(), watched->end(), ns) == watched->end()) {
      api::core::RefuseRequest(w, r,
                               Sprintf("environment %q does not watch namespace %q", env->ID, ns));
      return;
    }
  }
  auto cmd = actions::BuildPodDeleteCommand(ns, req.Pod, *env);
  if (!cmd) {
    api::core::WriteJSONError(w, 400, cmd.error().message());
    return;
  }
  actions::RunResult res = api::core::RunEnvCommandTimeout(api::core::Cfg(r), *cmd,
                                                           api::core::kDefaultCommandTimeout, *env);
  // The pod and namespace come from the request body, so they are cut to 200 and 100 bytes to keep
  // the entry short. Failed deletions are recorded as well.
  auditControl(r, "pod.delete", *env,
               "pod=" + api::core::truncateDetail(req.Pod, 200) +
                   " namespace=" + api::core::truncateDetail(ns, 100),
               res.error);
  if (!res.ok()) {
    api::core::WriteJSONError(w, 502, res.error->message());
    return;
  }
  api::core::WriteJSON(w, 200,
                       killResult{.Env = env->ID,
                                  .Signal = "delete",
                                  .Pod = req.Pod,
                                  .Output = std::string(TrimSpace(res.output)),
                                  .Note = std::string(kPodDeletedNote)});
}

const api::core::DesktopGate kAppMemoryGate{
    "VL_LOCALSERVICES", "the memory figures of this machine",
    "these figures are of the velmora's own machine, and this panel is serving a workspace over "
    "the network — that machine is shared infrastructure, not yours to see. Set "
    "VL_LOCALSERVICES=1 if this is a desktop instance reached through a proxy."};

const api::core::DesktopGate kHostProcessesGate{
    "VL_LOCALSERVICES", "the memory timeline of this machine's services",
    "these processes run on the velmora's own machine, and this panel is serving a workspace over "
    "the network — that machine is shared infrastructure, not yours to operate. Set "
    "VL_LOCALSERVICES=1 if this is a desktop instance reached through a proxy."};

void handleHostProcesses(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  // The gate is consulted when the panel serves workspaces over the network. An empty reason means
  // the request may go on.
  if (api::core::SaaSMode()) {
    if (std::string why = kHostProcessesGate.Unavailable(r); !why.empty()) {
      api::core::RefuseRequest(w, r, why);
      return;
    }
  }
  auto resp = collectPlatformHostProcesses();
  if (!resp) {
    api::core::WriteJSONError(w, 500,
                              "failed to collect host processes: " + resp.error().message());
    return;
  }
  // The figures are of the moment, so the answer is sent with a header against caching.
  api::core::WriteJSONNoCacheHeader(w, 200, *resp);
}

void handleAppMemory(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  // A workspace's viewers would otherwise see the machine the panel serves every workspace from.
  if (api::core::SaaSMode()) {
    if (std::string why = kAppMemoryGate.Unavailable(r); !why.empty()) {
      api::core::RefuseRequest(w, r, why);
      return;
    }
  }
  api::core::WritePlainJSON(w, 200, sysmem::Read());
}

}  // namespace

// Builds the state once and wires the routes to it. Listings need a viewer; signalling, pod
// deletion and the host's process table need an operator.
void RegisterProcessRoutes(http::ServeMux& mux, Deps deps) {
  using auth::Role;
  // The handlers hold shared ownership, so the state lives as long as a route that uses it.
  auto st = std::make_shared<moduleState>(moduleState{WithDefaults(std::move(deps))});
  auto route = [st](Role min, const char* feature,
                    void (*h)(moduleState&, http::ResponseWriter&, http::Request&)) {
    // The role is checked outermost, then the feature, and the handler runs after both have
    // passed.
    return api::core::RequireRole(
        min, api::core::RequireFeature(
                 feature, [st, h](http::ResponseWriter& w, http::Request& r) { h(*st, w, r); }));
  };
  mux.Handle("/api/processes", route(Role::kViewer, "metrics", handleProcesses));
  mux.Handle("/api/processes/service", route(Role::kViewer, "services", handleServiceProcesses));
  mux.Handle("/api/processes/kill", route(Role::kOperator, "metrics", handleProcessKill));
  mux.Handle("/api/processes/pod/delete", route(Role::kOperator, "metrics", handleProcessKillPod));
  // Registered without the helper above, since its handler takes no module state. It is bound to
  // the panel's own machine instead of to a feature.
  mux.Handle(
      "/api/host/processes",
      api::core::RequireRole(Role::kOperator, api::core::OnThisMachine(api::core::kPanelHostOnly,
                                                                       handleHostProcesses)));
}

// Open to viewers, unlike the host's process table, because it reports memory figures and no
// processes. The handler adds the workspace check itself.
void RegisterAppMemoryRoutes(http::ServeMux& mux) {
  mux.Handle(
      "/api/app/memory",
      api::core::RequireRole(auth::Role::kViewer,
                             api::core::OnThisMachine(api::core::kPanelHostOnly, handleAppMemory)));
}

}  // namespace vl::modules::memory
