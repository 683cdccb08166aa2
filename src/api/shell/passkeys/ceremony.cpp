/*
 * Builds the WebAuthn options for a kind of authenticator, decides which hosts can use passkeys,
 * and keeps open ceremonies in memory. The request's host and scheme pass WebAuthnUsableHost
 * before RelyingPartyFor looks up or builds a relying party. FlightStore::Save files a ceremony
 * under a new id and sends that id as a cookie; the cookie leads Take back to the entry, which it
 * removes. The relying-party cache and each store have a mutex of their own, and as nothing is
 * written to disk, a restart drops the open ceremonies.
 */
#include "api/shell/passkeys/ceremony.h"

#include "api/core/gate/client_addr.h"
#include "auth/password.h"
#include "base/net.h"
#include "base/strings.h"

namespace vl::shell::passkeys {
namespace {

using namespace std::chrono_literals;

constexpr Duration kCeremonyLife = 300s;
// The same span as kCeremonyLife, in seconds for the cookie; change both together. The check in
// Take is the one that decides.
constexpr int kCeremonyCookieAge = 300;
// Ceremonies are open to anybody, so their table is bounded.
constexpr size_t kMaxFlights = 5000;
// Keys come from the Host header; beyond this many, relying parties are built per request.
constexpr size_t kMaxRelyingParties = 64;

std::string_view StripBrackets(std::string_view h) {
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  return h;
}

// The host without its port; a host without a port is taken whole.
std::string HostOnly(std::string_view host) {
  if (auto hp = SplitHostPort(host)) return hp->first;
  return std::string(host);
}

}  // namespace

auth::webauthn::RegistrationOptions RegistrationOptions(
    std::string_view kind, const std::vector<auth::Credential>& existing) {
  auth::webauthn::RegistrationOptions o;
  const bool device = kind == "device";
  const bool key = kind == "security-key";
  // An unknown or empty kind falls in with "device" here: it must store the credential and verify
  // the user, while a security key is asked for neither.
  o.ResidentKey = key ? "discouraged" : "required";
  if (device) o.Attachment = "platform";
  if (key) o.Attachment = "cross-platform";
  o.RequireResidentKey = o.ResidentKey == "required";
  o.UserVerification = key ? "discouraged" : "required";
  if (device) o.Hints = {"client-device"};
  if (key) o.Hints = {"security-key"};
  // Naming the account's present credentials lets an authenticator that already holds one decline
  // to register again.
  for (const auto& c : existing) o.Exclusions.push_back({c.ID, c.Transport});
  return o;
}

auth::webauthn::LoginOptions LoginOptions(std::string_view kind) {
  auth::webauthn::LoginOptions o;
  // The same for each kind, so a key registered without user verification can still sign in.
  o.UserVerification = "discouraged";
  if (kind == "device") o.Hints = {"client-device"};
  if (kind == "security-key") o.Hints = {"security-key"};
  return o;
}

std::string RequestScheme(const http::Request& r, bool served_tls) {
  std::string forwarded = r.header.Get("X-Forwarded-Proto");
  if (!forwarded.empty() && api::core::PeerIsTrustedProxy(r)) {
    // With several values the first counts: " HTTPS , http" gives "https". It also outranks r.tls
    // and served_tls below.
    std::string_view first = forwarded;
    if (size_t comma = first.find(','); comma != std::string_view::npos) {
      first = first.substr(0, comma);
    }
    return ToLower(TrimSpace(first));
  }
  if (r.tls || served_tls) return "https";
  return "http";
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = ToLower(StripBrackets(host));
  return h == "localhost" || h == "127.0.0.1" || h == "::1" || h.ends_with(".localhost");
}

bool WebAuthnUsableHost(std::string_view host, std::string_view scheme) {
  std::string h = HostOnly(host);
  if (h.empty()) return false;
  const bool loopback = IsLoopbackHost(h);
  if (!EqualFold(scheme, "https") && !loopback) return false;
  if (IP::Parse(StripBrackets(h)) && !loopback) return false;
  return true;
}

Result<std::shared_ptr<const auth::webauthn::RelyingParty>> RelyingPartyFor(
    std::string_view host, std::string_view scheme, std::string_view display_name) {
  if (!WebAuthnUsableHost(host, scheme)) return Fail(std::string(kNotUsable));
  auth::webauthn::Config cfg;
  cfg.RPID = std::string(StripBrackets(HostOnly(host)));
  cfg.DisplayName = std::string(display_name);
  cfg.Origins = {ToLower(scheme) + "://" + std::string(host)};
  const std::string key = cfg.RPID + "|" + cfg.Origins[0] + "|" + cfg.DisplayName;

  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const auth::webauthn::RelyingParty>, std::less<>>
      cache;
  // Held while the party is built, so two requests with the same new key do not both build and
  // insert it.
  std::lock_guard lock(mu);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto rp = auth::webauthn::RelyingParty::New(std::move(cfg));
  if (!rp) return Fail(rp.error());
  // Nothing is evicted: the first 64 keys stay until the process ends.
  if (cache.size() < kMaxRelyingParties) cache.emplace(key, *rp);
  return *rp;
}

FlightStore::FlightStore(std::string cookie_name, std::string cookie_path,
                         std::function<bool()> secure, const Clock& clock)
    : cookie_name_(std::move(cookie_name)),
      cookie_path_(std::move(cookie_path)),
      secure_(std::move(secure)),
      clock_(clock) {}

Result<void> FlightStore::Save(http::ResponseWriter& w, Flight f) {
  auto id = auth::GeneratePassword();
  if (!id) return Fail(id.error());
  Time now = clock_.Now();
  f.created = now;
  {
    std::lock_guard lock(mu_);
    // Sweeping on each save keeps abandoned ceremonies from filling the table, and must come
    // before the size check.
    for (auto it = live_.begin(); it != live_.end();) {
      it = now - it->second.created > kCeremonyLife ? live_.erase(it) : std::next(it);
    }
    if (live_.size() >= kMaxFlights) return Fail("too many passkey ceremonies are in progress");
    live_[*id] = std::move(f);
  }
  http::Cookie c;
  c.name = cookie_name_;
  c.value = *id;
  c.path = cookie_path_;
  c.http_only = true;
  c.secure = secure_ && secure_();
  c.same_site = "Strict";
  c.max_age = kCeremonyCookieAge;
  w.Header().Add("Set-Cookie", c.String());
  return Ok();
}

void FlightStore::ClearCookie(http::ResponseWriter& w) const {
  http::Cookie c;
  c.name = cookie_name_;
  c.path = cookie_path_;
  c.http_only = true;
  // A negative age makes the browser drop the cookie; name and path have to match those set in
  // Save.
  c.max_age = -1;
  w.Header().Add("Set-Cookie", c.String());
}

std::optional<Flight> FlightStore::Take(http::ResponseWriter& w, const http::Request& r) {
  // Done first, so the cookie is cleared on each way out, also when the ceremony is unknown or
  // stale.
  ClearCookie(w);
  auto id = r.CookieValue(cookie_name_);
  if (!id || id->empty()) return std::nullopt;
  std::optional<Flight> f;
  {
    std::lock_guard lock(mu_);
    auto it = live_.find(*id);
    if (it == live_.end()) return std::nullopt;
    // Moved out and erased under one lock, so of two requests with the same cookie just one gets
    // the flight.
    f = std::move(it->second);
    live_.erase(it);
  }
  if (clock_.Now() - f->created > kCeremonyLife) return std::nullopt;
  return f;
}

size_t FlightStore::Size() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

}  // namespace vl::shell::passkeys
