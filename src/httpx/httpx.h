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

// How much of the body a route reads.
enum class BodyRead {
  // The whole body, at most `limit` bytes (a longer one is an error), and its first JSON value
  // (text after it is not looked at).
  kWhole,
  // kWhole, and the value must be all the body holds (text after it other than white space does
  // not read).
  kOnlyValue,
  // The first JSON value within the first `limit` bytes; what follows the value is not read,
  // and a value the limit cuts off does not read.
  kFirstValue,
  // kFirstValue, and the value must be an object (null does not read either).
  kFirstObject,
};

// Reads the body as `read` says and parses it. The bytes are read before this returns, so a
// handler may take a lock afterwards without holding it while a client sends slowly. The error
// says what was wrong: the body's reader ("http: request body too large", a read that failed or
// stopped) or the JSON text ("EOF" for a body with no value in it).
Result<json::Value> ReadJSONValue(Request& r, size_t limit, BodyRead read = BodyRead::kWhole);

// The faults of a body that a route takes as an empty body instead of answering them. Each
// level takes in the ones before it.
enum class Tolerate {
  kNothing,
  kEmptyBody,  // a body with no JSON value in it (empty or white space)
  kBadJSON,    // anything but a body over the limit: malformed JSON, a member of the wrong
               // type, a read that failed
  kAnything,   // a body over the limit too: nothing is answered
};

// How a route answers a body it cannot read: 400 {"error": text}, or, `with_reason`,
// {"error": "text: <reason>"} with the reader's or the decoder's error text (the reason alone
// when `text` is empty). The modifiers give the other forms routes answer in.
struct BodyError {
  constexpr BodyError(std::string_view t, bool reason = false) : text(t), with_reason(reason) {}
  constexpr BodyError(const char* t, bool reason = false) : text(t), with_reason(reason) {}

  // The answer as plain text (the message and a line break, "text/plain; charset=utf-8").
  constexpr BodyError AsText() const {
    BodyError e = *this;
    e.plain = true;
    return e;
  }
  constexpr BodyError WithStatus(int s) const {
    BodyError e = *this;
    e.status = s;
    return e;
  }
  constexpr BodyError Tolerating(Tolerate t) const {
    BodyError e = *this;
    e.tolerate = t;
    return e;
  }
  // Where malformed JSON is tolerated: the members that decoded before a fault stay in `dest`
  // instead of `dest` being left as it was.
  constexpr BodyError KeepingWhatDecoded() const {
    BodyError e = *this;
    e.keep_decoded = true;
    return e;
  }

  std::string_view text;
  bool with_reason = false;
  bool plain = false;
  int status = 400;
  Tolerate tolerate = Tolerate::kNothing;
  bool keep_decoded = false;
};

// The usual answers: "invalid request body", and "invalid JSON body: <reason>".
inline constexpr BodyError kInvalidRequestBody{"invalid request body"};
inline constexpr BodyError kInvalidJSONBody{"invalid JSON body", true};

// Answers as `invalid` words it, the reason being `reason`.
void BodyFailed(ResponseWriter& w, BodyError invalid, const vl::Error& reason);

// The one request-body reader: ReadJSONValue as `read` says; a fault `invalid` tolerates reads
// as null, any other is answered as `invalid` words it and gives nullopt.
std::optional<json::Value> DecodeBodyValue(ResponseWriter& w, Request& r, size_t limit,
                                           BodyError invalid, BodyRead read = BodyRead::kWhole);

// DecodeBodyValue decoded into `dest`: members the value lacks, and a null body, keep what
// `dest` holds, unknown members are ignored; a member of the wrong type is answered as a body
// that does not read, or, where `invalid` tolerates malformed JSON, leaves `dest` as it was
// before the call (or with what decoded, KeepingWhatDecoded). True when the handler goes on with
// `dest`.
template <class T>
bool DecodeBody(ResponseWriter& w, Request& r, T& dest, size_t limit,
                BodyError invalid = kInvalidRequestBody, BodyRead read = BodyRead::kWhole) {
  auto v = DecodeBodyValue(w, r, limit, invalid, read);
  if (!v) return false;
  if (invalid.tolerate >= Tolerate::kBadJSON) {
    if (invalid.keep_decoded) {
      (void)json::FromValue(*v, dest);
      return true;
    }
    T got = dest;
    if (json::FromValue(*v, got)) dest = std::move(got);
    return true;
  }
  if (auto d = json::FromValue(*v, dest); !d) {
    BodyFailed(w, invalid, d.error());
    return false;
  }
  return true;
}

}  // namespace vl::httpx
