// API tokens of single-host mode: config/tokens.json.
//
// A token's secret ("roppx_" and 48 hex digits) is shown once at creation; the store keeps only
// its SHA-256 and finds tokens by it. TokenStore is safe from any thread; it hands out copies.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/role.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"

namespace vl::auth {

inline constexpr std::string_view kTokenPrefix = "roppx_";

struct Token {
  std::string ID;    // 12 hex digits; names the token in the revoke route
  std::string Name;  // as given
  std::string Hash;  // SHA-256 hex of the secret; blank in every copy that List hands out
  std::string Role;  // role name as written at creation
  std::vector<std::string> Envs;  // empty: every environment
  // Lowers the role on single environments, as a user's per-environment roles do: a token
  // carries those of the account that created it. Empty: no restriction.
  auth::EnvRoles EnvRoles;
  Time CreatedAt{};
  std::optional<Time> ExpiresAt;
  std::optional<Time> LastUsed;

  bool Scoped() const { return !Envs.empty(); }
  // Unscoped tokens allow every environment; scoped ones the ids of Envs, byte for byte.
  bool AllowsEnv(std::string_view env_id) const;
  // The role on one environment (kNone for a role text that does not parse).
  auth::Role RoleFor(std::string_view env_id) const;
};

class TokenStore {
 public:
  // Reads the file; a missing file gives an empty store. `clock` must outlive the store.
  static Result<std::shared_ptr<TokenStore>> Load(const std::string& path,
                                                  const Clock& clock = SystemClock());
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;
  // Writes what the file still lacks before it goes.
  ~TokenStore();

  struct Created {
    std::string secret;  // shown once, kept nowhere
    Token token;
  };
  // A lifetime that is not positive means no expiry. A failed file write undoes the creation.
  Result<Created> Create(std::string_view name, Role role, const std::vector<std::string>& envs,
                         Duration lifetime, const EnvRoles& env_roles = {});
  // The token of a live secret (its last use recorded), or nullopt for unknown, malformed and
  // expired secrets.
  std::optional<Token> Verify(std::string_view secret);
  Result<void> Revoke(std::string_view id);
  // Every token without its hash, newest first.
  std::vector<Token> List() const;

 private:
  TokenStore(std::string path, const Clock& clock) : path_(std::move(path)), clock_(clock) {}
  // Copies of the tokens, oldest first (mu_ held), and the file's text for them.
  std::vector<Token> SortedLocked() const;
  static std::string Encode(const std::vector<Token>& sorted);
  // Creation and revocation: write the file now (save_mu_ and mu_ held).
  Result<void> SaveLocked();
  // The writer's rewrite of the file with the stamps left so far.
  void SaveVerified();
  // The writer thread: rewrites the file whenever verifications have left it stamps.
  void WriteBehind(std::stop_token stop);

  static constexpr int64_t kNever = INT64_MIN;  // no last use, in nanoseconds since the epoch
  // A token as stored: its last use apart, so that checks stamp it under the shared lock.
  struct Entry {
    Token token;  // LastUsed unset: it is last_used
    std::atomic<int64_t> last_used{kNever};
  };
  static Token WithLastUse(const Entry& e);

  std::string path_;
  // Checks, listings and the writer's copies share mu_; creation and revocation take it alone.
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> tokens_;  // by hash
  const Clock& clock_;
  // Writes of the file take turns on save_mu_ (taken before mu_). A verification leaves its
  // last-use stamp to the writer thread, which rewrites the file once for all the stamps left
  // since its last rewrite copied the tokens, so that no check waits for a write. A check sets
  // `pending_` under the shared lock, the writer tests it under the lock alone: no wake-up is
  // lost between the writer's test and its wait.
  std::mutex save_mu_;
  std::atomic<bool> pending_{false};  // a stamp awaits the writer's next rewrite
  std::condition_variable_any wake_;
  std::once_flag writer_once_;
  std::jthread writer_;  // started at the first verification; last, so it goes first
};

inline Result<std::shared_ptr<TokenStore>> LoadTokenStore(const std::string& path,
                                                          const Clock& clock = SystemClock()) {
  return TokenStore::Load(path, clock);
}

// SHA-256 of the whole secret, prefix included, as 64 lower-case hex digits.
std::string hashSecret(std::string_view secret);

}  // namespace vl::auth
