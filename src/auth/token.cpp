#include "auth/token.h"

#include <cxxabi.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "auth/account_file.h"
#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"

namespace vl::auth {
namespace {

struct FileToken {
  std::string ID, Name, Hash, Role;
  std::vector<std::string> Envs;
  EnvRoleNames EnvRoles;
  std::string CreatedAt, ExpiresAt, LastUsed;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("id", &FileToken::ID), Field("name", &FileToken::Name),
                           Field("hash", &FileToken::Hash), Field("role", &FileToken::Role),
                           Field("envs", &FileToken::Envs, kOmitEmpty),
                           Field("envRoles", &FileToken::EnvRoles, kOmitEmpty),
                           Field("createdAt", &FileToken::CreatedAt),
                           Field("expiresAt", &FileToken::ExpiresAt, kOmitEmpty),
                           Field("lastUsed", &FileToken::LastUsed, kOmitEmpty));
  }
};

struct TokensFile {
  std::vector<FileToken> Tokens;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("tokens", &TokensFile::Tokens));
  }
};

std::optional<Time> OptionalTime(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return ParseStoredTime(text);
}

// An exception's text for the log, whatever its type.
std::string Describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

}  // namespace

const Error& ErrTokenNotFound() {
  static const Error* e = new Error(Error::Sentinel("token not found"));
  return *e;
}

std::string hashSecret(std::string_view secret) { return Sha256Hex(secret); }

bool Token::AllowsEnv(std::string_view env_id) const {
  if (Envs.empty()) return true;
  return std::find(Envs.begin(), Envs.end(), env_id) != Envs.end();
}

Role Token::RoleFor(std::string_view env_id) const {
  return EffectiveRole(ParseRole(Role).value_or(auth::Role::kNone), EnvRoles, env_id);
}

Result<std::shared_ptr<TokenStore>> TokenStore::Load(const std::string& path, const Clock& clock) {
  std::shared_ptr<TokenStore> store(new TokenStore(path, clock));
  auto data = ReadAccountFile(path);
  if (!data) return Fail(data.error());
  if (!*data) return store;
  TokensFile file;
  if (auto r = json::Unmarshal(**data, file); !r) {
    return Fail(Errorf("parsing %s: %w", path, r.error()));
  }
  for (const auto& f : file.Tokens) {
    if (f.Hash.empty()) continue;
    if (auto r = ParseRole(f.Role); !r) return Fail(Errorf("token %q: %w", f.Name, r.error()));
    auto env_roles = ParseEnvRoles(f.EnvRoles);
    if (!env_roles) return Fail(Errorf("token %q: %w", f.Name, env_roles.error()));
    Token t;
    t.ID = f.ID;
    t.Name = f.Name;
    t.Hash = f.Hash;
    t.Role = f.Role;
    t.Envs = f.Envs;
    t.EnvRoles = std::move(*env_roles);
    t.CreatedAt = ParseStoredTime(f.CreatedAt);
    t.ExpiresAt = OptionalTime(f.ExpiresAt);
    auto last = OptionalTime(f.LastUsed);
    Entry& e = store->tokens_[t.Hash];
    e.token = std::move(t);
    if (last) e.last_used = last->time_since_epoch().count();
  }
  return store;
}

Token TokenStore::WithLastUse(const Entry& e) {
  Token t = e.token;
  if (int64_t ns = e.last_used.load(); ns != kNever) t.LastUsed = Time(Time::duration(ns));
  return t;
}

std::vector<Token> TokenStore::SortedLocked(const Token* add, std::string_view drop) const {
  std::vector<Token> sorted;
  sorted.reserve(tokens_.size() + 1);
  for (const auto& [hash, e] : tokens_) {
    if (hash != drop) sorted.push_back(WithLastUse(e));
  }
  if (add) sorted.push_back(*add);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Token& a, const Token& b) { return a.CreatedAt < b.CreatedAt; });
  return sorted;
}

std::string TokenStore::Encode(const std::vector<Token>& sorted) {
  json::Value list(nullptr);
  if (!sorted.empty()) {
    json::Array a;
    for (const Token& t : sorted) {
      FileToken f{t.ID,
                  t.Name,
                  t.Hash,
                  t.Role,
                  t.Envs,
                  EnvRoleNamesOf(t.EnvRoles),
                  FormatUTC(t.CreatedAt),
                  t.ExpiresAt ? FormatUTC(*t.ExpiresAt) : "",
                  t.LastUsed ? FormatUTC(*t.LastUsed) : ""};
      a.push_back(json::ToValue(f));
    }
    list = std::move(a);
  }
  json::Object doc;
  doc["tokens"] = std::move(list);
  return json::WriteIndent(doc);
}

Result<void> TokenStore::WriteTable(const Token* add, std::string_view drop) {
  std::vector<Token> sorted;
  bool owed;
  {
    // Checks go on meanwhile; a stamp made after the flag is cleared sets it again.
    std::shared_lock lock(mu_);
    owed = pending_.exchange(false);
    sorted = SortedLocked(add, drop);
  }
  // The folder is made for a token's creation or revocation, never for bookkeeping: a data
  // folder removed under a running store stays removed. The stamps stay in memory, and the next
  // write of a real change carries them.
  const bool stamps_only = add == nullptr && drop.empty();
  auto r = WriteAccountFile(path_, Encode(sorted), true,
                            stamps_only ? MissingFolder::kFail : MissingFolder::kMake);
  if (r) {
    told_folder_gone_ = false;
    return r;
  }
  if (stamps_only && r.error().code() == std::errc::no_such_file_or_directory &&
      !DirExists(DirName(path_))) {
    if (!std::exchange(told_folder_gone_, true)) {
      log::Printf("token store: %s is gone: last-use stamps not written", DirName(path_));
    }
    return r;
  }
  if (owed) {
    // The stamps the copy carried are still owed; set as a check sets it, so the writer wakes.
    bool was_set;
    {
      std::shared_lock lock(mu_);
      was_set = pending_.exchange(true);
    }
    if (!was_set) wake_.notify_one();
  }
  return r;
}

TokenStore::~TokenStore() {
  if (!writer_.joinable()) return;
  writer_.request_stop();
  writer_.join();
}

Result<void> TokenStore::SaveStamps() {
  std::lock_guard save(save_mu_);
  if (!pending_) return Ok();
  stamps_written_ = clock_.Now();
  return WriteTable(nullptr, {});
}

Result<void> TokenStore::Flush() { return SaveStamps(); }

void TokenStore::PaceStamps(std::stop_token stop) {
  // The clock may be a test's, which moves without waking anyone: look at it again at least
  // every tenth of a second.
  constexpr Duration kLookAgain = std::chrono::milliseconds(100);
  while (!stop.stop_requested()) {
    Time now = clock_.Now();
    Duration left;
    {
      std::lock_guard save(save_mu_);
      if (!stamps_written_ || now < *stamps_written_) return;  // a clock set back: no wait
      left = *stamps_written_ + kStampEvery - now;
    }
    if (left <= Duration::zero()) return;
    std::unique_lock lock(pace_mu_);
    pace_.wait_for(lock, stop, std::min(left, kLookAgain), [] { return false; });
  }
}

void TokenStore::WriteBehind(std::stop_token stop) {
  // What ended the last turn by throwing: nothing the writer meets ends the process.
  std::exception_ptr threw;
  while (!stop.stop_requested()) {
    try {
      if (threw) {
        // As after a failed write, the next try comes a pace later; timed here on the steady
        // clock, since the store's clock may be what threw.
        std::exception_ptr e = std::exchange(threw, nullptr);
        {
          std::unique_lock lock(pace_mu_);
          pace_.wait_for(lock, stop, kStampEvery, [] { return false; });
        }
        log::Printf("token store: writing last-use stamps to %s: %s", path_, Describe(e));
        continue;
      }
      {
        std::unique_lock lock(mu_);
        if (!wake_.wait(lock, stop, [&] { return pending_.load(); })) break;
      }
      PaceStamps(stop);
      // A failed write leaves the stamps owed: the next try comes a pace later.
      (void)SaveStamps();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      threw = std::current_exception();
      // The write may have taken the flag before it threw: the stamps it copied are still
      // owed. The writer is the one that waits for the flag, so nobody needs waking.
      pending_ = true;
    }
  }
  // Stopping: the stamps still owed are written once more.
  try {
    (void)SaveStamps();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    log::Printf("token store: writing last-use stamps to %s: %s", path_,
                Describe(std::current_exception()));
  }
}

Result<TokenStore::Created> TokenStore::Create(std::string_view name, Role role,
                                               const std::vector<std::string>& envs,
                                               Duration lifetime, const EnvRoles& env_roles) {
  if (TrimSpace(name).empty()) return Fail("token name must not be empty");
  Created c;
  c.secret = std::string(kTokenPrefix) + RandomHex(24);
  Token& t = c.token;
  t.ID = RandomHex(6);
  t.Name = std::string(name);
  t.Hash = hashSecret(c.secret);
  t.Role = String(role);
  t.Envs = envs;
  t.EnvRoles = env_roles;
  Time now = clock_.Now();
  t.CreatedAt = now;
  if (lifetime > Duration::zero()) t.ExpiresAt = now + lifetime;
  // The entry is made outside the lock, so that checks wait only for it to be linked in.
  Table fresh;
  fresh[t.Hash].token = t;
  auto node = fresh.extract(fresh.begin());
  std::lock_guard save(save_mu_);
  if (auto r = WriteTable(&t, {}); !r) return Fail(r.error());
  std::unique_lock lock(mu_);
  tokens_.insert(std::move(node));
  return c;
}

std::optional<Token> TokenStore::Verify(std::string_view secret) {
  if (secret.size() < kTokenPrefix.size() || !secret.starts_with(kTokenPrefix)) return std::nullopt;
  char hash[64];  // hashSecret's digits, without an allocation on every check
  Sha256HexInto(secret, hash);
  std::optional<Token> out;
  bool wake = false;
  {
    std::shared_lock lock(mu_);
    auto it = tokens_.find(std::string_view(hash, sizeof hash));
    if (it == tokens_.end()) return std::nullopt;
    Entry& e = it->second;
    Time now = clock_.Now();
    if (e.token.ExpiresAt && now > *e.token.ExpiresAt) return std::nullopt;
    // Checks of one token may stamp it out of order: the newest stamp stays. A stamp less than
    // kStampSlack newer than the stored one is not written: every worker's checks of one token
    // would otherwise fight over the one atomic, for a difference the file (written at most
    // once a second) and its readers cannot show.
    int64_t ns = now.time_since_epoch().count();
    int64_t seen = e.last_used.load(std::memory_order_relaxed);
    bool stamped = false;
    if (seen == kNever || ns - seen >= kStampSlack) {
      while (seen < ns && !e.last_used.compare_exchange_weak(seen, ns)) {
      }
      stamped = true;
    }
    out = e.token;
    out->LastUsed = now;
    if (stamped) {
      // The writer carries this stamp to the file within a second, in one rewrite with every
      // stamp left before it copies the tokens, so no check waits for a write.
      std::call_once(writer_once_, [this] {
        writer_ = std::jthread([this](std::stop_token s) { WriteBehind(s); });
      });
      wake = !pending_.load() && !pending_.exchange(true);
    }
  }
  if (wake) wake_.notify_one();
  return out;
}

Result<void> TokenStore::Revoke(std::string_view id) {
  std::lock_guard save(save_mu_);
  Table::iterator it;
  {
    std::shared_lock lock(mu_);
    it = std::find_if(tokens_.begin(), tokens_.end(),
                      [&](const auto& kv) { return kv.second.token.ID == id; });
    if (it == tokens_.end()) {
      return Fail(Error::WithCause(Sprintf("token %q not found", id), ErrTokenNotFound()));
    }
  }
  // Only the holder of save_mu_ takes tokens out, so `it` stays valid without the lock.
  if (auto r = WriteTable(nullptr, it->first); !r) return Fail(r.error());
  // Dropped outside the lock: checks wait only for the unlinking.
  Table::node_type gone;
  {
    std::unique_lock lock(mu_);
    gone = tokens_.extract(it);
  }
  return Ok();
}

std::vector<Token> TokenStore::List() const {
  std::shared_lock lock(mu_);
  std::vector<Token> out;
  for (const auto& [hash, e] : tokens_) {
    out.push_back(WithLastUse(e));
    out.back().Hash.clear();
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Token& a, const Token& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

}  // namespace vl::auth
