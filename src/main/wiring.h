// What start-up installs into the modules' seams, kept in one object that start-up owns (through
// `hooks::Run`) instead of state of the modules' own: each module's routes get their part
// through their dependencies, and the installing calls write into it.
#pragma once

#include <memory>

#include "api/modules/monitoring/monitoring.h"
#include "api/modules/settings/accounts/accounts.h"
#include "api/modules/settings/mobile_app/mobile_app.h"
#include "api/shell/oidc/oidc.h"
#include "saas/dbclient_factory.h"

namespace vl::envmetrics {
class Store;
}  // namespace vl::envmetrics

namespace vl::main {

struct Wiring {
  // The single-host monitor or the workspaces' lookups, and the report digest's schedule. Shared
  // with the routes and the panel's monitor, whose late events may still read it.
  std::shared_ptr<modules::monitoring::Wiring> monitoring =
      std::make_shared<modules::monitoring::Wiring>();
  // The single sign-on settings read at start and the sign-ins under way; InitOIDC fills it and
  // the sign-in routes read it.
  std::shared_ptr<shell::oidc::SingleSignOn> oidc = std::make_shared<shell::oidc::SingleSignOn>();
  // The database client's factory, set when the database client is mounted; the workspace
  // services take it from here.
  saas::DBClientSlot dbclient;
  // The environment metric store, opened by InitEnvMetrics in both modes; the metric routes,
  // the metrics page and the scheduled actions get it from here.
  std::shared_ptr<envmetrics::Store> env_metrics;
  // The settings module's clone broker and profile account (workspace mode) and its database
  // client reloader, which SetCloneBroker, SetProfileAccount and SetDBClientReloader fill.
  modules::settings::Accounts accounts;
  // The phone companion's push side: the sender configurePush installs, the test throttle and
  // the alert deliveries, which shutdown stops. The routes and every monitor share it.
  std::shared_ptr<modules::settings::mobile_app::Phones> phones =
      std::make_shared<modules::settings::mobile_app::Phones>();
};

}  // namespace vl::main
