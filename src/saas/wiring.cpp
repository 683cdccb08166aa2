/*
 * Builds the workspace adapters over the control plane's service, then mounts the database client
 * and starts monitoring. The adapters and monitoring are given raw pointers into `svc`, not
 * ownership. Without a factory the route and the reloader are skipped, yet monitoring still
 * starts.
 */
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

WorkspaceAdapters NewWorkspaceAdapters(controlplane::Service& svc) {
  WorkspaceAdapters a;
  a.device_account = WorkspaceDeviceAccount(svc.Store.get());
  a.clone_broker = std::make_shared<WorkspaceCloneBroker>(svc.Store.get());
  a.profile_account = std::make_shared<WorkspaceProfiles>(&svc);
  return a;
}

std::function<void()> StartWorkspaceServices(controlplane::Service& svc, http::ServeMux& mux,
                                             const std::string& version,
                                             std::shared_ptr<modules::monitoring::Wiring> monitors,
                                             std::shared_ptr<DBClientFactory> factory,
                                             modules::settings::Accounts& accounts) {
  if (factory) {
    // The route and the reloader share this one object, so a settings change reaches the instance
    // that serves requests. `factory` is copied here because monitoring takes it by move at the
    // end.
    auto clients = std::make_shared<TenantDBClients>(version, factory);
    // The role check is outermost and the feature check sits inside it; ServeHTTP is behind both.
    mux.Handle(
        "/api/dbclient/",
        api::core::RequireRole(auth::Role::kOperator,
                               api::core::RequireFeature(
                                   "db.read", [clients](http::ResponseWriter& w, http::Request& r) {
                                     clients->ServeHTTP(w, r);
                                   })));
    modules::settings::SetDBClientReloader(
        accounts,
        [clients](std::shared_ptr<cfgstore::Store> store) { clients->Reload(std::move(store)); });
  }
  return StartWorkspaceMonitoring(Context::Background(), std::move(monitors), std::move(factory),
                                  svc.Store.get());
}

}  // namespace vl::saas
