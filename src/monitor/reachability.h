// The reachability assessment: failures of one cycle that only show the panel's own route to be
// broken (a gate down, a VPN-only target unreachable, a whole route group or every network
// target silent) are marked suspect before they are recorded.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "monitor/config.h"
#include "monitor/store.h"

namespace vl::monitor {

struct Reachability {
  std::map<std::string, std::string> reasons;  // target name -> why it was marked
  std::vector<std::string> routes;             // labels of the blamed routes, sorted
};

// Marks results in place (same order and number as `targets`).
Reachability assessReachability(const std::vector<Target>& targets, std::vector<Result>& results,
                                const Config& cfg);

// The route a target is reached by ("env:ID", "db:NAME", "net:a.b.c.0/24", "net:V6",
// "host:PARENT"); nothing for loopback and hostless targets.
std::optional<std::string> routeKey(const Target& t);
std::string routeLabel(const std::string& key);
// The lower-case host of a target's URL, without port and brackets; empty when none.
std::string targetHost(const std::string& url);
bool isLoopbackHost(const std::string& host);
std::string parentDomain(const std::string& name);

}  // namespace vl::monitor
