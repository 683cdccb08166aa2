// The backup routes and the documents they write, with the panel as a process, for an admin
// token scoped to prod and an admin lowered to viewer on local and staging: a reset or import
// that would drop a connection through staging is refused whole; an environment that an admin
// pointed at this machine keeps its record and password; an export carries none of the panel's
// own secrets and names each one it hid. Beside them, what this machine's files give away: a
// remote environment's root path opens nothing here, a key path of this machine needs the reach
// of local, and a reference to a file without end is refused without filling the panel's memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "audit_file.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "monitor_panel.h"
#include "panel_process.h"
#include "scope_panel.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLocal = R"({"host": "localhost", "id": "local", "type": "linux"})";
constexpr std::string_view kStaging =
    R"({"host": "staging.invalid", "id": "staging", "type": "linux"})";

std::string List(const std::vector<std::string>& entries) { return "[" + Join(entries, ",") + "]"; }
std::string Prod(std::string_view host, std::string_view more = "") {
  return Sprintf(R"({"host": %q, "id": "prod", "type": "linux"%s})", host, more);
}

// The peak of the process's resident memory, in KiB (0 when it cannot be read).
long PeakKiB(pid_t pid) {
  auto status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  for (const auto& line : Split(*status, "\n")) {
    if (line.starts_with("VmHWM:")) return std::atol(line.substr(6).c_str());
  }
  return 0;
}

// ada (admin), pete (admin, viewer on local and staging), vera (viewer); ada's token "prod".
class BackupReach : public vl::testing::ScopePanelTest {
 protected:
  static void SetUpTestSuite() {
    StartPanel("vl-backup-reach", {{"ada", "admin", ""},
                                   {"pete", "admin", "local=viewer,staging=viewer"},
                                   {"vera", "viewer", ""}});
    prod_ = new std::string(Token("prod", {"prod"}));
  }
  static void TearDownTestSuite() {
    delete prod_;
    prod_ = nullptr;
    StopPanel();
  }

  void SetUp() override {
    ASSERT_FALSE(prod_->empty());
    ASSERT_TRUE(
        WriteFile(Config("environments.json"),
                  List({std::string(kLocal), Prod("prod.invalid"), std::string(kStaging)})));
    for (const char* doc : {"dbclient.yaml", "config.json"}) (void)RemoveFile(Config(doc));
    (void)Call("POST", "/api/environments/credential", "ada",
               R"({"envId": "prod", "clear": true})");
  }

  // The held callers, with the words that begin their refusals.
  struct Held {
    std::string who, subject;
  };
  static std::vector<Held> HeldCallers() {
    return {{*prod_, "this token is not scoped to environment "},
            {"pete", "your account is restricted to viewer on environment "}};
  }

  // The user name saved with prod's password, as ada's credential list shows it ("" for none).
  static std::string ProdUser() {
    auto v = Call("GET", "/api/environments/credential", "ada").json();
    if (!v.is_object()) return "";
    for (const char* list : {"usernames", "saved"}) {
      const json::Value* ids = v.as_object().if_contains(list);
      if (ids == nullptr || !ids->is_object()) continue;
      if (const json::Value* p = ids->as_object().if_contains("prod")) {
        return p->is_string() ? std::string(p->get_string()) : std::string("<saved>");
      }
    }
    return "";
  }
  static void SaveProdPassword(const std::string& user, const std::string& password) {
    auto saved = Call(
        "POST", "/api/environments/credential", "ada",
        json::Write(json::Object{{"envId", "prod"}, {"username", user}, {"password", password}}));
    ASSERT_EQ(saved.status, 200) << saved.body;
  }

  static inline std::string* prod_ = nullptr;
};

TEST_F(BackupReach, ResetAndImportLeaveAConnectionThroughStaging) {
  const std::string yaml =
      "connections:\n  stg:\n    type: postgres\n    dsn: postgres://app@db.invalid/shop\n"
      "    via: staging\n";
  ASSERT_TRUE(WriteFile(Config("dbclient.yaml"), yaml));
  const std::string another = json::Write(json::Object{
      {"documents",
       json::Object{{"dbclient.yaml",
                     "connections:\n  mine:\n    type: sqlite\n    dsn: /tmp/mine.db\n"}}}});
  for (const auto& held : HeldCallers()) {
    const size_t denied = vl::testing::AuditEntries(*data_, "request.denied").size();
    for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
             {"/api/settings/reset", R"({"documents": ["dbclient.yaml"]})"},
             {"/api/settings/import", another}}) {
      auto r = Call("POST", path, held.who, body);
      EXPECT_EQ(r.status, 403) << held.subject << path << ": " << r.body;
      EXPECT_EQ(r.error(), "the database connection \"stg\" tunnels through environment staging: " +
                               held.subject + "staging")
          << path;
      EXPECT_EQ(Doc("dbclient.yaml"), yaml) << held.subject << path;
    }
    EXPECT_TRUE(vl::testing::WaitFor(
        [&] { return vl::testing::AuditEntries(*data_, "request.denied").size() >= denied + 2; },
        5s));
  }
  // ada reaches staging: her reset drops the connection.
  auto reset = Call("POST", "/api/settings/reset", "ada", R"({"documents": ["dbclient.yaml"]})");
  EXPECT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(Doc("dbclient.yaml").find("stg"), std::string::npos);
}

// ada pointed prod at this machine and saved its password; neither held caller exports, restores
// or forgets that password, nor replaces or removes prod's record.
TEST_F(BackupReach, TheBackupRoutesLeaveAnEnvironmentAtThisMachineAlone) {
  const std::string here_list =
      List({std::string(kLocal), Prod("127.0.0.1"), std::string(kStaging)});
  ASSERT_EQ(Call("POST", "/api/environments", "ada", here_list).status, 200);
  SaveProdPassword("old-user", "an-older-password");
  // An older file, with the earlier password and prod elsewhere.
  auto older = Call("POST", "/api/settings/export", "ada",
                    R"({"includePasswords": true, "passphrase": "twelve chars"})");
  ASSERT_EQ(older.status, 200) << older.body;
  auto file = older.json();
  ASSERT_TRUE(file.is_object());
  file.as_object()["documents"].as_object()["environments.json"] =
      *json::Parse(List({std::string(kLocal), Prod("198.51.100.10"), std::string(kStaging)}));
  const std::string import =
      json::Write(json::Object{{"bundle", file}, {"passphrase", "twelve chars"}});
  SaveProdPassword("new-user", "the-current-password");
  const std::string environments = Doc("environments.json");

  for (const auto& held : HeldCallers()) {
    SCOPED_TRACE(held.subject);
    const std::string why = held.subject + "local (environment prod points at this machine)";
    auto exported = Call("POST", "/api/settings/export", held.who,
                         R"({"includePasswords": true, "passwordEnvIds": ["prod"],
                             "passphrase": "twelve chars"})");
    EXPECT_EQ(exported.status, 403) << exported.body;
    EXPECT_EQ(exported.error(), "none of the saved passwords you chose can be exported: " + why);

    auto imported = Call("POST", "/api/settings/import", held.who, import);
    EXPECT_EQ(imported.status, 200) << imported.body;
    EXPECT_NE(imported.body.find(why), std::string::npos) << imported.body;
    EXPECT_EQ(ProdUser(), "new-user");
    EXPECT_NE(Doc("environments.json").find("127.0.0.1"), std::string::npos);

    auto reset = Call("POST", "/api/settings/reset", held.who,
                      R"({"documents": ["environments.json"], "forgetPasswords": true})");
    EXPECT_EQ(reset.status, 200) << reset.body;
    EXPECT_EQ(ProdUser(), "new-user");
    auto envs = json::Parse(Doc("environments.json"));
    ASSERT_TRUE(envs && envs->is_array());
    bool prod_here = false;
    for (const auto& e : envs->get_array()) {
      prod_here = prod_here ||
                  (json::GetString(e, "id") == "prod" && json::GetString(e, "host") == "127.0.0.1");
    }
    EXPECT_TRUE(prod_here) << Doc("environments.json");
    ASSERT_TRUE(WriteFile(Config("environments.json"), environments));
  }
  // The control: ada's reset forgets it.
  auto reset = Call("POST", "/api/settings/reset", "ada",
                    R"({"documents": ["environments.json"], "forgetPasswords": true})");
  EXPECT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(ProdUser(), "");
}

TEST_F(BackupReach, AnExportByTheProdTokenHoldsNoPanelSecret) {
  ASSERT_TRUE(WriteFile(Config("config.json"), R"({"theme": "dark",
      "oidc": {"issuer": "https://id.invalid", "clientId": "panel", "clientSecret": "sk-oidc-1"},
      "reports": {"digest": {"smtpHost": "mail.invalid", "password": "sk-smtp-2"}},
      "auditForward": {"type": "splunk", "hecUrl": "https://hec.invalid/x",
                       "hecToken": "sk-hec-3", "headers": {"X-Key": "sk-header-4"}},
      "social": {"google": {"clientSecret": "sk-google-5"}},
      "gitAccounts": {"github": {"clientSecret": "sk-github-6"}},
      "monitoring": {"alerts": {"channels": [
          {"id": "c1", "type": "slack", "url": "https://hooks.invalid/sk-hook-7"}]},
        "targets": [{"id": "t1", "name": "db", "type": "postgres",
                     "connection": "postgres://u:sk-target-8@db.invalid/x"}]}})"));
  ASSERT_TRUE(WriteFile(Config("dbclient.yaml"),
                        "connections:\n  shop:\n    type: postgres\n"
                        "    dsn: postgres://app:sk-dsn-9@db.invalid/shop\n"));
  SaveProdPassword("deploy", "prod-password");
  const std::vector<std::string> secrets = {"sk-oidc-1",   "sk-smtp-2",   "sk-hec-3",
                                            "sk-header-4", "sk-google-5", "sk-github-6",
                                            "sk-hook-7",   "sk-target-8", "sk-dsn-9"};
  auto got = Call("POST", "/api/settings/export", *prod_,
                  R"({"includePasswords": true, "passphrase": "twelve chars"})");
  ASSERT_EQ(got.status, 200) << got.body;
  for (const auto& s : secrets) EXPECT_EQ(got.body.find(s), std::string::npos) << s;
  EXPECT_NE(got.body.find("\"credentials\""), std::string::npos);  // prod's own password
  std::vector<std::string> named;
  const json::Value answer = got.json();
  const json::Value* left_out = json::Get(answer, "passwordsLeftOut");
  ASSERT_NE(left_out, nullptr) << got.body;
  for (const auto& e : left_out->as_array()) {
    std::string id = json::GetString(e, "id");
    if (!id.starts_with("config.json ") && !id.starts_with("dbclient.yaml ")) continue;
    named.push_back(id);
    EXPECT_EQ(json::GetString(e, "reason"),
              "hidden: this token is not scoped to environment local (" +
                  id.substr(0, id.find(' ')) + " belongs to the panel itself)");
  }
  std::vector<std::string> want = {"config.json auditForward.hecToken",
                                   "config.json auditForward.headers.X-Key",
                                   "config.json gitAccounts.github.clientSecret",
                                   "config.json monitoring.alerts.channels[0].url",
                                   "config.json monitoring.targets[0].connection",
                                   "config.json oidc.clientSecret",
                                   "config.json reports.digest.password",
                                   "config.json social.google.clientSecret",
                                   "dbclient.yaml connections.shop.dsn"};
  std::sort(named.begin(), named.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(named, want);
  // ada's export carries them.
  auto whole = Call("POST", "/api/settings/export", "ada", "{}");
  ASSERT_EQ(whole.status, 200) << whole.body;
  for (const auto& s : secrets) EXPECT_NE(whole.body.find(s), std::string::npos) << s;
}

TEST_F(BackupReach, ARemoteRootPathGivesAViewerNoFileHere) {
  // The token sets prod's root path; prod is another host.
  auto saved = Call("POST", "/api/environments", *prod_,
                    List({std::string(kLocal), Prod("198.51.100.10", R"(, "rootPath": "/etc")"),
                          std::string(kStaging)}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_NE(Doc("environments.json").find("/etc"), std::string::npos);
  auto etc = Call("POST", "/api/fs/read", "vera", R"({"path": "/etc/passwd"})");
  EXPECT_EQ(etc.status, 403) << etc.body;
  // The control: the same root path on this machine's own environment, saved by ada.
  auto local =
      Call("POST", "/api/environments", "ada",
           List({R"({"host": "localhost", "id": "local", "type": "linux",
                              "rootPath": "/etc"})",
                 Prod("198.51.100.10", R"(, "rootPath": "/etc")"), std::string(kStaging)}));
  ASSERT_EQ(local.status, 200) << local.body;
  auto here = Call("POST", "/api/fs/read", "vera", R"({"path": "/etc/passwd"})");
  EXPECT_EQ(here.status, 200) << here.body;
  EXPECT_NE(here.body.find("root:"), std::string::npos);
}

TEST_F(BackupReach, AKeyPathOfThisMachineNeedsTheReachOfLocal) {
  const std::string why = " (a key file path reads this machine)";
  const std::string before = Doc("environments.json");
  // An absolute path, a bare name (looked for in ~/.ssh) and a path below the working folder.
  for (const std::string path : {"/etc/ssh/ssh_host_ed25519_key", "id_ed25519", "keys/deploy"}) {
    const std::string keyed =
        List({std::string(kLocal), Prod("prod.invalid", R"(, "targetKey": ")" + path + R"(")"),
              std::string(kStaging)});
    const std::string tested = json::Write(json::Object{{"envId", "prod"},
                                                        {"id", "prod"},
                                                        {"host", "prod.invalid"},
                                                        {"type", "linux"},
                                                        {"targetKey", path}});
    for (const auto& held : HeldCallers()) {
      for (const auto& [route, body] : std::vector<std::pair<std::string, std::string>>{
               {"/api/environments", keyed}, {"/api/environments/test", tested}}) {
        auto r = Call("POST", route, held.who, body);
        EXPECT_EQ(r.status, 403) << held.subject << route << " " << path << ": " << r.body;
        EXPECT_EQ(r.error(), held.subject + "local" + why) << route << " " << path;
      }
      EXPECT_EQ(Doc("environments.json"), before) << path;
    }
  }
  EXPECT_EQ(Call("POST", "/api/environments", "ada",
                 List({std::string(kLocal),
                       Prod("prod.invalid", R"(, "targetKey": "/etc/ssh/ssh_host_ed25519_key")"),
                       std::string(kStaging)}))
                .status,
            200);
}

// A password or key read from a file without end is refused after what a key can hold; the
// panel answers and its memory does not grow with the file.
TEST_F(BackupReach, AFileReferenceWithoutEndIsRefusedWithMemoryFlat) {
  ASSERT_EQ(Call("POST", "/api/environments", "ada",
                 List({std::string(kLocal),
                       Prod("prod.invalid",
                            R"(, "password": "file:/dev/zero", "targetKey": "file:/dev/zero")"),
                       std::string(kStaging)}))
                .status,
            200);
  const long before = PeakKiB(panel_->pid());
  ASSERT_GT(before, 0);
  auto tested = Call("POST", "/api/environments/test", "ada", R"({"envId": "prod"})");
  EXPECT_EQ(tested.status, 200) << tested.body;
  EXPECT_NE(tested.body.find("file:/dev/zero: larger than 64 KiB, not a key"), std::string::npos)
      << tested.body;
  auto processes = Call("GET", "/api/processes?envId=prod", "ada");
  EXPECT_NE(processes.status, 0);
  EXPECT_TRUE(panel_->running()) << panel_->Output();
  EXPECT_EQ(panel_->Output().find("bad_alloc"), std::string::npos);
  // Far below what reading the device whole would take.
  EXPECT_LT(PeakKiB(panel_->pid()) - before, 256 * 1024);
}

}  // namespace
}  // namespace vl
