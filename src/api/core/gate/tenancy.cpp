#include "api/core/gate/tenancy.h"

#include <cstdlib>

#include "api/core/gate/audit_log.h"
#include "api/core/gate/client_addr.h"
#include "api/core/gate/gate_state.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "audit/log.h"
#include "base/strings.h"

namespace vl::api::core {
namespace {

constexpr std::string_view kPanelHost =
    "environments cannot target the panel host in workspace mode";
constexpr std::string_view kWindows =
    "Windows environments are not available in workspace mode; use an SSH (linux/docker) "
    "environment";
constexpr std::string_view kUnreachable = "this address is not reachable from workspace mode";

}  // namespace

bool InternalEgressAllowed() {
  const char* v = std::getenv("VL_ALLOW_INTERNAL_EGRESS");
  return v != nullptr && std::string_view(v) == "true";
}

bool WorkspaceHoldsPanelHost() { return SaaSMode() && !InternalEgressAllowed(); }

std::pair<std::string, bool> TenantOf(const http::Request& r) {
  auto t = TenantFrom(r);
  if (!t) return {"", false};
  return {t->ID, true};
}

std::string TenantSlug(const http::Request& r) {
  auto t = TenantFrom(r);
  return t ? t->Slug : "";
}

std::string HostTargetError(const actions::Env& env) {
  if (!SaaSMode() || InternalEgressAllowed()) return "";
  std::string host = ToLower(TrimSpace(env.Host));
  if (host.empty() || host == "::1" || host == "[::]" || host == "0.0.0.0" || host == "127.0.0.1" ||
      host == "localhost") {
    return std::string(kPanelHost);
  }
  if (auto ip = IP::Parse(Trim(host, "[]"));
      ip && (ip->Unmap().IsLoopback() || ip->Unmap().IsUnspecified())) {
    return std::string(kPanelHost);
  }
  if (env.Type == "windows") return std::string(kWindows);
  return "";
}

bool GuardHostTarget(http::ResponseWriter& w, http::Request& r, const actions::Env& env) {
  std::string reason = HostTargetError(env);
  if (reason.empty()) return true;
  auto [user, role] = RequestUser(r);
  AuditDenied(r, user, role, reason + " (host: " + truncateDetail(env.Host, 100) + ")");
  WriteJSONError(w, 403, reason);
  return false;
}

bool IsInternalIP(const IP& addr) {
  IP ip = addr.Unmap();
  if (ip.IsLoopback() || ip.IsPrivate() || ip.IsUnspecified() || ip.IsLinkLocal()) return true;
  const uint8_t* b = ip.bytes();
  if (ip.Is4()) {
    if (b[0] == 224 && b[1] == 0 && b[2] == 0) return true;     // link-local multicast
    if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return true;  // shared address space
    return false;
  }
  if (b[0] == 0xff) {
    int scope = b[1] & 0x0f;
    if (scope == 1 || scope == 2) return true;  // interface- and link-local multicast
  }
  return false;
}

Result<void> SaasDialControl(std::string_view network, std::string_view address, int fd) {
  if (!SaaSMode() || InternalEgressAllowed()) return Ok();
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(std::string(kUnreachable));
  auto ip = IP::Parse(hp->first);
  // The panel host's own interface addresses are the panel host too, public or not.
  if (!ip || IsInternalIP(*ip) || IsThisMachineIP(*ip)) return Fail(std::string(kUnreachable));
  return Ok();
}

void InitLoopbackBound(bool loopback) { Gate().loopback_bound = loopback; }
bool LoopbackBound() { return Gate().loopback_bound; }

bool CallerOnThisMachine(const http::Request& r) {
  auto ip = IP::Parse(ClientIP(r));
  return ip && ip->Unmap().IsLoopback();
}

std::vector<audit::Entry> AuditTail(const http::Request& r, int count) {
  auto tenant = TenantFrom(r);
  if (SaaSMode() && (!tenant || tenant->Slug.empty())) return {};
  return audit::TailFor(tenant ? tenant->Slug : "", count);
}

int GateOverride(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return 0;
  std::string v = ToLower(TrimSpace(raw));
  if (v == "1" || v == "yes" || v == "on" || v == "true") return 1;
  if (v == "0" || v == "no" || v == "off" || v == "false") return 2;
  return 0;
}

std::string DesktopGate::Unavailable(const http::Request& r) const {
  switch (GateOverride(EnvVar)) {
    case 1:
      return "";
    case 2:
      return Sprintf("%s is switched off on this install (%s=0)", FeatureLabel, EnvVar);
    default:
      break;
  }
  if (SaaSMode() && (!LoopbackBound() || !CallerOnThisMachine(r))) return WorkspaceReason;
  return "";
}

}  // namespace vl::api::core
