#include "api/routes.h"

#include "api/core/hostaccess/hostaccess.h"
#include "api/core/security.h"
#include "api/events_ws.h"
#include "api/modules/dashboard/dashboard.h"
#include "api/modules/deploy/deploy.h"
#include "api/modules/overview/overview.h"
#include "api/modules/services/actions_routes.h"
#include "api/modules/services/compose_export.h"
#include "api/modules/services/logstream.h"
#include "api/modules/services/portforwards.h"
#include "api/modules/services/tunnels.h"
#include "api/modules/settings/environments/environments.h"
#include "api/modules/status/status.h"
#include "api/modules/terminal/terminal.h"
#include "api/shell/account/tokens.h"
#include "api/shell/signin/signin.h"

namespace vl::api {

void RegisterEndpoints(http::ServeMux& mux) {
  if (core::SaaSMode()) return;
  core::hostaccess::RegisterHostAccessRoutes(mux);
  // RegisterSnapshotRoutes(mux);    services (host part)
  // RegisterScreenshotRoutes(mux);  shell/capture
  // RegisterStartupRoutes(mux);     settings
}

// One line per registration, in this order. A module that is not built yet keeps its line as
// a comment; adding the module means turning its line into the call.
void RegisterAll(http::ServeMux& mux) {
  // RegisterConfigRoutes(mux);             //  1 settings: /api/config
  // RegisterAppMemoryRoutes(mux);          //  2 memory: /api/app/memory
  // RegisterBackupRoutes(mux);             //  3 settings/backup: /api/settings/export ...
  RegisterEndpoints(mux);                  //  4 single-host extras
  shell::signin::RegisterAuthRoutes(mux);  //  5 shell/signin: /api/login, /logout, /session
  // RegisterMonitorRoutes(mux);            //  6 monitoring: /api/monitor/..., /metrics
  vl::modules::status::RegisterStatusRoutes(mux);  //  7 /api/status/overview
  shell::account::RegisterTokenRoutes(mux);        //  8 shell/account: /api/tokens
  // RegisterMobileRoutes(mux);             //  9 settings/mobile-app: /api/mobile/...
  // RegisterCloneRoutes(mux);              // 10 settings/backup: /api/settings/clone/...
  modules::services::RegisterActionRoutes(mux);  // 11 /api/actions/list, /run
  // RegisterProcessRoutes(mux);            // 12 memory: /api/processes..., /api/host/processes
  // RegisterHeapDumpRoutes(mux);           // 13 memory: /api/heapdump/list ...
  // RegisterHeapDumpRuleRoutes(mux);       // 14 memory: /api/heapdump/rules
  // RegisterHeapDumpAnalyzeRoutes(mux);    // 15 memory: /api/heapdump/analyze, /import
  // RegisterMemWatchRoutes(mux);           // 16 memory: /api/memwatch/...
  vl::modules::settings::environments::RegisterEnvironmentRoutes(mux);  // 17 /api/environments...
  // RegisterCustomActionRoutes(mux);       // 18 custom-actions: /api/custom-actions/...
  vl::modules::overview::RegisterEnvMetricsRoutes(mux);   // 19 /api/env-metrics/...
  vl::modules::overview::RegisterHostMetricsRoutes(mux);  // 20 /api/host/metrics
  vl::modules::deploy::RegisterDeployRoutes(mux);         // 21 /api/deploy/...
  mux.Handle("/api/debug/tunnels", modules::services::HandleDebugTunnels);  // 22
  mux.Handle("/api/portforwards", modules::services::HandlePortForwards);   // 23
  // RegisterReportRoutes(mux);             // 24 monitoring: /api/report/...
  mux.Handle("/api/webhooks/ci", vl::modules::deploy::HandleCIWebhook);  // 25 no guard
  // RegisterOIDCRoutes(mux);               // 26 shell/signin: /api/auth/oidc/...
  // RegisterSocialRoutes(mux);             // 27 shell/signin: /api/auth/social/...
  // RegisterWebAuthnRoutes(mux);           // 28 shell/signin: /api/webauthn/...
  modules::terminal::RegisterTerminalRoutes(mux);  // 29 /api/terminal
  RegisterDocsRoutes(mux);                         // 30 /api/openapi.json, /api/docs
  // RegisterAuditRoutes(mux);              // 31 settings: /api/audit/test-forward
  // RegisterTemplateRoutes(mux);           // 32 settings/config-templates: /api/templates...
  RegisterEventsWSRoute(mux);  // 33 /api/ws/events
  // RegisterJMeterRoutes(mux);             // 34 load-tests: /api/jmeter/...
  // RegisterLoadTestRoutes(mux);           // 35 load-tests: /api/loadtest/...
  // RegisterApiClientRoutes(mux);          // 36 api-client: /api/apiclient/..., /api/http/...
  // RegisterBrandingRoutes(mux);           // 37 settings/appearance: /api/branding/logo
  // RegisterProfileRoutes(mux);            // 38 settings/profile: /api/profile...
  // RegisterOnboardingRoutes(mux);         // 39 shell/onboarding: /api/onboarding
  // RegisterPageStartRoutes(mux);          // 40 shell/pagestart: /api/page/start-failure
  // RegisterFileTransferRoutes(mux);       // 41 files: /api/files/..., /api/ssh/fs
  // RegisterServiceStatusRoutes(mux);      // 42 services: /api/services/status
  // RegisterServiceLogsRoutes(mux);        // 43 services: /api/services/logs
  // RegisterServiceControlRoutes(mux);     // 44 services: /api/services/control
  modules::services::RegisterComposeExportRoutes(mux);  // 45 /api/services/compose-export
  // RegisterJenkinsRoutes(mux);            // 46 services: /api/jenkins/download
  // RegisterArtifactRoutes(mux);           // 47 services: /api/artifacts/collect
  // RegisterServicesSetupRoutes(mux);      // 48 services: /api/services/setup
  // RegisterUpdateRoutes(mux);             // 49 settings/updates: /api/updates...
  modules::services::RegisterLogStreamRoutes(mux);  // 50 /api/logs/stream, /download
  // RegisterHostCleanRoutes(mux);          // 51 disk-cleanup: /api/hostclean/...
  // RegisterDiskMapRoutes(mux);            // 52 disk-cleanup: /api/diskmap/...
  // RegisterDupFindRoutes(mux);            // 53 disk-cleanup: /api/dupfind/...
  // RegisterGitRoutes(mux);                // 54 utilities/git: /api/git/...
  // RegisterHostPickRoutes(mux);           // 55 files: /api/host/pick-folder
  // RegisterDeviceSyncRoutes(mux);         // 56 phone-import: /api/devices...
  // RegisterVPNRoutes(mux);                // 57 shell/vpn: /api/vpn...
  vl::modules::dashboard::RegisterBriefingRoutes(mux);  // 58 /api/briefing...
  // RegisterWorkspaceRoutes(mux);          // 59 overview: /api/overview/...
  // RegisterAssistantRoutes(mux);          // 60 assistant: /api/assistant/...
  // RegisterAssistantMCPRoutes(mux);       // 61 assistant: /api/assistant/mcp/tools, /call
}

}  // namespace vl::api
