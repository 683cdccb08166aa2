/*
 * Keeps sign-ins in a map from token hash to entry and mirrors the remembered ones to a file.
 * Create adds an entry; Get finds it under the shared lock, answers at once when its account data
 * is current, and otherwise lets the lock go, asks the lookup and takes the lock again alone to
 * store the answer. The helpers named Locked expect the caller to hold mu_. PersistLocked rewrites
 * the whole file from memory and does nothing until LoadSessions has set the path, so loading
 * comes before any saving.
 */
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

int64_t NanosOf(Time t) { return t.time_since_epoch().count(); }
Time TimeOf(int64_t ns) { return Time(std::chrono::nanoseconds(ns)); }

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

// Reads LastSeen from the member s, not from the moved-from argument; this works because s is
// declared before seen and so is initialised first.
SessionStore::Entry::Entry(Session session) : s(std::move(session)), seen(NanosOf(s.LastSeen)) {}

// s.LastSeen is not updated by later requests, so the copy takes its time from seen.
Session SessionStore::Entry::Snapshot() const {
  Session out = s;
  out.LastSeen = TimeOf(seen.load(std::memory_order_relaxed));
  return out;
}

void SessionStore::SetUserLookup(UserLookup lookup, UserGeneration generation) {
  std::unique_lock lock(mu_);
  lookup_ = std::move(lookup);
  generation_ = std::move(generation);
}

// Idle time and total age are each enough to expire a session. A remembered one created 31 days
// ago is over its 30 days even if it was seen a second ago; exactly 30 days is still within the
// limit.
bool SessionStore::ExpiredLocked(const Entry& e, Time now) const {
  Duration idle = e.s.Remember ? remember_idle_ : idle_;
  Duration max = e.s.Remember ? remember_max_ : max_;
  return now - TimeOf(e.seen.load(std::memory_order_relaxed)) > idle || now - e.s.CreatedAt > max;
}

namespace {
size_t TokenIndex(std::string_view token) { return std::hash<std::string_view>{}(token); }
}  // namespace

// The fast index is tried first, and a miss or a token that differs falls through to the SHA-256
// key, so a hash collision costs time but not the right answer.
SessionStore::Map::iterator SessionStore::FindLocked(std::string_view token) {
  if (!token.empty()) {
    auto at = by_token_.find(TokenIndex(token));
    if (at != by_token_.end() && ConstantTimeEqual(at->second->second->s.Token, token)) {
      return at->second;
    }
  }
  char key[64];
  Sha256HexInto(token, key);
  return sessions_.find(std::string_view(key, sizeof key));
}

SessionStore::Map::iterator SessionStore::EraseLocked(Map::iterator it) {
  const std::string& token = it->second->s.Token;
  if (!token.empty()) {
    auto at = by_token_.find(TokenIndex(token));
    // Another session may hold this place after a collision, so it is cleared only when it points
    // at this entry. It has to go before the map's erase, which frees the token and ends the
    // iterator.
    if (at != by_token_.end() && at->second == it) by_token_.erase(at);
  }
  return sessions_.erase(it);
}

// Counts only the remembered sessions removed, since the caller needs the file rewritten just for
// those.
int SessionStore::PurgeLocked(Time now) {
  int remembered = 0;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (ExpiredLocked(*it->second, now)) {
      if (it->second->s.Remember) remembered++;
      it = EraseLocked(it);
    } else {
      ++it;
    }
  }
  return remembered;
}

void SessionStore::PersistLocked(Time now) {
  if (path_.empty()) return;
  last_persist_ns_.store(NanosOf(now), std::memory_order_relaxed);
  json::Array entries;
  for (const auto& [key, e] : sessions_) {  // the map keeps them sorted by hash
    const Session& s = e->s;
    if (!s.Remember) continue;
    FileEntry fe;
    fe.TokenHash = key;
    fe.Username = s.Username;
    fe.Role = String(s.Role);
    fe.Persona = s.Persona.String();
    fe.EnvRoles = EnvRoleNamesOf(s.EnvRoles);
    fe.CreatedAt = FormatRFC3339Nano(s.CreatedAt);
    fe.LastSeen = FormatRFC3339Nano(TimeOf(e->seen.load(std::memory_order_relaxed)));
    entries.push_back(json::ToValue(fe));
  }
  // With nothing left to remember, the file goes away instead of holding an empty list.
  if (entries.empty()) {
    (void)RemoveFile(path_);
    return;
  }
  json::Object doc;
  doc["sessions"] = std::move(entries);
  // Memory stays authoritative: a failed write is tried again with the next change.
  (void)WriteAccountFile(path_, json::WriteIndent(doc));
}

bool SessionStore::PersistDue(Time now) {
  int64_t at = NanosOf(now);
  int64_t last = last_persist_ns_.load(std::memory_order_relaxed);
  if (at - last < std::chrono::duration_cast<std::chrono::nanoseconds>(kPersistEvery).count()) {
    return false;
  }
  // Several threads under the shared lock can find the minute over; the exchange succeeds for one,
  // and the others see that the value has moved.
  return last_persist_ns_.compare_exchange_strong(last, at, std::memory_order_relaxed);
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
  std::unique_lock lock(mu_);
  // Sessions whose cookie is never sent again are met by no Get, so they are swept out here.
  if (PurgeLocked(now) > 0) PersistLocked(now);
  auto [it, added] = sessions_.insert_or_assign(sessionKey(s.Token), std::make_unique<Entry>(s));
  by_token_.emplace(TokenIndex(s.Token), it);  // a taken place leaves it to the SHA-256 key
  return s;
}

std::optional<Session> SessionStore::DropExpired(const std::string& key, Time now) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(key);
  // The lock was let go between Get's test and this one, so the entry may be gone or seen again by
  // now.
  if (it == sessions_.end() || !ExpiredLocked(*it->second, now)) return std::nullopt;
  bool remembered = it->second->s.Remember;
  EraseLocked(it);
  if (remembered) PersistLocked(now);
  return std::nullopt;
}

std::optional<Session> SessionStore::Get(std::string_view token) {
  Time now = clock_.Now();
  std::string key;  // copied only when the lock is let go before the session is answered
  std::string username;
  uint64_t generation = 0;
  {
    std::shared_lock lock(mu_);
    auto it = FindLocked(token);
    if (it == sessions_.end()) return std::nullopt;
    Entry& e = *it->second;
    if (ExpiredLocked(e, now)) {
      key = it->first;
      lock.unlock();
      return DropExpired(key, now);
    }
    bool current = !lookup_ || e.s.External;
    if (!current && generation_) {
      generation = generation_();
      current = e.generation == generation;
    }
    if (current) {
      e.seen.store(NanosOf(now), std::memory_order_relaxed);
      Session out = e.Snapshot();
      bool persist = e.s.Remember && PersistDue(now);
      lock.unlock();
      if (persist) {
        // A shared_mutex can't be upgraded, so the shared lock is released first. PersistLocked
        // reads the map afresh, so changes made in between are written too.
        std::unique_lock x(mu_);
        PersistLocked(now);
      }
      return out;
    }
    username = e.s.Username;
    key = it->first;
  }
  // The account is read outside the lock (it may look at the users file), so that requests of
  // other sessions, and of this one, do not queue behind it. The generation was read first, so
  // a change after it moves the number again.
  auto current = lookup_(username);
  std::unique_lock lock(mu_);
  // Looked up again by key, since the old iterator may have died while the lock was free.
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return std::nullopt;  // signed out meanwhile
  Entry& e = *it->second;
  if (!current) {
    bool remembered = e.s.Remember;
    EraseLocked(it);
    if (remembered) PersistLocked(now);
    return std::nullopt;
  }
  e.s.Role = current->role;
  e.s.Persona = current->persona;
  e.s.EnvRoles = current->env_roles;
  // The number read before the lookup is stored, not a newer one; if the generation went from 7 to
  // 8 meanwhile, the entry keeps 7 and the next Get asks again.
  e.generation = generation;
  e.seen.store(NanosOf(now), std::memory_order_relaxed);
  if (e.s.Remember && PersistDue(now)) PersistLocked(now);
  return e.Snapshot();
}

void SessionStore::Delete(std::string_view token) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(sessionKey(token));
  if (it == sessions_.end()) return;
  bool remembered = it->second->s.Remember;
  EraseLocked(it);
  if (remembered) PersistLocked(clock_.Now());
}

std::optional<Session> SessionStore::ActiveOther(std::string_view token) {
  Time now = clock_.Now();
  // An empty token leaves own empty, so no session is excluded.
  std::string own = token.empty() ? std::string() : sessionKey(token);
  std::unique_lock lock(mu_);
  const Entry* best = nullptr;
  int64_t best_seen = 0;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (!own.empty() && it->first == own) {
      ++it;
      continue;
    }
    if (ExpiredLocked(*it->second, now)) {
      it = EraseLocked(it);
      continue;
    }
    int64_t seen = it->second->seen.load(std::memory_order_relaxed);
    if (!best || seen > best_seen) {
      best = it->second.get();
      best_seen = seen;
    }
    ++it;
  }
  if (!best) return std::nullopt;
  return best->Snapshot();
}

void SessionStore::DeleteAll() {
  std::unique_lock lock(mu_);
  sessions_.clear();
  // The index holds iterators into sessions_, so it has to be emptied with it before the lock is
  // released.
  by_token_.clear();
  PersistLocked(clock_.Now());
}

void SessionStore::MarkRemember(std::string_view token) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(sessionKey(token));
  if (it == sessions_.end()) return;
  it->second->s.Remember = true;
  // Create writes nothing for the new session; it gets into the file here.
  PersistLocked(clock_.Now());
}

Result<void> SessionStore::LoadSessions(const std::string& path, const UserLookup& lookup) {
  std::unique_lock lock(mu_);
  path_ = path;
  Time now = clock_.Now();
  auto data = ReadAccountFile(path);
  if (!data) return Fail(data.error());
  // No data is not an error: path_ is set, so later sessions can still be saved.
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
    // The stored values have to parse even when the lookup is about to replace them.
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
    // Token stays empty because the file holds just its hash, so the entry gets no place in
    // by_token_ and FindLocked reaches it through the SHA-256 key.
    auto entry = std::make_unique<Entry>(std::move(s));
    if (ExpiredLocked(*entry, now)) {
      dropped = true;
      continue;
    }
    sessions_[e.TokenHash] = std::move(entry);
  }
  // One rewrite after the loop clears the dropped records from the file.
  if (dropped) PersistLocked(now);
  return Ok();
}

size_t SessionStore::RestoredCount() const {
  std::shared_lock lock(mu_);
  size_t n = 0;
  for (const auto& [key, e] : sessions_) {
    // Create gives each session a token, so an empty one marks an entry from the file.
    if (e->s.Token.empty()) n++;
  }
  return n;
}

}  // namespace vl::auth
