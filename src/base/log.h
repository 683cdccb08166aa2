// The one process-wide text log. Every line goes out as "2006/01/02 15:04:05 message" through
// the current sink (standard error until start-up points it at the server log).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace vl::log {

// Receives one whole line, final line break included. Called under the logger's lock, so a
// sink needs no lock of its own for ordering.
using Sink = std::function<void(std::string_view line)>;

// Replaces the sink; an empty function restores standard error.
void SetSink(Sink sink);
void Print(std::string_view message);

template <class... Args>
void Printf(std::string_view format, const Args&... args) {
  Print(Sprintf(format, args...));
}

// Logs the message and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message);
template <class... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  Fatal(Sprintf(format, args...));
}

// Writes to standard error directly (no prefix); for sinks that copy to the console.
void WriteStderr(std::string_view text);

}  // namespace vl::log
