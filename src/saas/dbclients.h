// One database client server per workspace, built on the workspace's first request from its own
// dbclient.yaml and kept for the life of the process.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cfgstore/store.h"
#include "saas/dbclient_factory.h"

namespace vl::saas {

class TenantDBClients {
 public:
  TenantDBClients(std::string version, std::shared_ptr<DBClientFactory> factory)
      : version_(std::move(version)), factory_(std::move(factory)) {}

  // The handler mounted at /api/dbclient/: the request goes, unchanged, to the server of its
  // workspace.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  // The workspace's server, built now when there is none. A failed build is not remembered.
  Result<std::shared_ptr<DBClientServer>> serverFor(const http::Request& r, const std::string& id);
  // After dbclient.yaml of the store's workspace was rewritten: a running server takes the
  // stored connections; a workspace without a server yet is left to its first request.
  void Reload(std::shared_ptr<cfgstore::Store> store);

 private:
  std::string version_;
  std::shared_ptr<DBClientFactory> factory_;
  std::mutex mu_;  // held while a server is looked up or built
  std::map<std::string, std::shared_ptr<DBClientServer>> servers_;
};

// The workspace id as a folder name: ASCII letters, digits, "-" and "_" kept, any other
// character "-", at most 64 characters, "-" and "_" trimmed from both ends, "workspace" when
// nothing is left.
std::string tenantDirName(std::string_view id);
// The workspace's own folder under VL_DBCLIENT_BACKUP_ROOT (default data/dbclient-backups).
std::string tenantBackupRoot(std::string_view id);
// Reading needs db.read, writing db.write.
std::pair<bool, bool> dbClientGuard(const http::Request& r);

}  // namespace vl::saas
