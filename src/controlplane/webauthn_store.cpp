// Passkeys of workspace accounts in the control-plane database.
//
// A user's handle is given once by a single conditional update, so concurrent first uses agree
// on it. Credential records are kept as their JSON form sealed under the master key.
#include "base/format.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/strings.h"
#include "controlplane/store.h"

namespace vl::controlplane {
namespace {

// The limit is in bytes, not characters. CutAtCharacter may therefore stop short of it: "a"
// followed by forty two-byte letters is 81 bytes and is kept as 59, because byte 60 would be the
// first half of a letter.
constexpr size_t kLabelMax = 60;

}  // namespace

// Adding and touching return this for a null record, before anything is sealed or queried.
const Error& ErrNoCredential() {
  static const Error e = Error::Sentinel("no credential");
  return e;
}
const Error& ErrDeviceRegistered() {
  static const Error e = Error::Sentinel("that device is already registered");
  return e;
}

// Strips the stored metadata (label, kind, times) and copies out the bare records, in the order of
// `credentials`.
std::vector<auth::Credential> WebAuthnUser::WebAuthnCredentials() const {
  std::vector<auth::Credential> out;
  for (const auto& c : credentials) out.push_back(c.Credential);
  return out;
}

// The email serves as both the account name and the display name, while the random handle is what
// identifies the user in the ceremony.
auth::webauthn::User WebAuthnUser::Ceremony() const {
  return auth::webauthn::User{handle, User.Email, User.Email, WebAuthnCredentials()};
}

Result<std::string> Store::sealCredential(const auth::Credential& record) const {
  return cipher_->Seal(json::Write(auth::JsonEncode(record)));
}

// Undoes sealCredential step by step: decrypt, parse, decode. Only a decryption failure gets the
// added prefix; parse and decode errors are passed on as they are.
Result<auth::Credential> Store::openCredential(std::string_view sealed) const {
  auto plain = cipher_->Open(sealed);
  if (!plain) return Fail(Errorf("credential record could not be decrypted: %w", plain.error()));
  auto v = json::Parse(*plain);
  if (!v) return Fail(v.error());
  auth::Credential c;
  if (auto d = auth::JsonDecode(*v, c); !d) return Fail(d.error());
  return c;
}

// The update takes the row lock, so a second caller waits and then sees the first one's value. If
// two calls draw A and B and A is committed first, the second computes coalesce(A, B) and returns
// A. RETURNING yields the stored value, which need not be the one drawn here.
Result<std::string> Store::ensureWebAuthnHandle(const Context& ctx, const std::string& user_id) {
  const std::string fresh = RandomBytes(32);
  // A short draw must stop here: once stored, coalesce would keep it as the user's handle on every
  // later call.
  if (fresh.size() != 32) return Fail("could not draw a passkey handle");
  auto rows = pool_->Query(ctx,
                           "UPDATE users SET webauthn_handle = coalesce(webauthn_handle, $2) "
                           "WHERE id::text = $1 RETURNING webauthn_handle",
                           {user_id, pg::Param::Bytes(fresh)});
  if (!rows) return Fail(rows.error());
  // The id is compared as text, so a malformed id also ends here as an unknown user instead of as
  // a failed uuid cast.
  if (rows->empty()) return Fail(ErrNoSuchUser());
  return (*rows)[0].Bytes(0);
}

// Despite its name this may write: the first call for a user stores a handle. The account is
// looked up first, so an unknown id fails before that update, and one unreadable credential record
// fails the whole call.
Result<WebAuthnUser> Store::GetWebAuthnUser(const Context& ctx, const std::string& user_id) {
  auto user = UserByID(ctx, user_id);
  if (!user) return Fail(user.error());
  auto handle = ensureWebAuthnHandle(ctx, user_id);
  if (!handle) return Fail(handle.error());
  auto creds = WebAuthnCredentials(ctx, user_id);
  if (!creds) return Fail(creds.error());
  return WebAuthnUser{std::move(*user), std::move(*handle), std::move(*creds)};
}

// Resolves the handle to a user id, then loads the account through GetWebAuthnUser and its tenant.
Result<std::pair<WebAuthnUser, Tenant>> Store::WebAuthnUserByHandle(const Context& ctx,
                                                                    std::string_view handle) {
  auto rows = pool_->Query(ctx, "SELECT id::text FROM users WHERE webauthn_handle = $1",
                           {pg::Param::Bytes(handle)});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(ErrNotFound());
  auto user = GetWebAuthnUser(ctx, (*rows)[0].Text(0));
  if (!user) return Fail(user.error());
  // A user who has a handle but no passkey gets the same answer as an unknown handle.
  if (user->credentials.empty()) return Fail(ErrNotFound());
  auto tenant = TenantByID(ctx, user->User.TenantID);
  if (!tenant) return Fail(tenant.error());
  // Suspension is reported only once the handle has led to an account with at least one passkey.
  if (tenant->Status == "suspended") return Fail(ErrTenantSuspended());
  return std::make_pair(std::move(*user), std::move(*tenant));
}

// The credential id is stored in its own column beside the sealed record, because the update and
// delete queries must match on it and cannot look inside the sealed bytes.
Result<void> Store::AddWebAuthnCredential(const Context& ctx, const std::string& user_id,
                                          const std::string& label, const std::string& kind,
                                          const auth::Credential* record) {
  if (!record) return Fail(ErrNoCredential());
  std::string name(TrimSpace(label));
  if (name.empty()) name = "Passkey";
  name = CutAtCharacter(name, kLabelMax);
  // Any kind other than these two is stored as NULL and read back as an empty string, so "phone"
  // is accepted but not kept.
  pg::Param kind_param =
      kind == "device" || kind == "security-key" ? pg::Param(kind) : pg::Param::Null();
  auto sealed = sealCredential(*record);
  if (!sealed) return Fail(sealed.error());
  auto ins = pool_->Query(
      ctx,
      "INSERT INTO webauthn_credentials (credential_id, user_id, label, kind, "
      "credential) VALUES ($1, $2::uuid, $3, $4, $5)",
      {pg::Param::Bytes(record->ID), user_id, name, kind_param, pg::Param::Bytes(*sealed)});
  if (!ins) {
    // Either sign of a unique violation, the message text or the error's classification, is turned
    // into the error meant for the user; other failures pass through.
    if (ins.error().message().find("duplicate key") != std::string::npos ||
        pg::IsUniqueViolation(ins.error())) {
      return Fail(ErrDeviceRegistered());
    }
    return Fail(ins.error());
  }
  return {};
}

// Ties on created_at are broken by credential_id, which keeps the order the same from call to
// call.
Result<std::vector<StoredCredential>> Store::WebAuthnCredentials(const Context& ctx,
                                                                 const std::string& user_id) {
  auto rows =
      pool_->Query(ctx,
                   "SELECT credential_id, label, coalesce(kind, ''), credential, " +
                       pg::EpochMicros("created_at") + ", " + pg::EpochMicros("last_used_at") +
                       " FROM webauthn_credentials WHERE user_id::text = $1 ORDER BY "
                       "created_at, credential_id",
                   {user_id});
  if (!rows) return Fail(rows.error());
  std::vector<StoredCredential> out;
  for (const auto& r : rows->rows) {
    auto rec = openCredential(r.Bytes(3));
    // One record that cannot be opened fails the whole list; it is not skipped.
    if (!rec) return Fail(rec.error());
    StoredCredential c;
    // This text form is the id that DeleteWebAuthnCredential decodes again.
    c.ID = Base64URLEncode(r.Bytes(0));
    c.Label = r.Text(1);
    c.Kind = r.Text(2);
    c.CreatedAt = pg::FromEpochMicros(r.Int(4));
    // Stays unset until the first TouchWebAuthnCredential, since the insert does not fill
    // last_used_at.
    if (!r.IsNull(5)) c.LastUsedAt = pg::FromEpochMicros(r.Int(5));
    c.Credential = std::move(*rec);
    out.push_back(std::move(c));
  }
  return out;
}

// Replaces the whole sealed record, so the caller must pass it complete and not just the changed
// counter or flags. The user id is part of the match: another user's credential updates no row and
// gives ErrNotFound.
Result<void> Store::TouchWebAuthnCredential(const Context& ctx, const std::string& user_id,
                                            const auth::Credential* record) {
  if (!record) return Fail(ErrNoCredential());
  auto sealed = sealCredential(*record);
  if (!sealed) return Fail(sealed.error());
  auto up = pool_->Query(ctx,
                         "UPDATE webauthn_credentials SET credential = $3, last_used_at = now() "
                         "WHERE credential_id = $1 AND user_id::text = $2",
                         {pg::Param::Bytes(record->ID), user_id, pg::Param::Bytes(*sealed)});
  if (!up) return Fail(up.error());
  if (up->affected == 0) return Fail(ErrNotFound());
  return {};
}

Result<void> Store::DeleteWebAuthnCredential(const Context& ctx, const std::string& user_id,
                                             const std::string& passkey_id) {
  auto raw = Base64URLDecode(passkey_id);
  // An id that does not decode, or decodes to nothing, can match no passkey and is answered
  // without a query.
  if (!raw || raw->empty()) return Fail(ErrNotFound());
  auto del = pool_->Query(
      ctx, "DELETE FROM webauthn_credentials WHERE credential_id = $1 AND user_id::text = $2",
      {pg::Param::Bytes(*raw), user_id});
  if (!del) return Fail(del.error());
  if (del->affected == 0) return Fail(ErrNotFound());
  return {};
}

// Looks across all users. EXISTS stops at the first row found, so the cost does not grow with the
// table.
Result<bool> Store::AnyWebAuthnCredentials(const Context& ctx) {
  auto rows = pool_->Query(ctx, "SELECT EXISTS (SELECT 1 FROM webauthn_credentials)");
  if (!rows) return Fail(rows.error());
  return !rows->empty() && (*rows)[0].Bool(0);
}

}  // namespace vl::controlplane
