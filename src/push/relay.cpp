#include "push/relay.h"

#include "base/format.h"
#include "base/http/curl_url.h"
#include "base/http/header.h"
#include "base/strings.h"
#include "base/url_password.h"

namespace vl::push {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBatch = 500;
constexpr size_t kAnswerLimit = 1 << 20;

struct RelayBody {
  std::vector<Message> messages;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("messages", &RelayBody::messages));
  }
};

struct RelayAnswer {
  std::vector<Result> results;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("results", &RelayAnswer::results));
  }
};

struct RelayRefusal {
  std::string error;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("error", &RelayRefusal::error));
  }
};

}  // namespace

vl::Result<std::vector<Result>> ReadRelayResults(std::string_view body) {
  RelayAnswer a;
  if (auto r = json::Unmarshal(body, a); !r) {
    return Fail(Errorf("push: unreadable relay answer: %w", r.error()));
  }
  return std::move(a.results);
}

Outcome Relay::Send(const Context& ctx, const std::vector<Message>& messages) {
  Outcome out;
  const std::string secret(TrimSpace(credential ? credential() : std::string()));
  const std::string url = std::string(TrimRight(URL, "/")) + "/v1/send";
  {
    auto u = http::curlurl::New();
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
      out.error =
          Error(Sprintf("push: the relay address %q is not a valid URL", HideURLPassword(URL)));
      return out;
    }
  }
  for (size_t start = 0; start < messages.size(); start += kBatch) {
    RelayBody body;
    body.messages.assign(messages.begin() + start,
                         messages.begin() + std::min(messages.size(), start + kBatch));
    http::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.header.Set("Content-Type", "application/json");
    if (!secret.empty()) req.header.Set("Authorization", "Bearer " + secret);
    req.body = json::Marshal(body);
    req.timeout = 30s;
    req.max_body = kAnswerLimit;
    req.max_redirects = 0;
    req.ctx = ctx;
    auto answer = client ? client(req) : http::Do(req);
    if (!answer) {
      out.error = Errorf("push: relay unreachable: %w", answer.error());
      return out;
    }
    if (answer->status != 200) {
      RelayRefusal refusal;
      if (!json::Unmarshal(answer->body, refusal) || refusal.error.empty()) {
        refusal.error = std::string(http::StatusText(answer->status));
      }
      out.error = Error(Sprintf("push: relay refused (%d): %s", answer->status, refusal.error));
      return out;
    }
    auto results = ReadRelayResults(answer->body);
    if (!results) {
      out.error = results.error();
      return out;
    }
    for (auto& r : *results) out.results.push_back(std::move(r));
  }
  return out;
}

}  // namespace vl::push
