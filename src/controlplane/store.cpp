#include "controlplane/store.h"

#include "auth/password.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace vl::controlplane {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMinPassword = 12;
constexpr auto kVerifyLife = 24h;
constexpr auto kPendingLife = 5min;
constexpr auto kActiveLife = 12h;
constexpr size_t kSlugMax = 40;
// Compared against when the name is unknown, so that a miss costs one bcrypt comparison too.
const std::string& DummyHash() {
  static const std::string h = [] {
    auto r = auth::HashPassword("velmora-no-such-account");
    return r ? *r : std::string();
  }();
  return h;
}

std::string Stamp(Time t) { return FormatRFC3339NanoUTC(t); }
pg::Param Digest(const std::string& token) { return pg::Param::Bytes(Sha256(token)); }

std::string JSONText(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += Sprintf("\\u%04x", static_cast<int>(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

Tenant ReadTenant(const pg::Row& r) {
  return Tenant{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4)};
}
constexpr const char* kTenantCols = "id::text, slug, name, status, coalesce(data_path, '')";

}  // namespace

const Error& ErrNotFound() {
  static const Error e = Error::Sentinel("not found");
  return e;
}
const Error& ErrNoSuchUser() {
  static const Error e = Error::Sentinel("no such user");
  return e;
}
const Error& ErrPasswordMismatch() {
  static const Error e = Error::Sentinel("password mismatch");
  return e;
}
const Error& ErrEmailTaken() {
  static const Error e = Error::Sentinel("email already registered");
  return e;
}
const Error& ErrEmailNotVerified() {
  static const Error e = Error::Sentinel("email not verified");
  return e;
}
const Error& ErrTenantSuspended() {
  static const Error e = Error::Sentinel("tenant suspended");
  return e;
}
const Error& ErrTokenUsed() {
  static const Error e = Error::Sentinel("token expired or already used");
  return e;
}
const Error& ErrInvalidEmail() {
  static const Error e = Error::Sentinel("invalid email address");
  return e;
}

bool ValidEmail(std::string_view email) {
  std::string_view e = TrimSpace(email);
  if (e.empty() || e.find('@') == std::string_view::npos) return false;
  for (unsigned char c : e) {
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '<' || c == '>' || c == ',') return false;
  }
  // Unicode line and paragraph separators and C1 controls end header lines in some readers.
  return e.find("\u2028") == std::string_view::npos && e.find("\u2029") == std::string_view::npos &&
         e.find("\xc2\x85") == std::string_view::npos;
}

Result<std::unique_ptr<Store>> Store::Open(const Context& ctx, const std::string& dsn,
                                           std::shared_ptr<Cipher> cipher) {
  if (TrimSpace(dsn).empty()) return Fail("empty DSN");
  auto pool = pg::Pool::New(dsn);
  if (!pool) return Fail(Errorf("parsing DSN: %w", pool.error()));
  if (auto ping = (*pool)->Ping(ctx); !ping) {
    (*pool)->Close();
    return Fail(Errorf("connecting to control plane database: %w", ping.error()));
  }
  std::unique_ptr<Store> s(new Store());
  s->pool_ = std::move(*pool);
  s->cipher_ = std::move(cipher);
  return s;
}

Store::~Store() { Close(); }

void Store::Close() {
  if (pool_) pool_->Close();
}

Result<std::vector<Tenant>> Store::ActiveTenants(const Context& ctx) {
  auto rows = pool_->Query(
      ctx,
      Sprintf("SELECT %s FROM tenants WHERE status = 'active' ORDER BY created_at", kTenantCols));
  if (!rows) return Fail(rows.error());
  std::vector<Tenant> out;
  for (const auto& r : rows->rows) out.push_back(ReadTenant(r));
  return out;
}

std::string slugBase(const std::string& name) {
  // Every run of characters other than a-z and 0-9 becomes one "-".
  std::string s;
  bool in_run = false;
  for (char c : ToLower(name)) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      s += c;
      in_run = false;
    } else if (!in_run) {
      s += '-';
      in_run = true;
    }
  }
  auto trim = [](std::string& t) {
    size_t a = t.find_first_not_of('-');
    if (a == std::string::npos) {
      t.clear();
      return;
    }
    t = t.substr(a, t.find_last_not_of('-') - a + 1);
  };
  trim(s);
  if (s.empty()) return "tenant";
  if (s.size() > kSlugMax) {
    s.resize(kSlugMax);
    trim(s);
  }
  return s;
}

Result<std::string> uniqueSlug(const Context& ctx, pg::Conn& tx, const std::string& name) {
  std::string base = slugBase(name);
  for (int n = 1; n <= 998; ++n) {
    std::string cand = n == 1 ? base : Sprintf("%s-%d", base, n);
    auto r = tx.Query(ctx, "SELECT EXISTS (SELECT 1 FROM tenants WHERE slug = $1)", {cand});
    if (!r) return Fail(r.error());
    if (!(*r)[0].Bool(0)) return cand;
  }
  return Fail(Sprintf("could not allocate a unique slug for %q", name));
}

Result<void> Store::addMembership(const Context& ctx, pg::Conn& tx, const std::string& user_id,
                                  const std::string& tenant_id,
                                  const std::map<std::string, std::string>& env_roles,
                                  const std::string& role, const std::string& persona,
                                  const std::string& invited_by) {
  std::string roles = "{";
  for (const auto& [k, v] : env_roles) {
    if (roles.size() > 1) roles += ",";
    roles += JSONText(k) + ":" + JSONText(v);
  }
  roles += "}";
  auto r = tx.Query(ctx,
                    "INSERT INTO memberships (user_id, tenant_id, role, persona, env_roles, "
                    "invited_by) VALUES ($1::uuid, $2::uuid, $3, $4, $5::jsonb, $6::uuid) "
                    "ON CONFLICT (user_id, tenant_id) DO UPDATE SET role = EXCLUDED.role, "
                    "persona = EXCLUDED.persona, env_roles = EXCLUDED.env_roles, "
                    "invited_by = EXCLUDED.invited_by, status = 'active', updated_at = now() "
                    "WHERE memberships.status <> 'active'",
                    {user_id, tenant_id, role, std::string(TrimSpace(persona)), roles,
                     invited_by.empty() ? pg::Param::Null() : pg::Param(invited_by)});
  if (!r) return Fail(r.error());
  return {};
}

Result<Store::SignUpResult> Store::SignUp(const Context& ctx, const std::string& name,
                                          const std::string& email, const std::string& password) {
  std::string mail(TrimSpace(email));
  if (!ValidEmail(mail)) return Fail(ErrInvalidEmail());
  if (password.size() < kMinPassword) return Fail("password must be at least 12 characters");
  auto hash = auth::HashPassword(password);
  if (!hash) return Fail(hash.error());
  auto token = NewToken();
  if (!token) return Fail(token.error());
  SignUpResult out;
  auto tx = pool_->Transaction(ctx, [&](pg::Conn& c) -> Result<void> {
    // An address that was never confirmed does not stay with whoever signed up first: the new
    // sign-up takes over the pending account (its password and workspace name) and the links
    // mailed before stop working. A confirmed address stays as it is.
    auto old = c.Query(ctx,
                       "SELECT id::text, tenant_id::text, email, role, email_verified_at IS NOT "
                       "NULL, " +
                           pg::EpochMicros("created_at") +
                           " FROM users WHERE lower(email) = lower($1) FOR UPDATE",
                       {mail});
    if (!old) return Fail(old.error());
    if (!old->empty()) {
      const auto& r = (*old)[0];
      if (r.Bool(4)) return Fail(ErrEmailTaken());
      out.user.ID = r.Text(0);
      out.user.TenantID = r.Text(1);
      out.user.Email = r.Text(2);
      out.user.Role = r.Text(3);
      out.user.CreatedAt = pg::FromEpochMicros(r.Int(5));
      if (auto u = c.Query(ctx, "UPDATE users SET password_hash = $2 WHERE id = $1::uuid",
                           {out.user.ID, *hash});
          !u) {
        return Fail(u.error());
      }
      auto t = c.Query(ctx,
                       Sprintf("UPDATE tenants SET name = $2 WHERE id = $1::uuid AND status = "
                               "'pending' RETURNING %s",
                               kTenantCols),
                       {out.user.TenantID, std::string(TrimSpace(name))});
      if (!t) return Fail(t.error());
      if (t->empty()) {
        auto cur = c.Query(ctx, Sprintf("SELECT %s FROM tenants WHERE id = $1::uuid", kTenantCols),
                           {out.user.TenantID});
        if (!cur) return Fail(cur.error());
        if (cur->empty()) return Fail(ErrNotFound());
        out.tenant = ReadTenant((*cur)[0]);
      } else {
        out.tenant = ReadTenant((*t)[0]);
      }
      if (auto spent = c.Query(ctx,
                               "UPDATE email_tokens SET used_at = now() WHERE user_id = $1::uuid "
                               "AND purpose = 'verify' AND used_at IS NULL",
                               {out.user.ID});
          !spent) {
        return Fail(spent.error());
      }
      auto e = c.Query(ctx,
                       "INSERT INTO email_tokens (token_hash, user_id, purpose, expires_at) VALUES "
                       "($1, $2::uuid, 'verify', $3::timestamptz)",
                       {Digest(*token), out.user.ID, Stamp(Now() + kVerifyLife)});
      if (!e) return Fail(e.error());
      return {};
    }
    auto slug = uniqueSlug(ctx, c, name);
    if (!slug) return Fail(slug.error());
    auto t = c.Query(ctx,
                     Sprintf("INSERT INTO tenants (slug, name, status, data_path) VALUES ($1, $2, "
                             "'pending', $3) RETURNING %s",
                             kTenantCols),
                     {*slug, std::string(TrimSpace(name)), "/data/tenants/" + *slug});
    if (!t) return Fail(t.error());
    out.tenant = ReadTenant((*t)[0]);
    auto u = c.Query(ctx,
                     "INSERT INTO users (tenant_id, email, password_hash, role) VALUES ($1::uuid, "
                     "$2, $3, 'admin') RETURNING id::text, tenant_id::text, email, role, " +
                         pg::EpochMicros("created_at"),
                     {out.tenant.ID, mail, *hash});
    if (!u) {
      if (pg::IsUniqueViolation(u.error())) return Fail(ErrEmailTaken());
      return Fail(u.error());
    }
    const auto& r = (*u)[0];
    out.user.ID = r.Text(0);
    out.user.TenantID = r.Text(1);
    out.user.Email = r.Text(2);
    out.user.Role = r.Text(3);
    out.user.CreatedAt = pg::FromEpochMicros(r.Int(4));
    if (auto m = addMembership(ctx, c, out.user.ID, out.tenant.ID, {}, "admin", "", ""); !m) {
      return m;
    }
    auto e = c.Query(ctx,
                     "INSERT INTO email_tokens (token_hash, user_id, purpose, expires_at) VALUES "
                     "($1, $2::uuid, 'verify', $3::timestamptz)",
                     {Digest(*token), out.user.ID, Stamp(Now() + kVerifyLife)});
    if (!e) return Fail(e.error());
    return {};
  });
  if (!tx) return Fail(tx.error());
  out.token = *token;
  return out;
}

Result<std::pair<Tenant, User>> Store::VerifyEmail(const Context& ctx, const std::string& token) {
  std::pair<Tenant, User> out;
  auto tx = pool_->Transaction(ctx, [&](pg::Conn& c) -> Result<void> {
    auto used = c.Query(ctx,
                        "UPDATE email_tokens SET used_at = now() WHERE token_hash = $1 AND "
                        "purpose = 'verify' AND used_at IS NULL AND expires_at > now() "
                        "RETURNING user_id::text",
                        {Digest(token)});
    if (!used) return Fail(used.error());
    if (used->empty()) return Fail(ErrTokenUsed());
    auto u = c.Query(ctx,
                     "UPDATE users SET email_verified_at = coalesce(email_verified_at, now()) "
                     "WHERE id = $1::uuid RETURNING id::text, tenant_id::text, email, role, "
                     "email_verified_at IS NOT NULL, " +
                         pg::EpochMicros("created_at"),
                     {(*used)[0].Text(0)});
    if (!u) return Fail(u.error());
    if (u->empty()) return Fail(ErrNotFound());
    const auto& r = (*u)[0];
    out.second.ID = r.Text(0);
    out.second.TenantID = r.Text(1);
    out.second.Email = r.Text(2);
    out.second.Role = r.Text(3);
    out.second.Verified = r.Bool(4);
    out.second.CreatedAt = pg::FromEpochMicros(r.Int(5));
    if (auto a = c.Query(ctx,
                         "UPDATE tenants SET status = 'active' WHERE id = $1::uuid AND status = "
                         "'pending'",
                         {out.second.TenantID});
        !a) {
      return Fail(a.error());
    }
    auto t = c.Query(ctx, Sprintf("SELECT %s FROM tenants WHERE id = $1::uuid", kTenantCols),
                     {out.second.TenantID});
    if (!t) return Fail(t.error());
    if (t->empty()) return Fail(ErrNotFound());
    out.first = ReadTenant((*t)[0]);
    return {};
  });
  if (!tx) return Fail(tx.error());
  return out;
}

Result<User> Store::scanUser(const Context& ctx, const std::string& where, const std::string& arg) {
  auto rows = pool_->Query(ctx,
                           "SELECT id::text, tenant_id::text, email, coalesce(username, ''), "
                           "password_hash, role, email_verified_at IS NOT NULL, " +
                               pg::EpochMicros("created_at") + " FROM users WHERE " + where,
                           {arg});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(ErrNoSuchUser());
  const auto& r = (*rows)[0];
  User u;
  u.ID = r.Text(0);
  u.TenantID = r.Text(1);
  u.Email = r.Text(2);
  u.Username = r.Text(3);
  u.password_hash = r.Text(4);
  u.Role = r.Text(5);
  u.Verified = r.Bool(6);
  u.CreatedAt = pg::FromEpochMicros(r.Int(7));
  return u;
}

Result<User> Store::userByLogin(const Context& ctx, const std::string& login) {
  std::string name(TrimSpace(login));
  if (name.find('@') != std::string::npos) {
    return scanUser(ctx, "lower(email) = lower($1)", name);
  }
  return scanUser(ctx, "username IS NOT NULL AND lower(username) = lower($1)", name);
}

Result<User> Store::userByEmail(const Context& ctx, const std::string& email) {
  return scanUser(ctx, "lower(email) = lower($1)", std::string(TrimSpace(email)));
}

Result<User> Store::Authenticate(const Context& ctx, const std::string& login,
                                 const std::string& password) {
  auto u = userByLogin(ctx, login);
  if (!u) {
    if (u.error().Is(ErrNoSuchUser())) {
      (void)auth::CheckPassword(DummyHash(), password);
      return Fail(ErrNoSuchUser());
    }
    return Fail(u.error());
  }
  if (!auth::CheckPassword(u->password_hash, password)) return Fail(ErrPasswordMismatch());
  if (!u->Verified) return Fail(ErrEmailNotVerified());
  auto st = pool_->Query(ctx, "SELECT status FROM tenants WHERE id = $1::uuid", {u->TenantID});
  if (!st) return Fail(st.error());
  if (!st->empty() && (*st)[0].Text(0) == "suspended") return Fail(ErrTenantSuspended());
  return u;
}

Result<User> Store::UserByID(const Context& ctx, const std::string& id) {
  auto u = scanUser(ctx, "id::text = $1", id);
  if (!u && u.error().Is(ErrNoSuchUser())) return Fail(ErrNotFound());
  return u;
}

Result<Tenant> Store::TenantByID(const Context& ctx, const std::string& id) {
  auto rows =
      pool_->Query(ctx, Sprintf("SELECT %s FROM tenants WHERE id::text = $1", kTenantCols), {id});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(ErrNotFound());
  return ReadTenant((*rows)[0]);
}

Result<Session> Store::CreateSession(const Context& ctx, const std::string& state,
                                     const User& user) {
  if (state != "pending_2fa" && state != "active") {
    return Fail(Sprintf("invalid session state %q", state));
  }
  auto token = NewToken();
  if (!token) return Fail(token.error());
  Session s;
  s.Token = *token;
  s.UserID = user.ID;
  s.TenantID = user.TenantID;
  s.State = state;
  s.ExpiresAt = Now() + (state == "active" ? Duration(kActiveLife) : Duration(kPendingLife));
  auto r = pool_->Query(ctx,
                        "INSERT INTO sessions (token_hash, user_id, tenant_id, state, expires_at) "
                        "VALUES ($1, $2::uuid, $3::uuid, $4, $5::timestamptz)",
                        {Digest(s.Token), s.UserID, s.TenantID, s.State, Stamp(s.ExpiresAt)});
  if (!r) return Fail(r.error());
  return s;
}

Result<Session> Store::LookupSession(const Context& ctx, const std::string& token) {
  auto rows = pool_->Query(ctx,
                           "UPDATE sessions SET last_seen = now() WHERE token_hash = $1 AND "
                           "expires_at > now() RETURNING user_id::text, tenant_id::text, state, " +
                               pg::EpochMicros("expires_at"),
                           {Digest(token)});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) {
    (void)pool_->Query(ctx, "DELETE FROM sessions WHERE token_hash = $1", {Digest(token)});
    return Fail(ErrNotFound());
  }
  const auto& r = (*rows)[0];
  Session s;
  s.UserID = r.Text(0);
  s.TenantID = r.Text(1);
  s.State = r.Text(2);
  s.ExpiresAt = pg::FromEpochMicros(r.Int(3));
  return s;
}

Result<Session> Store::PromoteSession(const Context& ctx, const std::string& token) {
  auto fresh = NewToken();
  if (!fresh) return Fail(fresh.error());
  Time exp = Now() + Duration(kActiveLife);
  auto rows = pool_->Query(ctx,
                           "UPDATE sessions SET token_hash = $2, state = 'active', expires_at = "
                           "$3::timestamptz, last_seen = now() WHERE token_hash = $1 AND state = "
                           "'pending_2fa' AND expires_at > now() RETURNING user_id::text, "
                           "tenant_id::text",
                           {Digest(token), Digest(*fresh), Stamp(exp)});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(ErrNotFound());
  Session s;
  s.Token = *fresh;
  s.UserID = (*rows)[0].Text(0);
  s.TenantID = (*rows)[0].Text(1);
  s.State = "active";
  s.ExpiresAt = exp;
  return s;
}

Result<void> Store::DeleteSession(const Context& ctx, const std::string& token) {
  auto r = pool_->Query(ctx, "DELETE FROM sessions WHERE token_hash = $1", {Digest(token)});
  if (!r) return Fail(r.error());
  return {};
}

Result<void> Store::DeleteUserSessions(const Context& ctx, const std::string& user_id) {
  auto r = pool_->Query(ctx, "DELETE FROM sessions WHERE user_id::text = $1", {user_id});
  if (!r) return Fail(r.error());
  return {};
}

Result<int64_t> Store::PurgeExpiredSessions(const Context& ctx) {
  auto r = pool_->Query(ctx, "DELETE FROM sessions WHERE expires_at <= now()");
  if (!r) return Fail(r.error());
  return r->affected;
}

}  // namespace vl::controlplane
