// The diagnostics bundle as start-up offers it: the -diagnose command and the tray's item.
#pragma once

#include <string>

#include "base/error.h"
#include "diagnostics/diagnostics.h"

namespace vl::main {

// The facts of this run: version, data directory (the working directory), the listen address
// and the server log's path.
diagnostics::Facts diagnosticsInfo(const std::string& listen_addr);

// Saves a bundle in the default folder and says where (or why not) in the log; gives its path.
Result<std::string> saveDiagnostics(const std::string& listen_addr);
// The tray item: saves, then shows the folder that holds the bundle.
void saveDiagnosticsFromTray(const std::string& listen_addr);
// -diagnose: saves and prints the path (or the error); gives the exit status.
int runDiagnose(const std::string& listen_addr);

}  // namespace vl::main
