// OpenID Connect single sign-on: the panel sends the browser to the organisation's provider
// with an authorization-code request (PKCE S256, random state), exchanges the returned code,
// maps the claims to a role and persona and starts a session. The people who sign in this way
// need no local account; their sessions are marked as a provider's.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/core/gate/security.h"
#include "auth/pkce.h"
#include "auth/role.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http/mux.h"
#include "base/json/json.h"
#include "base/timefmt.h"

namespace vl::shell::oidc {

// The "oidc" object of config.json.
struct OIDCConfig {
  bool Enabled = false;
  std::string Issuer;
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURL;
  std::string RoleClaim;
  std::map<std::string, std::string> RoleMap;
  std::string DefaultRole;
  std::string PersonaClaim;
  std::map<std::string, std::string> PersonaMap;
  std::vector<std::string> Scopes;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("enabled", &OIDCConfig::Enabled), Field("issuer", &OIDCConfig::Issuer),
        Field("clientId", &OIDCConfig::ClientID), Field("clientSecret", &OIDCConfig::ClientSecret),
        Field("redirectUrl", &OIDCConfig::RedirectURL), Field("roleClaim", &OIDCConfig::RoleClaim),
        Field("roleMap", &OIDCConfig::RoleMap), Field("defaultRole", &OIDCConfig::DefaultRole),
        Field("personaClaim", &OIDCConfig::PersonaClaim, kOmitEmpty),
        Field("personaMap", &OIDCConfig::PersonaMap, kOmitEmpty),
        Field("scopes", &OIDCConfig::Scopes));
  }
};

struct Claims {
  std::string Subject, Email, Name;
  json::Object Raw;
  // The e-mail, else the name, else the subject.
  const std::string& Username() const;
};

// The role of the first claim value that maps to a valid role, else the default role.
std::optional<auth::Role> ResolveRole(const OIDCConfig& cfg, const Claims& c);
// The persona of the first claim value that maps to a valid persona, else none.
auth::Persona ResolvePersona(const OIDCConfig& cfg, const Claims& c);

// The provider found by discovery. Immutable; safe from any thread.
class OIDCProvider {
 public:
  const OIDCConfig& config() const { return cfg_; }
  const std::string& issuer() const { return issuer_; }
  std::string AuthCodeURL(std::string_view state, std::string_view verifier,
                          std::string_view challenge) const;
  // Trades the code for the sign-in claims (token endpoint, ID token, user info).
  Result<Claims> Exchange(const Context& ctx, std::string_view code, std::string_view verifier,
                          std::string_view challenge) const;

 private:
  friend Result<std::shared_ptr<const OIDCProvider>> NewOIDCProvider(const OIDCConfig&, Duration);
  OIDCConfig cfg_;
  std::string auth_url_, token_url_, userinfo_url_, issuer_;
  Duration timeout_{};
};

// Fetches the discovery document. Addresses the panel trusts without signatures (issuer,
// token and user-info endpoints) must be https unless they are on loopback.
Result<std::shared_ptr<const OIDCProvider>> NewOIDCProvider(
    const OIDCConfig& cfg, Duration timeout = std::chrono::seconds(10));

// The settings read at start, the provider they give and the sign-ins under way. One for the
// panel, owned by start-up (a test builds its own) and filled by InitOIDC; only this module's
// code reads or writes its members.
struct SingleSignOn {
  struct Flight {
    auth::PKCE pkce;
    Time created{};
  };
  mutable std::mutex mu;
  OIDCConfig cfg;
  std::shared_ptr<const OIDCProvider> provider;
  std::mutex flights_mu;
  std::map<std::string, Flight, std::less<>> flights;
};

// The "oidc" member of config/config.json; empty settings when it cannot be read.
OIDCConfig loadOIDCConfig();
// Called once at start-up: stores the settings in `sso` and, when enabled, builds the provider.
void InitOIDC(SingleSignOn& sso, const OIDCConfig& cfg);
// `sso` has a provider and authentication is on in the security record `sec`.
bool oidcEnabled(const SingleSignOn& sso, const api::core::Security* sec);

// What the single sign-on routes read: the gate's security record (users, sessions, cookies)
// and the panel's single sign-on (without one given: not configured).
struct Deps {
  api::core::SecurityView security = api::core::CurrentSecurity;
  std::shared_ptr<SingleSignOn> sso = std::make_shared<SingleSignOn>();
};
// /api/auth/oidc/login and /api/auth/oidc/callback, outside the role gate.
void RegisterOIDCRoutes(http::ServeMux& mux, Deps deps = {});

}  // namespace vl::shell::oidc
