// The -stop command: closes the panel that runs from this data directory, waits for it to
// exit, then exits (an installer runs it before replacing the program's files).
#pragma once

#include <string>

namespace vl::main {

// The data directory start-up would choose for this process, worked out from the working
// directory and VL_DATA_DIR as they were when the process started.
std::string stopDataDir();

// Stops the other copy and reports; gives the exit status (1 when a copy could not be ended).
int runStop();

}  // namespace vl::main
