/*
 * Keeps user accounts in an in-memory table mirrored from one JSON file, and serves password,
 * passkey and external sign-ins from it. Lookups compare the file's stamp with the one in memory
 * and reload on a difference, apart from Access, which leaves that to Generation. Changes run as
 * callbacks inside Mutate, which reloads, applies, saves and, on failure, puts the old table back.
 * One shared mutex guards the table and its stamp, and results leave the store as copies. A
 * counter rises with every reload or save, so holders of derived data can tell when it is stale.
 */
#include "auth/user_store.h"

#include <chrono>
#include <mutex>

#include "auth/password.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/strings.h"

namespace vl::auth {
namespace {

constexpr size_t kMinUsername = 3;
constexpr size_t kMaxUsername = 32;
// Entries must be lower case, because IsReserved lowers the candidate and not these.
constexpr std::string_view kReserved[] = {"system", "scheduler", "anonymous"};

bool IsReserved(std::string_view name) {
  std::string lower = ToLower(name);
  for (auto r : kReserved) {
    if (lower == r) return true;
  }
  return false;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

Error UserNotFound(std::string_view name) { return Errorf("user %q not found", name); }

// A blank address matches nothing, not even another blank one, so accounts without an email never
// collide with each other.
bool SameEmail(std::string_view a, std::string_view b) {
  std::string_view ta = TrimSpace(a);
  return !ta.empty() && EqualFold(ta, TrimSpace(b));
}

// A bcrypt hash of a random password, so that an unknown name costs one full comparison.
const std::string& DummyHash() {
  // The hash is made once, on first use, and shared by all threads, since a function-local static
  // is initialised exactly once.
  static const std::string hash = [] {
    auto h = HashPassword(std::string("unknown-account-") + std::to_string(::getpid()) + "-" +
                          std::to_string(Now().time_since_epoch().count()));
    return h ? *h : std::string();
  }();
  return hash;
}

// The base of a user name made for an external sign-in.
std::string UsernameBase(std::string_view email, std::string_view display_name,
                         std::string_view provider) {
  std::string raw;
  size_t at = email.find('@');
  if (at != std::string_view::npos && at > 0) {
    std::string_view local = email.substr(0, at);
    // A '+' tag is dropped, so the local part "jo.smith+news" gives "jo.smith". A '+' in first
    // place is left for the character filter below, as cutting there would leave nothing.
    size_t plus = local.find('+');
    if (plus != std::string_view::npos && plus > 0) local = local.substr(0, plus);
    raw = std::string(local);
  } else {
    raw = ReplaceAll(TrimSpace(display_name), " ", ".");
  }
  std::string clean;
  for (char c : raw) {
    if (IsNameChar(c)) clean.push_back(c);
  }
  // ValidateUsername wants a letter or digit in front, so leading punctuation goes before the
  // length is judged.
  clean = std::string(TrimLeft(clean, "._-"));
  // Cutting by bytes cannot split a character here: only ASCII got through IsNameChar.
  if (clean.size() > kMaxUsername) clean.resize(kMaxUsername);
  if (clean.size() >= kMinUsername) return clean;
  // Too little was left, as with "al" at two characters, so the name comes from the provider
  // instead. This result is not filtered or shortened here; CreateExternal validates the final
  // name.
  return std::string(provider) + "-user";
}

struct UsersFile {
  std::vector<User> Users;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("users", &UsersFile::Users));
  }
};

}  // namespace

// A shared sentinel, returned by both LinkIdentity and CreateExternal, lets a caller tell this
// case from other failures.
const Error& ErrIdentityLinkedElsewhere() {
  static const Error e = Error::Sentinel("that sign-in is already linked to another account");
  return e;
}

json::Value JsonEncode(const LinkedIdentity& id) {
  json::Object o;
  o["provider"] = id.Provider;
  o["subject"] = id.Subject;
  if (!id.Email.empty()) o["email"] = id.Email;
  o["linkedAt"] = FormatUTC(id.LinkedAt);
  return o;
}

// Decodes into plain strings first, then parses the time. A malformed time fails the decode after
// the other fields of id have already been written, so callers must not use id on failure.
Result<void> JsonDecode(const json::Value& v, LinkedIdentity& id) {
  struct Wire {
    std::string Provider, Subject, Email, LinkedAt;
    static constexpr auto JsonFields() {
      using json::Field;
      return std::make_tuple(Field("provider", &Wire::Provider), Field("subject", &Wire::Subject),
                             Field("email", &Wire::Email), Field("linkedAt", &Wire::LinkedAt));
    }
  } w;
  if (auto r = json::FromValue(v, w); !r) return r;
  id.Provider = w.Provider;
  id.Subject = w.Subject;
  id.Email = w.Email;
  // A missing or empty linkedAt is accepted and leaves the zero time.
  id.LinkedAt = Time{};
  if (!w.LinkedAt.empty()) {
    auto t = ParseRFC3339(w.LinkedAt);
    if (!t) return Fail(t.error());
    id.LinkedAt = *t;
  }
  return Ok();
}

json::Value JsonEncode(const Passkey& p) {
  json::Object o;
  o["label"] = p.Label;
  o["addedAt"] = FormatUTC(p.AddedAt);
  o["lastUsed"] = FormatUTC(p.LastUsed);
  o["credential"] = json::ToValue(p.Credential);
  return o;
}

Result<void> JsonDecode(const json::Value& v, Passkey& p) {
  struct Wire {
    std::string Label, AddedAt, LastUsed;
    // The credential stays as raw JSON text here and is decoded on demand by PasskeyCredential.
    json::Raw Credential;
    static constexpr auto JsonFields() {
      using json::Field;
      return std::make_tuple(Field("label", &Wire::Label), Field("addedAt", &Wire::AddedAt),
                             Field("lastUsed", &Wire::LastUsed),
                             Field("credential", &Wire::Credential));
    }
  } w;
  if (auto r = json::FromValue(v, w); !r) return r;
  p.Label = w.Label;
  p.Credential = w.Credential;
  p.AddedAt = p.LastUsed = Time{};
  // Both times follow the same rule: empty text keeps the zero time set above, and malformed text
  // fails the whole decode.
  for (auto [text, out] :
       {std::pair{&w.AddedAt, &p.AddedAt}, std::pair{&w.LastUsed, &p.LastUsed}}) {
    if (text->empty()) continue;
    auto t = ParseRFC3339(*text);
    if (!t) return Fail(t.error());
    *out = *t;
  }
  return Ok();
}

Result<Credential> PasskeyCredential(const Passkey& p) {
  if (p.Credential.empty()) return Fail("no credential");
  auto v = json::Parse(p.Credential.text);
  if (!v) return Fail(v.error());
  Credential c;
  if (auto r = JsonDecode(*v, c); !r) return Fail(r.error());
  return c;
}

// Returns an empty string when the credential cannot be decoded. DeletePasskey relies on that to
// pass over such entries.
std::string PasskeyID(const Passkey& p) {
  auto c = PasskeyCredential(p);
  return c ? Base64URLEncode(c->ID) : "";
}

std::string WebAuthnUser::WebAuthnDisplayName() const {
  std::string_view d = TrimSpace(user.DisplayName);
  return d.empty() ? user.Username : std::string(d);
}

// Passkeys whose credential does not decode are left out, so one bad entry does not hide the rest.
std::vector<Credential> WebAuthnUser::WebAuthnCredentials() const {
  std::vector<Credential> out;
  for (const auto& p : user.Passkeys) {
    if (auto c = PasskeyCredential(p)) out.push_back(std::move(*c));
  }
  return out;
}

namespace {

constexpr size_t kMaxLabel = 60;

std::string CleanLabel(std::string_view label) {
  std::string_view t = TrimSpace(label);
  if (t.empty()) return "Passkey";
  return CutAtCharacter(t, kMaxLabel);
}

// LastUsed is left untouched here; TouchPasskey fills it at the first sign-in it records.
Result<Passkey> MakePasskey(std::string label, const Credential& c, Time at) {
  Passkey p;
  p.Label = std::move(label);
  p.AddedAt = at;
  p.Credential.text = json::Write(JsonEncode(c));
  return p;
}

}  // namespace

// ---- Store life ---------------------------------------------------------------------------

Result<UserStore::Table> UserStore::ReadTable(const std::string& path) {
  auto data = ReadAccountFile(path);
  if (!data) return Fail(data.error());
  Table table;
  // A read that succeeds but yields no data means an empty table, not an error.
  if (!*data) return table;
  UsersFile file;
  if (auto r = json::Unmarshal(**data, file); !r) {
    return Fail(Errorf("parsing %s: %w", path, r.error()));
  }
  for (auto& u : file.Users) {
    // Entries without a name have no key, so they are skipped, and the next save writes the file
    // without them.
    if (u.Username.empty()) continue;
    // Role, persona and environment roles are parsed only to check them; the text is what gets
    // stored. One bad value rejects the whole file, so a reload never installs half a table.
    if (auto r = ParseRole(u.Role); !r) return Fail(Errorf("user %q: %w", u.Username, r.error()));
    if (auto r = ParsePersona(u.Persona); !r) {
      return Fail(Errorf("user %q: %w", u.Username, r.error()));
    }
    if (auto r = ParseEnvRoles(u.EnvRoles); !r) {
      return Fail(Errorf("user %q: %w", u.Username, r.error()));
    }
    // The key is copied out first because the move on the next line empties u. If a name occurs
    // twice, the later entry wins.
    std::string key = u.Username;
    table[key] = std::move(u);
  }
  return table;
}

Result<std::shared_ptr<UserStore>> UserStore::Load(const std::string& path) {
  std::shared_ptr<UserStore> store(new UserStore(path));
  // The stamp is taken first: a file replaced during the read is read again later, never
  // mistaken for the version in memory.
  FileStamp stamp = StampOf(path);
  auto table = ReadTable(path);
  if (!table) return Fail(table.error());
  store->users_ = std::move(*table);
  store->stamp_ = stamp;
  return store;
}

// Must be called without mu_ held, since it takes the lock itself and the mutex is not recursive.
// The usual case, an unchanged stamp, needs only the shared lock.
void UserStore::RefreshForRead() const {
  FileStamp now = StampOf(path_);
  {
    std::shared_lock lock(mu_);
    if (now == stamp_) return;
  }
  // The shared lock cannot be upgraded, so another thread may have reloaded in between;
  // RefreshLocked therefore checks the stamp again. Its error is dropped on purpose of the read
  // path: readers go on with the previous table, and the unchanged stamp makes the next read try
  // again.
  std::unique_lock lock(mu_);
  (void)RefreshLocked();
}

// The caller must hold mu_ exclusively. Table and stamp are replaced only after a complete read,
// so a failure leaves both as they were.
Result<void> UserStore::RefreshLocked() const {
  // As in Load, the stamp is taken before the read.
  FileStamp now = StampOf(path_);
  if (now == stamp_) return Ok();
  auto table = ReadTable(path_);
  if (!table) return Fail(table.error());
  users_ = std::move(*table);
  stamp_ = now;
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return Ok();
}

// The caller must hold mu_ exclusively. It writes the entire table, so the table must be current
// beforehand, which Mutate ensures by refreshing first.
Result<void> UserStore::SaveLocked() const {
  // With no accounts, "users" is written as null rather than as an empty array.
  json::Value list(nullptr);
  if (!users_.empty()) {
    json::Array a;
    for (const auto& [name, u] : users_) a.push_back(json::ToValue(u));
    list = std::move(a);
  }
  json::Object doc;
  doc["users"] = std::move(list);
  if (auto r = WriteAccountFile(path_, json::WriteIndent(doc)); !r) return r;
  // Recording the stamp of our own write keeps the next refresh from reading the same content
  // back.
  stamp_ = StampOf(path_);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return Ok();
}

// The one path for changes. The callback runs under the exclusive lock, so it must work on the
// table it is given and not call store methods that lock. It returns true to save, false for
// nothing to save, or an error to undo.
Result<void> UserStore::Mutate(const std::function<Result<bool>(Table&)>& change) {
  std::unique_lock lock(mu_);
  // Starting from the current file keeps edits made by others from being overwritten. If the file
  // cannot be read or parsed, the change is refused and the file stays untouched.
  if (auto r = RefreshLocked(); !r) return r;
  // The full copy lets callbacks edit in place and still fail halfway, and also covers a failed
  // write.
  Table before = users_;
  auto changed = change(users_);
  if (!changed) {
    users_ = std::move(before);
    return Fail(changed.error());
  }
  // Nothing is rolled back here, so a callback that returns false must have left the table
  // unaltered.
  if (!*changed) return Ok();
  if (auto r = SaveLocked(); !r) {
    users_ = std::move(before);
    return r;
  }
  return Ok();
}

// ---- Passkeys ----------------------------------------------------------------------------

Result<WebAuthnUser> UserStore::GetWebAuthnUser(std::string_view username) {
  WebAuthnUser out;
  auto r = Mutate([&](Table& t) -> Result<bool> {
    auto it = t.find(username);
    if (it == t.end()) return Fail(UserNotFound(username));
    bool changed = false;
    // The handle is made on first request and then saved, since passkeys are later looked up by
    // it. Later calls find it present and return false, which avoids a write.
    if (it->second.WebAuthnID.empty()) {
      it->second.WebAuthnID = Base64URLEncode(RandomBytes(32));
      changed = true;
    }
    auto handle = Base64URLDecode(it->second.WebAuthnID);
    // A stored handle containing '=' padding counts as corrupt, whether or not it decodes.
    if (!handle || it->second.WebAuthnID.find('=') != std::string::npos) {
      return Fail(Errorf("user %q: corrupt webauthnId: %s", username, "illegal base64 data"));
    }
    out.user = it->second;
    out.handle = *handle;
    return changed;
  });
  if (!r) return Fail(r.error());
  return out;
}

// Compares in encoded form, so stored handles need no decoding. An account without passkeys is not
// found even if its handle matches.
Result<WebAuthnUser> UserStore::UserByWebAuthnHandle(std::string_view handle) const {
  RefreshForRead();
  std::shared_lock lock(mu_);
  if (!handle.empty()) {
    const std::string id = Base64URLEncode(handle);
    for (const auto& [name, u] : users_) {
      if (!u.WebAuthnID.empty() && u.WebAuthnID == id && !u.Passkeys.empty()) {
        return WebAuthnUser{u, std::string(handle)};
      }
    }
  }
  return Fail("no account for that passkey");
}

Result<void> UserStore::AddPasskey(std::string_view username, std::string_view label,
                                   const Credential* credential) {
  if (!credential) return Fail("no credential");
  std::string clean = CleanLabel(label);
  return Mutate([&](Table& t) -> Result<bool> {
    auto it = t.find(username);
    if (it == t.end()) return Fail(UserNotFound(username));
    // Only this account's passkeys are compared. Entries that do not decode cannot match and do
    // not block the addition.
    for (const auto& p : it->second.Passkeys) {
      auto c = PasskeyCredential(p);
      if (c && c->ID == credential->ID) return Fail("that device is already registered");
    }
    auto p = MakePasskey(clean, *credential, Now());
    if (!p) return Fail(p.error());
    it->second.Passkeys.push_back(std::move(*p));
    return true;
  });
}

// Finds the passkey by credential ID and replaces the stored credential as a whole with the one
// passed in, so the caller must supply a complete one. The label and added time stay.
Result<void> UserStore::TouchPasskey(std::string_view username, const Credential* credential) {
  if (!credential) return Fail("no credential");
  return Mutate([&](Table& t) -> Result<bool> {
    auto it = t.find(username);
    if (it == t.end()) return Fail(UserNotFound(username));
    for (auto& p : it->second.Passkeys) {
      auto c = PasskeyCredential(p);
      if (c && c->ID == credential->ID) {
        p.Credential.text = json::Write(JsonEncode(*credential));
        p.LastUsed = Now();
        return true;
      }
    }
    return Fail(Errorf("credential not found for %q", username));
  });
}

// The id is the base64url text that PasskeyID produces, not the raw credential bytes.
Result<void> UserStore::DeletePasskey(std::string_view username, std::string_view id) {
  return Mutate([&](Table& t) -> Result<bool> {
    auto it = t.find(username);
    if (it == t.end()) return Fail(UserNotFound(username));
    auto& list = it->second.Passkeys;
    for (auto p = list.begin(); p != list.end(); ++p) {
      std::string pid = PasskeyID(*p);
      // The empty check keeps an empty id from deleting an entry that merely fails to decode. The
      // erase invalidates the iterator, so the loop must end right after it.
      if (!pid.empty() && pid == id) {
        list.erase(p);
        return true;
      }
    }
    return Fail("passkey not found");
  });
}

// An unknown user gives an empty list, the same as a user without passkeys.
std::vector<Passkey> UserStore::Passkeys(std::string_view username) const {
  RefreshForRead();
  std::shared_lock lock(mu_);
  auto it = users_.find(username);
  if (it == users_.end()) return {};
  return it->second.Passkeys;
}

bool UserStore::AnyPasskeys() const {
  RefreshForRead();
  std::shared_lock lock(mu_);
  for (const auto& [name, u] : users_) {
    if (!u.Passkeys.empty()) return true;
  }
  return false;
}

// ---- Lookups ------------------------------------------------------------------------------

size_t UserStore::Count() const {
  RefreshForRead();
  std::shared_lock lock(mu_);
  return users_.size();
}

std::optional<User> UserStore::Get(std::string_view username) const {
  RefreshForRead();
  std::shared_lock lock(mu_);
  auto it = users_.find(username);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

// Returns the change counter, looking at the file at most about once a second. With the last look
// at 5.0 s, a call at 5.4 s only reads the counter; at 6.1 s the one thread whose exchange
// succeeds refreshes first.
uint64_t UserStore::Generation() const {
  using namespace std::chrono;
  int64_t now = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
  int64_t looked = stamp_looked_ns_.load(std::memory_order_relaxed);
  // One caller a second looks; the others go on with the number as it stands.
  if (now - looked >= duration_cast<nanoseconds>(1s).count() &&
      stamp_looked_ns_.compare_exchange_strong(looked, now, std::memory_order_relaxed)) {
    RefreshForRead();
  }
  return generation_.load(std::memory_order_acquire);
}

// Does not check the file, which keeps it cheap; LiveUserLookup calls Generation beforehand for
// that. Any role text that fails to parse means no access, not a default.
std::optional<UserData> UserStore::Access(std::string_view username) const {
  std::shared_lock lock(mu_);
  auto it = users_.find(username);
  if (it == users_.end()) return std::nullopt;
  const User& u = it->second;
  auto role = ParseRole(u.Role);
  auto persona = ParsePersona(u.Persona);
  auto env_roles = ParseEnvRoles(u.EnvRoles);
  if (!role || !persona || !env_roles) return std::nullopt;
  return UserData{*role, *persona, *env_roles};
}

// Works on the copy from Get, so the slow hash check runs without the lock. An account with no
// password never verifies.
bool UserStore::VerifyPassword(std::string_view username, std::string_view password) const {
  auto u = Get(username);
  if (!u) return false;
  return !u->PasswordHash.empty() && CheckPassword(u->PasswordHash, password);
}

std::optional<UserStore::SignIn> UserStore::Authenticate(std::string_view login,
                                                         std::string_view password) const {
  RefreshForRead();
  // The account is copied out so that the lock is released before the password comparison below.
  std::optional<User> found;
  {
    std::shared_lock lock(mu_);
    std::string_view name = TrimSpace(login);
    if (!name.empty()) {
      // Usernames cannot contain '@', so its presence alone decides whether to search by email or
      // by name.
      if (IsEmailIdentifier(name)) {
        for (const auto& [key, u] : users_) {
          if (SameEmail(u.Email, name)) {
            found = u;
            break;
          }
        }
      } else if (auto it = users_.find(name); it != users_.end()) {
        found = it->second;
      } else {
        for (const auto& [key, u] : users_) {
          if (EqualFold(key, name)) {
            found = u;
            break;
          }
        }
      }
    }
  }
  // An account without a password, such as one from CreateExternal, takes the same path as an
  // unknown name.
  if (!found || found->PasswordHash.empty()) {
    (void)CheckPassword(DummyHash(), password);
    return std::nullopt;
  }
  if (!CheckPassword(found->PasswordHash, password)) return std::nullopt;
  auto role = ParseRole(found->Role);
  auto persona = ParsePersona(found->Persona);
  if (!role || !persona) return std::nullopt;
  return SignIn{found->Username, *role, *persona};
}

std::vector<UserStore::Row> UserStore::List() const {
  RefreshForRead();
  std::shared_lock lock(mu_);
  std::vector<Row> rows;
  rows.reserve(users_.size());
  for (const auto& [name, u] : users_) rows.push_back({u.Username, u.Role, u.Persona});
  return rows;
}

// ---- Changes ------------------------------------------------------------------------------

Result<void> UserStore::Set(std::string_view username, std::string_view password, Role role) {
  std::string name = NormaliseUsername(username);
  // Hashing is slow by design, so it is done before Mutate takes the exclusive lock.
  auto hash = HashPassword(password);
  if (!hash) return Fail(hash.error());
  return Mutate([&](Table& t) -> Result<bool> {
    auto it = t.find(name);
    if (it == t.end()) {
      // Only new names are validated, so an existing account can still get a new password if its
      // name breaks the current rules. For such an account the persona, profile, passkeys and
      // identities stay as they are.
      if (auto v = ValidateUsername(name); !v) return Fail(v.error());
      it = t.emplace(name, User{}).first;
    }
    it->second.Username = name;
    it->second.PasswordHash = *hash;
    it->second.Role = String(role);
    return true;
  });
}

Result<void> UserStore::SetPersona(std::string_view username, const Persona& persona) {
  return Mutate([&](Table& t) -> Result<bool> {
    auto it = t.find(username);
    if (it == t.end()) return Fail(UserNotFound(username));
    it->second.Persona = persona.String();
    return true;
  });
}

Result<void> UserStore::SetEnvRoles(std::string_view username, const EnvRoles& roles) {
  return Mutate([&](Table& t) -> Result<bool> {
    auto it = t.find(username);
    if (it == t.end()) return Fail(UserNotFound(username));
    it->second.EnvRoles = EnvRoleNamesOf(roles);
    return true;
  });
}

Result<void> UserStore::SetProfile(std::string_view username, std::string_view email,
                                   std::string_view display_name,
                                   const std::vector<std::string>& interests) {
  std::string mail(TrimSpace(email));
  return Mutate([&](Table& t) -> Result<bool> {
    auto it = t.find(username);
    if (it == t.end()) return Fail(UserNotFound(username));
    if (!mail.empty()) {
      for (const auto& [key, u] : t) {
        // The account's own entry is skipped, so saving a profile with an unchanged email works.
        // An empty email bypasses the check and clears the stored one.
        if (key != it->first && SameEmail(u.Email, mail)) {
          return Fail(Errorf("another account already uses %s", mail));
        }
      }
    }
    it->second.Email = mail;
    it->second.DisplayName = std::string(TrimSpace(display_name));
    it->second.Interests = interests;
    return true;
  });
}

Result<void> UserStore::Delete(std::string_view username) {
  return Mutate([&](Table& t) -> Result<bool> {
    auto it = t.find(username);
    if (it == t.end()) return Fail(UserNotFound(username));
    t.erase(it);
    return true;
  });
}

// ---- Linked identities --------------------------------------------------------------------

std::optional<User> UserStore::FindByIdentity(std::string_view provider,
                                              std::string_view subject) const {
  if (provider.empty() || subject.empty()) return std::nullopt;
  RefreshForRead();
  std::shared_lock lock(mu_);
  for (const auto& [key, u] : users_) {
    for (const auto& id : u.Identities) {
      if (id.Provider == provider && id.Subject == subject) return u;
    }
  }
  return std::nullopt;
}

std::optional<User> UserStore::FindByEmail(std::string_view email) const {
  std::string_view mail = TrimSpace(email);
  if (mail.empty()) return std::nullopt;
  RefreshForRead();
  std::shared_lock lock(mu_);
  // The pointer is valid only under the lock; the return copies the user before the lock is
  // released.
  const User* match = nullptr;
  int count = 0;
  for (const auto& [key, u] : users_) {
    if (SameEmail(u.Email, mail)) {
      match = &u;
      count++;
    }
  }
  // An address shared by two or more accounts identifies none of them, so it gives the same answer
  // as no match.
  if (count != 1) return std::nullopt;
  return *match;
}

Result<void> UserStore::LinkIdentity(std::string_view username, std::string_view provider,
                                     std::string_view subject, std::string_view email, Time at) {
  if (provider.empty() || subject.empty())
    return Fail("an identity needs a provider and a subject");
  return Mutate([&](Table& t) -> Result<bool> {
    auto it = t.find(username);
    if (it == t.end()) return Fail(UserNotFound(username));
    // The whole table is searched because a provider and subject pair may belong to one account
    // only.
    for (const auto& [key, u] : t) {
      for (const auto& id : u.Identities) {
        if (id.Provider != provider || id.Subject != subject) continue;
        // Linking the same identity again succeeds without a write, and the email and time already
        // stored are kept.
        if (key == it->first) return false;
        return Fail(ErrIdentityLinkedElsewhere());
      }
    }
    it->second.Identities.push_back(LinkedIdentity{std::string(provider), std::string(subject),
                                                   std::string(email), IsZero(at) ? Now() : at});
    return true;
  });
}

Result<void> UserStore::UnlinkIdentity(std::string_view username, std::string_view provider,
                                       std::string_view subject) {
  return Mutate([&](Table& t) -> Result<bool> {
    auto it = t.find(username);
    if (it == t.end()) return Fail(UserNotFound(username));
    User& u = it->second;
    std::vector<LinkedIdentity> kept;
    for (const auto& id : u.Identities) {
      if (id.Provider != provider || id.Subject != subject) kept.push_back(id);
    }
    // Equal sizes mean nothing was removed, so the identity was not there.
    if (kept.size() == u.Identities.size())
      return Fail("that sign-in is not linked to this account");
    // Refuses to remove the last way in. With no password and no passkeys, one of two identities
    // can go, but a sole identity cannot. The test comes before the assignment to the account.
    if (kept.empty() && u.PasswordHash.empty() && u.Passkeys.empty()) {
      return Fail(
          "this is the only way into the account; set a password or link another sign-in first");
    }
    u.Identities = std::move(kept);
    return true;
  });
}

Result<User> UserStore::CreateExternal(std::string_view email, std::string_view display_name,
                                       Role role, const Persona& persona, std::string_view provider,
                                       std::string_view subject, std::string_view identity_email,
                                       Time at) {
  if (provider.empty() || subject.empty())
    return Fail("an identity needs a provider and a subject");
  // Filled inside the callback but returned only if the save succeeds.
  User created;
  auto r = Mutate([&](Table& t) -> Result<bool> {
    for (const auto& [key, u] : t) {
      for (const auto& id : u.Identities) {
        if (id.Provider == provider && id.Subject == subject)
          return Fail(ErrIdentityLinkedElsewhere());
      }
      if (!email.empty() && SameEmail(u.Email, email)) {
        return Fail("an account with that email already exists");
      }
    }
    std::string base = UsernameBase(email, display_name, provider);
    // Case is ignored because Authenticate also falls back to a folded match, where "Ann" and
    // "ann" would be ambiguous.
    auto taken = [&](std::string_view name) {
      if (IsReserved(name)) return true;
      for (const auto& [key, u] : t) {
        if (EqualFold(key, name)) return true;
      }
      return false;
    };
    std::string candidate = base;
    // Counting starts at 2, so a taken "ann" becomes "ann2", then "ann3". A reserved base gets a
    // number in the same way.
    for (int n = 2; taken(candidate); n++) {
      std::string counter = std::to_string(n);
      std::string head = base;
      // The base gives up room for the counter: a 32-character base with "2" is cut to 31, and
      // with "10" to 30. Each try starts from the full base.
      if (head.size() + counter.size() > kMaxUsername) head.resize(kMaxUsername - counter.size());
      candidate = head + counter;
    }
    if (auto v = ValidateUsername(candidate); !v) return Fail(v.error());
    created = User{};
    created.Username = candidate;
    created.Role = String(role);
    created.Persona = persona.String();
    created.Email = std::string(TrimSpace(email));
    created.DisplayName = std::string(TrimSpace(display_name));
    created.Identities.push_back(LinkedIdentity{std::string(provider), std::string(subject),
                                                std::string(identity_email),
                                                IsZero(at) ? Now() : at});
    t[candidate] = created;
    return true;
  });
  if (!r) return Fail(r.error());
  return created;
}

// ---- Names and profile texts --------------------------------------------------------------

std::string NormaliseUsername(std::string_view name) { return std::string(TrimSpace(name)); }

bool IsEmailIdentifier(std::string_view login) { return login.find('@') != std::string_view::npos; }

// Judges the trimmed name but does not hand it back, so a caller must trim before storing, as Set
// does with NormaliseUsername. Lengths are in bytes.
Result<void> ValidateUsername(std::string_view name) {
  std::string_view n = TrimSpace(name);
  if (n.empty()) return Fail("a username is required");
  if (n.find('@') != std::string_view::npos) {
    return Fail(
        "a username cannot contain '@' -- that is how an email address is told apart from a "
        "username at sign-in");
  }
  if (n.size() < kMinUsername)
    return Fail(Errorf("a username needs at least %d characters", kMinUsername));
  if (n.size() > kMaxUsername)
    return Fail(Errorf("a username can be at most %d characters", kMaxUsername));
  // The empty check above makes n[0] valid.
  bool pattern = IsAlnum(n[0]);
  for (char c : n) pattern = pattern && IsNameChar(c);
  if (pattern) {
    if (IsReserved(n)) return Fail(Errorf("%q is reserved by the panel; please choose another", n));
    return Ok();
  }
  return Fail(
      "a username can use letters, digits, dots, dashes and underscores, and must start with a "
      "letter or digit");
}

// Keeps the first spelling and the original order. Blanks and repeats do not count towards the
// limit of 20.
std::vector<std::string> CleanInterests(const std::vector<std::string>& interests) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const auto& raw : interests) {
    if (out.size() >= 20) break;
    std::string s(TrimSpace(raw));
    if (s.empty()) continue;
    s = CutAtCharacter(s, 40);
    // Duplicates are compared after the cut and without case, so two long entries that differ only
    // in the removed tail become one.
    std::string lower = ToLower(s);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
    seen.push_back(lower);
    out.push_back(std::move(s));
  }
  return out;
}

UserLookup LiveUserLookup(std::shared_ptr<UserStore> users) {
  // The closure shares ownership of the store. Generation is called for its throttled refresh, not
  // its number, so outside edits to the file show up after about a second, while changes made
  // through this store show at once.
  return [users = std::move(users)](const std::string& name) -> std::optional<UserData> {
    (void)users->Generation();
    return users->Access(name);
  };
}

UserGeneration LiveUserGeneration(std::shared_ptr<UserStore> users) {
  return [users = std::move(users)] { return users->Generation(); };
}

}  // namespace vl::auth
