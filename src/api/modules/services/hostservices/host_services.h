// Host services: Java programs kept one folder each under services/<id>/ of a deployment root,
// on the panel's own machine or on a remote Windows environment. Routes read and control them
// (/api/services/status, /logs, /control) and bring their jars into place (/api/artifacts/collect,
// /api/jenkins/download, /api/services/setup). Their answers carry a plain-text report for the
// page's console beside the structured fields.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "actions/actions.h"
#include "base/duration.h"
#include "base/http/mux.h"

namespace vl::platform {
class ServiceManager;
}

namespace vl::modules::services {

// How a generated PowerShell script reaches a remote Windows environment, with the time it may
// take.
using RemoteScriptRunner = std::function<actions::RunResult(
    const std::string& script, const actions::Env& env, Duration timeout)>;

// What the host service routes work with. Start-up gives none and the routes use this machine's
// service layer and the panel's WinRM runner; tests give fakes.
struct HostServicesDeps {
  // The machine layer on the panel's own machine; this machine's when null.
  std::shared_ptr<platform::ServiceManager> manager;
  // The runner of remote Windows scripts; the panel's WinRM runner when empty.
  RemoteScriptRunner remote;
};
using HostServicesDepsPtr = std::shared_ptr<const HostServicesDeps>;

// Each registers one route behind its role guard. Called once from the route table.
void RegisterServiceStatusRoutes(http::ServeMux& mux, HostServicesDepsPtr deps = nullptr);
void RegisterServiceLogsRoutes(http::ServeMux& mux, HostServicesDepsPtr deps = nullptr);
void RegisterServiceControlRoutes(http::ServeMux& mux, HostServicesDepsPtr deps = nullptr);
// /api/artifacts/collect (admin): jars from the build folders or S3 into copy-jars.
void RegisterArtifactRoutes(http::ServeMux& mux);
// /api/jenkins/download (operator; not in workspace mode): jars of a CI build.
void RegisterJenkinsRoutes(http::ServeMux& mux);
// /api/services/setup (operator): the collected jars laid out into services/<id>/.
void RegisterServicesSetupRoutes(http::ServeMux& mux);

}  // namespace vl::modules::services
