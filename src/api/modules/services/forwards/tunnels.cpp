#include "api/modules/services/forwards/tunnels.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include "api/core/config/cfg.h"
#include "api/core/config/ssh_spec.h"
#include "api/core/exec/env.h"
#include "api/core/exec/env_request.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "api/modules/services/forwards/portforwards.h"
#include "base/format.h"
#include "base/json/json.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "ssh/tunnel.h"

namespace vl::modules::services {
namespace {

constexpr size_t kMaxTunnels = 8;
constexpr size_t kBodyLimit = 1 << 20;

constexpr std::string_view kBadTarget = "target must be host:port as the environment sees it";
constexpr std::string_view kBadPort = "target port is not a port number";
constexpr std::string_view kTooMany = "%d debug tunnels are already open; close one first";
constexpr std::string_view kIDRequired = "id is required";
constexpr std::string_view kNoSuchTunnel = "no such debug tunnel";

struct debugTunnel {
  std::string ID;
  std::string EnvID;
  std::string EnvName;
  std::string Target;
  std::string Local;
  std::string Service;
  Time Since{};
  std::string scope;
  std::function<void()> release;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("id", &debugTunnel::ID), Field("envId", &debugTunnel::EnvID),
                           Field("envName", &debugTunnel::EnvName),
                           Field("target", &debugTunnel::Target),
                           Field("local", &debugTunnel::Local),
                           Field("service", &debugTunnel::Service, json::kOmitEmpty),
                           Field("since", &debugTunnel::Since));
  }
};

struct openRequest {
  std::string EnvID;
  std::string Target;
  std::string Service;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("envId", &openRequest::EnvID),
                           Field("target", &openRequest::Target),
                           Field("service", &openRequest::Service));
  }
};

// The registry of open tunnels, with a lock of its own; never held while a tunnel opens or
// closes.
struct Registry {
  std::mutex mu;
  std::map<std::string, debugTunnel> tunnels;
  std::map<std::string, size_t> pending;  // opens of a workspace past the limit check
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Gives back an open's place under the limit, however the open ends.
class Slot {
 public:
  explicit Slot(std::string scope) : scope_(std::move(scope)) {}
  ~Slot() {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    if (--reg.pending[scope_] == 0) reg.pending.erase(scope_);
  }

 private:
  std::string scope_;
};

void Audit(const http::Request& r, std::string_view action, const debugTunnel& t) {
  api::core::AuditRequest(r, std::string(action), t.EnvID + "/" + t.Target, "", "ok");
}

bool PortNumber(std::string_view text) {
  if (text.empty() || text.size() > 5 || !IsDigits(text)) return false;
  int n = std::stoi(std::string(text));
  return n >= 1 && n <= 65535;
}

void handleDebugTunnelList(http::ResponseWriter& w, http::Request& r) {
  const std::string scope = requestScope(r);
  std::vector<debugTunnel> list;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    for (const auto& [id, t] : reg.tunnels) {
      if (t.scope == scope && api::core::RequestEnvAllowed(r, t.EnvID)) list.push_back(t);
    }
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.Since < b.Since; });
  json::Object out;
  out["tunnels"] = json::ToValue(list);
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

void handleDebugTunnelOpen(http::ResponseWriter& w, http::Request& r) {
  openRequest req;
  if (!httpx::DecodeBody(w, r, req, kBodyLimit)) return;
  const std::string target(TrimSpace(req.Target));
  auto hp = SplitHostPort(target);
  if (!hp || hp->first.empty() || hp->second.empty()) {
    return api::core::WriteJSONError(w, 400, kBadTarget);
  }
  if (!PortNumber(hp->second)) return api::core::WriteJSONError(w, 400, kBadPort);
  const std::string env_id(TrimSpace(req.EnvID));
  auto store = api::core::Cfg(r);
  // The workspace refusal comes after the forwarding check and is not audited.
  auto loaded =
      api::core::LoadEnvForRequest(w, r, env_id, {.shown_id = req.EnvID, .host_guard = false});
  if (!loaded) return;
  const auto& env = *loaded;
  const std::string name = api::core::EnvDisplayName(env);
  if (!api::core::TunnellableEnv(env)) {
    return api::core::WriteJSONError(
        w, 400,
        "environment " + name +
            " cannot forward a connection: only an SSH-reachable environment can");
  }
  if (std::string reason = api::core::HostTargetError(env); !reason.empty()) {
    return api::core::WriteJSONError(w, 403, reason);
  }
  if (api::core::IsLocalEnv(env)) {
    // The target is already reachable from here.
    json::Object out;
    out["local"] = target;
    out["direct"] = true;
    out["envId"] = env.ID;
    out["envName"] = name;
    return api::core::WriteJSON(w, 200, json::Value(std::move(out)));
  }

  // The limit is taken under the lock together with a place for this open, so that opens
  // running at the same time cannot pass it together.
  const std::string scope = requestScope(r);
  std::optional<Slot> slot;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    size_t open = reg.pending[scope];
    for (const auto& [id, t] : reg.tunnels) open += t.scope == scope ? 1 : 0;
    if (open >= kMaxTunnels) {
      if (reg.pending[scope] == 0) reg.pending.erase(scope);
      return api::core::WriteJSONError(w, 429, Sprintf(kTooMany, open));
    }
    reg.pending[scope]++;
    slot.emplace(scope);
  }
  ssh::Client client = api::core::EnvSSHSpec(store, env);
  auto tunnel = ssh::OpenTunnelAt(&client, target, "127.0.0.1:0");
  if (!tunnel) {
    return api::core::WriteJSONError(
        w, 502, Sprintf("cannot reach %s through %s: %v", target, name, tunnel.error()));
  }
  std::shared_ptr<ssh::Tunnel> open_tunnel = std::move(*tunnel);
  auto id = newDebugTunnelID();
  if (!id) {
    (void)open_tunnel->Close();
    return api::core::WriteJSONError(w, 500, id.error().message());
  }
  debugTunnel t;
  t.ID = *id;
  t.EnvID = env.ID;
  t.EnvName = name;
  t.Target = target;
  t.Local = open_tunnel->LocalAddr();
  t.Service = std::string(TrimSpace(req.Service));
  t.Since = Now();
  t.scope = scope;
  t.release = [open_tunnel] { (void)open_tunnel->Close(); };
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    reg.tunnels[t.ID] = t;
  }
  slot.reset();
  Audit(r, "debug.tunnel.open", t);
  json::Object out;
  out["id"] = t.ID;
  out["local"] = t.Local;
  out["target"] = t.Target;
  out["envId"] = t.EnvID;
  out["envName"] = t.EnvName;
  out["since"] = json::ToValue(t.Since);
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

void handleDebugTunnelClose(http::ResponseWriter& w, http::Request& r) {
  const std::string id(TrimSpace(r.Query().Get("id")));
  if (id.empty()) return api::core::WriteJSONError(w, 400, kIDRequired);
  const std::string scope = requestScope(r);
  std::optional<debugTunnel> removed;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    auto it = reg.tunnels.find(id);
    if (it != reg.tunnels.end() && it->second.scope == scope &&
        api::core::RequestEnvAllowed(r, it->second.EnvID)) {
      removed = std::move(it->second);
      reg.tunnels.erase(it);
    }
  }
  // Only a tunnel that was really closed is reported as closed.
  if (!removed) return api::core::WriteJSONError(w, 404, kNoSuchTunnel);
  removed->release();
  Audit(r, "debug.tunnel.close", *removed);
  json::Object out;
  out["closed"] = true;
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

}  // namespace

void HandleDebugTunnels(http::ResponseWriter& w, http::Request& r) {
  static const http::Handler list =
      api::core::RequireRole(auth::Role::kViewer, handleDebugTunnelList);
  static const http::Handler open =
      api::core::RequireRole(auth::Role::kOperator, handleDebugTunnelOpen);
  static const http::Handler close =
      api::core::RequireRole(auth::Role::kOperator, handleDebugTunnelClose);
  if (r.method == "GET") return list(w, r);
  if (r.method == "POST") return open(w, r);
  if (r.method == "DELETE") return close(w, r);
  api::core::AllowMethods(w, r, {"GET", "POST", "DELETE"});
}

void CloseDebugTunnels() {
  std::vector<debugTunnel> taken;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    for (auto& [id, t] : reg.tunnels) taken.push_back(std::move(t));
    reg.tunnels.clear();
  }
  for (const auto& t : taken) t.release();
}

}  // namespace vl::modules::services
