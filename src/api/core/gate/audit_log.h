// Audit entries written from a request.
#pragma once

#include <string>
#include <string_view>

#include "audit/entry.h"
#include "base/http/request.h"

namespace vl::api::core {

// Completes the entry from the request (the workspace slug, the client address, "mobile: " and
// the phone's name as Via for a phone) and writes it.
void AuditLog(const http::Request& r, audit::Entry e);

// A handler's entry: the caller as RequestUser names it, and the parts (an empty part stays
// empty).
void AuditRequest(const http::Request& r, std::string_view action, std::string target,
                  std::string detail, std::string result);

// The entry of a sign-in or account route from its parts (an empty part stays empty).
void AuditAccount(const http::Request& r, std::string user, std::string role,
                  std::string_view action, std::string target, std::string detail,
                  std::string result);

// The gate's refusal entry: action "request.denied", result "denied", target the URL path.
void AuditDenied(const http::Request& r, std::string_view user, std::string_view role,
                 std::string_view detail);

// The text cut to `n` bytes and followed by "…[truncated]" when it is longer.
std::string truncateDetail(std::string_view text, size_t n);

}  // namespace vl::api::core
