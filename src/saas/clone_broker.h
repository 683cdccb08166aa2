// The settings module's clone broker over the control-plane store.
#pragma once

#include "api/modules/settings/accounts/accounts.h"
#include "controlplane/store.h"

namespace vl::saas {

// Holds the store, which must outlive it. Safe for use from many threads.
class WorkspaceCloneBroker : public modules::settings::CloneBroker {
 public:
  explicit WorkspaceCloneBroker(controlplane::Store* store) : store_(store) {}
  Result<void> Approve(const Context& ctx, const std::string& id, const std::string& approver_email,
                       const std::string& approver_workspace,
                       const modules::settings::Documents& docs) override;
  Result<modules::settings::Documents> Consume(const Context& ctx, const std::string& id,
                                               const std::string& workspace) override;
  Result<modules::settings::CloneRequestInfo> Create(const Context& ctx,
                                                     const std::string& workspace,
                                                     const std::string& requester_email,
                                                     const std::string& target_email,
                                                     const std::string& note) override;
  Result<void> Deny(const Context& ctx, const std::string& id,
                    const std::string& approver_email) override;
  Result<std::vector<modules::settings::CloneRequestInfo>> Incoming(
      const Context& ctx, const std::string& email) override;
  Result<std::vector<modules::settings::CloneRequestInfo>> Outgoing(
      const Context& ctx, const std::string& workspace) override;

 private:
  controlplane::Store* store_;
};

// The store's clone errors as the settings module's errors of the same text; any other error
// (an invalid address, a database error) unchanged.
Error cloneErr(const Error& err);

}  // namespace vl::saas
