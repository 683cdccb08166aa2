#include "main/hooks.h"

#include <unistd.h>

#include <iostream>

#include "api/core/exec/envmetrics.h"
#include "api/core/exec/seed.h"
#include "api/core/gate/client_addr.h"
#include "api/core/gate/device_auth.h"
#include "api/core/gate/security.h"
#include "api/core/gate/tenancy.h"
#include "api/core/hostaccess/hostaccess.h"
#include "api/core/schedules.h"
#include "api/modules/assistant/assistant.h"
#include "api/modules/disk_cleanup/disk_cleanup.h"
#include "api/modules/files/picker.h"
#include "api/modules/load_tests/load_tests.h"
#include "api/modules/load_tests/registry.h"
#include "api/modules/load_tests/schedules.h"
#include "api/modules/memory/heapdump_rules.h"
#include "api/modules/memory/memwatch_routes.h"
#include "api/modules/memory/process_logs.h"
#include "api/modules/monitoring/monitoring.h"
#include "api/modules/phone_import/phone_import.h"
#include "api/modules/services/forwards/portforwards.h"
#include "api/modules/services/forwards/tunnels.h"
#include "api/modules/services/logs/logstream.h"
#include "api/modules/services/snapshots/schedules.h"
#include "api/modules/settings/accounts/accounts.h"
#include "api/modules/settings/mobile_app/mobile_app.h"
#include "api/modules/settings/updates/updates.h"
#include "api/modules/terminal/terminal.h"
#include "api/routes.h"
#include "api/shell/capture/capture.h"
#include "api/shell/oidc/oidc.h"
#include "api/shell/passkeys/ceremony.h"
#include "api/shell/passkeys/passkeys.h"
#include "api/shell/signin/session_doc.h"
#include "api/shell/social/settings.h"
#include "api/shell/vpn/vpn.h"
#include "assistant/bridge.h"
#include "audit/forward.h"
#include "audit/log.h"
#include "audit/writer.h"
#include "base/cron/cron.h"
#include "base/files.h"
#include "base/log.h"
#include "cfgstore/store.h"
#include "dbclient/config/config.h"
#include "dbclient/webui/desktop.h"
#include "deploy/store.h"
#include "diskmap/diskmap.h"
#include "dupfind/dupfind.h"
#include "hostclean/hostclean.h"
#include "main/background.h"
#include "main/diagnose.h"
#include "main/main_stop.h"
#include "main/main_users.h"
#include "main/monitoring.h"
#include "main/scripts.h"
#include "main/settings.h"
#include "main/wiring.h"
#include "metrics/metrics.h"
#include "platform/browser.h"
#include "push/fcm.h"
#include "push/relay.h"
#include "ssh/client.h"
#include "sysmem/reclaim.h"
#include "updates/updates.h"
#include "vpnclient/vpnclient.h"

namespace vl::main::hooks {

Result<void> RunMCPBridge() { return assistant::RunMCPBridge(STDIN_FILENO, std::cout); }
int RunStop() { return runStop(); }
std::shared_ptr<Wiring> NewWiring() {
  auto w = std::make_shared<Wiring>();
  w->heap_dump_rules = std::make_shared<modules::memory::HeapDumpRulesLock>();
  w->assistant_self = std::make_shared<modules::assistant::SelfURL>();
  // The database client's own reader redacts dbclient.yaml before a settings clone shares it.
  w->accounts.redactor = dbclient::config::RedactedDocument;
  return w;
}
namespace {
// One set of dependencies for the disk-cleanup routes and its schedule source.
modules::disk_cleanup::Deps diskCleanupDeps(const api::core::SecurityView& security) {
  modules::disk_cleanup::Deps d;
  d.still_admin = [security](std::string_view user) {
    return modules::disk_cleanup::SaverStillAdmin(security().get(), user);
  };
  return d;
}
// Push delivery as configurePush installs it: the Firebase sender, or the relay with the
// credential VL_PUSH_RELAY_TOKEN gives at each send.
class PanelPush : public PushService {
 public:
  explicit PanelPush(modules::settings::mobile_app::Phones& phones) : phones_(phones) {}
  Result<void> installFirebase(const std::string& service_account_json, bool generic) override {
    auto fcm = push::NewFCM(Context::Background(), service_account_json);
    if (!fcm) return Fail(fcm.error());
    modules::settings::mobile_app::SetPushSender(phones_, *fcm, generic);
    return Ok();
  }
  void installRelay(const std::string& url, bool generic) override {
    auto relay = std::make_shared<push::Relay>();
    relay->URL = url;
    relay->credential = [] { return Getenv("VL_PUSH_RELAY_TOKEN"); };
    modules::settings::mobile_app::SetPushSender(phones_, relay, generic);
  }

 private:
  modules::settings::mobile_app::Phones& phones_;
};
}  // namespace
int RunDiagnose(const std::string& listen_addr) {
  std::string addr = listen_addr;
  if (addr.empty()) addr = Getenv("VL_ADDR").empty() ? "localhost:8099" : Getenv("VL_ADDR");
  return runDiagnose(addr);
}
int ManageUsers(const UserCommand& cmd) {
  return manageUsers(cmd.add_user, cmd.role, cmd.persona, cmd.del_user, cmd.list_users,
                     cmd.set_persona, cmd.set_env_roles, cmd.env_roles);
}
std::optional<std::pair<std::string, Error>> LoadAccountStores() { return loadAccountStores(); }
size_t UserCount() { return accountUserCount(); }
void FlushAccountStores() { flushAccountStores(); }
Result<size_t> InstallTrustedProxies(const std::vector<std::string>& entries) {
  auto nets = api::core::parseProxySpecs(entries);
  if (!nets) return Fail(nets.error());
  api::core::InitTrustedProxies(std::move(*nets));
  return api::core::TrustedProxyCount();
}
void SetAssistantSelfURL(const Run& run, const std::string& url) {
  run.wiring->assistant_self->Set(url);
}
Result<std::string> OpenAuditLog() {
  std::string path = Getenv("VL_AUDIT_LOG");
  if (path.empty()) path = "logs/audit.log";
  // Host cleanup sweeps the rotated copies beside the live log (a log switched off has none).
  if (path != "off") hostclean::Configure(hostclean::Dirs{DirName(path), "", ""});
  audit::SetRotation(auditMaxBytesFromEnv(), auditKeepFromEnv());
  auto opened = audit::Init(path);
  audit::SetWriter([](const audit::Entry& e) { audit::Log(e); });
  metrics::Describe("vl_audit_forward_total", "counter",
                    "Audit log SIEM-forwarding attempts, by destination type and result.");
  audit::SetForwarder(audit::NewForwarder(
      [] {
        audit::ForwardConfig cfg;
        (void)json::FromValue(loadAuditForwardConfig(), cfg);
        return cfg;
      },
      [](const std::string& type, const std::optional<Error>& err) {
        metrics::Inc("vl_audit_forward_total", {{"type", type}, {"result", err ? "error" : "ok"}});
      }));
  if (!opened) return Fail(opened.error());
  return audit::Enabled() ? path : std::string();
}
Result<size_t> RestoreSessions() { return restoreAccountSessions(); }
void InstallSecurity(const Run& run, const std::vector<std::string>& trusted_origins) {
  // The database client's files, once MountDatabaseClient has made its single-host server.
  auto dbclient_files = [wiring = std::weak_ptr<Wiring>(run.wiring)] {
    auto w = wiring.lock();
    if (!w || !w->dbclient_server) return std::vector<api::core::FsStore>{};
    return dbclient::webui::DesktopFsStores(w->dbclient_server)();
  };
  installAccountSecurity(run.addr, run.loopback, run.auth_on, run.tls, trusted_origins,
                         {{"dbclient", std::move(dbclient_files)}});
}
void ExtractHelperScripts() { extractScriptsIfNeeded(); }
void SeedConfigDocuments() { api::core::EnsureConfigFiles(); }
void ApplyWorkspaceRules(bool workspace) {
  // A workspace's hosts are never offered this machine's own SSH agent and key files; its
  // database connections follow DatabaseClientRules.
  ssh::SetWorkspaceMode(workspace);
  // Every connect of the SSH layer (a bastion's far end included) holds to the workspace dial
  // policy, judged by the address actually dialled.
  ssh::SetDialControl(workspace ? ssh::DialControl(api::core::SaasDialControl) : nullptr);
}
dbclient::webui::HostRules DatabaseClientRules(bool workspace) {
  // A workspace's database connections never draw on this machine's own cloud credentials (its
  // AWS chain, its Google application default credentials).
  dbclient::webui::HostRules rules;
  rules.cloud_credentials = !workspace;
  return rules;
}
void ConfigureModules(const Run& run) {
  ApplyWorkspaceRules(run.workspace);
  // The phone companion: the version the app is told, push delivery, and the monitors that
  // hand it their alerts.
  modules::settings::mobile_app::SetMobileServerVersion(run.version);
  {
    std::lock_guard lock(run.wiring->monitoring->mu);
    run.wiring->monitoring->phones = run.wiring->phones;
  }
  PanelPush push(*run.wiring->phones);
  configurePush(push);
  // The update checker, for the update routes; its loop starts with the background work.
  run.wiring->update_checker =
      updates::New(run.version, "", "", nullptr, [wiring = std::weak_ptr<Wiring>(run.wiring)] {
        if (auto w = wiring.lock(); w && w->quit) w->quit();
      });
  modules::settings::updates::InitUpdates(run.wiring->update_checker);
  // In both modes, before the routes that read it.
  api::core::InitEnvMetrics(run.wiring->env_metrics);
  // Single sign-on settings are read once; a change needs a restart.
  shell::oidc::InitOIDC(*run.wiring->oidc, shell::oidc::loadOIDCConfig());
  // Callback addresses and the phone's choices follow the social settings of each request.
  api::core::RequestBaseURL = shell::social::BaseURLHook(api::core::CurrentSecurity);
  api::core::MobileSocialInfo = shell::social::MobileSocialHook(api::core::CurrentSecurity);
  // Health checks and scheduled custom actions join the shared scheduler before it is built.
  modules::services::RegisterScheduleSources({.env_metrics = run.wiring->env_metrics});
  modules::disk_cleanup::RegisterHostCleanScheduleSource(
      diskCleanupDeps(api::core::CurrentSecurity));
}
void RegisterModuleRoutes(const Run& run) {
  api::ModuleDeps deps;
  // The status overview reads the single-host monitor; a workspace panel gives it none.
  // The routes that read the gate's security record read it through this view.
  const api::core::SecurityView security = api::core::CurrentSecurity;
  deps.signin.security = security;
  deps.passkeys.security = security;
  deps.oidc.security = security;
  deps.social.security = security;
  deps.mobile.security = security;
  deps.mobile.phones = run.wiring->phones;
  deps.profile.account = modules::settings::InstalledProfileAccount(run.wiring->accounts);
  deps.profile.security = security;
  deps.tokens.security = security;
  deps.oidc.sso = run.wiring->oidc;
  // The session document tells the page which tools of this machine the caller may use; the
  // modules that serve them decide. Its sign-in doors are those of the sign-in modules.
  using shell::signin::HostTool;
  auto& session = deps.signin.session;
  session.tools[HostTool::kLocalShell] = modules::terminal::LocalShellAvailable;
  session.tools[HostTool::kPortForward] = modules::services::PortForwardAvailable;
  session.tools[HostTool::kHostClean] = modules::disk_cleanup::HostCleanAvailable;
  session.tools[HostTool::kVPN] = shell::vpn::Available;
  session.tools[HostTool::kDesktopRecord] = shell::capture::DesktopRecordAvailable;
  session.tools[HostTool::kDeviceSync] = modules::phone_import::DeviceSyncAvailable;
  session.tools[HostTool::kFolderPicker] = [](const http::Request& r) {
    return modules::files::folderPickUnavailable(r).empty();
  };
  session.doors.OIDCEnabled = [sso = run.wiring->oidc, security] {
    return shell::oidc::oidcEnabled(*sso, security().get());
  };
  session.doors.PasskeyLoginOffered = [security](const http::Request& r) {
    return shell::passkeys::passkeyLoginOffered(security().get(), r);
  };
  session.doors.SocialButtons = [security](const http::Request& r) {
    return shell::social::socialButtons(security().get(), r);
  };
  deps.monitoring.wiring = run.wiring->monitoring;
  deps.monitoring.security = security;
  deps.monitoring.env_metrics = run.wiring->env_metrics;
  if (!run.workspace) {
    deps.status.monitor_of = modules::monitoring::StatusMonitors(*run.wiring->monitoring);
  }
  // Custom-action runs raise their alerts through the monitor's hook once it is installed.
  deps.custom_actions.alert_hook = [monitors = run.wiring->monitoring] {
    return modules::monitoring::AlertHook(*monitors);
  };
  deps.disk_cleanup = diskCleanupDeps(security);
  run.wiring->diskmap = std::make_shared<diskmap::Engine>();
  run.wiring->dupfind = std::make_shared<dupfind::Engine>();
  deps.disk_cleanup.diskmap = run.wiring->diskmap;
  deps.disk_cleanup.dupfind = run.wiring->dupfind;
  // The metric routes read the store that ConfigureModules opened.
  deps.env_metrics.store = [store = run.wiring->env_metrics] { return store; };
  deps.assistant.self_url = run.wiring->assistant_self;
  // In workspace mode the hosted model cannot be pointed at internal addresses.
  deps.assistant.dial_rule = [](const std::string& address) {
    return api::core::SaasDialControl("tcp", address, -1);
  };
  // One registry of memory timelines for the process; marks of other modules reach it through
  // their dependencies (the route table hands them its hooks).
  run.wiring->memwatch = modules::memory::MemWatch::New();
  deps.memwatch = run.wiring->memwatch;
  deps.heapdump_rules = run.wiring->heap_dump_rules;
  // A log stream that names a process of this machine is followed by the memory diagnostics.
  deps.log_stream.process_logs = modules::memory::HandleProcessLogStream;
  // The last follow socket to close gives spare heap back to the system.
  deps.log_stream.memory_trim = sysmem::TrimSelf;
  // The JMeter fallback launcher is read once, at start.
  deps.load_tests.launcher = Getenv("VL_JMETER");
  deps.load_tests.alert_hook = [monitors = run.wiring->monitoring] {
    return modules::monitoring::AlertHook(*monitors);
  };
  if (!run.workspace) deps.load_tests.schedules_changed = api::core::StartHealthCheckScheduler;
  deps.load_tests = modules::load_tests::WithDefaults(std::move(deps.load_tests));
  run.wiring->load_test_runs = deps.load_tests.registry;
  run.wiring->load_test_timers = deps.load_tests.timers;
  // Saved suites on cron and after deploys; the scheduler is built later, at background start.
  modules::load_tests::RegisterLoadScheduleSource(deps.load_tests);
  deps.deploy.after_deploy = [lt = deps.load_tests](const deploy::Record& rec) {
    modules::load_tests::LoadTestsAfterDeploy(lt, rec);
  };
  // One writer lock for config.json, shared by every route that writes it.
  deps.config_json_writer = std::make_shared<std::mutex>();
  deps.settings_accounts = &run.wiring->accounts;
  // Provider sign-in: the scheme and public address the sign-in module gives, and the
  // Connect and sign-in-by-code lists and token refresher of the account module.
  deps.git.request_scheme = [security](const http::Request& r) {
    auto sec = security();
    return shell::passkeys::RequestScheme(r, sec && sec->SecureCookies);
  };
  deps.git.base_url = [](const http::Request& r) { return api::core::RequestBaseURL(r); };
  modules::utilities::git::InstallGitSignIn(deps.git);
  if (run.module_deps) run.module_deps(deps);
  api::RegisterAll(*run.mux, deps);
}
void MountDatabaseClient(const Run& run) {
  const auto rules = DatabaseClientRules(run.workspace);
  // Workspace mode mounts one server per workspace through the factory.
  saas::SetDBClientFactory(run.wiring->dbclient, dbclient::webui::NewFactory(rules));
  if (run.workspace) return;
  auto server = dbclient::webui::NewDesktopServer(run.version, rules);
  if (!server) {
    log::Printf("WARNING: Failed to load dbclient config: %v", server.error());
    return;
  }
  auto dbClient = *server;
  run.wiring->dbclient_server = dbClient;
  dbClient->Start();
  modules::settings::SetDBClientReloader(
      run.wiring->accounts, [dbClient](std::shared_ptr<cfgstore::Store>) {
        auto config = dbclient::config::Load();
        if (!config)
          return log::Printf("dbclient: reloading after a settings import: %v", config.error());
        dbClient->Reload(*config);
      });
  run.mux->Handle("/api/dbclient/", api::core::ProtectDBClient(dbClient->Handler()));
}
void StartBackgroundWork(const Run& run) {
  // The shared cron scheduler runs only on a single-host panel; modules rebuild it when their
  // schedules change.
  if (!run.workspace) api::core::StartHealthCheckScheduler();
  // Automatic heap dumps, single-host only; the watcher shares the rules lock with the route.
  static std::unique_ptr<modules::memory::HeapDumpWatcher> heapDumpWatcher =
      modules::memory::StartHeapDumpWatcher(run.workspace, run.wiring->heap_dump_rules);
  // Gives spare heap back to the system while the panel idles; lives as long as the process.
  static std::unique_ptr<sysmem::IdleReclaimer> reclaimer =
      sysmem::StartIdleReclaimer(std::chrono::minutes(5));
  // Uptime monitoring of a single-host panel; shutdown stops its loop.
  if (!run.workspace) {
    // Never freed: late events of its checks may still reach it while the process ends.
    static PanelMonitor* const panelMonitor = new PanelMonitor(run.wiring->monitoring);
    run.wiring->panel_monitor = panelMonitor;
    MonitoringNeighbours neighbours = panelMonitoringNeighbours();
    neighbours.notify_phones = [phones = run.wiring->phones](const MonitorEvent& e) {
      std::shared_ptr<cfgstore::Store> desktop(std::shared_ptr<void>(), &cfgstore::DesktopStore());
      modules::settings::mobile_app::NotifyPhones(*phones, "", desktop, e, readAlertSettings());
    };
    if (auto r = startMonitoring(*panelMonitor, std::move(neighbours)); !r) {
      log::Printf("WARNING: uptime monitoring disabled: %v", r.error());
    }
  }
  // The deploy history, after uptime monitoring; without it the deploy routes answer 503.
  if (auto history = deploy::NewStore(deploy::HistoryPath())) {
    deploy::InitDeploy(*history);
  } else {
    log::Printf("WARNING: deploy history disabled: %v", history.error());
  }
  // Once every route is registered; nothing in workspace mode.
  modules::monitoring::StartDigestScheduler(*run.wiring->monitoring);
  if (run.wiring->update_checker) run.wiring->update_checker->Start(Context::Background());
}
http::Middleware RequestMetrics() {
  metrics::Describe("vl_http_requests_total", "counter",
                    "HTTP requests served, by path group and status class.");
  return metrics::Middleware;
}
http::Middleware RouteGuard() {
  return [](http::Handler next) { return api::core::RequireServedHost(std::move(next)); };
}
void OpenBrowser(const std::string& url) { platform::OpenBrowser(url); }
void CloseTunnelsAndForwards() {
  modules::services::CloseDebugTunnels();
  modules::services::CloseAllPortForwards();
}
void CancelRequestJobs(const Run& run) {
  const Wiring& w = *run.wiring;
  if (w.diskmap) (void)w.diskmap->Shutdown(Duration::zero());
  if (w.dupfind) (void)w.dupfind->Shutdown(Duration::zero());
}
bool FinishDesktopRecording(Duration limit) { return shell::capture::StopDesktopRecording(limit); }
bool StopBackgroundWork(const Run& run, Duration limit) {
  // Everything is asked to end first, so that the limit covers the slowest, not their sum.
  const auto until = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::max<Duration>(Duration::zero(), until - std::chrono::steady_clock::now());
  };
  // A check cycle under way ends by its own time limits; no new one starts.
  const Wiring& w = *run.wiring;
  if (w.panel_monitor != nullptr) w.panel_monitor->stop();
  // Alert deliveries under way are cancelled and waited for.
  if (w.phones) w.phones->Stop();
  if (w.update_checker) w.update_checker->Stop();
  if (w.dbclient_server) w.dbclient_server->Close();
  if (w.load_test_runs) w.load_test_runs->StopAll();
  if (w.load_test_timers) w.load_test_timers->Stop();
  // VPN dials end with their commands; the tunnels they started stay up.
  vpnclient::StopBackground();
  // Device import stops its pairing and releases the iOS mounts.
  (void)modules::phone_import::StopDeviceSync(Duration::zero());
  bool ended = api::core::hostaccess::StopBackgroundRuns(Duration::zero());
  ended = modules::services::StopPortForwards(Duration::zero()) && ended;
  ended = modules::services::StopLogStreamTrims(Duration::zero()) && ended;
  ended = cron::Shared().Shutdown(left()) && ended;
  // Recordings are stopped; their loops and samples end with their contexts.
  if (w.memwatch) ended = w.memwatch->Shutdown(left()) && ended;
  if (w.diskmap) ended = w.diskmap->Shutdown(left()) && ended;
  if (w.dupfind) ended = w.dupfind->Shutdown(left()) && ended;
  ended = modules::phone_import::StopDeviceSync(left()) && ended;
  if (w.load_test_runs) ended = w.load_test_runs->Shutdown(left()) && ended;
  ended = modules::load_tests::StopBackgroundTasks(left()) && ended;
  ended = modules::services::StopLogStreamTrims(left()) && ended;
  ended = api::core::hostaccess::StopBackgroundRuns(left()) && ended;
  return modules::services::StopPortForwards(left()) && ended;
}

}  // namespace vl::main::hooks
