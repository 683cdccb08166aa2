// What the host-service routes need of the panel's own machine: the state of a named system
// service, starting and stopping one, scheduled tasks, ending a process tree, the image name of a
// process and the listening TCP ports.
//
// The service control manager and scheduled tasks are Windows facilities. This platform has
// neither: SystemServiceManager reports every service as not installed and says so when asked to
// start, stop or schedule, while the port tables and process names come from /proc. The Windows
// program lines (schtasks, taskkill, netstat) are still built here as text for a Windows build.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/process.h"

namespace vl::platform {

// Service states as the status answers name them.
inline constexpr std::string_view kServiceRunning = "Running";
inline constexpr std::string_view kServiceStopped = "Stopped";
inline constexpr std::string_view kServiceNotInstalled = "NOT INSTALLED";

// The time each of netstat, schtasks and taskkill may take.
inline constexpr Duration kWindowsToolTimeout = std::chrono::seconds(60);

// A program's combined standard output and error, and its failure.
struct ToolOutput {
  std::string output;
  std::optional<Error> error;
};

// Process id to its listening TCP ports, as text, in the order the system lists them.
using ListeningPortMap = std::map<int, std::vector<std::string>>;

// The operations behind the host-service routes. Implementations may be called from several
// requests at once and keep no state between calls.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Whether this machine has the service manager and scheduled tasks that control needs.
  virtual bool CanControl() const = 0;
  // kServiceRunning, kServiceStopped (any other state of an existing service) or
  // kServiceNotInstalled (no such service, or the manager cannot be asked).
  virtual std::string QueryServiceState(const std::string& name) = 0;
  // Sends the start or stop request; neither waits for the service to get there.
  virtual Result<void> StartService(const std::string& name) = 0;
  virtual Result<void> StopService(const std::string& name) = 0;
  // One schtasks run with exactly these arguments (no shell).
  virtual ToolOutput Schtasks(const std::vector<std::string>& args) = 0;
  // Ends the process and everything it started, forced; the outcome is not reported.
  virtual void KillProcessTree(int pid) = 0;
  // The program file's base name ("java", "java.exe"); empty when the process cannot be seen.
  virtual std::string ImageName(int pid) = 0;
  // Every local TCP port in the listening state, whoever owns it.
  virtual std::set<std::string> ListeningPorts() = 0;
  // The listening ports of the processes that can be seen.
  virtual ListeningPortMap ListeningPortsByProcess() = 0;
};

// This machine's implementation (see the file comment).
std::shared_ptr<ServiceManager> NewSystemServiceManager();

// The refusal of the service operations this platform does not have.
inline constexpr std::string_view kNoServiceManager =
    "%s needs the Windows service control manager, which this platform does not have";

// Windows program lines, each argument an element.
std::vector<std::string> SchtasksArgv(const std::vector<std::string>& args);
std::vector<std::string> TaskkillTreeArgv(int pid);
std::vector<std::string> NetstatArgv();
// How one of those programs runs: its own arguments, output and error together, the tool limit.
ProcessSpec WindowsToolSpec(std::vector<std::string> argv);

// The listening TCP sockets of /proc/net/tcp and tcp6 under `proc_root`: port as text and socket
// inode, in table order.
std::vector<std::pair<std::string, std::string>> ListeningSockets(const std::string& proc_root);
// Process ids owning the socket inodes, found through the fd folders under `proc_root`.
std::map<std::string, int> SocketOwners(const std::string& proc_root);
// The base name of the process's program file, else its command name.
std::string ProcessImageName(const std::string& proc_root, int pid);
// Ends `pid` and all its descendants (children first found through /proc) with SIGKILL.
void KillTree(const std::string& proc_root, int pid);

}  // namespace vl::platform
