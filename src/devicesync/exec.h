// The one way device providers start outside programs: hidden, bounded in time and in output,
// with error texts made from what the program printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/task_group.h"
#include "platform/host_commands.h"

namespace vl::devicesync {

// What a program printed (both streams, in the order written) and how it ended; both can be set
// at once: a failed exit or a time-out still carries the output.
struct ToolResult {
  std::string output;
  std::optional<Error> err;
  // The program printed more than its cap and was stopped; `err` says so.
  bool capped = false;
  bool ok() const { return !err.has_value(); }
};

// More output than any device listing or address book needs; past it the program is stopped.
inline constexpr size_t kToolOutputCap = size_t{64} << 20;

// The threads of this package that outlive the call that starts them: the wait on a tool run
// (kept bounded for its caller), the QR pairing. Shutdown ends them through StopDeviceTasks.
TaskGroup& deviceTasks();
// Asks those threads to end (a tool still running is killed, a pairing canceled) and waits up
// to `limit` for them; true when none is left. No new one starts afterwards.
bool StopDeviceTasks(Duration limit);

// Runs `program` (looked up on PATH) with `args` under `limit`.
ToolResult runTool(Duration limit, const std::string& program,
                   const std::vector<std::string>& args);
// Runs a built command under `limit`: own process group, stdin from /dev/null, one pipe for
// both streams. A time-out kills the group; so does output past `cap`.
ToolResult runCmd(Duration limit, platform::Command cmd, size_t cap = kToolOutputCap);
// Runs a PowerShell script (PowerShellCommand) under `limit`.
ToolResult runPowerShell(Duration limit, std::string_view script);

// The readable message inside PowerShell's serialised error stream, or `text` unchanged.
std::string stripCLIXML(std::string_view text);
// The first non-blank line of `output`; else the error's text; else "no output".
std::string firstLine(std::string_view output, const std::optional<Error>& err);
// 16 lower-case hex digits: the first 8 bytes of the SHA-256 of `text`.
std::string shortHash(std::string_view text);
// The size of the local file, 0 when it cannot be examined.
int64_t fileSize(const std::string& path);

}  // namespace vl::devicesync
