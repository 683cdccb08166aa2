// What start-up installs into the request gate in workspace mode: the account hook over
// memberships, the bearer-token check and the token administration over the workspace tokens.
#pragma once

#include <memory>

#include "api/core/gate/security.h"
#include "api/core/gate/token_admin.h"
#include "controlplane/setup.h"

namespace vl::controlplane {

// The gate's account of a request: the active membership of its workspace session.
api::core::AccountLookup AccountHook(Service* service);
// The gate's check of a workspace bearer token.
api::core::AccountTokenCheck WorkspaceTokenAuth(Store* store);

class WorkspaceTokenAdmin : public api::core::TokenAdmin {
 public:
  explicit WorkspaceTokenAdmin(Store* store) : store_(store) {}
  Result<std::vector<api::core::TokenInfo>> List(const Context& ctx,
                                                 const std::string& tenant) override;
  Result<std::pair<std::string, api::core::TokenInfo>> Create(
      const Context& ctx, const std::string& tenant, const std::string& name,
      const std::string& role, const std::vector<std::string>& envs, Duration lifetime) override;
  Result<void> Revoke(const Context& ctx, const std::string& tenant,
                      const std::string& id) override;

 private:
  Store* store_;
};

// Installs the three above (the service must outlive the server).
void InstallWorkspaceGate(Service* service);

}  // namespace vl::controlplane
