// The settings module's profile routes for workspace accounts: the account of the request's
// workspace session, with the role of its membership in that workspace.
#pragma once

#include "api/modules/settings/accounts/accounts.h"
#include "controlplane/setup.h"

namespace vl::saas {

// Holds the service, which must outlive it. Safe for use from many threads.
class WorkspaceProfiles : public modules::settings::ProfileAccount {
 public:
  explicit WorkspaceProfiles(controlplane::Service* svc) : Svc(svc) {}
  Result<std::pair<std::string, std::string>> Avatar(const Context& ctx,
                                                     const http::Request& r) override;
  Result<modules::settings::AccountProfile> Profile(const Context& ctx,
                                                    const http::Request& r) override;
  // Only a PNG, JPEG, GIF or WebP picture of at most 1 MiB is stored, under the type its
  // signature gives; empty bytes remove the picture.
  Result<void> SetAvatar(const Context& ctx, const http::Request& r,
                         const std::string& content_type, const std::string& bytes) override;
  Result<void> SetUsername(const Context& ctx, const http::Request& r,
                           const std::string& username) override;
  Result<void> Update(const Context& ctx, const http::Request& r, const std::string& display_name,
                      const std::vector<std::string>& interests) override;

  controlplane::Service* Svc;
};

}  // namespace vl::saas
