/*
 * Serves the profile of the signed-in user from the control-plane store. Each method first
 * resolves the user from the request's session and then works on that user's ID, so no caller can
 * name another account. A missing session or a store failure comes back as the error it was,
 * except for a taken user name, which is translated for the settings module.
 */
#include "saas/profiles.h"

#include "api/shell/controlplane/accounts.h"
#include "saas/avatar.h"

namespace vl::saas {

namespace settings = modules::settings;

Result<std::pair<std::string, std::string>> WorkspaceProfiles::Avatar(const Context& ctx,
                                                                      const http::Request& r) {
  auto active = shell::controlplane::ActiveUser(*Svc, r);
  if (!active) return Fail(active.error());
  return Svc->Store->Avatar(ctx, active->first.ID);
}

Result<settings::AccountProfile> WorkspaceProfiles::Profile(const Context& ctx,
                                                            const http::Request& r) {
  // The membership is resolved here, where the other methods need just the user, because the role
  // belongs to the workspace.
  auto member = shell::controlplane::ActiveMembership(*Svc, r);
  if (!member) return Fail(member.error());
  auto p = Svc->Store->UserProfile(ctx, member->user.ID);
  if (!p) return Fail(p.error());
  // A failed lookup fails the whole profile; otherwise the page could show two-factor sign-in as
  // off when its state is unknown.
  auto totp = Svc->Store->HasTOTP(ctx, member->user.ID);
  if (!totp) return Fail(totp.error());
  settings::AccountProfile out;
  out.Email = p->Email;
  out.PendingEmail = p->PendingEmail;
  out.Username = p->Username;
  out.DisplayName = p->DisplayName;
  out.Interests = p->Interests;
  // The role in the session's workspace, not the account's own.
  out.Role = member->membership.Role;
  out.TwoFactor = *totp;
  out.HasAvatar = p->HasAvatar;
  return out;
}

Result<void> WorkspaceProfiles::SetAvatar(const Context& ctx, const http::Request& r,
                                          const std::string& content_type,
                                          const std::string& bytes) {
  auto active = shell::controlplane::ActiveUser(*Svc, r);
  if (!active) return Fail(active.error());
  // The declared type is not believed: what is served back from the panel's origin must be a
  // picture, never markup that could run script.
  auto type = CheckAvatar(bytes);
  if (!type) return Fail(type.error());
  // The type stored is the one CheckAvatar found in the bytes.
  return Svc->Store->SetAvatar(ctx, active->first.ID, *type, bytes);
}

Result<void> WorkspaceProfiles::SetUsername(const Context& ctx, const http::Request& r,
                                            const std::string& username) {
  auto active = shell::controlplane::ActiveUser(*Svc, r);
  if (!active) return Fail(active.error());
  auto set = Svc->Store->SetUsername(ctx, active->first.ID, username);
  if (!set) {
    // The store's error is recognised by its text and replaced by the settings module's own. The
    // two texts must stay identical: if one changed, a taken name would come back as an
    // unconverted store error.
    if (set.error().message() == settings::ErrUsernameTaken().message()) {
      return Fail(settings::ErrUsernameTaken());
    }
    return Fail(set.error());
  }
  return {};
}

Result<void> WorkspaceProfiles::Update(const Context& ctx, const http::Request& r,
                                       const std::string& display_name,
                                       const std::vector<std::string>& interests) {
  auto active = shell::controlplane::ActiveUser(*Svc, r);
  if (!active) return Fail(active.error());
  // Display name and interests are handed over as received; this method does not check or trim
  // them.
  return Svc->Store->UpdateUserProfile(ctx, active->first.ID, display_name, interests);
}

}  // namespace vl::saas
