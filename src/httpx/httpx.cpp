/*
 * Answers requests in JSON and turns request bodies into JSON values. The reply helpers funnel
 * into `EncodeJSONValue`, which sends the status and so has to run after the headers are set. On
 * the reading side, `readValue` yields a value or an error plus an `empty` flag; `DecodeBodyValue`
 * passes both to `tolerated`, then either goes on with null or lets `BodyFailed` write the answer.
 */
#include "httpx/httpx.h"

#include "base/strings.h"

namespace vl::httpx {

void EncodeJSONValue(ResponseWriter& w, int status, const json::Value& v) {
  w.WriteHeader(status);
  std::string body = json::Write(v);
  body.push_back('\n');
  (void)w.Write(body);
}

void WriteJSONValue(ResponseWriter& w, int status, const json::Value& v) {
  auto& h = w.Header();
  h.Set("Content-Type", "application/json; charset=utf-8");
  h.Set("Cache-Control", "no-store");
  EncodeJSONValue(w, status, v);
}

void WriteJSONValueAs(ResponseWriter& w, std::string_view content_type, int status,
                      const json::Value& v) {
  w.Header().Set("Content-Type", content_type);
  EncodeJSONValue(w, status, v);
}

void Error(ResponseWriter& w, int status, std::string_view message) {
  json::Object o;
  o["error"] = message;
  WriteJSONValue(w, status, json::Value(std::move(o)));
}

void MethodNotAllowed(ResponseWriter& w, const Request& r,
                      std::span<const std::string_view> allowed) {
  std::string allow;
  for (auto m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow.append(m);
  }
  // Set before `Errorf`, which sends the status; the helpers below it set other headers and leave
  // this one in place.
  w.Header().Set("Allow", allow);
  Errorf(w, 405, "method %s not allowed", r.method);
}

bool AllowMethods(ResponseWriter& w, const Request& r, std::span<const std::string_view> allowed) {
  for (auto m : allowed) {
    if (r.method == m) return true;
  }
  MethodNotAllowed(w, r, allowed);
  return false;
}

namespace {

// An empty view counts as blank too, since the search finds nothing.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// ReadJSONValue; `empty` tells a body that read whole but held no JSON value.
Result<json::Value> readValue(Request& r, size_t limit, BodyRead read, bool& empty) {
  if (read == BodyRead::kWhole || read == BodyRead::kOnlyValue) {
    // The limit is checked ahead of the content: 20 spaces under a limit of 12 fail here with
    // `empty` still false, so they are not taken for an empty body.
    auto body = r.ReadAll(limit);
    if (!body) return Fail(body.error());
    // Set before parsing, because the caller needs the flag exactly when the parse fails.
    empty = blank(*body);
    if (read == BodyRead::kOnlyValue) return json::Parse(*body);
    auto parsed = json::ParseFirst(*body);
    if (!parsed) return Fail(parsed.error());
    return std::move(parsed->value);
  }
  size_t left = limit;
  bool seen_text = false;
  bool read_failed = false;
  auto v = json::ParseStream([&](char* buf, size_t n) -> Result<size_t> {
    // Running out of `left` looks like the end of the body, not an error. With a limit of 12,
    // `{"count":12345}` is cut after `{"count":123`, and the parser reports an unexpected EOF.
    if (left == 0) return size_t{0};
    // Asking for at most `left` bytes leaves what lies past the limit unread in the request.
    auto got = r.Read(buf, std::min(n, left));
    if (!got) {
      read_failed = true;
      return Fail(got.error());
    }
    left -= *got;
    seen_text = seen_text || !blank({buf, *got});
    return *got;
  });
  // A read that failed before any text arrived is kept apart from an empty body, so `kEmptyBody`
  // does not excuse it.
  empty = !seen_text && !read_failed;
  if (!v) return Fail(v.error());
  if (read == BodyRead::kFirstObject && !v->is_object()) {
    return Fail("the body is not a JSON object");
  }
  return std::move(*v);
}

bool tolerated(Tolerate t, const vl::Error& fault, bool empty) {
  switch (t) {
    case Tolerate::kNothing:
      return false;
    case Tolerate::kEmptyBody:
      return empty;
    case Tolerate::kBadJSON:
      return !fault.Is(http::ErrBodyTooLarge());
    case Tolerate::kAnything:
      return true;
  }
  // Reached only by a value outside the enumerators, which tolerates nothing.
  return false;
}

}  // namespace

Result<json::Value> ReadJSONValue(Request& r, size_t limit, BodyRead read) {
  bool empty = false;
  return readValue(r, limit, read, empty);
}

void BodyFailed(ResponseWriter& w, BodyError invalid, const vl::Error& reason) {
  std::string message(invalid.text);
  if (invalid.with_reason) {
    message = invalid.text.empty() ? reason.message() : Sprintf("%s: %v", invalid.text, reason);
  }
  // Returns here so that just one answer is written.
  if (invalid.plain) return http::PlainError(w, message, invalid.status);
  Error(w, invalid.status, message);
}

std::optional<json::Value> DecodeBodyValue(ResponseWriter& w, Request& r, size_t limit,
                                           BodyError invalid, BodyRead read) {
  bool empty = false;
  auto v = readValue(r, limit, read, empty);
  if (v) return std::move(*v);
  // Null tells the caller to go on with nothing written to `w`, as for a body that says `null`;
  // nullopt means the answer has already been sent.
  if (tolerated(invalid.tolerate, v.error(), empty)) return json::Value(nullptr);
  BodyFailed(w, invalid, v.error());
  return std::nullopt;
}

}  // namespace vl::httpx
