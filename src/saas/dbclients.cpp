/*
 * Routes a database client request to the server of its workspace, building that server from the
 * workspace's stored configuration when the map has none. ServeHTTP takes the workspace from the
 * request and asks serverFor, which looks up or builds under one mutex; Reload later gives an
 * already running server the rewritten document. The callbacks put into a server keep using the
 * workspace's store long after the request that built it. The backup folder is derived from the
 * workspace id.
 */
#include "saas/dbclients.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "api/core/config/cfg.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"

namespace vl::saas {
namespace {

// dbclient.yaml of the store; a missing document reads as empty.
Result<std::string> readDBClientDoc(const Context& ctx, cfgstore::Store& store) {
  auto data = store.Read(ctx, "dbclient.yaml");
  if (!data) {
    if (data.error().Is(cfgstore::ErrNotFound())) return std::string();
    return Fail(data.error());
  }
  return std::move(*data);
}

}  // namespace

// Walks the id by UTF-8 characters and writes one byte for each, so the name has at most 64 bytes.
// For example "-Ünit 7/a_" becomes "--nit-7-a_" and, trimmed, "nit-7-a".
std::string tenantDirName(std::string_view id) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < id.size() && chars < 64;) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    // The lead byte gives the length of the character, so a multi-byte one yields a single "-". A
    // stray continuation byte counts as one character.
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    bool keep = len == 1 && (std::isalnum(c) || c == '-' || c == '_');
    out += keep ? static_cast<char>(c) : '-';
    // A sequence cut off at the end of the id must not move the index past it.
    i += std::min(len, id.size() - i);
    ++chars;
  }
  size_t b = out.find_first_not_of("-_");
  if (b == std::string::npos) return "workspace";
  size_t e = out.find_last_not_of("-_");
  return out.substr(b, e - b + 1);
}

std::string tenantBackupRoot(std::string_view id) {
  const char* env = std::getenv("VL_DBCLIENT_BACKUP_ROOT");
  // A variable that is unset or holds only blanks selects the default folder.
  std::string root(TrimSpace(env ? env : ""));
  if (root.empty()) root = (std::filesystem::path("data") / "dbclient-backups").string();
  std::error_code ec;
  auto abs = std::filesystem::absolute(root, ec);
  // When the working directory cannot be resolved, the root is used as it was given.
  std::filesystem::path base = ec ? std::filesystem::path(root) : abs;
  return (base / tenantDirName(id)).string();
}

std::pair<bool, bool> dbClientGuard(const http::Request& r) {
  return {api::core::RequestHasFeature(r, "db.read"), api::core::RequestHasFeature(r, "db.write")};
}

void TenantDBClients::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  auto tenant = api::core::TenantFrom(r);
  if (!tenant || tenant->ID.empty()) {
    http::PlainError(w, "no workspace for this request", 403);
    return;
  }
  auto server = serverFor(r, tenant->ID);
  if (!server) {
    // The cause goes to the log only; the client gets a general message.
    log::Printf("dbclient: building server for tenant %s: %v", tenant->ID, server.error());
    http::PlainError(w, "could not load this workspace's database connections", 500);
    return;
  }
  (*server)->Handler()(w, r);
}

Result<std::shared_ptr<DBClientServer>> TenantDBClients::serverFor(const http::Request& r,
                                                                   const std::string& id) {
  // The lock is held through the whole build, so two first requests of one workspace cannot make
  // two servers: the second waits and finds the first one's.
  std::lock_guard lock(mu_);
  if (auto it = servers_.find(id); it != servers_.end()) return it->second;
  auto store = api::core::Cfg(r);
  auto data = readDBClientDoc(r.ctx, *store);
  if (!data) return Fail(data.error());
  auto config = factory_->Parse(*data);
  if (!config) return Fail(config.error());
  DBClientOptions o;
  o.Config = std::move(*config);
  o.Version = version_;
  // Weak: the server this goes into may be kept by the factory itself.
  o.Persist = [store, weak = std::weak_ptr<DBClientFactory>(factory_)](
                  const DBClientConfig& c) -> Result<void> {
    auto factory = weak.lock();
    if (!factory) return Fail("the database client has gone");
    auto yaml = factory->Marshal(c);
    if (!yaml) return Fail(yaml.error());
    // The callbacks use a background context because they run after the building request, and its
    // context, may have ended.
    return store->Write(Context::Background(), "dbclient.yaml", *yaml);
  };
  o.Isolated = true;
  // The workspace's schedules survive a restart of the panel.
  o.ReadSchedules = [store]() -> Result<std::optional<std::string>> {
    auto data = store->Read(Context::Background(), "schedules.json");
    if (data) return std::optional<std::string>(std::move(*data));
    // No stored schedules is a normal state, told apart from a read that failed.
    if (data.error().Is(cfgstore::ErrNotFound())) return std::nullopt;
    return Fail(data.error());
  };
  o.WriteSchedules = [store](std::string_view data) {
    return store->Write(Context::Background(), "schedules.json", data);
  };
  o.BackupDir = tenantBackupRoot(id);
  o.Tunnels = DBClientTunnel(store);
  o.Environments = DBClientEnvironments(store);
  // A workspace's saved connections must not reach the panel's own network (its loopback
  // services, the control-plane database among them).
  o.Dial = api::core::SaasDialControl;
  auto server = factory_->NewWithOptions(std::move(o));
  if (!server) return Fail("the database client could not be built");
  // The guard is set before the server enters the map, so no request can get a server without it.
  // The returns above leave the map untouched, and the next request tries again.
  server->SetGuard(dbClientGuard);
  servers_[id] = server;
  return server;
}

void TenantDBClients::Reload(std::shared_ptr<cfgstore::Store> store) {
  if (!store) return;
  // The store's scope serves as the map key, so it must equal the tenant ID under which serverFor
  // filed the server.
  const std::string scope = cfgstore::ScopeOf(*store);
  if (scope.empty()) return;
  std::shared_ptr<DBClientServer> server;
  {
    // The lock covers only the lookup. The copied pointer keeps the server alive while the
    // document is read and parsed, and requests are not held up meanwhile.
    std::lock_guard lock(mu_);
    auto it = servers_.find(scope);
    if (it == servers_.end()) return;
    server = it->second;
  }
  auto data = readDBClientDoc(Context::Background(), *store);
  if (!data) {
    // On a failed read or parse the server keeps the connections it already has.
    log::Printf("dbclient: reloading tenant %s after a settings import: %v", scope, data.error());
    return;
  }
  auto config = factory_->Parse(*data);
  if (!config) {
    log::Printf("dbclient: reloading tenant %s after a settings import: %v", scope, config.error());
    return;
  }
  server->Reload(*config);
}

}  // namespace vl::saas
