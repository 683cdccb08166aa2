/*
 * Signs a phone in as a device after a social sign-in, by one of two routes. The first trades a
 * one-time code and its verifier for a device token, using an entry of the shared tickets table.
 * The second hands out a nonce, then takes Apple's identity token with that nonce and resolves it
 * to an account. Both routes use up their table entry before judging it and end in
 * issueSocialDevice. Failed codes, nonces and tokens count against the caller's address in the
 * limiter that the link page's password check also uses.
 */
#include <cctype>

#include "api/core/gate/audit_log.h"
#include "api/core/gate/client_addr.h"
#include "api/core/gate/login_limiter.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/shell/social/internal.h"
#include "base/hash.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace vl::shell::social {
namespace {

using namespace std::chrono_literals;

// Shorter than the nonce's life: a ticket stands for a finished sign-in that the app can collect
// at once, while a nonce has to last while the person deals with Apple's dialog.
constexpr Duration kTicketLife = 120s;
constexpr Duration kNonceLife = 600s;
constexpr Duration kVerifyDeadline = 15s;
constexpr size_t kCompleteLimit = 16384;
constexpr size_t kAppleLimit = 32768;

constexpr std::string_view kNotAvailable = "social sign-in is not available on this panel";
constexpr std::string_view kAppleOff = "Sign in with Apple is not turned on for this panel's app";
constexpr std::string_view kRateLimited = "too many failed attempts; try again in a few minutes";
constexpr std::string_view kTicketExpired =
    "that sign-in has expired or did not start on this phone; try again";
constexpr std::string_view kNonceExpired = "that sign-in has expired; try again";
constexpr std::string_view kAppleRefused = "Apple did not confirm that sign-in; try again";

struct DeviceInfoBody {
  std::string Name, Platform, Model, OSVersion, AppVersion;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(
        Field("name", &DeviceInfoBody::Name), Field("platform", &DeviceInfoBody::Platform),
        Field("model", &DeviceInfoBody::Model), Field("osVersion", &DeviceInfoBody::OSVersion),
        Field("appVersion", &DeviceInfoBody::AppVersion));
  }
  // Values are matched by position, so this order must follow the members of auth::DeviceInfo.
  auth::DeviceInfo Info() const { return {Name, Platform, Model, OSVersion, AppVersion}; }
};

struct CompleteBody {
  std::string Code, Verifier;
  DeviceInfoBody Device;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("code", &CompleteBody::Code),
                           Field("verifier", &CompleteBody::Verifier),
                           Field("device", &CompleteBody::Device));
  }
};

struct AppleBody {
  std::string IdentityToken, Nonce, Name;
  DeviceInfoBody Device;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("identityToken", &AppleBody::IdentityToken),
                           Field("nonce", &AppleBody::Nonce), Field("name", &AppleBody::Name),
                           Field("device", &AppleBody::Device));
  }
};

// Phones need a device store in addition to what social sign-in itself requires.
bool phoneAvailable(Sec sec) { return socialAvailable(sec) && sec && sec->Devices; }

// Returns true once it has written the 429 itself, so the caller must just return. The refusal is
// audited under "-", since no account is known yet.
bool RateLimited(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::SignInLimiter().Blocked(api::core::ClientIP(r))) return false;
  api::core::AuditAccount(r, "-", "", "login.mobile", "", "rate limited", "denied");
  api::core::WriteJSONError(w, 429, kRateLimited);
  return true;
}

// A refused provider token names no account of the panel.
void Failed(http::Request& r) {
  api::core::SignInLimiter().Record(api::core::ClientIP(r), "", false);
}

// Last step of both routes: stores a device, works out what its user may see, and returns the
// device's secret as the token. Callers must have proved the identity already, as nothing here
// checks it.
void issueSocialDevice(Sec sec, http::ResponseWriter& w, http::Request& r,
                       const std::string& username, const std::string& provider,
                       const auth::DeviceInfo& info) {
  auto created = sec->Devices->Create(username, "", provider, info);
  if (!created) return api::core::WriteJSONError(w, 500, "could not sign this phone in");
  auto identity = modules::settings::mobile_app::MobileIdentityFor(sec, r, created->device);
  // The device had to exist before its identity could be worked out. It is revoked on this path so
  // that a refused sign-in does not leave a usable device behind.
  if (!identity) {
    (void)sec->Devices->Revoke(created->device.ID, username, "");
    return api::core::WriteJSONError(w, 403,
                                     "your account has invalid roles; ask an administrator");
  }
  // Success is recorded after the roles have resolved, so a refused account does not count as a
  // good sign-in.
  api::core::SignInLimiter().Record(api::core::ClientIP(r), username, true);
  const auth::Device& d = created->device;
  // The account could have gone in the meantime; the audit entry then has an empty role and is
  // still written.
  auto u = sec->Users->Get(username);
  audit::Entry e;
  e.User = username;
  e.Role = u ? u->Role : "";
  e.Action = "login.mobile";
  // For a phone named My phone on ios, the detail ends in ": My phone (ios)" and Via becomes
  // "mobile: My phone".
  e.Detail = socialDisplayName(provider) + ": " + d.Info.Name + " (" + d.Info.Platform + ")";
  e.Result = "ok";
  e.Via = "mobile: " + d.Info.Name;
  api::core::AuditLog(r, std::move(e));
  json::Object out{{"token", created->secret},
                   {"device", modules::settings::mobile_app::DeviceJSON(d)},
                   {"user", identity->user},
                   {"server", identity->server}};
  api::core::WriteJSON(w, 200, json::Value(out));
}

}  // namespace

// Accepts exactly an unpadded base64url SHA-256 hash. Its 32 bytes are 256 bits, which at 6 bits a
// character need 43 characters. The alphabet test refuses padding and the + and / of plain base64
// whatever the decoder would accept.
bool validCodeChallenge(std::string_view challenge) {
  if (challenge.size() != 43) return false;
  for (char c : challenge) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  }
  auto raw = Base64URLDecode(challenge);
  return raw && raw->size() == 32;
}

// Hashes the verifier and compares the result with the stored challenge in its encoded form. The
// bounds of 43 and 128 are those PKCE sets, so a verifier of 42 characters fails before any
// hashing.
bool verifierMatches(std::string_view challenge, std::string_view verifier) {
  if (verifier.size() < 43 || verifier.size() > 128) return false;
  return ConstantTimeEqual(Base64URLEncode(Sha256(verifier)), challenge);
}

// An unknown code, an expired one and a wrong verifier all get the same 401, so the reply does not
// reveal whether a code existed.
void handleMobileSocialComplete(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  auto held = d.security();
  Sec sec = held.get();
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  if (!phoneAvailable(sec)) return api::core::WriteJSONError(w, 400, kNotAvailable);
  if (RateLimited(w, r)) return;
  CompleteBody body;
  if (!httpx::DecodeBody(w, r, body, kCompleteLimit)) return;
  std::optional<socialTicket> ticket;
  {
    Tables& t = d.runtime->tables;
    std::lock_guard lock(t.mu);
    if (auto it = t.tickets.find(body.Code); it != t.tickets.end()) {
      ticket = it->second;
      // Erased before the age and verifier are checked, so a code allows a single attempt: a wrong
      // verifier uses it up, and two requests with the same code cannot both obtain it.
      t.tickets.erase(it);
    }
  }
  // An age of exactly 120 seconds is still accepted. The ticket test must stay first, since the
  // later operands read through it.
  if (ticket && d.clock->Now() - ticket->createdAt <= kTicketLife &&
      verifierMatches(ticket->challenge, body.Verifier)) {
    return issueSocialDevice(sec, w, r, ticket->username, ticket->provider, body.Device.Info());
  }
  Failed(r);
  api::core::AuditAccount(r, "-", "", "login.mobile", "", "invalid or expired social sign-in code",
                          "failed");
  api::core::WriteJSONError(w, 401, kTicketExpired);
}

void handleMobileAppleNonce(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  auto held = d.security();
  Sec sec = held.get();
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  if (!phoneAvailable(sec)) return api::core::WriteJSONError(w, 404, kAppleOff);
  socialConfig cfg = loadSocialConfig(r);
  if (!cfg.Apple || !cfg.Apple->NativeApp) return api::core::WriteJSONError(w, 404, kAppleOff);
  auto nonce = auth::RandomState();
  if (!nonce) return api::core::WriteJSONError(w, 500, "could not start the sign-in");
  {
    Tables& t = d.runtime->tables;
    std::lock_guard lock(t.mu);
    Time now = d.clock->Now();
    // Purging comes first so that just live nonces count toward the limit. With 4999 left, one
    // more is stored; with 5000, the request gets a 503 until some expire.
    purgeSocialLocked(t, now);
    if (t.nonces.size() >= kTableLimit) {
      return api::core::WriteJSONError(
          w, 503, "too many sign-ins are in progress; try again in a few minutes");
    }
    t.nonces[*nonce] = now;
  }
  api::core::WriteJSON(w, 200, json::Value(json::Object{{"nonce", *nonce}}));
}

// Checks what needs no network first: settings, limiter, body and nonce. Apple's keys are
// therefore not asked for on behalf of a request whose nonce is unknown or too old.
void handleMobileSocialApple(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  auto held = d.security();
  Sec sec = held.get();
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  if (!phoneAvailable(sec)) return api::core::WriteJSONError(w, 400, kNotAvailable);
  socialConfig cfg = loadSocialConfig(r);
  if (!cfg.Apple || !cfg.Apple->NativeApp) return api::core::WriteJSONError(w, 404, kAppleOff);
  if (RateLimited(w, r)) return;
  AppleBody body;
  if (!httpx::DecodeBody(w, r, body, kAppleLimit)) return;
  std::optional<Time> issued;
  {
    Tables& t = d.runtime->tables;
    std::lock_guard lock(t.mu);
    if (auto it = t.nonces.find(body.Nonce); it != t.nonces.end()) {
      issued = it->second;
      // Taken out whether or not the token turns out valid, so the same identity token and nonce
      // cannot be sent a second time. After a failure the phone has to ask for a new nonce.
      t.nonces.erase(it);
    }
  }
  if (!issued || d.clock->Now() - *issued > kNonceLife) {
    Failed(r);
    return api::core::WriteJSONError(w, 401, kNonceExpired);
  }
  // Apple's keys are fetched for the panel's own sign-in setting: the system's reach.
  auto [ctx, cancel] = Context::WithTimeout(Context::WithReach(r.ctx, true), kVerifyDeadline);
  // The token is checked against this panel's app bundles and the nonce just used up, within 15
  // seconds in all.
  auto id = d.runtime->apple.Verify(ctx, body.IdentityToken, cfg.Apple->Bundles(), body.Nonce);
  cancel();
  if (!id) {
    Failed(r);
    // The audit log gets the verifier's detailed reason, while the phone receives just a general
    // message.
    api::core::AuditAccount(r, "-", "", "login.mobile", "", id.error().message(), "failed");
    return api::core::WriteJSONError(w, 401, kAppleRefused);
  }
  // The name sent by the phone is a fallback: it is used when the token gave none, and is trimmed
  // and clipped to 80.
  if (id->Name.empty()) id->Name = Clip(TrimSpace(body.Name), 80);
  Resolved res = resolveSocialAccount(sec, r, *id, cfg);
  // The identity is confirmed, but its email belongs to an account not linked to it. This route
  // has no password step, so the person is sent to the web to link the two.
  if (res.kind == 4) {
    return api::core::WriteJSONError(w, 409,
                                     "An account here already uses " + id->Email +
                                         ". Sign in with its password, then link Apple from "
                                         "your profile on the web.");
  }
  if (res.kind == 0) {
    api::core::AuditAccount(r, "-", "", "login.mobile", "", identityLabel(*id) + ": " + res.message,
                            "denied");
    return api::core::WriteJSONError(w, 403, res.message);
  }
  // Kinds 0 and 4 have returned above, so account must be set by now; a new kind without an
  // account would need its own branch before this line.
  issueSocialDevice(sec, w, r, res.account->Username, "apple", body.Device.Info());
}

}  // namespace vl::shell::social
