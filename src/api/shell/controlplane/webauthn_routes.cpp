// The passkey routes of workspace accounts under /api/account/webauthn/: registration, sign-in,
// list and delete. A passkey sign-in makes the same workspace session as a password sign-in:
// active, or waiting for the second factor when the authenticator did not verify the user and
// the account has an authenticator app.
#include "api/core/gate/reply.h"
#include "api/shell/controlplane/accounts.h"
#include "api/shell/passkeys/ceremony.h"
#include "api/shell/passkeys/requests.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/http/header.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace vl::shell::controlplane {

using namespace vl::controlplane;

namespace {

using api::core::WriteJSON;
using api::core::WriteJSONError;
namespace passkeys = shell::passkeys;

// 64 KiB in bytes. It bounds the request as a whole in webauthnPre and is passed again to each
// decode or read.
constexpr size_t kBodyLimit = 65536;
constexpr const char* kNotUsable = "Passkeys need the panel to be served over HTTPS on a hostname.";
constexpr const char* kNotSignedIn = "Not signed in.";
constexpr const char* kInvalid = "Invalid request.";

std::string Stamp(Time t) { return FormatRFC3339(t); }

// Registration and deletion answer with this list too, so a client has the new state without a
// second request. If the records can't be read the whole reply is a 500, not a shorter list.
void writeCredentialList(Service& svc, http::ResponseWriter& w, http::Request& r,
                         const std::string& user_id) {
  auto creds = svc.Store->WebAuthnCredentials(r.ctx, user_id);
  if (!creds) return WriteJSONError(w, 500, "Could not read your passkeys.");
  json::Array list;
  for (const auto& c : *creds) {
    json::Object o;
    o["id"] = c.ID;
    o["label"] = c.Label;
    o["addedAt"] = Stamp(c.CreatedAt);
    // The key is left out until the passkey has been used, so clients must test for its presence.
    if (c.LastUsedAt) o["lastUsed"] = Stamp(*c.LastUsedAt);
    // The stored kind wins. A row without one gets a kind worked out from the credential, and if
    // that gives nothing either, the key is left out.
    std::string kind = c.Kind.empty() ? auth::CredentialKind(c.Credential) : c.Kind;
    if (!kind.empty()) o["kind"] = kind;
    list.push_back(std::move(o));
  }
  WriteJSON(w, 200, json::Value(json::Object{{"passkeys", std::move(list)}}));
}

// The cookie expires together with the session, and HttpOnly keeps page scripts from reading it.
// With Lax the browser sends it on top-level navigation from another site but not on a cross-site
// POST.
void setAccountCookie(http::ResponseWriter& w, const Service& svc, const Session& s) {
  http::Cookie c;
  c.name = kAccountCookie;
  c.value = s.Token;
  c.path = "/";
  c.expires = FormatHTTPDate(s.ExpiresAt);
  c.http_only = true;
  c.secure = svc.Secure;
  c.same_site = "Lax";
  // Add, not Set, so that another Set-Cookie line already on the response stays.
  w.Header().Add("Set-Cookie", c.String());
}

// The passkey routes of one service, with the ceremonies they have open.
class passkeyRoutes {
 public:
  // The lambda reads svc.Secure when it is called, not once at construction. It holds a reference,
  // as svc_ does, so the service must outlive this object.
  explicit passkeyRoutes(Service& svc)
      : svc_(svc),
        flights_("vl_account_webauthn", "/api/account/webauthn/", [&svc] { return svc.Secure; }) {}
  void handleWebAuthnLoginBegin(http::ResponseWriter& w, http::Request& r);
  void handleWebAuthnLoginFinish(http::ResponseWriter& w, http::Request& r);
  void handleWebAuthnRegisterBegin(http::ResponseWriter& w, http::Request& r);
  void handleWebAuthnRegisterFinish(http::ResponseWriter& w, http::Request& r);
  void handleWebAuthnCredentials(http::ResponseWriter& w, http::Request& r);
  void handleWebAuthnDelete(http::ResponseWriter& w, http::Request& r);

 private:
  Result<std::shared_ptr<const auth::webauthn::RelyingParty>> relyingParty(
      const http::Request& r) const;
  // The common start of the four ceremony handlers. A null result means the error reply is already
  // written, and the caller must return without writing another.
  std::shared_ptr<const auth::webauthn::RelyingParty> webauthnPre(http::ResponseWriter& w,
                                                                  http::Request& r);
  Service& svc_;
  passkeys::FlightStore flights_;
};

Result<std::shared_ptr<const auth::webauthn::RelyingParty>> passkeyRoutes::relyingParty(
    const http::Request& r) const {
  // The relying party comes from the request's own host and scheme, in begin and finish alike, so
  // both halves of a ceremony should arrive under the same host.
  return passkeys::RelyingPartyFor(r.host, passkeys::RequestScheme(r, svc_.Secure), "Velmora");
}

std::shared_ptr<const auth::webauthn::RelyingParty> passkeyRoutes::webauthnPre(
    http::ResponseWriter& w, http::Request& r) {
  if (!WebAuthnAvailable(svc_, r)) {
    WriteJSONError(w, 400, kNotUsable);
    return nullptr;
  }
  auto rp = relyingParty(r);
  if (!rp) {
    WriteJSONError(w, 400, rp.error().message());
    return nullptr;
  }
  // Set before any handler touches the body, so every later read in the ceremony handlers is
  // bounded.
  r.LimitBody(kBodyLimit);
  return *rp;
}

// First half of a registration. The options go to the browser, while the session data, label and
// kind wait in a flight until the finish handler takes it back. The session is checked before the
// body is decoded, so a caller who is not signed in gets 401 whatever was sent.
void passkeyRoutes::handleWebAuthnRegisterBegin(http::ResponseWriter& w, http::Request& r) {
  auto rp = webauthnPre(w, r);
  if (!rp) return;
  auto active = ActiveUser(svc_, r);
  if (!active) return WriteJSONError(w, 401, kNotSignedIn);
  passkeys::RegisterBeginRequest req;
  if (!httpx::DecodeBody(w, r, req, kBodyLimit, kInvalid)) return;
  const std::string& id = active->first.ID;
  auto user = svc_.Store->GetWebAuthnUser(r.ctx, id);
  if (!user) return WriteJSONError(w, 500, "Could not start passkey registration.");
  auto begun = rp->BeginRegistration(
      user->Ceremony(), passkeys::RegistrationOptions(req.Kind, user->WebAuthnCredentials()));
  if (!begun) return WriteJSONError(w, 500, "Could not start passkey registration.");
  passkeys::Flight f;
  f.Data = begun->Session;
  // Ties the ceremony to this account; the finish handler compares it with whoever is signed in by
  // then.
  f.Subject = id;
  f.Label = req.Label;
  f.Kind = req.Kind;
  // Must come before the reply body, since saving works on the response and headers can't be added
  // once the body is written. Only f is moved away, so begun->Options is still good below.
  if (!flights_.Save(w, std::move(f))) {
    return WriteJSONError(w, 500, "Could not start passkey registration.");
  }
  WriteJSON(w, 200, begun->Options);
}

// Second half of a registration: it takes the flight, verifies the authenticator's answer against
// the saved session data, stores the credential and replies with the new list.
void passkeyRoutes::handleWebAuthnRegisterFinish(http::ResponseWriter& w, http::Request& r) {
  auto rp = webauthnPre(w, r);
  if (!rp) return;
  auto active = ActiveUser(svc_, r);
  if (!active) return WriteJSONError(w, 401, kNotSignedIn);
  const std::string& id = active->first.ID;
  auto flight = flights_.Take(w, r);
  // A flight begun by another account gets the same 400 as a missing one. That happens when
  // someone signs out and in as somebody else between the two steps.
  if (!flight || flight->Subject != id) {
    return WriteJSONError(w, 400, "That passkey setup expired — start again.");
  }
  auto user = svc_.Store->GetWebAuthnUser(r.ctx, id);
  if (!user) return WriteJSONError(w, 500, "Could not finish passkey registration.");
  auto body = r.ReadAll(kBodyLimit);
  // A body that could not be read turns into a failed credential here, so both kinds of failure
  // meet in the one 400 below.
  Result<auth::Credential> cred =
      body ? rp->FinishRegistration(user->Ceremony(), flight->Data, *body) : Fail(body.error());
  if (!cred) return WriteJSONError(w, 400, "That passkey could not be verified.");
  // What the credential itself shows comes before what the client asked for at begin, which is
  // only the fallback.
  std::string kind = auth::CredentialKind(*cred);
  if (kind.empty()) kind = flight->Kind;
  // An authenticator that is already registered is turned away here, with the store's own message
  // in the 409.
  if (auto added = svc_.Store->AddWebAuthnCredential(r.ctx, id, flight->Label, kind, &*cred);
      !added) {
    return WriteJSONError(w, 409, added.error().message());
  }
  writeCredentialList(svc_, w, r, id);
}

// Begins a sign-in in one of three ways. An address with passkeys gets a ceremony for that
// account, an address without gets a decoy, and no address gets a discoverable ceremony in which
// the passkey itself says whose it is. The flight's Subject and Decoy carry that choice to the
// finish handler.
void passkeyRoutes::handleWebAuthnLoginBegin(http::ResponseWriter& w, http::Request& r) {
  auto rp = webauthnPre(w, r);
  if (!rp) return;
  passkeys::LoginBeginRequest req;
  if (!httpx::DecodeBody(w, r, req, kBodyLimit, kInvalid)) return;
  auto any = svc_.Store->AnyWebAuthnCredentials(r.ctx);
  // Asked before the address is looked at, so this 404 is about the service as a whole and not
  // about one account. A failed lookup ends here too.
  if (!any || !*any) return WriteJSONError(w, 404, "No passkeys are registered.");
  auto opts = passkeys::LoginOptions(req.Kind);
  passkeys::Flight f;
  f.Kind = req.Kind;
  // Starts as a failure, so that an unknown address, an account without passkeys, a failed lookup
  // and a failed BeginLogin all reach the decoy branch through the one test on begun.
  Result<auth::webauthn::Begun> begun = Fail("not begun");
  // An address of nothing but spaces becomes empty and takes the path without a name.
  const std::string email(TrimSpace(req.Email));
  if (!email.empty()) {
    auto found = svc_.Store->userByEmail(r.ctx, email);
    if (found) {
      auto user = svc_.Store->GetWebAuthnUser(r.ctx, found->ID);
      if (user && !user->credentials.empty()) {
        begun = rp->BeginLogin(user->Ceremony(), opts);
        if (begun) f.Subject = found->ID;
      }
    }
    if (!begun) {
      // Who has passkeys is not told: a name without them gets a ceremony that never succeeds.
      begun = rp->BeginDiscoverableLogin(opts);
      // Subject stays empty on a decoy, so this flag is what tells it from a real discoverable
      // sign-in.
      f.Decoy = true;
    }
  } else {
    begun = rp->BeginDiscoverableLogin(opts);
  }
  if (!begun) return WriteJSONError(w, 500, "Could not start passkey sign-in.");
  f.Data = begun->Session;
  if (!flights_.Save(w, std::move(f))) {
    return WriteJSONError(w, 500, "Could not start passkey sign-in.");
  }
  WriteJSON(w, 200, begun->Options);
}

// Second half of a sign-in. The flight decides how the answer is verified, each path leaves its
// result or error in verified, and only after that is a session made. A refusal therefore returns
// before any account cookie is set.
void passkeyRoutes::handleWebAuthnLoginFinish(http::ResponseWriter& w, http::Request& r) {
  auto rp = webauthnPre(w, r);
  if (!rp) return;
  auto flight = flights_.Take(w, r);
  if (!flight) return WriteJSONError(w, 400, "That sign-in expired — try again.");

  struct Verified {
    User user;
    Tenant tenant;
    auth::Credential cred;
  };
  // A decoy keeps this starting error and so ends in the ordinary 401.
  Result<Verified> verified = Fail(ErrNoCredential());
  // Has to be tested before Subject. A decoy holds the session data of a discoverable ceremony, so
  // without this test a valid passkey could complete it in the branch without a name.
  if (!flight->Decoy) {
    auto body = r.ReadAll(kBodyLimit);
    if (!body) {
      verified = Fail(body.error());
    } else if (!flight->Subject.empty()) {
      auto user = svc_.Store->GetWebAuthnUser(r.ctx, flight->Subject);
      if (!user) {
        verified = Fail(user.error());
      } else if (auto t = svc_.Store->TenantByID(r.ctx, user->User.TenantID); !t) {
        verified = Fail(t.error());
      } else if (t->Status == "suspended") {
        verified = Fail(ErrTenantSuspended());
      } else if (auto cred = rp->FinishLogin(user->Ceremony(), flight->Data, *body); !cred) {
        verified = Fail(cred.error());
      } else {
        verified = Verified{user->User, *t, std::move(*cred)};
      }
    } else {
      std::optional<std::pair<WebAuthnUser, Tenant>> found;
      std::optional<Error> handler_error;
      // Called back during verification with the user handle the authenticator sent, to find the
      // account whose keys apply.
      auto handler = [&](std::string_view,
                         std::string_view handle) -> Result<auth::webauthn::User> {
        auto u = svc_.Store->WebAuthnUserByHandle(r.ctx, handle);
        if (!u) {
          // Kept apart because the library's error need not carry the store's. The 403 for a
          // suspended workspace depends on finding it again below.
          handler_error = u.error();
          return Fail(u.error());
        }
        // Saved for after the verification. The success branch dereferences found, and so relies
        // on this handler having run.
        found = *u;
        return u->first.Ceremony();
      };
      auto got = rp->FinishDiscoverableLogin(handler, flight->Data, *body);
      if (!got) {
        verified = Fail(handler_error ? *handler_error : got.error());
      } else {
        verified = Verified{found->first.User, found->second, std::move(got->second)};
      }
    }
  }
  if (!verified) {
    if (verified.error().Is(ErrTenantSuspended())) {
      return WriteJSONError(w, 403, "This workspace is suspended.");
    }
    // The caller learns only that the passkey was refused, and the reason goes to the log. A decoy
    // is logged with named=false although an address was given, because its Subject is empty.
    log::Printf("passkey sign-in rejected (named=%t): %v", !flight->Subject.empty(),
                verified.error());
    return WriteJSONError(w, 401, "That passkey was not accepted.");
  }
  // The result of the touch that follows is dropped, so a failure to record the use does not stop
  // the sign-in.
  auto& v = *verified;
  (void)svc_.Store->TouchWebAuthnCredential(r.ctx, v.user.ID, &v.cred);
  std::string state = "active";
  // A passkey whose authenticator checked a PIN or a biometric counts as both factors. Without
  // that flag an account with an authenticator app gets pending_2fa, and one without an app is
  // active at once.
  if (!v.cred.Flags.UserVerified) {
    auto has = svc_.Store->HasTOTP(r.ctx, v.user.ID);
    // A failed lookup must end the sign-in. Read as "no app", it would let the account in without
    // its second factor.
    if (!has) return WriteJSONError(w, 500, "Sign in failed.");
    if (*has) state = "pending_2fa";
  }
  // The state is stored in the session itself; the status in the reply only tells the client which
  // step comes next.
  auto s = svc_.Store->CreateSession(r.ctx, state, v.user);
  if (!s) return WriteJSONError(w, 500, "Sign in failed.");
  setAccountCookie(w, svc_, *s);
  WriteJSON(w, 200,
            json::Value(json::Object{
                {"status", state}, {"email", v.user.Email}, {"tenant", v.tenant.Slug}}));
}

void passkeyRoutes::handleWebAuthnCredentials(http::ResponseWriter& w, http::Request& r) {
  if (!WebAuthnAvailable(svc_, r)) return WriteJSONError(w, 400, kNotUsable);
  auto active = ActiveUser(svc_, r);
  if (!active) return WriteJSONError(w, 401, kNotSignedIn);
  writeCredentialList(svc_, w, r, active->first.ID);
}

void passkeyRoutes::handleWebAuthnDelete(http::ResponseWriter& w, http::Request& r) {
  if (!WebAuthnAvailable(svc_, r)) return WriteJSONError(w, 400, kNotUsable);
  auto active = ActiveUser(svc_, r);
  if (!active) return WriteJSONError(w, 401, kNotSignedIn);
  const std::string id = r.Query().Get("id");
  // The delete is given the account as well as the passkey id, so an id that belongs to someone
  // else is answered as not found.
  if (auto del = svc_.Store->DeleteWebAuthnCredential(r.ctx, active->first.ID, id); !del) {
    return WriteJSONError(w, 404, "That passkey was not found.");
  }
  writeCredentialList(svc_, w, r, active->first.ID);
}

}  // namespace

// The store is tested first, and the passkey handlers call this before anything else, which is why
// they can use svc.Store without a test of their own.
bool WebAuthnAvailable(const Service& svc, const http::Request& r) {
  return svc.Store && passkeys::WebAuthnUsableHost(r.host, passkeys::RequestScheme(r, svc.Secure));
}

// If the store can't answer, passkey sign-in is not offered.
bool PasskeyLoginOffered(const Service& svc, const http::Request& r) {
  if (!WebAuthnAvailable(svc, r)) return false;
  auto any = svc.Store->AnyWebAuthnCredentials(r.ctx);
  return any && *any;
}

// All six handlers share one passkeyRoutes and so one flight store, which lets the finish route
// find what the begin route saved.
void RegisterWebAuthnRoutes(http::ServeMux& mux, Service& svc) {
  auto routes = std::make_shared<passkeyRoutes>(svc);
  // Each handler holds its own copy of the shared pointer, so the object lives as long as the mux
  // keeps a handler. bind takes routes by reference, which is fine because it is used only inside
  // this function.
  auto bind = [&routes](void (passkeyRoutes::*h)(http::ResponseWriter&, http::Request&)) {
    return [routes, h](http::ResponseWriter& w, http::Request& r) { ((*routes).*h)(w, r); };
  };
  mux.Handle("POST /api/account/webauthn/login/begin",
             bind(&passkeyRoutes::handleWebAuthnLoginBegin));
  mux.Handle("POST /api/account/webauthn/login/finish",
             bind(&passkeyRoutes::handleWebAuthnLoginFinish));
  mux.Handle("POST /api/account/webauthn/register/begin",
             bind(&passkeyRoutes::handleWebAuthnRegisterBegin));
  mux.Handle("POST /api/account/webauthn/register/finish",
             bind(&passkeyRoutes::handleWebAuthnRegisterFinish));
  mux.Handle("GET /api/account/webauthn/credentials",
             bind(&passkeyRoutes::handleWebAuthnCredentials));
  mux.Handle("DELETE /api/account/webauthn/credentials",
             bind(&passkeyRoutes::handleWebAuthnDelete));
}

}  // namespace vl::shell::controlplane
