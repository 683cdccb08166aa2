// Keeping workspaces apart and off the panel's own machine.
//
// A workspace request carries its Tenant; on a single-host panel no request does and every
// guard here allows everything. The loopback flag is set once during start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actions/actions.h"
#include "api/core/config/workspace_scope.h"
#include "audit/entry.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/net.h"

namespace vl::api::core {

// Tenant, RequestWithTenant and TenantFrom: config/workspace_scope.h.
// (id, found)
std::pair<std::string, bool> TenantOf(const http::Request& r);
// The slug; empty on the desktop.
std::string TenantSlug(const http::Request& r);

// Why an environment may not be used in workspace mode, or empty when it may.
std::string HostTargetError(const actions::Env& env);
// True when the environment may be used; otherwise audits, answers 403 and returns false.
bool GuardHostTarget(http::ResponseWriter& w, http::Request& r, const actions::Env& env);

// Whether this install lets workspaces reach internal addresses and the panel's host
// (VL_ALLOW_INTERNAL_EGRESS=true, for development and tests); read at every call.
bool InternalEgressAllowed();
// Whether no caller reaches the panel's host: workspace mode, unless internal egress is allowed.
bool WorkspaceHoldsPanelHost();

// The dial policy of outgoing connections in workspace mode: internal addresses and every
// address of the panel's host (IsThisMachineIP) are refused with "this address is not reachable
// from workspace mode".
Result<void> SaasDialControl(std::string_view network, std::string_view address, int fd);
bool IsInternalIP(const IP& ip);

// Whether the server listens on a loopback address; set once during start-up.
void InitLoopbackBound(bool loopback);
bool LoopbackBound();
// Whether the caller's address (ClientIP) is a loopback address.
bool CallerOnThisMachine(const http::Request& r);

// The newest audit entries the request's workspace may see, oldest first; a workspace request
// without a workspace slug sees none.
std::vector<audit::Entry> AuditTail(const http::Request& r, int count);

// 1 when the variable forces a feature on ("1", "yes", "on", "true"), 2 when it forces it off
// ("0", "no", "off", "false"), 0 otherwise. Read at every call.
int GateOverride(const char* name);

// The switch of a feature that acts on the panel's own machine, declared once by its module.
struct DesktopGate {
  const char* EnvVar;
  const char* FeatureLabel;
  const char* WorkspaceReason;

  // Empty when the feature may be used for this request, otherwise the reason to show. The
  // caller answers (403 or 501, as its module says).
  std::string Unavailable(const http::Request& r) const;
  bool Available(const http::Request& r) const { return Unavailable(r).empty(); }
};

}  // namespace vl::api::core
