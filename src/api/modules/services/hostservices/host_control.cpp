// POST /api/services/control: start, stop, restart, install and uninstall host services.
#include <unistd.h>

#include <thread>

#include "api/core/exec/env.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/modules/services/compose_export.h"
#include "api/modules/services/hostservices/host_services.h"
#include "api/modules/services/hostservices/host_services_internal.h"
#include "api/modules/services/protected_services.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::modules::services {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBodyLimit = 1 << 20;
constexpr Duration kRestartPause = 500ms;

constexpr std::string_view kBadAction =
    "action must be start, stop, restart, install, or uninstall";
constexpr std::string_view kPanelHostOnly =
    "%s runs on the panel's own host and cannot be applied to remote environment %s (%s)";
constexpr std::string_view kControlFailed = "service control failed: ";
constexpr std::string_view kNoLocalControl =
    "host services on this machine are controlled through the Windows service manager and "
    "scheduled tasks, which this platform does not have (status and logs work here)";
constexpr std::string_view kLocalOnly =
    "%s is a local-only operation and cannot be run against remote host %s";

constexpr std::string_view kStopHead = "\nStopping Tasks on %s...\n";
constexpr std::string_view kStoppingService = "  Stopping %s (service)...\n";
constexpr std::string_view kErrorLine = "    error: %v\n";
constexpr std::string_view kStoppingTask = "  Stopping task %s...\n";
constexpr std::string_view kTerminating = "    terminating process (PID %d) for %s on port %s\n";
constexpr std::string_view kLeftAlone = "    left process (PID %d) on port %s alone (%s)\n";
constexpr std::string_view kNotJava = "not a Java program";
constexpr std::string_view kThePanel = "the panel itself";
constexpr std::string_view kStartHead = "\nStarting Tasks on %s...\n";
constexpr std::string_view kAlreadyRunning = "  %s is already running.\n";
constexpr std::string_view kStartingService = "  Starting %s (service)...\n";
constexpr std::string_view kStarting = "  Starting %s...\n";
constexpr std::string_view kTaskFailed = "    %s\n";
constexpr std::string_view kInstallHead = "\nInstalling Tasks...\n  Deployment root : %s\n";
constexpr std::string_view kNoFolder = "  Directory not found for %s: %s\n";
constexpr std::string_view kInstalling = "  Installing scheduled task for %s...\n";
constexpr std::string_view kInstallFailed = "    failed: %v (%s)\n";
constexpr std::string_view kInstallRefused = "    failed: %v\n";
constexpr std::string_view kInstalled = "    -> Installed task %s\n";
constexpr std::string_view kInstallEnd = "\nDone. Installed %d, skipped (no folder) %d.\n";
constexpr std::string_view kUninstallHead = "\nUninstalling Tasks...\n";
constexpr std::string_view kUninstalling = "  Uninstalling task %s...\n";
constexpr std::string_view kRemoved = "    -> Removed task %s\n";
constexpr std::string_view kForceStopped = "    force-stopped process (PID %d) on port %s for %s\n";
constexpr std::string_view kUninstallEnd = "\nDone uninstalling tasks.\n";
constexpr std::string_view kRemoteHead = "\n%s on %s (%s)...\n";
constexpr std::string_view kLine = "  %-25s : %s\n";

// Characters that cmd.exe interprets inside the task's command line, and line breaks.
constexpr std::string_view kCmdSpecial = "\"%&|<>^\r\n";
constexpr std::string_view kRootRefused =
    "deployment root %q holds a character that cmd.exe would interpret (\"%%&|<>^ or a line "
    "break)";
constexpr std::string_view kArgsRefused =
    "launch arguments of %s hold a character that cmd.exe would interpret (\"%%&|<>^ or a line "
    "break)";
constexpr std::string_view kCommandRefused = "launch command of %s holds a line break";

// Each action with its own stop and start, and the remote script's steps.
constexpr std::string_view kControlScript = R"PS($ids = @IDS@ -split ','
$action = @ACTION@
foreach ($id in $ids) {
  if (-not $id) { continue }
  $name = 'VL_' + $id
  try {
    $svc = Get-Service -Name $name -ErrorAction SilentlyContinue
    if ($action -eq 'stop' -or $action -eq 'restart') {
      if ($svc) { Stop-Service -Name $name -Force -ErrorAction SilentlyContinue }
      else { schtasks /end /tn $name 2>&1 | Out-Null }
      Write-Output ($id + '=stopped')
    }
    if ($action -eq 'restart') { Start-Sleep -Milliseconds 500 }
    if ($action -eq 'start' -or $action -eq 'restart') {
      if ($svc) { Start-Service -Name $name -ErrorAction Stop }
      else {
        schtasks /run /tn $name 2>&1 | Out-Null
        if ($LASTEXITCODE -ne 0) { throw ('schtasks /run /tn ' + $name + ' failed with exit code ' + $LASTEXITCODE) }
      }
      Write-Output ($id + '=started')
    }
  } catch {
    Write-Output ($id + '=error: ' + $_.Exception.Message)
  }
}
)PS";

struct ServiceControlRequest {
  std::string Action;
  std::string EnvID;
  std::string Target;
  std::string RootPath;
  static constexpr auto JsonFields() {
    using R = ServiceControlRequest;
    return std::make_tuple(json::Field("action", &R::Action), json::Field("envId", &R::EnvID),
                           json::Field("target", &R::Target),
                           json::Field("rootPath", &R::RootPath));
  }
};

bool KnownAction(std::string_view a) {
  return a == "start" || a == "stop" || a == "restart" || a == "install" || a == "uninstall";
}

// A launch file: service id to a text; anything else counts as empty.
std::map<std::string, std::string> readLaunchFile(const std::string& path) {
  std::map<std::string, std::string> out;
  auto text = ReadFile(path);
  if (!text) return out;
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return out;
  for (const auto& kv : doc->as_object()) {
    if (kv.value().is_string()) out[std::string(kv.key())] = std::string(kv.value().as_string());
  }
  return out;
}

bool IsJavaImage(std::string_view image) {
  std::string name = ToLower(image);
  return name == "java" || name == "java.exe" || name == "javaw" || name == "javaw.exe";
}

// The work of one request on the panel's machine.
class LocalControl {
 public:
  LocalControl(platform::ServiceManager& manager, std::string_view root, const actions::Env& env)
      : m_(manager), root_(root), env_(env) {}

  std::string report;
  bool success = true;

  void Stop(const std::vector<std::string>& ids) {
    auto ports = m_.ListeningPortsByProcess();
    report += Sprintf(kStopHead, env_.ID);
    for (const auto& id : ids) {
      std::string name = "VL_" + id;
      if (m_.QueryServiceState(name) == platform::kServiceRunning) {
        report += Sprintf(kStoppingService, id);
        if (auto ok = m_.StopService(name); !ok) Failed(Sprintf(kErrorLine, ok.error()));
        continue;
      }
      report += Sprintf(kStoppingTask, id);
      (void)m_.Schtasks({"/end", "/tn", name});
      EndByPort(ports, id, kTerminating, false);
    }
  }

  void Start(const std::vector<std::string>& ids) {
    report += Sprintf(kStartHead, env_.ID);
    for (const auto& id : ids) {
      std::string name = "VL_" + id;
      std::string state = m_.QueryServiceState(name);
      if (state == platform::kServiceRunning) {
        report += Sprintf(kAlreadyRunning, id);
      } else if (state == platform::kServiceStopped) {
        report += Sprintf(kStartingService, id);
        if (auto ok = m_.StartService(name); !ok) Failed(Sprintf(kErrorLine, ok.error()));
      } else {
        report += Sprintf(kStarting, id);
        auto run = m_.Schtasks({"/run", "/tn", name});
        if (run.error && !Contains(run.output, "running")) {
          std::string said(TrimSpace(run.output));
          Failed(Sprintf(kTaskFailed, said.empty() ? run.error->message() : said));
        }
      }
    }
  }

  void Install(const std::vector<std::string>& ids) {
    auto commands = readLaunchFile(JoinPath(root_, "config/launch_commands.json"));
    auto args = readLaunchFile(JoinPath(root_, "config/launch_args.json"));
    report += Sprintf(kInstallHead, root_);
    int installed = 0, skipped = 0;
    for (const auto& id : ids) {
      std::string dir = JoinPath(root_, "services/" + id);
      if (!DirExists(dir)) {
        report += Sprintf(kNoFolder, id, dir);
        ++skipped;
        continue;
      }
      report += Sprintf(kInstalling, id);
      auto command = taskCommand(AbsPath(root_), id, commands[id], args[id]);
      if (!command) {
        Failed(Sprintf(kInstallRefused, command.error()));
        continue;
      }
      auto run = m_.Schtasks(taskCreateArgs(id, *command));
      if (run.error) {
        Failed(Sprintf(kInstallFailed, *run.error, TrimSpace(run.output)));
        continue;
      }
      report += Sprintf(kInstalled, "VL_" + id);
      ++installed;
    }
    report += Sprintf(kInstallEnd, installed, skipped);
  }

  void Uninstall(const std::vector<std::string>& ids) {
    auto ports = m_.ListeningPortsByProcess();
    report += kUninstallHead;
    for (const auto& id : ids) {
      std::string name = "VL_" + id;
      report += Sprintf(kStoppingTask, name);
      (void)m_.Schtasks({"/end", "/tn", name});
      report += Sprintf(kUninstalling, name);
      auto removed = m_.Schtasks({"/delete", "/tn", name, "/f"});
      if (Contains(removed.output, "SUCCESS")) report += Sprintf(kRemoved, name);
      EndByPort(ports, id, kForceStopped, true);
    }
    report += kUninstallEnd;
  }

 private:
  void Failed(std::string line) {
    report += line;
    success = false;
  }

  // Ends the Java programs other than the panel that listen on the service's port, once for
  // each listening entry; every other owner is named and left running.
  void EndByPort(const platform::ListeningPortMap& ports, const std::string& id,
                 std::string_view ended_line, bool port_first) {
    std::string port = servicePort(root_, id);
    if (port.empty()) return;
    for (const auto& [pid, listening] : ports) {
      for (const auto& p : listening) {
        if (p != port) continue;
        if (pid == static_cast<int>(::getpid())) {
          report += Sprintf(kLeftAlone, pid, port, kThePanel);
        } else if (!IsJavaImage(m_.ImageName(pid))) {
          report += Sprintf(kLeftAlone, pid, port, kNotJava);
        } else {
          report +=
              port_first ? Sprintf(ended_line, pid, port, id) : Sprintf(ended_line, pid, id, port);
          // Ids below 5 are the system's own processes.
          if (pid >= 5) m_.KillProcessTree(pid);
        }
      }
    }
  }

  platform::ServiceManager& m_;
  std::string root_;
  const actions::Env& env_;
};

Result<ServiceControlResponse> controlRemoteServices(std::string_view action,
                                                     const std::vector<std::string>& ids,
                                                     const actions::Env& env,
                                                     const RemoteScriptRunner& remote) {
  if (action != "start" && action != "stop" && action != "restart") {
    return Fail(Sprintf(kLocalOnly, action, env.Host));
  }
  auto run = runRemoteScript(remote, remoteControlScript(ids, action), env);
  if (run.error) return Fail(*run.error);
  return readRemoteControl(run.output, action, ids, env);
}

void handleServiceControl(const HostServicesDeps* deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  ServiceControlRequest req;
  if (!httpx::DecodeBody(w, r, req, kBodyLimit, api::core::kInvalidBodyReason)) return;
  std::string action = ToLower(TrimSpace(req.Action));
  if (!KnownAction(action)) return api::core::WriteJSONError(w, 400, kBadAction);
  std::string target(TrimSpace(req.Target));
  if (auto ok = checkServiceTarget(target); !ok) {
    return api::core::WriteJSONError(w, 400, ok.error().message());
  }
  bool setup = action == "install" || action == "uninstall";
  auto env = serviceEnv(w, r, req.EnvID, setup ? auth::Role::kAdmin : auth::Role::kOperator,
                        action + " of services", kLocalServicesGate);
  if (!env) return;
  if (action == "uninstall") {
    // Names only: a target of blanks and commas means every service, as "all" does.
    std::vector<std::string> names;
    for (const auto& part : Split(target, ",")) {
      if (!TrimSpace(part).empty()) names.emplace_back(TrimSpace(part));
    }
    if (!refuseProtectedRemoval(w, r, names, *env)) return;
  }
  bool remote = api::core::RemoteWindows(*env);
  if (setup && remote) {
    return api::core::WriteJSONError(w, 400, Sprintf(kPanelHostOnly, action, env->ID, env->Host));
  }
  std::string root = deploymentRoot(*env);
  auto manager = hostManager(deps);
  if (!remote && !manager->CanControl()) {
    ServiceIDs resolved = resolveServiceIDs(env->ID, target, root);
    if (!resolved.ids.empty()) return api::core::WriteJSONError(w, 501, kNoLocalControl);
  }
  auto done = executePlatformServiceControl(action, target, root, *env, *manager, hostRemote(deps));
  if (!done) {
    return api::core::WriteJSONError(w, 500, std::string(kControlFailed) + done.error().message());
  }
  writeHostAnswer(w, json::ToValue(*done));
}

}  // namespace

void RegisterServiceControlRoutes(http::ServeMux& mux, HostServicesDepsPtr deps) {
  mux.Handle("/api/services/control",
             api::core::RequireRole(auth::Role::kOperator,
                                    [deps](http::ResponseWriter& w, http::Request& r) {
                                      handleServiceControl(deps.get(), w, r);
                                    }));
}

Result<ServiceControlResponse> executePlatformServiceControl(
    std::string_view action, std::string_view target, std::string_view root,
    const actions::Env& env, platform::ServiceManager& manager, const RemoteScriptRunner& remote) {
  ServiceIDs resolved = resolveServiceIDs(env.ID, target, root);
  ServiceControlResponse out;
  out.Action = std::string(action);
  out.Target = std::string(target);
  if (resolved.ids.empty()) {
    out.Output = resolved.notes + noServicesReport(env.ID);
    return out;
  }
  if (api::core::RemoteWindows(env)) {
    auto done = controlRemoteServices(action, resolved.ids, env, remote);
    if (done) done->Output = resolved.notes + done->Output;
    return done;
  }
  LocalControl local(manager, root, env);
  local.report = resolved.notes;
  if (action == "stop") {
    local.Stop(resolved.ids);
  } else if (action == "start") {
    local.Start(resolved.ids);
  } else if (action == "restart") {
    local.Stop(resolved.ids);
    std::this_thread::sleep_for(kRestartPause);
    local.Start(resolved.ids);
  } else if (action == "install") {
    local.Install(resolved.ids);
  } else if (action == "uninstall") {
    local.Uninstall(resolved.ids);
  }
  out.Output = std::move(local.report);
  out.Success = local.success;
  return out;
}

Result<std::string> taskCommand(std::string_view abs_root, std::string_view id,
                                std::string_view launch_command, std::string_view launch_args) {
  if (abs_root.find_first_of(kCmdSpecial) != std::string_view::npos) {
    return Fail(Sprintf(kRootRefused, abs_root));
  }
  // The task starts in System32; the jar and startup.log belong in the service's folder.
  std::string cd = "cd /d \"" + std::string(abs_root) + "\\services\\" + std::string(id) + "\" && ";
  if (!launch_command.empty()) {
    if (launch_command.find_first_of("\r\n") != std::string_view::npos) {
      return Fail(Sprintf(kCommandRefused, id));
    }
    return "cmd.exe /c \"" + cd + std::string(launch_command) + "\"";
  }
  std::string args;
  if (!launch_args.empty()) {
    if (launch_args.find_first_of(kCmdSpecial) != std::string_view::npos) {
      return Fail(Sprintf(kArgsRefused, id));
    }
    args = std::string(launch_args);
  } else {
    args = "-jar \"" + std::string(id) + ".jar\"";
  }
  return "cmd.exe /c \"" + cd + "java " + args + " >> startup.log 2>&1\"";
}

std::vector<std::string> taskCreateArgs(std::string_view id, std::string_view command) {
  return {"/create",
          "/tn",
          "VL_" + std::string(id),
          "/tr",
          std::string(command),
          "/sc",
          "onstart",
          "/ru",
          "SYSTEM",
          "/rl",
          "HIGHEST",
          "/f"};
}

std::string remoteControlScript(const std::vector<std::string>& ids, std::string_view action) {
  return fillScript(kControlScript, {{"@IDS@", api::core::PsQuote(Join(ids, ","))},
                                     {"@ACTION@", api::core::PsQuote(action)}});
}

ServiceControlResponse readRemoteControl(std::string_view output, std::string_view action,
                                         const std::vector<std::string>& ids,
                                         const actions::Env& env) {
  ServiceControlResponse out;
  out.Action = std::string(action);
  out.Target = Join(ids, ",");
  std::string title(action);
  if (!title.empty())
    title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  out.Output = Sprintf(kRemoteHead, title, env.ID, env.Host);
  for (const auto& [id, value] : parseResultLines(output)) {
    out.Output += Sprintf(kLine, id, value);
    if (value.starts_with("error:")) out.Success = false;
  }
  return out;
}

}  // namespace vl::modules::services
