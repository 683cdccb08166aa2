// How a start-up that cannot go on explains itself.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace vl::main {

// Logs the summary, the detail and "To fix it: <fix>", then ends the process with status 1.
// This platform shows no message box: the lines reach standard error and the server log.
[[noreturn]] void startupFailed(const std::string& summary, const std::string& detail,
                                const std::string& fix);
// (detail, fix) for a listen error; both empty when it is not explained.
std::pair<std::string, std::string> listenFailure(const std::string& addr, const Error& err);
// The first free port after the wanted one (up to 200 further), as an address.
std::string freeAddrNear(const std::string& addr);
// Logs "PANIC: <what>" for an unexpected fault on the start-up thread.
void reportStartupPanic(const std::string& what);
// The absolute folder of the server log ("logs" when no log is open).
std::string logsFolder();
std::string absPath(const std::string& path);

}  // namespace vl::main
