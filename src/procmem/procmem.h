// Process, pod, node and host memory as plain records: the parsers of the text that the process
// commands print (free, ps, docker top, kubectl top, docker stats and the PowerShell table of a
// Windows host), the process table of this machine read from /proc, the shaping of rows (group,
// sort, limit) and the masking of secrets in command lines before anyone sees them.
//
// Every function is pure or reads only /proc and may run on many threads at once. Parsers never
// fail: lines they cannot read are skipped and numbers they cannot read count 0.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace vl::procmem {

// The line that separates a command's host part from its process rows.
inline constexpr std::string_view kProcsMarker = "VL_PROCS";
// The first word of a Windows host's memory line (total and free KiB).
inline constexpr std::string_view kWinMemMarker = "VL_WINMEM";
// What replaces a masked secret.
inline constexpr std::string_view kMask = "***";
// The longest command line shown, in characters, before "…" is appended.
inline constexpr size_t kMaxCommandChars = 220;
// At most this many groups are shown.
inline constexpr size_t kMaxGroups = 12;

// One process row; memory in MiB, percentages and MiB rounded to one decimal.
struct Process {
  int PID = 0;
  int PPID = 0;
  std::string User;
  double CPUPct = 0;
  double MemPct = 0;
  double RSSMB = 0;
  long long ElapsedSec = 0;
  std::string Name;
  std::string Command;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("pid", &Process::PID), Field("ppid", &Process::PPID, kOmitEmpty),
        Field("user", &Process::User, kOmitEmpty), Field("cpuPct", &Process::CPUPct),
        Field("memPct", &Process::MemPct), Field("rssMB", &Process::RSSMB),
        Field("elapsedSec", &Process::ElapsedSec, kOmitEmpty), Field("name", &Process::Name),
        Field("command", &Process::Command, kOmitEmpty));
  }
  bool operator==(const Process&) const = default;
};

// Host memory figures in MiB.
struct Host {
  double TotalMB = 0;
  double UsedMB = 0;
  double FreeMB = 0;
  double AvailableMB = 0;
  double SwapTotalMB = 0;
  double SwapUsedMB = 0;
  double UsedPercent = 0;
  std::string Source;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(
        Field("totalMB", &Host::TotalMB), Field("usedMB", &Host::UsedMB),
        Field("freeMB", &Host::FreeMB), Field("availableMB", &Host::AvailableMB),
        Field("swapTotalMB", &Host::SwapTotalMB), Field("swapUsedMB", &Host::SwapUsedMB),
        Field("usedPercent", &Host::UsedPercent), Field("source", &Host::Source, json::kOmitEmpty));
  }
  bool operator==(const Host&) const = default;
};

// One pod's usage.
struct Pod {
  std::string Namespace;
  std::string Name;
  double CPUMilli = 0;
  double RSSMB = 0;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("namespace", &Pod::Namespace, json::kOmitEmpty),
                           Field("name", &Pod::Name), Field("cpuMilli", &Pod::CPUMilli),
                           Field("rssMB", &Pod::RSSMB));
  }
  bool operator==(const Pod&) const = default;
};

// One cluster node's usage; TotalMB follows from its use and its share.
struct Node {
  std::string Name;
  double CPUMilli = 0;
  double CPUPct = 0;
  double RSSMB = 0;
  double MemPct = 0;
  double TotalMB = 0;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("name", &Node::Name), Field("cpuMilli", &Node::CPUMilli),
                           Field("cpuPct", &Node::CPUPct), Field("rssMB", &Node::RSSMB),
                           Field("memPct", &Node::MemPct),
                           Field("totalMB", &Node::TotalMB, json::kOmitEmpty));
  }
  bool operator==(const Node&) const = default;
};

// The processes of one command name, their figures summed.
struct Group {
  std::string Name;
  int Count = 0;
  double RSSMB = 0;
  double CPUPct = 0;
  double MemPct = 0;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("name", &Group::Name), Field("count", &Group::Count),
                           Field("rssMB", &Group::RSSMB), Field("cpuPct", &Group::CPUPct),
                           Field("memPct", &Group::MemPct));
  }
  bool operator==(const Group&) const = default;
};

// The usage of one container or workload.
struct Stat {
  std::string Name;
  double UsedMB = 0;
  double LimitMB = 0;
  double MemPct = 0;
  double CPUPct = 0;
  int Pods = 0;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("name", &Stat::Name), Field("usedMB", &Stat::UsedMB),
        Field("limitMB", &Stat::LimitMB, kOmitEmpty), Field("memPct", &Stat::MemPct, kOmitEmpty),
        Field("cpuPct", &Stat::CPUPct, kOmitEmpty), Field("pods", &Stat::Pods, kOmitEmpty));
  }
  bool operator==(const Stat&) const = default;
};

// ⌊10v + 0.5⌋ / 10, cut toward zero as a whole number.
double round1(double v);

// (host part, process part) of an output around its first VL_PROCS line.
std::pair<std::string, std::string> Split(std::string_view out);
// `free -m` output.
Host ParseFree(std::string_view out);
// `ps -eo pid,ppid,user,pcpu,pmem,rss,etimes,args` or `docker top` with those columns.
std::vector<Process> ParsePS(std::string_view out);
// `kubectl top pod --no-headers`, with or without the namespace column.
std::vector<Pod> ParseTopPods(std::string_view out);
// `kubectl top node --no-headers`.
std::vector<Node> ParseTopNodes(std::string_view out);
// The nodes summed as one host ("kubectl top node").
Host HostFromNodes(const std::vector<Node>& nodes);
// Lines of Name@@MemUsage@@MemPerc@@CPUPerc; a later line of a name replaces an earlier one.
std::map<std::string, Stat> ParseDockerStats(std::string_view out);
// Whether a pod is one of a workload's (the workload may be written namespace/name).
bool PodBelongsTo(std::string_view pod, std::string_view ns, std::string_view workload);
// The pods of a workload summed; false when it has none.
std::pair<Stat, bool> StatForWorkload(const std::vector<Pod>& pods, std::string_view workload);
// The output of the PowerShell table script of a Windows host.
std::pair<Host, std::vector<Process>> ParseWindowsTable(std::string_view out);
// A memory quantity with its unit ("512Ki", "1.5Gi", "250") in MiB, unrounded.
double ToMB(std::string_view quantity);

// One group per name in order of first appearance, sorted by RSSMB, largest first (stable).
std::vector<Group> GroupByName(const std::vector<Process>& rows);
void SortByRSS(std::vector<Process>& rows);
void SortPodsByRSS(std::vector<Pod>& pods);
// The first n rows when 0 < n < size, else all.
template <typename T>
std::vector<T> Limit(std::vector<T> rows, int n) {
  if (n > 0 && static_cast<size_t>(n) < rows.size()) rows.resize(static_cast<size_t>(n));
  return rows;
}
std::vector<Group> LimitGroups(std::vector<Group> groups);
double TotalRSSMB(const std::vector<Process>& rows);

// The short name of a command line ("[kworker/0:1]" → "kworker/0:1", "-bash" → "bash").
std::string CommandName(std::string_view line);
// The command line with passwords, tokens and URL credentials replaced by "***".
std::string RedactArgs(std::string_view line);
// The first 220 characters, "…" appended when there were more.
std::string Truncate(std::string_view s);
// RedactArgs, then Truncate.
std::string Redact(std::string_view line);

// What the /proc files of one process give.
struct procStat {
  std::string Comm;
  int PPID = 0;
  unsigned long long CPUTicks = 0;    // utime + stime
  unsigned long long StartTicks = 0;  // since boot
};
// The fields of /proc/<pid>/stat (the name may hold spaces and parentheses); false when unreadable.
bool parseProcStat(std::string_view text, procStat* out);
// Private_Clean + Private_Dirty of /proc/<pid>/smaps_rollup, in bytes.
unsigned long long parsePrivateBytes(std::string_view smaps_rollup);
// The NUL-separated arguments of /proc/<pid>/cmdline.
std::vector<std::string> splitCmdline(std::string_view raw);

// This machine's host figures (sysmem) and one row per process of `proc_root` (normally
// "/proc"): Name and Command the image name, RSSMB the private memory, CPU over its life.
// Processes that end while the table is read are skipped. Errors only when the folder cannot
// be listed.
Result<std::pair<Host, std::vector<Process>>> ReadLocal(std::string_view proc_root = "/proc");

}  // namespace vl::procmem
