// The panel's own accounts in single-host mode: config/users.json, read at start and rewritten
// whole after every change.
//
// UserStore is safe from any thread. Lookups take a shared lock, changes an exclusive one held
// while the file is written, so the file always matches one state of the table. bcrypt runs
// outside the lock. Before a change is written (and before a lookup is answered) the store
// checks whether the file was replaced by another process, such as `velmora -adduser` run
// beside a running panel, and reads it again first, so that neither side undoes the other.
// A change whose file write fails is taken back in memory and its error returned.
#pragma once

#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auth/account_file.h"
#include "auth/credential.h"
#include "auth/role.h"
#include "auth/session.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/timefmt.h"

namespace vl::auth {

// A provider account that leads into a panel account.
struct LinkedIdentity {
  std::string Provider;
  std::string Subject;
  std::string Email;
  Time LinkedAt{};
  bool operator==(const LinkedIdentity&) const = default;
};
json::Value JsonEncode(const LinkedIdentity& id);
Result<void> JsonDecode(const json::Value& v, LinkedIdentity& id);

// A registered passkey; the credential record is kept as the passkey code wrote it.
struct Passkey {
  std::string Label;
  Time AddedAt{};
  Time LastUsed{};
  json::Raw Credential;
  bool operator==(const Passkey&) const = default;
};
json::Value JsonEncode(const Passkey& p);
// The credential id of the passkey in unpadded base64url ("" when the record does not decode).
std::string PasskeyID(const Passkey& p);
// The decoded credential record.
Result<Credential> PasskeyCredential(const Passkey& p);
Result<void> JsonDecode(const json::Value& v, Passkey& p);

// One account of users.json.
struct User {
  std::string Username;
  std::string PasswordHash;  // bcrypt; empty for an account made from an external sign-in
  std::string Role;          // role name as stored
  std::string Persona;       // empty: every feature
  EnvRoleNames EnvRoles;
  std::string Email;
  std::string DisplayName;
  std::vector<std::string> Interests;
  std::string WebAuthnID;
  std::vector<Passkey> Passkeys;
  std::vector<LinkedIdentity> Identities;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("username", &User::Username), Field("passwordHash", &User::PasswordHash),
        Field("role", &User::Role), Field("persona", &User::Persona, kOmitEmpty),
        Field("envRoles", &User::EnvRoles, kOmitEmpty), Field("email", &User::Email, kOmitEmpty),
        Field("displayName", &User::DisplayName, kOmitEmpty),
        Field("interests", &User::Interests, kOmitEmpty),
        Field("webauthnId", &User::WebAuthnID, kOmitEmpty),
        Field("passkeys", &User::Passkeys, kOmitEmpty),
        Field("identities", &User::Identities, kOmitEmpty));
  }
};

// The passkey view of an account, handed to the relying party.
struct WebAuthnUser {
  User user;
  std::string handle;  // the decoded webauthnId

  const std::string& Name() const { return user.Username; }
  Result<auth::Role> Role() const { return ParseRole(user.Role); }
  Result<auth::Persona> Persona() const { return ParsePersona(user.Persona); }
  const std::string& WebAuthnID() const { return handle; }
  const std::string& WebAuthnName() const { return user.Username; }
  std::string WebAuthnDisplayName() const;
  // Records that do not decode are left out.
  std::vector<Credential> WebAuthnCredentials() const;
};

// The one error that linking code recognises by identity.
const Error& ErrIdentityLinkedElsewhere();  // "that sign-in is already linked to another account"

class UserStore {
 public:
  // Reads the file; a missing file gives an empty store.
  static Result<std::shared_ptr<UserStore>> Load(const std::string& path);

  UserStore(const UserStore&) = delete;
  UserStore& operator=(const UserStore&) = delete;

  const std::string& path() const { return path_; }
  size_t Count() const;

  // Exact match of the user name, case included.
  std::optional<User> Get(std::string_view username) const;

  // A number that every change this store writes, and every version of the file written by
  // another process that it reads, moves on. The file's stamp is looked at here at most once a
  // second, so an outside edit shows within a second. Data cached under one number is current
  // while the number stays the same.
  uint64_t Generation() const;
  // The role data of an account (no other field, no file look); nullopt when it is gone or its
  // role data no longer parses. Read Generation first, then this, to cache the answer.
  std::optional<UserData> Access(std::string_view username) const;
  bool VerifyPassword(std::string_view username, std::string_view password) const;

  struct SignIn {
    std::string username;
    Role role = Role::kNone;
    Persona persona;
  };
  // Password sign-in by user name (exact, then without case) or e-mail (with '@'). Costs one
  // bcrypt comparison whether or not the account exists; never says what failed.
  std::optional<SignIn> Authenticate(std::string_view login, std::string_view password) const;

  struct Row {
    std::string username, role, persona;
  };
  // Sorted by user name in byte order; role and persona as stored.
  std::vector<Row> List() const;

  // Creates the account (the trimmed name must pass ValidateUsername) or replaces an existing
  // account's password and role, keeping everything else.
  Result<void> Set(std::string_view username, std::string_view password, Role role);
  Result<void> SetPersona(std::string_view username, const Persona& persona);
  // An empty table removes the account's per-environment roles.
  Result<void> SetEnvRoles(std::string_view username, const EnvRoles& roles);
  Result<void> SetProfile(std::string_view username, std::string_view email,
                          std::string_view display_name, const std::vector<std::string>& interests);
  Result<void> Delete(std::string_view username);

  // Passkeys. Changes hold the exclusive lock across the file write.
  // The account's passkey view; its first call gives the account a random user handle.
  Result<WebAuthnUser> GetWebAuthnUser(std::string_view username);
  // The account whose user handle this is, when it has at least one passkey.
  Result<WebAuthnUser> UserByWebAuthnHandle(std::string_view handle) const;
  // `label` is trimmed, "Passkey" when empty, cut to 60 bytes at a character boundary.
  Result<void> AddPasskey(std::string_view username, std::string_view label,
                          const Credential* credential);
  // Replaces the stored record of the same credential id and stamps its use.
  Result<void> TouchPasskey(std::string_view username, const Credential* credential);
  // `id` is the credential id in unpadded base64url.
  Result<void> DeletePasskey(std::string_view username, std::string_view id);
  std::vector<Passkey> Passkeys(std::string_view username) const;
  bool AnyPasskeys() const;

  // Linked external identities.
  std::optional<User> FindByIdentity(std::string_view provider, std::string_view subject) const;
  // Found only when exactly one account has the e-mail (trimmed, without case).
  std::optional<User> FindByEmail(std::string_view email) const;
  // A zero time means now.
  Result<void> LinkIdentity(std::string_view username, std::string_view provider,
                            std::string_view subject, std::string_view email, Time at);
  Result<void> UnlinkIdentity(std::string_view username, std::string_view provider,
                              std::string_view subject);
  // A new account without password, already linked, named after the e-mail or display name.
  Result<User> CreateExternal(std::string_view email, std::string_view display_name, Role role,
                              const Persona& persona, std::string_view provider,
                              std::string_view subject, std::string_view identity_email, Time at);

 private:
  using Table = std::map<std::string, User, std::less<>>;
  explicit UserStore(std::string path) : path_(std::move(path)) {}

  // Reads the file into `out`.
  static Result<Table> ReadTable(const std::string& path);
  // Reads the file again when another process replaced it. Shared lookups call it before
  // taking their lock; a file that no longer parses leaves memory as it was.
  void RefreshForRead() const;
  // With the exclusive lock held: re-reads a replaced file (its parse error is returned).
  Result<void> RefreshLocked() const;
  // Runs `change` on the table under the exclusive lock and writes the file when it reports a
  // change; a failed write restores the table.
  Result<void> Mutate(const std::function<Result<bool>(Table&)>& change);
  Result<void> SaveLocked() const;

  std::string path_;
  mutable std::shared_mutex mu_;
  mutable Table users_;
  mutable FileStamp stamp_;
  mutable std::atomic<uint64_t> generation_{1};
  // When Generation last looked at the file's stamp (steady clock, nanoseconds).
  mutable std::atomic<int64_t> stamp_looked_ns_{std::numeric_limits<int64_t>::min() / 2};
};

// Loads the store at `path`.
inline Result<std::shared_ptr<UserStore>> LoadUserStore(const std::string& path) {
  return UserStore::Load(path);
}

// Name rules shared with workspace accounts.
std::string NormaliseUsername(std::string_view name);
bool IsEmailIdentifier(std::string_view login);
Result<void> ValidateUsername(std::string_view name);
// Trimmed, non-empty, at most 40 bytes each, no duplicates without regard to case, at most 20.
std::vector<std::string> CleanInterests(const std::vector<std::string>& interests);

// The session store's view of accounts: the current role, persona and per-environment roles
// of a user as the store holds them (after the stamp look of Generation); none for a missing or
// unreadable account.
UserLookup LiveUserLookup(std::shared_ptr<UserStore> users);
// The store's Generation, for a session store to cache LiveUserLookup's answers under.
UserGeneration LiveUserGeneration(std::shared_ptr<UserStore> users);

}  // namespace vl::auth
