/*
 * Turns a bearer device secret into a request that runs as an account. presentedDeviceSecret reads
 * the secret off the header; serveAsDevice has it verified by the device store, resolves the
 * account through ResolveDeviceAccount, and puts tenant, device and session on the request before
 * the next handler runs. DeviceFrom reads the device back later in that same request. The
 * workspace resolver sits in the shared gate record and is read without a lock, so it must be
 * installed before requests arrive.
 */
#include "api/core/gate/device_auth.h"

#include "api/core/gate/client_addr.h"
#include "api/core/gate/gate_state.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "auth/user_store.h"
#include "base/strings.h"

namespace vl::api::core {
namespace {

constexpr std::string_view kSignedOut =
    "this phone is signed out of the panel (it was removed, or not used for 90 days); pair it "
    "again";

struct DeviceSlot {
  auth::Device device;
};

struct Resolved {
  auth::Device device;
  DeviceAccount account;
};

std::optional<Resolved> resolveDevice(const http::Request& r, const std::string& secret) {
  auto sec = CurrentSecurity();
  if (!sec || !sec->Devices) return std::nullopt;
  auto device = sec->Devices->Verify(secret, ClientIP(r));
  if (!device) return std::nullopt;
  auto account = ResolveDeviceAccount(r.ctx, *device);
  if (!account) return std::nullopt;
  return Resolved{std::move(*device), std::move(*account)};
}

}  // namespace

std::function<std::pair<SocialChoices, bool>(const http::Request& r)> MobileSocialInfo =
    [](const http::Request&) { return std::pair<SocialChoices, bool>{}; };

void SetDeviceAccountResolver(DeviceAccountResolver resolver) {
  Gate().device_accounts = std::move(resolver);
}

std::optional<std::string> presentedDeviceSecret(const http::Request& r) {
  std::string_view h = r.header.GetView("Authorization");
  if (h.size() < 7 || !h.starts_with("Bearer ")) return std::nullopt;
  std::string_view secret = TrimSpace(h.substr(7));
  if (secret.size() < 6 || !secret.starts_with(auth::kDeviceSecretPrefix)) return std::nullopt;
  return std::string(secret);
}

std::optional<DeviceAccount> ResolveDeviceAccount(const Context& ctx, const auth::Device& d) {
  WorkspaceAccount account;
  if (!d.TenantID.empty()) {
    const auto& resolver = Gate().device_accounts;
    // A device with a tenant resolves only in SaaS mode, and one without a tenant only outside it
    // with authentication on, so a pairing made in one mode gives no access in the other.
    if (!SaaSMode() || !resolver) return std::nullopt;
    auto found = resolver(ctx, d.TenantID, d.User);
    // The answer must name the device's own tenant, or the phone would run in another workspace.
    if (!found || found->TenantID != d.TenantID) return std::nullopt;
    account = std::move(*found);
  } else {
    auto sec = CurrentSecurity();
    if (SaaSMode() || !AuthEnabled() || !sec || !sec->Users) return std::nullopt;
    auto user = sec->Users->Get(d.User);
    if (!user) return std::nullopt;
    account.Username = user->Username;
    account.Role = user->Role;
    account.Persona = user->Persona;
    account.EnvRoles = user->EnvRoles;
  }
  // Roles arrive as text; if one of the three does not parse, the account is refused instead of
  // getting a default.
  auto role = auth::ParseRole(account.Role);
  auto persona = auth::ParsePersona(account.Persona);
  auto env_roles = auth::ParseEnvRoles(account.EnvRoles);
  if (!role || !persona || !env_roles) return std::nullopt;
  DeviceAccount out;
  out.session.Username = account.Username;
  out.session.Role = *role;
  out.session.Persona = *persona;
  out.session.EnvRoles = *env_roles;
  out.session.CreatedAt = d.CreatedAt;
  out.session.LastSeen = Now();
  out.tenant_id = account.TenantID;
  out.tenant_slug = account.TenantSlug;
  out.data_path = account.DataPath;
  return out;
}

void serveAsDevice(http::ResponseWriter& w, http::Request& r, const std::string& secret, Role min,
                   const http::Handler& next) {
  auto resolved = resolveDevice(r, secret);
  if (!resolved) return WriteJSONError(w, 401, kSignedOut);
  r.AdmitBody();  // the caller is known: a large body may stream
  DeviceAccount& account = resolved->account;
  if (!resolved->device.TenantID.empty()) {
    RequestWithTenant(r, Tenant{account.tenant_id, account.tenant_slug, account.data_path});
  }
  // The device is moved away here, so the TenantID test has to come before; `account` points at
  // the other half of `resolved` and stays usable.
  r.SetValue(std::make_shared<DeviceSlot>(DeviceSlot{std::move(resolved->device)}));
  if (!ensureSessionRole(w, r, &account.session, min)) return;
  RequestWithSession(r, std::move(account.session));
  CarryCallerReach(r, min);
  next(w, r);
}

// The pointer leads into the slot kept on the request, so it must not outlive the request.
const auth::Device* DeviceFrom(const http::Request& r) {
  auto slot = r.GetValue<DeviceSlot>();
  return slot ? &slot->device : nullptr;
}

}  // namespace vl::api::core
