// Running one command line in an environment: in the local shell for the panel's own machine
// (kubectl lines through the kubectl guard), through WinRM for a remote Windows host, and over
// a pooled SSH connection for every other environment. Every runner ends a command at the
// caller's time-out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "actions/actions.h"
#include "base/duration.h"
#include "base/error.h"
#include "cfgstore/store.h"
#include "platform/host_commands.h"

namespace vl::api::core {

class outputWatch;

inline constexpr Duration kDefaultCommandTimeout = std::chrono::minutes(2);

// Runs a command line in the environment and returns its output and, on failure, the error
// (output may come with an error). `store` is the request's configuration store: it supplies
// the vault and the host-key scope of SSH runs.
actions::RunResult RunEnvCommandTimeout(const std::shared_ptr<cfgstore::Store>& store,
                                        std::string_view command, Duration timeout,
                                        const actions::Env& env);
// The same with the standard time-out of 2 minutes.
actions::RunResult RunEnvCommand(const std::shared_ptr<cfgstore::Store>& store,
                                 std::string_view command, const actions::Env& env);

// A local run in the shell of this machine, without an output watch.
actions::RunResult RunLocalShell(std::string_view command, Duration timeout);
// The local run: standard output and error together into an 8 MiB buffer (and the watch, when
// given); the whole process tree is killed at the time-out or when the watch aborts.
actions::RunResult runLocalShell(std::string_view command, Duration timeout, outputWatch* watch);

// Whether the command line calls kubectl (the word at the start or after a blank, ";", "&",
// "|" or "(", optionally with ".exe").
bool namesKubectl(std::string_view command);

// The remote Windows runner (command line, environment): this platform's refuses with a
// message that says why. A record marked for a caller held off this machine
// (Env::RefuseThisMachine) whose host leads here is refused as such first.
actions::RunResult RunWinRM(const std::string& command, const actions::Env& env);
// The refusal of a WinRM run to this machine for a caller who may not reach it.
inline constexpr std::string_view kWinRMThisMachine =
    "environment %q: its host %s is this machine, which the caller may not reach";
// The refusal of this platform's WinRM runner.
inline constexpr std::string_view kWinRMUnavailable =
    "environment %q is a Windows host, reached through PowerShell remoting (WinRM), which this "
    "platform does not have: run the panel on Windows to manage it, or give the host an SSH "
    "server and the type \"linux\"";

// The PowerShell script that runs `script` on the remote Windows host of the environment.
std::string WinrmWrap(std::string_view script, const actions::Env& env);
// The local PowerShell process a Windows panel starts for a WinRM run.
platform::Command WinRMCommand(std::string_view command, const actions::Env& env);
// Makes no probe: a host that cannot be reached shows up as the command's failure.
Result<void> WinRMReachable(const actions::Env& env);

// 503 when the SSH host did not answer recently, else `otherwise`.
int RunFailureStatus(const std::optional<Error>& err, int otherwise);

}  // namespace vl::api::core
