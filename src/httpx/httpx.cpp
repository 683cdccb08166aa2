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

Result<json::Value> ReadJSONValue(Request& r, size_t limit) {
  auto body = r.ReadAll(limit);
  if (!body) return Fail(body.error());
  auto parsed = json::ParseFirst(*body);
  if (!parsed) return Fail(parsed.error());
  return std::move(parsed->value);
}

void BodyFailed(ResponseWriter& w, BodyError invalid, const vl::Error& reason) {
  if (!invalid.with_reason) return Error(w, 400, invalid.text);
  Errorf(w, 400, "%s: %v", invalid.text, reason);
}

std::optional<json::Value> DecodeBodyValue(ResponseWriter& w, Request& r, size_t limit,
                                           BodyError invalid) {
  auto v = ReadJSONValue(r, limit);
  if (!v) {
    BodyFailed(w, invalid, v.error());
    return std::nullopt;
  }
  return std::move(*v);
}

}  // namespace vl::httpx
