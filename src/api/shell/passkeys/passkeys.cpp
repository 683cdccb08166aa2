/*
 * Serves passkey registration, passkey sign-in and the list of an account's passkeys. A begin
 * handler gets a challenge from the relying party, saves its session data as a Flight and answers
 * with the options; the matching finish handler takes that flight once and verifies the browser's
 * reply against it. The five routes share one Routes object and so one FlightStore. The two
 * sign-in routes have no signed-in caller and lean on the sign-in limiter, while the other three
 * act on the account that CallerAccount names. Each handler keeps the security record alive
 * through held, because Sec is a bare pointer into it.
 */
#include "api/shell/passkeys/passkeys.h"

#include "api/core/gate/audit_log.h"
#include "api/core/gate/client_addr.h"
#include "api/core/gate/login_limiter.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/shell/passkeys/ceremony.h"
#include "api/shell/passkeys/requests.h"
#include "api/shell/signin/signin.h"
#include "auth/user_store.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/strings.h"
#include "httpx/httpx.h"

namespace vl::shell::passkeys {
namespace {

constexpr std::string_view kDisplayName = "Velmora";
constexpr std::string_view kCrossOrigin = "cross-origin request rejected";
constexpr std::string_view kNeedAccount = "passkeys need a signed-in account";
constexpr std::string_view kRegisterFailed = "could not start passkey registration";
constexpr std::string_view kSetupExpired = "that passkey setup expired — start again";
constexpr std::string_view kNotVerified = "that passkey could not be verified: ";
constexpr std::string_view kNoPasskeys = "no passkeys are registered on this server";
constexpr std::string_view kTooManyAttempts = "too many failed attempts; try again later";
constexpr std::string_view kLoginFailed = "could not start passkey sign-in";
constexpr std::string_view kSignInExpired = "that sign-in expired — try again";
constexpr std::string_view kNotAccepted = "that passkey was not accepted";
constexpr std::string_view kBadRole = "your account has an invalid role; ask an administrator";
constexpr std::string_view kBadPersona =
    "your account has an invalid persona; ask an administrator";
constexpr std::string_view kNoAccount = "no account for this session";
constexpr std::string_view kVerificationFailed = "verification failed";
constexpr int64_t kBodyLimit = 65536;

// What the routes share: the caller's dependencies and the ceremonies in flight, whose cookie is
// Secure as the security record says.
struct Routes {
  explicit Routes(Deps d)
      : deps(std::move(d)),
        flights(std::make_shared<FlightStore>("vl_webauthn", "/api/webauthn/",
                                              [security = deps.security] {
                                                // The record is fetched anew for each cookie, so a
                                                // changed SecureCookies setting applies from the
                                                // next ceremony on.
                                                auto sec = security();
                                                return sec && sec->SecureCookies;
                                              })) {}
  // Must stay declared before flights: members are built in this order, and the initialiser of
  // flights copies deps.security.
  Deps deps;
  std::shared_ptr<FlightStore> flights;
};

using Sec = const api::core::Security*;

std::string Scheme(Sec sec, const http::Request& r) {
  // With SecureCookies set, a request counts as https even when r.tls is false, unless a trusted
  // proxy's header says otherwise.
  return RequestScheme(r, sec && sec->SecureCookies);
}

Result<std::shared_ptr<const auth::webauthn::RelyingParty>> webauthnFor(Sec sec,
                                                                        const http::Request& r) {
  if (!webauthnAvailable(sec, r)) return Fail(std::string(kNotUsable));
  return RelyingPartyFor(r.host, Scheme(sec, r), kDisplayName);
}

// The common start of the four ceremony handlers. Null means the error has already been written
// and the handler just returns. A relying party in return also means that sec and sec->Users are
// set, which is why the handlers use Users(sec) without testing it again.
std::shared_ptr<const auth::webauthn::RelyingParty> webauthnPre(Sec sec, http::ResponseWriter& w,
                                                                http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return nullptr;
  if (!api::core::CheckOrigin(r)) {
    api::core::WriteJSONError(w, 403, kCrossOrigin);
    return nullptr;
  }
  auto rp = webauthnFor(sec, r);
  if (!rp) {
    api::core::WriteJSONError(w, 400, rp.error().message());
    return nullptr;
  }
  // Comes before the handlers read the body, so the limit covers both the optional JSON and the
  // credential.
  r.LimitBody(kBodyLimit);
  return *rp;
}

auth::webauthn::User View(const auth::WebAuthnUser& u) {
  return {u.WebAuthnID(), u.WebAuthnName(), u.WebAuthnDisplayName(), u.WebAuthnCredentials()};
}

std::shared_ptr<auth::UserStore> Users(Sec sec) { return sec ? sec->Users : nullptr; }

// Local accounts only: a provider's sign-in may carry a local account's name.
std::string CallerAccount(Sec sec, const http::Request& r) {
  // An empty result stands for "no local account"; callers must refuse it before they use it as a
  // name.
  if (!Users(sec)) return "";
  const auth::Session* s = api::core::SessionFrom(r);
  if (s && s->External) return "";
  return api::core::RequestUser(r).first;
}

std::string Stamp(Time t) { return FormatRFC3339(t); }

// Needs a user store, so callers go through webauthnPre or webauthnAvailable first.
void writeCredentialList(Sec sec, http::ResponseWriter& w, const std::string& user) {
  json::Array list;
  for (const auto& p : Users(sec)->Passkeys(user)) {
    json::Object o;
    o["id"] = auth::PasskeyID(p);
    o["label"] = p.Label;
    o["addedAt"] = Stamp(p.AddedAt);
    // A passkey with no recorded use has a zero time; the key is left out instead of sending a
    // meaningless date.
    if (!IsZero(p.LastUsed)) o["lastUsed"] = Stamp(p.LastUsed);
    // The kind is an extra: a passkey whose credential cannot be read is still listed, so its
    // owner can see and delete it.
    if (auto c = auth::PasskeyCredential(p)) {
      std::string kind = auth::CredentialKind(*c);
      if (!kind.empty()) o["kind"] = kind;
    }
    list.push_back(std::move(o));
  }
  api::core::WriteJSON(w, 200, json::Value(json::Object{{"passkeys", std::move(list)}}));
}

// A body that does not decode leaves the request at its defaults and is no error, so nothing is
// ever answered here.
template <class T>
T ReadOptional(http::ResponseWriter& w, http::Request& r) {
  constexpr auto kIgnoredBody = httpx::BodyError("").Tolerating(httpx::Tolerate::kAnything);
  T v;
  (void)httpx::DecodeBody(w, r, v, kBodyLimit, kIgnoredBody);
  return v;
}

Result<std::string> ReadAllBody(http::Request& r) { return r.ReadAll(kBodyLimit); }

void handleWebAuthnRegisterBegin(const Routes& rt, http::ResponseWriter& w, http::Request& r) {
  auto held = rt.deps.security();
  Sec sec = held.get();
  auto rp = webauthnPre(sec, w, r);
  if (!rp) return;
  const std::string caller = CallerAccount(sec, r);
  if (caller.empty()) return api::core::WriteJSONError(w, 403, kNeedAccount);
  auto req = ReadOptional<RegisterBeginRequest>(w, r);
  auto user = Users(sec)->GetWebAuthnUser(caller);
  if (!user) return api::core::WriteJSONError(w, 404, user.error().message());
  // The account's present credentials go in as exclusions, so the browser can tell that an
  // authenticator is already registered.
  auto begun = rp->BeginRegistration(View(*user),
                                     RegistrationOptions(req.Kind, user->WebAuthnCredentials()));
  if (!begun) return api::core::WriteJSONError(w, 500, kRegisterFailed);
  // Subject ties the ceremony to this account, and the finish handler compares it. Label and Kind
  // are kept here as well, since the finish body holds just the credential.
  Flight f{begun->Session, caller, req.Label, req.Kind};
  // Save adds the Set-Cookie header, so it has to run before the answer is written.
  if (!rt.flights->Save(w, std::move(f))) return api::core::WriteJSONError(w, 500, kRegisterFailed);
  api::core::WriteJSON(w, 200, begun->Options);
}

void handleWebAuthnRegisterFinish(const Routes& rt, http::ResponseWriter& w, http::Request& r) {
  auto held = rt.deps.security();
  Sec sec = held.get();
  auto rp = webauthnPre(sec, w, r);
  if (!rp) return;
  const std::string caller = CallerAccount(sec, r);
  const std::string role = api::core::RequestUser(r).second;
  // Taking the flight spends it whatever happens next, so after a failed verification the user has
  // to begin again.
  auto flight = rt.flights->Take(w, r);
  // The subject check covers a change of account between the two requests: a setup begun by one
  // account and finished by another is answered as expired.
  if (!flight || caller.empty() || flight->Subject != caller) {
    return api::core::WriteJSONError(w, 400, kSetupExpired);
  }
  // Read again instead of carried over from the begin request, because the account may have
  // changed or gone in the meantime.
  auto user = Users(sec)->GetWebAuthnUser(caller);
  if (!user) return api::core::WriteJSONError(w, 404, user.error().message());
  auto body = ReadAllBody(r);
  Result<auth::Credential> cred =
      body ? rp->FinishRegistration(View(*user), flight->Data, *body) : Fail(body.error());
  if (!cred) {
    api::core::AuditAccount(r, caller, role, "passkey.register", "", "", "failed");
    std::string detail = cred.error().message();
    if (detail.empty()) detail = std::string(kVerificationFailed);
    return api::core::WriteJSONError(w, 400, std::string(kNotVerified) + detail);
  }
  if (auto added = Users(sec)->AddPasskey(caller, flight->Label, &*cred); !added) {
    return api::core::WriteJSONError(w, 409, added.error().message());
  }
  api::core::AuditAccount(r, caller, role, "passkey.register", "", flight->Label, "ok");
  // Answers with the full list, the new passkey included, in the same shape as the GET route.
  writeCredentialList(sec, w, caller);
}

void handleWebAuthnLoginBegin(const Routes& rt, http::ResponseWriter& w, http::Request& r) {
  auto held = rt.deps.security();
  Sec sec = held.get();
  auto rp = webauthnPre(sec, w, r);
  if (!rp) return;
  if (!Users(sec)->AnyPasskeys()) return api::core::WriteJSONError(w, 404, kNoPasskeys);
  // Beginning a sign-in is refused for a blocked address but is not itself recorded as an attempt;
  // the finish handler does the recording.
  if (api::core::SignInLimiter().Blocked(api::core::ClientIP(r))) {
    return api::core::WriteJSONError(w, 429, kTooManyAttempts);
  }
  auto req = ReadOptional<LoginBeginRequest>(w, r);
  auto opts = LoginOptions(req.Kind);
  const std::string name(TrimSpace(req.Username));
  Flight f;
  f.Kind = req.Kind;
  // A placeholder for the type's sake; each branch below assigns it.
  Result<auth::webauthn::Begun> begun = Fail("not begun");
  if (!name.empty()) {
    auto user = Users(sec)->GetWebAuthnUser(name);
    if (user && !user->user.Passkeys.empty()) {
      begun = rp->BeginLogin(View(*user), opts);
      // Set in this branch alone. A non-empty Subject later tells the finish handler to verify
      // against this one account instead of looking the user up by handle.
      f.Subject = name;
    } else {
      // An unknown name, or one without passkeys, gets a challenge and a cookie like the others
      // rather than an error; the refusal comes at the finish.
      begun = rp->BeginDiscoverableLogin(opts);
      f.Decoy = true;
    }
  } else {
    begun = rp->BeginDiscoverableLogin(opts);
  }
  if (!begun) return api::core::WriteJSONError(w, 500, kLoginFailed);
  f.Data = begun->Session;
  if (!rt.flights->Save(w, std::move(f))) return api::core::WriteJSONError(w, 500, kLoginFailed);
  api::core::WriteJSON(w, 200, begun->Options);
}

void handleWebAuthnLoginFinish(const Routes& rt, http::ResponseWriter& w, http::Request& r) {
  auto held = rt.deps.security();
  Sec sec = held.get();
  auto rp = webauthnPre(sec, w, r);
  if (!rp) return;
  const std::string key = api::core::ClientIP(r);
  auto& limiter = api::core::SignInLimiter();
  // Checked before Take, so a blocked request does not use up its ceremony.
  if (limiter.Blocked(key)) return api::core::WriteJSONError(w, 429, kTooManyAttempts);
  auto flight = rt.flights->Take(w, r);
  if (!flight) return api::core::WriteJSONError(w, 400, kSignInExpired);
  // These two travel in the query because the body goes to the verifier whole.
  const bool remember = r.Query().Get("remember") == "1";
  const bool force = r.Query().Get("force") == "1";

  auto users = Users(sec);
  // Starts out as a failure, so a decoy skips the block below and is rejected with its body
  // unread.
  Result<std::pair<auth::WebAuthnUser, auth::Credential>> verified = Fail("no credential");
  if (!flight->Decoy) {
    auto body = ReadAllBody(r);
    if (!body) {
      verified = Fail(body.error());
    } else if (!flight->Subject.empty()) {
      auto user = users->GetWebAuthnUser(flight->Subject);
      if (!user) {
        verified = Fail(user.error());
      } else if (auto cred = rp->FinishLogin(View(*user), flight->Data, *body); !cred) {
        verified = Fail(cred.error());
      } else {
        verified = std::pair{std::move(*user), std::move(*cred)};
      }
    } else {
      // The relying party needs just the View, but the role, persona and name are read from the
      // full user later, so the callback also keeps that user here.
      std::optional<auth::WebAuthnUser> found;
      auto handler = [&](std::string_view,
                         std::string_view handle) -> Result<auth::webauthn::User> {
        auto u = users->UserByWebAuthnHandle(handle);
        if (!u) return Fail(u.error());
        found = *u;
        return View(*u);
      };
      auto got = rp->FinishDiscoverableLogin(handler, flight->Data, *body);
      if (!got) {
        verified = Fail(got.error());
      } else {
        // Relies on a successful finish having called the handler; without that call, found would
        // be empty and could not be dereferenced.
        verified = std::pair{std::move(*found), std::move(got->second)};
      }
    }
  }

  if (!verified) {
    // The failure counts against the address. Subject is empty when no name was given and for a
    // decoy, so for those the limiter gets no account name.
    limiter.Record(key, flight->Subject, false);
    log::Printf("passkey sign-in rejected (named=%t): %v", !flight->Subject.empty(),
                verified.error().message());
    std::string detail = verified.error().message();
    if (detail.empty()) detail = std::string(kVerificationFailed);
    // The detail goes to the log and the audit record; the client gets the same 401 text for each
    // cause, be it a decoy, a missing user or a bad signature.
    api::core::AuditAccount(r, "-", "", "login.passkey", "", "", "failed: " + detail);
    return api::core::WriteJSONError(w, 401, kNotAccepted);
  }

  auto& [user, cred] = *verified;
  auto role = user.Role();
  if (!role) {
    // The passkey itself was good, but an account whose role cannot be read is not let in, and the
    // attempt is recorded as failed. The persona below is handled alike.
    limiter.Record(key, flight->Subject, false);
    return api::core::WriteJSONError(w, 403, kBadRole);
  }
  auto persona = user.Persona();
  if (!persona) {
    limiter.Record(key, flight->Subject, false);
    return api::core::WriteJSONError(w, 403, kBadPersona);
  }
  // Recorded under the name from the store, because a sign-in without a name has an empty Subject.
  limiter.Record(key, user.Name(), true);
  // An update that fails is audited and the sign-in goes on: the credential has already been
  // verified.
  if (auto touched = users->TouchPasskey(user.Name(), &cred); !touched) {
    api::core::AuditAccount(r, user.Name(), "", "passkey.update", "", "",
                            "error: " + touched.error().message());
  }
  // LoginOptions discourages user verification, so a valid credential may come without it; the
  // method name keeps the two cases apart.
  const std::string method = cred.Flags.UserVerified ? "login.passkey" : "login.passkey.unverified";
  // On false this handler writes nothing more, so startSession must have answered the request
  // itself.
  if (!signin::startSession(sec, w, r, user.Name(), *role, *persona, remember, force, method))
    return;
  api::core::WriteJSON(
      w, 200, json::Value(json::Object{{"username", user.Name()}, {"role", auth::String(*role)}}));
}

void handleWebAuthnCredentials(const Routes& rt, http::ResponseWriter& w, http::Request& r) {
  auto held = rt.deps.security();
  Sec sec = held.get();
  // Does its own checks instead of calling webauthnPre, which would turn away both GET and DELETE.
  if (!webauthnAvailable(sec, r)) return api::core::WriteJSONError(w, 400, kNotUsable);
  const std::string caller = CallerAccount(sec, r);
  if (caller.empty()) return api::core::WriteJSONError(w, 403, kNoAccount);
  if (r.method == "GET") return writeCredentialList(sec, w, caller);
  if (r.method == "DELETE") {
    // The origin is checked for DELETE alone, as GET changes nothing.
    if (!api::core::CheckOrigin(r)) return api::core::WriteJSONError(w, 403, kCrossOrigin);
    const std::string id = r.Query().Get("id");
    // The caller's own name goes along with the id, so the deletion is asked for within that
    // account; a failure is answered with 404.
    if (auto d = Users(sec)->DeletePasskey(caller, id); !d) {
      return api::core::WriteJSONError(w, 404, d.error().message());
    }
    api::core::AuditAccount(r, caller, api::core::RequestUser(r).second, "passkey.delete", id, "",
                            "ok");
    return writeCredentialList(sec, w, caller);
  }
  api::core::MethodNotAllowed(w, r, {"GET", "DELETE"});
}

}  // namespace

bool webauthnAvailable(const api::core::Security* sec, const http::Request& r) {
  // The null tests come first, so later steps and callers may rely on a true result to mean that
  // sec and its user store exist.
  if (!sec || !sec->Users || !sec->Enabled) return false;
  if (api::core::AccountAuthInstalled()) return false;
  return WebAuthnUsableHost(r.host, Scheme(sec, r));
}

bool passkeyLoginOffered(const api::core::Security* sec, const http::Request& r) {
  // The order matters: Users(sec) may be null unless webauthnAvailable has returned true.
  return webauthnAvailable(sec, r) && Users(sec)->AnyPasskeys();
}

void RegisterWebAuthnRoutes(http::ServeMux& mux, Deps deps) {
  using auth::Role;
  // One set of ceremonies for the five routes, kept by their handlers.
  auto rt = std::make_shared<const Routes>(std::move(deps));
  // Turns a plain handler function into a route callback. rt is captured by value, so the shared
  // state lives as long as the mux holds one of the callbacks.
  auto bind = [rt](void (*h)(const Routes&, http::ResponseWriter&, http::Request&)) {
    return [rt, h](http::ResponseWriter& w, http::Request& r) { h(*rt, w, r); };
  };
  // The two sign-in routes are mounted without RequireRole, since whoever calls them has no
  // session yet; the three below need a role.
  mux.Handle("/api/webauthn/login/begin", bind(handleWebAuthnLoginBegin));
  mux.Handle("/api/webauthn/login/finish", bind(handleWebAuthnLoginFinish));
  mux.Handle("/api/webauthn/register/begin",
             api::core::RequireRole(Role::kViewer, bind(handleWebAuthnRegisterBegin)));
  mux.Handle("/api/webauthn/register/finish",
             api::core::RequireRole(Role::kViewer, bind(handleWebAuthnRegisterFinish)));
  mux.Handle("/api/webauthn/credentials",
             api::core::RequireRole(Role::kViewer, bind(handleWebAuthnCredentials)));
}

}  // namespace vl::shell::passkeys
