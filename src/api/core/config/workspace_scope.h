// Which workspace a request belongs to and whether the panel runs in workspace mode. The gate
// puts the workspace on the request and start-up throws the switch; the configuration helpers
// read both here (the store that serves a request, secret references), below the gate.
#pragma once

#include <optional>
#include <string>

#include "base/http/request.h"

namespace vl::api::core {

struct Tenant {
  std::string ID;
  std::string Slug;
  std::string DataPath;
};

// Puts the workspace on the request (the gate and phone authentication call it once they know
// the caller's workspace) and gives the request back.
http::Request& RequestWithTenant(http::Request& r, Tenant t);
std::optional<Tenant> TenantFrom(const http::Request& r);

// The workspace switch, set during start-up before any route is registered.
void SetSaaSMode(bool on);
bool SaaSMode();

}  // namespace vl::api::core
