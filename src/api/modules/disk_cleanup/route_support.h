// What every disk tool route does first and last: the gate, the body read as a request, and the
// audit line of a done action.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/core/gate/reply.h"
#include "auth/role.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "httpx/httpx.h"

namespace vl::modules::disk_cleanup {

// The gate of every disk tool route: the role, then a token's scope, which must take in this
// machine, the feature "hostclean", the route's methods and the desktop gate (403 with its
// reason, audited).
http::Handler hostGuarded(auth::Role min, std::vector<std::string_view> methods, http::Handler h);

// An empty body is an empty request; anything else must read as one (400 otherwise).
template <class T>
bool decodeRequest(http::ResponseWriter& w, http::Request& r, T& req, size_t limit) {
  constexpr auto kUnreadable =
      httpx::BodyError("could not read the request", true).Tolerating(httpx::Tolerate::kEmptyBody);
  return httpx::DecodeBody(w, r, req, limit, kUnreadable);
}

// The audit line of an action that was carried out.
void auditDone(const http::Request& r, std::string action, std::string target, std::string detail);

}  // namespace vl::modules::disk_cleanup
