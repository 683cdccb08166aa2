// GET /api/services/logs: the last lines of one host service's newest log file.
#include "api/core/exec/env.h"
#include "api/core/exec/service_logs.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/modules/services/compose_export.h"
#include "api/modules/services/hostservices/host_services.h"
#include "api/modules/services/hostservices/host_services_internal.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::modules::services {
namespace {

constexpr std::string_view kNeedService = "target or service parameter is required";
constexpr std::string_view kRemoteFailed = "failed to read remote logs: ";
constexpr std::string_view kStreaming = "Streaming %s ...\n";
constexpr std::string_view kStreamingRemote = "Streaming %s on %s ...\n";
constexpr std::string_view kReadError = "Error reading log file: %v\n";
constexpr std::string_view kNotFound = "No log file found for '%s'. Looked in:\n";
constexpr std::string_view kNotFoundRemote = "No log file found for '%s' on %s. Looked in:\n";
constexpr std::string_view kPlace = "  - %s\n";

constexpr std::string_view kLogFileMarker = "##LOGFILE##";
constexpr std::string_view kNotFoundMarker = "##NOTFOUND##";
constexpr std::string_view kCheckedMarker = "##CHECKED##";

// The first pattern with a match wins; the newest file of it is read.
constexpr std::string_view kLogsScript = R"PS($id = @ID@
$root = @ROOT@
$logs = @LOGS@
$max = @LINES@
$patterns = @()
if ($logs) { $patterns += (Join-Path $logs ($id + '*.log')) }
$patterns += (Join-Path $root ('services\' + $id + '\logs\*.log'))
$patterns += (Join-Path $root ('services\' + $id + '\*.log'))
$patterns += (Join-Path $root ('logs\' + $id + '*.log'))
$found = $null
foreach ($pattern in $patterns) {
  $hit = Get-ChildItem -Path $pattern -ErrorAction SilentlyContinue | Sort-Object LastWriteTime -Descending | Select-Object -First 1
  if ($hit) { $found = $hit.FullName; break }
}
if ($found) {
  Write-Output ('##LOGFILE##' + $found)
  Get-Content -Path $found -Tail $max -ErrorAction SilentlyContinue
} else {
  Write-Output '##NOTFOUND##'
  foreach ($pattern in $patterns) { Write-Output ('##CHECKED##' + $pattern) }
}
)PS";

void handleServiceLogs(const HostServicesDeps* deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  const auto& q = r.Query();
  std::string id(TrimSpace(q.Get("target")));
  if (id.empty()) id = std::string(TrimSpace(q.Get("service")));
  if (id.empty()) return api::core::WriteJSONError(w, 400, kNeedService);
  int lines = api::core::LogStreamLines(r);
  if (auto ok = checkServiceTarget(id); !ok) {
    return api::core::WriteJSONError(w, 400, ok.error().message());
  }
  auto env = serviceEnv(w, r, q.Get("envId"), auth::Role::kOperator, "reading service logs",
                        kLocalLogsGate);
  if (!env) return;
  std::string root = deploymentRoot(*env);
  std::string logs_dir(TrimSpace(env->LogsPath));
  if (api::core::RemoteWindows(*env)) {
    auto run = runRemoteScript(hostRemote(deps), remoteLogsScript(id, root, logs_dir, lines), *env);
    if (run.error) {
      return api::core::WriteJSONError(w, 500, std::string(kRemoteFailed) + run.error->message());
    }
    return writeHostAnswer(w, json::ToValue(readRemoteLogs(run.output, id, *env)));
  }
  writeHostAnswer(w, json::ToValue(localServiceLogs(id, root, logs_dir, lines)));
}

}  // namespace

void RegisterServiceLogsRoutes(http::ServeMux& mux, HostServicesDepsPtr deps) {
  mux.Handle("/api/services/logs",
             api::core::RequireRole(auth::Role::kOperator,
                                    [deps](http::ResponseWriter& w, http::Request& r) {
                                      handleServiceLogs(deps.get(), w, r);
                                    }));
}

ServiceLogsResponse localServiceLogs(std::string_view id, std::string_view root,
                                     std::string_view logs_dir, int lines) {
  ServiceLogsResponse out;
  out.Service = std::string(id);
  auto [file, tried] = api::core::ResolveServiceLogFile(root, logs_dir, id);
  if (file.empty()) {
    out.Output = Sprintf(kNotFound, id);
    for (const auto& place : tried) out.Output += Sprintf(kPlace, place);
    return out;
  }
  out.LogFile = file;
  out.Output = Sprintf(kStreaming, file);
  auto tail = api::core::ReadTailLines(file, lines);
  if (!tail) {
    out.Output += Sprintf(kReadError, tail.error());
    return out;
  }
  for (const auto& line : *tail) out.Output += line + "\n";
  return out;
}

std::string remoteLogsScript(std::string_view id, std::string_view root, std::string_view logs_dir,
                             int lines) {
  return fillScript(kLogsScript, {{"@ID@", api::core::PsQuote(id)},
                                  {"@ROOT@", api::core::PsQuote(root)},
                                  {"@LOGS@", api::core::PsQuote(logs_dir)},
                                  {"@LINES@", std::to_string(lines)}});
}

ServiceLogsResponse readRemoteLogs(std::string_view output, std::string_view id,
                                   const actions::Env& env) {
  ServiceLogsResponse out;
  out.Service = std::string(id);
  bool not_found = false;
  std::vector<std::string> places;
  for (auto& line : output.empty() ? std::vector<std::string>{} : Split(output, "\n")) {
    if (line.ends_with('\r')) line.pop_back();
    if (line.starts_with(kLogFileMarker)) {
      out.LogFile = line.substr(kLogFileMarker.size());
      out.Output += Sprintf(kStreamingRemote, out.LogFile, env.Host);
    } else if (line.starts_with(kNotFoundMarker)) {
      not_found = true;
    } else if (line.starts_with(kCheckedMarker)) {
      places.push_back(line.substr(kCheckedMarker.size()));
    } else if (!not_found) {
      out.Output += line + "\n";
    }
  }
  if (not_found) {
    out.LogFile.clear();
    out.Output = Sprintf(kNotFoundRemote, id, env.Host);
    for (const auto& place : places) out.Output += Sprintf(kPlace, place);
  }
  return out;
}

}  // namespace vl::modules::services
