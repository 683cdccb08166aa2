// The fixed tool catalogue: route tools bound to read routes of the panel, one tool per row of
// the service action table, their argument schemas, the request each call becomes, and the
// choice of tools one caller may be offered.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/records.h"

namespace vl::assistant {

// The HTTP request a tool call becomes; path may carry "?" and an encoded query.
struct ToolRequest {
  std::string Method;
  std::string Path;
  std::string Body;
};
using RequestBuilder = std::function<Result<ToolRequest>(const json::Value& args)>;

// One route tool's row.
struct Endpoint {
  std::string Name;
  bool Mutating = false;
  RequestBuilder Build;
};

// What ForAccess knows of the caller.
struct Access {
  auth::Role Role = auth::Role::kNone;
  std::function<bool(std::string_view feature)> HasFeature;  // may be empty
  bool FileTools = false;
  bool ShellTools = false;
};

// Every tool: the 24 route tools in their order, then the 14 action tools in table order.
std::vector<Tool> Catalog();
// The tools offered to the caller, sorted by name.
std::vector<Tool> ForAccess(const Access& a);
bool Proposable(std::string_view name);
std::vector<std::string> Names(const std::vector<Tool>& tools);
bool CanMutate(const std::vector<Tool>& tools);
// The route tool of that name (action tools are not found here).
std::optional<Endpoint> EndpointByName(std::string_view name);

// The request of a call the assistant may run itself; fails with a message for the model.
Result<ToolRequest> assistantToolRequest(std::string_view name, const json::Value& args);

// Argument readers. A JSON number gives its integer part; a text the decimal integer it holds
// after trimming; anything else none.
std::optional<int64_t> intArg(const json::Value* v);
inline std::optional<int64_t> assistantInt(const json::Value* v) { return intArg(v); }
// A list's non-blank texts, a non-blank text as a list of one, else an empty list.
std::vector<std::string> assistantStrings(const json::Value* v);
// A threshold as plain decimal text, from a JSON number or a text holding one.
std::optional<std::string> threshold(const json::Value* v);
// The path with "?" and the encoded values (keys sorted) when there is any value.
std::string withQuery(std::string_view path,
                      const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace vl::assistant
