// Who sent a request and from where: the client address behind trusted proxies, the
// same-origin check of state-changing requests, and the host check of a loopback panel.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/request.h"
#include "base/net.h"

namespace vl::api::core {

// Parses the trusted proxy list (addresses, CIDR blocks and the words loopback and private).
Result<std::vector<IPNet>> parseProxySpecs(const std::vector<std::string>& specs);
// Installs the list; set once during start-up, before requests are served.
void InitTrustedProxies(std::vector<IPNet> nets);
size_t TrustedProxyCount();

// The TCP peer, or, when the peer is a trusted proxy, the first untrusted hop of
// X-Forwarded-For (all its lines as one list) walked from the right (else X-Real-IP).
std::string ClientIP(const http::Request& r);
// Whether the TCP peer is one of the trusted proxies, whose forwarding headers are believed.
bool PeerIsTrustedProxy(const http::Request& r);
// A path the browser sent for the panel's own machine, as it is to be used there.
std::string ClientPath(std::string_view path);

// True when the request may change state for the browser that sent it: safe methods without a
// body, callers that send neither Origin nor Referer, and origins of the request's own host or
// of VL_TRUSTED_ORIGINS.
bool CheckOrigin(const http::Request& r);
// Whether the origin (a URL) belongs to the host (a Host header value).
bool originMatchesHost(std::string_view origin, std::string_view host);
// Host comparison with 127.0.0.1 and ::1 counted as localhost; ports must agree.
bool hostsEquivalent(std::string_view a, std::string_view b);

// The host check of a panel that listens on loopback: without users every request acts as the
// local admin, so a page whose own name merely resolves to 127.0.0.1 (DNS rebinding) must not
// be served. Requests then must name a loopback host, the -addr host or the host of a trusted
// origin. A panel on another address answers every host.
struct HostGuard {
  bool On = false;
  std::vector<std::string> Hosts;  // lower case, without port or brackets
};
// The check of a panel listening on `listen_addr`; start-up puts it in the security record.
HostGuard HostGuardFor(std::string_view listen_addr, bool loopback_bound,
                       const std::vector<std::string>& trusted_origins);
// The installed record's check (every host passes without a record).
bool HostAllowed(const http::Request& r);

}  // namespace vl::api::core
