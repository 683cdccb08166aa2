/*
 * Turns the "social" object of config.json into answers for the sign-in page, the phone app and
 * the sign-in routes. loadSocialConfig gives a plain value for one request, and
 * socialConfig::configured is the shared test of whether a provider is offered: both lists and
 * ProviderCache::Get go through it. The cache keeps built providers between requests behind its
 * mutex and compares a fingerprint of the credentials to notice a changed setting. The two hooks
 * at the end hold a security view and call it again for each request.
 */
#include "api/shell/social/settings.h"

#include <cstdlib>
#include <mutex>

#include "api/core/config/cfg.h"
#include "api/core/gate/device_auth.h"
#include "api/core/gate/security.h"
#include "api/shell/passkeys/ceremony.h"
#include "base/hash.h"
#include "base/strings.h"

namespace vl::shell::social {
namespace {

using namespace std::chrono_literals;

std::string TrimBase(std::string_view s) {
  s = TrimSpace(s);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// A value of blanks counts as missing. The trimming serves this test alone; the stored credentials
// stay as written.
bool CredsSet(const std::optional<SocialCreds>& c) {
  return c && !TrimSpace(c->ClientID).empty() && !TrimSpace(c->ClientSecret).empty();
}

std::string Fingerprint(const std::string& name, const socialConfig& cfg) {
  std::string text;
  if (name == "apple") {
    text = json::Marshal(cfg.Apple.value_or(AppleCreds{}));
  } else {
    // Any other name lands on Facebook, so the name must have passed configured first, as it has
    // in ProviderCache::Get.
    const std::optional<SocialCreds>* c = name == "google"      ? &cfg.Google
                                          : name == "microsoft" ? &cfg.Microsoft
                                                                : &cfg.Facebook;
    text = json::Marshal(c->value_or(SocialCreds{}));
  }
  return Sha256Hex(text);
}

}  // namespace

bool socialConfig::configured(std::string_view name) const {
  if (name == "apple") return Apple && Apple->WebConfigured();
  if (name == "google") return CredsSet(Google);
  if (name == "microsoft") return CredsSet(Microsoft);
  if (name == "facebook") return CredsSet(Facebook);
  return false;
}

std::string socialConfig::configuredBase() const {
  if (std::string b = TrimBase(PublicURL); !b.empty()) return b;
  // getenv gives null for an unset variable, which must not reach the string_view parameter of
  // TrimBase.
  const char* env = std::getenv("VL_BASE_URL");
  return TrimBase(env ? env : "");
}

std::string socialConfig::baseURL(const api::core::Security* sec, const http::Request& r) const {
  if (std::string b = configuredBase(); !b.empty()) return b;
  return passkeys::RequestScheme(r, sec && sec->SecureCookies) + "://" + r.host;
}

std::string socialDisplayName(std::string_view key) {
  if (key == "google") return "Google";
  if (key == "microsoft") return "Microsoft";
  if (key == "facebook") return "Facebook";
  if (key == "apple") return "Apple";
  return std::string(key);
}

std::string socialCallbackPath(std::string_view name) {
  return "/api/auth/social/" + std::string(name) + "/callback";
}

// A missing, empty or unreadable document and a missing "social" member all give the default
// settings, in which no provider is configured.
socialConfig loadSocialConfig(const http::Request& r) {
  socialConfig cfg;
  auto text = api::core::ReadDoc(r, "config.json", "");
  if (!text || text->empty()) return cfg;
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return cfg;
  const json::Value* social = json::Get(*doc, "social");
  if (!social) return cfg;
  // A failed conversion may leave cfg partly filled, so a fresh object is returned instead.
  if (!json::FromValue(*social, cfg)) return socialConfig{};
  return cfg;
}

bool socialAvailable(const api::core::Security* sec) {
  if (api::core::SaaSMode() || api::core::AccountAuthInstalled()) return false;
  return sec && sec->Enabled && sec->Users;
}

std::unique_ptr<SocialProvider> DefaultProviderFactory(const std::string& key,
                                                       const socialConfig& cfg) {
  if (key == "google" && cfg.Google) {
    return NewGoogle(cfg.Google->ClientID, cfg.Google->ClientSecret, cfg.Google->Tenant);
  }
  if (key == "microsoft" && cfg.Microsoft) {
    return NewMicrosoft(cfg.Microsoft->ClientID, cfg.Microsoft->ClientSecret, cfg.Microsoft->Tenant,
                        nullptr);
  }
  if (key == "facebook" && cfg.Facebook) {
    return std::make_unique<Facebook>(*cfg.Facebook, HTTPClient{15s}, std::string(kFacebookDialog),
                                      std::string(kFacebookGraph));
  }
  if (key == "apple" && cfg.Apple) {
    return std::make_unique<Apple>(*cfg.Apple, HTTPClient{15s}, std::string(kAppleAuthURL),
                                   std::string(kAppleTokenURL));
  }
  return nullptr;
}

std::shared_ptr<SocialProvider> ProviderCache::Get(const std::string& name,
                                                   const socialConfig& cfg) {
  // Tested before the cache is searched, so a provider whose credentials were removed is no longer
  // handed out although its entry remains.
  if (!cfg.configured(name)) return nullptr;
  const std::string fp = Fingerprint(name, cfg);
  // Held during the build too: two requests for the same new credentials build one provider, while
  // requests for other names wait.
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(name); it != entries_.end() && it->second.fingerprint == fp) {
    return it->second.provider;
  }
  std::unique_ptr<SocialProvider> built =
      factory_ ? factory_(name, cfg) : DefaultProviderFactory(name, cfg);
  // A failed build is not stored, so the next call tries again.
  if (!built) return nullptr;
  std::shared_ptr<SocialProvider> p = std::move(built);
  // Replaces the entry of older credentials. Callers that still hold the old provider keep it
  // alive through their shared_ptr.
  entries_[name] = Entry{fp, p};
  return p;
}

std::vector<signin::SocialButton> socialButtons(const api::core::Security* sec,
                                                const http::Request& r) {
  std::vector<signin::SocialButton> out;
  if (!socialAvailable(sec)) return out;
  socialConfig cfg = loadSocialConfig(r);
  for (const auto& key : ProviderKeys()) {
    if (!cfg.configured(key)) continue;
    out.push_back({key, socialDisplayName(key), "/api/auth/social/" + key + "/login"});
  }
  return out;
}

MobileSocialChoices mobileSocialInfo(const api::core::Security* sec, const http::Request& r) {
  MobileSocialChoices out;
  if (!socialAvailable(sec) || !sec || !sec->Devices) return out;
  socialConfig cfg = loadSocialConfig(r);
  for (const auto& key : ProviderKeys()) {
    if (cfg.configured(key)) out.list.push_back({{"id", key}, {"name", socialDisplayName(key)}});
  }
  // Independent of the list: with "nativeApp" set but no web credentials, Apple is absent from the
  // list while this flag is true.
  out.appleNative = cfg.Apple && cfg.Apple->NativeApp;
  return out;
}

std::function<std::string(const http::Request& r)> BaseURLHook(api::core::SecurityView security) {
  return [security = std::move(security)](const http::Request& r) {
    // The object returned by security() lives until the end of this expression, which covers the
    // whole baseURL call.
    return loadSocialConfig(r).baseURL(security().get(), r);
  };
}

std::function<std::pair<api::core::SocialChoices, bool>(const http::Request& r)> MobileSocialHook(
    api::core::SecurityView security) {
  return [security = std::move(security)](const http::Request& r) {
    auto info = mobileSocialInfo(security().get(), r);
    return std::pair<api::core::SocialChoices, bool>{std::move(info.list), info.appleNative};
  };
}

}  // namespace vl::shell::social
