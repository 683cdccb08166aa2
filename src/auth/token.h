// API tokens of single-host mode: config/tokens.json.
//
// A token's secret ("roppx_" and 48 hex digits) is shown once at creation; the store keeps only
// its SHA-256 and finds tokens by it. TokenStore is safe from any thread; it hands out copies.
//
// Creation and revocation return once the file is on disk. A check records the token's last
// use in memory at once (List shows it) and leaves it to a writer thread, which carries the
// newest stamps to the file at most once a second, and when the store goes or Flush is called.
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

// What a revocation of an unknown id fails with (Is), apart from a failed write of the file.
const Error& ErrTokenNotFound();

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
  // A lifetime that is not positive means no expiry. The token exists once the file that holds
  // it is on disk; a failed write leaves the store as it was.
  Result<Created> Create(std::string_view name, Role role, const std::vector<std::string>& envs,
                         Duration lifetime, const EnvRoles& env_roles = {});
  // The token of a live secret (its last use recorded), or nullopt for unknown, malformed and
  // expired secrets.
  std::optional<Token> Verify(std::string_view secret);
  // Removes the token once the file without it is on disk. An unknown id fails with
  // ErrTokenNotFound; a failed write leaves the token in the store and the file, still valid.
  Result<void> Revoke(std::string_view id);
  // Every token without its hash, newest first.
  std::vector<Token> List() const;
  // Writes the last-use stamps the file still lacks now, without waiting for the writer's next
  // turn: for a stop or a restart into a new release.
  Result<void> Flush();

  // The writer carries last-use stamps to the file at most this often (on the store's clock).
  static constexpr Duration kStampEvery = std::chrono::seconds(1);

 private:
  static constexpr int64_t kNever = INT64_MIN;  // no last use, in nanoseconds since the epoch
  // Stamps closer than this to the stored one are not kept (nanoseconds).
  static constexpr int64_t kStampSlack = 1'000'000;
  // A token as stored: its last use apart, so that checks stamp it under the shared lock.
  struct Entry {
    Token token;  // LastUsed unset: it is last_used
    std::atomic<int64_t> last_used{kNever};
  };
  using Table = std::map<std::string, Entry, std::less<>>;  // by hash

  TokenStore(std::string path, const Clock& clock) : path_(std::move(path)), clock_(clock) {}
  static Token WithLastUse(const Entry& e);
  // Copies of the tokens, oldest first, with `add` added and the token of hash `drop` left out
  // (mu_ held, shared or alone).
  std::vector<Token> SortedLocked(const Token* add = nullptr, std::string_view drop = {}) const;
  static std::string Encode(const std::vector<Token>& sorted);
  // Writes the file for the table with `add` added and `drop` left out, flushed to disk before
  // its rename; the table itself is left alone (save_mu_ held, mu_ not). A write for last-use
  // stamps alone (nothing added or left out) does not make a missing folder again: it fails,
  // and the stamps it carried are no longer owed.
  Result<void> WriteTable(const Token* add, std::string_view drop);
  // Writes the stamps left since the last write, if any (save_mu_ not held).
  Result<void> SaveStamps();
  // The writer thread: rewrites the file for the stamps that checks leave, at most once every
  // kStampEvery, and once more when it stops. A turn that throws, whatever the type, is logged
  // and leaves the stamps owed for a try a pace later.
  void WriteBehind(std::stop_token stop);
  // Waits until kStampEvery has passed since the writer last wrote stamps, or a stop.
  void PaceStamps(std::stop_token stop);

  std::string path_;
  // Checks, listings and the copies that writes make share mu_; it is taken alone only to put a
  // token into the table or take one out, never across a write of the file.
  mutable std::shared_mutex mu_;
  Table tokens_;
  const Clock& clock_;
  // Writes of the file take turns on save_mu_ (taken before mu_), so they land in the order of
  // the changes they carry, and only the holder of save_mu_ adds or removes tokens: the table a
  // write copied under the shared lock is the table it changes afterwards.
  //
  // A check leaves its last-use stamp to the writer thread. A check sets `pending_` under the
  // shared lock, the writer tests it under the lock alone: no wake-up is lost between the
  // writer's test and its wait. Every write clears `pending_` as it copies the tokens, since the
  // copy carries every stamp made before.
  std::mutex save_mu_;
  std::atomic<bool> pending_{false};  // a stamp awaits a write
  std::condition_variable_any wake_;
  // When the writer last wrote stamps (save_mu_), and its wait between two of them.
  std::optional<Time> stamps_written_;
  // Whether the folder's absence was logged since the last write that landed (save_mu_).
  bool told_folder_gone_ = false;
  std::mutex pace_mu_;
  std::condition_variable_any pace_;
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
