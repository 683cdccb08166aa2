/*
 * Talks to Google, Microsoft and Facebook: builds the address a browser is sent to, then trades
 * the returned code for a SocialIdentity. The OpenID Connect providers discover and cache their
 * endpoints, post the code for an id_token and check its claims; Facebook's path obtains an access
 * token and reads the profile with it. One sign-in must use the same redirect in AuthURL and
 * Exchange, and with OpenID Connect the same PKCE pair, because the provider compares them.
 * Requests go through Send, which applies common limits and strips queries from transport errors.
 */
#include "api/shell/social/providers.h"

#include "base/format.h"
#include "base/hash.h"
#include "base/http/client.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace vl::shell::social {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxBody = 1 << 20;
constexpr Duration kDiscoveryLife = 1h;
constexpr Duration kAuthURLDiscovery = 10s;

// Lets an issuer be configured with or without a final slash; discovery appends a path that begins
// with one.
std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The endpoint's path alone: secrets (Facebook's client secret, access tokens) travel in
// queries, and errors reach the audit log.
std::string EndpointPath(std::string_view url) {
  // The query is cut off first, so a "://" or slash inside a parameter, such as a redirect
  // address, is not mistaken for the endpoint's own.
  url = url.substr(0, url.find_first_of("?#"));
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    // Skips the three characters of "://" so that the slash found is the one after the host. An
    // address with no path gives "/", and text without a scheme is returned as it is, less its
    // query.
    size_t slash = url.find('/', scheme + 3);
    url = slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
  }
  return std::string(url);
}

// A transport error whose text names the endpoint's path instead of the address.
Error TransportError(const Error& e, const std::string& url) {
  // The quoted form is replaced first, because quoting can escape characters and the raw address
  // would then not match inside it. What was /oauth/access_token with a query full of credentials
  // becomes the bare path.
  std::string msg = ReplaceAll(e.message(), Sprintf("%q", url), Sprintf("%q", EndpointPath(url)));
  msg = ReplaceAll(msg, url, EndpointPath(url));
  return Error(msg);
}

Result<http::ClientResponse> Send(const Context& ctx, const HTTPClient& client,
                                  http::ClientRequest req) {
  req.timeout = client.timeout;
  // No redirects, so a request carrying a client secret or token stays with the endpoint it was
  // built for.
  req.max_redirects = 0;
  // Caps an answer at 1 MiB (1 << 20 bytes), whatever the provider sends.
  req.max_body = kMaxBody;
  req.ctx = ctx;
  auto resp = http::Do(req);
  if (!resp) return Fail(TransportError(resp.error(), req.url));
  return resp;
}

// A missing or non-numeric exp counts as expired. There is no leeway: with exp at 1000, the token
// passes at 999 and fails at 1000.
bool ExpiryInFuture(const json::Object& claims, Time now) {
  auto it = claims.find("exp");
  if (it == claims.end() || !it->value().is_number()) return false;
  return it->value().to_number<double>() > static_cast<double>(UnixSeconds(now));
}

}  // namespace

// Keeps provider error text short enough for messages and logs: a body of 250 bytes becomes its
// first 200 and an ellipsis. Surrounding space is removed first and does not count.
std::string clipBody(std::string_view body) {
  body = TrimSpace(body);
  if (body.size() <= 200) return std::string(body);
  return std::string(body.substr(0, 200)) + "…";
}

// A missing claim and one of another type both give an empty string, so callers need just one test
// for either.
std::string stringClaim(const json::Object& claims, std::string_view name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->value().is_string()) return "";
  return std::string(it->value().as_string());
}

// Accepts true as a JSON boolean or as text in any letter case, since providers differ in how they
// send it. Other types, including the number 1, count as false.
bool claimTrue(const json::Object& claims, std::string_view name) {
  auto it = claims.find(name);
  if (it == claims.end()) return false;
  if (it->value().is_bool()) return it->value().as_bool();
  if (it->value().is_string()) return EqualFold(std::string_view(it->value().as_string()), "true");
  return false;
}

// The aud claim may be one string or a list, and one matching entry is enough. An empty want is
// refused first, or an unset client ID would match an empty audience.
bool audienceHolds(const json::Object& claims, std::string_view want) {
  if (want.empty()) return false;
  auto it = claims.find("aud");
  if (it == claims.end()) return false;
  if (it->value().is_string()) return it->value().as_string() == want;
  if (it->value().is_array()) {
    for (const auto& a : it->value().as_array()) {
      if (a.is_string() && a.as_string() == want) return true;
    }
  }
  return false;
}

// Posts the form and returns the claims of the id_token in the answer. Audience and expiry are
// left to the caller, which knows the client ID and the clock.
Result<json::Object> postForIDToken(const Context& ctx, const HTTPClient& client,
                                    std::string_view token_url, const http::Values& form,
                                    std::string_view provider) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = std::string(token_url);
  req.body = form.Encode();
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.header.Set("Accept", "application/json");
  auto resp = Send(ctx, client, std::move(req));
  if (!resp) return Fail(resp.error().Wrap(Sprintf("%s: token exchange", provider)));
  if (resp->status != 200) {
    return Fail(Sprintf("%s: token exchange returned %d: %s", provider, resp->status,
                        clipBody(resp->body)));
  }
  auto doc = json::Parse(resp->body);
  std::string id_token;
  // Invalid JSON, a document that is not an object and a missing id_token all leave the string
  // empty and share the error below.
  if (doc && doc->is_object()) id_token = stringClaim(doc->as_object(), "id_token");
  if (id_token.empty()) return Fail(Sprintf("%s: no id_token in the token response", provider));
  auto claims = auth::parseIDTokenClaims(id_token);
  if (!claims) return Fail(claims.error().Wrap(Sprintf("%s: unreadable id_token", provider)));
  return *claims;
}

// Its errors name no provider, so callers wrap them with their own prefix. A body that comes with
// another status than 200 is quoted in the error, clipped.
Result<json::Value> getJSON(const Context& ctx, const HTTPClient& client, const std::string& url) {
  http::ClientRequest req;
  req.url = url;
  req.header.Set("Accept", "application/json");
  auto resp = Send(ctx, client, std::move(req));
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) {
    return Fail(Sprintf("returned %d: %s", resp->status, clipBody(resp->body)));
  }
  auto doc = json::Parse(resp->body);
  if (!doc) return Fail(doc.error());
  return *doc;
}

// ---- OpenID Connect discovery providers -----------------------------------------------------

OIDCSocial::OIDCSocial(std::string name, std::string issuer, SocialCreds creds, HTTPClient client,
                       const Clock& clock)
    : name_(std::move(name)),
      issuer_(TrimTrailingSlashes(issuer)),
      creds_(std::move(creds)),
      client_(client),
      clock_(clock) {}

// The lock is held during the request as well, so concurrent callers wait and then find the cached
// result instead of each fetching it. A failure stores nothing, so the next call tries again.
Result<OIDCSocial::Endpoints> OIDCSocial::discover(const Context& ctx) {
  std::lock_guard lock(mu_);
  Time now = clock_.Now();
  // A result is reused for less than an hour: at 59 minutes it is returned, at 60 it is fetched
  // again. An empty auth endpoint marks a cache that was never filled.
  if (!endpoints_.auth.empty() && now - discovered_ < kDiscoveryLife) return endpoints_;
  http::ClientRequest req;
  req.url = issuer_ + "/.well-known/openid-configuration";
  req.header.Set("Accept", "application/json");
  auto resp = Send(ctx, client_, std::move(req));
  if (!resp) return Fail(resp.error().Wrap(Sprintf("%s: discovery", name_)));
  if (resp->status != 200) return Fail(Sprintf("%s: discovery returned %d", name_, resp->status));
  auto doc = json::Parse(resp->body);
  if (!doc) return Fail(doc.error().Wrap(Sprintf("%s: discovery", name_)));
  Endpoints found;
  if (doc->is_object()) {
    found.auth = stringClaim(doc->as_object(), "authorization_endpoint");
    found.token = stringClaim(doc->as_object(), "token_endpoint");
  }
  // Both endpoints are needed, one by AuthURL and the other by Exchange, so half a document is
  // refused and never cached.
  if (found.auth.empty() || found.token.empty()) {
    return Fail(Sprintf("%s: discovery document is incomplete", name_));
  }
  endpoints_ = found;
  discovered_ = now;
  return found;
}

Result<std::string> OIDCSocial::AuthURL(std::string_view state, std::string_view redirect,
                                        const auth::PKCE& pkce) {
  // AuthURL is given no request context, so it makes its own with a limit of 10 seconds. When the
  // endpoints are cached, no request is made.
  auto [ctx, cancel] = Context::WithTimeout(Context::SystemReach(), kAuthURLDiscovery);
  auto ep = discover(ctx);
  cancel();
  if (!ep) return Fail(ep.error());
  http::Values q;
  q.Set("client_id", creds_.ClientID);
  // Just the challenge goes through the browser. The verifier stays on the server until Exchange
  // sends it, so a code that leaks on the way is no use without it.
  q.Set("code_challenge", pkce.Challenge);
  q.Set("code_challenge_method", "S256");
  q.Set("prompt", "select_account");
  q.Set("redirect_uri", redirect);
  q.Set("response_type", "code");
  q.Set("scope", "openid email profile");
  q.Set("state", state);
  return ep->auth + "?" + q.Encode();
}

Result<SocialIdentity> OIDCSocial::Exchange(const Context& ctx, std::string_view code,
                                            std::string_view redirect, const auth::PKCE& pkce,
                                            const http::Values&) {
  auto ep = discover(ctx);
  if (!ep) return Fail(ep.error());
  http::Values form;
  form.Set("grant_type", "authorization_code");
  form.Set("code", code);
  form.Set("redirect_uri", redirect);
  form.Set("client_id", creds_.ClientID);
  form.Set("client_secret", creds_.ClientSecret);
  form.Set("code_verifier", pkce.Verifier);
  auto claims = postForIDToken(ctx, client_, ep->token, form, name_);
  if (!claims) return Fail(claims.error());
  // Checked before any claim is used as an identity: a token meant for another client says nothing
  // about a sign-in to this panel.
  if (!audienceHolds(*claims, creds_.ClientID)) {
    return Fail(Sprintf("%s: the id_token was issued to another application", name_));
  }
  if (!ExpiryInFuture(*claims, clock_.Now())) {
    return Fail(Sprintf("%s: the id_token has expired", name_));
  }
  SocialIdentity id;
  id.Provider = name_;
  id.Subject = stringClaim(*claims, "sub");
  id.Email = std::string(TrimSpace(stringClaim(*claims, "email")));
  id.Name = stringClaim(*claims, "name");
  if (name_ == "microsoft") {
    const std::string tid = stringClaim(*claims, "tid");
    // Just the personal tenant may have preferred_username stand in for a missing email. In
    // another tenant the address stays empty, and so unverified.
    if (id.Email.empty() && tid == kMicrosoftPersonalTenant) {
      id.Email = std::string(TrimSpace(stringClaim(*claims, "preferred_username")));
    }
    // An address from the personal tenant counts as verified; one from another tenant needs a true
    // xms_edov claim. For example, an address in a company tenant without that claim is kept but
    // marked unverified.
    id.EmailVerified =
        !id.Email.empty() && (tid == kMicrosoftPersonalTenant || claimTrue(*claims, "xms_edov"));
  } else {
    id.EmailVerified = !id.Email.empty() && claimTrue(*claims, "email_verified");
  }
  // The subject is what a link is stored under, so a sign-in without one cannot be matched to an
  // account later.
  if (id.Subject.empty()) return Fail(Sprintf("%s: the sign-in carried no subject", name_));
  return id;
}

// A null client selects a default HTTPClient. The client is copied into the provider, so the
// caller's object need not outlive the call.
std::unique_ptr<OIDCSocial> newOIDCSocial(std::string name, std::string issuer,
                                          const HTTPClient* client, std::string client_id,
                                          std::string client_secret, std::string tenant) {
  SocialCreds creds{std::move(client_id), std::move(client_secret), std::move(tenant)};
  return std::make_unique<OIDCSocial>(std::move(name), std::move(issuer), std::move(creds),
                                      client ? *client : HTTPClient{});
}

std::string MicrosoftIssuer(std::string_view tenant) {
  std::string t(TrimSpace(tenant));
  // A blank tenant becomes common, which gives an issuer ending in /common/v2.0. Escaping keeps a
  // slash inside a tenant from adding a path segment.
  if (t.empty()) t = "common";
  return std::string(kMicrosoftBase) + "/" + http::PathEscape(t) + "/v2.0";
}

std::unique_ptr<OIDCSocial> NewMicrosoft(std::string client_id, std::string client_secret,
                                         std::string tenant, const HTTPClient* client) {
  // Built in its own statement because tenant is moved in the call below, and the order in which
  // arguments are evaluated is not fixed.
  std::string issuer = MicrosoftIssuer(tenant);
  return newOIDCSocial("microsoft", std::move(issuer), client, std::move(client_id),
                       std::move(client_secret), std::move(tenant));
}

std::unique_ptr<OIDCSocial> NewGoogle(std::string client_id, std::string client_secret,
                                      std::string tenant) {
  return newOIDCSocial("google", std::string(kGoogleIssuer), nullptr, std::move(client_id),
                       std::move(client_secret), std::move(tenant));
}

// ---- Facebook --------------------------------------------------------------------------------

Result<std::string> Facebook::AuthURL(std::string_view state, std::string_view redirect,
                                      const auth::PKCE&) {
  http::Values q;
  q.Set("client_id", creds_.ClientID);
  q.Set("redirect_uri", redirect);
  q.Set("response_type", "code");
  // Facebook takes its scopes separated by commas, unlike the spaces of OpenID Connect. The PKCE
  // pair is ignored on this path.
  q.Set("scope", "email,public_profile");
  q.Set("state", state);
  return dialog_ + "?" + q.Encode();
}

Result<SocialIdentity> Facebook::Exchange(const Context& ctx, std::string_view code,
                                          std::string_view redirect, const auth::PKCE&,
                                          const http::Values&) {
  http::Values q;
  q.Set("client_id", creds_.ClientID);
  q.Set("client_secret", creds_.ClientSecret);
  q.Set("code", code);
  q.Set("redirect_uri", redirect);
  // Client secret and code travel in the query here, which is why transport errors are reduced to
  // the endpoint's path.
  auto tok = getJSON(ctx, client_, graph_ + "/oauth/access_token?" + q.Encode());
  if (!tok) return Fail(tok.error().Wrap("facebook: token exchange"));
  std::string access;
  if (tok->is_object()) access = stringClaim(tok->as_object(), "access_token");
  if (access.empty()) return Fail("facebook: no access token");
  // An HMAC-SHA256 of the access token, keyed with the client secret. It shows Facebook that the
  // caller holds the secret and not just a token.
  const std::string proof = HexEncode(HmacSha256(creds_.ClientSecret, access));
  http::Values me;
  me.Set("access_token", access);
  me.Set("appsecret_proof", proof);
  me.Set("fields", "id,name,email");
  auto prof = getJSON(ctx, client_, graph_ + "/me?" + me.Encode());
  if (!prof) return Fail(prof.error().Wrap("facebook: profile"));
  // A profile that is not an object is treated as an empty one, so it ends in the missing id error
  // below.
  json::Object o = prof->is_object() ? prof->as_object() : json::Object{};
  SocialIdentity id;
  id.Provider = "facebook";
  id.Subject = stringClaim(o, "id");
  // Facebook leaves out email when the person has none or withholds it, so an empty address is not
  // an error. EmailVerified is not set on this path.
  id.Email = std::string(TrimSpace(stringClaim(o, "email")));
  id.Name = stringClaim(o, "name");
  if (id.Subject.empty()) return Fail("facebook: the profile carried no id");
  return id;
}

}  // namespace vl::shell::social
