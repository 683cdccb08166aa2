// The parts of log streaming that its tests drive directly.
#pragma once

#include <string>
#include <string_view>

#include "actions/actions.h"
#include "base/duration.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "platform/host_commands.h"
#include "wsterm/wsterm.h"

namespace vl::modules::services {

void handleLogStream(const LogStreamDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleLogDownload(http::ResponseWriter& w, http::Request& r);

// Whether the follow command runs on this machine: the stored environment is this machine and
// a runtime is asked for or it is a Kubernetes environment.
bool canFollowLocally(std::string_view runtime, const actions::Env& env);
// `docker logs ...` (after an optional "sudo ") becomes `docker logs -f ...`; anything else is
// returned unchanged.
std::string insertFollowFlag(std::string_view command);
// The PowerShell script that finds and follows a service's log on a Windows host.
std::string windowsLogFollowScript(std::string_view service, int lines, const actions::Env& env);
// The download's file name: the service with every character but ASCII letters, digits, "-",
// "." and "_" replaced by "_", then ".log".
std::string logFileName(std::string_view service);

// Runs a prepared local command and sends its output until it ends, the browser goes away, or
// `max_life` has passed.
void streamLocalFollow(wsterm::Conn& conn, platform::Command cmd, Duration max_life);

// Delayed memory trims that have not finished yet (each last stream to close starts one).
int PendingMemoryTrims();

}  // namespace vl::modules::services
