#include "api/core/exec/fsguard.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "api/core/gate/gate_test_support.h"
#include "base/files.h"
#include "base/json/json.h"
#include "base/testing/scoped_env.h"
#include "base/testing/work_dir.h"

namespace vl::api::core {
namespace {

using auth::Role;
using testing::AuditCapture;
using testing::EnableTokenAuth;
using testing::GateScope;

using vl::testing::ScopedEnv;
using vl::testing::WorkDir;

// A data directory as the working directory, put back afterwards.
class FsGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::canonical(wd_.path()).string();
    for (auto d : {"config", "logs", "scripts", "web", "work"})
      ASSERT_TRUE(MkdirAll(dir_ + "/" + d));
    ASSERT_TRUE(WriteFile(dir_ + "/config/users.json", "{}"));
    ASSERT_TRUE(
        WriteFile(dir_ + "/config/environments.json",
                  R"([{"id": "a", "rootPath": "/srv/vl-app"}, {"id": "b", "rootPath": 5}])"));
    ASSERT_TRUE(
        WriteFile(dir_ + "/config/config.json", R"({"fsAllowedRoots": ["/opt/vl-extra", ""]})"));
  }
  bool Allowed(const std::string& path) { return FsPathAllowed(store_, path); }

  WorkDir wd_{"vl-fs"};
  std::string dir_;
  cfgstore::FileStore store_{"config"};
  ScopedEnv unrestricted_{"VL_FS_UNRESTRICTED", nullptr};
  ScopedEnv audit_log_{"VL_AUDIT_LOG", nullptr};
  ScopedEnv known_hosts_{"VL_KNOWN_HOSTS", nullptr};
  ScopedEnv dbclient_config_{"TSRN_CONFIG", nullptr};
};

TEST_F(FsGuardTest, SecretAndAccountFilesAreNeverServed) {
  const std::string c = dir_ + "/config/";
  for (std::string name :
       {"users.json", "USERS.JSON", "tokens.json", "sessions.json", "credentials.json", "cred.key",
        "known_hosts", "vpn.json", "config.json", "dbclient.yaml", "mobile_devices.json",
        "assistant.json", "briefing.json", "git-account-tokens.json", "assistant-chat-1.json",
        "users.json.tmp", ".credentials.json.tmp4821", "audit.log", "known_hosts.d/acme"}) {
    EXPECT_TRUE(FsPathDenied(c + name)) << name;
    EXPECT_FALSE(Allowed(c + name)) << name;
  }
  EXPECT_TRUE(FsPathDenied("config/users.json"));  // relative to the data directory
  EXPECT_TRUE(FsPathDenied(dir_ + "/work/../config/./users.json"));
  EXPECT_TRUE(FsPathDenied(dir_ + "/logs/audit.log"));
  EXPECT_TRUE(FsPathDenied(dir_ + "/logs/audit.log.3"));
  EXPECT_FALSE(FsPathDenied(dir_ + "/logs/server.log"));
  EXPECT_TRUE(FsPathDenied(dir_ + "/scripts/cred_prod.xml"));
  EXPECT_FALSE(FsPathDenied(dir_ + "/scripts/deploy.ps1"));
  EXPECT_TRUE(FsPathDenied(dir_ + "/work/deep/.env.local"));
  EXPECT_TRUE(FsPathDenied("/srv/vl-app/.env"));
  EXPECT_FALSE(FsPathDenied(dir_ + "/work/.environment"));
  EXPECT_TRUE(FsPathDenied("/tmp/vl_key_0123456789abcdef"));
  // The same names elsewhere are ordinary files.
  EXPECT_TRUE(Allowed(dir_ + "/work/users.json"));
  EXPECT_TRUE(Allowed(dir_ + "/work/credentials.json"));

  ScopedEnv audit("VL_AUDIT_LOG", "work/trail.jsonl");
  ScopedEnv hosts("VL_KNOWN_HOSTS", (dir_ + "/work/hosts").c_str());
  EXPECT_TRUE(FsPathDenied(dir_ + "/work/trail.jsonl"));
  EXPECT_TRUE(FsPathDenied(dir_ + "/work/hosts"));
  // The database client's settings file in effect, however the variable is spaced.
  EXPECT_TRUE(Allowed(dir_ + "/work/db.yaml"));
  ScopedEnv dbclient("TSRN_CONFIG", " work/db.yaml ");
  EXPECT_TRUE(FsPathDenied(dir_ + "/work/db.yaml"));

  // Unrestricted access still keeps them closed.
  ScopedEnv open("VL_FS_UNRESTRICTED", "1");
  EXPECT_FALSE(Allowed(c + "users.json"));
  EXPECT_FALSE(Allowed(c + "cred.key"));
  EXPECT_TRUE(Allowed("/etc/hostname"));
}

TEST_F(FsGuardTest, RootsAndSymbolicLinks) {
  EXPECT_TRUE(Allowed(dir_ + "/work/a.txt"));
  EXPECT_TRUE(Allowed(dir_));
  EXPECT_TRUE(Allowed("/srv/vl-app/logs/x.log"));
  EXPECT_TRUE(Allowed("/opt/vl-extra"));
  EXPECT_FALSE(Allowed("/srv/vl-app2/x"));  // a sibling that merely starts with the root's name
  EXPECT_FALSE(Allowed("/etc/passwd"));
  EXPECT_FALSE(Allowed("/srv/vl-app/../../etc/passwd"));

  // Links are followed before paths are compared.
  std::filesystem::create_directory_symlink("/etc", dir_ + "/work/etc-link");
  EXPECT_FALSE(Allowed(dir_ + "/work/etc-link/passwd"));
  EXPECT_FALSE(Allowed(dir_ + "/work/etc-link/new-file"));
  std::filesystem::create_symlink(dir_ + "/config/users.json", dir_ + "/work/innocent.txt");
  EXPECT_TRUE(FsPathDenied(dir_ + "/work/innocent.txt"));
  std::filesystem::create_directory_symlink(dir_ + "/config", dir_ + "/work/cfg");
  EXPECT_TRUE(FsPathDenied(dir_ + "/work/cfg/tokens.json"));
  EXPECT_FALSE(Allowed(dir_ + "/work/cfg/tokens.json"));
  EXPECT_EQ(normalizePath(dir_ + "/work/cfg/x"), dir_ + "/config/x");
  EXPECT_TRUE(UnderRoot(dir_ + "/work/cfg/x", dir_ + "/config"));
}

// Only an environment that is this machine lends its root path to this machine's guard.
TEST_F(FsGuardTest, RootPathsOfOtherHostsAreNoRootsHere) {
  ASSERT_TRUE(WriteFile(dir_ + "/config/environments.json", R"([
      {"id": "remote", "host": "198.51.100.10", "type": "linux", "rootPath": "/etc"},
      {"id": "behind", "host": "localhost", "type": "linux", "targetHost": "198.51.100.11",
       "bastionKey": "/k", "rootPath": "/var"},
      {"id": "ssh-here", "host": "127.0.0.1", "type": "linux", "rootPath": "/srv/vl-looped"},
      {"id": "local", "host": "localhost", "type": "linux", "rootPath": "/srv/vl-local"}])"));
  struct Case {
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {"/etc/hostname", false},         {"/var/log/syslog", false},
      {"/srv/vl-looped/app.log", true}, {"/srv/vl-local/app.log", true},
      {"/srv/vl-app/x.log", false},  // its environment is gone
  };
  for (const auto& c : cases) EXPECT_EQ(Allowed(c.path), c.allowed) << c.path;
}

TEST_F(FsGuardTest, GuardAnswersAndAudits) {
  GateScope scope;
  AuditCapture capture;
  auto r = http::NewRequest("GET", "/api/fs/read");
  http::Recorder empty;
  EXPECT_FALSE(FsGuardCheck(empty, *r, ""));
  EXPECT_EQ(empty.code, 400);
  EXPECT_EQ(empty.body, "{\"error\":\"path is required\"}\n");
  EXPECT_TRUE(capture.Take().empty());

  http::Recorder ok;
  EXPECT_TRUE(FsGuardCheck(ok, *r, dir_ + "/work/a.txt"));
  EXPECT_TRUE(ok.body.empty());

  http::Recorder refused;
  EXPECT_FALSE(FsGuardCheck(refused, *r, "config/users.json"));
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(refused.body, "{\"error\":\"path is outside the allowed filesystem roots\"}\n");
  auto entries = capture.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "fs.denied");
  EXPECT_EQ(entries[0].Target, "config/users.json");
  EXPECT_EQ(entries[0].Detail, "path outside allowed roots");
  EXPECT_EQ(entries[0].Result, "denied");
  EXPECT_EQ(entries[0].User, "local");
}

TEST_F(FsGuardTest, WriteRoles) {
  EXPECT_EQ(FsWriteRole(dir_ + "/web/index.html"), Role::kAdmin);
  EXPECT_EQ(FsWriteRole(dir_ + "/scripts/deploy.ps1"), Role::kAdmin);
  EXPECT_EQ(FsWriteRole(dir_ + "/config/services.json"), Role::kAdmin);
  // The temporary folder is the one the process was given (TMPDIR), not always /tmp.
  EXPECT_EQ(FsWriteRole((std::filesystem::temp_directory_path() / "vl-upload.bin").string()),
            Role::kOperator);
  EXPECT_EQ(FsWriteRole("/srv/vl-app/release.zip"), Role::kDeployer);
}

// Puts (or, with an empty source, takes away) a module's stores in the gate's record, as
// start-up does.
void InstallStores(FsStoreSource source) {
  auto sec = std::make_shared<Security>();
  if (auto current = CurrentSecurity()) *sec = *current;
  if (source) {
    sec->FsStores["test-db"] = std::move(source);
  } else {
    sec->FsStores.erase("test-db");
  }
  InitSecurity(sec);
}

// The stores of the panel's own data ask through the file routes what their own routes ask.
TEST_F(FsGuardTest, StoresOfThePanelsDataKeepTheirOwnRoles) {
  GateScope scope;
  ASSERT_TRUE(MkdirAll(dir_ + "/heapdumps"));
  ASSERT_TRUE(MkdirAll(dir_ + "/work/dumps"));
  ASSERT_TRUE(WriteFile(dir_ + "/work/app.db", "x"));
  InstallStores([this] {
    return std::vector<FsStore>{{.rule = {.what = "the database client's files",
                                          .read = Role::kOperator,
                                          .feature = "db.read",
                                          .write = Role::kAdmin},
                                 .folders = {dir_ + "/work/dumps"},
                                 .files = {"work/app.db"}}};
  });
  struct Case {
    std::string path;
    std::optional<Role> read;  // none: no store
    Role write;
  };
  const std::vector<Case> cases = {
      {"heapdumps/api-1-20260101-000000.hprof", Role::kAdmin, Role::kAdmin},
      {dir_ + "/heapdumps", Role::kAdmin, Role::kAdmin},
      {"/var/tmp/velmora-heapdumps/x.hprof", Role::kAdmin, Role::kAdmin},
      {"config/custom_actions.json", Role::kAdmin, Role::kAdmin},
      {dir_ + "/work/dumps/shop.sql", Role::kOperator, Role::kAdmin},
      {dir_ + "/work/app.db", Role::kOperator, Role::kAdmin},
      {dir_ + "/work/app.db-wal", Role::kOperator, Role::kAdmin},
      {dir_ + "/work/.app.db.tmp77", Role::kOperator, Role::kAdmin},
      // Neighbours keep the access they had (the test's data folder lies in the temporary
      // folder, which an operator may write).
      {dir_ + "/work/app.db.bak", std::nullopt, Role::kOperator},
      {dir_ + "/work/dumps2/shop.sql", std::nullopt, Role::kOperator},
      {dir_ + "/heapdumps-old/x.hprof", std::nullopt, Role::kOperator},
      {dir_ + "/work/notes.txt", std::nullopt, Role::kOperator},
  };
  for (const auto& c : cases) {
    auto rule = FsPathStore(c.path);
    EXPECT_EQ(rule.has_value(), c.read.has_value()) << c.path;
    if (rule && c.read) {
      EXPECT_EQ(rule->read, *c.read) << c.path;
    }
    EXPECT_EQ(FsWriteRole(c.path), c.write) << c.path;
  }
  // Through a link the file reached decides.
  std::filesystem::create_symlink(dir_ + "/heapdumps", dir_ + "/work/hd");
  EXPECT_TRUE(FsPathAdminOnly(dir_ + "/work/hd/a.hprof"));
  // A heap dump folder of another local environment.
  ASSERT_TRUE(WriteFile(dir_ + "/config/environments.json",
                        R"([{"id": "local2", "host": "localhost", "type": "linux",
                             "rootPath": ")" +
                            dir_ + R"(/work/srv"}])"));
  EXPECT_TRUE(FsPathAdminOnly(dir_ + "/work/srv/heapdumps/a.hprof"));
  InstallStores(nullptr);
  EXPECT_FALSE(FsPathStore(dir_ + "/work/app.db"));
}

TEST_F(FsGuardTest, AStoreRefusesCallersBelowItsRuleAndAuditsThem) {
  GateScope scope;
  AuditCapture capture;
  EnableTokenAuth(dir_ + "/work/users.json", dir_ + "/work/tokens.json");
  InstallStores([this] {
    return std::vector<FsStore>{{.rule = {.what = "the database client's files",
                                          .read = Role::kOperator,
                                          .feature = "db.read",
                                          .write = Role::kAdmin},
                                 .folders = {dir_ + "/work/dumps"}}};
  });
  auto persona = [](std::string_view name) { return auth::ParsePersona(name).value(); };
  struct Case {
    Role role;
    auth::Persona persona;
    std::string path;
    std::string refusal;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {Role::kViewer, {}, "heapdumps/a.hprof", "requires admin role"},
      {Role::kDeployer, {}, "heapdumps/a.hprof", "requires admin role"},
      {Role::kAdmin, {}, "heapdumps/a.hprof", ""},
      {Role::kViewer, {}, dir_ + "/work/dumps/shop.sql", "requires operator role"},
      {Role::kOperator, {}, dir_ + "/work/dumps/shop.sql", ""},
      {Role::kOperator, persona("developer"), dir_ + "/work/dumps/shop.sql", ""},
      {Role::kDeployer, persona("manager"), dir_ + "/work/dumps/shop.sql",
       "reading the database client's files is not included in your persona"},
      {Role::kViewer, {}, dir_ + "/work/notes.txt", ""},
  };
  for (const auto& c : cases) {
    auto r = http::NewRequest("GET", "/api/files/download");
    auth::Session s;
    s.Username = "pat";
    s.Role = c.role;
    s.Persona = c.persona;
    RequestWithSession(*r, s);
    http::Recorder rec;
    EXPECT_EQ(FsGuardCheck(rec, *r, c.path), c.refusal.empty()) << c.path;
    auto entries = capture.Take();
    if (c.refusal.empty()) {
      EXPECT_TRUE(entries.empty()) << c.path;
      continue;
    }
    EXPECT_EQ(rec.code, 403) << c.path;
    EXPECT_EQ(rec.body, "{\"error\":\"" + c.refusal + "\"}\n") << c.path;
    ASSERT_EQ(entries.size(), 1u) << c.path;
    EXPECT_EQ(entries[0].Action, "request.denied");
    EXPECT_EQ(entries[0].User, "pat");
    EXPECT_EQ(entries[0].Result, "denied");
  }
  InstallStores(nullptr);
}

TEST(ShellCommands, RolesFollowTheProgramsThatRun) {
  struct Case {
    std::string command;
    Role want;
  } cases[] = {
      {"docker ps -a", Role::kOperator},
      {"DOCKER PS -A", Role::kOperator},
      {"docker logs --tail 50 web", Role::kOperator},
      {"top -bn1", Role::kOperator},
      {"taskkill /PID 42 /F", Role::kOperator},
      {"docker restart web", Role::kOperator},
      {"docker rm -f web", Role::kDeployer},
      {"docker run --rm alpine true", Role::kDeployer},
      {"/usr/bin/docker ps", Role::kOperator},
      {"docker stop web && docker start web", Role::kOperator},
      {"docker ps; docker rm old", Role::kDeployer},
      {"powershell -NoProfile -ExecutionPolicy Bypass -File scripts\\upload_file.ps1 -Path x",
       Role::kDeployer},
      {"powershell -File \"scripts\\save_credential.ps1\"", Role::kAdmin},
      {"powershell -Command remote_fs_operations.ps1", Role::kAdmin},
      {"sh scripts/zeb_tailwrap_app.sh", Role::kOperator},
      {"dir", Role::kAdmin},
      {"", Role::kAdmin},
      // Naming a cheap command somewhere in the line does not lower what the line needs.
      {"rm -rf /srv/data docker ps", Role::kAdmin},
      {"del /q important.txt docker ps", Role::kAdmin},
      {"docker ps & del x", Role::kAdmin},
      {"docker ps | findstr web", Role::kAdmin},
      {"docker ps\nshutdown /s", Role::kAdmin},
      {"docker ps > out.txt", Role::kAdmin},
      {"docker ps $(rm -rf /)", Role::kAdmin},
      {"docker ps `reboot`", Role::kAdmin},
      {"docker ps 'x; reboot'", Role::kAdmin},
      {"docker exec web sh", Role::kAdmin},
      {"FOO=1 docker ps", Role::kAdmin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyShellCommand(c.command), c.want) << c.command;
  }
}

}  // namespace
}  // namespace vl::api::core
