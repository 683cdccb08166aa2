/*
 * Fills the panel's mux by calling the modules' registration functions one after another and
 * handing on the parts of ModuleDeps they take. RegisterAll runs straight through its list; where
 * a route depends on workspace mode or on something installed at start-up, the registration it
 * calls decides, as RegisterEndpoints does for the single-host extras. Those choices fall while
 * the table is being filled, so the mode and the installed parts must be in place first. Objects
 * that several modules use, such as the config.json writer lock and the memory timelines, come
 * from the same deps, which is how the modules share them.
 */
#include "api/routes.h"

#include "api/core/config/secret_refs.h"
#include "api/core/gate/security.h"
#include "api/core/gate/tenancy.h"
#include "api/core/hostaccess/hostaccess.h"
#include "api/events_ws.h"
#include "api/modules/api_client/api_client.h"
#include "api/modules/api_client/files/files.h"
#include "api/modules/custom_actions/custom_actions.h"
#include "api/modules/dashboard/dashboard.h"
#include "api/modules/deploy/deploy.h"
#include "api/modules/files/picker.h"
#include "api/modules/monitoring/monitoring.h"
#include "api/modules/overview/overview.h"
#include "api/modules/phone_import/phone_import.h"
#include "api/modules/services/actions_routes.h"
#include "api/modules/services/compose_export.h"
#include "api/modules/services/forwards/portforwards.h"
#include "api/modules/services/forwards/tunnels.h"
#include "api/modules/services/hostservices/host_services.h"
#include "api/modules/services/logs/logstream.h"
#include "api/modules/services/reachability.h"
#include "api/modules/services/snapshots/snapshot.h"
#include "api/modules/settings/appearance/appearance.h"
#include "api/modules/settings/backup/backup.h"
#include "api/modules/settings/config_routes.h"
#include "api/modules/settings/config_templates/config_templates.h"
#include "api/modules/settings/environments/environments.h"
#include "api/modules/settings/profile/profile.h"
#include "api/modules/settings/updates/updates.h"
#include "api/modules/status/status.h"
#include "api/modules/terminal/terminal.h"
#include "api/modules/utilities/git/git.h"
#include "api/shell/account/tokens.h"
#include "api/shell/capture/capture.h"
#include "api/shell/oidc/oidc.h"
#include "api/shell/onboarding/onboarding.h"
#include "api/shell/pagestart/pagestart.h"
#include "api/shell/passkeys/passkeys.h"
#include "api/shell/signin/signin.h"
#include "api/shell/social/social.h"
#include "api/shell/vpn/vpn.h"

namespace vl::api {

// Puts four registrations behind one mode check, so their routes enter or leave the table
// together. RegisterAll calls it near the start, which places the host routes ahead of the status
// page; the tests compare those positions.
void RegisterEndpoints(http::ServeMux& mux) {
  // Read once, at registration: switching the mode later neither adds nor removes these paths. In
  // workspace mode a request for /api/fs/read therefore matches no host route and ends at the
  // mux's catch-all.
  if (core::SaaSMode()) return;
  core::hostaccess::RegisterHostAccessRoutes(mux);
  modules::services::RegisterSnapshotRoutes(mux);     // /api/snapshot
  shell::capture::RegisterScreenshotRoutes(mux);      // /api/screenshot, /api/recording, ...
  vl::modules::settings::RegisterStartupRoutes(mux);  // /api/startup
}

// Every route of the panel, registered in this order; a module that lands adds its
// registration at its place in the list.
void RegisterAll(http::ServeMux& mux, const ModuleDeps& deps) {
  // The mutex handed over here is also the fallback for the git routes further down. Two writers
  // of config.json holding different locks could overwrite each other's change.
  vl::modules::settings::RegisterConfigRoutes(
      mux, {.config_json_writer = deps.config_json_writer});  // /api/config
  // Kept apart from RegisterSnapshotRoutes, which belongs to the single-host extras: the files
  // must stay reachable in workspace mode, where /api/snapshot is left out.
  modules::services::RegisterSnapshotFileRoutes(mux);         // /static/snapshots/ behind sign-in
  // Hands on the raw settings_accounts pointer, null by default, without taking ownership; the
  // clone routes below receive the same one.
  vl::modules::settings::backup::RegisterBackupRoutes(
      mux, {.accounts = deps.settings_accounts});       // /api/settings/export, import, reset
  RegisterEndpoints(mux);                               // single-host extras
  shell::signin::RegisterAuthRoutes(mux, deps.signin);  // /api/login, /api/logout, ...
  shell::passkeys::RegisterWebAuthnRoutes(mux, deps.passkeys);  // /api/webauthn/...
  shell::oidc::RegisterOIDCRoutes(mux, deps.oidc);              // /api/auth/oidc/...
  shell::social::RegisterSocialRoutes(mux,
                                      deps.social);  // /api/auth/social/..., /api/mobile/social/...
  vl::modules::settings::mobile_app::RegisterMobileRoutes(mux, deps.mobile);  // /api/mobile/...
  // Called in both modes, yet it adds its paths only in workspace mode with a clone broker set in
  // the accounts. The tests pin its place: after the /api/mobile/ paths and before
  // /api/branding/logo.
  vl::modules::settings::backup::RegisterCloneRoutes(
      mux, {.accounts = deps.settings_accounts});               // /api/settings/clone/...
  // The call is unconditional, but the registration leaves /api/audit/test-forward out in
  // workspace mode.
  vl::modules::settings::RegisterAuditRoutes(mux);              // /api/audit/test-forward
  vl::modules::settings::updates::RegisterUpdateRoutes(mux);    // /api/updates...
  vl::modules::status::RegisterStatusRoutes(mux, deps.status);  // /api/status/overview
  // Also adds /api/tokens/revoke. In workspace mode both paths are skipped unless a workspace
  // token administration is already installed, so that installation has to come before this call.
  shell::account::RegisterTokenRoutes(mux, deps.tokens);        // /api/tokens
  modules::services::RegisterActionRoutes(mux);  // /api/actions/list, /api/actions/run
  vl::modules::settings::environments::RegisterEnvironmentRoutes(mux);  // /api/environments...
  modules::services::RegisterReachabilityRoutes(mux);  // /api/environments/reachable
  // The report routes further down take the same monitoring deps, so a change to them reaches both
  // registrations.
  vl::modules::monitoring::RegisterMonitorRoutes(mux, deps.monitoring);  // /api/monitor/...
  vl::modules::custom_actions::RegisterCustomActionRoutes(
      mux, deps.custom_actions);  // /api/custom-actions/...
  vl::modules::overview::RegisterEnvMetricsRoutes(mux, deps.env_metrics);  // /api/env-metrics/...
  vl::modules::overview::RegisterHostMetricsRoutes(mux);                   // /api/host/metrics
  vl::modules::overview::RegisterWorkspaceRoutes(mux);  // /api/overview/workspace, banner...
  // The CI webhook handler below is built from these same deploy deps but registered separately,
  // because it authenticates by signature and not by session.
  vl::modules::deploy::RegisterDeployRoutes(mux, deps.deploy);  // /api/deploy/...
  // Passes the function itself as the handler, whereas the next line calls PortForwardsHandler
  // once, during registration, and stores the handler it returns.
  mux.Handle("/api/debug/tunnels", modules::services::HandleDebugTunnels);
  mux.Handle("/api/portforwards", modules::services::PortForwardsHandler());
  // Signed by the CI system instead of a session: the handler checks the signature itself.
  mux.Handle("/api/webhooks/ci", vl::modules::deploy::CIWebhookHandler(deps.deploy));
  modules::terminal::RegisterTerminalRoutes(mux);  // /api/terminal
  RegisterDocsRoutes(mux);                         // /api/openapi.json, /api/docs
  vl::modules::settings::config_templates::RegisterTemplateRoutes(mux);  // /api/templates...
  RegisterEventsWSRoute(mux);                                            // /api/ws/events
  modules::services::RegisterServiceStatusRoutes(mux);                   // /api/services/status
  modules::services::RegisterServiceLogsRoutes(mux);                     // /api/services/logs
  modules::services::RegisterServiceControlRoutes(mux);                  // /api/services/control
  modules::services::RegisterComposeExportRoutes(mux);  // /api/services/compose-export
  // Adds no /api/jenkins/download in workspace mode; the neighbouring artifact and setup routes
  // are present there.
  modules::services::RegisterJenkinsRoutes(mux);        // /api/jenkins/download
  modules::services::RegisterArtifactRoutes(mux);       // /api/artifacts/collect
  modules::services::RegisterServicesSetupRoutes(mux);  // /api/services/setup
  modules::services::RegisterLogStreamRoutes(
      mux, deps.log_stream);                            // /api/logs/stream, /api/logs/download
  vl::modules::dashboard::RegisterBriefingRoutes(mux);  // /api/briefing...
  vl::modules::monitoring::RegisterReportRoutes(mux, deps.monitoring);  // /api/report/...
  {
    // Each send marks the memory timelines of the one registry.
    vl::modules::api_client::Deps api_client;
    // With a null registry the hook stays empty, so sends through the API client mark no timeline.
    if (deps.memwatch) {
      // The hooks are fetched once and captured by value, so the lambda holds no reference to
      // deps, which may be gone by the time a request runs it.
      api_client.mark = [hooks = deps.memwatch->Hooks()](const http::Request& r,
                                                         const core::MemWatchMark& m) {
        core::MarkMemWatch(hooks, r, m);
      };
    }
    vl::modules::api_client::RegisterApiClientRoutes(mux, std::move(api_client));  // /api/http/...
  }
  {
    // Works on a copy because deps is const; the defaults below fill only members left unset, so a
    // test or start-up can still supply its own.
    auto git = deps.git;
    if (!git.resolve_secret) git.resolve_secret = core::ResolveSecret;
    if (!git.dial_control) git.dial_control = core::SaasDialControl;
    // Falls back to the lock given to the config routes at the top, so that both serialise their
    // writes to config.json. A lock already set in the git deps takes precedence.
    if (!git.config_writer) git.config_writer = deps.config_json_writer;
    vl::modules::utilities::git::RegisterGitRoutes(mux, std::move(git));  // /api/git/...
  }
  vl::modules::api_client::files::registerApiFileRoutes(mux);       // /api/apiclient/files...
  vl::modules::memory::RegisterProcessRoutes(mux, deps.memory);     // /api/processes...
  vl::modules::memory::RegisterAppMemoryRoutes(mux);                // /api/app/memory
  // Receives the registry whose hooks went to the API client above; that is why a mark made by a
  // send shows up in the timelines served here.
  vl::modules::memory::RegisterMemWatchRoutes(mux, deps.memwatch);  // /api/memwatch/...
  vl::modules::memory::RegisterHeapDumpRoutes(mux);                 // /api/heapdump/list...
  vl::modules::memory::RegisterHeapDumpAnalyzeRoutes(mux);          // /api/heapdump/analyze...
  vl::modules::memory::RegisterHeapDumpRuleRoutes(mux, deps.heapdump_rules);  // /api/heapdump/rules
  vl::modules::disk_cleanup::RegisterHostCleanRoutes(mux, deps.disk_cleanup);  // /api/hostclean/...
  vl::modules::disk_cleanup::RegisterDiskMapRoutes(mux, deps.disk_cleanup);    // /api/diskmap/...
  vl::modules::disk_cleanup::RegisterDupFindRoutes(mux, deps.disk_cleanup);    // /api/dupfind/...
  vl::modules::assistant::RegisterAssistantRoutes(mux, deps.assistant);        // /api/assistant/...
  {
    // The defaults are applied once and the result is passed to both registrations. It is not
    // moved into the first call, since the second still needs it.
    auto lt = vl::modules::load_tests::WithDefaults(deps.load_tests);
    vl::modules::load_tests::RegisterJMeterRoutes(mux, lt);    // /api/jmeter/...
    vl::modules::load_tests::RegisterLoadTestRoutes(mux, lt);  // /api/loadtest/...
  }
  vl::modules::settings::appearance::RegisterBrandingRoutes(mux);            // /api/branding/logo
  vl::modules::settings::profile::RegisterProfileRoutes(mux, deps.profile);  // /api/profile...
  shell::onboarding::RegisterOnboardingRoutes(mux);                          // /api/onboarding
  shell::pagestart::RegisterPageStartRoutes(mux);                   // /api/page/start-failure
  vl::modules::files::RegisterFileTransferRoutes(mux, deps.files);  // /api/files/..., /api/ssh/fs
  vl::modules::files::RegisterHostPickRoutes(mux);                  // /api/host/pick-folder
  vl::modules::phone_import::RegisterDeviceSyncRoutes(mux);         // /api/devices...
  shell::vpn::RegisterVPNRoutes(mux);                               // /api/vpn...
}

}  // namespace vl::api
