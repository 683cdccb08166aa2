// The parts of the web terminal that its tests drive directly.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "actions/actions.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "wsterm/wsterm.h"

namespace vl::modules::terminal {

// One message from the browser: {"type":"data","data":...} or {"type":"resize",...}.
struct termClientMsg {
  std::string Type;
  std::string Data;
  int Cols = 0;
  int Rows = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("type", &termClientMsg::Type), Field("data", &termClientMsg::Data),
                           Field("cols", &termClientMsg::Cols),
                           Field("rows", &termClientMsg::Rows));
  }
};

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

// Starts a local program in a pseudo terminal (argument list, columns, rows). Set at start to
// the local pseudo terminal; tests may replace it while no terminal is open.
using LocalConsoleStarter = std::function<Result<std::unique_ptr<termBackend>>(
    const std::vector<std::string>& argv, int cols, int rows)>;
LocalConsoleStarter& startLocalConsole();

// How long a terminal may stay open (8 hours); tests shorten it while no terminal is open.
Duration& terminalMaxLife();

void handleTerminal(http::ResponseWriter& w, http::Request& r);

// Joins the socket and the back end until the shell's output ends, a send fails, the browser
// goes away, or terminalMaxLife has passed. Then it closes the back end, calls `ended` and
// closes the socket; it returns once its tasks have finished.
void pumpTerminal(wsterm::Conn& conn, termBackend& backend,
                  const std::function<void()>& ended = nullptr);

// The command run over SSH: empty for the login shell, the workload shell of a Kubernetes
// environment, else `docker exec -it <service> /bin/sh` (with sudo when the environment asks).
Result<std::string> remoteShellCommand(std::string_view service, const actions::Env& effective);

// The docker program of this machine: its path on the search path, else "docker".
std::string dockerCLI();
// The argument list of the shell in a local container: bash when it has one, else sh.
std::vector<std::string> localExecArgv(std::string_view docker, std::string_view service);

}  // namespace vl::modules::terminal
