#include "dbclient/adapter/rest.h"

#include <optional>
#include <utility>

#include "base/format.h"
#include "base/hash.h"
#include "base/http/client.h"
#include "base/http/curl_url.h"
#include "base/strings.h"
#include "dbclient/adapter/dsn.h"

namespace vl::dbclient::adapter {

namespace {

using namespace std::chrono_literals;

constexpr Duration kNoDeadline = std::chrono::hours(1);
// How much of an error answer is kept for its message.
constexpr size_t kErrorBodyCap = 4096;

class StatusCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "http status"; }
  std::string message(int status) const override { return "HTTP " + std::to_string(status); }
};

const StatusCategory& Statuses() {
  static const StatusCategory c;
  return c;
}

bool Is2xx(int status) { return status >= 200 && status < 300; }

Duration TimeoutFor(const QueryContext& ctx, const RestRequest& r) {
  std::optional<Duration> left = ctx.Remaining();
  if (!left) return r.timeout > Duration::zero() ? r.timeout : kNoDeadline;
  // An expired deadline still makes one short attempt; the context then reports its error.
  return *left > Duration::zero() ? *left : Duration(1ms);
}

}  // namespace

RestRequest JSONRequest(std::string method, std::string path, std::string json) {
  RestRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = std::move(json);
  r.content_type = "application/json";
  return r;
}

RestRequest FormRequest(std::string method, std::string path, const http::Values& form) {
  RestRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = form.Encode();
  r.content_type = "application/x-www-form-urlencoded";
  return r;
}

Result<RestClient> RestClient::New(std::string_view engine, std::string_view base_url) {
  auto u = http::curlurl::New();
  if (!u) return Fail("out of memory");
  std::string text(TrimSpace(base_url));
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return Fail(Sprintf("invalid %s URL %q", engine, RedactDSN(text)));
  }
  std::string scheme = ToLower(http::curlurl::Part(u.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    return Fail(Sprintf("unsupported protocol scheme %q", scheme));
  }
  RestClient c;
  c.engine_ = std::string(engine);
  std::string user = http::curlurl::Part(u.get(), CURLUPART_USER, CURLU_URLDECODE);
  std::string password = http::curlurl::Part(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  if (!user.empty() || !password.empty()) c.SetBasicAuth(user, password);
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
  // Requests name their own paths and queries below the base.
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  std::string out = http::curlurl::Part(u.get(), CURLUPART_URL);
  while (!out.empty() && out.back() == '/') out.pop_back();
  c.base_ = std::move(out);
  return c;
}

void RestClient::SetBasicAuth(std::string_view user, std::string_view password) {
  header_.Set("Authorization",
              "Basic " + Base64Encode(std::string(user) + ":" + std::string(password)));
}

std::string RestClient::TooLargeMessage() const {
  return Sprintf("the %s answer is larger than %d MiB", engine_, kRestMaxBody >> 20) +
         too_large_hint_;
}

Error RestClient::StatusError(int status, std::string_view body) const {
  std::string text;
  if (error_text_) text = error_text_(status, body);
  if (text.empty()) {
    std::string_view b = TrimSpace(body);
    text = Sprintf("%s answered HTTP %d", engine_, status);
    if (!b.empty()) text += ": " + CutAtCharacter(b, kErrorBodyCap);
  }
  return Error(std::move(text), std::error_code(status, Statuses()));
}

namespace {

http::ClientRequest Build(const std::string& base, const http::HeaderMap& common,
                          const QueryContext& ctx, const RestRequest& r, bool insecure,
                          const std::function<Result<void>(const std::string&)>& rule) {
  http::ClientRequest req;
  req.method = r.method;
  req.url = base + r.path;
  req.header = common;
  for (const auto& [k, vs] : r.header.entries()) {
    req.header.Del(k);
    for (const auto& v : vs) req.header.Add(k, v);
  }
  if (!r.content_type.empty()) req.header.Set("Content-Type", r.content_type);
  if (req.header.Get("Accept").empty()) req.header.Set("Accept", "application/json");
  req.body = r.body;
  req.ctx = ctx;
  req.timeout = TimeoutFor(ctx, r);
  req.max_body = kRestMaxBody;
  req.insecure_skip_verify = insecure;
  req.address_rule = rule;
  return req;
}

}  // namespace

Result<RestAnswer> RestClient::Call(const QueryContext& ctx, const RestRequest& r) const {
  if (auto err = ctx.Err()) return Fail(*err);
  http::ClientRequest req = Build(base_, header_, ctx, r, insecure_, address_rule_);
  auto resp = http::Do(req);
  if (!resp) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(resp.error());
  }
  if (resp->truncated) {
    if (!Is2xx(resp->status)) return Fail(StatusError(resp->status, resp->body));
    return Fail(TooLargeMessage());
  }
  if (!Is2xx(resp->status)) return Fail(StatusError(resp->status, resp->body));
  RestAnswer a;
  a.status = resp->status;
  a.header = std::move(resp->header);
  a.body = std::move(resp->body);
  return a;
}

Result<int> RestClient::Stream(const QueryContext& ctx, const RestRequest& r,
                               const std::function<bool(std::string_view)>& on_body) const {
  if (auto err = ctx.Err()) return Fail(*err);
  http::ClientRequest req = Build(base_, header_, ctx, r, insecure_, address_rule_);
  int status = 0;
  std::string error_body;
  size_t total = 0;
  bool too_large = false;
  req.on_status = [&](int s) { status = s; };
  req.on_body = [&](std::string_view chunk) {
    if (status != 0 && !Is2xx(status)) {
      error_body.append(
          chunk.substr(0, kErrorBodyCap - std::min(kErrorBodyCap, error_body.size())));
      return error_body.size() < kErrorBodyCap;
    }
    total += chunk.size();
    if (total > kRestMaxBody) {
      too_large = true;
      return false;
    }
    return on_body(chunk);
  };
  auto resp = http::Do(req);
  if (!resp) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(resp.error());
  }
  if (status == 0) status = resp->status;
  if (!Is2xx(status)) return Fail(StatusError(status, error_body));
  if (too_large) return Fail(TooLargeMessage());
  return status;
}

int StatusOf(const Error& e) {
  for (const Error* p = &e; p != nullptr; p = p->cause()) {
    std::error_code c = p->code();
    if (c && &c.category() == &Statuses()) return c.value();
  }
  return 0;
}

std::string EscapeSegment(std::string_view s) {
  // A segment of dots alone would be read as "this" or "parent" folder by the transport.
  if (s == "." || s == "..") return s == "." ? "%2E" : "%2E%2E";
  return http::PathEscape(s);
}

}  // namespace vl::dbclient::adapter
