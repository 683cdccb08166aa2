// The live command-line turns and the MCP routes their bridge calls: a per-turn token, valid on
// the panel's own machine while the turn lasts, lists the turn's tools and runs them through the
// turn's own executor.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "assistant/records.h"
#include "base/clock.h"
#include "base/http/mux.h"

namespace vl::modules::assistant {

struct mcpTurn {
  vl::assistant::ToolExec exec;
  std::vector<vl::assistant::Tool> tools;
  Time expires{};
};

// The registry of live turns. Thread-safe.
class MCPTurns {
 public:
  // `clock` must outlive the registry.
  explicit MCPTurns(const Clock& clock = SystemClock()) : clock_(clock) {}
  // A fresh token for the turn, and the function that ends it; the executor must stay usable
  // until that function has run.
  std::pair<std::string, std::function<void()>> beginMCPTurn(vl::assistant::ToolExec exec,
                                                             std::vector<vl::assistant::Tool> tools,
                                                             Duration lifetime);
  // Registers POST /api/assistant/mcp/tools and /api/assistant/mcp/call; this object must
  // outlive the routes.
  void Register(http::ServeMux& mux);

 private:
  std::optional<mcpTurn> mcpTurnFrom(http::ResponseWriter& w, http::Request& r);
  const Clock& clock_;
  std::mutex mu_;
  std::map<std::string, mcpTurn> turns_;
};

// Whether the host part of "host:port" (or the whole text) is a loopback IP address.
bool isLoopbackAddr(std::string_view remote);
// The running executable with links resolved; empty when it cannot be found.
std::string assistantBridgeCommand();

}  // namespace vl::modules::assistant
