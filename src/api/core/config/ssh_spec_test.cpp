#include "api/core/config/ssh_spec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/core/config/cfg_testing.h"
#include "api/core/config/creds_access.h"
#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/random.h"

namespace vl::api::core {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WorkDir;

std::shared_ptr<cfgstore::Store> Desktop() {
  return std::shared_ptr<cfgstore::Store>(std::shared_ptr<cfgstore::Store>(),
                                          &cfgstore::DesktopStore());
}

class ScopedStore : public cfgstore::UnresolvedStore, public cfgstore::Scoped {
 public:
  std::string Scope() const override { return "ws-42"; }
};

TEST(EnvSSHSpec, DirectAndBastionForms) {
  WorkDir wd;
  actions::Env direct;
  direct.ID = "d";
  direct.Host = "10.0.0.1";
  direct.Port = 2222;
  direct.Password = "plain";
  auto c = EnvSSHSpec(Desktop(), direct);
  EXPECT_EQ(c.Host, "10.0.0.1");
  EXPECT_EQ(c.User, "root");
  EXPECT_EQ(c.Port, 2222);
  EXPECT_EQ(c.Password, "plain");
  EXPECT_EQ(c.Timeout, std::chrono::seconds(15));
  EXPECT_EQ(c.KeyPath, "");
  EXPECT_EQ(c.HostKeyScope, "");
  EXPECT_EQ(c.Bastion, nullptr);
  EXPECT_TRUE(c.Passphrase.empty());
  direct.Username = "deploy";
  EXPECT_EQ(EnvSSHSpec(Desktop(), direct).User, "deploy");
  direct.TargetUser = "admin";
  EXPECT_EQ(EnvSSHSpec(Desktop(), direct).User, "admin");

  actions::Env hop;
  hop.ID = "b";
  hop.Host = "jump.example";
  hop.TargetHost = "10.9.9.9";
  hop.BastionKey = "/keys/jump";
  hop.TargetKey = "/keys/target";
  hop.Port = 2200;
  hop.Password = "pw";
  auto scoped = std::make_shared<ScopedStore>();
  auto b = EnvSSHSpec(scoped, hop);
  EXPECT_EQ(b.Host, "10.9.9.9");
  EXPECT_EQ(b.User, "centos");
  EXPECT_EQ(b.KeyPath, "/keys/target");
  EXPECT_EQ(b.Port, 2200);
  EXPECT_EQ(b.HostKeyScope, "ws-42");
  ASSERT_NE(b.Bastion, nullptr);
  EXPECT_EQ(b.Bastion->Host, "jump.example");
  EXPECT_EQ(b.Bastion->User, "centos");
  EXPECT_EQ(b.Bastion->KeyPath, "/keys/jump");
  EXPECT_EQ(b.Bastion->Port, 0);
  EXPECT_EQ(b.Bastion->Password, "pw");
  EXPECT_EQ(b.Bastion->Timeout, std::chrono::seconds(15));
  EXPECT_EQ(b.Bastion->HostKeyScope, "ws-42");
}

TEST(EnvPassword, ReferencesPlainValuesAndTheVault) {
  WorkDir wd;
  ScopedEnv no_key("VL_CRED_KEY", nullptr);
  ScopedEnv secret("VL_TEST_ENV_PW", "from-env");
  actions::Env e;
  e.ID = "prod";
  e.Password = "env:VL_TEST_ENV_PW";
  EXPECT_EQ(envPassword(Desktop(), e), "from-env");
  // A reference that cannot be resolved gives no password, never the reference text.
  e.Password = "vault:kv/none#pw";
  EXPECT_EQ(envPassword(Desktop(), e), "");
  e.Password = "plain";
  EXPECT_EQ(envPassword(Desktop(), e), "plain");
  e.Password = "";
  EXPECT_EQ(envPassword(Desktop(), e), "");
  ASSERT_TRUE(Credentials()->Set("prod", "", "from-vault"));
  EXPECT_EQ(envPassword(Desktop(), e), "from-vault");
  e.ID = "";
  EXPECT_EQ(envPassword(Desktop(), e), "");
}

std::string FakeKey() {
  return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + Base64Encode(RandomBytes(48)) +
         "\n-----END OPENSSH PRIVATE KEY-----\n";
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ResolveKey, PlainSettingsArePaths) {
  WorkDir wd;
  TempDir home;
  ScopedEnv home_var("HOME", home.path().c_str());
  struct Case {
    std::function<void()> before;
    std::string setting, want;
  };
  const Case cases[] = {
      {nullptr, "", ""},
      {nullptr, "/abs/key", "/abs/key"},
      // A bare name: the user's ~/.ssh first, else the working folder.
      {nullptr, "id_ed25519", wd.path() + "/id_ed25519"},
      {[&] {
         ASSERT_TRUE(MkdirAll(home.File(".ssh")));
         ASSERT_TRUE(WriteFile(home.File(".ssh/id_ed25519"), "k", 0600));
       },
       "id_ed25519", home.File(".ssh/id_ed25519")},
      {nullptr, "keys/id_ed25519", wd.path() + "/keys/id_ed25519"},
  };
  for (const auto& c : cases) {
    if (c.before) c.before();
    KeyFile k = resolveKey(c.setting);
    EXPECT_EQ(k.path, c.want) << c.setting;
    EXPECT_EQ(k.problem, "") << c.setting;
  }
}

// A reference gives key text, its own or that of the key file its text names, read from a file
// of the key folder; whatever else it gives is told by the reference alone.
TEST(ResolveKey, ReferencesGiveAKeyOrAProblemThatQuotesNothing) {
  WorkDir wd;
  TempDir home;
  TempDir files;
  ScopedEnv home_var("HOME", home.path().c_str());
  const std::string key = FakeKey();
  const std::string marker = "marker-7f3a9c";
  ASSERT_TRUE(MkdirAll(home.File(".ssh")));
  ASSERT_TRUE(WriteFile(home.File(".ssh/id_named"), key, 0600));
  ASSERT_TRUE(WriteFile(files.File("key"), key + "\n", 0600));
  ASSERT_TRUE(WriteFile(files.File("shadow"), "root:" + marker + ":19000::\nbin:*:19000::\n"));
  ASSERT_TRUE(WriteFile(files.File("one-line"), marker + "\n"));
  ASSERT_TRUE(WriteFile(files.File("names-shadow"), files.File("shadow")));
  ScopedEnv text_ref("VL_TEST_KEY_TEXT", key.c_str());
  ScopedEnv path_ref("VL_TEST_KEY_PATH", files.File("key").c_str());
  ScopedEnv name_ref("VL_TEST_KEY_NAME", "id_named");
  ScopedEnv dir_ref("VL_TEST_KEY_DIR", (files.path() + "/" + marker).c_str());
  ASSERT_TRUE(MkdirAll(files.path() + "/" + marker));
  ScopedEnv marker_ref("VL_TEST_KEY_MARKER", marker.c_str());
  ScopedEnv no_var("VL_TEST_NO_SUCH_VAR", nullptr);

  const std::string stored = MaterializeKey(key).value_or("");
  ASSERT_FALSE(stored.empty());
  struct Case {
    std::string ref;
    std::string key_text;  // the key read, or empty for a problem
    std::string problem;
  };
  const Case cases[] = {
      {"env:VL_TEST_KEY_TEXT", key, ""},
      {"file:" + files.File("key"), key.substr(0, key.size() - 1), ""},  // line breaks go
      {"env:VL_TEST_KEY_PATH", key + "\n", ""},
      {"env:VL_TEST_KEY_NAME", key, ""},
      {"file:" + files.File("shadow"), "", "not a private key"},
      {"file:" + files.File("names-shadow"), "", "not a private key"},
      {"env:VL_TEST_KEY_DIR", "", "not a private key"},
      {"file:" + files.File("one-line"), "",
       "the key file it names cannot be read: no such file or directory"},
      {"env:VL_TEST_KEY_MARKER", "",
       "the key file it names cannot be read: no such file or directory"},
      {"env:VL_TEST_NO_SUCH_VAR", "", R"(secret env "VL_TEST_NO_SUCH_VAR" is not set)"},
      {"file:" + files.File("none"), "",
       Sprintf("secret file %q: open %s: no such file or directory", files.File("none"),
               files.File("none"))},
      {"vault:no-key", "", R"(vault ref must be path#key, got "no-key")"},
      {"file:/dev/zero", "", "larger than 64 KiB, not a key"},
  };
  for (const auto& c : cases) {
    KeyFile k = resolveKey(c.ref);
    if (c.key_text.empty()) {
      EXPECT_EQ(k.problem, c.ref + ": " + c.problem) << c.ref;
      EXPECT_EQ(k.path, c.ref) << c.ref;  // named, never read
    } else {
      EXPECT_EQ(k.problem, "") << c.ref;
      EXPECT_EQ(DirName(k.path), DirName(stored)) << c.ref;
      EXPECT_EQ(ReadFile(k.path).value_or(""), c.key_text) << c.ref;
      EXPECT_EQ(ModeOf(k.path), 0600u) << c.ref;
    }
    EXPECT_EQ(k.problem.find(marker), std::string::npos) << k.problem;
    EXPECT_EQ(k.path.find(marker), std::string::npos) << k.path;
    if (k.path != stored && !k.path.starts_with(c.ref)) (void)RemoveFile(k.path);
  }

  // Key text is written once to its own file; the same text reuses it.
  std::string path = resolveKey("env:VL_TEST_KEY_TEXT").path;
  EXPECT_EQ(path, stored);
  EXPECT_EQ(BaseName(path), "vl_key_" + HexEncode(Sha256(key).substr(0, 8)));
  EXPECT_EQ(ModeOf(DirName(path)), 0700u);
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  EXPECT_EQ(*MaterializeKey(key), path);
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // reused, not rewritten
  (void)RemoveFile(path);
}

// What the SSH client tells of an environment whose key reference reads a file that holds no
// key: the reference and why, in the credentials a test shows and in the failed login's error.
TEST(EnvSSHSpec, AKeyReferenceIsToldByItsName) {
  WorkDir wd;
  TempDir files;
  ScopedEnv no_agent("SSH_AUTH_SOCK", nullptr);
  const std::string marker = "marker-51be0d";
  ASSERT_TRUE(WriteFile(files.File("secret"), "line one " + marker + "\nline two\n"));
  const std::string ref = "file:" + files.File("secret");
  const std::string told = ref + ": not a private key";
  for (bool bastion : {false, true}) {
    actions::Env e;
    e.ID = "prod";
    e.Host = "prod.invalid";
    e.TargetKey = ref;
    if (bastion) {
      e.TargetHost = "app.invalid";
      e.BastionKey = ref;
    }
    auto c = EnvSSHSpec(Desktop(), e);
    EXPECT_EQ(c.AuthSummary(), "none");
    auto ran = c.Run("true");
    ASSERT_FALSE(ran);
    const std::string& msg = ran.error().message();
    EXPECT_EQ(msg.find(marker), std::string::npos) << msg;
    EXPECT_NE(msg.find("(keys tried \xE2\x80\x94 " + told + ")"), std::string::npos) << msg;
    e.Password = "plain";
    c = EnvSSHSpec(Desktop(), e);
    EXPECT_EQ(c.AuthSummary(), "password, unusable key " + told);
    if (bastion) {
      ASSERT_NE(c.Bastion, nullptr);
      EXPECT_EQ(c.Bastion->AuthSummary(), "password, unusable key " + told);
    }
  }
}

TEST(MaterializeKey, NeverReusesAFileItDidNotWrite) {
  std::string key = FakeKey();
  auto dir = keyFolder();
  ASSERT_TRUE(dir) << dir.error().message();
  std::string path = *dir + "/vl_key_" + HexEncode(Sha256(key).substr(0, 8));
  TempDir elsewhere;
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"other content", [&] { ASSERT_TRUE(WriteFile(path, "planted", 0600)); }},
      {"readable by others",
       [&] {
         ASSERT_TRUE(WriteFile(path, key, 0644));
         ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
       }},
      {"symbolic link",
       [&] {
         ASSERT_TRUE(WriteFile(elsewhere.File("target"), key, 0600));
         ASSERT_EQ(::symlink(elsewhere.File("target").c_str(), path.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    (void)RemoveFile(path);
    c.plant();
    auto got = MaterializeKey(key);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, path);
    EXPECT_EQ(*ReadFile(path), key) << c.name;
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
  }
  // The link's target was not written through.
  EXPECT_EQ(*ReadFile(elsewhere.File("target")), key);
  (void)RemoveFile(path);
}

TEST(MaterializeKey, RefusesAKeyFolderOthersCanEnter) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  std::string dir = tmp.File("vl_keys_" + std::to_string(::geteuid()));
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  auto r = MaterializeKey(FakeKey());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("refusing key folder"), std::string::npos);
  // A reference to key text then gives no key, and the text is not taken as a path.
  ScopedEnv text_ref("VL_TEST_KEY_TEXT", FakeKey().c_str());
  KeyFile k = resolveKey("env:VL_TEST_KEY_TEXT");
  EXPECT_EQ(k.path, "env:VL_TEST_KEY_TEXT");
  EXPECT_TRUE(
      k.problem.starts_with("env:VL_TEST_KEY_TEXT: the key could not be written to a key "
                            "file: refusing key folder "))
      << k.problem;
  ::rmdir(dir.c_str());
  ASSERT_EQ(::symlink(tmp.path().c_str(), dir.c_str()), 0);
  EXPECT_FALSE(MaterializeKey(FakeKey()));
}

}  // namespace
}  // namespace vl::api::core
