// Command lines of the action table for a POSIX or Docker host (an environment whose type is
// empty, "linux" or "docker"), and the compaction of container status rows. Nothing is run: the
// caller hands the line to command execution.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "actions/actions.h"

namespace vl::actions {

// The one shell command line that carries out `action` on a Docker or host environment, or an
// error whose text is meant for the user.
Result<std::string> BuildDockerCommand(std::string_view action, const Env& env,
                                       const CommandOptions& opts);

// Rewrites `service.status` rows (names@@state@@ports@@labels) into five fields: names, state,
// ports, compose project and compose working folder. Lines it cannot read stay as they were.
std::string CompactDockerStatus(std::string_view output);

// The compose project and working folder among docker's comma-joined labels text.
std::pair<std::string, std::string> composeLabels(std::string_view labels);

// After trimming: not empty, only ASCII letters, digits, "-", ".", "/" and "_".
bool looksLikeLabelKey(std::string_view text);

}  // namespace vl::actions
