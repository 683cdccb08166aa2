#include "actions/processes.h"

#include "actions/kubectl.h"
#include "base/format.h"
#include "base/strings.h"
#include "re2/re2.h"

namespace vl::actions {
namespace {

constexpr std::string_view kProcsMarker = "VL_PROCS";

std::string SudoPrefix(const Env& env) { return env.Sudo ? "sudo " : ""; }

bool PlainHostType(const Env& env) {
  return env.Type.empty() || env.Type == "linux" || env.Type == "docker";
}

}  // namespace

Result<std::string> buildK8sPodTopCommand(const Env& env) {
  auto namespaces = EnvNamespaces(env);
  if (!namespaces) return Fail(namespaces.error());
  if (namespaces->size() > 1) {
    auto prefix = kubectlPrefixForNamespace("", env);
    if (!prefix) return Fail(prefix.error());
    return *prefix + " top pod --no-headers --all-namespaces";
  }
  auto prefix = kubectlPrefixForNamespace(namespaces->empty() ? "" : (*namespaces)[0], env);
  if (!prefix) return Fail(prefix.error());
  return *prefix + " top pod --no-headers";
}

Result<std::string> buildK8sProcessCommand(const Env& env) {
  auto prefix = kubectlPrefixForNamespace("", env);
  if (!prefix) return Fail(prefix.error());
  auto pods = buildK8sPodTopCommand(env);
  if (!pods) return Fail(pods.error());
  return Sprintf("%s top node --no-headers ; echo %s ; %s", *prefix, kProcsMarker, *pods);
}

Result<std::string> BuildProcessListCommand(const Env& env) {
  if (env.IsK8s()) return buildK8sProcessCommand(env);
  if (env.IsPowerShell()) {
    return Fail(Sprintf(
        "environment %q is this Windows machine: its process table is read from the OS, not by a "
        "command",
        env.ID));
  }
  if (PlainHostType(env)) {
    std::string sudo = SudoPrefix(env);
    return Sprintf("%sfree -m ; echo %s ; %sps -eo %s --sort=-rss | head -n %d", sudo, kProcsMarker,
                   sudo, kProcessColumns, kProcessListLines);
  }
  return Fail(
      Sprintf("environment %q is a remote windows host: its process table is read with "
              "BuildWindowsProcessListCommand over WinRM, not with ps",
              env.ID));
}

Result<std::string> BuildServiceProcessCommand(std::string_view service, const Env& env) {
  std::string name(TrimSpace(service));
  if (name.empty()) return Fail("no service named");
  if (env.IsK8s()) {
    auto namespaces = EnvNamespaces(env);
    if (!namespaces) return Fail(namespaces.error());
    auto refs = validateWorkloadRefs({name}, namespaces->empty() ? "" : (*namespaces)[0]);
    if (!refs) return Fail(refs.error());
    return buildK8sPodTopCommand(env);
  }
  if (env.Type == "docker") {
    auto names = validateServiceNames({name});
    if (!names) return Fail(names.error());
    return Sprintf("%sdocker top %s -eo %s", SudoPrefix(env), name, kProcessColumns);
  }
  return BuildProcessListCommand(env);
}

std::string BuildWindowsProcessListCommand() {
  const std::vector<std::string> lines = {
      "$ErrorActionPreference = 'Continue'",
      "$os = Get-CimInstance Win32_OperatingSystem",
      "'VL_WINMEM ' + [string]$os.TotalVisibleMemorySize + ' ' + [string]$os.FreePhysicalMemory",
      "'VL_PROCS'",
      "$now = Get-Date",
      Sprintf("Get-CimInstance Win32_Process | Sort-Object WorkingSetSize -Descending | "
              "Select-Object -First %d | ForEach-Object {",
              kProcessListLines),
      "  $age = [int64]0",
      "  if ($_.CreationDate) { $age = [int64](($now - $_.CreationDate).TotalSeconds) }",
      "  $cpu = [int64](([double]$_.KernelModeTime + [double]$_.UserModeTime) / 10000)",
      "  $cmd = [string]$_.CommandLine",
      "  if (-not $cmd) { $cmd = [string]$_.ExecutablePath }",
      "  @([string]$_.ProcessId, [string]$_.ParentProcessId, [string]$_.WorkingSetSize, "
      "[string]$cpu, [string]$age, [string]$_.Name, ($cmd -replace \"[`t`r`n]\", ' ')) -join "
      "\"`t\"",
      "}",
  };
  return Join(lines, "\n");
}

Result<std::string> BuildProcessKillCommand(const std::vector<int>& pids, bool force,
                                            const Env& env) {
  if (env.IsK8s()) {
    return Fail(
        Sprintf("environment %q is a kubernetes cluster: its workloads run in pods, not in a "
                "process table this panel can signal -- delete the pod instead",
                env.ID));
  }
  if (pids.empty()) return Fail("no process named");
  if (pids.size() > static_cast<size_t>(kMaxKillPIDs)) {
    return Fail(
        Sprintf("refusing to signal %d processes at once (limit %d)", pids.size(), kMaxKillPIDs));
  }
  std::vector<std::string> ids;
  for (int pid : pids) {
    if (pid < kMinKillPID) {
      return Fail(Sprintf(
          "refusing to signal PID %d: only a real process id (%d or above) can be signalled, "
          "never a process group or init",
          pid, kMinKillPID));
    }
    ids.push_back(std::to_string(pid));
  }
  if (env.IsPowerShell()) return "Stop-Process -Force -Id " + Join(ids, ",");
  if (PlainHostType(env)) {
    return Sprintf("%skill -%s %s", SudoPrefix(env), force ? "KILL" : "TERM", Join(ids, " "));
  }
  return Fail(
      Sprintf("signalling a process on environment %q is supported on linux/docker hosts and on "
              "this machine, but not on a remote windows host",
              env.ID));
}

Result<std::string> BuildPodDeleteCommand(std::string_view ns, std::string_view pod,
                                          const Env& env) {
  if (!env.IsK8s()) return Fail(Sprintf("environment %q is not a kubernetes environment", env.ID));
  std::string name(TrimSpace(pod));
  if (name.empty()) return Fail("no pod named");
  static const re2::RE2 kPodName("^[a-z0-9]([a-z0-9-]*[a-z0-9])?$");
  if (name.size() >= 254 || !re2::RE2::FullMatch(name, kPodName)) {
    return Fail(Sprintf("invalid pod name %q", name));
  }
  std::string namespace_name(TrimSpace(ns));
  if (namespace_name.empty()) {
    auto namespaces = EnvNamespaces(env);
    if (!namespaces) return Fail(namespaces.error());
    if (!namespaces->empty()) namespace_name = (*namespaces)[0];
  }
  auto prefix = kubectlPrefixForNamespace(namespace_name, env);
  if (!prefix) return Fail(prefix.error());
  return *prefix + " delete pod " + name;
}

std::string SignalFor(const Env& env, bool force) {
  if (env.IsPowerShell()) return "Stop-Process";
  return force ? "KILL" : "TERM";
}

}  // namespace vl::actions
