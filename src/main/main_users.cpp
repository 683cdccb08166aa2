/*
 * Serves two separate uses of the account files. For the command line, manageUsers loads the user
 * store, runs one action on it and gives an exit status. For a server run, the stores live in one
 * process-wide record: loadAccountStores fills in users, tokens and devices,
 * restoreAccountSessions adds the sessions, which are checked against the users, and
 * installAccountSecurity hands them all to the request gate. Those three must run in that order,
 * since each uses what the earlier ones put in the record.
 */
#include "main/main_users.h"

#include <cstdio>

#include "api/core/gate/client_addr.h"
#include "api/core/gate/security.h"
#include "auth/device.h"
#include "auth/password.h"
#include "auth/token.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "main/settings.h"

namespace vl::main {
namespace {

// These paths are relative, so the working directory must be the data directory before a store is
// loaded.
constexpr const char* kUsersFile = "config/users.json";
constexpr const char* kTokensFile = "config/tokens.json";
constexpr const char* kDevicesFile = "config/mobile_devices.json";
constexpr const char* kSessionsFile = "config/sessions.json";

// The stores of a server run, loaded once during start-up.
struct AccountStores {
  // Each pointer is null until its loader has succeeded; accountUserCount and flushAccountStores
  // allow for that.
  std::shared_ptr<auth::UserStore> users;
  std::shared_ptr<auth::TokenStore> tokens;
  std::shared_ptr<auth::DeviceStore> devices;
  std::shared_ptr<auth::SessionStore> sessions;
};
AccountStores& stores() {
  static AccountStores s;
  return s;
}

void Out(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// Logs the line and gives exit status 1, so that an action can report and leave in one return
// statement.
int Failed(const std::string& line) {
  log::Print(line);
  return 1;
}

// Creates the account with a generated password. The role, persona and environment roles are
// parsed before the first write, so a mistyped argument leaves the users file as it was.
int AddUser(auth::UserStore& users, const std::string& name, const std::string& role_text,
            const std::string& persona_text, const std::string& spec) {
  auto role = auth::ParseRole(role_text);
  if (!role) return Failed(role.error().message());
  auto persona = auth::ParsePersona(persona_text);
  if (!persona) return Failed(persona.error().message());
  auto password = auth::GeneratePassword();
  if (!password) return Failed(Sprintf("Failed to generate password: %v", password.error()));
  auto env_roles = parseEnvRoleSpec(spec);
  if (!env_roles) return Failed(env_roles.error().message());
  // The later calls use this normalised name as well, so they reach the same account that Set
  // wrote.
  std::string user = auth::NormaliseUsername(name);
  if (auto r = users.Set(user, *password, *role); !r) {
    return Failed(Sprintf("Failed to save user: %v", r.error()));
  }
  if (!env_roles->empty()) {
    if (auto r = users.SetEnvRoles(user, *env_roles); !r) {
      return Failed(Sprintf("Failed to set environment roles: %v", r.error()));
    }
  }
  if (!persona_text.empty()) {
    if (auto r = users.SetPersona(user, *persona); !r) {
      return Failed(Sprintf("Failed to set persona: %v", r.error()));
    }
  }
  std::string out;
  if (!persona_text.empty()) {
    out = Sprintf("User %q saved with role %q and persona %q.\n", user, auth::String(*role),
                  persona->String());
  } else {
    out = Sprintf("User %q saved with role %q.\n", user, auth::String(*role));
  }
  if (!env_roles->empty()) out += Sprintf("Restricted on: %s\n", describeEnvRoles(*env_roles));
  // The password is printed last, after every write has succeeded, and this is the one place that
  // shows it.
  out += Sprintf("Password (shown once, store it now): %s\n", *password);
  Out(out);
  return 0;
}

int SetPersona(auth::UserStore& users, const std::string& name, const std::string& persona_text) {
  auto persona = auth::ParsePersona(persona_text);
  if (!persona) return Failed(persona.error().message());
  if (auto r = users.SetPersona(name, *persona); !r) {
    return Failed(Sprintf("Failed to set persona: %v", r.error()));
  }
  if (persona->empty()) {
    Out(Sprintf("User %q now has no persona (all features).\n", name));
  } else {
    Out(Sprintf("User %q now has persona %q.\n", name, persona->String()));
  }
  return 0;
}

// An empty spec parses to an empty table, so this action also serves to clear an account's
// environment roles.
int SetEnvRoles(auth::UserStore& users, const std::string& name, const std::string& spec) {
  auto env_roles = parseEnvRoleSpec(spec);
  if (!env_roles) return Failed(env_roles.error().message());
  if (auto r = users.SetEnvRoles(name, *env_roles); !r) return Failed(r.error().message());
  if (env_roles->empty()) {
    Out(Sprintf("User %q now has no per-environment roles (their role applies everywhere).\n",
                name));
  } else {
    Out(Sprintf("User %q is now restricted on: %s\n", name, describeEnvRoles(*env_roles)));
  }
  return 0;
}

int DeleteUser(auth::UserStore& users, const std::string& name) {
  if (auto r = users.Delete(name); !r) return Failed(r.error().message());
  // The user's personal git accounts go with the user once the git accounts exist in this
  // build; their removal is not part of it yet.
  Out(Sprintf("User %q deleted.\n", name));
  return 0;
}

// Prints one line per user with the name, role, persona and environment roles, and "-" for an
// empty persona or no environment roles.
int ListUsers(const auth::UserStore& users) {
  auto rows = users.List();
  if (rows.empty()) {
    Out("No users configured \xe2\x80\x94 authentication is disabled.\n");
    return 0;
  }
  std::string out;
  for (const auto& row : rows) {
    std::string env = "-";
    // The environment roles are taken from the full record, which needs a second look-up by name.
    if (auto u = users.Get(row.username); u && !u->EnvRoles.empty()) {
      auto parsed = auth::ParseEnvRoles(u->EnvRoles);
      // Stored roles that do not parse show as INVALID, so one bad record does not stop the
      // listing.
      env = parsed ? describeEnvRoles(*parsed) : "INVALID";
    }
    out += Sprintf("%-24s %-10s %-10s %s\n", row.username, row.role,
                   row.persona.empty() ? std::string("-") : row.persona, env);
  }
  Out(out);
  return 0;
}

}  // namespace

// An empty name means that its action was not asked for. With both a user to add and one to
// delete, only the adding happens; with nothing asked for, the file is still loaded and the status
// is 0.
int manageUsers(const std::string& add_user, const std::string& role, const std::string& persona,
                const std::string& del_user, bool list_users, const std::string& set_persona,
                const std::string& set_env_roles, const std::string& env_role_spec) {
  auto loaded = auth::LoadUserStore(kUsersFile);
  if (!loaded) return Failed(Sprintf("Failed to load %s: %v", kUsersFile, loaded.error()));
  // The store belongs to `loaded`, which must stay alive as long as this reference is used.
  auth::UserStore& users = **loaded;
  if (!add_user.empty()) return AddUser(users, add_user, role, persona, env_role_spec);
  if (!set_persona.empty()) return SetPersona(users, set_persona, persona);
  if (!set_env_roles.empty()) return SetEnvRoles(users, set_env_roles, env_role_spec);
  if (!del_user.empty()) return DeleteUser(users, del_user);
  if (list_users) return ListUsers(users);
  return 0;
}

// Reads comma-separated env=role entries, ignoring spaces around each part. Empty entries are
// skipped, so "prod=viewer,,staging=operator," gives two roles. The first bad entry fails the
// whole spec, so a caller never gets a partial table.
Result<auth::EnvRoles> parseEnvRoleSpec(std::string_view spec) {
  auth::EnvRoles out;
  std::string_view trimmed = TrimSpace(spec);
  if (trimmed.empty()) return out;
  for (const auto& raw : Split(trimmed, ",")) {
    std::string_view piece = TrimSpace(raw);
    if (piece.empty()) continue;
    std::string_view env, role;
    if (!Cut(piece, "=", &env, &role) || TrimSpace(env).empty() || TrimSpace(role).empty()) {
      return Fail(Errorf("bad -envroles entry %q: want env=role, e.g. prod=viewer", piece));
    }
    std::string id(TrimSpace(env));
    auto parsed = auth::ParseRole(TrimSpace(role));
    if (!parsed) return Fail(Errorf("-envroles %q: %w", id, parsed.error()));
    // A repeated id is an error rather than a silent last-one-wins: "prod=viewer,prod=operator" is
    // refused.
    if (out.contains(id)) return Fail(Errorf("-envroles names environment %q twice", id));
    out[id] = *parsed;
  }
  return out;
}

std::string describeEnvRoles(const auth::EnvRoles& roles) {
  std::string out;
  for (const auto& [id, role] : roles) {
    // The comma goes in front of each entry but the first, so the text has none at its end and
    // parseEnvRoleSpec can read it back.
    if (!out.empty()) out += ",";
    out += id + "=" + auth::String(role);
  }
  return out;
}

auth::UserLookup userLookup(std::shared_ptr<auth::UserStore> users) {
  return auth::LiveUserLookup(std::move(users));
}

std::optional<std::pair<std::string, Error>> loadAccountStores() {
  AccountStores& s = stores();
  auto users = auth::LoadUserStore(kUsersFile);
  if (!users) return std::pair{std::string(kUsersFile), users.error()};
  // Stored in the record before the administrator is applied, because both callbacks below reach
  // the users through it.
  s.users = *users;
  applyAdminFromEnv(
      AdminAccounts{[&](const std::string& user, const std::string& password) {
                      auto u = s.users->Get(user);
                      // True only if the account exists, is an administrator and already has this
                      // password.
                      return u && auth::ParseRole(u->Role) == auth::Role::kAdmin &&
                             s.users->VerifyPassword(user, password);
                    },
                    [&](const std::string& user, const std::string& password) -> Result<bool> {
                      // Looked up before Set, which creates a missing account and would make the
                      // answer true in both cases.
                      bool existed = s.users->Get(user).has_value();
                      if (auto r = s.users->Set(user, password, auth::Role::kAdmin); !r)
                        return Fail(r.error());
                      return existed;
                    }});
  auto tokens = auth::LoadTokenStore(kTokensFile);
  // On this and the next failure, the stores loaded so far stay in the record.
  if (!tokens) return std::pair{std::string(kTokensFile), tokens.error()};
  s.tokens = *tokens;
  auto devices = auth::LoadDeviceStore(kDevicesFile);
  if (!devices) return std::pair{std::string(kDevicesFile), devices.error()};
  s.devices = *devices;
  return std::nullopt;
}

size_t accountUserCount() { return stores().users ? stores().users->Count() : 0; }

void flushAccountStores() {
  // Nothing is owed before the tokens are loaded, so an early call, for instance after a failed
  // start, does nothing.
  if (!stores().tokens) return;
  if (auto r = stores().tokens->Flush(); !r) {
    log::Printf("WARNING: could not write the tokens' last use to %s: %v", kTokensFile, r.error());
  }
}

Result<size_t> restoreAccountSessions() {
  AccountStores& s = stores();
  auto [idle, max] = sessionTTLFromEnv();
  // Put into the record before the file is read, so that a failed restore still leaves a store for
  // new sessions.
  s.sessions = std::make_shared<auth::SessionStore>(idle, max);
  auth::UserLookup lookup = s.users ? userLookup(s.users) : nullptr;
  if (auto r = s.sessions->LoadSessions(kSessionsFile, lookup); !r) return Fail(r.error());
  return s.sessions->RestoredCount();
}

// Copies the pointers as they are now: a store that is loaded or replaced after this call does not
// reach the installed record.
void installAccountSecurity(const std::string& addr, bool loopback, bool auth_on, bool tls,
                            const std::vector<std::string>& trusted_origins,
                            std::map<std::string, api::core::FsStoreSource> fs_stores) {
  AccountStores& s = stores();
  auto sec = std::make_shared<api::core::Security>();
  sec->Users = s.users;
  sec->Sessions = s.sessions;
  sec->Tokens = s.tokens;
  sec->Devices = s.devices;
  sec->Enabled = auth_on;
  sec->SecureCookies = tls;
  sec->ExtraOrigins = trusted_origins;
  sec->Hosts = api::core::HostGuardFor(addr, loopback, trusted_origins);
  sec->FsStores = std::move(fs_stores);
  api::core::InitSecurity(sec);
}

}  // namespace vl::main
