// Sign in with Apple: the web provider, which signs its own ES256 client secret for every code
// exchange, and the verifier of identity tokens that the phone app gets from Apple, checked
// against Apple's published RS256 keys.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/shell/social/providers.h"

namespace vl::shell::social {

inline constexpr std::string_view kAppleIssuer = "https://appleid.apple.com";
inline constexpr std::string_view kAppleAuthURL = "https://appleid.apple.com/auth/authorize";
inline constexpr std::string_view kAppleTokenURL = "https://appleid.apple.com/auth/token";
inline constexpr std::string_view kAppleKeysURL = "https://appleid.apple.com/auth/keys";
// The companion app's own identifier, accepted when no app identifiers are configured.
inline constexpr std::string_view kCompanionAppID = "app.velmora.companion";

// The "apple" member of the social settings.
struct AppleCreds {
  std::string ServicesID;
  std::string TeamID;
  std::string KeyID;
  std::string PrivateKey;  // PEM of a PKCS #8 P-256 key (Apple's .p8)
  bool NativeApp = false;
  std::vector<std::string> AppBundleIDs;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("servicesId", &AppleCreds::ServicesID, kOmitEmpty),
                           Field("teamId", &AppleCreds::TeamID, kOmitEmpty),
                           Field("keyId", &AppleCreds::KeyID, kOmitEmpty),
                           Field("privateKey", &AppleCreds::PrivateKey, kOmitEmpty),
                           Field("nativeApp", &AppleCreds::NativeApp, kOmitEmpty),
                           Field("appBundleIds", &AppleCreds::AppBundleIDs, kOmitEmpty));
  }
  bool WebConfigured() const {
    return !ServicesID.empty() && !TeamID.empty() && !KeyID.empty() && !PrivateKey.empty();
  }
  std::vector<std::string> Bundles() const;
};

class Apple : public SocialProvider {
 public:
  Apple(AppleCreds creds, HTTPClient client, std::string auth_url, std::string token_url,
        const Clock& clock = SystemClock())
      : creds_(std::move(creds)),
        client_(client),
        authURL_(std::move(auth_url)),
        tokenURL_(std::move(token_url)),
        now_(clock) {}
  Result<std::string> AuthURL(std::string_view state, std::string_view redirect,
                              const auth::PKCE& pkce) override;
  Result<SocialIdentity> Exchange(const Context& ctx, std::string_view code,
                                  std::string_view redirect, const auth::PKCE& pkce,
                                  const http::Values& form) override;
  bool FormPost() const override { return true; }
  std::string Name() const override { return "apple"; }
  // A freshly signed client secret.
  Result<std::string> clientSecret() const;

 private:
  AppleCreds creds_;
  HTTPClient client_;
  std::string authURL_, tokenURL_;
  const Clock& now_;
};

SocialIdentity appleIdentity(const json::Object& claims);

// Checks the phone's identity tokens. One for the social routes (see Runtime); its key cache is
// shared and its lock is held through a key fetch, so concurrent verifications wait for one
// fetch.
class AppleTokenVerifier {
 public:
  explicit AppleTokenVerifier(std::string keys_url, std::optional<HTTPClient> client = {},
                              const Clock* clock = nullptr)
      : keysURL_(std::move(keys_url)), client_(client), clock_(clock) {}
  ~AppleTokenVerifier();
  AppleTokenVerifier(const AppleTokenVerifier&) = delete;
  AppleTokenVerifier& operator=(const AppleTokenVerifier&) = delete;

  Result<SocialIdentity> Verify(const Context& ctx, std::string_view token,
                                const std::vector<std::string>& audiences, std::string_view nonce);

 private:
  struct Key;
  Result<std::shared_ptr<Key>> key(const Context& ctx, const std::string& kid);
  Time now() const { return clock_ ? clock_->Now() : Now(); }

  std::string keysURL_;
  std::optional<HTTPClient> client_;
  const Clock* clock_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Key>> keys_;
  Time fetched_{};
};

}  // namespace vl::shell::social
