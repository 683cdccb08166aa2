// The web terminal: /api/terminal upgrades to a WebSocket and joins it to an interactive shell,
// on an environment's host over SSH (its login shell, or `docker exec` / `kubectl exec` into a
// service there) or, for the panel's own machine, in one of its containers through a local
// pseudo terminal.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/http/mux.h"
#include "base/http/request.h"

namespace vl::modules::terminal {

// What a terminal is joined to. Read and Write are called from one task each; Close may come
// from any task, more than once, and makes a blocked Read or Write return.
class termBackend {
 public:
  virtual ~termBackend() = default;
  virtual Result<void> Close() = 0;
  // The shell's output; 0 at its end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Result<void> Resize(int cols, int rows) = 0;
  virtual Result<size_t> Write(std::string_view data) = 0;
};

// Starts a local program in a pseudo terminal (argument list, columns, rows).
using LocalConsoleStarter = std::function<Result<std::unique_ptr<termBackend>>(
    const std::vector<std::string>& argv, int cols, int rows)>;

// What the terminal route takes; tests give their own.
struct Deps {
  // Starts the container shell of the panel's own machine; empty: a local pseudo terminal.
  LocalConsoleStarter local_console;
  // How long a terminal may stay open.
  Duration max_life = std::chrono::hours(8);
};

// Registers /api/terminal for administrators with the persona feature "terminal".
void RegisterTerminalRoutes(http::ServeMux& mux, Deps deps = {});

// Whether the container shell of the panel's own machine may be opened for this request (its
// desktop switch VL_LOCALSHELL); the session answer reports it to the page.
bool LocalShellAvailable(const http::Request& r);

}  // namespace vl::modules::terminal
