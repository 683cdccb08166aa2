// runtime.detect: one probe script tells which container platforms an environment's host has,
// whatever the environment's own kind says.
#include "actions/runtimes.h"
#include "api/core/config/cfg.h"
#include "api/core/exec/env.h"
#include "api/core/exec/exec.h"
#include "api/core/gate/reply.h"
#include "api/modules/services/action_handlers.h"

namespace vl::modules::services {
namespace {

// Two tool checks of their own limits (kubectl asks for 8 s) and little else.
constexpr Duration kProbeTimeout = std::chrono::seconds(45);

}  // namespace

void handleRuntimeDetect(http::ResponseWriter& w, http::Request& r, const actions::Env& loaded) {
  auto mapped = api::core::RuntimeEnv("docker", loaded);
  if (!mapped) {
    api::core::WriteJSONError(w, 400, mapped.error().message());
    return;
  }
  auto script = actions::BuildRuntimeProbeCommand(*mapped);
  if (!script) {
    api::core::WriteJSONError(w, 400, script.error().message());
    return;
  }
  auto res = api::core::RunEnvCommandTimeout(api::core::Cfg(r), *script, kProbeTimeout, loaded);
  // What the script printed before a failure still tells which tools exist.
  actions::RuntimeProbe probe = actions::ParseRuntimeProbe(res.output, loaded.Context);
  if (!res.ok() && !probe.Docker.Installed && !probe.Kubernetes.Installed) {
    api::core::WriteJSONError(w, 502, res.error->message());
    return;
  }
  json::Object o;
  o["env"] = loaded.ID;
  o["runtimes"] = json::ToValue(probe);
  api::core::WriteJSON(w, 200, o);
}

}  // namespace vl::modules::services
