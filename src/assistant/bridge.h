// The mcp-bridge mode: the assistant program starts this executable and speaks the Model
// Context Protocol (JSON-RPC 2.0, one message per line) on its standard input and output; the
// bridge lists and calls the turn's tools through the panel's MCP routes over loopback.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json/json.h"

namespace vl::assistant {

inline constexpr size_t kMaxBridgeLine = 16 << 20;
inline constexpr std::string_view kMCPProtocol = "2024-11-05";

struct bridgeTool {
  std::string Name;
  std::string Description;
  json::Value Schema;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("name", &bridgeTool::Name),
                           Field("description", &bridgeTool::Description),
                           Field("schema", &bridgeTool::Schema));
  }
};

struct bridgeCallResult {
  std::string Output;
  bool IsError = false;
};

// What the bridge needs of the panel; the HTTP client in production, a stub in tests.
class PanelClient {
 public:
  virtual ~PanelClient() = default;
  virtual Result<std::vector<bridgeTool>> FetchTools() = 0;
  virtual Result<bridgeCallResult> Call(const std::string& name, const json::Value& args) = 0;
};

// "service.restart" -> "service_restart".
std::string MCPToolName(std::string_view name);
// The request time-out: whole seconds of the trimmed text, 90 when absent, not a number or
// below 1.
Duration bridgeTimeout(std::string_view text);
// "localhost" in any case, or a loopback IP address (brackets and port allowed).
bool isLoopbackHost(std::string_view host);

// The client of the panel's MCP routes at `url` presenting `token`.
std::unique_ptr<PanelClient> bridgeClient(std::string url, std::string token, Duration timeout);

// One bridge session over a client. Not thread-safe: one line at a time.
class Bridge {
 public:
  explicit Bridge(PanelClient& panel) : panel_(panel) {}
  // The reply line (with its line feed) to one input line, or none.
  std::optional<std::string> HandleLine(std::string_view line);

 private:
  Result<std::vector<bridgeTool>> tools();
  PanelClient& panel_;
  std::vector<bridgeTool> tools_;
  std::optional<Error> fetch_error_;
};

// Serves `in` until it ends (no error) or cannot be read (the error; a line over 16 MiB too).
Result<void> ServeMCPBridge(std::istream& in, std::ostream& out, PanelClient& panel);
Result<void> ServeMCPBridgeFd(int fd, std::ostream& out, PanelClient& panel);
// Reads VL_MCP_URL, VL_MCP_TOKEN and VL_MCP_TIMEOUT and serves the input (standard input in
// the process's mcp-bridge mode) until it ends.
Result<void> RunMCPBridge(int in_fd, std::ostream& out);

}  // namespace vl::assistant
