// The command-line transport: each model call runs an assistant program on the panel's machine
// once, with the system prompt in a file and the conversation on its standard input, and reads
// the result document it prints. Its tools, when any, reach the panel through the bridge that
// the program starts from mcp.json.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/records.h"
#include "base/duration.h"

namespace vl::assistant {

// What one program run needs besides the conversation.
struct CLISettings {
  std::string path = "claude";
  std::string model;
  Duration timeout = std::chrono::seconds(120);
  std::string bridge_cmd;  // the panel's own executable; empty offers no tools
  std::string turn_token;
  std::string turn_url;
};

std::shared_ptr<Transport> NewCLI(std::string path, std::string model, Duration timeout);
std::shared_ptr<Transport> NewCLIWithTools(CLISettings s);

// The pieces of a call, exposed for tests.
std::string renderCLIPrompt(const std::vector<Msg>& history);
Result<std::string> cliStreamInput(const std::vector<Msg>& history);
std::string cliStreamResult(std::string_view output);
std::string cliResultSummary(std::string_view output);
// "mcp__panel__" and the tool name with "." as "_", in the tools' order.
std::string mcpAllowedToolNames(const std::vector<Tool>& tools);
// The argument list after the program name. `mcp_config` is empty when no tools are offered.
std::vector<std::string> cliArgs(bool stream, const std::string& prompt_file,
                                 const std::string& mcp_config, const std::string& allowed,
                                 const std::string& model);
// Where a bare program name may be installed, in the order tried; `exe` appends ".exe" to a
// name without extension (the Windows form; this platform tries the bare name).
std::vector<std::string> cliCandidates(std::string_view name, std::string_view home, bool exe);
std::string resolveCLIPath(const std::string& configured);
// The panel's environment without what the program must not see: the variables of other
// assistant programs, and every panel secret (the bridge gets its own three from mcp.json).
std::vector<std::string> cliCleanEnv(const std::vector<std::string>& env);

// The reply read from the program's output (a result document or plain text).
Result<Reply> cliParseResult(std::string_view output);

}  // namespace vl::assistant
