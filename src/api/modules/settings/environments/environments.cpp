/*
 * Binds each settings path to its handler and wraps it in the role it requires. The two service
 * listings also pass a feature gate, which sits inside the role gate and so sees a request only
 * after it.
 */
#include "api/modules/settings/environments/environments.h"

#include "api/core/gate/security.h"
#include "api/modules/settings/environments/handlers.h"

namespace vl::modules::settings::environments {

// The handlers for protected services and service groups check the admin role again themselves, so
// a change of role here must be made there too.
void RegisterEnvironmentRoutes(http::ServeMux& mux) {
  using api::core::RequireFeature;
  using api::core::RequireRole;
  using api::core::Role;
  mux.Handle("/api/environments", RequireRole(Role::kViewer, handleEnvironments));
  mux.Handle("/api/services",
             RequireRole(Role::kViewer, RequireFeature("services", handleServices)));
  mux.Handle("/api/environments/credential", RequireRole(Role::kAdmin, handleCredential));
  mux.Handle("/api/environments/protect-service", RequireRole(Role::kAdmin, handleProtectService));
  mux.Handle("/api/environments/service-groups", RequireRole(Role::kAdmin, handleServiceGroups));
  mux.Handle("/api/environments/test", RequireRole(Role::kOperator, handleEnvTest));
  mux.Handle("/api/environments/namespaces",
             RequireRole(Role::kViewer, RequireFeature("services", handleEnvNamespaces)));
}

}  // namespace vl::modules::settings::environments
