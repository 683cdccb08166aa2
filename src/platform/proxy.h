// Which proxy an outgoing request goes through.
//
// On this platform the proxy settings are the conventional environment variables
// (HTTPS_PROXY, HTTP_PROXY, NO_PROXY, also in lower case); there is no system-wide setting to
// look up besides them. Loopback destinations never go through a proxy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vl::platform {

// The proxy variables, each the upper-case name's value or, when that is empty, the
// lower-case one's.
struct ProxyEnv {
  std::string https_proxy;
  std::string http_proxy;
  std::string no_proxy;
};
ProxyEnv ProxyEnvFromProcess();

// The proxy URL for a request URL under the conventional rules: HTTPS_PROXY for https,
// HTTP_PROXY for http, nothing for other schemes; localhost and loopback addresses, and hosts
// NO_PROXY names ("*", IP addresses, CIDR ranges, domains with their sub-domains, ".domain"
// for sub-domains only, each optionally with a port), go direct. A proxy value without a
// scheme is taken as http. nullopt means a direct connection.
std::optional<std::string> ProxyFromEnv(const ProxyEnv& env, std::string_view url);

// The per-request proxy hook of the panel's HTTP clients: ProxyFromEnv over the process
// environment as it was at the first call. The error is always empty.
Result<std::optional<std::string>> SystemProxy(std::string_view url);

// One line saying where proxy settings come from, for the diagnostics bundle.
std::string DescribeProxy();

}  // namespace vl::platform
