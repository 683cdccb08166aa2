// User management from the command line, and the account stores of a server run.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/core/gate/fs_stores.h"
#include "auth/role.h"
#include "auth/session.h"
#include "auth/user_store.h"
#include "base/error.h"

namespace vl::main {

// Performs one of -adduser, -setpersona, -setenvroles, -deluser or -listusers (the first that
// applies, in that order) on config/users.json; gives the exit status. Output goes to standard
// output, failures to the log.
int manageUsers(const std::string& add_user, const std::string& role, const std::string& persona,
                const std::string& del_user, bool list_users, const std::string& set_persona,
                const std::string& set_env_roles, const std::string& env_role_spec);

// "prod=viewer,staging=operator" -> {prod: viewer, staging: operator}; an empty spec gives an
// empty table.
Result<auth::EnvRoles> parseEnvRoleSpec(std::string_view spec);
// The table sorted by environment id as "prod=viewer,staging=operator".
std::string describeEnvRoles(const auth::EnvRoles& roles);
// The account data sessions are restored and checked with: role, persona and per-environment
// roles of an account whose stored values parse. It reads the store on every call, so changes
// of an account reach its sessions at once.
auth::UserLookup userLookup(std::shared_ptr<auth::UserStore> users);

// ---- The account stores of a server run -----------------------------------------------------

// Loads config/users.json, applies VL_ADMIN_USER / VL_ADMIN_PASSWORD, then loads
// config/tokens.json and config/mobile_devices.json. A failure names the file.
std::optional<std::pair<std::string, Error>> loadAccountStores();
size_t accountUserCount();
// Writes what the account stores still owe their files now (the API tokens' last-use stamps,
// which their writer carries at most once a second); a failure is logged.
void flushAccountStores();
// Builds the session store (lifetimes from the environment) and restores remembered sessions;
// the store exists also when restoring fails.
Result<size_t> restoreAccountSessions();
// Installs the request gate's security record: the host check of a loopback listener and the
// stores of the panel's data that modules keep (`fs_stores`, by module).
void installAccountSecurity(const std::string& addr, bool loopback, bool auth_on, bool tls,
                            const std::vector<std::string>& trusted_origins,
                            std::map<std::string, api::core::FsStoreSource> fs_stores = {});

}  // namespace vl::main
