/*
 * Serves the caller's profile and picture and saves changes to them. There are two back ends: the
 * account service when `deps.account` is set, otherwise the local user store plus one picture
 * document per user in the configuration. Each operation chooses by that pointer alone, so a
 * change to one branch usually needs a look at its twin. A successful save ends by running the
 * read path, so the client sees what was really stored. Profile updates, picture uploads and
 * picture removals are audited with their outcome before the reply is written.
 */
#include "api/modules/settings/profile/profile.h"

#include <optional>
#include <utility>
#include <vector>

#include "api/core/config/cfg.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security_roles.h"
#include "api/modules/settings/appearance/appearance.h"
#include "auth/user_store.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/json/json.h"
#include "base/strings.h"

namespace vl::modules::settings::profile {
namespace {

// 65536 bytes.
constexpr size_t kSaveLimit = 64 << 10;
constexpr std::string_view kNoUser = "no signed-in user";
constexpr std::string_view kNoPicture = "no profile picture";
constexpr std::string_view kTokenHasNoProfile =
    "an API token has no profile to save; sign in as the account whose profile you want to change";

// Besides the data it carries flags that tell the client what may be changed. They start false, so
// a back end has to switch on what it supports.
struct profileResponse {
  std::string Email;
  std::string PendingEmail;
  std::string Username;
  std::string DisplayName;
  std::vector<std::string> Interests;
  std::string Role;
  bool TwoFactor = false;
  bool HasAvatar = false;
  bool CanChangeEmail = false;
  bool EmailIsIdentity = false;
  bool CanUseTwoFactor = false;
  bool CanChangeUsername = false;
  static constexpr auto JsonFields() {
    using json::Field;
    using S = profileResponse;
    return std::make_tuple(
        Field("email", &S::Email), Field("pendingEmail", &S::PendingEmail, json::kOmitEmpty),
        Field("username", &S::Username), Field("displayName", &S::DisplayName),
        Field("interests", &S::Interests), Field("role", &S::Role),
        Field("twoFactor", &S::TwoFactor), Field("hasAvatar", &S::HasAvatar),
        Field("canChangeEmail", &S::CanChangeEmail), Field("emailIsIdentity", &S::EmailIsIdentity),
        Field("canUseTwoFactor", &S::CanUseTwoFactor),
        Field("canChangeUsername", &S::CanChangeUsername));
  }
};

// Only Username can tell "not sent" from "empty". The other fields stay empty when left out and
// are passed on like that, so a client should send the whole form.
struct saveBody {
  std::string DisplayName;
  std::string Email;
  std::optional<std::string> Username;  // absent or null: leave the user name alone
  std::vector<std::string> Interests;
  static constexpr auto JsonFields() {
    using json::Field;
    using S = saveBody;
    return std::make_tuple(Field("displayName", &S::DisplayName), Field("email", &S::Email),
                           Field("username", &S::Username), Field("interests", &S::Interests));
  }
};

// The local picture document.
struct storedAvatar {
  std::string ContentType;
  std::string Data;  // standard base64
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("contentType", &storedAvatar::ContentType),
                           Field("data", &storedAvatar::Data));
  }
};

struct urlAnswer {
  std::string URL;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("url", &urlAnswer::URL));
  }
};

// A provider set in `deps` takes precedence over the process-wide object. Callers keep the
// returned pointer for as long as they use its user store.
std::shared_ptr<const api::core::Security> securityOf(const Deps& deps) {
  return deps.security ? deps.security() : api::core::CurrentSecurity();
}

// Gives "ok", or for example "error: disk full", as the result text of an audit entry.
std::string errorResult(const Result<void>& res) {
  return res ? "ok" : "error: " + res.error().message();
}

void audit(http::Request& r, std::string action, std::string target, std::string detail,
           std::string result) {
  api::core::AuditRequest(r, action, std::move(target), std::move(detail), std::move(result));
}

// A missing document, text that is not JSON and JSON of the wrong shape all come back as nullopt,
// so a damaged document looks like no picture rather than an error.
std::optional<storedAvatar> readLocalAvatar(const http::Request& r, std::string_view user) {
  auto text = api::core::Cfg(r)->Read(r.ctx, avatarDoc(user));
  if (!text) return std::nullopt;
  auto parsed = json::Parse(*text);
  storedAvatar doc;
  if (!parsed || !json::FromValue(*parsed, doc)) return std::nullopt;
  return doc;
}

bool localAvatarExists(const http::Request& r, std::string_view user) {
  auto doc = readLocalAvatar(r, user);
  // Removing a picture leaves an emptied document behind, so finding one is not enough: it must
  // hold data.
  return doc && !doc->Data.empty();
}

// The local record of the caller, a bare one when there are no users at all, or nullopt.
std::optional<auth::User> localProfileUser(const Deps& deps, std::string_view user,
                                           std::string_view role) {
  auto sec = securityOf(deps);
  if (!sec || !sec->Users || user.empty()) return std::nullopt;
  if (auto rec = sec->Users->Get(user)) return rec;
  // The bare record is only for a store with no users. If the store holds just ada, a caller named
  // bob gets nullopt and so a 404; with an empty store bob gets a record with his name and the
  // role of his request.
  if (sec->Users->Count() != 0) return std::nullopt;
  auth::User bare;
  bare.Username = std::string(user);
  bare.Role = std::string(role);
  return bare;
}

void getProfile(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  profileResponse out;
  if (deps.account) {
    auto p = deps.account->Profile(r.ctx, r);
    if (!p) return api::core::WriteJSONError(w, 401, "not signed in");
    out.Email = p->Email;
    out.PendingEmail = p->PendingEmail;
    out.Username = p->Username;
    out.DisplayName = p->DisplayName;
    out.Interests = p->Interests;
    out.Role = p->Role;
    out.TwoFactor = p->TwoFactor;
    out.HasAvatar = p->HasAvatar;
    // The account service supports all four. The local branch below turns on only CanChangeEmail.
    out.CanChangeEmail = out.EmailIsIdentity = out.CanUseTwoFactor = out.CanChangeUsername = true;
  } else {
    auto [user, role] = api::core::RequestUser(r);
    auto rec = localProfileUser(deps, user, role);
    if (!rec) return api::core::WriteJSONError(w, 404, "no profile for this session");
    out.Email = rec->Email;
    out.Username = rec->Username;
    out.DisplayName = rec->DisplayName;
    out.Interests = rec->Interests;
    out.Role = rec->Role;
    out.HasAvatar = localAvatarExists(r, user);
    out.CanChangeEmail = true;
  }
  api::core::WriteJSON(w, 200, out);
}

void saveProfile(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  saveBody body;
  // A profile belongs to an account; a token acts for one but is not it.
  if (api::core::TokenFrom(r) != nullptr) return api::core::RefuseRequest(w, r, kTokenHasNoProfile);
  // On false the reply has already been written, so nothing more may be sent.
  if (!httpx::DecodeBody(w, r, body, kSaveLimit, "invalid profile payload")) return;
  // Cleaned once here, so both back ends store the same form of the list.
  const auto interests = auth::CleanInterests(body.Interests);
  auto [user, role] = api::core::RequestUser(r);
  Result<void> saved;
  if (deps.account) {
    // The user name goes first: if it is taken or refused, the request ends before the display
    // name and interests are touched.
    if (body.Username) {
      auto set = deps.account->SetUsername(r.ctx, r, *body.Username);
      if (!set) {
        audit(r, "profile.username", *body.Username, "", errorResult(set));
        // A name someone else holds is a conflict, 409; any other refusal is 400.
        return api::core::WriteJSONError(w, set.error().Is(ErrUsernameTaken()) ? 409 : 400,
                                         set.error().message());
      }
    }
    // A workspace account changes its e-mail only through the verified change of its own.
    saved = deps.account->Update(r.ctx, r, body.DisplayName, interests);
  } else {
    auto sec = securityOf(deps);
    // With no accounts, getProfile can still show a bare record, but there is nothing to save
    // into, so this is a 409 and not a server error.
    if (!sec || !sec->Users || sec->Users->Count() == 0) {
      return api::core::WriteJSONError(
          w, 409, "there are no user accounts to attach a profile to; create one with -adduser");
    }
    saved = sec->Users->SetProfile(user, body.Email, body.DisplayName, interests);
  }
  // Stands before the failure check so that failed saves are logged too. `user` was read before
  // any rename, so the entry carries the name the request came in with.
  audit(r, "profile.update", user, "", errorResult(saved));
  if (!saved) {
    return api::core::WriteJSONError(w, 500,
                                     "could not save your profile: " + saved.error().message());
  }
  getProfile(deps, w, r);
}

void handleProfile(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") return getProfile(deps, w, r);
  if (r.method == "POST") return saveProfile(deps, w, r);
  api::core::MethodNotAllowed(w, r, {"GET", "POST"});
}

Result<void> storeAvatar(const Deps& deps, http::Request& r, std::string_view user,
                         const std::string& content_type, const std::string& bytes) {
  if (deps.account) return deps.account->SetAvatar(r.ctx, r, content_type, bytes);
  // A blank name would give the document "profile-avatar-.json", which all nameless callers would
  // share.
  if (TrimSpace(user).empty()) return Fail(std::string(kNoUser));
  // Base64, because a JSON string cannot carry arbitrary bytes.
  storedAvatar doc{content_type, Base64Encode(bytes)};
  return api::core::Cfg(r)->Write(r.ctx, avatarDoc(user), json::Write(json::ToValue(doc)));
}

void uploadProfileAvatar(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  // The request may be twice as large as the picture, which leaves room for its wrapping; the
  // picture itself is held to kAvatarLimit.
  auto img = appearance::decodeImageUpload(
      w, r, {.body_limit = 2 * kAvatarLimit, .image_limit = kAvatarLimit});
  // decodeImageUpload has answered the request by now.
  if (!img) return;
  auto [user, role] = api::core::RequestUser(r);
  auto stored = storeAvatar(deps, r, user, img->content_type, img->bytes);
  audit(r, "profile.avatar", user, Sprintf("%d bytes", img->bytes.size()), errorResult(stored));
  if (!stored) {
    return api::core::WriteJSONError(w, 500,
                                     "could not save the picture: " + stored.error().message());
  }
  // The address is the same for everyone, because a GET there returns the caller's own picture.
  api::core::WriteJSON(w, 200, urlAnswer{"/api/profile/avatar"});
}

void removeProfileAvatar(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  auto [user, role] = api::core::RequestUser(r);
  Result<void> cleared;
  if (deps.account) {
    // An empty type and empty bytes stand for "no picture" in the account service.
    cleared = deps.account->SetAvatar(r.ctx, r, "", "");
  } else if (TrimSpace(user).empty()) {
    cleared = Fail(std::string(kNoUser));
  } else {
    // The document stays, emptied: a picture document is overwritten, never deleted.
    cleared = api::core::Cfg(r)->Write(r.ctx, avatarDoc(user), "{}");
  }
  audit(r, "profile.avatar.clear", user, "", errorResult(cleared));
  if (!cleared) {
    return api::core::WriteJSONError(w, 500,
                                     "could not remove the picture: " + cleared.error().message());
  }
  w.WriteHeader(200);
}

// (content type, bytes) of the caller's picture, or nullopt for every kind of absence.
std::optional<std::pair<std::string, std::string>> loadAvatar(const Deps& deps, http::Request& r) {
  // May also return empty bytes, as for an emptied document, so the caller has to check for that
  // as well as for nullopt.
  if (deps.account) {
    auto got = deps.account->Avatar(r.ctx, r);
    if (!got) return std::nullopt;
    return std::move(*got);
  }
  auto [user, role] = api::core::RequestUser(r);
  if (TrimSpace(user).empty()) return std::nullopt;
  auto doc = readLocalAvatar(r, user);
  if (!doc) return std::nullopt;
  auto bytes = Base64Decode(doc->Data);
  if (!bytes) return std::nullopt;
  return std::pair{doc->ContentType, std::move(*bytes)};
}

void serveProfileAvatar(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  auto pic = loadAvatar(deps, r);
  if (!pic || pic->second.empty()) return api::core::WriteJSONError(w, 404, kNoPicture);
  // A picture stored without a type is sent as plain bytes.
  w.Header().Set("Content-Type", pic->first.empty() ? "application/octet-stream" : pic->first);
  // The bytes and their type come from an upload, so the browser is told not to guess another type
  // from the content.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // The address stays the same when the picture changes, so a browser must check back before
  // reusing its copy. "private" keeps one user's picture out of shared caches, where the next
  // caller would get it.
  w.Header().Set("Cache-Control", "private, no-cache");
  w.WriteHeader(200);
  (void)w.Write(pic->second);
}

}  // namespace

// " Ada " gives "profile-avatar-ada.json". Reading, writing and clearing must all go through here,
// or they would miss each other's document. Names that differ only in case share one.
std::string avatarDoc(std::string_view user) {
  return "profile-avatar-" + ToLower(TrimSpace(user)) + ".json";
}

// Checks no role itself; RegisterProfileRoutes wraps it in the viewer gate, and anyone mounting it
// elsewhere has to do the same.
http::Handler HandleProfileAvatar(Deps deps) {
  return [deps = std::move(deps)](http::ResponseWriter& w, http::Request& r) {
    if (r.method == "GET") return serveProfileAvatar(deps, w, r);
    if (r.method == "POST") return uploadProfileAvatar(deps, w, r);
    if (r.method == "DELETE") return removeProfileAvatar(deps, w, r);
    api::core::MethodNotAllowed(w, r, {"GET", "POST", "DELETE"});
  };
}

// Both handlers keep their own copy of `deps`, so the caller's need not outlive this call.
void RegisterProfileRoutes(http::ServeMux& mux, Deps deps) {
  mux.Handle("/api/profile",
             api::core::RequireRole(
                 auth::Role::kViewer,
                 [deps](http::ResponseWriter& w, http::Request& r) { handleProfile(deps, w, r); }));
  mux.Handle("/api/profile/avatar",
             api::core::RequireRole(auth::Role::kViewer, HandleProfileAvatar(deps)));
}

}  // namespace vl::modules::settings::profile
