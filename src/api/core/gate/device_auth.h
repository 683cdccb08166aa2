// Requests from paired phones: a device secret as the bearer token makes the request run as
// the phone's account, with that account's current role, persona and per-environment roles.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/core/gate/security.h"
#include "auth/device.h"

namespace vl::api::core {

// The secret of "Authorization: Bearer pgoxj_..." (this spelling exactly), or nullopt.
std::optional<std::string> presentedDeviceSecret(const http::Request& r);

// The gate's phone path: resolves the device, answers 401 when it does not, otherwise checks
// `min` like a session and runs `next` with the phone's session on the request.
void serveAsDevice(http::ResponseWriter& w, http::Request& r, const std::string& secret, Role min,
                   const http::Handler& next);

struct DeviceAccount {
  auth::Session session;  // made for one request, never stored
  std::string tenant_id, tenant_slug, data_path;
};
// The account a phone acts for, or nullopt (wrong mode, account gone, roles that do not
// parse). Looked up afresh on every call.
std::optional<DeviceAccount> ResolveDeviceAccount(const Context& ctx, const auth::Device& d);

// The phone that authenticated the request (without hash and push token), or nullptr.
const auth::Device* DeviceFrom(const http::Request& r);

// The workspace resolver of a phone's account: (context, workspace id, device user).
using DeviceAccountResolver = std::function<std::optional<WorkspaceAccount>(
    const Context& ctx, std::string_view tenant_id, std::string_view user)>;
void SetDeviceAccountResolver(DeviceAccountResolver resolver);

// The social sign-in choices offered to the phone app and whether Apple's native sign-in may
// be used; the sign-in module replaces the default (no choices) at start.
using SocialChoices = std::vector<std::map<std::string, std::string>>;
extern std::function<std::pair<SocialChoices, bool>(const http::Request& r)> MobileSocialInfo;

}  // namespace vl::api::core
