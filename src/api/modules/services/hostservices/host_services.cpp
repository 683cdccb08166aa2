#include "api/modules/services/hostservices/host_services.h"

#include <re2/re2.h>

#include <mutex>

#include "api/core/config/cfg.h"
#include "api/core/exec/env.h"
#include "api/core/exec/env_request.h"
#include "api/core/exec/exec.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security_roles.h"
#include "api/modules/services/hostservices/host_services_internal.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::modules::services {
namespace {

constexpr std::string_view kNotWindowsHost =
    "environment %s is not a Windows host: its services are managed through the environment's "
    "own actions";
constexpr std::string_view kSkippedInventoryName =
    "  skipped invalid service name %q from config/services.json\n";
constexpr std::string_view kNoServices =
    "\nNo services are configured for %s.\nAdd its key (or a \"default\" list) to "
    "config/services.json.\n";

const re2::RE2& serviceNamePattern() {
  static const re2::RE2* p = new re2::RE2("^[A-Za-z0-9][A-Za-z0-9_. -]*$");
  return *p;
}

const re2::RE2& portPattern() {
  static const re2::RE2* p = new re2::RE2(R"(server\.port\s*=\s*(\d+))");
  return *p;
}

actions::RunResult defaultRemoteRunner(const std::string& script, const actions::Env& env,
                                       Duration) {
  // The WinRM runner bounds its own connection; on this platform it refuses at once.
  return api::core::RunWinRM(script, env);
}

// One candidate inventory file: the environment's list (else "default"), non-empty strings only.
std::vector<std::string> inventoryList(const std::string& path, std::string_view env_id) {
  auto text = ReadFile(path);
  if (!text) return {};
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return {};
  const auto& obj = doc->as_object();
  const json::Value* list = nullptr;
  if (auto it = obj.find(env_id); it != obj.end()) {
    list = &it->value();
  } else if (auto d = obj.find("default"); d != obj.end()) {
    list = &d->value();
  }
  std::vector<std::string> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& v : list->as_array()) {
    if (v.is_string() && !v.as_string().empty()) out.emplace_back(v.as_string());
  }
  return out;
}

}  // namespace

const api::core::DesktopGate kLocalServicesGate{
    "VL_LOCALSERVICES", "managing services on this machine",
    "these services run on the velmora's own machine, and this panel is serving a workspace over "
    "the network — that machine is shared infrastructure, not yours to operate. Set "
    "VL_LOCALSERVICES=1 if this is a desktop instance reached through a proxy."};

std::shared_ptr<platform::ServiceManager> hostManager(const HostServicesDeps* deps) {
  if (deps != nullptr && deps->manager) return deps->manager;
  return platform::NewSystemServiceManager();
}

RemoteScriptRunner hostRemote(const HostServicesDeps* deps) {
  return deps != nullptr ? deps->remote : RemoteScriptRunner{};
}

actions::RunResult runRemoteScript(const RemoteScriptRunner& remote, const std::string& script,
                                   const actions::Env& env) {
  return (remote ? remote : RemoteScriptRunner(defaultRemoteRunner))(script, env,
                                                                     kRemoteScriptTimeout);
}

bool isServiceName(std::string_view name) {
  return re2::RE2::FullMatch(name, serviceNamePattern());
}

std::string deploymentRoot(const actions::Env& env) {
  std::string root(TrimSpace(env.RootPath));
  return root.empty() ? "." : root;
}

ServiceIDs resolveServiceIDs(std::string_view env_id, std::string_view target,
                             std::string_view root) {
  ServiceIDs out;
  if (!(target.empty() || target == "all" || target == "0")) {
    for (const auto& part : Split(target, ",")) {
      std::string_view name = TrimSpace(part);
      if (!name.empty()) out.ids.emplace_back(name);
    }
    if (!out.ids.empty()) return out;
  }
  for (const std::string& path :
       {JoinPath(root, "config/services.json"), std::string("config/services.json"),
        std::string("../config/services.json")}) {
    auto list = inventoryList(path, env_id);
    if (list.empty()) continue;
    // The ids reach folder names and command lines: only service names are taken.
    for (auto& id : list) {
      if (re2::RE2::FullMatch(id, serviceNamePattern())) {
        out.ids.push_back(std::move(id));
      } else {
        out.notes += Sprintf(kSkippedInventoryName, id);
      }
    }
    return out;
  }
  return out;
}

std::optional<actions::Env> serviceEnv(http::ResponseWriter& w, http::Request& r,
                                       std::string_view env_id, auth::Role min_role,
                                       std::string_view what, const api::core::DesktopGate& gate) {
  std::string id(TrimSpace(env_id));
  if (id.empty()) id = "local";
  auto store = api::core::Cfg(r);
  auto [env, found] = api::core::LoadEnvByID(r.ctx, *store, id);
  if (!found) {
    if (id != "local") {
      // Not 404: this route answers an unknown id as bad input.
      api::core::WriteJSONError(w, 400, api::core::UnknownEnvironment(id));
      return std::nullopt;
    }
    // The panel's own machine, of this machine's type.
    env = actions::Env{};
    env.ID = "local";
    env.Type = std::string(api::core::kLocalType);
    env.Host = "localhost";
  }
  // Scope and per-environment role first, then the caller's own role, tokens included.
  if (!api::core::EnsureEnvRole(w, r, id, min_role, what)) return std::nullopt;
  if (!api::core::EnsureRole(w, r, min_role, what)) return std::nullopt;
  if (!api::core::EnsureEnvReach(w, r, env, {.role = min_role, .words = what})) return std::nullopt;
  if (api::core::RemoteWindows(env)) {
    if (!api::core::GuardHostTarget(w, r, env)) return std::nullopt;
    return env;
  }
  if (api::core::IsLocalEnv(env)) {
    if (std::string reason = gate.Unavailable(r); !reason.empty()) {
      api::core::WriteJSONError(w, 403, reason);
      return std::nullopt;
    }
    return env;
  }
  api::core::WriteJSONError(w, 400, Sprintf(kNotWindowsHost, id));
  return std::nullopt;
}

std::string servicePort(std::string_view root, std::string_view id) {
  auto text = ReadFile(JoinPath(root, "services/" + std::string(id) + "/application.properties"));
  if (!text) return "";
  for (const auto& raw : Split(*text, "\n")) {
    std::string_view line = TrimSpace(raw);
    // A commented-out setting is not the port the service listens on.
    if (line.starts_with('#') || line.starts_with('!')) continue;
    std::string port;
    if (re2::RE2::PartialMatch(line, portPattern(), &port)) return port;
  }
  return "";
}

void writeHostAnswer(http::ResponseWriter& w, const json::Value& value) {
  api::core::WriteJSONNoCacheHeader(w, 200, value);
}

std::string fillScript(std::string_view tmpl,
                       const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    bool replaced = false;
    for (const auto& [name, value] : values) {
      if (tmpl.substr(i, name.size()) == name) {
        out += value;
        i += name.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += tmpl[i++];
  }
  return out;
}

std::string noServicesReport(std::string_view env_id) { return Sprintf(kNoServices, env_id); }

std::vector<std::pair<std::string, std::string>> parseResultLines(std::string_view output) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& raw : Split(output, "\n")) {
    std::string_view line = TrimSpace(raw);
    std::string_view id, value;
    if (!Cut(line, "=", &id, &value) || id.empty()) continue;
    out.emplace_back(std::string(id), std::string(value));
  }
  return out;
}

}  // namespace vl::modules::services
