// Commands of an environment over SSH, against OpenSSH's sshd on a loopback port.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/core/config/cfg_testing.h"
#include "api/core/config/creds_access.h"
#include "api/core/config/ssh_spec.h"
#include "api/core/exec/exec.h"
#include "base/files.h"
#include "base/random.h"
#include "ssh/testing/sshd_fixture.h"

namespace vl::api::core {
namespace {

using namespace std::chrono_literals;
using ssh::testing::Sshd;

std::shared_ptr<cfgstore::Store> Desktop() {
  return std::shared_ptr<cfgstore::Store>(std::shared_ptr<cfgstore::Store>(),
                                          &cfgstore::DesktopStore());
}

class EnvOverSSH : public ::testing::Test {
 protected:
  void SetUp() override {
    VL_SKIP_WITHOUT_TEST_USER();
    ASSERT_TRUE(ssh::testing::EnsureTestUser());
    auto s = Sshd::Start();
    ASSERT_TRUE(s) << s.error().message();
    sshd_ = std::move(*s);
    known_hosts_ = std::make_unique<testutil::ScopedEnv>("VL_KNOWN_HOSTS",
                                                         (sshd_->dir() + "/known_hosts").c_str());
    env_.ID = "box-" + RandomHex(4);
    env_.Host = sshd_->host();
    env_.Port = sshd_->port();
    env_.Username = ssh::testing::kTestUser;
    // The fixture's sshd runs on this machine: the panel's own work reaches it.
    env_.RefuseThisMachine = false;
  }

  testutil::WorkDir wd_;
  testutil::ScopedEnv no_key_{"VL_CRED_KEY", nullptr};
  std::unique_ptr<Sshd> sshd_;
  std::unique_ptr<testutil::ScopedEnv> known_hosts_;
  actions::Env env_;
};

TEST_F(EnvOverSSH, KeyFileAndOutput) {
  auto key = sshd_->AddKey("id_env");
  ASSERT_TRUE(key) << key.error().message();
  env_.TargetKey = *key;
  auto r = RunEnvCommand(Desktop(), "echo hello from $(whoami)", env_);
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.output, std::string("hello from ") + ssh::testing::kTestUser + "\n");

  auto failed = RunEnvCommand(Desktop(), "echo partial; echo oops >&2; exit 4", env_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.output, "partial\n");
  EXPECT_NE(failed.error->message().find("oops"), std::string::npos) << failed.error->message();
}

TEST_F(EnvOverSSH, PasswordFromTheVault) {
  ASSERT_TRUE(Credentials()->Set(env_.ID, "", ssh::testing::kTestPassword));
  auto r = RunEnvCommand(Desktop(), "echo vault", env_);
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.output, "vault\n");
}

TEST_F(EnvOverSSH, KeyTextFromASecretReference) {
  auto key = sshd_->AddKey("id_ref", "", "ed25519", /*pem=*/false);
  ASSERT_TRUE(key) << key.error().message();
  auto text = ReadFile(*key);
  ASSERT_TRUE(text);
  testutil::ScopedEnv var("VL_TEST_SSH_KEY_TEXT", text->c_str());
  env_.TargetKey = "env:VL_TEST_SSH_KEY_TEXT";
  auto r = RunEnvCommand(Desktop(), "echo referenced", env_);
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.output, "referenced\n");
  auto written = MaterializeKey(*text);
  ASSERT_TRUE(written);
  (void)RemoveFile(*written);
}

TEST_F(EnvOverSSH, AHungCommandEndsAtTheCallersLimit) {
  auto key = sshd_->AddKey("id_hang");
  ASSERT_TRUE(key) << key.error().message();
  env_.TargetKey = *key;
  auto start = std::chrono::steady_clock::now();
  auto r = RunEnvCommandTimeout(Desktop(), "echo started; sleep 300", 1s, env_);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(), "timed out after 1s");
  EXPECT_LT(took, 10s);
  // The connection is still good for the next command.
  auto next = RunEnvCommand(Desktop(), "echo next", env_);
  ASSERT_TRUE(next.ok()) << next.error->message();
  EXPECT_EQ(next.output, "next\n");
}

}  // namespace
}  // namespace vl::api::core
