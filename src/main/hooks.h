// The steps of start-up that belong to parts of the panel outside the start-up package.
//
// Each hook is one step, called in the order of start-up. A hook whose part is not built yet
// does nothing and says nothing; the part fills it in hooks.cpp when it arrives.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/http/mux.h"
#include "base/timefmt.h"
#include "main/settings.h"

namespace vl::dbclient::webui {
struct HostRules;
}  // namespace vl::dbclient::webui

namespace vl::api {
struct ModuleDeps;
}  // namespace vl::api

namespace vl::main {
struct Wiring;
}  // namespace vl::main

namespace vl::main::hooks {

// The installs of one run, for Run::wiring.
std::shared_ptr<Wiring> NewWiring();

// What the steps know about this run, filled in as start-up goes.
struct Run {
  std::string version;
  std::string addr;      // the -addr value
  std::string base_url;  // http(s)://browserHost(addr)
  bool tls = false;
  bool loopback = false;
  bool auth_on = false;
  int bound_port = 0;
  bool workspace = false;
  http::ServeMux* mux = nullptr;
  Time started{};  // when this process began
  // What the modules' seams hold for this run (main/wiring.h).
  std::shared_ptr<Wiring> wiring = NewWiring();
  // The test panel's last word on the modules' dependencies (Options::module_deps).
  std::function<void(api::ModuleDeps&)> module_deps;
};

// `mcp-bridge` as the first argument: the assistant's bridge over standard input and output.
// Fails while the assistant is not part of the build.
Result<void> RunMCPBridge();
// -stop: closes the copy running from this folder; returns the exit status.
int RunStop();
// -diagnose: saves a diagnostics bundle of the panel listening at `addr` (the -addr value, or
// VL_ADDR, or localhost:8099 when empty); returns the exit status.
int RunDiagnose(const std::string& addr);

struct UserCommand {
  std::string add_user, role, persona, del_user, set_persona, set_env_roles, env_roles;
  bool list_users = false;
};
// User management from the command line; returns the exit status.
int ManageUsers(const UserCommand& cmd);

// Loads config/users.json, config/tokens.json and config/mobile_devices.json (with the
// administrator from the environment in between). A failure names the file.
std::optional<std::pair<std::string, Error>> LoadAccountStores();
// Number of users in the user store.
size_t UserCount();
// At a stop and before a restart into a new release, once requests are over: writes what the
// account stores still owe their files.
void FlushAccountStores();

// VL_TRUSTED_PROXIES, split; gives the number of networks or a parse error.
Result<size_t> InstallTrustedProxies(const std::vector<std::string>& entries);
void SetAssistantSelfURL(const Run& run, const std::string& url);
// Opens the audit log; its error is logged as a warning by the caller. Returns the path when
// the log is active.
Result<std::string> OpenAuditLog();
// Restores remembered sessions; gives the number restored.
Result<size_t> RestoreSessions();
// Installs the request gate's security record, with the host check of a loopback panel.
void InstallSecurity(const Run& run, const std::vector<std::string>& trusted_origins);
// Extracts the embedded helper scripts to scripts/.
void ExtractHelperScripts();
// Seeds the configuration documents that are missing.
void SeedConfigDocuments();
// Module settings, all module routes, the database client and background work.
// The process-wide rules of workspace mode: this machine's SSH agent and key files and its
// cloud credentials are offered to no workspace. ConfigureModules applies them.
void ApplyWorkspaceRules(bool workspace);
// The database client's part of them, which MountDatabaseClient builds the client with: in
// workspace mode no connection draws on this machine's own cloud credentials.
dbclient::webui::HostRules DatabaseClientRules(bool workspace);
void ConfigureModules(const Run& run);
void RegisterModuleRoutes(const Run& run);
void MountDatabaseClient(const Run& run);
void StartBackgroundWork(const Run& run);
// Wraps the chain with request metrics (declaring the request counter); empty returns nullptr.
http::Middleware RequestMetrics();
// Refuses requests for hosts this panel does not serve, in front of the route table; empty
// returns nullptr.
http::Middleware RouteGuard();
// Opens the browser at the address.
void OpenBrowser(const std::string& url);
// Closes debug tunnels and port forwards before the server shuts down.
void CloseTunnelsAndForwards();
// Before the server shuts down: cancels the disk walks that requests wait for, so that those
// requests answer instead of holding the shutdown up.
void CancelRequestJobs(const Run& run);
// Beside the server's shutdown: finishes a desktop recording under way (or removes what cannot
// be finished) within `limit`, so a stop or a restart into a new release leaves no cut file.
bool FinishDesktopRecording(Duration limit);
// After the server: ends the background work the panel started (scheduled runs, commands
// started without waiting, port-forward supervisors) and waits at most `limit` for it. True
// when nothing is left running.
bool StopBackgroundWork(const Run& run, Duration limit);

}  // namespace vl::main::hooks
