#include "main/startup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "api/core/config/cfg.h"
#include "api/core/exec/seed.h"
#include "api/core/gate/security.h"
#include "api/core/gate/tenancy.h"
#include "api/core/gate/token_admin.h"
#include "api/shell/controlplane/accounts.h"
#include "apppaths/apppaths.h"
#include "base/child_guard.h"
#include "base/files.h"
#include "base/flag.h"
#include "base/format.h"
#include "base/http/fileserver.h"
#include "base/http/server.h"
#include "base/log.h"
#include "base/net.h"
#include "base/pending_output.h"
#include "base/strings.h"
#include "base/version.h"
#include "controlplane/setup.h"
#include "controlplane/tenant_config.h"
#include "dbclient/config/config.h"
#include "main/assets.h"
#include "main/diagnose.h"
#include "main/failure.h"
#include "main/hooks.h"
#include "main/http_chain.h"
#include "main/leftovers.h"
#include "main/settings.h"
#include "main/wiring.h"
#include "platform/browser.h"
#include "platform/console.h"
#include "platform/desktop_record.h"
#include "platform/elevate.h"
#include "saas/gate.h"
#include "saas/wiring.h"
#include "serverlog/serverlog.h"
#include "tray/tray.h"
#include "winsession/winsession.h"

namespace vl::main {
namespace {

using namespace std::chrono_literals;

bool EarlyStop(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "--") return false;
    if (a == "-stop" || a == "--stop" || a == "-stop=true" || a == "--stop=true") return true;
  }
  return false;
}

int ServerRun(hooks::Run& run, const Options& opts, FlagSet& flags, const std::string& tls_cert,
              const std::string& tls_key, bool no_browser, bool elevate) {
  // First, while the process is small: the guard is a fork that lives as long as the panel.
  StartChildGuard();
  // Crash log.
  std::string server_log = Getenv("VL_SERVER_LOG");
  if (server_log.empty()) server_log = "logs/server.log";
  std::string crash_log = Getenv("VL_CRASH_LOG");
  if (crash_log.empty()) {
    crash_log = server_log == "off" ? "logs/crash.log" : JoinPath(DirName(server_log), "crash.log");
  }
  if (auto r = serverlog::InitCrashLog(crash_log, run.version); !r) {
    log::Printf("WARNING: crash log disabled: %v", r.error());
  }

  // Settings template.
  seedUserEnvFile();

  // Console: released only when this process alone owns it.
  if (Getenv("VL_KEEP_CONSOLE").empty() && platform::DetachOwnConsole()) {
    serverlog::UseFileOnly();
    log::Printf(
        "Released the console window this process owned; diagnostics continue in %s (set "
        "VL_KEEP_CONSOLE=1 to keep it)",
        serverlog::Path());
  }
  // Elevation.
  platform::EnsureElevated(elevate);

  // Account stores.
  if (auto failure = hooks::LoadAccountStores()) {
    startupFailed(Sprintf("Failed to load %s: %v", failure->first, failure->second), "", "");
  }

  // Authentication rules.
  bool auth_disabled = Getenv("VL_AUTH_DISABLED") == "1";
  run.auth_on = hooks::UserCount() > 0 && !auth_disabled;
  if (!run.loopback && !run.auth_on) {
    if (auth_disabled) {
      log::Printf(
          "WARNING: serving on %s with authentication explicitly disabled (VL_AUTH_DISABLED=1). "
          "Anyone "
          "who can reach this port can run commands as this process.",
          run.addr);
    } else {
      startupFailed(Sprintf("Refusing to listen on %s without authentication.\n"
                            "Create a user first:  velmora -adduser <name> -role admin\n"
                            "(or set VL_AUTH_DISABLED=1 to explicitly accept the risk)",
                            run.addr),
                    "", "");
    }
  }
  // Workspace mode signs in workspace accounts only, whatever config/users.json holds.
  if (!run.auth_on && !controlplane::WorkspaceModeRequested()) {
    log::Printf(
        "NOTE: authentication is disabled (no users in %s). All requests act as the local admin. "
        "Create "
        "users with: velmora -adduser <name> -role <role>",
        "config/users.json");
  }
  if (!run.tls && !run.loopback) {
    log::Printf(
        "WARNING: serving plain HTTP on non-loopback %s \xe2\x80\x94 session cookies and command "
        "output cross "
        "the network unencrypted. Provide -tls-cert/-tls-key or terminate TLS in a reverse proxy.",
        run.addr);
  }
  if (Getenv("VL_FS_UNRESTRICTED") == "1") {
    log::Print(
        "WARNING: filesystem sandbox disabled (VL_FS_UNRESTRICTED=1). The /api/fs endpoints can "
        "read and "
        "write anywhere this process can; only users.json and known_hosts stay blocked.");
  }

  // Listener.
  auto listener = http::Listener::Listen(run.addr);
  if (!listener) {
    if (pingRunningPanel(run.base_url)) {
      if (no_browser) {
        std::printf("Velmora is already running at %s.\n", run.base_url.c_str());
      } else {
        std::printf("Velmora is already running at %s \xe2\x80\x94 opening it in your browser.\n",
                    run.base_url.c_str());
        std::fflush(stdout);
        hooks::OpenBrowser(run.base_url);
      }
      std::fflush(stdout);
      return 0;
    }
    auto [detail, fix] = listenFailure(run.addr, listener.error());
    startupFailed(Sprintf("Failed to listen on %s: %v", run.addr, listener.error()), detail, fix);
  }
  run.bound_port = (*listener)->Port();
  // Asked for any free port: the panel announces, and opens in the browser, the port it got.
  if (auto hp = SplitHostPort(run.addr); hp && hp->second == "0") {
    run.addr = JoinHostPort(hp->first, std::to_string(run.bound_port));
    run.base_url = std::string(run.tls ? "https" : "http") + "://" + browserHost(run.addr);
  }

  // Trusted proxies.
  auto proxies = hooks::InstallTrustedProxies(splitNonEmpty(Getenv("VL_TRUSTED_PROXIES")));
  if (!proxies) startupFailed(Sprintf("VL_TRUSTED_PROXIES: %v", proxies.error()), "", "");
  if (*proxies > 0) log::Printf("Trusting X-Forwarded-For from %d configured network(s)", *proxies);

  // Loopback switch and the assistant's own address.
  api::core::InitLoopbackBound(run.loopback);
  hooks::SetAssistantSelfURL(
      run, Sprintf("%s://127.0.0.1:%d", run.tls ? "https" : "http", run.bound_port));

  // Audit log.
  if (auto audit = hooks::OpenAuditLog(); !audit) {
    log::Printf("WARNING: audit log disabled: %v", audit.error());
  } else if (!audit->empty()) {
    log::Printf("Audit log: %s", *audit);
  }

  // Sessions.
  if (auto restored = hooks::RestoreSessions(); !restored) {
    log::Printf("WARNING: could not restore remembered sessions from %s: %v",
                "config/sessions.json", restored.error());
  } else if (*restored > 0) {
    log::Printf("Restored %d remembered session(s) from %s", *restored, "config/sessions.json");
  }

  // Security record.
  hooks::InstallSecurity(run, splitNonEmpty(Getenv("VL_TRUSTED_ORIGINS")));

  // Helper scripts and configuration documents, after the temporary files of writes that a
  // run before this one did not finish.
  if (int n = removeWriteLeftovers("config", run.started); n > 0) {
    log::Printf("Removed %d leftover temporary file(s) from ./config", n);
  }
  // Exports, clones and uploads that a killed run never renamed into place, wherever they lie.
  (void)MkdirAll(std::string(kPendingNotesDir), 0700);
  if (int n = RemovePendingLeftovers(std::string(kPendingNotesDir)); n > 0) {
    log::Printf("Removed %d unfinished export(s), clone(s) or upload(s) of an earlier run", n);
  }
  // The helper scripts are for later work (captures, recordings, remote credentials): their
  // writes and flushes to disk run beside the routes' set-up, and are done before background
  // work or the first request can use them.
  std::jthread extracting([] { hooks::ExtractHelperScripts(); });
  hooks::SeedConfigDocuments();

  // Own routes.
  http::ServeMux mux;
  run.mux = &mux;
  auto [static_handler, on_disk] = webStaticHandler();
  mux.Handle("/static/", http::StripPrefix("/static/", static_handler));
  log::Print(on_disk ? "Serving web assets from ./web (on disk, embedded fallback)"
                     : "Serving web assets embedded in the binary (disk overrides when present)");
  RegisterOwnRoutes(mux);

  // Workspace control plane.
  auto service = controlplane::Setup(Context::Background(), run.base_url, run.tls);
  if (!service) {
    // The refusal ends the process: the extraction's writes finish first, so nothing of it runs
    // on while the libraries it uses are torn down.
    extracting.join();
    startupFailed(Sprintf("control plane: %v", service.error()), "", "");
  }
  std::shared_ptr<controlplane::Service> workspace = *service;
  run.workspace = workspace != nullptr;
  if (workspace) {
    // Every workspace request reads and writes its own documents from here on.
    workspace->Defaults = api::core::WorkspaceDefaults();
    api::core::SetTenantConfig([store = workspace->Store.get()](const std::string& id) {
      return controlplane::TenantConfig(store, id);
    });
    api::core::SetSaaSMode(true);
    auto adapters = saas::NewWorkspaceAdapters(*workspace);
    api::core::SetDeviceAccountResolver(std::move(adapters.device_account));
    modules::settings::SetCloneBroker(run.wiring->accounts, std::move(adapters.clone_broker));
    modules::settings::SetProfileAccount(run.wiring->accounts, std::move(adapters.profile_account));
    saas::WorkspaceGate gate;
    saas::InstallWorkspaceGate(gate, workspace.get());
    api::core::SetAccountAuth(gate.account);
    api::core::SetAccountTokens(gate.tokens);
    api::core::SetWorkspaceTokens(gate.token_admin);
  }

  // Module settings, routes, the database client and background work.
  hooks::ConfigureModules(run);
  run.module_deps = opts.module_deps;
  hooks::RegisterModuleRoutes(run);
  if (workspace) shell::controlplane::RegisterRoutes(mux, *workspace);
  if (opts.extra_routes) opts.extra_routes(mux);
  hooks::MountDatabaseClient(run);
  extracting.join();
  std::function<void()> stop_workspace_services;
  if (workspace)
    stop_workspace_services =
        saas::StartWorkspaceServices(*workspace, mux, run.version, run.wiring->monitoring,
                                     run.wiring->dbclient.factory, run.wiring->accounts);
  hooks::StartBackgroundWork(run);

  // Browser, once the panel answers (or after 30 s).
  std::jthread browser;
  if (!no_browser) {
    browser = std::jthread([url = run.base_url](std::stop_token stop) {
      auto until = std::chrono::steady_clock::now() + 30s;
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < until &&
             !pingRunningPanel(url)) {
        std::this_thread::sleep_for(50ms);
      }
      if (!stop.stop_requested()) hooks::OpenBrowser(url);
    });
  }

  // Server.
  log::Printf("Velmora %s starting on %s", run.version, run.base_url);
  http::ServerOptions sopts;
  sopts.read_header_timeout = 15s;
  sopts.idle_timeout = 120s;
  // The gate admits a large body once it knows the caller; until then it is not read.
  sopts.hold_large_bodies = true;
  if (run.tls) {
    sopts.cert_file = tls_cert;
    sopts.key_file = tls_key;
  }
  if (opts.server_options) opts.server_options(sopts);
  http::Server server(BuildChain(mux, run.tls, hooks::RequestMetrics(), hooks::RouteGuard()),
                      sopts);

  tray::Tray tray;
  std::mutex quit_mu;
  bool quit_done = false;
  auto quit = [&] {
    std::lock_guard lock(quit_mu);
    if (quit_done) return;
    quit_done = true;
    hooks::CloseTunnelsAndForwards();
    hooks::CancelRequestJobs(run);
    // A recording under way is finished while the server drains, within the same 5 s: 4 s
    // for ffmpeg to write its index, then at most 1 s for a recorder that had to be killed.
    std::thread recording([] {
      if (!hooks::FinishDesktopRecording(4s))
        log::Print("shutdown: the desktop recorder still running after 5s");
    });
    if (auto r = server.Shutdown(5s); !r) log::Printf("shutdown: %v", r.error());
    recording.join();
    // Requests are over: the stamps they left go to disk before a stop or a restart, which
    // execs without running destructors.
    hooks::FlushAccountStores();
  };

  // The installer restarts the process into the new release itself, so the tray loop is left
  // running: main must not return and end the process under it.
  run.wiring->quit = quit;

  std::thread serving([&] {
    auto r = server.Serve(**listener);
    if (!r && !r.error().Is(http::ErrServerClosed()))
      startupFailed(Sprintf("Server failed: %v", r.error()), "", "");
  });

  // Session end: SIGTERM (an installer's -stop, the system shutting down) and SIGHUP (the
  // terminal or login session going away) reach the session watcher, which quits once and ends
  // the process should the shutdown hang; Ctrl-C quits directly. The pid file is how -stop finds
  // this panel.
  winsession::OnShutdown([&] {
    quit();
    tray.Quit();
  });
  if (auto r = winsession::WritePidFile("."); !r) {
    log::Printf("WARNING: -stop will not find this panel: %v", r.error());
  }
  std::atomic<bool> leaving{false};
  std::thread signals([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    int sig = 0;
    if (sigwait(&set, &sig) != 0 || leaving) return;  // woken to end
    if (sig == SIGINT || !winsession::RequestClose(sig == SIGTERM ? "SIGTERM" : "SIGHUP")) {
      quit();
      tray.Quit();
    }
  });

  // Tray: holds the main thread until the panel quits; its exit runs the quit function.
  tray::Options tray_opts;
  tray_opts.Title = "Velmora";
  tray_opts.URL = run.base_url;
  tray_opts.OnOpen = [url = run.base_url] { hooks::OpenBrowser(url); };
  tray_opts.OnOpenLogs = [] {
    if (auto r = platform::OpenFolder(logsFolder()); !r) {
      log::Printf("Opening the logs folder: %v", r.error());
    }
  };
  tray_opts.OnSaveDiagnostics = [addr = run.addr] { saveDiagnosticsFromTray(addr); };
  tray_opts.OnQuit = quit;
  tray.Run(tray_opts);
  winsession::RemovePidFile(".");

  // Leave.
  if (browser.joinable()) browser.request_stop();
  serving.join();
  bool background_ended = hooks::StopBackgroundWork(run, 5s);
  if (!background_ended) log::Print("shutdown: background work still running after 5s");
  bool stuck = server.ActiveRequests() > 0 || !background_ended;
  if (stuck) {
    // Requests or background work that outlived the shutdown limit still hold their threads:
    // end the process without waiting for them.
    std::fflush(stdout);
    std::_Exit(0);
  }
  leaving = true;
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  if (stop_workspace_services) stop_workspace_services();
  controlplane::Close(workspace.get());
  return 0;
}

}  // namespace

int Main(int argc, char** argv, const Options& opts) {
  const Time started = Now();
  // The desktop recorder, run by the panel as a child in the panel's working directory: it
  // neither chooses a data directory nor blocks the signals that end it and its ffmpeg.
  if (argc > 1 && std::string_view(argv[1]) == "record-desktop") {
    return platform::RunDesktopRecord(std::vector<std::string>(argv + 2, argv + argc));
  }
  // Signals are taken by one thread with sigwait; every thread started from here inherits
  // the block. Writes to a closed pipe report an error instead of ending the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // MCP bridge.
  if (argc > 1 && std::string_view(argv[1]) == "mcp-bridge") {
    auto r = hooks::RunMCPBridge();
    if (!r) {
      std::fprintf(stderr, "mcp-bridge: %s\n", r.error().message().c_str());
      return 1;
    }
    return 0;
  }
  // Early stop, before the data directory is chosen.
  if (EarlyStop(argc, argv)) return hooks::RunStop();

  // Data directory, settings files, server log.
  auto data_dir = apppaths::Establish();
  auto settings_errors = loadSettingsFiles();
  std::string server_log = Getenv("VL_SERVER_LOG");
  if (server_log.empty()) server_log = "logs/server.log";
  serverlog::SetRotation(serverLogMaxBytesFromEnv(), serverLogKeepFromEnv());
  auto log_ok = serverlog::Init(server_log);
  if (!data_dir) {
    log::Printf("WARNING: could not establish the data directory (%v); using the current one",
                data_dir.error());
  } else {
    log::Printf("Data directory: %s", *data_dir);
  }
  if (!log_ok) {
    log::Printf("WARNING: server log disabled: %v", log_ok.error());
  } else if (!serverlog::Path().empty()) {
    log::Printf("Server log: %s", serverlog::Path());
  }
  for (const auto& e : settings_errors) log::Printf("WARNING: %v", e);

  // Flags.
  std::string program = argc > 0 ? BaseName(argv[0]) : "velmora";
  FlagSet flags(program);
  std::string addr_default = Getenv("VL_ADDR").empty() ? "localhost:8099" : Getenv("VL_ADDR");
  auto* addr = flags.String("addr", addr_default, "listen address (host:port)");
  auto* tls_cert = flags.String("tls-cert", Getenv("VL_TLS_CERT"),
                                "TLS certificate file (enables HTTPS together with -tls-key)");
  auto* tls_key = flags.String("tls-key", Getenv("VL_TLS_KEY"), "TLS private key file");
  hooks::UserCommand cmd;
  auto* add_user =
      flags.String("adduser", "", "create (or reset) a user with a generated password, then exit");
  auto* role =
      flags.String("role", "viewer", "role for -adduser: viewer | operator | deployer | admin");
  auto* persona = flags.String("persona", "",
                               "persona for -adduser: developer | devops | dba | qa | manager | "
                               "user (empty = none, all features)");
  auto* del_user = flags.String("deluser", "", "delete a user, then exit");
  auto* list_users = flags.Bool("listusers", false, "list users and roles/personas, then exit");
  auto* set_persona = flags.String(
      "setpersona", "", "change an existing user's persona (use with -persona), then exit");
  auto* env_roles =
      flags.String("envroles", "",
                   "per-environment roles for -adduser or -setenvroles, as env=role pairs: "
                   "\"prod=viewer,staging=operator\". Lowers -role on those environments only; "
                   "empty clears them");
  auto* set_env_roles = flags.String(
      "setenvroles", "",
      "change an existing user's per-environment roles (use with -envroles), then exit");
  auto* elevate = flags.Bool(
      "elevate", Getenv("VL_ELEVATE") == "1",
      "Windows: relaunch elevated once at startup so service actions run inline instead of "
      "prompting UAC per action");
  auto* no_browser = flags.Bool("no-browser", !Getenv("VL_NO_BROWSER").empty(),
                                "start the server and tray icon without opening a browser");
  auto* diagnose = flags.Bool(
      "diagnose", false,
      "save a diagnostics file (logs and system details, no configuration) to the Desktop "
      "for support, then exit");
  auto* stop = flags.Bool(
      "stop", false,
      "close the running Velmora that uses the same data folder, wait for it to exit, then exit "
      "(the installer runs this before replacing files)");
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::kOk:
      break;
    case FlagSet::Outcome::kHelp:
      std::fputs(flags.Diagnostics().c_str(), stderr);
      return 0;
    case FlagSet::Outcome::kError:
      std::fputs(flags.Diagnostics().c_str(), stderr);
      return 2;
  }

  // One-shot commands.
  if (*stop) return hooks::RunStop();
  if (*diagnose) return hooks::RunDiagnose(*addr);
  if (!add_user->empty() || !del_user->empty() || !set_persona->empty() ||
      !set_env_roles->empty() || *list_users) {
    cmd = {*add_user,    *role,          *persona,   *del_user,
           *set_persona, *set_env_roles, *env_roles, *list_users};
    return hooks::ManageUsers(cmd);
  }

  hooks::Run run;
  run.started = started;
  run.version = Version();
  run.addr = *addr;
  run.tls = !tls_cert->empty() && !tls_key->empty();
  run.loopback = isLoopbackAddr(run.addr);
  run.base_url = std::string(run.tls ? "https" : "http") + "://" + browserHost(run.addr);
  // A fault on the start-up thread is reported, then goes on to end the process.
  try {
    return ServerRun(run, opts, flags, *tls_cert, *tls_key, *no_browser, *elevate);
  } catch (const std::exception& e) {
    reportStartupPanic(e.what());
    throw;
  }
}

}  // namespace vl::main
