// The passkey routes of the single-host panel under /api/webauthn/: a signed-in account
// registers, lists and deletes its passkeys, and anybody may sign in with one. A passkey
// sign-in ends in the same session start as a password sign-in. In workspace mode the routes
// exist but answer that passkeys are not available here.
#pragma once

#include "base/http/mux.h"
#include "base/http/request.h"

namespace vl::shell::passkeys {

// Registers the five routes; called once by the route registration, in both modes.
void RegisterWebAuthnRoutes(http::ServeMux& mux);

// Whether passkeys can work for this request: authentication on with a user store, not in
// workspace mode, and a host and scheme that can carry them.
bool webauthnAvailable(const http::Request& r);
// Whether the sign-in page offers the passkey button.
bool passkeyLoginOffered(const http::Request& r);

}  // namespace vl::shell::passkeys
