// The Java and Node processes of the panel's own machine, and the panel itself, with their
// resident memory, listening TCP ports, masked command lines and the configured service each
// one runs: the services page's list of local processes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace vl::modules::memory {

struct ProcessInfo {
  uint32_t PID = 0;
  std::string Name;
  double WorkingSetMB = 0;
  std::string Ports;
  std::string CommandLine;
  std::string ServiceID;

  static constexpr auto JsonFields() {
    using json::Field;
    using P = ProcessInfo;
    return std::make_tuple(Field("pid", &P::PID), Field("name", &P::Name),
                           Field("workingSetMB", &P::WorkingSetMB), Field("ports", &P::Ports),
                           Field("commandLine", &P::CommandLine),
                           Field("serviceId", &P::ServiceID));
  }
};

struct HostProcessesResponse {
  std::optional<std::vector<ProcessInfo>> Processes;  // null when no process qualifies
  std::string Output;

  static constexpr auto JsonFields() {
    using json::Field;
    using H = HostProcessesResponse;
    return std::make_tuple(Field("processes", &H::Processes), Field("output", &H::Output));
  }
};

// Listening TCP ports by process id, from <proc_root>/net/tcp and tcp6 and each process's
// socket descriptors; empty when they cannot be read.
std::map<uint32_t, std::vector<std::string>> ScanListeningPortMap(
    std::string_view proc_root = "/proc");
// The listening rows of `netstat -ano` text (Windows form), in the order printed.
std::map<uint32_t, std::vector<std::string>> parseNetstatListening(std::string_view text);
// The local ports of the listening rows of /proc/net/tcp text, by socket inode.
std::map<uint64_t, std::string> parseProcNetListening(std::string_view text);

// The service ids of a services.json document: every id of its lists, first-seen order.
std::vector<std::string> knownServiceIDs(std::string_view services_json);
// knownServiceIDs of config/services.json, else ../config/services.json.
std::vector<std::string> loadKnownServicesList();

// The command line as shown: line breaks as blanks, masked; the fallback when it is blank.
std::string hostCommandLine(std::string_view command_line, std::string_view fallback);
// "PROC_METRIC:PID:%d|NAME:%s|MEM:%.1f MB|PORTS:%s|CMD:%s".
std::string processLine(const ProcessInfo& p);

// The listed processes of this machine and their text lines.
Result<HostProcessesResponse> collectPlatformHostProcesses(std::string_view proc_root = "/proc");

}  // namespace vl::modules::memory
