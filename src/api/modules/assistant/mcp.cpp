/*
 * Lets a command-line turn reach the panel's tools over two local HTTP routes. beginMCPTurn files
 * the turn's executor and tools under a random token and returns a function that removes them.
 * Each request goes through mcpTurnFrom, which finds the turn by its token, and is then answered
 * from that turn's own tool list or executor. A mutex guards the map of turns and is released
 * before a tool runs.
 */
#include "api/modules/assistant/mcp.h"

#include <unistd.h>

#include <filesystem>

#include "api/core/gate/reply.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "assistant/literal.h"
#include "assistant/loop.h"
#include "base/log.h"
#include "base/net.h"
#include "base/random.h"
#include "base/strings.h"

namespace vl::modules::assistant {

namespace as = vl::assistant;
namespace core = vl::api::core;

namespace {

struct mcpCallRequest {
  std::string Name;
  json::Value Args;
};

}  // namespace

bool isLoopbackAddr(std::string_view remote) {
  std::string h(remote);
  if (h.starts_with('[')) {
    auto close = h.find(']');
    h = h.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else if (std::count(h.begin(), h.end(), ':') == 1) {
    h = h.substr(0, h.find(':'));
  }
  auto ip = IP::Parse(h);
  return ip && ip->IsLoopback();
}

std::string assistantBridgeCommand() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  auto resolved = std::filesystem::canonical(p, ec);
  return ec ? p.string() : resolved.string();
}

std::pair<std::string, std::function<void()>> MCPTurns::beginMCPTurn(as::ToolExec exec,
                                                                     std::vector<as::Tool> tools,
                                                                     Duration lifetime) {
  std::string token = RandomHex(32);
  {
    std::lock_guard lock(mu_);
    turns_[token] = mcpTurn{std::move(exec), std::move(tools), clock_.Now() + lifetime};
  }
  // Erasing by token does nothing if the turn has already expired and been removed. The function
  // holds a pointer to the registry, so it must not run after the registry is gone.
  return {token, [this, token] {
            std::lock_guard lock(mu_);
            turns_.erase(token);
          }};
}

// On none the refusal has already been written, so callers simply return. The checks run from
// method to caller to token.
std::optional<mcpTurn> MCPTurns::mcpTurnFrom(http::ResponseWriter& w, http::Request& r) {
  if (!core::AllowMethods(w, r, {"POST"})) return std::nullopt;
  // A proxy on this machine is a loopback peer too: the caller it forwards must be here as well.
  if (!isLoopbackAddr(r.remote_addr) || !core::CallerOnThisMachine(r)) {
    core::RefuseUnguarded(w, r, "the assistant bridge is reachable from this host only");
    return std::nullopt;
  }
  // Kept in a string of its own because the view below points into it.
  std::string header = r.header.Get("Authorization");
  std::string_view auth = header;
  if (auth.starts_with("Bearer ")) auth.remove_prefix(7);
  std::string token(TrimSpace(auth));
  if (token.empty()) {
    core::WriteJSONError(w, 401, "missing turn token");
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  auto it = turns_.find(token);
  if (it == turns_.end()) {
    core::WriteJSONError(w, 401, "unknown or finished turn");
    return std::nullopt;
  }
  // A turn is still valid at the exact moment it expires. Late ones are removed when their token
  // is next used, not by a timer.
  if (clock_.Now() > it->second.expires) {
    turns_.erase(it);
    core::WriteJSONError(w, 401, "this turn has expired");
    return std::nullopt;
  }
  // Returned as a copy, so a long tool call holds no lock and keeps its executor even if the turn
  // ends meanwhile.
  return it->second;
}

void MCPTurns::Register(http::ServeMux& mux) {
  mux.Handle("/api/assistant/mcp/tools", [this](http::ResponseWriter& w, http::Request& r) {
    auto turn = mcpTurnFrom(w, r);
    if (!turn) return;
    log::Printf("assistant: MCP bridge connected, offering %d tool(s)", turn->tools.size());
    json::Array tools;
    for (const auto& t : turn->tools) {
      tools.push_back(json::Object{
          {"name", t.Name},
          {"description", t.Description},
          {"schema", t.Schema.empty() ? json::Value(nullptr) : json::Value(t.Schema)}});
    }
    core::WriteJSON(w, 200, json::Value(json::Object{{"tools", std::move(tools)}}));
  });
  mux.Handle("/api/assistant/mcp/call", [this](http::ResponseWriter& w, http::Request& r) {
    auto turn = mcpTurnFrom(w, r);
    if (!turn) return;
    // The body is bounded although nothing else limits it: a runaway program must not fill
    // the panel's memory.
    auto body = r.ReadAll(16 << 20);
    // Numbers keep their literal text on the way to the tool, as the hosted model's do.
    auto doc = body ? as::ParseLiteral(*body) : Result<json::Value>(Fail(body.error()));
    if (!doc || !doc->is_object()) {
      core::WriteJSONError(w, 400, core::kInvalidBody);
      return;
    }
    mcpCallRequest req;
    for (const auto& kv : doc->get_object()) {
      // Keys match in any letter case, and a later match replaces an earlier one. A missing or
      // non-text name stays empty and goes on to the Allowed check.
      if (EqualFoldASCII(kv.key(), "name") && kv.value().is_string() &&
          !as::NumberLiteral(kv.value())) {
        req.Name = kv.value().get_string();
      }
      if (EqualFoldASCII(kv.key(), "args")) req.Args = kv.value();
    }
    // Tool failures travel as status 200 with isError set; the error statuses are kept for
    // requests that were not accepted as calls.
    auto answer = [&](std::string output, bool is_error) {
      core::WriteJSON(
          w, 200, json::Value(json::Object{{"output", std::move(output)}, {"isError", is_error}}));
    };
    if (!as::Allowed(turn->tools, req.Name)) {
      answer("No such tool is available to you.", true);
      return;
    }
    log::Printf("assistant: MCP tool call %s", req.Name);
    auto out = turn->exec(r.ctx, as::ToolCall{"mcp", req.Name, req.Args});
    if (!out) {
      answer(out.error().message(), true);
      return;
    }
    answer(out->Output, out->IsErr);
  });
}

}  // namespace vl::modules::assistant
