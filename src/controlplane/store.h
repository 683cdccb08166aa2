// The control plane's access to its PostgreSQL database: workspaces (tenants), accounts, e-mail
// verification, password sign-in and sign-in sessions.
//
// The store has no lock of its own: races are settled by the database (unique indexes,
// single-statement conditional updates). Tokens are stored only as SHA-256 digests. Expiry
// instants written here come from the store's clock; comparisons with "now" inside queries use
// the database's clock. Safe for use from many threads.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/credential.h"
#include "auth/webauthn.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "controlplane/cipher.h"
#include "pg/pg.h"

namespace vl::controlplane {

// The control plane's fixed error values; callers compare with Is().
const Error& ErrNotFound();          // "not found"
const Error& ErrNoSuchUser();        // "no such user"
const Error& ErrPasswordMismatch();  // "password mismatch"
const Error& ErrEmailTaken();        // "email already registered"
const Error& ErrEmailNotVerified();  // "email not verified"
const Error& ErrTenantSuspended();   // "tenant suspended"
const Error& ErrTokenUsed();         // "token expired or already used"
const Error& ErrInvalidEmail();      // "invalid email address"
const Error& ErrTOTPEnabled();       // "two-factor authentication is already enabled"
const Error& ErrNoSecondFactor();    // "no confirmed second factor"
const Error& ErrInvalidCode();       // "invalid code"
const Error& ErrNoMembership();      // "no membership in that workspace"
const Error& ErrTokenNotFound();     // "token not found"
const Error& ErrSameEmail();         // "that is already your email address"

struct Tenant {
  std::string ID, Slug, Name, Status, DataPath;
};

struct User {
  std::string ID, TenantID, Email, Username, Role;
  bool Verified = false;
  Time CreatedAt{};
  std::string password_hash;  // filled only by the sign-in lookups
};

// One account's standing in one workspace.
struct Membership {
  std::string Role, Persona;
  std::map<std::string, std::string> EnvRoles;
  std::string Status;
  bool Active() const { return Status == "active"; }
};

// A row of a workspace's member list.
struct Member {
  std::string Email, Role, Persona;
  std::map<std::string, std::string> EnvRoles;
  std::string Status;
  bool TwoFactor = false;
};

// A workspace API token; the secret itself is never stored.
struct APIToken {
  std::string ID;  // hex SHA-256 of the secret
  std::string TenantID, Name, Role;
  std::vector<std::string> Envs;
  Time CreatedAt{};
  std::optional<Time> LastUsed, ExpiresAt;
};

// One workspace user as the settings pages see it.
struct Profile {
  std::string UserID, Email, PendingEmail, Username, DisplayName;
  std::vector<std::string> Interests;
  std::string Role;
  bool HasAvatar = false;
  // The display name, else the part of the address before "@".
  std::string Name() const;
};

struct Session {
  std::string Token;  // only when created or promoted
  std::string UserID, TenantID, State;
  Time ExpiresAt{};
  bool Active() const { return State == "active"; }
};

// One settings clone request as the store reads it back.
struct CloneRequest {
  std::string ID, RequesterEmail, TargetEmail, Status, Note;
  std::vector<std::string> GrantedDocs;
  Time CreatedAt{}, ExpiresAt{};
  std::optional<Time> DecidedAt, AppliedAt;
};
// The clone requests' error values.
const Error& ErrOwnAccount();           // "that is your own account"
const Error& ErrClonePending();         // "a request to that address is already pending"
const Error& ErrCloneNotFound();        // "clone request not found"
const Error& ErrCloneDecided();         // "this request has already been decided"
const Error& ErrCloneExpired();         // "this request has expired"
const Error& ErrCloneNothingToApply();  // "this request has no approved settings to apply"

// One passkey of a workspace account as read back, its record opened.
struct StoredCredential {
  std::string ID;  // the credential id, unpadded base64url
  std::string Label, Kind;
  Time CreatedAt{};
  std::optional<Time> LastUsedAt;
  auth::Credential Credential;
};
// The passkey view of a workspace account: its handle and its passkeys, oldest first.
struct WebAuthnUser {
  controlplane::User User;
  std::string handle;
  std::vector<StoredCredential> credentials;
  const std::string& WebAuthnID() const { return handle; }
  const std::string& WebAuthnName() const { return User.Email; }
  const std::string& WebAuthnDisplayName() const { return User.Email; }
  std::vector<auth::Credential> WebAuthnCredentials() const;
  // The account as a ceremony of the relying party takes it.
  auth::webauthn::User Ceremony() const;
};
const Error& ErrNoCredential();      // "no credential"
const Error& ErrDeviceRegistered();  // "that device is already registered"

// Whether an address may be stored and mailed to: after trimming it holds "@" and none of the
// characters that could reach another recipient or another header (control characters, blanks,
// "<", ">", ",").
bool ValidEmail(std::string_view email);

class Store {
 public:
  // Parses the connection string, makes the pool and checks the database answers.
  static Result<std::unique_ptr<Store>> Open(const Context& ctx, const std::string& dsn,
                                             std::shared_ptr<Cipher> cipher);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  pg::Pool& Pool() { return *pool_; }
  const Cipher& cipher() const { return *cipher_; }
  void Close();
  // Replaces the clock used for expiry instants (tests); must outlive the store.
  void SetClock(const Clock* clock) { now_ = clock; }
  Time Now() const { return now_->Now(); }

  Result<std::vector<Tenant>> ActiveTenants(const Context& ctx);
  struct SignUpResult {
    Tenant tenant;
    User user;
    std::string token;  // the verification link's token
  };
  Result<SignUpResult> SignUp(const Context& ctx, const std::string& name, const std::string& email,
                              const std::string& password);
  Result<std::pair<Tenant, User>> VerifyEmail(const Context& ctx, const std::string& token);
  Result<User> Authenticate(const Context& ctx, const std::string& login,
                            const std::string& password);
  Result<User> UserByID(const Context& ctx, const std::string& id);
  Result<Tenant> TenantByID(const Context& ctx, const std::string& id);

  Result<Session> CreateSession(const Context& ctx, const std::string& state, const User& user);
  Result<Session> LookupSession(const Context& ctx, const std::string& token);
  Result<Session> PromoteSession(const Context& ctx, const std::string& token);
  Result<void> DeleteSession(const Context& ctx, const std::string& token);
  Result<void> DeleteUserSessions(const Context& ctx, const std::string& user_id);
  Result<int64_t> PurgeExpiredSessions(const Context& ctx);

  // Inside the caller's transaction: adds the membership, or re-admits a member whose row is
  // not active; an active membership is left as it is.
  Result<void> addMembership(const Context& ctx, pg::Conn& tx, const std::string& user_id,
                             const std::string& tenant_id,
                             const std::map<std::string, std::string>& env_roles,
                             const std::string& role, const std::string& persona,
                             const std::string& invited_by);

  // Per-workspace documents: see tenant_config.h.
  Result<void> Provision(const Context& ctx, const std::string& tenant_id,
                         const std::map<std::string, std::string>& docs);

  // Settings clone requests: one workspace asks the owner of another address for settings
  // documents, which the owner approves (sealed into the request) or denies, and which the
  // requesting workspace applies once. See clone.cpp.
  Result<CloneRequest> CreateCloneRequest(const Context& ctx, const std::string& tenant_id,
                                          const std::string& requester_email,
                                          const std::string& target_email, const std::string& note);
  Result<std::vector<CloneRequest>> IncomingCloneRequests(const Context& ctx,
                                                          const std::string& email);
  Result<std::vector<CloneRequest>> OutgoingCloneRequests(const Context& ctx,
                                                          const std::string& tenant_id);
  Result<void> ApproveCloneRequest(const Context& ctx, const std::string& id,
                                   const std::string& approver_email,
                                   const std::string& approver_tenant_id,
                                   const std::map<std::string, std::string>& docs);
  Result<void> DenyCloneRequest(const Context& ctx, const std::string& id,
                                const std::string& approver_email);
  // Opens the grant before it is spent: a payload that no longer opens leaves the request
  // approved, so nothing that was granted is lost.
  Result<std::map<std::string, std::string>> ConsumeCloneGrant(const Context& ctx,
                                                               const std::string& id,
                                                               const std::string& tenant_id);

  // Passkeys of workspace accounts: see webauthn_store.cpp. Records are sealed under the master
  // key; a record that no longer opens fails its owner's list and ceremonies.
  Result<WebAuthnUser> GetWebAuthnUser(const Context& ctx, const std::string& user_id);
  Result<std::string> ensureWebAuthnHandle(const Context& ctx, const std::string& user_id);
  Result<std::pair<WebAuthnUser, Tenant>> WebAuthnUserByHandle(const Context& ctx,
                                                               std::string_view handle);
  Result<void> AddWebAuthnCredential(const Context& ctx, const std::string& user_id,
                                     const std::string& label, const std::string& kind,
                                     const auth::Credential* record);
  Result<std::vector<StoredCredential>> WebAuthnCredentials(const Context& ctx,
                                                            const std::string& user_id);
  Result<void> TouchWebAuthnCredential(const Context& ctx, const std::string& user_id,
                                       const auth::Credential* record);
  Result<void> DeleteWebAuthnCredential(const Context& ctx, const std::string& user_id,
                                        const std::string& passkey_id);
  Result<bool> AnyWebAuthnCredentials(const Context& ctx);
  Result<std::string> sealCredential(const auth::Credential& record) const;
  Result<auth::Credential> openCredential(std::string_view sealed) const;
  // Second factor (authenticator app and recovery codes).
  Result<bool> HasTOTP(const Context& ctx, const std::string& user_id);
  // (secret, provisioning URI)
  Result<std::pair<std::string, std::string>> EnrollTOTP(const Context& ctx,
                                                         const std::string& issuer,
                                                         const User& user);
  Result<std::pair<std::string, std::string>> EnsureTOTPEnrolment(const Context& ctx,
                                                                  const std::string& issuer,
                                                                  const User& user);
  Result<std::vector<std::string>> ConfirmTOTP(const Context& ctx, const std::string& user_id,
                                               const std::string& code);
  Result<void> VerifyTOTP(const Context& ctx, const std::string& user_id, const std::string& code);
  Result<int64_t> checkCode(const Context& ctx, const std::string& user_id, const std::string& code,
                            bool require_confirmed);
  Result<void> ConsumeRecoveryCode(const Context& ctx, const std::string& user_id,
                                   const std::string& code);
  Result<int64_t> RemainingRecoveryCodes(const Context& ctx, const std::string& user_id);
  Result<void> DisableTOTP(const Context& ctx, const std::string& user_id);

  // Memberships.
  Result<Membership> MembershipFor(const Context& ctx, const std::string& user_id,
                                   const std::string& tenant_id);
  Result<std::vector<Member>> Members(const Context& ctx, const std::string& tenant_id);

  // Workspace API tokens. A lifetime of zero or less never expires.
  Result<std::pair<std::string, APIToken>> CreateToken(
      const Context& ctx, const std::string& tenant_id, const std::string& name,
      const std::string& role, const std::vector<std::string>& envs, Duration lifetime);
  Result<APIToken> VerifyToken(const Context& ctx, const std::string& secret);
  Result<std::vector<APIToken>> ListTokens(const Context& ctx, const std::string& tenant_id);
  Result<void> RevokeToken(const Context& ctx, const std::string& tenant_id, const std::string& id);

  // Profiles. The display name is cut to 80 bytes and interests are cleaned, both at whole
  // characters.
  Result<Profile> UserProfile(const Context& ctx, const std::string& user_id);
  Result<void> UpdateUserProfile(const Context& ctx, const std::string& user_id,
                                 const std::string& display_name,
                                 const std::vector<std::string>& interests);
  Result<void> SetUsername(const Context& ctx, const std::string& user_id,
                           const std::string& username);
  Result<void> SetAvatar(const Context& ctx, const std::string& user_id,
                         const std::string& content_type, const std::string& bytes);
  // (content type, bytes) or "not found".
  Result<std::pair<std::string, std::string>> Avatar(const Context& ctx,
                                                     const std::string& user_id);

  // Changing the sign-in address through a mailed link.
  Result<void> VerifyPassword(const Context& ctx, const std::string& user_id,
                              const std::string& password);
  Result<std::string> RequestEmailChange(const Context& ctx, const std::string& user_id,
                                         const std::string& email);
  Result<User> ConfirmEmailChange(const Context& ctx, const std::string& token);
  Result<void> CancelEmailChange(const Context& ctx, const std::string& user_id);

  Result<User> userByLogin(const Context& ctx, const std::string& login);
  // The account of an address, compared without regard to case.
  Result<User> userByEmail(const Context& ctx, const std::string& email);

 private:
  Store() = default;
  Result<User> scanUser(const Context& ctx, const std::string& where, const std::string& arg);

  std::unique_ptr<pg::Pool> pool_;
  std::shared_ptr<Cipher> cipher_;
  const Clock* now_ = &SystemClock();
};

// The slug of a workspace name, unique among tenants (checked inside the transaction).
Result<std::string> uniqueSlug(const Context& ctx, pg::Conn& tx, const std::string& name);
// The base of a slug before any suffix.
std::string slugBase(const std::string& name);

}  // namespace vl::controlplane
