// What both account systems share for passkeys: the options asked of an authenticator per
// kind, the in-memory store of ceremonies between their begin and finish requests, and the
// rules for which host names can carry passkeys and which relying party serves them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/credential.h"
#include "auth/webauthn.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace vl::shell::passkeys {

inline constexpr std::string_view kNotUsable =
    "passkeys need the panel to be served over HTTPS on a hostname";

// Kind "device" (built in), "security-key" (removable); anything else lets the browser offer
// both.
auth::webauthn::RegistrationOptions RegistrationOptions(
    std::string_view kind, const std::vector<auth::Credential>& existing);
auth::webauthn::LoginOptions LoginOptions(std::string_view kind);

// "https" or "http". X-Forwarded-Proto counts only from a trusted proxy.
std::string RequestScheme(const http::Request& r, bool served_tls);

bool IsLoopbackHost(std::string_view host);
// Whether passkeys can work for the host (with or without port) over the scheme.
bool WebAuthnUsableHost(std::string_view host, std::string_view scheme);
// The relying party for the host, scheme and display name, built once and reused.
Result<std::shared_ptr<const auth::webauthn::RelyingParty>> RelyingPartyFor(
    std::string_view host, std::string_view scheme, std::string_view display_name);

// One ceremony between its begin and finish requests.
struct Flight {
  auth::webauthn::SessionData Data;
  std::string Subject;  // who it is for; empty for a sign-in that names nobody
  std::string Label;
  std::string Kind;
  bool Decoy = false;  // a sign-in begun for a name without passkeys: it never succeeds
  Time created{};
};

// The ceremonies of one route family, each named by a random id in a cookie and taken once.
// Safe from any thread.
class FlightStore {
 public:
  // `secure` may be empty (no Secure attribute); `clock` must outlive the store.
  FlightStore(std::string cookie_name, std::string cookie_path, std::function<bool()> secure,
              const Clock& clock = SystemClock());
  FlightStore(const FlightStore&) = delete;
  FlightStore& operator=(const FlightStore&) = delete;

  // Stores the flight under a new id and sets the cookie. Fails when the random source does,
  // or when too many ceremonies are open even after the stale ones left.
  Result<void> Save(http::ResponseWriter& w, Flight f);
  // Clears the cookie, removes the flight it names and returns it when still fresh.
  std::optional<Flight> Take(http::ResponseWriter& w, const http::Request& r);
  void ClearCookie(http::ResponseWriter& w) const;
  size_t Size() const;

 private:
  std::string cookie_name_, cookie_path_;
  std::function<bool()> secure_;
  const Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, Flight, std::less<>> live_;
};

}  // namespace vl::shell::passkeys
