// What start-up installs into the modules' seams, kept in one object that start-up owns (through
// `hooks::Run`) instead of state of the modules' own: each module's routes get their part
// through their dependencies, and the installing calls write into it.
#pragma once

#include <functional>
#include <memory>

#include "api/modules/monitoring/monitoring.h"
#include "api/modules/settings/accounts/accounts.h"
#include "api/modules/settings/mobile_app/mobile_app.h"
#include "api/shell/oidc/oidc.h"
#include "saas/dbclient_factory.h"

namespace vl::envmetrics {
class Store;
}  // namespace vl::envmetrics
namespace vl::dbclient::webui {
class Server;
}  // namespace vl::dbclient::webui
namespace vl::modules::memory {
class MemWatch;
struct HeapDumpRulesLock;
}  // namespace vl::modules::memory
namespace vl::modules::load_tests {
class Registry;
class DeployTimers;
}  // namespace vl::modules::load_tests
namespace vl::modules::assistant {
class SelfURL;
}  // namespace vl::modules::assistant

namespace vl::updates {
class Checker;
}  // namespace vl::updates
namespace vl::diskmap {
class Engine;
}  // namespace vl::diskmap
namespace vl::dupfind {
class Engine;
}  // namespace vl::dupfind

namespace vl::main {

class PanelMonitor;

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
  // The single-host panel's uptime monitor, made by StartBackgroundWork; it lives as long as the
  // process so that late events still find it, and shutdown stops its loop.
  PanelMonitor* panel_monitor = nullptr;
  // The lock of heapdump-rules.json, shared by its route and the heap dump watcher.
  std::shared_ptr<modules::memory::HeapDumpRulesLock> heap_dump_rules;
  // The registry of memory timelines; shutdown stops the recordings and waits for their threads.
  std::shared_ptr<modules::memory::MemWatch> memwatch;
  // The single-host database client, once mounted; shutdown closes its sessions.
  std::shared_ptr<dbclient::webui::Server> dbclient_server;
  // The panel's own address for the assistant, known once the listener is open.
  std::shared_ptr<modules::assistant::SelfURL> assistant_self;
  // The load-test run registry and the after-deploy timers; shutdown stops both.
  std::shared_ptr<modules::load_tests::Registry> load_test_runs;
  std::shared_ptr<modules::load_tests::DeployTimers> load_test_timers;
  // The release feed checker and installer, made by ConfigureModules for the update routes;
  // background work starts its loop and shutdown stops it.
  std::shared_ptr<updates::Checker> update_checker;
  // Stops the panel (the server's shutdown) once start-up has made the server; the update
  // installer calls it before it restarts into a new release.
  std::function<void()> quit;
  // The disk usage map and the duplicate finder, whose walks run on their own threads; shutdown
  // cancels a walk under way and joins it.
  std::shared_ptr<diskmap::Engine> diskmap;
  std::shared_ptr<dupfind::Engine> dupfind;
};

}  // namespace vl::main
