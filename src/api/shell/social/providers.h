// The outside identity services behind social sign-in. Each provider builds the address that
// sends the browser to its service and turns the code that comes back into an identity.
// Providers are shared by all requests and safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "auth/pkce.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http/header.h"
#include "base/json/json.h"

namespace vl::shell::social {

// Who signed in, as the service says.
struct SocialIdentity {
  std::string Provider;
  std::string Subject;
  std::string Email;
  bool EmailVerified = false;
  std::string Name;
};

// One provider's application credentials in the social settings.
struct SocialCreds {
  std::string ClientID;
  std::string ClientSecret;
  std::string Tenant;  // Microsoft only
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("clientId", &SocialCreds::ClientID),
                           Field("clientSecret", &SocialCreds::ClientSecret),
                           Field("tenant", &SocialCreds::Tenant, json::kOmitEmpty));
  }
};

class SocialProvider {
 public:
  virtual ~SocialProvider() = default;
  virtual Result<std::string> AuthURL(std::string_view state, std::string_view redirect,
                                      const auth::PKCE& pkce) = 0;
  // `form` holds every parameter of the callback request.
  virtual Result<SocialIdentity> Exchange(const Context& ctx, std::string_view code,
                                          std::string_view redirect, const auth::PKCE& pkce,
                                          const http::Values& form) = 0;
  virtual bool FormPost() const = 0;
  virtual std::string Name() const = 0;
};

// The stand-in for an HTTP client: every exchange of a provider runs with this time limit.
struct HTTPClient {
  Duration timeout = std::chrono::seconds(15);
};

// A provider found by OpenID Connect discovery (Google, Microsoft). Its discovered endpoints are
// kept for an hour under its own lock, held through the discovery request so that concurrent
// sign-ins wait for one discovery.
class OIDCSocial : public SocialProvider {
 public:
  OIDCSocial(std::string name, std::string issuer, SocialCreds creds, HTTPClient client,
             const Clock& clock = SystemClock());
  Result<std::string> AuthURL(std::string_view state, std::string_view redirect,
                              const auth::PKCE& pkce) override;
  Result<SocialIdentity> Exchange(const Context& ctx, std::string_view code,
                                  std::string_view redirect, const auth::PKCE& pkce,
                                  const http::Values& form) override;
  bool FormPost() const override { return false; }
  std::string Name() const override { return name_; }
  const std::string& issuer() const { return issuer_; }

 private:
  struct Endpoints {
    std::string auth, token;
  };
  Result<Endpoints> discover(const Context& ctx);

  std::string name_, issuer_;
  SocialCreds creds_;
  HTTPClient client_;
  const Clock& clock_;
  std::mutex mu_;
  Endpoints endpoints_;
  Time discovered_{};
};

std::unique_ptr<OIDCSocial> newOIDCSocial(std::string name, std::string issuer,
                                          const HTTPClient* client, std::string client_id,
                                          std::string client_secret, std::string tenant);
std::unique_ptr<OIDCSocial> NewMicrosoft(std::string client_id, std::string client_secret,
                                         std::string tenant, const HTTPClient* client);
std::unique_ptr<OIDCSocial> NewGoogle(std::string client_id, std::string client_secret,
                                      std::string tenant);
// The Microsoft issuer for a configured tenant ("common" when blank).
std::string MicrosoftIssuer(std::string_view tenant);

inline constexpr std::string_view kGoogleIssuer = "https://accounts.google.com";
inline constexpr std::string_view kMicrosoftBase = "https://login.microsoftonline.com";
inline constexpr std::string_view kFacebookDialog = "https://www.facebook.com/v21.0/dialog/oauth";
inline constexpr std::string_view kFacebookGraph = "https://graph.facebook.com/v21.0";
// The tenant of personal Microsoft accounts.
inline constexpr std::string_view kMicrosoftPersonalTenant = "9188040d-6c67-4c5b-b112-36a304b66dad";

// Facebook's OAuth dialog and Graph API.
class Facebook : public SocialProvider {
 public:
  Facebook(SocialCreds creds, HTTPClient client, std::string dialog, std::string graph)
      : creds_(std::move(creds)),
        client_(client),
        dialog_(std::move(dialog)),
        graph_(std::move(graph)) {}
  Result<std::string> AuthURL(std::string_view state, std::string_view redirect,
                              const auth::PKCE& pkce) override;
  Result<SocialIdentity> Exchange(const Context& ctx, std::string_view code,
                                  std::string_view redirect, const auth::PKCE& pkce,
                                  const http::Values& form) override;
  bool FormPost() const override { return false; }
  std::string Name() const override { return "facebook"; }

 private:
  SocialCreds creds_;
  HTTPClient client_;
  std::string dialog_, graph_;
};

// Posts the form to a token endpoint and gives the claims of the returned ID token.
Result<json::Object> postForIDToken(const Context& ctx, const HTTPClient& client,
                                    std::string_view token_url, const http::Values& form,
                                    std::string_view provider);
// GETs JSON into `dest`. `what` names the address in errors (never the address itself, which may
// carry secrets in its query).
Result<json::Value> getJSON(const Context& ctx, const HTTPClient& client, const std::string& url);

// The body trimmed and, beyond 200 bytes, cut to 200 bytes and "…".
std::string clipBody(std::string_view body);
// A claim that is the boolean true or a text equal to "true" in any case.
bool claimTrue(const json::Object& claims, std::string_view name);
std::string stringClaim(const json::Object& claims, std::string_view name);
// Whether `aud` (a text or a list of texts) holds `want` (non-empty).
bool audienceHolds(const json::Object& claims, std::string_view want);

}  // namespace vl::shell::social
