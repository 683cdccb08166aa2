/*
 * Answers the phone app's requests: what the panel offers, pairing, password sign-in, identity,
 * and the listing, revoking and signing out of phones. Pairing takes two requests: a browser
 * session starts it and is shown a code, then the phone sends that code back without credentials
 * and receives its secret. Password sign-in ends the same way: the device is created first, its
 * identity is looked up from it, and the device is revoked again if that fails. Both share one
 * limiter keyed by client address. The handlers are const members of one shared Routes object, so
 * what lasts between requests lives in the security object and in Phones.
 */
#include "api/core/config/cfg.h"
#include "api/core/config/workspace_scope.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/client_addr.h"
#include "api/core/gate/device_auth.h"
#include "api/core/gate/login_limiter.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security_roles.h"
#include "api/modules/settings/mobile_app/internal.h"
#include "auth/role.h"
#include "auth/user_store.h"
#include "base/qr.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace vl::modules::settings::mobile_app {
namespace {

using api::core::WriteJSON;
using api::core::WriteJSONError;
using Sec = const api::core::Security*;

constexpr size_t kSignInLimit = 16384;
constexpr size_t kStartLimit = 8192;
constexpr size_t kRevokeLimit = 4096;

constexpr std::string_view kNoStore = "this panel does not support the mobile app";
constexpr std::string_view kBrowserOnly =
    "pair a phone from the panel in a browser, signed in as yourself";
constexpr std::string_view kBadAddress =
    "the panel address must look like https://velmora.example.com";
constexpr std::string_view kNoDraw = "could not draw the pairing code";
constexpr std::string_view kPairLimited = "too many failed attempts; try again in a few minutes";
// One text covers a wrong code and an expired one, so the reply does not tell which it was.
constexpr std::string_view kBadCode =
    "that pairing code is not valid or has expired; show a new one in the panel";
constexpr std::string_view kPairFailed = "could not pair this phone";
constexpr std::string_view kGoneAccount =
    "the account this code was made for can no longer sign in";
constexpr std::string_view kWorkspaceLogin =
    "this panel signs in through its workspace: sign in on the web, then open Settings → Mobile "
    "app and scan the pairing code";
constexpr std::string_view kNoLogin = "sign-in is not enabled on this panel";
constexpr std::string_view kLoginLimited = "too many failed attempts; try again later";
// Also sent for a user name that does not exist, so the reply does not reveal which accounts there
// are.
constexpr std::string_view kBadPassword = "invalid username or password";
constexpr std::string_view kLoginFailed = "could not sign this phone in";
constexpr std::string_view kBadRoles = "your account has invalid roles; ask an administrator";
constexpr std::string_view kNoIdentity = "only a signed-in person has a mobile identity";
constexpr std::string_view kManageSignIn = "sign in to manage your phones";
constexpr std::string_view kIDRequired = "id is required";
constexpr std::string_view kNoSuchPhone = "no such phone";
constexpr std::string_view kSignOutPhone =
    "sign-out is for a paired phone; remove phones from Settings → Mobile app";
constexpr std::string_view kSignedOut = "this phone is already signed out";

// What the phone says about itself, nested as "device" in both the pairing and the sign-in body.
struct DeviceBody {
  std::string Name, Platform, Model, OSVersion, AppVersion;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(
        Field("name", &DeviceBody::Name), Field("platform", &DeviceBody::Platform),
        Field("model", &DeviceBody::Model), Field("osVersion", &DeviceBody::OSVersion),
        Field("appVersion", &DeviceBody::AppVersion));
  }
  // Filled by position, so the order must match auth::DeviceInfo. All five are strings, and a
  // swapped pair would still compile.
  auth::DeviceInfo Info() const { return {Name, Platform, Model, OSVersion, AppVersion}; }
};

struct CompleteBody {
  std::string Code;
  DeviceBody Device;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("code", &CompleteBody::Code),
                           json::Field("device", &CompleteBody::Device));
  }
};

struct LoginBody {
  std::string Username, Password;
  DeviceBody Device;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("username", &LoginBody::Username),
                           json::Field("password", &LoginBody::Password),
                           json::Field("device", &LoginBody::Device));
  }
};

struct StartBody {
  std::string ServerURL;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("serverUrl", &StartBody::ServerURL));
  }
};

struct RevokeBody {
  std::string ID;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("id", &RevokeBody::ID)); }
};

// Outside a workspace the id is the empty string. Starting and cancelling a pairing must both use
// this value, or the cancel would look for a different pairing.
std::string workspaceOf(const http::Request& r) {
  auto t = api::core::TenantFrom(r);
  return t ? t->ID : "";
}

// For example "Pixel (android)".
std::string deviceLabel(const auth::Device& d) {
  return d.Info.Name + " (" + d.Info.Platform + ")";
}

// `via` is filled in by the two sign-in routes, whose requests arrive before the phone has a
// session to name it.
void audit(const http::Request& r, std::string user, std::string role, std::string action,
           std::string target, std::string detail, std::string result, std::string via = "") {
  // `audit::` still means the namespace inside a function called audit, because lookup of a name
  // before :: ignores functions.
  audit::Entry e;
  e.User = std::move(user);
  e.Role = std::move(role);
  e.Action = std::move(action);
  e.Target = std::move(target);
  e.Detail = std::move(detail);
  e.Result = std::move(result);
  e.Via = std::move(via);
  api::core::AuditLog(r, std::move(e));
}

// The body of a successful pairing or sign-in.
json::Value signInAnswer(const auth::DeviceStore::Created& c, MobileIdentity id) {
  // The phone's secret leaves the panel in this answer, under "token".
  return json::Object{{"token", c.secret},
                      {"device", DeviceJSON(c.device)},
                      {"user", std::move(id.user)},
                      {"server", std::move(id.server)}};
}

}  // namespace

// Open to callers who have not signed in, and answers even when there is no security object: the
// flags then fall back to what the mode alone allows.
void Routes::info(http::ResponseWriter& w, http::Request& r) const {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  // `held` keeps the security object alive for the whole request, even if another is installed
  // meanwhile. `sec` is only a borrowed pointer into it.
  auto held = deps.security();
  Sec sec = held.get();
  const bool workspace = api::core::SaaSMode();
  const bool store = sec && sec->Devices;
  const bool auth_on = sec && sec->Enabled;
  auto [social, apple] = api::core::MobileSocialInfo(r);
  json::Array providers;
  for (const auto& p : social) {
    json::Object o;
    for (const auto& [k, v] : p) o[k] = v;
    providers.push_back(std::move(o));
  }
  // With a device store but sign-in off, a self-hosted panel reports pairing, passwordLogin and
  // authEnabled all false. A workspace panel in the same state reports pairing and authEnabled
  // true and passwordLogin false, since its accounts sign in on the web.
  json::Object out{{"app", "velmora"},
                   {"version", MobileServerVersion()},
                   {"mode", workspace ? "workspace" : "self-hosted"},
                   {"name", workspace ? "" : PanelTitle(r)},
                   {"social", std::move(providers)},
                   {"appleNative", apple},
                   {"pairing", store && (workspace || auth_on)},
                   {"passwordLogin", store && !workspace && auth_on},
                   {"authEnabled", workspace || auth_on},
                   {"push", deps.phones->sender().sender != nullptr && store}};
  WriteJSON(w, 200, json::Value(out));
}

void Routes::pairStart(http::ResponseWriter& w, http::Request& r) const {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  const auth::Session* s = api::core::SessionFrom(r);
  // The viewer gate also lets in paired phones and API tokens. They are turned away here, so that
  // a phone or a token cannot be used to add further phones.
  if (!s || api::core::DeviceFrom(r) || api::core::TokenFrom(r)) {
    return api::core::RefuseRequest(w, r, kBrowserOnly);
  }
  auto held = deps.security();
  Sec sec = held.get();
  if (!sec || !sec->Devices) return WriteJSONError(w, 503, kNoStore);
  StartBody body;
  // A body that does not decode is an empty one.
  (void)readBody(w, r, body, kStartLimit,
                 httpx::BodyError("").Tolerating(httpx::Tolerate::kAnything));
  // Settled before StartPairing, so a bad address leaves no pending code behind. The request's own
  // origin, scheme and host go along because the body may have named no address.
  auto server = PairingServerURL(body.ServerURL, r.header.Get("Origin"), r.tls, r.host);
  if (!server) return WriteJSONError(w, 400, kBadAddress);
  const std::string ws = workspaceOf(r);
  auto pairing = sec->Devices->StartPairing(s->Username, ws);
  if (!pairing) return WriteJSONError(w, 503, pairing.error().message());
  const std::string code = auth::FormatPairingCode(pairing->code);
  const std::string link = PairingLink(code, *server);
  auto qr = QRDataURI(link);
  // Without the picture the reply fails and the user never sees the code, so the pairing just
  // opened is withdrawn.
  if (!qr) {
    sec->Devices->CancelPairing(s->Username, ws);
    return WriteJSONError(w, 500, kNoDraw);
  }
  // The entry names the address but not the code, which would let a reader of the log pair a phone
  // while it is valid.
  audit(r, s->Username, auth::String(s->Role), "mobile.pair.start", "",
        "pairing code shown for " + *server, "ok");
  json::Object out{{"code", code},
                   {"expiresAt", FormatRFC3339NanoUTC(pairing->expires)},
                   {"ttlSeconds", 300},
                   {"serverUrl", *server},
                   {"link", link},
                   {"qr", *qr},
                   {"loopback", IsLoopbackServer(*server)}};
  WriteJSON(w, 200, json::Value(out));
}

// Reports success even with no session, no store or nothing pending, so it can be repeated freely.
void Routes::pairCancel(http::ResponseWriter& w, http::Request& r) const {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  auto held = deps.security();
  if (const auth::Session* s = api::core::SessionFrom(r); s && held && held->Devices) {
    held->Devices->CancelPairing(s->Username, workspaceOf(r));
  }
  WriteJSON(w, 200, json::Value(json::Object{{"cancelled", true}}));
}

// Runs without a session: the code is what ties the phone to an account. The limiter is asked
// before the body is read, so a blocked address is refused even with a right code.
void Routes::pairComplete(http::ResponseWriter& w, http::Request& r) const {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  auto held = deps.security();
  Sec sec = held.get();
  if (!sec || !sec->Devices) return WriteJSONError(w, 503, kNoStore);
  auto& limiter = api::core::SignInLimiter();
  const std::string ip = api::core::ClientIP(r);
  if (limiter.Blocked(ip)) {
    audit(r, "-", "", "mobile.pair", "", "rate limited", "denied");
    return WriteJSONError(w, 429, kPairLimited);
  }
  CompleteBody body;
  if (!readBody(w, r, body, kSignInLimit)) return;
  auto created = sec->Devices->CompletePairing(body.Code, body.Device.Info());
  if (!created) {
    if (created.error().Is(auth::ErrPairingCodeInvalid())) {
      // Only a wrong or expired code counts against the address; another store error does not. No
      // account is known at this point, hence the empty user name. Bad passwords on the login
      // route feed the same limiter.
      limiter.Record(ip, "", false);
      audit(r, "-", "", "mobile.pair", "", "invalid or expired code", "failed");
      return WriteJSONError(w, 401, kBadCode);
    }
    return WriteJSONError(w, 500, kPairFailed);
  }
  const auth::Device& d = created->device;
  // The identity is worked out from the new device, which names its user and workspace, so it
  // cannot be checked before the code is used up.
  auto id = MobileIdentityFor(sec, r, d);
  // The phone is already stored at this point. Without the revoke it would stay listed with a
  // secret that nobody was given.
  if (!id) {
    (void)sec->Devices->Revoke(d.ID, "", d.TenantID);
    return WriteJSONError(w, 401, kGoneAccount);
  }
  // Recorded only once the account has proved usable, so a code for a vanished account is not
  // counted as a success.
  limiter.Record(ip, d.User, true);
  audit(r, d.User, json::GetString(id->user, "role"), "mobile.pair", "", deviceLabel(d), "ok",
        "mobile: " + d.Info.Name);
  WriteJSON(w, 200, signInAnswer(*created, std::move(*id)));
}

void Routes::login(http::ResponseWriter& w, http::Request& r) const {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  // Comes first, since workspace accounts have no password here. It is also why the device is
  // created with an empty workspace id below.
  if (api::core::SaaSMode()) return WriteJSONError(w, 400, kWorkspaceLogin);
  auto held = deps.security();
  Sec sec = held.get();
  if (!sec || !sec->Enabled || !sec->Devices || !sec->Users) {
    return WriteJSONError(w, 400, kNoLogin);
  }
  auto& limiter = api::core::SignInLimiter();
  const std::string ip = api::core::ClientIP(r);
  if (limiter.Blocked(ip)) {
    audit(r, "-", "", "login.mobile", "", "rate limited", "denied");
    return WriteJSONError(w, 429, kLoginLimited);
  }
  LoginBody body;
  if (!readBody(w, r, body, kSignInLimit)) return;
  auto signed_in = sec->Users->Authenticate(body.Username, body.Password);
  // One call records either outcome, so it has to stand before the early return for a failed
  // password.
  limiter.Record(ip, body.Username, signed_in.has_value());
  if (!signed_in) {
    audit(r, body.Username, "", "login.mobile", "", "", "failed");
    return WriteJSONError(w, 401, kBadPassword);
  }
  // Takes the user name from the authenticated account rather than the one typed in the body.
  auto created = sec->Devices->Create(signed_in->username, "", "password", body.Device.Info());
  if (!created) return WriteJSONError(w, 500, kLoginFailed);
  const auth::Device& d = created->device;
  auto id = MobileIdentityFor(sec, r, d);
  // The password was right but no identity could be built, hence 403 instead of 401. The device
  // just made is removed, as in pairComplete.
  if (!id) {
    (void)sec->Devices->Revoke(d.ID, "", "");
    return WriteJSONError(w, 403, kBadRoles);
  }
  audit(r, d.User, json::GetString(id->user, "role"), "login.mobile", "", deviceLabel(d), "ok",
        "mobile: " + d.Info.Name);
  WriteJSON(w, 200, signInAnswer(*created, std::move(*id)));
}

void Routes::me(http::ResponseWriter& w, http::Request& r) const {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  const auth::Session* s = api::core::SessionFrom(r);
  // Having passed the viewer gate does not guarantee a session, and the answer below reads from
  // it.
  if (!s) return api::core::RefuseRequest(w, r, kNoIdentity);
  auto held = deps.security();
  json::Object out{{"user", sessionUserJSON(held.get(), *s)}, {"server", serverJSON(r)}};
  // A browser session gets only "user" and "server"; "device" and "push" are added when a phone
  // asks.
  if (const auth::Device* d = api::core::DeviceFrom(r)) {
    out["device"] = DeviceJSON(*d);
    out["push"] = pushJSON(held.get(), *d);
  }
  WriteJSON(w, 200, json::Value(out));
}

// Without a session or a device store the answer is an empty list, not an error.
void Routes::devices(http::ResponseWriter& w, http::Request& r) const {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  auto held = deps.security();
  const auth::Session* s = api::core::SessionFrom(r);
  json::Array list;
  if (s && held && held->Devices) {
    // `all=1` is honoured for admins and quietly ignored for others: a viewer named vic still gets
    // List("vic", workspace). The empty name lifts the filter by user, but not the one by
    // workspace.
    const bool all = r.Query().Get("all") == "1" && s->Role == auth::Role::kAdmin;
    const auth::Device* current = api::core::DeviceFrom(r);
    for (const auto& d : held->Devices->List(all ? "" : s->Username, workspaceOf(r))) {
      json::Value v = DeviceJSON(d);
      // Set only on the phone that is asking. The other entries lack the key, and so does the
      // whole list in a browser.
      if (current && current->ID == d.ID) v.as_object()["current"] = true;
      list.push_back(std::move(v));
    }
  }
  WriteJSON(w, 200, json::Value(json::Object{{"devices", std::move(list)}}));
}

void Routes::revoke(http::ResponseWriter& w, http::Request& r) const {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  auto held = deps.security();
  const auth::Session* s = api::core::SessionFrom(r);
  if (!s || !held || !held->Devices) return api::core::RefuseRequest(w, r, kManageSignIn);
  RevokeBody body;
  if (!readBody(w, r, body, kRevokeLimit, httpx::BodyError(kIDRequired))) return;
  if (TrimSpace(body.ID).empty()) return WriteJSONError(w, 400, kIDRequired);
  const bool admin = s->Role == auth::Role::kAdmin;
  // An admin passes no owner and may remove anyone's phone in the workspace. Others pass their own
  // name, which limits the removal to their own phones.
  auto gone = held->Devices->Revoke(body.ID, admin ? "" : s->Username, workspaceOf(r));
  if (!gone) {
    if (gone.error().Is(auth::ErrDeviceNotFound())) return WriteJSONError(w, 404, kNoSuchPhone);
    return WriteJSONError(w, 500, gone.error().message());
  }
  std::string detail = deviceLabel(*gone);
  // When ada removes bob's phone the detail reads "Pixel (android) of bob"; for one's own phone
  // the owner is left out.
  if (gone->User != s->Username) detail += " of " + gone->User;
  audit(r, s->Username, auth::String(s->Role), "mobile.device.revoke", gone->ID, detail, "ok");
  WriteJSON(w, 200, json::Value(json::Object{{"revoked", body.ID}}));
}

// The phone to remove comes from the request's own credentials and not from a body, so a phone can
// sign out only itself. A browser session has no device and gets 400.
void Routes::signout(http::ResponseWriter& w, http::Request& r) const {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  const auth::Session* s = api::core::SessionFrom(r);
  const auth::Device* d = api::core::DeviceFrom(r);
  auto held = deps.security();
  if (!s || !d || !held || !held->Devices) return WriteJSONError(w, 400, kSignOutPhone);
  auto gone = held->Devices->Revoke(d->ID, d->User, d->TenantID);
  // Any failure to revoke is answered as already signed out.
  if (!gone) return WriteJSONError(w, 404, kSignedOut);
  audit(r, s->Username, auth::String(s->Role), "mobile.signout", d->ID, deviceLabel(*gone), "ok");
  w.WriteHeader(204);
}

http::Handler HandleMobileInfo(Deps deps) {
  // info reads the push sender through `phones`, so the pointer must be set. A caller that also
  // registers the other routes should pass one Phones to both, or each gets its own.
  if (!deps.phones) deps.phones = std::make_shared<Phones>(deps.security);
  auto routes = std::make_shared<Routes>(Routes{std::move(deps)});
  return [routes](http::ResponseWriter& w, http::Request& r) { routes->info(w, r); };
}

void RegisterMobileRoutes(http::ServeMux& mux, Deps deps) {
  // Must come before `deps` is moved into Routes on the next line.
  if (!deps.phones) deps.phones = std::make_shared<Phones>(deps.security);
  auto routes = std::make_shared<Routes>(Routes{std::move(deps)});
  using Method = void (Routes::*)(http::ResponseWriter&, http::Request&) const;
  // Each handler holds its own reference to `routes`, so the object lives as long as the mux keeps
  // any of them.
  auto bind = [routes](Method m) -> http::Handler {
    return [routes, m](http::ResponseWriter& w, http::Request& r) { ((*routes).*m)(w, r); };
  };
  auto viewer = [&](Method m) { return api::core::RequireRole(auth::Role::kViewer, bind(m)); };
  // These three take no role, because a phone calls them before it has a secret. The rest need at
  // least a viewer, and narrow that further themselves where they must.
  mux.Handle("/api/mobile/info", bind(&Routes::info));
  mux.Handle("/api/mobile/pair/complete", bind(&Routes::pairComplete));
  mux.Handle("/api/mobile/login", bind(&Routes::login));
  mux.Handle("/api/mobile/pair/start", viewer(&Routes::pairStart));
  mux.Handle("/api/mobile/pair/cancel", viewer(&Routes::pairCancel));
  mux.Handle("/api/mobile/me", viewer(&Routes::me));
  mux.Handle("/api/mobile/devices", viewer(&Routes::devices));
  mux.Handle("/api/mobile/devices/revoke", viewer(&Routes::revoke));
  mux.Handle("/api/mobile/signout", viewer(&Routes::signout));
  mux.Handle("/api/mobile/push", viewer(&Routes::pushRoute));
  mux.Handle("/api/mobile/push/test", viewer(&Routes::pushTest));
}

}  // namespace vl::modules::settings::mobile_app
