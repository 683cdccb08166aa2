// The audit log of a panel the whole-program tests started, read back as entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/json/json.h"
#include "base/strings.h"

namespace vl::testing {

// The entries of `data`/logs/audit.log whose action is `action`, oldest first, as far as the
// panel has written them.
inline std::vector<json::Value> AuditEntries(const std::string& data, std::string_view action) {
  std::vector<json::Value> out;
  auto text = ReadFile(data + "/logs/audit.log");
  if (!text) return out;
  for (const auto& line : Split(*text, "\n")) {
    auto v = json::Parse(line);
    if (v && json::GetString(*v, "action") == action) out.push_back(*v);
  }
  return out;
}

}  // namespace vl::testing
