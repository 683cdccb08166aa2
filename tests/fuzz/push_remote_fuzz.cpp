// What remote push servers answer: a relay's refusal (any status and body) ends the send with
// "push: relay refused (<status>): <text>" or an unreadable-answer error, never with results it
// did not give; a token endpoint's answer gives a token and a lifetime between 0 s and 24 h, or
// one of its two errors. The first two bytes pick the relay's status; the rest is the body.
#include <cstdint>
#include <string>

#include "base/http/client.h"
#include "fuzz_check.h"
#include "push/fcm.h"
#include "push/relay.h"

using namespace vl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int status = 100 + (data[0] | (data[1] << 8)) % 500;
  std::string body(reinterpret_cast<const char*>(data + 2), size - 2);

  push::Relay relay;
  relay.URL = "http://127.0.0.1:9/";
  relay.client = [&](const http::ClientRequest&) -> Result<http::ClientResponse> {
    http::ClientResponse r;
    r.status = status;
    r.body = body;
    return r;
  };
  std::vector<push::Message> messages(3, push::Message{.Token = "t", .Title = "T", .Body = "B"});
  auto out = relay.Send(Context::Background(), messages);
  if (status != 200) {
    FUZZ_CHECK(out.error.has_value() && out.results.empty(), "body", body);
    FUZZ_CHECK(
        out.error->message().starts_with("push: relay refused (" + std::to_string(status) + "): "),
        "body", body, "error", out.error->message());
  } else if (out.error) {
    FUZZ_CHECK(out.error->message().starts_with("push: unreadable relay answer: "), "body", body,
               "error", out.error->message());
  }

  auto token = push::ReadTokenAnswer(body);
  if (token) {
    FUZZ_CHECK(!token->access_token.empty(), "body", body);
    FUZZ_CHECK(token->lifetime >= Duration::zero() && token->lifetime <= std::chrono::hours(24),
               "body", body);
  } else {
    const std::string& m = token.error().message();
    FUZZ_CHECK(m == "the token endpoint's answer is not JSON" ||
                   m == "the token endpoint's answer holds no access_token",
               "body", body, "error", m);
  }
  return 0;
}
