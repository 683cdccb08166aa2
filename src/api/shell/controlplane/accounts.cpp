/*
 * Serves the account routes: sign-up, email verification, sign-in with an optional second factor,
 * sign-out, email change, and the matching HTML pages. RegisterRoutes binds each handler to a
 * shared Service, whose Store, Mail, Pages and limiters the handlers use. Sign-in creates a
 * session that is either active or pending_2fa, and its token travels in one cookie. handle2FA
 * promotes a pending session to an active one. Later requests go through SessionFor, then
 * ActiveUser, then ActiveMembership, each adding a stricter check to the one before.
 */
#include "api/shell/controlplane/accounts.h"

#include "api/core/gate/client_addr.h"
#include "api/core/gate/reply.h"
#include "base/format.h"
#include "base/http/header.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/qr.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "controlplane/pages.h"

namespace vl::shell::controlplane {

using namespace vl::controlplane;

namespace {

using api::core::WriteJSON;
using api::core::WriteJSONError;

constexpr size_t kBodyLimit = 65536;

// Bodies of the account routes.
struct SignupBody {
  std::string Organization, Email, Password;
  // Ties each JSON key to a member. The key strings are what clients send, so renaming a member is
  // harmless but renaming a key breaks callers.
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("organization", &SignupBody::Organization),
                           Field("email", &SignupBody::Email),
                           Field("password", &SignupBody::Password));
  }
};
struct LoginBody {
  std::string Email, Password;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("email", &LoginBody::Email),
                           Field("password", &LoginBody::Password));
  }
};
// Shared by handle2FA and handleConfirm; the latter reads only Code.
struct CodeBody {
  std::string Code;
  // Starts false, so a body that does not set it has its code checked as an ordinary one, not as a
  // recovery code.
  bool Recovery = false;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("code", &CodeBody::Code), Field("recovery", &CodeBody::Recovery));
  }
};
// Email is the address being moved to, while Password proves who is asking.
struct EmailBody {
  std::string Email, Password;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("email", &EmailBody::Email),
                           Field("password", &EmailBody::Password));
  }
};
// Either field is enough for handleDisable2FA, so a client may leave one empty.
struct DisableBody {
  std::string Password, Code;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("password", &DisableBody::Password),
                           Field("code", &DisableBody::Code));
  }
};

// Reads one JSON value (at most 64 KiB, whatever the content type; what follows it is
// ignored) into `target`; answers 400 itself when it cannot.
template <class T>
bool decode(http::ResponseWriter& w, http::Request& r, T& target) {
  // On false the response has already been written, so callers must return at once without writing
  // another.
  return httpx::DecodeBody(w, r, target, kBodyLimit, "Invalid request.");
}

// The host part of the TCP peer; forwarding headers are not believed here.
std::string PeerHost(const http::Request& r) {
  const std::string& a = r.remote_addr;
  // A bracketed IPv6 peer loses brackets and port: for "[::1]:443" the ']' is at index 4, so
  // substr(1, 3) gives "::1".
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    if (close != std::string::npos) return a.substr(1, close - 1);
  }
  size_t colon = a.rfind(':');
  // With no colon there is no port to cut. With more than one and no brackets, the text is a bare
  // IPv6 address whose last group must not be mistaken for a port, so it is returned whole.
  // "host:5123" has a single colon and becomes "host".
  if (colon == std::string::npos || a.find(':') != colon) return a;
  return a.substr(0, colon);
}

// Failures are counted per client and name together. Trimming and lowercasing make " Admin " and
// "admin" share one counter, so changing case or padding does not start a new count.
std::string loginAttemptKey(const http::Request& r, std::string_view name) {
  return PeerHost(r) + "|" + ToLower(TrimSpace(name));
}

// Both setting and clearing go through here because a browser replaces a cookie only when name and
// path match. HttpOnly keeps the token from page scripts, and Lax keeps it off cross-site POSTs
// while still sending it when a user follows a link to the site.
void SetCookie(http::ResponseWriter& w, const Service& svc, const std::string& value,
               const std::string& expires) {
  http::Cookie c;
  c.name = kAccountCookie;
  c.value = value;
  c.path = "/";
  c.expires = expires;
  c.http_only = true;
  // When set, browsers return the cookie only over HTTPS, so the flag has to fit how the service
  // is reached.
  c.secure = svc.Secure;
  c.same_site = "Lax";
  w.Header().Add("Set-Cookie", c.String());
}
void SetSessionCookie(http::ResponseWriter& w, const Service& svc, const Session& s) {
  // The cookie expires together with the session it names.
  SetCookie(w, svc, s.Token, FormatHTTPDate(s.ExpiresAt));
}
void ClearSessionCookie(http::ResponseWriter& w, const Service& svc) {
  // An expiry at the Unix epoch is in the past, which makes the browser drop the cookie.
  SetCookie(w, svc, "", FormatHTTPDate(FromUnix(0)));
}

// Strips all trailing slashes, so a base ending in "//" joined with "/account/verify" still has
// exactly one slash between them. An empty base stays empty.
std::string LinkBase(const Service& svc) {
  std::string b = svc.BaseURL;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

// Another site's form must not post to these routes with the browser's cookie.
http::Handler SameOrigin(http::Handler next) {
  // The handler is moved into the closure, which therefore owns it for as long as the route
  // exists. On refusal the wrapped handler is not run at all.
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!api::core::CheckOrigin(r)) return WriteJSONError(w, 403, "Cross-origin request refused.");
    next(w, r);
  };
}

// Starts a reply object; several handlers add further keys to it before sending.
json::Object Status(std::string_view s) {
  json::Object o;
  o["status"] = std::string(s);
  return o;
}

void RenderVerified(Service& svc, http::ResponseWriter& w, int status, const std::string& heading,
                    const std::string& message, bool sign_in) {
  // The status argument becomes the HTTP status of the page, so error pages opened from a mailed
  // link still carry 400, 409, 410 or 500.
  svc.Pages->Render(w, status, "verified",
                    {{"Title", heading},
                     {"Heading", heading},
                     {"Message", message},
                     {"ShowSignIn", sign_in ? "true" : ""},
                     {"Issuer", svc.Issuer}});
}

void handleSignup(Service& svc, http::ResponseWriter& w, http::Request& r) {
  // Every sign-up counts, so that one address cannot mail-bomb or churn pending accounts.
  std::string client = PeerHost(r);
  // Checked before the body is read, so a blocked client costs no parsing or store work.
  if (svc.signup_limiter.blocked(client)) {
    return WriteJSONError(w, 429, "Too many sign-up attempts. Try again in a few minutes.");
  }
  SignupBody b;
  if (!decode(w, r, b)) return;
  // Counted before SignUp runs, so accepted and rejected sign-ups weigh the same. A body that
  // fails to decode has returned already and is not counted.
  svc.signup_limiter.failed(client);
  std::string org(TrimSpace(b.Organization));
  if (org.empty()) org = b.Email.substr(0, b.Email.find('@'));
  auto res = svc.Store->SignUp(r.ctx, org, b.Email, b.Password);
  if (!res) {
    // Gives the same status and body as a successful sign-up, so the reply does not reveal that
    // the address is registered.
    if (res.error().Is(ErrEmailTaken())) return WriteJSON(w, 202, Status("check_email"));
    // The store's own error text reaches the client here, so SignUp's messages are user-visible.
    return WriteJSONError(w, 400, res.error().message());
  }
  std::string link = LinkBase(svc) + "/account/verify?token=" + res->token;
  // A mail failure is only logged; the account request is already stored and the client still gets
  // 202.
  if (auto sent = svc.Mail->SendVerification(r.ctx, res->user.Email, link); !sent) {
    log::Printf("sending verification to %s: %v", res->user.Email, sent.error());
  }
  WriteJSON(w, 202, Status("check_email"));
}

// Opened from the mailed link in a browser, so every outcome is an HTML page and not JSON.
void handleVerify(Service& svc, http::ResponseWriter& w, http::Request& r) {
  std::string token = r.Query().Get("token");
  if (token.empty()) {
    return RenderVerified(svc, w, 400, "Something's missing",
                          "That link is incomplete. Try copying it from the email again.", false);
  }
  auto v = svc.Store->VerifyEmail(r.ctx, token);
  if (!v) {
    // A spent or expired token gets 410, since retrying cannot help. Other errors get 500 and text
    // that invites another try with the same link.
    if (v.error().Is(ErrTokenUsed())) {
      return RenderVerified(
          svc, w, 410, "This link has expired",
          "Verification links last 24 hours and work once. Sign up again to get a fresh one.",
          false);
    }
    return RenderVerified(svc, w, 500, "Verification failed",
                          "Something went wrong on our end. Please try the link again shortly.",
                          false);
  }
  const auto& [tenant, user] = *v;
  if (auto p = svc.Store->Provision(r.ctx, tenant.ID, svc.Defaults); !p) {
    log::Printf("ERROR: provisioning tenant %s (%s): %v", tenant.Slug, tenant.ID, p.error());
  }
  log::Printf("workspace verified: %s (tenant %s)", user.Email, tenant.Slug);
  RenderVerified(svc, w, 200, "Email confirmed",
                 "Thanks — " + user.Email + " is verified and " + tenant.Name +
                     " is ready. Sign in to continue.",
                 true);
}

void handleLogin(Service& svc, http::ResponseWriter& w, http::Request& r) {
  LoginBody b;
  if (!decode(w, r, b)) return;
  std::string key = loginAttemptKey(r, b.Email);
  // Tested before Authenticate, so while a key is blocked even the right password is refused.
  if (svc.login_limiter.blocked(key)) {
    return WriteJSONError(w, 429, "Too many failed sign-in attempts. Try again in a few minutes.");
  }
  auto user = svc.Store->Authenticate(r.ctx, b.Email, b.Password);
  if (!user) {
    const Error& e = user.error();
    // An unconfirmed address or a suspended workspace does not count as a failed guess; every
    // other error does.
    if (!e.Is(ErrEmailNotVerified()) && !e.Is(ErrTenantSuspended())) svc.login_limiter.failed(key);
    if (e.Is(ErrEmailNotVerified())) {
      return WriteJSONError(w, 403, "Please confirm your email address first.");
    }
    if (e.Is(ErrTenantSuspended())) return WriteJSONError(w, 403, "This workspace is suspended.");
    // All remaining errors share one message, so the reply does not say which part was wrong.
    return WriteJSONError(w, 401, "Invalid email/username or password.");
  }
  // The password count is cleared here, before any second factor. Codes have their own limiter in
  // handle2FA.
  svc.login_limiter.succeeded(key);
  auto has = svc.Store->HasTOTP(r.ctx, user->ID);
  // If the second factor cannot be read, sign-in stops. Assuming there is none would hand out an
  // active session on the password alone.
  if (!has) return WriteJSONError(w, 500, "Sign in failed.");
  // With a second factor the session starts as pending_2fa, which ActiveUser rejects until
  // handle2FA promotes it.
  auto s = svc.Store->CreateSession(r.ctx, *has ? "pending_2fa" : "active", *user);
  if (!s) return WriteJSONError(w, 500, "Sign in failed.");
  SetSessionCookie(w, svc, *s);
  json::Object o = Status(s->State);
  o["twoFactor"] = *has;
  WriteJSON(w, 200, o);
}

void handle2FA(Service& svc, http::ResponseWriter& w, http::Request& r) {
  CodeBody b;
  if (!decode(w, r, b)) return;
  auto cookie = r.CookieValue(kAccountCookie);
  // Starts as a failure, so a missing or empty cookie ends in the same 401 as an unknown session.
  Result<Session> s = Fail(ErrNotFound());
  if (cookie && !cookie->empty()) s = svc.Store->LookupSession(r.ctx, *cookie);
  // An already active session is refused too; this step accepts only a half-finished sign-in.
  if (!s || s->State != "pending_2fa") {
    return WriteJSONError(w, 401, "No sign-in is in progress.");
  }
  // Keyed by user and not by client, so switching address or starting another sign-in does not
  // give a fresh set of guesses.
  if (svc.code_limiter.blocked(s->UserID)) {
    return WriteJSONError(w, 429, "Too many codes were not accepted. Try again in a few minutes.");
  }
  // The client's flag picks the kind of code, and one kind is not tried as the other. has_value()
  // turns any store error into a refusal.
  bool ok = b.Recovery ? svc.Store->ConsumeRecoveryCode(r.ctx, s->UserID, b.Code).has_value()
                       : svc.Store->checkCode(r.ctx, s->UserID, b.Code, true).has_value();
  if (!ok) {
    svc.code_limiter.failed(s->UserID);
    return WriteJSONError(w, 401, "That code was not accepted.");
  }
  svc.code_limiter.succeeded(s->UserID);
  // The dereference is valid because the lookup above could succeed only with a cookie present.
  // Promotion can still fail, for instance if the session ended in the meantime, and then no
  // cookie is set.
  auto promoted = svc.Store->PromoteSession(r.ctx, *cookie);
  if (!promoted) return WriteJSONError(w, 401, "No sign-in is in progress.");
  // Sent again so that the browser holds the token and expiry of the promoted session.
  SetSessionCookie(w, svc, *promoted);
  WriteJSON(w, 200, Status("active"));
}

void handleLogout(Service& svc, http::ResponseWriter& w, http::Request& r) {
  // Without a cookie there is nothing to delete, yet the request still answers 200, so signing out
  // twice works.
  if (auto cookie = r.CookieValue(kAccountCookie)) (void)svc.Store->DeleteSession(r.ctx, *cookie);
  ClearSessionCookie(w, svc);
  WriteJSON(w, 200, Status("signed_out"));
}

// Answers 200 in every case and puts the result in "state", so a page can ask who is signed in
// without handling an error status.
void handleSession(Service& svc, http::ResponseWriter& w, http::Request& r) {
  json::Object o;
  auto s = SessionFor(svc, r);
  if (!s) {
    o["state"] = "anonymous";
    // Sent only when there is no session; the other replies have no "passkeys" key.
    o["passkeys"] = PasskeyLoginOffered(svc, r);
    return WriteJSON(w, 200, o);
  }
  if (!s->Active()) {
    o["state"] = "pending_2fa";
    return WriteJSON(w, 200, o);
  }
  auto u = svc.Store->UserByID(r.ctx, s->UserID);
  auto t = svc.Store->TenantByID(r.ctx, s->TenantID);
  // A session whose user or tenant cannot be loaded is reported as anonymous.
  if (!u || !t) {
    o["state"] = "anonymous";
    return WriteJSON(w, 200, o);
  }
  auto has = svc.Store->HasTOTP(r.ctx, u->ID);
  auto left = svc.Store->RemainingRecoveryCodes(r.ctx, u->ID);
  o["state"] = "active";
  o["email"] = u->Email;
  o["role"] = u->Role;
  o["tenant"] = t->Slug;
  o["tenantName"] = t->Name;
  o["tenantStatus"] = t->Status;
  // A failed read of either value does not fail the request; the reply then carries false and 0.
  o["twoFactor"] = has ? *has : false;
  o["recoveryCodesLeft"] = left ? *left : 0;
  WriteJSON(w, 200, o);
}

void handleEnroll(Service& svc, http::ResponseWriter& w, http::Request& r) {
  auto active = ActiveUser(svc, r);
  if (!active) return WriteJSONError(w, 401, "Not signed in.");
  // The pair holds the secret for typing in by hand, then the text that is drawn as the QR code.
  auto e = svc.Store->EnsureTOTPEnrolment(r.ctx, svc.Issuer, active->first);
  if (!e) return WriteJSONError(w, 409, e.error().message());
  auto qr = QRDataURI(e->second);
  if (!qr) return WriteJSONError(w, 500, "Could not render the QR code.");
  json::Object o;
  o["secret"] = e->first;
  o["qr"] = *qr;
  WriteJSON(w, 200, o);
}

void handleConfirm(Service& svc, http::ResponseWriter& w, http::Request& r) {
  CodeBody b;
  if (!decode(w, r, b)) return;
  auto s = SessionFor(svc, r);
  if (!s || !s->Active()) return WriteJSONError(w, 401, "Not signed in.");
  auto codes = svc.Store->ConfirmTOTP(r.ctx, s->UserID, b.Code);
  if (!codes) return WriteJSONError(w, 400, "That code was not accepted.");
  (void)svc.Store->DeleteUserSessions(r.ctx, s->UserID);
  // Only the two ids are filled in, taken from the session; no user record is loaded here.
  User u;
  u.ID = s->UserID;
  u.TenantID = s->TenantID;
  // The user's sessions were just deleted, including the one behind this request's cookie. Without
  // this new session the browser would be signed out right after enabling the second factor.
  auto fresh = svc.Store->CreateSession(r.ctx, "active", u);
  if (!fresh) return WriteJSONError(w, 500, "Could not refresh the session.");
  SetSessionCookie(w, svc, *fresh);
  json::Object o = Status("enabled");
  json::Array list;
  for (const auto& c : *codes) list.emplace_back(c);
  o["recoveryCodes"] = std::move(list);
  WriteJSON(w, 200, o);
}

void handleEmailChange(Service& svc, http::ResponseWriter& w, http::Request& r) {
  EmailBody b;
  if (!decode(w, r, b)) return;
  auto active = ActiveUser(svc, r);
  if (!active) return WriteJSONError(w, 401, "Not signed in.");
  const User& u = active->first;
  // An open session is not enough to move the account; the password is asked for again.
  if (!svc.Store->VerifyPassword(r.ctx, u.ID, b.Password)) {
    return WriteJSONError(w, 403, "That password was not accepted.");
  }
  // Nothing switches yet: the returned token goes to the new address, and handleConfirmEmailChange
  // completes the change when the link is opened.
  auto token = svc.Store->RequestEmailChange(r.ctx, u.ID, b.Email);
  if (!token) {
    if (token.error().Is(ErrSameEmail())) {
      return WriteJSONError(w, 400, "That is already your email address.");
    }
    if (token.error().Is(ErrEmailTaken())) {
      return WriteJSONError(w, 409, "That address is already registered.");
    }
    return WriteJSONError(w, 400, token.error().message());
  }
  std::string to(TrimSpace(b.Email));
  std::string link = LinkBase(svc) + "/account/email-change?token=" + *token;
  if (auto sent = svc.Mail->SendEmailChange(r.ctx, to, link); !sent) {
    log::Printf("sending email-change confirmation to %s: %v", to, sent.error());
  }
  json::Object o = Status("check_email");
  o["pendingEmail"] = to;
  WriteJSON(w, 202, o);
}

void handleEmailChangeCancel(Service& svc, http::ResponseWriter& w, http::Request& r) {
  auto active = ActiveUser(svc, r);
  if (!active) return WriteJSONError(w, 401, "Not signed in.");
  if (!svc.Store->CancelEmailChange(r.ctx, active->first.ID)) {
    return WriteJSONError(w, 500, "Could not cancel the change.");
  }
  WriteJSON(w, 200, Status("cancelled"));
}

void handleDisable2FA(Service& svc, http::ResponseWriter& w, http::Request& r) {
  DisableBody b;
  if (!decode(w, r, b)) return;
  auto active = ActiveUser(svc, r);
  if (!active) return WriteJSONError(w, 401, "Not signed in.");
  const User& u = active->first;
  auto has = svc.Store->HasTOTP(r.ctx, u.ID);
  if (!has) return WriteJSONError(w, 500, "Could not read your second factor.");
  if (!*has) return WriteJSONError(w, 400, "Two-factor authentication is not enabled.");
  // Either proof is enough. The code is tried first and the password only if that did not succeed,
  // so a wrong code with the right password still passes.
  bool proof = false;
  // A blank code is skipped and never reaches checkCode.
  if (!TrimSpace(b.Code).empty() && svc.Store->checkCode(r.ctx, u.ID, b.Code, true)) proof = true;
  if (!proof && !b.Password.empty() && svc.Store->VerifyPassword(r.ctx, u.ID, b.Password)) {
    proof = true;
  }
  if (!proof) {
    return WriteJSONError(w, 403, "Enter your password or a current code to turn this off.");
  }
  if (!svc.Store->DisableTOTP(r.ctx, u.ID)) {
    return WriteJSONError(w, 500, "Could not turn off two-factor authentication.");
  }
  log::Printf("two-factor disabled for user %s", u.ID);
  json::Object o = Status("disabled");
  o["twoFactor"] = false;
  WriteJSON(w, 200, o);
}

void handleConfirmEmailChange(Service& svc, http::ResponseWriter& w, http::Request& r) {
  std::string token = r.Query().Get("token");
  if (token.empty()) {
    return RenderVerified(svc, w, 400, "Something's missing",
                          "That link is incomplete. Try copying it from the email again.", false);
  }
  // No session is consulted: the token alone names the user, so the link also works in a browser
  // that is not signed in.
  auto u = svc.Store->ConfirmEmailChange(r.ctx, token);
  if (!u) {
    if (u.error().Is(ErrTokenUsed())) {
      return RenderVerified(svc, w, 410, "This link has expired",
                            "Confirmation links last 2 hours and work once. Request the change "
                            "again from your profile.",
                            false);
    }
    // The address was free when requested, but someone else may have registered it before the link
    // was opened.
    if (u.error().Is(ErrEmailTaken())) {
      return RenderVerified(svc, w, 409, "That address is taken",
                            "Someone registered this address while the request was outstanding. "
                            "Try a different one.",
                            false);
    }
    return RenderVerified(svc, w, 500, "Confirmation failed",
                          "Something went wrong on our end. Please try the link again shortly.",
                          false);
  }
  log::Printf("account email changed: user %s is now %s", u->ID, u->Email);
  RenderVerified(svc, w, 200, "Email updated",
                 "Thanks — " + u->Email + " is now the address you sign in with.", true);
}

// The account pages.
void RenderPage(Service& svc, http::ResponseWriter& w, const std::string& page,
                const std::string& title, TemplateValues extra = {}) {
  // Set after the caller's values, so these two win over entries of the same name in extra.
  extra["Title"] = title;
  extra["Issuer"] = svc.Issuer;
  svc.Pages->Render(w, 200, page, extra);
}

void Redirect(http::ResponseWriter& w, const std::string& to) {
  // Headers have to be in place before WriteHeader sends them.
  w.Header().Set("Location", to);
  w.WriteHeader(302);
}

// The page form of handleEnroll: the same enrolment call, but visitors without an active session
// go to the sign-in page, and a refused enrolment leads to the home page.
void handleSetupPage(Service& svc, http::ResponseWriter& w, http::Request& r) {
  auto active = ActiveUser(svc, r);
  if (!active) return Redirect(w, "/login");
  auto e = svc.Store->EnsureTOTPEnrolment(r.ctx, svc.Issuer, active->first);
  if (!e) return Redirect(w, "/");
  auto qr = QRDataURI(e->second);
  if (!qr) return WriteJSONError(w, 500, "Could not render the QR code.");
  RenderPage(svc, w, "setup", "Set up two-factor authentication",
             {{"QR", *qr}, {"Secret", e->first}});
}

}  // namespace

// Returns pending_2fa sessions as well as active ones, so callers must check Active() before
// treating the user as signed in.
Result<Session> SessionFor(const Service& svc, const http::Request& r) {
  auto cookie = r.CookieValue(kAccountCookie);
  if (!cookie || cookie->empty()) return Fail(ErrNotFound());
  return svc.Store->LookupSession(r.ctx, *cookie);
}

// Succeeds only for an active session whose user and tenant both load. It does not look at the
// tenant's status; ActiveMembership does.
Result<std::pair<User, Tenant>> ActiveUser(const Service& svc, const http::Request& r) {
  auto s = SessionFor(svc, r);
  if (!s) return Fail(s.error());
  // A pending second factor looks to callers the same as having no session.
  if (!s->Active()) return Fail(ErrNotFound());
  auto u = svc.Store->UserByID(r.ctx, s->UserID);
  if (!u) return Fail(u.error());
  auto t = svc.Store->TenantByID(r.ctx, s->TenantID);
  if (!t) return Fail(t.error());
  return std::pair{*u, *t};
}

// The strictest of the three lookups: it needs a signed-in user, an active workspace and an active
// membership in it.
Result<ActiveMember> ActiveMembership(const Service& svc, const http::Request& r) {
  auto a = ActiveUser(svc, r);
  if (!a) return Fail(a.error());
  // A suspended workspace ends the sessions its accounts already hold.
  if (a->second.Status != "active") return Fail(ErrTenantSuspended());
  auto m = svc.Store->MembershipFor(r.ctx, a->first.ID, a->second.ID);
  if (!m) return Fail(m.error());
  if (!m->Active()) return Fail(ErrNoMembership());
  // The membership's role wins, and the user's own role fills in only when it is empty: an empty
  // membership role with "viewer" on the user gives "viewer".
  if (m->Role.empty()) m->Role = a->first.Role;
  // No role anywhere gives no account, never a guessed one.
  if (m->Role.empty()) return Fail(ErrNoMembership());
  return ActiveMember{a->first, a->second, *m};
}

// The closures keep a reference to svc, so it must outlive the mux. Profile and WebAuthn routes
// are added from here, so a caller should not register them again on the same mux.
void RegisterRoutes(http::ServeMux& mux, Service& svc) {
  auto bind = [&svc](void (*h)(Service&, http::ResponseWriter&, http::Request&)) {
    // h is captured by value because bind's parameter is gone by the time a request arrives.
    return [&svc, h](http::ResponseWriter& w, http::Request& r) { h(svc, w, r); };
  };
  // For state-changing routes: adds the same-origin check around the bound handler. The helper is
  // used only during this call, so capturing bind by reference is fine.
  auto post = [&](void (*h)(Service&, http::ResponseWriter&, http::Request&)) {
    return SameOrigin(bind(h));
  };
  mux.Handle("POST /api/account/signup", post(handleSignup));
  mux.Handle("POST /api/account/login", post(handleLogin));
  mux.Handle("POST /api/account/2fa", post(handle2FA));
  mux.Handle("POST /api/account/logout", post(handleLogout));
  mux.Handle("GET /api/account/session", bind(handleSession));
  mux.Handle("POST /api/account/2fa/enroll", post(handleEnroll));
  mux.Handle("POST /api/account/2fa/confirm", post(handleConfirm));
  // Opened from an email and so often from another site, which is why it takes bind and not post.
  mux.Handle("GET /account/verify", bind(handleVerify));
  RegisterProfileRoutes(mux, svc);
  // The account pages.
  mux.Handle("GET /signup", [&svc](http::ResponseWriter& w, http::Request&) {
    RenderPage(svc, w, "signup", "Create your workspace");
  });
  mux.Handle("GET /login", [&svc](http::ResponseWriter& w, http::Request&) {
    RenderPage(svc, w, "login", "Sign in");
  });
  mux.Handle("GET /login/2fa", [&svc](http::ResponseWriter& w, http::Request&) {
    RenderPage(svc, w, "twofactor", "Two-factor authentication");
  });
  mux.Handle("GET /account/2fa/setup", bind(handleSetupPage));
  RegisterWebAuthnRoutes(mux, svc);
}

// Called by RegisterRoutes. The three POST routes get the same-origin check, and svc is again held
// by reference.
void RegisterProfileRoutes(http::ServeMux& mux, Service& svc) {
  auto bind = [&svc](void (*h)(Service&, http::ResponseWriter&, http::Request&)) {
    return [&svc, h](http::ResponseWriter& w, http::Request& r) { h(svc, w, r); };
  };
  mux.Handle("POST /api/account/email", SameOrigin(bind(handleEmailChange)));
  mux.Handle("POST /api/account/email/cancel", SameOrigin(bind(handleEmailChangeCancel)));
  mux.Handle("POST /api/account/2fa/disable", SameOrigin(bind(handleDisable2FA)));
  // Reached through the mailed link, so it has no origin check and relies on the token in the
  // query.
  mux.Handle("GET /account/email-change", bind(handleConfirmEmailChange));
}

}  // namespace vl::shell::controlplane
