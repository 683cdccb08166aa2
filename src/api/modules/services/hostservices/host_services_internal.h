// The parts of the host-service routes that their tests call directly: the inventory and
// environment admission shared by the three routes, the work on the panel's machine over a
// ServiceManager, and the remote scripts with the readers of their output.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "actions/actions.h"
#include "api/core/gate/tenancy.h"
#include "auth/role.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "platform/service_manager.h"

namespace vl::modules::services {

inline constexpr Duration kRemoteScriptTimeout = std::chrono::seconds(120);

// The switch of status and control on the panel's machine (VL_LOCALSERVICES).
extern const api::core::DesktopGate kLocalServicesGate;
// The switch of reading log files of the panel's machine (VL_LOCALLOGS), shared with log streams.
extern const api::core::DesktopGate kLocalLogsGate;

// ---- Inventory and admission --------------------------------------------------------------

// The inventory holds no service for an operation that needs the whole list.
inline constexpr std::string_view kNoServicesDefined =
    "no services defined in config/services.json (add the environment's key or a \"default\" "
    "list)";

// Whether the text matches the service-name pattern ^[A-Za-z0-9][A-Za-z0-9_. -]*$.
bool isServiceName(std::string_view name);

// rootPath trimmed, "." when empty.
std::string deploymentRoot(const actions::Env& env);

struct ServiceIDs {
  std::vector<std::string> ids;
  // Report lines for inventory ids that were skipped because they are not service names.
  std::string notes;
};
// The services an operation acts on: the target's names, else the environment's list (or the
// "default" list) of the first of root/config/services.json, config/services.json and
// ../config/services.json that yields one.
ServiceIDs resolveServiceIDs(std::string_view env_id, std::string_view target,
                             std::string_view root);

// Loads and admits the environment of a host-service request; on refusal the answer is written
// and nullopt returned.
std::optional<actions::Env> serviceEnv(http::ResponseWriter& w, http::Request& r,
                                       std::string_view env_id, auth::Role min_role,
                                       std::string_view what, const api::core::DesktopGate& gate);

// The first server.port setting of services/<id>/application.properties on a line that is not
// commented out; empty when there is none.
std::string servicePort(std::string_view root, std::string_view id);

// 200, "application/json; charset=utf-8", the value and a line feed; no cache header.
void writeHostAnswer(http::ResponseWriter& w, const json::Value& value);

// "\nNo services are configured for %s.\n..."
std::string noServicesReport(std::string_view env_id);

// Result lines of a remote script: id and value cut at the first "=", trimmed lines, in order.
std::vector<std::pair<std::string, std::string>> parseResultLines(std::string_view output);

// ---- Status ---------------------------------------------------------------------------------

struct ServiceStatusResponse {
  std::map<std::string, std::string> Statuses;
  std::string Output;
  static constexpr auto JsonFields() {
    using R = ServiceStatusResponse;
    return std::make_tuple(json::Field("statuses", &R::Statuses),
                           json::Field("output", &R::Output));
  }
};

Result<ServiceStatusResponse> collectPlatformServiceStatus(std::string_view target,
                                                           std::string_view root,
                                                           const actions::Env& env,
                                                           platform::ServiceManager& manager,
                                                           const RemoteScriptRunner& remote = {});
std::string remoteStatusScript(const std::vector<std::string>& ids, std::string_view root);
ServiceStatusResponse readRemoteStatus(std::string_view output, const std::vector<std::string>& ids,
                                       const actions::Env& env);

// ---- Control --------------------------------------------------------------------------------

struct ServiceControlResponse {
  std::string Action;
  std::string Target;
  std::string Output;
  bool Success = true;
  static constexpr auto JsonFields() {
    using R = ServiceControlResponse;
    return std::make_tuple(json::Field("action", &R::Action), json::Field("target", &R::Target),
                           json::Field("output", &R::Output), json::Field("success", &R::Success));
  }
};

// Runs the action (already checked) on the services of the panel's machine through `manager`,
// or hands start, stop and restart of a remote Windows host to its script.
Result<ServiceControlResponse> executePlatformServiceControl(std::string_view action,
                                                             std::string_view target,
                                                             std::string_view root,
                                                             const actions::Env& env,
                                                             platform::ServiceManager& manager,
                                                             const RemoteScriptRunner& remote = {});

// The command line of a service's scheduled task; fails when the root or the arguments hold a
// character that cmd.exe would interpret.
Result<std::string> taskCommand(std::string_view abs_root, std::string_view id,
                                std::string_view launch_command, std::string_view launch_args);
// The schtasks arguments that create (or replace) the service's task.
std::vector<std::string> taskCreateArgs(std::string_view id, std::string_view command);

std::string remoteControlScript(const std::vector<std::string>& ids, std::string_view action);
ServiceControlResponse readRemoteControl(std::string_view output, std::string_view action,
                                         const std::vector<std::string>& ids,
                                         const actions::Env& env);

// ---- Logs -----------------------------------------------------------------------------------

struct ServiceLogsResponse {
  std::string Service;
  std::string LogFile;
  std::string Output;
  static constexpr auto JsonFields() {
    using R = ServiceLogsResponse;
    return std::make_tuple(json::Field("service", &R::Service),
                           json::Field("logFile", &R::LogFile, json::kOmitEmpty),
                           json::Field("output", &R::Output));
  }
};

ServiceLogsResponse localServiceLogs(std::string_view id, std::string_view root,
                                     std::string_view logs_dir, int lines);
std::string remoteLogsScript(std::string_view id, std::string_view root, std::string_view logs_dir,
                             int lines);
ServiceLogsResponse readRemoteLogs(std::string_view output, std::string_view id,
                                   const actions::Env& env);

// The script template with each "@NAME@" placeholder replaced by its value, in one pass, so that
// a value that happens to hold a placeholder's text stays as it is.
std::string fillScript(std::string_view tmpl,
                       const std::vector<std::pair<std::string_view, std::string>>& values);

// Runs a script on a remote Windows environment through `remote`, the panel's WinRM runner
// when empty.
actions::RunResult runRemoteScript(const RemoteScriptRunner& remote, const std::string& script,
                                   const actions::Env& env);
// The machine layer of `deps`, this machine's when it names none.
std::shared_ptr<platform::ServiceManager> hostManager(const HostServicesDeps* deps);
// The remote runner of `deps`, empty when it names none.
RemoteScriptRunner hostRemote(const HostServicesDeps* deps);

}  // namespace vl::modules::services
