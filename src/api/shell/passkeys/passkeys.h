// The passkey routes of the single-host panel under /api/webauthn/: a signed-in account
// registers, lists and deletes its passkeys, and anybody may sign in with one. A passkey
// sign-in ends in the same session start as a password sign-in. In workspace mode the routes
// exist but answer that passkeys are not available here.
#pragma once

#include "api/core/gate/security.h"
#include "base/http/mux.h"
#include "base/http/request.h"

namespace vl::shell::passkeys {

// What the passkey routes read: the gate's security record (users, sessions, cookie rules).
struct Deps {
  api::core::SecurityView security = api::core::CurrentSecurity;
};

// Registers the five routes; called once by the route registration, in both modes.
void RegisterWebAuthnRoutes(http::ServeMux& mux, Deps deps = {});

// Whether passkeys can work for this request over the security record `sec`: authentication
// on with a user store, not in workspace mode, and a host and scheme that can carry them.
bool webauthnAvailable(const api::core::Security* sec, const http::Request& r);
// Whether the sign-in page offers the passkey button.
bool passkeyLoginOffered(const api::core::Security* sec, const http::Request& r);

}  // namespace vl::shell::passkeys
