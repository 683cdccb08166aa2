#include "auth/session.h"

#include "auth/account_file.h"
#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/json/json.h"
#include "base/random.h"

namespace vl::auth {
namespace {

using namespace std::chrono_literals;

constexpr Duration kDefaultIdle = 30min;
constexpr Duration kDefaultMax = 12h;
constexpr Duration kRememberIdle = 7 * 24h;
constexpr Duration kRememberMax = 30 * 24h;
constexpr Duration kPersistEvery = 60s;

struct FileEntry {
  std::string TokenHash;
  std::string Username;
  std::string Role;
  std::string Persona;
  EnvRoleNames EnvRoles;
  std::string CreatedAt;
  std::string LastSeen;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("tokenHash", &FileEntry::TokenHash), Field("username", &FileEntry::Username),
        Field("role", &FileEntry::Role), Field("persona", &FileEntry::Persona, kOmitEmpty),
        Field("envRoles", &FileEntry::EnvRoles, kOmitEmpty),
        Field("createdAt", &FileEntry::CreatedAt), Field("lastSeen", &FileEntry::LastSeen));
  }
};

struct SessionsFile {
  std::vector<FileEntry> Sessions;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("sessions", &SessionsFile::Sessions));
  }
};

}  // namespace

std::string sessionKey(std::string_view token) { return Sha256Hex(token); }

Role Session::RoleFor(std::string_view env_id) const {
  return EffectiveRole(Role, EnvRoles, env_id);
}

SessionStore::SessionStore(Duration idle, Duration max, const Clock& clock)
    : idle_(idle > Duration::zero() ? idle : kDefaultIdle),
      max_(max > Duration::zero() ? max : kDefaultMax),
      remember_idle_(kRememberIdle),
      remember_max_(kRememberMax),
      clock_(clock) {}

void SessionStore::SetUserLookup(UserLookup lookup) {
  std::lock_guard lock(mu_);
  lookup_ = std::move(lookup);
}

bool SessionStore::ExpiredLocked(const Session& s, Time now) const {
  Duration idle = s.Remember ? remember_idle_ : idle_;
  Duration max = s.Remember ? remember_max_ : max_;
  return now - s.LastSeen > idle || now - s.CreatedAt > max;
}

int SessionStore::PurgeLocked(Time now) {
  int remembered = 0;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (ExpiredLocked(it->second, now)) {
      if (it->second.Remember) remembered++;
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return remembered;
}

void SessionStore::PersistLocked(Time now) {
  if (path_.empty()) return;
  last_persist_ = now;
  json::Array entries;
  for (const auto& [key, s] : sessions_) {  // the map keeps them sorted by hash
    if (!s.Remember) continue;
    FileEntry e;
    e.TokenHash = key;
    e.Username = s.Username;
    e.Role = String(s.Role);
    e.Persona = s.Persona.String();
    e.EnvRoles = EnvRoleNamesOf(s.EnvRoles);
    e.CreatedAt = FormatRFC3339Nano(s.CreatedAt);
    e.LastSeen = FormatRFC3339Nano(s.LastSeen);
    entries.push_back(json::ToValue(e));
  }
  if (entries.empty()) {
    (void)RemoveFile(path_);
    return;
  }
  json::Object doc;
  doc["sessions"] = std::move(entries);
  // Memory stays authoritative: a failed write is tried again with the next change.
  (void)WriteAccountFile(path_, json::WriteIndent(doc));
}

Result<Session> SessionStore::Create(const std::string& username, Role role, const Persona& persona,
                                     const EnvRoles& env_roles, bool external) {
  Session s;
  s.External = external;
  s.Token = RandomHex(32);
  s.Username = username;
  s.Role = role;
  s.Persona = persona;
  s.EnvRoles = env_roles;
  Time now = clock_.Now();
  s.CreatedAt = s.LastSeen = now;
  std::lock_guard lock(mu_);
  if (PurgeLocked(now) > 0) PersistLocked(now);
  sessions_[sessionKey(s.Token)] = s;
  return s;
}

std::optional<Session> SessionStore::Get(std::string_view token) {
  Time now = clock_.Now();
  std::string key = sessionKey(token);
  std::string username;
  auto drop = [&](auto it) {
    bool remembered = it->second.Remember;
    sessions_.erase(it);
    if (remembered) PersistLocked(now);
    return std::nullopt;
  };
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return std::nullopt;
    Session& s = it->second;
    if (ExpiredLocked(s, now)) return drop(it);
    if (!lookup_ || s.External) {
      s.LastSeen = now;
      if (s.Remember && now - last_persist_ >= kPersistEvery) PersistLocked(now);
      return s;
    }
    username = s.Username;
  }
  // The account is read outside the lock (it looks at the users file), so that requests of
  // other sessions, and of this one, do not queue behind it.
  auto current = lookup_(username);
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return std::nullopt;  // signed out meanwhile
  if (!current) return drop(it);
  Session& s = it->second;
  s.Role = current->role;
  s.Persona = current->persona;
  s.EnvRoles = current->env_roles;
  s.LastSeen = now;
  if (s.Remember && now - last_persist_ >= kPersistEvery) PersistLocked(now);
  return s;
}

void SessionStore::Delete(std::string_view token) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sessionKey(token));
  if (it == sessions_.end()) return;
  bool remembered = it->second.Remember;
  sessions_.erase(it);
  if (remembered) PersistLocked(clock_.Now());
}

std::optional<Session> SessionStore::ActiveOther(std::string_view token) {
  Time now = clock_.Now();
  std::string own = token.empty() ? std::string() : sessionKey(token);
  std::lock_guard lock(mu_);
  std::optional<Session> best;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (!own.empty() && it->first == own) {
      ++it;
      continue;
    }
    if (ExpiredLocked(it->second, now)) {
      it = sessions_.erase(it);
      continue;
    }
    if (!best || it->second.LastSeen > best->LastSeen) best = it->second;
    ++it;
  }
  return best;
}

void SessionStore::DeleteAll() {
  std::lock_guard lock(mu_);
  sessions_.clear();
  PersistLocked(clock_.Now());
}

void SessionStore::MarkRemember(std::string_view token) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sessionKey(token));
  if (it == sessions_.end()) return;
  it->second.Remember = true;
  PersistLocked(clock_.Now());
}

Result<void> SessionStore::LoadSessions(const std::string& path, const UserLookup& lookup) {
  std::lock_guard lock(mu_);
  path_ = path;
  Time now = clock_.Now();
  auto data = ReadAccountFile(path);
  if (!data) return Fail(data.error());
  if (!*data) return Ok();
  SessionsFile file;
  if (auto r = json::Unmarshal(**data, file); !r) {
    return Fail(Errorf("parsing %s: %w", path, r.error()));
  }
  bool dropped = false;
  for (const auto& e : file.Sessions) {
    if (e.TokenHash.empty() || e.Username.empty()) continue;
    auto role = ParseRole(e.Role);
    auto persona = ParsePersona(e.Persona);
    auto env_roles = ParseEnvRoles(e.EnvRoles);
    if (!role || !persona || !env_roles) {
      dropped = true;
      continue;
    }
    Session s;
    s.Username = e.Username;
    s.Role = *role;
    s.Persona = *persona;
    s.EnvRoles = *env_roles;
    if (lookup) {
      auto current = lookup(e.Username);
      if (!current) {
        dropped = true;
        continue;
      }
      s.Role = current->role;
      s.Persona = current->persona;
      s.EnvRoles = current->env_roles;
    }
    s.CreatedAt = ParseStoredTime(e.CreatedAt);
    s.LastSeen = ParseStoredTime(e.LastSeen);
    s.Remember = true;
    if (ExpiredLocked(s, now)) {
      dropped = true;
      continue;
    }
    sessions_[e.TokenHash] = std::move(s);
  }
  if (dropped) PersistLocked(now);
  return Ok();
}

size_t SessionStore::RestoredCount() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [key, s] : sessions_) {
    if (s.Token.empty()) n++;
  }
  return n;
}

}  // namespace vl::auth
