// The single-host panel's sign-in doors: password sign-in, sign-out and the session document.
//
// Every browser sign-in (password, social, passkey) ends in startSession, which applies the
// single-session rule, makes the session and sets the `vl_session` cookie. The routes stand
// outside the request gate and make their own checks over the gate's Security record.
#pragma once

#include <string>
#include <string_view>

#include "api/core/gate/security.h"
#include "api/shell/signin/session_doc.h"
#include "auth/role.h"
#include "base/clock.h"
#include "base/http/mux.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace vl::shell::signin {

inline constexpr std::string_view kSessionCookie = "vl_session";

// What the sign-in routes read: the gate's security record (users, sessions, cookie rules), and
// the tool checks and sign-in doors of the session document.
struct Deps {
  api::core::SecurityView security = api::core::CurrentSecurity;
  SessionSources session;
};

// /api/login, /api/logout and /api/session, without the role gate.
void RegisterAuthRoutes(http::ServeMux& mux, Deps deps = {});

// Turns a verified sign-in into a session and its cookie. Returns true when the session exists
// and its cookie is set; the caller then writes its own success answer. Returns false when a
// refusal or an error has been answered already; the caller writes nothing more. `action` names
// the sign-in in the audit log ("login", "login.google", "login.passkey" ...). `sec` is the
// caller's security record (none: the session cannot be made).
bool startSession(const api::core::Security* sec, http::ResponseWriter& w, http::Request& r,
                  const std::string& username, auth::Role role, const auth::Persona& persona,
                  bool remember, bool force, std::string_view action);

void handleLogin(const Deps& deps, http::ResponseWriter& w, http::Request& r);
void handleLogout(const Deps& deps, http::ResponseWriter& w, http::Request& r);
// The session document: see session_doc.h for what it reports.
void handleSession(const Deps& deps, http::ResponseWriter& w, http::Request& r);

}  // namespace vl::shell::signin
