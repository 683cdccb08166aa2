// The credential vault: one JSON document that maps an id (an environment id or a caller's own
// key) to a user name in clear and a password sealed with AES-256-GCM under a 32-byte key.
//
// The key comes from VL_CRED_KEY or from a key file (created on first use, never replaced).
// A single-host vault reads its file once; a document-backed vault re-reads its document before
// every operation. A vault whose stored document exists but cannot be read or decoded reads as
// empty and refuses every change, so the old entries are never overwritten by a document that
// lacks them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "creds/portable.h"

namespace vl::creds {

// One entry of the vault document.
struct Credential {
  std::string Username;
  std::string Password;  // sealed: base64 of nonce, ciphertext and tag

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("username", &Credential::Username, json::kOmitEmpty),
                           json::Field("password", &Credential::Password, json::kOmitEmpty));
  }
};

// Where a vault document lives.
class Persist {
 public:
  virtual ~Persist() = default;
  // The document's bytes; empty (and no error) when there is none.
  virtual Result<std::string> Load() = 0;
  virtual Result<void> Save(std::string_view data) = 0;
};

// A vault document as a file, replaced atomically (temporary file and rename) with mode 0600
// for a new file.
class FilePersist : public Persist {
 public:
  explicit FilePersist(std::string path) : path_(std::move(path)) {}
  Result<std::string> Load() override;
  Result<void> Save(std::string_view data) override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The text of a refused change to a vault whose document could not be read.
inline constexpr std::string_view kUnreadableVault =
    "the stored credentials could not be read, so they were not changed: %v";

class Store {
 public:
  // `reload`: the document may change behind the vault's back; re-read it before every
  // operation. `lock_key` serialises the changes of all vaults given the same key (vaults of one
  // workspace made per request); empty means only this object's own lock.
  Store(std::shared_ptr<Persist> persist, std::string key_path, bool reload,
        std::string lock_key = "");
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  struct Entry {
    std::string username;
    std::string password;
    bool found = false;
  };
  // The user name and opened password. A password that does not open (another key) reads as
  // empty, found only when there is a user name.
  Entry Get(std::string_view id);
  std::string Password(std::string_view id);
  // Every id and whether a password is stored for it; nothing is decrypted.
  std::map<std::string, bool> Has();
  // Ids with a non-empty user name.
  std::map<std::string, std::string> Usernames();

  // An empty user name or password keeps the stored one.
  Result<void> Set(std::string_view id, std::string_view username, std::string_view password);
  // Removes the entry (no error when absent) and saves.
  Result<void> Delete(std::string_view id);

  // The opened entries of `ids`, of every id without a list; entries with neither user name nor
  // password are left out. Fails on the first password that does not open.
  Result<PlainTable> ExportPlainFor(const std::optional<std::vector<std::string>>& ids);
  // Applies an opened table; entries applied before an error stay applied.
  Result<void> ImportPlain(const PlainTable& table);

  const std::string& key_path() const { return key_path_; }

 private:
  // The fresh table (re-read for document-backed vaults); keeps load_error_ current.
  void current();
  Result<void> save();
  Result<void> setLocked(std::string_view id, std::string_view username, std::string_view password);
  Result<void> deleteLocked(std::string_view id);
  Result<void> changeAllowed() const;

  std::shared_ptr<Persist> persist_;
  const std::string key_path_;
  const bool reload_;
  // Serialises read-change-save; shared between vaults of one lock key.
  std::shared_ptr<std::mutex> change_mu_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Credential> items_;
  std::optional<Error> load_error_;
};

// A file vault over `path`, key file "cred.key" beside it; the file is read once, now.
std::shared_ptr<Store> NewStore(const std::string& path);
// A vault over `persist` that re-reads its document before every operation.
std::shared_ptr<Store> NewStoreWith(std::shared_ptr<Persist> persist, const std::string& key_path,
                                    const std::string& lock_key = "");

}  // namespace vl::creds
