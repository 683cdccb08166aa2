/*
 * Gives each configuration store its credential vault. The desktop vault is cached under a mutex
 * together with the path it was opened for; other stores get a new object per call.
 */
#include "api/core/config/creds_access.h"

#include <mutex>

#include "api/core/config/cfg.h"
#include "base/files.h"

namespace vl::api::core {

std::shared_ptr<creds::Store> Credentials() {
  static std::mutex mu;
  static std::shared_ptr<creds::Store> vault;
  static std::string vault_path;
  std::string path = AbsPath("config/credentials.json");
  if (path.empty()) path = "config/credentials.json";
  std::lock_guard lock(mu);
  // Callers that still hold the previous vault keep it alive after a path change; only later calls
  // see the new one.
  if (!vault || vault_path != path) {
    vault = creds::NewStore(path);
    vault_path = path;
  }
  return vault;
}

std::shared_ptr<creds::Store> CredsFor(const std::shared_ptr<cfgstore::Store>& store) {
  if (store.get() == &cfgstore::DesktopStore()) return Credentials();
  std::string doc = "credentials.json";
  // One lock per workspace document: read-change-save of concurrent requests never interleave.
  std::string lock_key = cfgstore::ScopeOf(*store) + '\0' + doc;
  return creds::NewStoreWith(std::make_shared<DocPersist>(store, doc), "config/cred.key", lock_key);
}

}  // namespace vl::api::core
