// The handler chain in front of the route table, the start-up's own routes and the address
// helpers of start-up.
#pragma once

#include <string>
#include <string_view>

#include "base/http/mux.h"

namespace vl::main {

// "localhost" (any case) or a loopback IP; an empty host is not loopback.
bool isLoopbackAddr(std::string_view addr);
// The host:port a browser should use for a listen address.
std::string browserHost(std::string_view addr);
// Whether a panel answers GET <base>/api/ping with "app": "velmora" within 2 s.
bool pingRunningPanel(const std::string& base_url);

// Sets the security headers (and HSTS with TLS), then calls next.
http::Handler securityHeaders(bool tls, http::Handler next);

// "/" (the page fallback with the JSON 404 for unknown API paths), "/dbclient/" and
// "/api/ping".
void RegisterOwnRoutes(http::ServeMux& mux);

// The chain, outermost first: `metrics` (may be empty), compression, security headers,
// `guard` (may be empty), the route table.
http::Handler BuildChain(const http::ServeMux& mux, bool tls, const http::Middleware& metrics,
                         const http::Middleware& guard = nullptr);

}  // namespace vl::main
