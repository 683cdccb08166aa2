#include "api/core/config/target_env.h"

#include <cstring>

#include "base/json/json.h"
#include "base/strings.h"

namespace vl::api::core {
namespace {

constexpr std::string_view kEnvParams[] = {"envId", "env", "environmentId", "environment"};
constexpr std::string_view kChunkPath = "/api/files/upload/chunk";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Collects environment ids; a second value that differs makes the result undeterminable.
struct Collector {
  std::string id;
  bool conflict = false;
  void Add(std::string_view raw) {
    std::string_view v = TrimSpace(raw);
    if (v.empty()) return;
    if (id.empty()) {
      id = std::string(v);
    } else if (id != v) {
      conflict = true;
    }
  }
};

// A body that yields bytes already read and then the rest of the incoming body.
class PrefixBody : public http::Body {
 public:
  PrefixBody(std::string prefix, std::unique_ptr<http::Body> rest)
      : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ < prefix_.size()) {
      size_t k = std::min(n, prefix_.size() - pos_);
      std::memcpy(buf, prefix_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    if (!rest_) return size_t{0};
    return rest_->Read(buf, n);
  }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  std::unique_ptr<http::Body> rest_;
};

struct ReadOutcome {
  std::string data;
  bool failed = false;
};

ReadOutcome ReadUpTo(http::Request& r, size_t limit) {
  ReadOutcome out;
  char buf[16384];
  while (out.data.size() < limit) {
    auto n = r.Read(buf, std::min(sizeof buf, limit - out.data.size()));
    if (!n) {
      out.failed = true;
      break;
    }
    if (*n == 0) break;
    out.data.append(buf, *n);
  }
  return out;
}

// Puts `prefix` back in front of whatever the body has not delivered yet.
void Unread(http::Request& r, std::string prefix, bool body_ended) {
  if (body_ended) {
    r.SetBody(http::StringBody(std::move(prefix)));
    return;
  }
  r.SetBody(std::make_unique<PrefixBody>(std::move(prefix), r.TakeBody()));
}

struct FixedTarget {
  std::string id;
};

struct Peek {
  bool object = false;
  bool readable = true;
};

Peek peekJSONObject(http::Request& r) {
  ReadOutcome got = ReadUpTo(r, kTargetEnvBodyLimit + 1);
  bool ended = got.failed || got.data.size() <= kTargetEnvBodyLimit;
  std::string data = got.data;
  Unread(r, std::move(got.data), ended);
  if (got.failed) return {false, false};
  for (char c : data) {
    if (!IsBlank(c)) return {c == '{', true};
  }
  return {false, data.size() < kTargetEnvBodyLimit + 1};
}

TargetEnvResult envFromJSON(std::string_view bytes) {
  auto parsed = json::ParseFirst(bytes);
  if (!parsed) return {"", false};
  if (!parsed->value.is_object()) return {"", true};
  Collector c;
  for (const auto& kv : parsed->value.get_object()) {
    bool named = false;
    for (auto p : kEnvParams) named = named || EqualFold(kv.key(), p);
    if (!named || !kv.value().is_string()) continue;
    c.Add(std::string_view(kv.value().get_string()));
  }
  if (c.conflict) return {"", false};
  return {c.id, true};
}

TargetEnvResult envFromBody(http::Request& r) {
  std::string ct = r.header.Get("Content-Type");
  if (ct.starts_with("multipart/form-data")) return {"", true};
  if (!ct.starts_with("application/json")) {
    Peek p = peekJSONObject(r);
    if (!p.readable) return {"", false};
    if (!p.object) return {"", true};
  }
  if (r.content_length > static_cast<int64_t>(kTargetEnvBodyLimit)) return {"", false};
  ReadOutcome got = ReadUpTo(r, kTargetEnvBodyLimit + 1);
  if (got.failed) return {"", false};
  if (got.data.size() > kTargetEnvBodyLimit) return {"", false};
  std::string data = got.data;
  r.SetBody(http::StringBody(std::move(got.data)));
  bool blank = true;
  for (char c : data) blank = blank && IsBlank(c);
  if (blank) return {"", true};
  return envFromJSON(data);
}

}  // namespace

TargetEnvResult TargetEnv(http::Request& r) {
  if (auto fixed = r.GetValue<FixedTarget>()) return {fixed->id, true};
  Collector query;
  const auto& q = r.Query();
  for (auto name : kEnvParams) {
    const auto* values = q.All(name);
    if (values != nullptr && !values->empty()) query.Add(values->front());
  }
  if (query.conflict) return {"", false};
  bool has_body = r.body() != nullptr && r.content_length != 0;
  if (has_body && r.method != "GET" && r.method != "HEAD" && r.path != kChunkPath) {
    TargetEnvResult body = envFromBody(r);
    if (!body.determinable) return body;
    if (query.id.empty()) return body;
    if (!body.id.empty() && body.id != query.id) return {"", false};
  }
  return {query.id, true};
}

void FixTargetEnv(http::Request& r, std::string env_id) {
  r.SetValue(std::make_shared<FixedTarget>(FixedTarget{std::move(env_id)}));
}

SessionEnvRole sessionEnvRole(http::Request& r, const auth::Session* s) {
  if (s == nullptr) return {auth::Role::kNone, true};
  if (s->EnvRoles.empty()) return {s->Role, true};
  TargetEnvResult t = TargetEnv(r);
  if (!t.determinable) return {auth::Role::kNone, false};
  if (t.id.empty()) return {s->Role, true};
  return {s->RoleFor(t.id), true};
}

SessionEnvRole tokenEnvRole(http::Request& r, const auth::Token* t) {
  if (t == nullptr) return {auth::Role::kNone, true};
  auth::Role own = auth::ParseRole(t->Role).value_or(auth::Role::kNone);
  if (t->EnvRoles.empty()) return {own, true};
  TargetEnvResult target = TargetEnv(r);
  if (!target.determinable) return {auth::Role::kNone, false};
  return {t->RoleFor(target.id), true};
}

}  // namespace vl::api::core
