// Signed-in browser sessions of single-host mode.
//
// Sessions live in memory, keyed by the SHA-256 of their token; remember-me sessions are also
// kept in config/sessions.json (hashes only, never tokens) so that they survive a restart.
// Expiry is lazy: expired sessions are removed when an operation meets them.
//
// A session carries the account's role, persona and per-environment roles. With a user lookup
// installed (SetUserLookup), Get takes them afresh from the account whenever the accounts'
// generation moved since the session last did, so a lowered role or a deleted account applies
// to live sessions at their next request.
//
// SessionStore is safe from any thread. Get holds its lock shared (the last-seen time is kept
// apart, without the lock); the other operations hold it exclusively, file writes included.
// Callers receive copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "auth/role.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"

namespace vl::auth {

struct Session {
  std::string Token;  // 64 hex digits; empty for a session restored from the file
  std::string Username;
  auth::Role Role = auth::Role::kNone;
  auth::Persona Persona;
  auth::EnvRoles EnvRoles;
  Time CreatedAt{};
  Time LastSeen{};
  bool Remember = false;
  // Made by a provider's sign-in for a person who may have no local account: it keeps its own
  // role and persona, and its name never stands for a local account of the same name.
  bool External = false;

  // The role on one environment (per-environment roles only lower it).
  auth::Role RoleFor(std::string_view env_id) const;
};

// The current data of an account, or nullopt when it no longer exists (or no longer parses).
struct UserData {
  Role role = Role::kNone;
  Persona persona;
  EnvRoles env_roles;
};
using UserLookup = std::function<std::optional<UserData>(const std::string& username)>;
// A number that moves whenever an account may have changed.
using UserGeneration = std::function<uint64_t()>;

class SessionStore {
 public:
  // Limits that are not positive take their defaults (30 minutes idle, 12 hours at most).
  // Remember-me sessions: 7 days idle, 30 days at most. `clock` must outlive the store.
  SessionStore(Duration idle, Duration max, const Clock& clock = SystemClock());
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  Result<Session> Create(const std::string& username, Role role, const Persona& persona,
                         const EnvRoles& env_roles, bool external = false);
  // The live session of the token (its last-seen time moved to now), or nullopt.
  std::optional<Session> Get(std::string_view token);
  void Delete(std::string_view token);
  // The most recently seen live session other than this token's.
  std::optional<Session> ActiveOther(std::string_view token);
  void DeleteAll();
  void MarkRemember(std::string_view token);
  // The clock that stamps the sessions' times.
  const Clock& clock() const { return clock_; }
  // Restores remembered sessions from `path` and writes there from now on. With a lookup, the
  // sessions of accounts that are gone are dropped and the others take the account's current
  // data.
  Result<void> LoadSessions(const std::string& path, const UserLookup& lookup);
  size_t RestoredCount() const;
  // Installs the lookup that Get consults; set once before serving. With `generation`, Get
  // asks the lookup again only when the number moved since the session's last answer; without
  // it, on every call.
  void SetUserLookup(UserLookup lookup, UserGeneration generation = nullptr);

  Duration IdleTTL() const { return idle_; }
  Duration MaxTTL() const { return max_; }

 private:
  struct Entry {
    explicit Entry(Session session);
    Session s;                     // its LastSeen is `seen`'s
    std::atomic<int64_t> seen{0};  // the last-seen time (ns since the epoch), moved under a
                                   // shared lock
    uint64_t generation = 0;       // of the accounts when s took the account's data; 0: never
    Session Snapshot() const;
  };

  bool ExpiredLocked(const Entry& e, Time now) const;
  int PurgeLocked(Time now);
  void PersistLocked(Time now);
  // Whether a remember-me session's last-seen time is due to be written; true for one caller.
  bool PersistDue(Time now);
  std::optional<Session> DropExpired(const std::string& key, Time now);

  using Map = std::map<std::string, std::unique_ptr<Entry>, std::less<>>;  // by sessionKey
  // The entry of `token`, or end (mu_ held, shared or alone).
  Map::iterator FindLocked(std::string_view token);
  // Removes the entry and its place in by_token_ (mu_ held alone).
  Map::iterator EraseLocked(Map::iterator it);

  mutable std::shared_mutex mu_;
  Map sessions_;
  // The sessions made by this process, by a plain hash of their token, which they hold anyway
  // (restored ones know only the token's SHA-256): a cookie is found without a SHA-256 on every
  // request, and the candidate's token is then compared in constant time. The tokens are the
  // store's own random ones, so no caller chooses where they land.
  std::unordered_map<size_t, Map::iterator> by_token_;
  Duration idle_, max_, remember_idle_, remember_max_;
  const Clock& clock_;
  std::string path_;
  std::atomic<int64_t> last_persist_ns_{0};
  UserLookup lookup_;
  UserGeneration generation_;
};

// SHA-256 of the token as 64 lower-case hex digits.
std::string sessionKey(std::string_view token);

}  // namespace vl::auth
