// The Firebase Cloud Messaging sender (HTTP v1 API) with the credentials of a Google service
// account: every message is posted on its own, up to `parallel` at once, with one access token
// per call.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/duration.h"
#include "push/push.h"

namespace vl::push {

inline constexpr std::string_view kFirebaseScope =
    "https://www.googleapis.com/auth/firebase.messaging";
inline constexpr std::string_view kFirebaseEndpoint = "https://fcm.googleapis.com";

// Access tokens of a service account: a JWT assertion signed RS256 with the account's private
// key is traded at its token_uri. A token is kept until a minute before it expires. Safe to use
// from several threads.
class ServiceAccountTokens {
 public:
  ServiceAccountTokens(std::string email, std::string private_key, std::string key_id,
                       std::string token_uri, std::string scope,
                       const Clock& clock = SystemClock());
  vl::Result<std::string> Token(const Context& ctx);

 private:
  std::string email_, private_key_, key_id_, token_uri_, scope_;
  const Clock& clock_;
  std::mutex mu_;
  std::string cached_;
  Time expires_{};
};

// What a token endpoint's answer of 200 gives: the access token and how long it lasts.
struct TokenAnswer {
  std::string access_token;
  Duration lifetime{};
};
// Reads a token endpoint's answer of 200: "the token endpoint's answer is not JSON" / "the token
// endpoint's answer holds no access_token". The lifetime is expires_in seconds; one that is
// absent, not a number, or outside 0 s to 24 h is taken as an hour, so no answer can make a
// token last for ever or move its expiry out of range.
vl::Result<TokenAnswer> ReadTokenAnswer(std::string_view body);

class FCM : public Sender {
 public:
  std::string Name() const override { return "fcm"; }
  // One access token for the whole call; per-message failures are in the results.
  Outcome Send(const Context& ctx, const std::vector<Message>& messages) override;

  std::string project_id;
  std::shared_ptr<ServiceAccountTokens> tokens;
  Duration timeout = std::chrono::seconds(15);
  // The service's base address; tests point it at a loopback peer.
  std::string endpoint = std::string(kFirebaseEndpoint);
  int parallel = 8;
};

// An FCM for the service-account JSON, or "push: reading the Firebase service account: ..." /
// "push: the service account JSON names no project_id".
vl::Result<std::shared_ptr<FCM>> NewFCM(const Context& ctx, std::string_view service_account_json);

// The Firebase request body of one message.
json::Value FirebaseBody(const Message& m);
// The collapse key as sent: unchanged up to 64 bytes, else "c-" and 32 hex digits of its SHA-256.
std::string FirebaseCollapseKey(std::string_view key);
// The result's error text for a non-200 answer: "<status> <errorCode or status> <message>",
// and whether it marks the token unregistered.
std::pair<std::string, bool> FirebaseErrorText(int status, std::string_view body);

}  // namespace vl::push
