/*
 * Supplies the request gate with workspace accounts, from a browser session through AccountHook or
 * from a bearer token through WorkspaceTokenAuth, and with token administration through
 * WorkspaceTokenAdmin. Both lookups turn any failure into an empty result, while the
 * administration methods hand the store's error on. InstallWorkspaceGate only fills the struct;
 * the gate uses the hooks after start-up has passed them on.
 */
#include "saas/gate.h"

#include "api/shell/controlplane/accounts.h"

namespace vl::saas {
namespace {

// Positional like its target: LastUsed comes before ExpiresAt, and swapping them would go
// unnoticed by the compiler if their types agree.
api::core::TokenInfo InfoOf(const controlplane::APIToken& t) {
  return {t.ID, t.Name, t.Role, t.Envs, t.CreatedAt, t.LastUsed, t.ExpiresAt};
}

}  // namespace

api::core::AccountLookup AccountHook(controlplane::Service* service) {
  return [service](const http::Request& r) -> std::optional<api::core::WorkspaceAccount> {
    // The membership brings user, tenant and role together, so the role below is the one held in
    // this session's workspace.
    auto m = shell::controlplane::ActiveMembership(*service, r);
    if (!m) return std::nullopt;
    api::core::WorkspaceAccount a;
    a.Username = m->user.Email;
    a.Role = m->membership.Role;
    a.TenantID = m->tenant.ID;
    a.TenantSlug = m->tenant.Slug;
    a.Persona = m->membership.Persona;
    a.EnvRoles = m->membership.EnvRoles;
    a.DataPath = m->tenant.DataPath;
    return a;
  };
}

api::core::AccountTokenCheck WorkspaceTokenAuth(controlplane::Store* store) {
  return [store](const Context& ctx, std::string_view secret)
             -> std::optional<std::pair<auth::Token, api::core::WorkspaceAccount>> {
    auto t = store->VerifyToken(ctx, std::string(secret));
    if (!t) return std::nullopt;
    // The token record has no slug, data path or workspace status, so the tenant is read as well.
    auto tenant = store->TenantByID(ctx, t->TenantID);
    if (!tenant) return std::nullopt;
    // A suspended workspace's tokens stop working with it.
    if (tenant->Status != "active") return std::nullopt;
    api::core::WorkspaceAccount a;
    // The prefix marks the caller as a token in place of a member's address: a token named "ci"
    // acts as "token:ci".
    a.Username = "token:" + t->Name;
    a.Role = t->Role;
    a.TenantID = t->TenantID;
    a.TenantSlug = tenant->Slug;
    a.DataPath = tenant->DataPath;
    // The gate gets the token beside the account because the environments it is limited to are in
    // Envs, which the account above does not carry.
    auth::Token g;
    g.ID = t->ID;
    g.Name = t->Name;
    g.Role = t->Role;
    g.Envs = t->Envs;
    g.CreatedAt = t->CreatedAt;
    g.ExpiresAt = t->ExpiresAt;
    g.LastUsed = t->LastUsed;
    return std::pair{std::move(g), std::move(a)};
  };
}

Result<std::vector<api::core::TokenInfo>> WorkspaceTokenAdmin::List(const Context& ctx,
                                                                    const std::string& tenant) {
  auto l = store_->ListTokens(ctx, tenant);
  if (!l) return Fail(l.error());
  std::vector<api::core::TokenInfo> out;
  for (const auto& t : *l) out.push_back(InfoOf(t));
  return out;
}

Result<std::pair<std::string, api::core::TokenInfo>> WorkspaceTokenAdmin::Create(
    const Context& ctx, const std::string& tenant, const std::string& name, const std::string& role,
    const std::vector<std::string>& envs, Duration lifetime) {
  auto c = store_->CreateToken(ctx, tenant, name, role, envs, lifetime);
  if (!c) return Fail(c.error());
  // The string that comes with the new record is passed on separately, since InfoOf does not
  // include it.
  return std::pair{c->first, InfoOf(c->second)};
}

Result<void> WorkspaceTokenAdmin::Revoke(const Context& ctx, const std::string& tenant,
                                         const std::string& id) {
  return store_->RevokeToken(ctx, tenant, id);
}

void InstallWorkspaceGate(WorkspaceGate& gate, controlplane::Service* service) {
  gate.account = AccountHook(service);
  // The raw pointer is taken once, so the service must keep this same Store for as long as the
  // hooks are in use.
  gate.tokens = WorkspaceTokenAuth(service->Store.get());
  gate.token_admin = std::make_shared<WorkspaceTokenAdmin>(service->Store.get());
}

}  // namespace vl::saas
