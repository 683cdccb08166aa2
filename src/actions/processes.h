// Command lines with which the panel reads and ends processes on an environment: the host's
// memory and process table, the processes of one service, the node and pod usage of a
// Kubernetes environment, the PowerShell table script of a Windows host, the ending of
// processes and the deletion of a pod. They run nothing; procmem reads what they print.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "actions/actions.h"
#include "base/error.h"

namespace vl::actions {

// pid, ppid, user, CPU %, memory %, resident KiB, elapsed seconds, full command line.
inline constexpr std::string_view kProcessColumns = "pid,ppid,user,pcpu,pmem,rss,etimes,args";
// Lines kept of a sorted process table (for ps, whose first line is its header, 399 rows).
inline constexpr int kProcessListLines = 400;
// The most process ids one kill signals.
inline constexpr int kMaxKillPIDs = 25;
// The lowest id a kill accepts: 0 and negative ids name groups, 1 is init.
inline constexpr int kMinKillPID = 2;

// Memory and process table of the environment's host, or node and pod usage for Kubernetes.
Result<std::string> BuildProcessListCommand(const Env& env);
// The processes of one service.
Result<std::string> BuildServiceProcessCommand(std::string_view service, const Env& env);
// The PowerShell script that prints a Windows host's memory and its 400 largest processes.
std::string BuildWindowsProcessListCommand();
// Node usage, the separator, then pod usage.
Result<std::string> buildK8sProcessCommand(const Env& env);
// Pod usage of the environment's namespaces (all namespaces when it watches several).
Result<std::string> buildK8sPodTopCommand(const Env& env);
// Ends the processes (TERM, or KILL when forced; Stop-Process on this machine).
Result<std::string> BuildProcessKillCommand(const std::vector<int>& pids, bool force,
                                            const Env& env);
// Deletes one pod; a blank namespace is the environment's first.
Result<std::string> BuildPodDeleteCommand(std::string_view ns, std::string_view pod,
                                          const Env& env);
// The signal the kill reports: "Stop-Process", "KILL" or "TERM".
std::string SignalFor(const Env& env, bool force);

}  // namespace vl::actions
