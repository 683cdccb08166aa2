// The account routes of workspace mode over the control plane's service: sign-up, address
// confirmation, sign-in with a second factor, sign-out, the session document, authenticator
// enrolment, the profile routes (address change, turning the second factor off), the account
// pages and the passkeys of workspace accounts; and the resolution of the workspace session
// cookie that the routes and the gate's account hook share.
#pragma once

#include <utility>

#include "base/error.h"
#include "base/http/mux.h"
#include "base/http/request.h"
#include "controlplane/setup.h"
#include "controlplane/store.h"

namespace vl::shell::controlplane {

inline constexpr const char* kAccountCookie = "vl_account";

// The account routes, the profile routes and the passkey routes; they check their callers
// themselves. The service must outlive the mux.
void RegisterRoutes(http::ServeMux& mux, vl::controlplane::Service& svc);
void RegisterProfileRoutes(http::ServeMux& mux, vl::controlplane::Service& svc);
// Passkeys of workspace accounts (/api/account/webauthn/...), registered by RegisterRoutes.
void RegisterWebAuthnRoutes(http::ServeMux& mux, vl::controlplane::Service& svc);

// The session of the request's first vl_account cookie, or "not found".
Result<vl::controlplane::Session> SessionFor(const vl::controlplane::Service& svc,
                                             const http::Request& r);
// The account and workspace of an active session.
Result<std::pair<vl::controlplane::User, vl::controlplane::Tenant>> ActiveUser(
    const vl::controlplane::Service& svc, const http::Request& r);
// The account's standing in the session's workspace, with the role resolved; "no membership in
// that workspace" unless the membership is active, and "tenant suspended" for a workspace that
// is not active.
struct ActiveMember {
  vl::controlplane::User user;
  vl::controlplane::Tenant tenant;
  vl::controlplane::Membership membership;
};
Result<ActiveMember> ActiveMembership(const vl::controlplane::Service& svc, const http::Request& r);

// The host and scheme of the request can carry passkeys.
bool WebAuthnAvailable(const vl::controlplane::Service& svc, const http::Request& r);
// Passkey sign-in is offered: available and at least one passkey is registered.
bool PasskeyLoginOffered(const vl::controlplane::Service& svc, const http::Request& r);

}  // namespace vl::shell::controlplane
