#include "dbclient/webui/desktop.h"

#include <cstdlib>
#include <mutex>
#include <set>

#include "api/core/exec/fsguard.h"
#include "api/core/gate/client_addr.h"
#include "api/core/gate/security.h"
#include "base/files.h"
#include "base/strings.h"
#include "cfgstore/store.h"
#include "dbclient/adapter/host_credentials.h"
#include "dbclient/adapter/registry.h"
#include "dbclient/adapter/sqlite.h"
#include "dbclient/factory/tunnels.h"

namespace vl::dbclient::webui {
namespace {

// The database files this process opened, so that the host file routes guard them as the
// client's own routes do.
std::mutex& openedMu() {
  static std::mutex mu;
  return mu;
}
std::set<std::string>& openedFiles() {
  static std::set<std::string> files;
  return files;
}

// The host file guard's answer as the SQLite adapter asks for it.
adapter::FilePolicy desktopFiles() {
  return [](std::string_view path) -> Result<void> {
    if (!api::core::FsPathAllowed(cfgstore::DesktopStore(), path)) {
      return Fail(adapter::OutsideAllowedFolders(path));
    }
    std::lock_guard lock(openedMu());
    openedFiles().emplace(path);
    return Ok();
  };
}

std::shared_ptr<cfgstore::Store> desktopStore() {
  // The desktop store lives for the whole process; nothing owns it through this pointer.
  return std::shared_ptr<cfgstore::Store>(std::shared_ptr<cfgstore::Store>(),
                                          &cfgstore::DesktopStore());
}

// One engine connection for monitor probes.
class ProbeAdapter : public dbclient::DBAdapter {
 public:
  ProbeAdapter(std::string engine, std::unique_ptr<adapter::Adapter> a, dbclient::DialControl dial,
               const HostRules& rules)
      : engine_(std::move(engine)), a_(std::move(a)), dial_(std::move(dial)) {
    if (auto* files = dynamic_cast<adapter::FilePolicyTaker*>(a_.get())) {
      files->SetFilePolicy(dial_ ? adapter::FilePolicy() : desktopFiles());
    }
    if (auto* creds = dynamic_cast<adapter::HostCredentialsTaker*>(a_.get())) {
      creds->SetHostCloudCredentials(rules.cloud_credentials);
    }
  }
  Result<void> Connect(const Context& ctx, const std::string& dsn) override {
    std::string use = dsn;
    if (dial_) {
      // A workspace's probes never reach the panel's machine, whatever its address's spelling.
      auto routed = DirectRoute(Context::WithReach(ctx, false), engine_, dsn, dial_);
      if (!routed) return Fail(routed.error());
      use = routed->Address;
    }
    return a_->Connect(ctx, use);
  }
  Result<void> Ping(const Context& ctx) override { return a_->Ping(ctx); }
  Result<void> Close() override { return a_->Close(); }

 private:
  std::string engine_;
  std::unique_ptr<adapter::Adapter> a_;
  dbclient::DialControl dial_;
};

class Factory : public dbclient::DBClientFactory {
 public:
  explicit Factory(HostRules rules) : rules_(rules) {}
  Result<config::Config> Parse(std::string_view yaml) override { return config::Parse(yaml); }
  Result<std::string> Marshal(const config::Config& c) override { return config::Marshal(c); }
  std::shared_ptr<dbclient::DBClientServer> NewWithOptions(
      dbclient::DBClientOptions options) override {
    Options o;
    o.Base = std::move(options);
    o.Owner = RequestOwner;
    o.Admin = RequestAdmin;
    o.SameOrigin = api::core::CheckOrigin;
    o.HostCloudCredentials = rules_.cloud_credentials;
    auto server = webui::NewWithOptions(std::move(o));
    // A workspace's backups run from the moment its server is built.
    server->StartBackups();
    return server;
  }
  Result<std::unique_ptr<dbclient::DBAdapter>> Adapter(const std::string& engine,
                                                       dbclient::DialControl dial) override {
    auto a = adapter::Get(engine);
    if (!a) return Fail(a.error());
    return std::unique_ptr<dbclient::DBAdapter>(
        std::make_unique<ProbeAdapter>(engine, std::move(*a), std::move(dial), rules_));
  }
  Result<dbclient::DBTunnel> Apply(const Context& ctx, const dbclient::DBTunnelOpener& open,
                                   const std::string& via, const std::string& engine,
                                   const std::string& dsn) override {
    return ApplyTunnel(ctx, open, via, engine, dsn);
  }

 private:
  HostRules rules_;
};

}  // namespace

std::shared_ptr<dbclient::DBClientFactory> NewFactory(HostRules rules) {
  return std::make_shared<Factory>(rules);
}

// The client's own files on this machine: the transfer folder (dumps, archives, backups,
// imported files), the folder backups default to, and the database files of its SQLite
// connections, saved or opened, that lie in the data folder. Reading them takes what the client's
// routes take; writing into them is for admins.
api::core::FsStoreSource DesktopFsStores(std::weak_ptr<Server> weak) {
  return [weak]() -> std::vector<api::core::FsStore> {
    api::core::FsStore store{.rule = {.what = "the database client's files",
                                      .read = auth::Role::kOperator,
                                      .feature = "db.read",
                                      .write = auth::Role::kAdmin}};
    store.folders.push_back(JoinPath("data", "dbclient-backups"));
    store.folders.push_back("dbclient-backups");
    if (const char* root = std::getenv("VL_DBCLIENT_BACKUP_ROOT")) {
      store.folders.emplace_back(TrimSpace(root));
    }
    if (auto server = weak.lock()) {
      auto c = server->config();
      store.folders.push_back(std::string(TrimSpace(c.Defaults.TransferDir)));
      for (const auto& [name, conn] : c.Connections) {
        std::string type = ToLower(conn.Type);
        if (type != "sqlite" && type != "sqlite3") continue;
        if (auto file = adapter::ParseSQLiteConnString(conn.DSN)) store.files.push_back(*file);
      }
    }
    {
      std::lock_guard lock(openedMu());
      store.files.insert(store.files.end(), openedFiles().begin(), openedFiles().end());
    }
    // Database files elsewhere are the user's own and keep the access the file routes give.
    std::erase_if(store.files, [](const std::string& f) { return !api::core::UnderRoot(f, "."); });
    return {std::move(store)};
  };
}

std::string RequestOwner(const http::Request& r) { return api::core::RequestUser(r).first; }
bool RequestAdmin(const http::Request& r) { return api::core::RequestUser(r).second == "admin"; }

Result<std::shared_ptr<Server>> NewDesktopServer(const std::string& version, HostRules rules) {
  const std::string path = config::DefaultConfigPath();
  auto loaded = config::LoadFile(path);
  if (!loaded) return Fail(loaded.error());
  Options o;
  o.Base.Config = std::move(*loaded);
  o.Base.Version = version;
  o.Base.Persist = [path](const config::Config& c) { return config::SaveFile(path, c); };
  auto store = desktopStore();
  o.Base.Tunnels = dbclient::DBClientTunnel(store);
  o.Base.Environments = dbclient::DBClientEnvironments(store);
  o.AuditPath = JoinPath(DirName(path), "dbclient-audit.log");
  o.SchedulesPath = JoinPath(DirName(path), "schedules.json");
  o.Files = desktopFiles();
  o.HostCloudCredentials = rules.cloud_credentials;
  o.Owner = RequestOwner;
  o.Admin = RequestAdmin;
  o.SameOrigin = api::core::CheckOrigin;
  auto server = NewWithOptions(std::move(o));
  server->SetGuard(api::core::DBClientGuard);
  return server;
}

}  // namespace vl::dbclient::webui
