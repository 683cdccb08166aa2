// Java heap dumps on the hosts of environments: the names of dump files, the folder a host keeps
// them in, and the scripts that take, list, read and delete them. The builders run nothing; the
// memory module runs their text and reads the "VL_" marker lines the scripts print.
//
// Every name that reaches a path or a command has passed ValidHeapDumpName first, which is what
// lets the scripts write names without quoting of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "actions/actions.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace vl::actions {

// "^[A-Za-z0-9][A-Za-z0-9._-]{0,120}\.hprof$" without "..".
bool ValidHeapDumpName(std::string_view name);
// The name begins with the sanitised label and "-", then an optional pid and the UTC stamp.
bool HeapDumpBelongsTo(std::string_view name, std::string_view label);
std::string sanitizeDumpLabel(std::string_view text);
// "<label>-[<pid>-]<yyyymmdd>-<hhmmss>.hprof" with the time in UTC.
std::string NewHeapDumpName(std::string_view label, int pid, Time at);
// The stamp in the name, read as UTC; nullopt when absent or not a real time.
std::optional<Time> HeapDumpTakenAt(std::string_view name);

std::string HeapDumpDir(const Env& env);
std::string JattachHostPath(const Env& env);

// Marker a capture prints when the file it would write already exists (two captures of one
// label in the same second).
inline constexpr std::string_view kDumpExistsMarker = "VL_EXISTS";

Result<std::string> BuildHeapDumpCaptureCommand(int pid, std::string_view name, const Env& env);
// A dump of the JVM inside a Docker container or one pod of a Kubernetes deployment.
Result<std::string> BuildServiceHeapDumpCaptureCommand(std::string_view service,
                                                       std::string_view name, const Env& env);
// The Docker host lends its attach tool to a container that has no dump tool of its own.
std::string containerJattachAttempt(std::string_view sudo, std::string_view container,
                                    std::string_view path, const Env& env);
// The script run inside a container or pod to find its JVM and dump it to `path`.
std::string heapDumpInnerScript(std::string_view path);
Result<std::string> BuildHostArchCommand(const Env& env);
// Installs the attach tool at JattachHostPath from its base64 text, which the script reads from
// standard input: a tool of any size fits (the command line has a length limit), and the
// decoded file runs only when its SHA-256 is `sha256_hex`, so a cut copy never does.
Result<std::string> BuildJattachInstallCommand(std::string_view sha256_hex, const Env& env);
// Printed by the installer when the copy on the host differs from the panel's file.
inline constexpr std::string_view kBadChecksumMarker = "VL_BADSUM";
Result<std::string> BuildHeapDumpListCommand(const Env& env);
Result<std::string> BuildHeapDumpFetchCommand(std::string_view name, const Env& env);
Result<std::string> BuildHeapDumpDeleteCommand(std::string_view name, const Env& env);

}  // namespace vl::actions
