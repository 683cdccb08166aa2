// The building blocks every custom action run ends in: a process on the panel's machine (with
// its time limit and tree kill, or started in the background), a POSIX command line sent over
// SSH, the PowerShell wrapper that reaches a Windows host through WinRM, and remote output
// streams that end with a marker line carrying the exit status.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "actions/actions.h"
#include "api/modules/custom_actions/definitions.h"
#include "base/duration.h"
#include "base/error.h"
#include "platform/host_commands.h"
#include "ssh/client.h"

namespace vl::modules::custom_actions {

// Receives output as it comes; a piece can end anywhere.
using OutWriter = std::function<void(std::string_view)>;

// How a run ended: the exit code (-1 when none is known) and the failure.
struct RunOutcome {
  int exit_code = -1;
  std::optional<Error> error;
};

// A collected run: the output and the failure.
struct CollectedRun {
  std::string output;
  std::optional<Error> error;
};

// "PowerShell is not available on this platform".
inline constexpr std::string_view kNoPowerShell = "PowerShell is not available on this platform";
inline constexpr std::string_view kConnectionEnded =
    "the connection ended before the program reported how it finished";

// Runs the prepared process with standard output and error into `out` in the order written;
// at the limit the whole process tree is ended. (exit code, timed out, wait error).
struct ProcessEnd {
  int exit_code = -1;
  bool timed_out = false;
  std::optional<Error> error;
};
ProcessEnd runProcessTo(const platform::Command& cmd, Duration limit, const OutWriter& out);
// With the action's limit; a run past it is exit code -1 and "timed out after %s".
RunOutcome runLocalProcessTo(const platform::Command& cmd, const OutWriter& out,
                             const CustomAction& action);
// A background action is started and left running ("started in background (pid %d)");
// otherwise the output is collected up to 8 MiB.
CollectedRun runLocalProcess(const platform::Command& cmd, const CustomAction& action);

// The local shell of this machine for the line, or kNoPowerShell for shell "powershell".
Result<platform::Command> localShellCommand(std::string_view line, const CustomAction& action);
// Whether a Windows panel would read the line as PowerShell (it starts with "$").
bool looksLikePowerShell(std::string_view line);
CollectedRun runCustomActionLocal(std::string_view line, const CustomAction& action);

// "nohup %s >/dev/null 2>&1 &" for a background action, else "timeout %d sh -c '%s'".
std::string remotePosixCommand(std::string_view line, const CustomAction& action);
// Runs the prepared remote command on a pooled session for a buffered answer: only standard
// output goes to `out`; a failed command is "remote command failed: %v (%s)" with its exit
// status ("exit status %d", or "timed out after %s" past the action's limit) and its standard
// error. A session that cannot be had fails as it came.
RunOutcome runRemoteCollected(const ssh::Client& client, std::string_view command,
                              const OutWriter& out, const CustomAction& action);
// The PowerShell script that runs the line on a Windows environment through WinRM.
std::string winrmActionScript(std::string_view line, const actions::Env& env);

// A running remote command: standard output and error together until it ends.
class RemoteStream {
 public:
  virtual ~RemoteStream() = default;
  // 0 at the end; safe to call while Close runs on another thread.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual void Close() = 0;
};
// Opens the remote command `line` over an SSH session of `client`.
Result<std::unique_ptr<RemoteStream>> openRemoteStream(const ssh::Client& client,
                                                       std::string_view line);

// Holds back marker lines of one run and records their KEY=value pairs; passes the rest on.
// One writer at a time.
class markerFilter {
 public:
  markerFilter(OutWriter next, std::string marker) : next_(std::move(next)), marker_(marker) {}
  void Write(std::string_view data);
  void Close();
  std::optional<std::string> Value(const std::string& key) const;
  std::function<void(const std::string&)> onExe;

 private:
  void record(std::string_view line);
  OutWriter next_;
  std::string marker_;
  std::string pending_;
  std::map<std::string, std::string> values_;
};

// Copies the opened stream into the filter, closing it at the action's limit plus 30 s.
// (timed out, open error).
struct StreamEnd {
  bool timed_out = false;
  std::optional<Error> error;
};
StreamEnd streamRemote(markerFilter& filter,
                       const std::function<Result<std::unique_ptr<RemoteStream>>()>& open,
                       const CustomAction& action);
// The result a filter recorded: the EXIT value, or the fallbacks.
RunOutcome finishRemote(int exit_code, const markerFilter& filter, bool timed_out,
                        const std::optional<Error>& err, const CustomAction& action);

}  // namespace vl::modules::custom_actions
