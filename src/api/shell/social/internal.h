// Pieces shared by the social sign-in routes, the link page and the phone routes.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "api/shell/social/settings.h"
#include "api/shell/social/social.h"
#include "auth/device.h"
#include "auth/pkce.h"
#include "auth/user_store.h"
#include "base/clock.h"
#include "base/http/response.h"

namespace vl::shell::social {

// What the server remembers about one sign-in while the browser is away at the provider. It is
// kept whole, so that the link page can later resume or abandon the same sign-in with its original
// redirect, phone and remember choices.
struct socialFlight {
  std::string provider;
  auth::PKCE pkce;
  std::string redirect;
  std::string mobile;
  std::string linkTo;
  bool remember = false;
  Time createdAt{};
};

// A sign-in that stopped because the account's password is needed first. The entry is keyed by the
// token in the link page's form and cookie, and failures counts wrong passwords against this one
// entry.
struct socialLinkWait {
  std::string username;
  auth::LinkedIdentity identity;
  socialFlight flight;
  int failures = 0;
  Time createdAt{};
};

// A finished sign-in that a phone can collect once. The map key is the code the phone posts, and
// challenge must equal the hash of the verifier sent along with it.
struct socialTicket {
  std::string username, provider, challenge;
  Time createdAt{};
};

// The four in-memory tables under one lock.
struct Tables {
  // Guards all four maps. Handlers copy an entry out under it and release it before password
  // checks or network calls.
  std::mutex mu;
  std::map<std::string, socialFlight> flights;
  std::map<std::string, socialLinkWait> waits;
  std::map<std::string, socialTicket> tickets;
  std::map<std::string, Time> nonces;
};
// Purge before comparing a table with this limit, or stale entries would turn new sign-ins away.
inline constexpr size_t kTableLimit = 5000;
// With the lock held: drops entries older than their table's lifetime.
void purgeSocialLocked(Tables& t, Time now);

// What one registration of the routes keeps between requests.
struct Runtime {
  Runtime(ProviderFactory factory, std::string apple_keys_url)
      : providers(std::move(factory)), apple(std::move(apple_keys_url)) {}
  Tables tables;
  ProviderCache providers;
  AppleTokenVerifier apple;
};

// Outcome of matching an identity to an account. Kind 0 is a refusal explained by message, and
// kind 4 means the email belongs to an account that has to be linked by password; after ruling out
// both, the Apple phone route reads account without testing it.
struct Resolved {
  int kind = 0;
  std::string message;
  std::optional<auth::User> account;
};
using Sec = const api::core::Security*;

Resolved resolveSocialAccount(Sec sec, const http::Request& r, const SocialIdentity& id,
                              const socialConfig& cfg);
std::string identityLabel(const SocialIdentity& id);

void socialFinishSignIn(const Deps& d, Sec sec, http::ResponseWriter& w, http::Request& r,
                        const std::string& key, const socialFlight& flight,
                        const auth::User& account);
void socialFinishError(http::ResponseWriter& w, http::Request& r, std::string_view message,
                       const socialFlight& flight);
std::optional<auth::Session> browserSession(Sec sec, const http::Request& r);

void ClearCookie(http::ResponseWriter& w, std::string_view name);
void WriteLinkCookie(Sec sec, http::ResponseWriter& w, const std::string& token);

inline constexpr std::string_view kStateCookie = "vl_social_state";
inline constexpr std::string_view kLinkCookie = "vl_social_link";
inline constexpr std::string_view kCookiePath = "/api/auth/social/";

void handleSocialLinkConfirm(const Deps& d, http::ResponseWriter& w, http::Request& r);
void handleSocialIdentities(const Deps& d, http::ResponseWriter& w, http::Request& r);
void handleSocialUnlink(const Deps& d, http::ResponseWriter& w, http::Request& r);
void handleMobileSocialComplete(const Deps& d, http::ResponseWriter& w, http::Request& r);
void handleMobileAppleNonce(const Deps& d, http::ResponseWriter& w, http::Request& r);
void handleMobileSocialApple(const Deps& d, http::ResponseWriter& w, http::Request& r);

bool validCodeChallenge(std::string_view challenge);
bool verifierMatches(std::string_view challenge, std::string_view verifier);

}  // namespace vl::shell::social
