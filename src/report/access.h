// The access review: who can reach the panel and how far (accounts and API tokens with their
// role, environments and narrowing), as JSON or CSV. The builders live with the routes; this is
// the result and its formats.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/timefmt.h"

namespace vl::report {

struct Grant {
  std::string Principal;
  std::string Kind;  // "user" or "token"
  std::string Role;
  std::vector<std::string> Envs;  // empty: every environment
  std::string Detail;
};
json::Value JsonEncode(const Grant& g);

struct AccessMatrix {
  std::string GeneratedAt;
  std::vector<Grant> Grants;
  std::vector<std::string> Incomplete;  // one note per source that could not be listed

  // Generated and incomplete lines, the header, then the grants sorted by kind and principal.
  std::string CSV() const;
};
json::Value JsonEncode(const AccessMatrix& m);

// "2026-03-01T14:05:09Z": UTC to the second.
std::string reviewStamp(Time t);

// The non-empty notes, "persona <p>", "lowered on <env> <role>, ..." joined by "; ".
std::string accessNarrowing(const std::string& persona,
                            const std::map<std::string, std::string>& env_roles,
                            const std::vector<std::string>& notes);
// "expires 2026-03-01; last used 2026-02-01", either part alone, or empty.
std::string tokenDetail(const std::optional<Time>& expires, const std::optional<Time>& last_used);

}  // namespace vl::report
