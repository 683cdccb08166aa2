/*
 * Keeps the credential table in memory and writes it back whole through a Persist after each
 * change, sealing passwords on the way in and opening them on the way out. Operations start with
 * current(), which refreshes the table when needed and records a failed load in load_error_;
 * changeAllowed() then turns that record into a refusal. Two locks are used, in this order:
 * change_mu_ around a whole read-change-save, and mu_ around the table itself. The methods ending
 * in Locked expect change_mu_ to be held and take mu_ themselves.
 */
#include "creds/store.h"

#include "base/files.h"
#include "base/format.h"
#include "creds/key.h"

namespace vl::creds {

Result<std::string> FilePersist::Load() {
  auto data = ReadFile(path_);
  if (!data) {
    // A missing file is the normal state before the first save, so it reads as an empty document.
    // Other failures must stay errors: read as empty, they would let the next save replace entries
    // that still exist.
    if (data.error().code() == std::errc::no_such_file_or_directory) return std::string();
    return Fail(data.error());
  }
  return data;
}

Result<void> FilePersist::Save(std::string_view data) {
  std::string dir = DirName(path_);
  // A bare file name has no folder to create.
  if (!dir.empty() && dir != ".") {
    if (auto r = MkdirAll(dir, 0755); !r) return r;
  }
  // Replaced whole: a crash during the write leaves the old vault, never half a document.
  AtomicWriteOptions opts;
  opts.mode = 0600;
  return WriteFileAtomic(path_, data, opts);
}

namespace {

// One lock per key, kept for the life of the process (keys are workspaces: few).
std::shared_ptr<std::mutex> LockFor(const std::string& key) {
  // Without a key the caller gets a mutex of its own, so unrelated vaults do not wait for each
  // other.
  if (key.empty()) return std::make_shared<std::mutex>();
  static std::mutex table_mu;
  static std::map<std::string, std::shared_ptr<std::mutex>> table;
  // Guards only the lookup in the table. The returned mutex is locked later by the vault, after
  // this guard is gone.
  std::lock_guard lock(table_mu);
  auto& slot = table[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// Outcome of reading a document: when error is set, items is empty.
struct Loaded {
  std::map<std::string, Credential> items;
  std::optional<Error> error;
};

Loaded Load(Persist& persist) {
  Loaded out;
  auto data = persist.Load();
  if (!data) {
    out.error = data.error();
    return out;
  }
  // Empty text is not valid JSON, so it has to be accepted as an empty vault before decoding.
  if (data->empty()) return out;
  auto r = json::Unmarshal(*data, out.items);
  if (!r) {
    // Decoding may have filled some entries before it failed; a partial table must not pass for
    // the whole one.
    out.items.clear();
    out.error = r.error();
  }
  return out;
}

}  // namespace

Store::Store(std::shared_ptr<Persist> persist, std::string key_path, bool reload,
             std::string lock_key)
    : persist_(std::move(persist)),
      key_path_(std::move(key_path)),
      reload_(reload),
      change_mu_(LockFor(lock_key)) {
  Loaded l = Load(*persist_);
  items_ = std::move(l.items);
  load_error_ = std::move(l.error);
}

// Call this before taking mu_: it locks mu_ itself, and a shared_mutex cannot be locked again by
// the thread that holds it.
void Store::current() {
  // A file vault reads its file once; it tries again only while that read failed, so that a
  // passing failure does not block changes until the next start.
  {
    std::shared_lock lock(mu_);
    if (!reload_ && !load_error_) return;
  }
  Loaded l = Load(*persist_);
  std::unique_lock lock(mu_);
  // Table and error are replaced together, so a later successful load also clears the refusal of
  // changes.
  items_ = std::move(l.items);
  load_error_ = std::move(l.error);
}

// Reads load_error_ without locking, so the caller must hold mu_.
Result<void> Store::changeAllowed() const {
  if (load_error_) return Fail(Errorf(kUnreadableVault, *load_error_));
  return Ok();
}

// Writes the whole table, not just the changed entry; the caller holds mu_. The std::map keeps the
// ids sorted, which gives the document a stable order.
Result<void> Store::save() {
  std::string data = json::MarshalIndent(items_) + "\n";
  return persist_->Save(data);
}

// Copies the entry under the shared lock and decrypts after releasing it, so key access does not
// hold up a writer.
Store::Entry Store::Get(std::string_view id) {
  current();
  Credential c;
  {
    std::shared_lock lock(mu_);
    auto it = items_.find(std::string(id));
    if (it == items_.end()) return {};
    c = it->second;
  }
  Entry e;
  e.username = c.Username;
  if (!c.Password.empty()) {
    // A failed decryption is not reported but falls through to the user name check. An entry for
    // "alice" sealed under another key gives "alice", an empty password and found true; without
    // the user name, found is false.
    if (auto p = decrypt(key_path_, c.Password)) {
      e.password = std::move(*p);
      e.found = true;
      return e;
    }
  }
  e.found = !e.username.empty();
  return e;
}

std::string Store::Password(std::string_view id) { return Get(id).password; }

std::map<std::string, bool> Store::Has() {
  current();
  std::shared_lock lock(mu_);
  std::map<std::string, bool> out;
  // True means that sealed text is stored, not that the present key opens it.
  for (const auto& [id, c] : items_) out[id] = !c.Password.empty();
  return out;
}

std::map<std::string, std::string> Store::Usernames() {
  current();
  std::shared_lock lock(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [id, c] : items_) {
    if (!c.Username.empty()) out[id] = c.Username;
  }
  return out;
}

Result<void> Store::setLocked(std::string_view id, std::string_view username,
                              std::string_view password) {
  if (id.empty()) return Fail("environment id is required");
  current();
  std::unique_lock lock(mu_);
  if (auto r = changeAllowed(); !r) return r;
  Credential c;
  // Starts from the stored entry, which is how an empty argument keeps its old value.
  if (auto it = items_.find(std::string(id)); it != items_.end()) c = it->second;
  if (!password.empty()) {
    // Sealing comes before the table is touched, so a key failure leaves both table and document
    // as they were.
    auto sealed = encrypt(key_path_, password);
    if (!sealed) return Fail(sealed.error());
    c.Password = std::move(*sealed);
  }
  if (!username.empty()) c.Username = std::string(username);
  items_[std::string(id)] = std::move(c);
  return save();
}

Result<void> Store::deleteLocked(std::string_view id) {
  current();
  std::unique_lock lock(mu_);
  if (auto r = changeAllowed(); !r) return r;
  items_.erase(std::string(id));
  return save();
}

Result<void> Store::Set(std::string_view id, std::string_view username, std::string_view password) {
  std::lock_guard change(*change_mu_);
  return setLocked(id, username, password);
}

Result<void> Store::Delete(std::string_view id) {
  std::lock_guard change(*change_mu_);
  return deleteLocked(id);
}

// An absent list selects the whole table, while an empty list selects nothing. Unknown ids are
// skipped, and a repeated id appears once because the selection is a map.
Result<PlainTable> Store::ExportPlainFor(const std::optional<std::vector<std::string>>& ids) {
  current();
  std::map<std::string, Credential> chosen;
  {
    std::shared_lock lock(mu_);
    if (ids) {
      for (const auto& id : *ids) {
        if (auto it = items_.find(id); it != items_.end()) chosen[id] = it->second;
      }
    } else {
      chosen = items_;
    }
  }
  PlainTable out;
  for (const auto& [id, c] : chosen) {
    Plain p;
    p.Username = c.Username;
    if (!c.Password.empty()) {
      auto opened = decrypt(key_path_, c.Password);
      if (!opened) return Fail(Errorf("environment %s: %w", id, opened.error()));
      p.Password = std::move(*opened);
    }
    if (!p.Username.empty() || !p.Password.empty()) out[id] = std::move(p);
  }
  return out;
}

Result<void> Store::ImportPlain(const PlainTable& table) {
  // Held for the whole table, so other changes under the same lock cannot slip in between entries.
  // The loop must call the Locked variants: Set and Delete would lock this non-recursive mutex
  // again.
  std::lock_guard change(*change_mu_);
  for (const auto& [id, p] : table) {
    if (id.empty()) continue;
    if (p.Password.empty()) {
      // setLocked keeps the old password when given an empty one, so the entry is removed first.
      // Importing user "ua" without a password over "old"/"oldpw" therefore leaves "ua" and no
      // password. If the user name is empty too, the removal is all that happens.
      if (auto r = deleteLocked(id); !r) return r;
      if (p.Username.empty()) continue;
    }
    if (auto r = setLocked(id, p.Username, p.Password); !r) {
      return Fail(Errorf("environment %s: %w", id, r.error()));
    }
  }
  return Ok();
}

// No lock key is passed, so two vaults made for the same path do not serialise their changes with
// each other.
std::shared_ptr<Store> NewStore(const std::string& path) {
  return std::make_shared<Store>(std::make_shared<FilePersist>(path),
                                 JoinPath(DirName(path), "cred.key"), false);
}

std::shared_ptr<Store> NewStoreWith(std::shared_ptr<Persist> persist, const std::string& key_path,
                                    const std::string& lock_key) {
  return std::make_shared<Store>(std::move(persist), key_path, true, lock_key);
}

}  // namespace vl::creds
