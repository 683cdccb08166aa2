// GET /api/services/status: whether each host service of an environment runs.
#include <set>

#include "api/core/exec/env.h"
#include "api/core/exec/exec.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/modules/services/compose_export.h"
#include "api/modules/services/hostservices/host_services.h"
#include "api/modules/services/hostservices/host_services_internal.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::modules::services {
namespace {

constexpr std::string_view kStatusFailed = "failed to query service status: ";
constexpr std::string_view kLocalHead = "\nChecking Services Status on %s...\n";
constexpr std::string_view kRemoteHead = "\nChecking Services Status on %s (%s)...\n";
// The id is left-aligned and padded to 25 columns so that the states line up; a longer id is not
// cut, it just pushes its own colon to the right.
constexpr std::string_view kLine = "  %-25s : %s\n";
// Stands for an id that was asked for but has no line in the remote script's output.
constexpr std::string_view kUnknown = "UNKNOWN";

// One line per service id: the id, "=" and its state. Ports come from netstat; a setting on a
// commented-out line gives no port.
constexpr std::string_view kStatusScript = R"PS($ids = @IDS@ -split ','
$root = @ROOT@
$listening = @{}
foreach ($line in (netstat -ano)) {
  if ($line -match '^\s*TCP\s+\S+:(\d+)\s+\S+\s+LISTENING') { $listening[$matches[1]] = $true }
}
foreach ($id in $ids) {
  if (-not $id) { continue }
  $state = 'NOT INSTALLED'
  $svc = Get-Service -Name ("VL_" + $id) -ErrorAction SilentlyContinue
  if ($svc) {
    if ($svc.Status -eq 'Running') { $state = 'Running' } else { $state = 'Stopped' }
  } else {
    $dir = Join-Path $root ('services\' + $id)
    $prop = Join-Path $dir 'application.properties'
    $jar = Join-Path $dir ($id + '.jar')
    $port = $null
    if (Test-Path $prop) {
      $text = (Get-Content $prop | Where-Object { $_ -notmatch '^\s*[#!]' }) -join "`n"
      $m = [regex]::Match($text, 'server\.port\s*=\s*(\d+)')
      if ($m.Success) { $port = $m.Groups[1].Value }
    }
    if ($port -and $listening.ContainsKey($port)) { $state = 'Running' }
    elseif ((Test-Path $jar) -or (Test-Path $prop)) { $state = 'Stopped' }
  }
  Write-Output ($id + '=' + $state)
}
)PS";

// The checks run in order of method, target and environment, and the first that fails ends the
// request before a service is queried.
void handleServiceStatus(const HostServicesDeps* deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  const auto& q = r.Query();
  std::string target(TrimSpace(q.Get("target")));
  if (auto ok = checkServiceTarget(target); !ok) {
    return api::core::WriteJSONError(w, 400, ok.error().message());
  }
  // serviceEnv is handed the writer and the gate, so an empty result ends the request without a
  // further reply from here.
  auto env = serviceEnv(w, r, q.Get("envId"), auth::Role::kViewer, "reading service status",
                        kLocalServicesGate);
  if (!env) return;
  auto manager = hostManager(deps);
  auto status =
      collectPlatformServiceStatus(target, deploymentRoot(*env), *env, *manager, hostRemote(deps));
  if (!status) {
    Error err = status.error();
    return api::core::WriteJSONError(w, api::core::RunFailureStatus(err, 500),
                                     std::string(kStatusFailed) + err.message());
  }
  writeHostAnswer(w, json::ToValue(*status));
}

}  // namespace

void RegisterServiceStatusRoutes(http::ServeMux& mux, HostServicesDepsPtr deps) {
  mux.Handle("/api/services/status",
             api::core::RequireRole(auth::Role::kViewer,
                                    [deps](http::ResponseWriter& w, http::Request& r) {
                                      // The lambda keeps its own copy of the pointer object and
                                      // lends the handler the raw pointer for one request; the
                                      // handler must not store it.
                                      handleServiceStatus(deps.get(), w, r);
                                    }));
}

// Resolves the target to ids, then either runs one script on a remote Windows host or asks this
// machine id by id. Both ways fill the same two fields: the state by id, and a text report. A
// failed remote run is the one error returned here; a service that is absent is a state, not an
// error.
Result<ServiceStatusResponse> collectPlatformServiceStatus(std::string_view target,
                                                           std::string_view root,
                                                           const actions::Env& env,
                                                           platform::ServiceManager& manager,
                                                           const RemoteScriptRunner& remote) {
  ServiceIDs resolved = resolveServiceIDs(env.ID, target, root);
  ServiceStatusResponse out;
  // No matching id is a successful answer with an empty status map. Returning here also keeps the
  // remote script from running with an empty id list.
  if (resolved.ids.empty()) {
    out.Output = resolved.notes + noServicesReport(env.ID);
    return out;
  }
  if (api::core::RemoteWindows(env)) {
    // The ids travel together in one script run, so the number of services does not change the
    // number of remote calls.
    auto run = runRemoteScript(remote, remoteStatusScript(resolved.ids, root), env);
    if (run.error) return Fail(*run.error);
    out = readRemoteStatus(run.output, resolved.ids, env);
    // readRemoteStatus builds its report from scratch, so the notes from resolving the target have
    // to be put in front afterwards.
    out.Output = resolved.notes + out.Output;
    return out;
  }
  // Read once before the loop, so the ids are judged against the same set of ports.
  std::set<std::string> listening = manager.ListeningPorts();
  out.Output = resolved.notes + Sprintf(kLocalHead, env.ID);
  for (const auto& id : resolved.ids) {
    std::string state = manager.QueryServiceState("VL_" + id);
    // A state other than running or stopped leaves the decision to the port and the files. If
    // servicePort gives "8081" and 8081 is listening, the id is running; with no listener but a
    // jar or properties file on disk it is stopped; with neither it is not installed. The port
    // must be tested first, since a running service has its files on disk too.
    if (state != platform::kServiceRunning && state != platform::kServiceStopped) {
      std::string port = servicePort(root, id);
      std::string dir = JoinPath(root, "services/" + id);
      if (!port.empty() && listening.contains(port)) {
        state = platform::kServiceRunning;
      } else if (PathExists(JoinPath(dir, id + ".jar")) ||
                 PathExists(JoinPath(dir, "application.properties"))) {
        state = platform::kServiceStopped;
      } else {
        state = platform::kServiceNotInstalled;
      }
    }
    out.Statuses[id] = state;
    out.Output += Sprintf(kLine, id, state);
  }
  return out;
}

// The ids become one quoted literal, 'a,b' for a and b, which the script splits at the commas
// again; an id must therefore contain no comma.
std::string remoteStatusScript(const std::vector<std::string>& ids, std::string_view root) {
  return fillScript(kStatusScript, {{"@IDS@", api::core::PsQuote(Join(ids, ","))},
                                    {"@ROOT@", api::core::PsQuote(root)}});
}

ServiceStatusResponse readRemoteStatus(std::string_view output, const std::vector<std::string>& ids,
                                       const actions::Env& env) {
  ServiceStatusResponse out;
  for (auto& [id, value] : parseResultLines(output)) out.Statuses[id] = value;
  out.Output = Sprintf(kRemoteHead, env.ID, env.Host);
  // The report follows the order of the requested ids, not that of the output. An id that was not
  // requested stays in the map but gets no report line.
  for (const auto& id : ids) {
    // try_emplace leaves a parsed state alone and fills in just the gaps: for ids a and b and the
    // output "a=Running", a stays Running and b becomes UNKNOWN, in the map as well as in the
    // text.
    auto [it, added] = out.Statuses.try_emplace(id, std::string(kUnknown));
    out.Output += Sprintf(kLine, id, it->second);
  }
  return out;
}

}  // namespace vl::modules::services
