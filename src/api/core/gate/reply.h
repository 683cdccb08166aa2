// The JSON reply helpers under the names the gate and the modules call.
#pragma once

#include <initializer_list>
#include <string_view>

#include "httpx/httpx.h"

namespace vl::api::core {

// The answer to a request body that is not JSON of the route's shape.
inline constexpr std::string_view kInvalidBody = "invalid request body";

// "application/json; charset=utf-8", "no-store", the status, the value and a line break.
template <class T>
void WriteJSON(http::ResponseWriter& w, int status, const T& v) {
  httpx::WriteJSON(w, status, v);
}

// The answers whose headers are fixed as "Content-Type: application/json" alone (no charset, no
// Cache-Control): the status, the value and a line break.
template <class T>
void WritePlainJSON(http::ResponseWriter& w, int status, const T& v) {
  httpx::WriteJSONAs(w, "application/json", status, v);
}

// The same with "application/json; charset=utf-8", still without Cache-Control.
template <class T>
void WriteJSONNoCacheHeader(http::ResponseWriter& w, int status, const T& v) {
  httpx::WriteJSONAs(w, "application/json; charset=utf-8", status, v);
}

// {"error": message}
inline void WriteJSONError(http::ResponseWriter& w, int status, std::string_view message) {
  httpx::Error(w, status, message);
}

// Allow: the methods joined by ", ", then 405 "method X not allowed".
inline void MethodNotAllowed(http::ResponseWriter& w, const http::Request& r,
                             std::initializer_list<std::string_view> allowed) {
  httpx::MethodNotAllowed(w, r, allowed);
}

// True when the method is one of `allowed` (exact); otherwise answers 405.
inline bool AllowMethods(http::ResponseWriter& w, const http::Request& r,
                         std::initializer_list<std::string_view> allowed) {
  return httpx::AllowMethods(w, r, allowed);
}

// "invalid request body: <reason>"
inline constexpr httpx::BodyError kInvalidBodyReason{kInvalidBody, true};

}  // namespace vl::api::core
