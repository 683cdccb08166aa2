// The request gate.
//
// Every protected route is registered wrapped in the gate:
//
//   mux.Handle("/api/actions/run",
//              RequireRole(auth::Role::kViewer, RequireFeature("services", handleRun)));
//
// RequireRole authenticates the caller (paired phone, API token, origin check, workspace
// account or session cookie), checks the minimum role on the environment the request targets,
// records the caller on the request and only then runs the handler. RequireFeature adds the
// persona feature of a module and goes inside RequireRole. Handlers make finer checks with the
// functions of security_roles.h and learn who calls with RequestUser, SessionFrom and TokenFrom.
// Refusals are answered as JSON errors and audited as "request.denied".
//
// The security record and the workspace hooks are process-wide (one record, gate_state.h):
// start-up sets them once, before the server takes requests, and they are only read afterwards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/core/config/workspace_scope.h"
#include "api/core/gate/client_addr.h"
#include "api/core/gate/fs_stores.h"
#include "auth/device.h"
#include "auth/role.h"
#include "auth/session.h"
#include "auth/token.h"
#include "base/context.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace vl::auth {
class UserStore;
}  // namespace vl::auth

namespace vl::api::core {

using auth::Role;

// The gate's one global record.
struct Security {
  std::shared_ptr<auth::UserStore> Users;
  std::shared_ptr<auth::SessionStore> Sessions;
  std::shared_ptr<auth::TokenStore> Tokens;  // may be absent
  std::shared_ptr<auth::DeviceStore> Devices;
  bool Enabled = false;        // authentication is on
  bool SecureCookies = false;  // the panel serves TLS itself
  std::vector<std::string> ExtraOrigins;
  // The host check of a loopback panel (HostGuardFor); off unless start-up turns it on.
  HostGuard Hosts;
  // The stores of the panel's own data that modules keep, by module, for the host file guard.
  std::map<std::string, FsStoreSource> FsStores;
};

// Installs the record (nullptr removes it). With users and sessions, live sessions take their
// account's current role, persona and per-environment roles on every lookup, and end when the
// account is deleted.
void InitSecurity(std::shared_ptr<const Security> s);
// The installed record, or nullptr; until one is installed authentication counts as off.
std::shared_ptr<const Security> CurrentSecurity();
// The same record without a share of it, for the checks every request makes (a share moves a
// count that every worker's requests would pass between them). The pointer lasts until this
// thread next asks for the record: use it only across calls that do not.
const Security* CurrentSecurityView();
// How a module's dependencies reach the record: start-up hands CurrentSecurity, tests their own.
using SecurityView = std::function<std::shared_ptr<const Security>()>;
bool AuthEnabled();

// The workspace switch, SetSaaSMode and SaaSMode: config/workspace_scope.h.

// What the workspace hooks give for a caller.
struct WorkspaceAccount {
  std::string Username;
  std::string Role;  // role name
  std::string TenantID;
  std::string TenantSlug;
  std::string Persona;
  auth::EnvRoleNames EnvRoles;
  std::string DataPath;
};

// The workspace API-token check: (request context, presented secret) -> token and account.
using AccountTokenCheck = std::function<std::optional<std::pair<auth::Token, WorkspaceAccount>>(
    const Context& ctx, std::string_view secret)>;
void SetAccountTokens(AccountTokenCheck check);
// The workspace account of a request (its workspace session). Installing one switches the
// process into workspace mode.
using AccountLookup = std::function<std::optional<WorkspaceAccount>(const http::Request& r)>;
void SetAccountAuth(AccountLookup lookup);
bool AccountAuthInstalled();

// Base URL for addresses outside services call back; the sign-in module replaces it during its
// initialisation. The default is the request's own origin.
extern std::function<std::string(const http::Request& r)> RequestBaseURL;
// The single-session setting (config.json "singleSession" of the single-host store).
extern std::function<bool()> SingleSessionEnabled;

// ---- The gate -------------------------------------------------------------------------------

// Runs `next` only for a caller that authenticates and holds at least `min` on the environment
// the request targets.
http::Handler RequireRole(Role min, http::Handler next);
// Refuses, for every route, requests whose Host a loopback panel does not serve (see
// `HostAllowed`); start-up puts it in front of the route table.
http::Handler RequireServedHost(http::Handler next);
// Runs `next` (a gated handler) as acting on `env_id` whatever the request names: the caller's
// role on that environment is the one the gate and the handler's checks apply.
http::Handler ActsOnEnvironment(std::string env_id, http::Handler next);
// A route that works on the panel's own machine whatever the request names declares who may
// use it with OnThisMachine (machine_rule.h).

// Puts the caller's reach of the panel's own machine on the request's context (r.ctx), once
// the caller is known: it reaches this machine exactly as it reaches environment "local" with
// role `min` (MachineReachAllowed), and never in workspace mode. Every connection and file
// opened with r.ctx, or a context derived from it, is then held to it by the dialers. The gate
// calls it; a request no gate has seen carries no reach and reaches nothing of this machine.
void CarryCallerReach(http::Request& r, Role min);

// Runs `next` only when the caller's persona has the feature; use inside RequireRole.
http::Handler RequireFeature(std::string feature, http::Handler next);
// The database client's mount: operator and the feature db.read.
http::Handler ProtectDBClient(http::Handler service);
// (may read, may write) of the database client: the caller's db.read and db.write features.
std::pair<bool, bool> DBClientGuard(const http::Request& r);

// ---- What a request carries -----------------------------------------------------------------

// The session the gate put on the request (a browser's, or one made for a phone or workspace
// account), or nullptr. Valid while the request lives.
const auth::Session* SessionFrom(const http::Request& r);
// The API token the gate put on the request, or nullptr.
const auth::Token* TokenFrom(const http::Request& r);
http::Request& RequestWithToken(http::Request& r, auth::Token token);
http::Request& RequestWithSession(http::Request& r, auth::Session session);
// The minimum role the gate asked of the caller for this route (the highest of nested gates);
// kNone for a request no gate has seen.
Role GateMinRole(const http::Request& r);

// The workspace token of a bearer header, through the installed check.
std::optional<std::pair<auth::Token, WorkspaceAccount>> AccountToken(const http::Request& r);
struct AccountSessionResult {
  auth::Session session;
  std::string tenant_id, tenant_slug, data_path;
};
// The workspace session of a request, through the installed lookup; nullopt when there is no
// lookup, no account, or the account's role, persona or environment roles do not parse.
std::optional<AccountSessionResult> AccountSession(const http::Request& r);

// (user name, role name) of the caller; ("local", "admin") when authentication is off.
std::pair<std::string, std::string> RequestUser(const http::Request& r);
// The caller of a route the gate does not guard, as far as the request names one: the gate's
// caller when there is one, else the session its cookie names (not admitted), else ("-", "").
std::pair<std::string, std::string> PresentedUser(const http::Request& r);

// The secret of an "Authorization: Bearer <secret>" header (this spelling exactly).
std::optional<std::string> bearerSecret(const http::Request& r);

}  // namespace vl::api::core
