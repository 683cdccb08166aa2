// The parts of the web terminal that its tests drive directly.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "actions/actions.h"
#include "api/modules/terminal/terminal.h"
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

// Starts a local program in the local pseudo terminal: what the route uses unless its deps
// give another starter.
Result<std::unique_ptr<termBackend>> startLocalPty(const std::vector<std::string>& argv, int cols,
                                                   int rows);

void handleTerminal(const Deps& deps, http::ResponseWriter& w, http::Request& r);

// Joins the socket and the back end until the shell's output ends, a send fails, the browser
// goes away, or `max_life` has passed. Then it closes the back end, calls `ended` and closes the
// socket; it returns once its tasks have finished.
void pumpTerminal(wsterm::Conn& conn, termBackend& backend, Duration max_life,
                  const std::function<void()>& ended = nullptr);

// The command run over SSH: empty for the login shell, the workload shell of a Kubernetes
// environment, else `docker exec -it <service> /bin/sh` (with sudo when the environment asks).
Result<std::string> remoteShellCommand(std::string_view service, const actions::Env& effective);

// The docker program of this machine: its path on the search path, else "docker".
std::string dockerCLI();
// The argument list of the shell in a local container: bash when it has one, else sh.
std::vector<std::string> localExecArgv(std::string_view docker, std::string_view service);

}  // namespace vl::modules::terminal
