// Store operations of signed-in accounts: the second factor, memberships, workspace API tokens
// and the change of the sign-in address.
#include "auth/password.h"
#include "auth/user_store.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/totp.h"
#include "controlplane/store.h"

namespace vl::controlplane {
namespace {

using namespace std::chrono_literals;

// How long a mailed address-change link stays usable: RequestEmailChange adds it to the store's
// clock, so a link requested at 10:00 carries an expiry of 12:00.
constexpr auto kEmailChangeLife = 2h;

// Times reach SQL as text in this form, so each statement that takes one casts the parameter with
// ::timestamptz.
std::string Stamp(Time t) { return FormatRFC3339NanoUTC(t); }
// The raw digest bytes, not hex, are what the hash columns hold. Writing and looking up must both
// go through the same hashing, or a valid token finds no row.
pg::Param Digest(const std::string& token) { return pg::Param::Bytes(Sha256(token)); }

// Reads a JSON object column leniently: text that doesn't parse or isn't an object gives an empty
// map, and entries whose value isn't a string are dropped. For example {"prod":"admin","n":1}
// becomes just prod -> admin.
std::map<std::string, std::string> StringMap(const std::string& text) {
  std::map<std::string, std::string> out;
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return out;
  for (const auto& [k, val] : v->get_object()) {
    if (val.is_string()) out[std::string(k)] = std::string(val.get_string());
  }
  return out;
}

// The array counterpart of StringMap, used on the output of array_to_json. Bad text gives an empty
// list, and a null or other non-string element is skipped rather than failing the read.
std::vector<std::string> StringList(const std::string& text) {
  std::vector<std::string> out;
  auto v = json::Parse(text);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->get_array()) {
    if (e.is_string()) out.emplace_back(e.get_string());
  }
  return out;
}

// A text[] literal; every element quoted so that commas and braces stay inside it.
std::string ArrayLiteral(const std::vector<std::string>& items) {
  // An empty list ends up as "{}", the empty array, while a list holding one empty string becomes
  // {""}, which PostgreSQL keeps as an element.
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    out += "\"";
    for (char c : items[i]) {
      // Quote and backslash are the two characters still special inside a quoted element, so a"b
      // is written as "a\"b". Without the backslash the element would end early and the literal
      // would fail to parse or split differently.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += "\"";
  }
  return out + "}";
}

// The match is exact and case-sensitive, so "Admin" and the empty string are refused. CreateToken
// relies on this to keep other role names out of new api_tokens rows.
bool KnownRole(const std::string& r) {
  return r == "admin" || r == "deployer" || r == "operator" || r == "viewer";
}

}  // namespace

// The error values here are function-local statics, built once on first call, which C++ guarantees
// even when threads race. Every caller gets a reference to the same object, so comparisons with
// Is() refer to one value.
const Error& ErrTOTPEnabled() {
  static const Error e = Error::Sentinel("two-factor authentication is already enabled");
  return e;
}
const Error& ErrNoSecondFactor() {
  static const Error e = Error::Sentinel("no confirmed second factor");
  return e;
}
const Error& ErrInvalidCode() {
  static const Error e = Error::Sentinel("invalid code");
  return e;
}
const Error& ErrNoMembership() {
  static const Error e = Error::Sentinel("no membership in that workspace");
  return e;
}
const Error& ErrTokenNotFound() {
  static const Error e = Error::Sentinel("token not found");
  return e;
}
const Error& ErrSameEmail() {
  static const Error e = Error::Sentinel("that is already your email address");
  return e;
}

// ---- Second factor ---------------------------------------------------------------------------

Result<bool> Store::HasTOTP(const Context& ctx, const std::string& user_id) {
  // An enrolment that was started but not confirmed counts as no second factor. EXISTS returns
  // exactly one row, so row 0 is read without an empty check. Casting the column to text, rather
  // than the argument to uuid, makes a malformed id match nothing instead of raising a cast error.
  auto r = pool_->Query(ctx,
                        "SELECT EXISTS (SELECT 1 FROM totp_credentials WHERE user_id::text = $1 "
                        "AND confirmed_at IS NOT NULL)",
                        {user_id});
  if (!r) return Fail(r.error());
  return (*r)[0].Bool(0);
}

// Starts a new enrolment and returns the plain secret with its provisioning URI. Calling it again
// before confirmation replaces the secret, so an authenticator app set up with the earlier one
// stops matching; EnsureTOTPEnrolment is the call that keeps a pending secret.
Result<std::pair<std::string, std::string>> Store::EnrollTOTP(const Context& ctx,
                                                              const std::string& issuer,
                                                              const User& user) {
  // This check gives the common case an early answer. It can't settle a race, because a
  // confirmation may land between it and the insert; the WHERE clause of the upsert does that.
  auto has = HasTOTP(ctx, user.ID);
  if (!has) return Fail(has.error());
  if (*has) return Fail(ErrTOTPEnabled());
  auto secret = NewTOTPSecret();
  if (!secret) return Fail(secret.error());
  // The database receives only the sealed form. The plain secret is kept in memory because the
  // caller needs it for the return value.
  auto sealed = cipher_->Seal(*secret);
  if (!sealed) return Fail(sealed.error());
  // Only an unconfirmed enrolment is replaced: a confirmation in the meantime wins.
  auto r = pool_->Query(ctx,
                        "INSERT INTO totp_credentials (user_id, secret_enc) VALUES ($1::uuid, $2) "
                        "ON CONFLICT (user_id) DO UPDATE SET secret_enc = EXCLUDED.secret_enc, "
                        "confirmed_at = NULL, last_used_step = NULL "
                        "WHERE totp_credentials.confirmed_at IS NULL",
                        {user.ID, pg::Param::Bytes(*sealed)});
  if (!r) return Fail(r.error());
  // When the conflicting row is already confirmed, the upsert's WHERE skips it and no row is
  // affected. The new secret was not stored, so returning it would give the user one that never
  // verifies.
  if (r->affected == 0) return Fail(ErrTOTPEnabled());
  return std::pair{*secret, OTPAuthURI(issuer, user.Email, *secret)};
}

// Repeatable form of EnrollTOTP: a pending enrolment is opened and returned with the same secret,
// so showing the setup page twice doesn't invalidate what the user has already scanned. A
// confirmed enrolment is refused, so its secret isn't disclosed again.
Result<std::pair<std::string, std::string>> Store::EnsureTOTPEnrolment(const Context& ctx,
                                                                       const std::string& issuer,
                                                                       const User& user) {
  auto r = pool_->Query(ctx,
                        "SELECT secret_enc, confirmed_at IS NOT NULL FROM totp_credentials WHERE "
                        "user_id::text = $1",
                        {user.ID});
  if (!r) return Fail(r.error());
  // No row means enrolment hasn't begun. EnrollTOTP repeats its own checks, so a row that appears
  // in between is still handled by its upsert.
  if (r->empty()) return EnrollTOTP(ctx, issuer, user);
  if ((*r)[0].Bool(1)) return Fail(ErrTOTPEnabled());
  auto secret = cipher_->Open((*r)[0].Bytes(0));
  if (!secret) return Fail(Errorf("decrypting TOTP secret: %w", secret.error()));
  return std::pair{*secret, OTPAuthURI(issuer, user.Email, *secret)};
}

// Shared by VerifyTOTP and ConfirmTOTP: opens the secret, matches the code to a time step and
// records that step as spent. It returns the matched step. A success changes the database, so
// checking the same code a second time fails.
Result<int64_t> Store::checkCode(const Context& ctx, const std::string& user_id,
                                 const std::string& code, bool require_confirmed) {
  auto r = pool_->Query(ctx,
                        "SELECT secret_enc, confirmed_at IS NOT NULL, coalesce(last_used_step, 0) "
                        "FROM totp_credentials WHERE user_id::text = $1",
                        {user_id});
  if (!r) return Fail(r.error());
  if (r->empty()) return Fail(ErrNoSecondFactor());
  const auto& row = (*r)[0];
  // Sign-in passes true, so a half-finished enrolment can't serve as a second factor. ConfirmTOTP
  // passes false because the row it works on is normally still unconfirmed.
  if (require_confirmed && !row.Bool(1)) return Fail(ErrNoSecondFactor());
  auto secret = cipher_->Open(row.Bytes(0));
  if (!secret) return Fail(Errorf("decrypting TOTP secret: %w", secret.error()));
  // The vl:: qualifier is needed: inside the class, the plain name finds Store::VerifyTOTP and
  // hides the free function. A NULL last_used_step arrives here as 0, the value for a factor that
  // has not been used yet.
  auto step = vl::VerifyTOTP(*secret, code, Now(), row.Int(2));
  if (!step) return Fail(ErrInvalidCode());
  // Spends the step with one conditional update. If two requests carry the same code for step 500,
  // both may pass the check above, but the first sets last_used_step to 500 and the second finds
  // 500 < 500 false, affects no row and gets ErrInvalidCode.
  auto u = pool_->Query(ctx,
                        "UPDATE totp_credentials SET last_used_step = $2::bigint WHERE "
                        "user_id::text = $1 AND (last_used_step IS NULL OR last_used_step < "
                        "$2::bigint)",
                        {user_id, *step});
  if (!u) return Fail(u.error());
  if (u->affected == 0) return Fail(ErrInvalidCode());
  return *step;
}

Result<void> Store::VerifyTOTP(const Context& ctx, const std::string& user_id,
                               const std::string& code) {
  // The step number has no use to the caller; what matters is that checkCode has already recorded
  // it.
  auto s = checkCode(ctx, user_id, code, true);
  if (!s) return Fail(s.error());
  return {};
}

// Finishes an enrolment: a correct code proves the app holds the secret, then the factor is marked
// confirmed and a fresh set of recovery codes is issued. The step is spent before the transaction
// starts, so if a later part fails, a retry needs the app's next code.
Result<std::vector<std::string>> Store::ConfirmTOTP(const Context& ctx, const std::string& user_id,
                                                    const std::string& code) {
  auto step = checkCode(ctx, user_id, code, false);
  if (!step) return Fail(step.error());
  auto codes = NewRecoveryCodes();
  if (!codes) return Fail(codes.error());
  // Confirmation and recovery codes are written in one transaction, so an account doesn't end up
  // confirmed with no codes or with only part of a set.
  auto tx = pool_->Transaction(ctx, [&](pg::Conn& c) -> Result<void> {
    auto a =
        c.Query(ctx, "UPDATE totp_credentials SET confirmed_at = now() WHERE user_id = $1::uuid",
                {user_id});
    if (!a) return Fail(a.error());
    // Clears any set left from before, so that only the codes returned by this call can be used.
    auto d = c.Query(ctx, "DELETE FROM recovery_codes WHERE user_id = $1::uuid", {user_id});
    if (!d) return Fail(d.error());
    for (const auto& rc : *codes) {
      // The code is normalized before hashing, exactly as ConsumeRecoveryCode does. If the two
      // sides normalized differently, the digests would differ and no recovery code would be
      // accepted.
      auto i = c.Query(ctx, "INSERT INTO recovery_codes (user_id, code_hash) VALUES ($1::uuid, $2)",
                       {user_id, Digest(NormalizeRecoveryCode(rc))});
      if (!i) return Fail(i.error());
    }
    return {};
  });
  if (!tx) return Fail(tx.error());
  // The plain codes leave the store only here. The table keeps digests, so they can't be shown
  // again later.
  return *codes;
}

Result<void> Store::ConsumeRecoveryCode(const Context& ctx, const std::string& user_id,
                                        const std::string& code) {
  // Finding the code and marking it used are one statement. Of two simultaneous attempts with the
  // same code, the second no longer satisfies used_at IS NULL and affects no row. An unknown code
  // and a spent one give the same error.
  auto r = pool_->Query(ctx,
                        "UPDATE recovery_codes SET used_at = now() WHERE user_id::text = $1 AND "
                        "code_hash = $2 AND used_at IS NULL",
                        {user_id, Digest(NormalizeRecoveryCode(code))});
  if (!r) return Fail(r.error());
  if (r->affected == 0) return Fail(ErrInvalidCode());
  return {};
}

Result<int64_t> Store::RemainingRecoveryCodes(const Context& ctx, const std::string& user_id) {
  // Spent codes stay in the table with used_at set, so they have to be filtered out. An unknown
  // user gives 0, not an error.
  auto r = pool_->Query(
      ctx, "SELECT count(*) FROM recovery_codes WHERE user_id::text = $1 AND used_at IS NULL",
      {user_id});
  if (!r) return Fail(r.error());
  return (*r)[0].Int(0);
}

// Removes the factor together with its recovery codes, in one transaction so that neither remains
// without the other. Deleting nothing is not an error, so calling it for an account without a
// second factor succeeds.
Result<void> Store::DisableTOTP(const Context& ctx, const std::string& user_id) {
  return pool_->Transaction(ctx, [&](pg::Conn& c) -> Result<void> {
    auto a = c.Query(ctx, "DELETE FROM recovery_codes WHERE user_id::text = $1", {user_id});
    if (!a) return Fail(a.error());
    auto b = c.Query(ctx, "DELETE FROM totp_credentials WHERE user_id::text = $1", {user_id});
    if (!b) return Fail(b.error());
    return {};
  });
}

// ---- Memberships -----------------------------------------------------------------------------

Result<Membership> Store::MembershipFor(const Context& ctx, const std::string& user_id,
                                        const std::string& tenant_id) {
  // An empty id can't match a row, so the answer is given without asking the database.
  if (user_id.empty() || tenant_id.empty()) return Fail(ErrNoMembership());
  auto r = pool_->Query(ctx,
                        "SELECT role, persona, env_roles::text, status FROM memberships WHERE "
                        "user_id::text = $1 AND tenant_id::text = $2",
                        {user_id, tenant_id});
  if (!r) return Fail(r.error());
  // An explicit row takes precedence whatever its status, including "removed", and it is returned
  // as it stands. Callers must test Active() before granting anything; success here only means a
  // row was found.
  if (!r->empty()) {
    const auto& row = (*r)[0];
    return Membership{row.Text(0), row.Text(1), StringMap(row.Text(2)), row.Text(3)};
  }
  // Without a membership row, the account may still belong to its home workspace, the one in
  // users.tenant_id. It then counts as active with its account role, no persona and no
  // per-environment roles.
  auto u = pool_->Query(ctx, "SELECT role FROM users WHERE id::text = $1 AND tenant_id::text = $2",
                        {user_id, tenant_id});
  if (!u) return Fail(u.error());
  if (u->empty()) return Fail(ErrNoMembership());
  return Membership{(*u)[0].Text(0), "", {}, "active"};
}

// Lists the same people MembershipFor recognizes: those with a membership row and home accounts
// without one, whose missing columns fall back to the account role and "active". The inner
// coalesce on status matters, because NULL <> 'removed' is NULL in SQL and would drop every home
// account that has no row.
Result<std::vector<Member>> Store::Members(const Context& ctx, const std::string& tenant_id) {
  auto r = pool_->Query(
      ctx,
      "SELECT u.email, coalesce(m.role, u.role), coalesce(m.persona, ''), "
      "coalesce(m.env_roles::text, '{}'), coalesce(m.status, 'active'), "
      "EXISTS (SELECT 1 FROM totp_credentials t WHERE t.user_id = u.id AND t.confirmed_at IS NOT "
      "NULL) FROM users u LEFT JOIN memberships m ON m.user_id = u.id AND m.tenant_id::text = $1 "
      "WHERE (m.user_id IS NOT NULL OR u.tenant_id::text = $1) AND coalesce(m.status, '') <> "
      "'removed' ORDER BY u.created_at",
      {tenant_id});
  if (!r) return Fail(r.error());
  std::vector<Member> out;
  for (const auto& row : r->rows) {
    out.push_back(Member{row.Text(0), row.Text(1), row.Text(2), StringMap(row.Text(3)), row.Text(4),
                         row.Bool(5)});
  }
  return out;
}

// ---- Workspace API tokens ----------------------------------------------------------------------

Result<std::pair<std::string, APIToken>> Store::CreateToken(
    const Context& ctx, const std::string& tenant_id, const std::string& name,
    const std::string& role, const std::vector<std::string>& envs, Duration lifetime) {
  // The trimmed name is what gets checked, stored and returned, so a name of blanks alone is
  // refused.
  std::string n(TrimSpace(name));
  if (n.empty()) return Fail("token name is required");
  if (!KnownRole(role)) return Fail(Sprintf("unknown role %q", role));
  auto secret = NewToken();
  if (!secret) return Fail(secret.error());
  std::optional<Time> expires;
  // With a zero or negative lifetime, expires stays unset and the column is written as NULL, which
  // VerifyToken takes as no expiry.
  if (lifetime > Duration::zero()) expires = Now() + lifetime;
  std::string hash = Sha256(*secret);
  auto r = pool_->Query(ctx,
                        "INSERT INTO api_tokens (token_hash, tenant_id, name, role, envs, "
                        "expires_at) VALUES ($1, $2::uuid, $3, $4, $5::text[], $6::timestamptz)",
                        {pg::Param::Bytes(hash), tenant_id, n, role, ArrayLiteral(envs),
                         expires ? pg::Param(Stamp(*expires)) : pg::Param::Null()});
  if (!r) return Fail(r.error());
  // Built from the inputs rather than read back. The insert doesn't set created_at, so the
  // CreatedAt given here is the store clock's reading and may differ slightly from what ListTokens
  // reports.
  APIToken t{HexEncode(hash), tenant_id, n, role, envs, Now(), std::nullopt, expires};
  // The secret is returned this once. The row holds only its digest, whose hex form is the ID
  // later passed to RevokeToken.
  return std::pair{*secret, t};
}

// Resolves a presented secret by hashing it and looking up the digest. Blank, unknown and expired
// secrets all return ErrNotFound, so the caller can't tell them apart. The secret is hashed as
// given, without trimming, so surrounding blanks make it a different token.
Result<APIToken> Store::VerifyToken(const Context& ctx, const std::string& secret) {
  if (TrimSpace(secret).empty()) return Fail(ErrNotFound());
  std::string hash = Sha256(secret);
  auto r =
      pool_->Query(ctx,
                   "SELECT tenant_id::text, name, role, array_to_json(envs)::text, " +
                       pg::EpochMicros("created_at") + ", " + pg::EpochMicros("last_used") + ", " +
                       pg::EpochMicros("expires_at") + " FROM api_tokens WHERE token_hash = $1",
                   {pg::Param::Bytes(hash)});
  if (!r) return Fail(r.error());
  if (r->empty()) return Fail(ErrNotFound());
  const auto& row = (*r)[0];
  APIToken t;
  t.ID = HexEncode(hash);
  t.TenantID = row.Text(0);
  t.Name = row.Text(1);
  t.Role = row.Text(2);
  t.Envs = StringList(row.Text(3));
  t.CreatedAt = pg::FromEpochMicros(row.Int(4));
  // NULL has to be tested before converting: an unset LastUsed or ExpiresAt must stay empty and
  // not turn into a real instant.
  if (!row.IsNull(5)) t.LastUsed = pg::FromEpochMicros(row.Int(5));
  if (!row.IsNull(6)) t.ExpiresAt = pg::FromEpochMicros(row.Int(6));
  // Expiry is judged here by the store's clock, the same one CreateToken used to set it. The
  // comparison is strict, so a token is still accepted at exactly its expiry instant.
  if (t.ExpiresAt && Now() > *t.ExpiresAt) return Fail(ErrNotFound());
  (void)pool_->Query(ctx, "UPDATE api_tokens SET last_used = now() WHERE token_hash = $1",
                     {pg::Param::Bytes(hash)});
  // Recording the use is best effort: its result is discarded, so a failed update doesn't turn
  // away a valid token. LastUsed in the returned value was read earlier and therefore shows the
  // previous use.
  return t;
}

// Newest first. Expired tokens are included, since nothing here filters on expires_at, so a caller
// that displays them should look at ExpiresAt.
Result<std::vector<APIToken>> Store::ListTokens(const Context& ctx, const std::string& tenant_id) {
  auto r = pool_->Query(ctx,
                        "SELECT token_hash, name, role, array_to_json(envs)::text, " +
                            pg::EpochMicros("created_at") + ", " + pg::EpochMicros("last_used") +
                            ", " + pg::EpochMicros("expires_at") +
                            " FROM api_tokens WHERE tenant_id::text = $1 ORDER BY created_at DESC",
                        {tenant_id});
  if (!r) return Fail(r.error());
  std::vector<APIToken> out;
  for (const auto& row : r->rows) {
    APIToken t;
    t.ID = HexEncode(row.Bytes(0));
    t.TenantID = tenant_id;
    t.Name = row.Text(1);
    t.Role = row.Text(2);
    t.Envs = StringList(row.Text(3));
    t.CreatedAt = pg::FromEpochMicros(row.Int(4));
    if (!row.IsNull(5)) t.LastUsed = pg::FromEpochMicros(row.Int(5));
    if (!row.IsNull(6)) t.ExpiresAt = pg::FromEpochMicros(row.Int(6));
    out.push_back(std::move(t));
  }
  return out;
}

Result<void> Store::RevokeToken(const Context& ctx, const std::string& tenant_id,
                                const std::string& id) {
  auto hash = HexDecode(id);
  // An ID is the hex of a SHA-256 digest: 64 digits, 32 bytes. Anything else can't name a token
  // and gets the same answer as an unknown one.
  if (!hash || hash->size() != 32) return Fail(ErrTokenNotFound());
  // The workspace is part of the condition, so a token ID belonging to another workspace deletes
  // nothing and is reported as not found.
  auto r =
      pool_->Query(ctx, "DELETE FROM api_tokens WHERE tenant_id::text = $1 AND token_hash = $2",
                   {tenant_id, pg::Param::Bytes(*hash)});
  if (!r) return Fail(r.error());
  if (r->affected == 0) return Fail(ErrTokenNotFound());
  return {};
}

// ---- Profiles --------------------------------------------------------------------------------

std::string Profile::Name() const {
  std::string_view d = TrimSpace(DisplayName);
  if (!d.empty()) return std::string(d);
  return Email.substr(0, Email.find('@'));
}

// The role comes from the users row, not from a membership, so it is the account's role in its
// home workspace. Only the presence of an avatar is read; the image itself comes from Avatar.
Result<Profile> Store::UserProfile(const Context& ctx, const std::string& user_id) {
  auto r = pool_->Query(ctx,
                        "SELECT id::text, email, coalesce(pending_email, ''), coalesce(username, "
                        "''), display_name, array_to_json(interests)::text, role, avatar_bytes IS "
                        "NOT NULL FROM users WHERE id::text = $1",
                        {user_id});
  if (!r) return Fail(r.error());
  if (r->empty()) return Fail(ErrNoSuchUser());
  const auto& row = (*r)[0];
  return Profile{row.Text(0), row.Text(1), row.Text(2),
                 row.Text(3), row.Text(4), StringList(row.Text(5)),
                 row.Text(6), row.Bool(7)};
}

Result<void> Store::UpdateUserProfile(const Context& ctx, const std::string& user_id,
                                      const std::string& display_name,
                                      const std::vector<std::string>& interests) {
  // Both fields are overwritten on each call: an empty display name or interest list clears what
  // was stored, so callers must pass the values they want to keep.
  auto r = pool_->Query(ctx,
                        "UPDATE users SET display_name = $2, interests = $3::text[] WHERE id::text "
                        "= $1",
                        {user_id, CutAtCharacter(TrimSpace(display_name), 80),
                         ArrayLiteral(auth::CleanInterests(interests))});
  if (!r) return Fail(r.error());
  if (r->affected == 0) return Fail(ErrNoSuchUser());
  return {};
}

Result<void> Store::SetUsername(const Context& ctx, const std::string& user_id,
                                const std::string& username) {
  std::string name(TrimSpace(username));
  if (!name.empty()) {
    if (auto ok = auth::ValidateUsername(name); !ok) return Fail(ok.error());
  }
  auto r = pool_->Query(ctx, "UPDATE users SET username = $2 WHERE id::text = $1",
                        {user_id, name.empty() ? pg::Param::Null() : pg::Param(name)});
  if (!r) {
    // There is no lookup beforehand: the unique index decides when two accounts ask for the same
    // name, and the loser gets this readable message.
    if (pg::IsUniqueViolation(r.error())) return Fail("that username is already taken");
    return Fail(r.error());
  }
  if (r->affected == 0) return Fail(ErrNoSuchUser());
  return {};
}

Result<void> Store::SetAvatar(const Context& ctx, const std::string& user_id,
                              const std::string& content_type, const std::string& bytes) {
  // Empty bytes mean removal. Type and image are cleared together, after which Avatar reports not
  // found and UserProfile reports HasAvatar as false.
  auto r = bytes.empty()
               ? pool_->Query(ctx,
                              "UPDATE users SET avatar_type = NULL, avatar_bytes = NULL WHERE "
                              "id::text = $1",
                              {user_id})
               : pool_->Query(ctx,
                              "UPDATE users SET avatar_type = $2, avatar_bytes = $3 WHERE id::text "
                              "= $1",
                              {user_id, content_type, pg::Param::Bytes(bytes)});
  if (!r) return Fail(r.error());
  if (r->affected == 0) return Fail(ErrNoSuchUser());
  return {};
}

Result<std::pair<std::string, std::string>> Store::Avatar(const Context& ctx,
                                                          const std::string& user_id) {
  auto r = pool_->Query(ctx,
                        "SELECT coalesce(avatar_type, ''), avatar_bytes FROM users WHERE id::text "
                        "= $1 AND avatar_bytes IS NOT NULL",
                        {user_id});
  if (!r) return Fail(r.error());
  if (r->empty()) return Fail(ErrNotFound());
  std::string type = (*r)[0].Text(0);
  // An image stored without a type is served as generic binary, so the caller always has a content
  // type to send.
  if (type.empty()) type = "application/octet-stream";
  return std::pair{type, (*r)[0].Bytes(1)};
}

// ---- Address change --------------------------------------------------------------------------

Result<void> Store::VerifyPassword(const Context& ctx, const std::string& user_id,
                                   const std::string& password) {
  auto r = pool_->Query(ctx, "SELECT password_hash FROM users WHERE id::text = $1", {user_id});
  if (!r) return Fail(r.error());
  if (r->empty()) return Fail(ErrNoSuchUser());
  // The stored hash stays inside the store and the caller learns only match or mismatch. A missing
  // account is a separate error, ErrNoSuchUser.
  if (!auth::CheckPassword((*r)[0].Text(0), password)) return Fail(ErrPasswordMismatch());
  return {};
}

Result<std::string> Store::RequestEmailChange(const Context& ctx, const std::string& user_id,
                                              const std::string& email) {
  std::string mail(TrimSpace(email));
  if (!ValidEmail(mail)) return Fail(ErrInvalidEmail());
  auto token = NewToken();
  if (!token) return Fail(token.error());
  auto tx = pool_->Transaction(ctx, [&](pg::Conn& c) -> Result<void> {
    // Locks the account row until the transaction ends. Two requests for one account therefore run
    // one after the other, and the second retires the first one's link instead of leaving both
    // open.
    auto u = c.Query(ctx, "SELECT email FROM users WHERE id::text = $1 FOR UPDATE", {user_id});
    if (!u) return Fail(u.error());
    if (u->empty()) return Fail(ErrNoSuchUser());
    if (ToLower((*u)[0].Text(0)) == ToLower(mail)) return Fail(ErrSameEmail());
    // Tells the user early that the address is in use. It doesn't reserve it: another account may
    // still take it before the link is opened, which ConfirmEmailChange handles.
    auto other = c.Query(ctx,
                         "SELECT EXISTS (SELECT 1 FROM users WHERE lower(email) = lower($1) AND "
                         "id::text <> $2)",
                         {mail, user_id});
    if (!other) return Fail(other.error());
    if ((*other)[0].Bool(0)) return Fail(ErrEmailTaken());
    auto p =
        c.Query(ctx, "UPDATE users SET pending_email = $2 WHERE id::text = $1", {user_id, mail});
    if (!p) {
      if (pg::IsUniqueViolation(p.error())) return Fail(ErrEmailTaken());
      return Fail(p.error());
    }
    // Retires earlier links. ConfirmEmailChange applies whatever pending_email holds at that time,
    // so an old link left open would confirm the newer address although it was mailed to a
    // different one.
    auto s = c.Query(ctx,
                     "UPDATE email_tokens SET used_at = now() WHERE user_id::text = $1 AND "
                     "purpose = 'email_change' AND used_at IS NULL",
                     {user_id});
    if (!s) return Fail(s.error());
    auto i = c.Query(ctx,
                     "INSERT INTO email_tokens (token_hash, user_id, purpose, expires_at) VALUES "
                     "($1, $2::uuid, 'email_change', $3::timestamptz)",
                     {Digest(*token), user_id, Stamp(Now() + kEmailChangeLife)});
    if (!i) return Fail(i.error());
    return {};
  });
  if (!tx) return Fail(tx.error());
  // The plain token goes to the caller for the mailed link; the table has only its digest.
  return *token;
}

Result<User> Store::ConfirmEmailChange(const Context& ctx, const std::string& token) {
  User out;
  auto tx = pool_->Transaction(ctx, [&](pg::Conn& c) -> Result<void> {
    // Checks and spends the link in one statement, so of two clicks only one gets a user id back.
    // Unknown, used and expired links all end as ErrTokenUsed.
    auto used = c.Query(ctx,
                        "UPDATE email_tokens SET used_at = now() WHERE token_hash = $1 AND "
                        "purpose = 'email_change' AND used_at IS NULL AND expires_at > now() "
                        "RETURNING user_id::text",
                        {Digest(token)});
    if (!used) return Fail(used.error());
    if (used->empty()) return Fail(ErrTokenUsed());
    // Moves the pending address into place and marks it verified, since opening the link shows the
    // mail arrived. The right-hand sides read the old row, so email receives the address even
    // though pending_email is cleared in the same statement.
    auto u = c.Query(ctx,
                     "UPDATE users SET email = pending_email, pending_email = NULL, "
                     "email_verified_at = now() WHERE id::text = $1 AND pending_email IS NOT NULL "
                     "RETURNING id::text, tenant_id::text, email, role, " +
                         pg::EpochMicros("created_at"),
                     {(*used)[0].Text(0)});
    if (!u) {
      // Another account took the address after the request was made; the unique index catches it
      // here.
      if (pg::IsUniqueViolation(u.error())) return Fail(ErrEmailTaken());
      return Fail(u.error());
    }
    // No pending address is left to apply, so the link has nothing to confirm and is reported like
    // a spent one.
    if (u->empty()) return Fail(ErrTokenUsed());
    const auto& r = (*u)[0];
    out.ID = r.Text(0);
    out.TenantID = r.Text(1);
    out.Email = r.Text(2);
    out.Role = r.Text(3);
    out.Verified = true;
    out.CreatedAt = pg::FromEpochMicros(r.Int(4));
    return {};
  });
  if (!tx) return Fail(tx.error());
  return out;
}

Result<void> Store::CancelEmailChange(const Context& ctx, const std::string& user_id) {
  return pool_->Transaction(ctx, [&](pg::Conn& c) -> Result<void> {
    auto a = c.Query(ctx, "UPDATE users SET pending_email = NULL WHERE id::text = $1", {user_id});
    if (!a) return Fail(a.error());
    // Clearing the pending address alone isn't enough: a link left open could confirm an address
    // set afterwards. Calling this with no change pending touches no token and still succeeds.
    auto b = c.Query(ctx,
                     "UPDATE email_tokens SET used_at = now() WHERE user_id::text = $1 AND "
                     "purpose = 'email_change' AND used_at IS NULL",
                     {user_id});
    if (!b) return Fail(b.error());
    return {};
  });
}

}  // namespace vl::controlplane
