// What start-up installs into the request gate in workspace mode: the account hook over
// memberships, the bearer-token check and the token administration over the workspace tokens.
#pragma once

#include <memory>

#include "api/core/gate/security.h"
#include "api/core/gate/token_admin.h"
#include "controlplane/setup.h"

namespace vl::saas {

// The gate's account of a request: the active membership of its workspace session.
api::core::AccountLookup AccountHook(controlplane::Service* service);
// The gate's check of a workspace bearer token.
api::core::AccountTokenCheck WorkspaceTokenAuth(controlplane::Store* store);

class WorkspaceTokenAdmin : public api::core::TokenAdmin {
 public:
  explicit WorkspaceTokenAdmin(controlplane::Store* store) : store_(store) {}
  Result<std::vector<api::core::TokenInfo>> List(const Context& ctx,
                                                 const std::string& tenant) override;
  Result<std::pair<std::string, api::core::TokenInfo>> Create(
      const Context& ctx, const std::string& tenant, const std::string& name,
      const std::string& role, const std::vector<std::string>& envs, Duration lifetime) override;
  Result<void> Revoke(const Context& ctx, const std::string& tenant,
                      const std::string& id) override;

 private:
  controlplane::Store* store_;
};

// The three hooks the gate takes in workspace mode; start-up hands them to the gate with
// SetAccountAuth, SetAccountTokens and SetWorkspaceTokens.
struct WorkspaceGate {
  api::core::AccountLookup account;
  api::core::AccountTokenCheck tokens;
  std::shared_ptr<api::core::TokenAdmin> token_admin;
};

// Fills `gate` with the three above over the service (which must outlive the server).
void InstallWorkspaceGate(WorkspaceGate& gate, controlplane::Service* service);

}  // namespace vl::saas
