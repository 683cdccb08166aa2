// API tokens of single-host mode: config/tokens.json.
//
// A token's secret ("roppx_" and 48 hex digits) is shown once at creation; the store keeps only
// its SHA-256 and finds tokens by it. TokenStore is safe from any thread; it hands out copies.
#pragma once

#include <condition_variable>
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
  // The file's text for the tokens as they are (mu_ held).
  std::string EncodeLocked() const;
  // Creation and revocation: write the file now (save_mu_ and mu_ held).
  Result<void> SaveLocked();
  // A verification's rewrite of the file, now; `pending_` may already be cleared.
  void SaveVerified();
  // The writer thread: rewrites the file whenever verifications have left it stamps.
  void WriteBehind(std::stop_token stop);

  std::string path_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Token, std::less<>> tokens_;  // by hash
  const Clock& clock_;
  // Writes of the file take turns on save_mu_ (taken before mu_). A verification that finds no
  // write under way writes the file itself; one that finds a write under way (or one owed)
  // leaves its stamp to the writer thread, which rewrites the file once the current write is
  // done, so that no check waits for another's write. The flags are guarded by mu_.
  std::mutex save_mu_;
  bool writing_ = false;  // a verification's or the writer's rewrite is under way
  bool pending_ = false;  // a stamp awaits the writer's next rewrite
  std::condition_variable_any wake_;
  std::jthread writer_;  // started at the first hand-over; last, so it goes first
};

inline Result<std::shared_ptr<TokenStore>> LoadTokenStore(const std::string& path,
                                                          const Clock& clock = SystemClock()) {
  return TokenStore::Load(path, clock);
}

// SHA-256 of the whole secret, prefix included, as 64 lower-case hex digits.
std::string hashSecret(std::string_view secret);

}  // namespace vl::auth
