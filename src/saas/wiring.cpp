#include "saas/wiring.h"

#include <memory>

#include "api/core/gate/security.h"
#include "api/modules/settings/accounts/accounts.h"
#include "saas/clone_broker.h"
#include "saas/dbclients.h"
#include "saas/devices.h"
#include "saas/monitoring.h"
#include "saas/profiles.h"

namespace vl::saas {

void InstallWorkspaceAdapters(controlplane::Service& svc) {
  api::core::SetDeviceAccountResolver(WorkspaceDeviceAccount(svc.Store.get()));
  modules::settings::SetCloneBroker(std::make_shared<WorkspaceCloneBroker>(svc.Store.get()));
  modules::settings::SetProfileAccount(std::make_shared<WorkspaceProfiles>(&svc));
}

std::function<void()> StartWorkspaceServices(
    controlplane::Service& svc, http::ServeMux& mux, const std::string& version,
    std::shared_ptr<modules::monitoring::Wiring> monitors) {
  if (auto factory = InstalledDBClientFactory()) {
    auto clients = std::make_shared<TenantDBClients>(version, factory);
    mux.Handle(
        "/api/dbclient/",
        api::core::RequireRole(auth::Role::kOperator,
                               api::core::RequireFeature(
                                   "db.read", [clients](http::ResponseWriter& w, http::Request& r) {
                                     clients->ServeHTTP(w, r);
                                   })));
    modules::settings::SetDBClientReloader(
        [clients](std::shared_ptr<cfgstore::Store> store) { clients->Reload(std::move(store)); });
  }
  return StartWorkspaceMonitoring(Context::Background(), std::move(monitors), svc.Store.get());
}

}  // namespace vl::saas
