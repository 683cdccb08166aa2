// The "social" object of config.json: which providers are offered, with which credentials,
// under which public address, and who may register by signing in. Read afresh on every request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/core/gate/device_auth.h"
#include "api/core/gate/security.h"
#include "api/shell/signin/session_doc.h"
#include "api/shell/social/apple.h"
#include "api/shell/social/providers.h"
#include "base/http/request.h"

namespace vl::shell::social {

struct socialRegistration {
  std::string Mode;  // "anyone" or "domains"; anything else closes registration
  std::vector<std::string> Domains;
  std::string Role;
  std::string Persona;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("mode", &socialRegistration::Mode, kOmitEmpty),
                           Field("domains", &socialRegistration::Domains, kOmitEmpty),
                           Field("role", &socialRegistration::Role, kOmitEmpty),
                           Field("persona", &socialRegistration::Persona, kOmitEmpty));
  }
};

struct socialConfig {
  std::string PublicURL;
  std::optional<SocialCreds> Google;
  std::optional<SocialCreds> Microsoft;
  std::optional<SocialCreds> Facebook;
  std::optional<AppleCreds> Apple;
  socialRegistration Registration;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("publicUrl", &socialConfig::PublicURL, kOmitEmpty),
                           Field("google", &socialConfig::Google, kOmitEmpty),
                           Field("microsoft", &socialConfig::Microsoft, kOmitEmpty),
                           Field("facebook", &socialConfig::Facebook, kOmitEmpty),
                           Field("apple", &socialConfig::Apple, kOmitEmpty),
                           Field("registration", &socialConfig::Registration));
  }

  bool configured(std::string_view name) const;
  std::string configuredBase() const;
  // The public base address, else the request's own origin (scheme from `sec`'s cookie rule).
  std::string baseURL(const api::core::Security* sec, const http::Request& r) const;
};

// The provider keys in the order of every list.
inline const std::vector<std::string>& ProviderKeys() {
  static const std::vector<std::string> keys{"google", "microsoft", "apple", "facebook"};
  return keys;
}
std::string socialDisplayName(std::string_view key);
std::string socialCallbackPath(std::string_view name);

socialConfig loadSocialConfig(const http::Request& r);
// Social sign-in needs authentication on with a user store (`sec`) and no workspace mode.
bool socialAvailable(const api::core::Security* sec);

// (provider key, settings) -> a provider or none. The module's own factory builds the real
// services; a test panel gives its own to reach loopback peers.
using ProviderFactory =
    std::function<std::unique_ptr<SocialProvider>(const std::string& key, const socialConfig&)>;
std::unique_ptr<SocialProvider> DefaultProviderFactory(const std::string& key,
                                                       const socialConfig& cfg);

// The providers built so far by one factory (empty: DefaultProviderFactory).
class ProviderCache {
 public:
  explicit ProviderCache(ProviderFactory factory = {}) : factory_(std::move(factory)) {}
  // The cached provider for the key, built once per set of credentials.
  std::shared_ptr<SocialProvider> Get(const std::string& name, const socialConfig& cfg);

 private:
  struct Entry {
    std::string fingerprint;
    std::shared_ptr<SocialProvider> provider;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  ProviderFactory factory_;
};

std::vector<signin::SocialButton> socialButtons(const api::core::Security* sec,
                                                const http::Request& r);
struct MobileSocialChoices {
  std::vector<std::map<std::string, std::string>> list;
  bool appleNative = false;
};
MobileSocialChoices mobileSocialInfo(const api::core::Security* sec, const http::Request& r);

// What this module gives the request gate's hooks at start: the public base address
// (RequestBaseURL: baseURL of the request's settings) and the phone's social information
// (MobileSocialInfo: mobileSocialInfo); both read the security record through `security`.
std::function<std::string(const http::Request& r)> BaseURLHook(api::core::SecurityView security);
std::function<std::pair<api::core::SocialChoices, bool>(const http::Request& r)> MobileSocialHook(
    api::core::SecurityView security);

}  // namespace vl::shell::social
