// What start-up installs into the request gate, held in one record: the security record, the
// workspace hooks, the workspace token administration, the trusted proxies and the loopback
// flag. The installing calls of security.h, device_auth.h, token_admin.h, client_addr.h and
// tenancy.h write it before the server takes requests; afterwards it is only read. Private to
// the gate's own files.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "api/core/gate/device_auth.h"
#include "api/core/gate/security.h"
#include "api/core/gate/token_admin.h"
#include "base/net.h"

namespace vl::api::core {

struct GateState {
  // Swapped whole, read by every request.
  std::atomic<std::shared_ptr<const Security>> security;
  AccountTokenCheck account_tokens;
  AccountLookup account_auth;
  DeviceAccountResolver device_accounts;
  std::shared_ptr<TokenAdmin> workspace_tokens;
  std::vector<IPNet> trusted_proxies;
  bool loopback_bound = false;
};

// The process's one gate record: every module wraps its routes in RequireRole when it
// registers them, so the gate reads one record for all of them.
GateState& Gate();

}  // namespace vl::api::core
