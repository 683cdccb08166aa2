// The route table of the panel's modules: one registration, RegisterAll, fills it once during
// start-up in a fixed order, before the server accepts connections; afterwards it is only
// read. The package also serves the API description and the events socket.
#pragma once

#include "api/modules/assistant/assistant.h"
#include "api/modules/custom_actions/custom_actions.h"
#include "api/modules/deploy/deploy.h"
#include "api/modules/disk_cleanup/disk_cleanup.h"
#include "api/modules/files/files.h"
#include "api/modules/load_tests/load_tests.h"
#include "api/modules/memory/heapdump_rules.h"
#include "api/modules/memory/memory.h"
#include "api/modules/memory/memwatch_routes.h"
#include "api/modules/monitoring/monitoring.h"
#include "api/modules/overview/overview.h"
#include "api/modules/services/logs/logstream.h"
#include "api/modules/settings/accounts/accounts.h"
#include "api/modules/settings/mobile_app/mobile_app.h"
#include "api/modules/settings/profile/profile.h"
#include "api/modules/status/status.h"
#include "api/modules/utilities/git/git.h"
#include "api/shell/account/tokens.h"
#include "api/shell/oidc/oidc.h"
#include "api/shell/passkeys/passkeys.h"
#include "api/shell/signin/signin.h"
#include "api/shell/social/social.h"
#include "base/http/mux.h"

namespace vl::api {

// What the module registrations take, built once by start-up and handed to each module's
// registration; tests build their own. A module not listed here still reads what start-up
// installed through its own seams.
struct ModuleDeps {
  modules::status::Deps status;
  modules::custom_actions::Deps custom_actions;
  modules::deploy::Deps deploy;
  modules::monitoring::Deps monitoring;
  modules::services::LogStreamDeps log_stream;
  shell::signin::Deps signin;
  shell::passkeys::Deps passkeys;
  shell::oidc::Deps oidc;
  shell::social::Deps social;
  // The phone companion; its push side is the one start-up owns (a null one: the routes' own).
  modules::settings::mobile_app::Deps mobile;
  // The profile routes; their workspace account hook is the one start-up installed.
  modules::settings::profile::Deps profile;
  shell::account::Deps tokens;
  modules::memory::Deps memory;
  // The memory timelines; a null one is made by the registration.
  std::shared_ptr<modules::memory::MemWatch> memwatch;
  // The lock of heapdump-rules.json, shared with the heap dump watcher; a null one is made.
  std::shared_ptr<modules::memory::HeapDumpRulesLock> heapdump_rules;
  modules::disk_cleanup::Deps disk_cleanup;
  modules::assistant::Deps assistant;
  // Both load-test registrations share its registry (filled by start-up).
  modules::load_tests::Deps load_tests;
  modules::files::Deps files;
  // The environment metric routes' store.
  modules::overview::EnvMetricsDeps env_metrics;
  // The git routes; the secret resolver and the dial control are the gate's when unset.
  modules::utilities::git::GitDeps git;
  // The writer lock of config.json, for every route that writes that document (the git
  // sign-in apps, the general settings); a null one is made.
  std::shared_ptr<std::mutex> config_json_writer;
  // What start-up installs for the settings module (the database client reloader that an
  // import or reset calls); it outlives the routes. May be null.
  const modules::settings::Accounts* settings_accounts = nullptr;
};

// Registers every module's routes, each wrapped by the request gate, in the panel's fixed
// order. Modes are read from the gate's workspace switch, which must be set before.
void RegisterAll(http::ServeMux& mux, const ModuleDeps& deps);

// The single-host extras (host files and shell, service snapshots, screenshots, start at
// sign-in); nothing in workspace mode.
void RegisterEndpoints(http::ServeMux& mux);

// /api/openapi.json and /api/docs, without guard. The description lists only the routes that
// `mux` serves, so it must outlive the routes.
void RegisterDocsRoutes(http::ServeMux& mux);

}  // namespace vl::api
