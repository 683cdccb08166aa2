// Programs that the panel starts on its own machine: how they are built (shell, PowerShell,
// the tool search path, no window), how their output is captured (first bytes kept, the rest
// counted) and how they end together with everything they started.
//
// On this platform the local shell is "/bin/sh -c" and a process tree is its process group
// (base/process.h starts every child in a group of its own). The Windows forms (cmd.exe,
// PowerShell's encoded command, taskkill) are still built as text for a Windows build.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace vl::platform {

// A capture target for a process's output that keeps the first `limit` bytes and only counts
// the rest. Writes never fail and never block. One writer at a time; read String after the
// process has ended.
class OutputBuffer {
 public:
  explicit OutputBuffer(int64_t limit) : limit_(limit) {}

  // Always reports the whole length as written.
  size_t Write(std::string_view data);
  // The kept bytes, followed by a truncation note when bytes were dropped.
  std::string String() const;
  bool Truncated() const { return dropped_ > 0; }
  int64_t Dropped() const { return dropped_; }

 private:
  std::string buf_;
  int64_t limit_;
  int64_t dropped_ = 0;
};

OutputBuffer NewOutputBuffer(int64_t limit);

// What the command runners keep of a command's output.
inline constexpr int64_t kCommandOutputLimit = 8 << 20;

// A program ready to start (nothing is started here). `spec` is what this platform runs;
// `raw_command_line`, `hide_window` and `creation_flags` are the Windows start-up attributes,
// kept so that the same description serves a Windows build.
struct Command {
  ProcessSpec spec;
  std::string raw_command_line;
  bool hide_window = false;
  uint32_t creation_flags = 0;
};

// The Windows process creation flag that starts a console program without a console window.
inline constexpr uint32_t kCreateNoWindow = 0x08000000;

// The command line run by the local shell ("/bin/sh -c" here), window hidden, with the local
// tool environment.
Command ShellCommand(std::string_view command_line);
// The raw command line cmd.exe gets on Windows: `cmd.exe /c "` + line + `"`, the line inserted
// unchanged so that cmd.exe interprets its operators and quotes.
std::string WindowsShellCommandLine(std::string_view command_line);
// powershell -NoProfile -NonInteractive -EncodedCommand <script with progress output off>,
// window hidden, with the local tool environment.
Command PowerShellCommand(std::string_view script);
// The text handed to PowerShell: progress output switched off, then the script.
std::string PowerShellScript(std::string_view script);
// UTF-16 little-endian code units in standard base64, as -EncodedCommand expects.
std::string EncodePowerShell(std::string_view text);

// Ends the started process together with everything it started (its process group). Does
// nothing for a process that was never started (nullptr) or has been reaped.
void KillShellTree(Process* process);
// The taskkill line that ends a process tree on Windows.
std::vector<std::string> WindowsKillTreeArgs(int pid);

// Sets the hide-window attribute and adds CREATE_NO_WINDOW to the creation flags. Nothing else
// changes on this platform, where background programs have no window anyway.
void HideWindow(Command& cmd);

// The process environment with the panel's tool folders added to the search path (see
// augmentToolPath). The process's own environment is never changed.
std::vector<std::string> localToolEnv();
// The environment list `env` with its search path augmented for the home folder `home`.
std::vector<std::string> localToolEnvFrom(std::vector<std::string> env, std::string_view home);
// The search path with empty parts dropped, parts trimmed, and the Azure kubelogin/kubectl
// folders under `home` appended when they exist and are not listed yet (compared without
// regard to case after cleaning). A blank home leaves the value unchanged.
std::string augmentToolPath(std::string_view value, std::string_view home);

// The separator of search-path entries on this platform.
inline constexpr char kPathListSeparator = ':';

// Free bytes available to the calling user on the volume that holds `path` (the nearest existing
// ancestor is measured). Errors read "reading free space at %s: %w".
Result<int64_t> FreeDiskBytes(std::string_view path);
// The path itself, or its nearest ancestor that exists (the root at the latest).
std::string existingAncestor(std::string_view abs_path);

}  // namespace vl::platform
