// JSON replies and request checks shared by every API handler.
//
// Call order inside a handler: AllowMethods (return on false), DecodeBody (return on false),
// the work, then one WriteJSON or Error. Nothing may be written before the helper that
// answers, since the helpers set headers before the status.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"

namespace vl::httpx {

using http::Request;
using http::ResponseWriter;

// Sets "application/json; charset=utf-8" and "no-store", writes the status, then the value as
// compact JSON and a line break. Write failures are ignored (the status is already out).
void WriteJSONValue(ResponseWriter& w, int status, const json::Value& v);

template <class T>
void WriteJSON(ResponseWriter& w, int status, const T& v) {
  WriteJSONValue(w, status, json::ToValue(v));
}

// The JSON answer of a route whose headers are fixed otherwise than WriteJSON's: `content_type`
// alone (no Cache-Control), the status, then the value as compact JSON and a line break.
void WriteJSONValueAs(ResponseWriter& w, std::string_view content_type, int status,
                      const json::Value& v);

template <class T>
void WriteJSONAs(ResponseWriter& w, std::string_view content_type, int status, const T& v) {
  WriteJSONValueAs(w, content_type, status, json::ToValue(v));
}

// What a JSON encoder writes: the status, then the value as compact JSON and a line break, with
// only the headers the caller set (no content type of its own).
void EncodeJSONValue(ResponseWriter& w, int status, const json::Value& v);

// {"error": message}
void Error(ResponseWriter& w, int status, std::string_view message);

template <class... Args>
void Errorf(ResponseWriter& w, int status, std::string_view format, const Args&... args) {
  Error(w, status, Sprintf(format, args...));
}

// Allow: the methods joined by ", ", then 405 "method X not allowed".
void MethodNotAllowed(ResponseWriter& w, const Request& r,
                      std::span<const std::string_view> allowed);
inline void MethodNotAllowed(ResponseWriter& w, const Request& r,
                             std::initializer_list<std::string_view> allowed) {
  MethodNotAllowed(w, r, std::span(allowed.begin(), allowed.size()));
}

// True when the method is one of `allowed` (exact, case matters); otherwise answers 405.
bool AllowMethods(ResponseWriter& w, const Request& r, std::span<const std::string_view> allowed);
inline bool AllowMethods(ResponseWriter& w, const Request& r,
                         std::initializer_list<std::string_view> allowed) {
  return AllowMethods(w, r, std::span(allowed.begin(), allowed.size()));
}

// Reads the whole body, at most `limit` bytes, and parses its first JSON value (text after it is
// not looked at). The body is read to its end before this returns, so a handler may take a lock
// afterwards without holding it while a client sends slowly. The error says what was wrong: the
// body's reader ("http: request body too large", a read that failed or stopped) or the JSON
// text.
Result<json::Value> ReadJSONValue(Request& r, size_t limit);

// ReadJSONValue decoded into `dest`: members the value lacks, and a null body, keep what `dest`
// holds; the error names the first member of the wrong type.
template <class T>
Result<void> ReadJSONBody(Request& r, T& dest, size_t limit) {
  auto v = ReadJSONValue(r, limit);
  if (!v) return Fail(v.error());
  return json::FromValue(*v, dest);
}

// How a route answers a body it cannot read: 400 {"error": text}, or, `with_reason`,
// {"error": "text: <reason>"} with the reader's or the decoder's error text.
struct BodyError {
  constexpr BodyError(std::string_view t, bool reason = false) : text(t), with_reason(reason) {}
  constexpr BodyError(const char* t, bool reason = false) : text(t), with_reason(reason) {}
  std::string_view text;
  bool with_reason = false;
};

// The usual answers: "invalid request body", and "invalid JSON body: <reason>".
inline constexpr BodyError kInvalidRequestBody{"invalid request body"};
inline constexpr BodyError kInvalidJSONBody{"invalid JSON body", true};

// Answers 400 as `invalid` words it, the reason being `reason`.
void BodyFailed(ResponseWriter& w, BodyError invalid, const vl::Error& reason);

// The one request-body reader: ReadJSONValue (the whole body, at most `limit` bytes, its first
// JSON value); on failure answers 400 as `invalid` words it and returns nullopt.
std::optional<json::Value> DecodeBodyValue(ResponseWriter& w, Request& r, size_t limit,
                                           BodyError invalid);

// DecodeBodyValue decoded into `dest` as ReadJSONBody does (absent members and a null body
// keep what `dest` holds, unknown members are ignored); a member of the wrong type is answered
// as a body that does not read. True when `dest` holds the body.
template <class T>
bool DecodeBody(ResponseWriter& w, Request& r, T& dest, size_t limit,
                BodyError invalid = kInvalidRequestBody) {
  auto v = DecodeBodyValue(w, r, limit, invalid);
  if (!v) return false;
  if (auto d = json::FromValue(*v, dest); !d) {
    BodyFailed(w, invalid, d.error());
    return false;
  }
  return true;
}

}  // namespace vl::httpx
