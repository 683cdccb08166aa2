// A test with environments over an sshd of its own: environments.json in a private working
// folder, an "SSH-reachable" environment record pointing at the sshd, and its known_hosts file
// (VL_KNOWN_HOSTS). Skips where the test user may not be set up; a subclass's SetUp that goes on
// after this one checks HasFatalFailure() and IsSkipped().
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/core/gate/gate_test_support.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/testing/net_fixture.h"
#include "base/testing/scoped_env.h"
#include "base/testing/work_dir.h"
#include "cfgstore/store.h"
#include "ssh/testing/sshd_fixture.h"

namespace vl::dbclient::testing {

// The desktop configuration store, which reads the working folder's config/.
inline std::shared_ptr<cfgstore::Store> DesktopStore() {
  return std::shared_ptr<cfgstore::Store>(std::shared_ptr<cfgstore::Store>(),
                                          &cfgstore::DesktopStore());
}

using vl::testing::RoundTrip;

class SSHEnvFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    VL_SKIP_WITHOUT_TEST_USER();
    ASSERT_TRUE(ssh::testing::EnsureTestUser());
    ssh::testing::SshdOptions opts;
    opts.extra_config = {"ListenAddress 127.0.0.2"};
    auto s = ssh::testing::Sshd::Start(opts);
    ASSERT_TRUE(s) << s.error().message();
    sshd_ = std::move(*s);
    known_hosts_ = std::make_unique<vl::testing::ScopedEnv>(
        "VL_KNOWN_HOSTS", (sshd_->dir() + "/known_hosts").c_str());
    auto key = sshd_->AddKey("id_env");
    ASSERT_TRUE(key) << key.error().message();
    key_ = *key;
    ASSERT_TRUE(MkdirAll("config"));
  }

  // An environment over the fixture's sshd, as a JSON object.
  std::string SSHEnv(std::string_view id, std::string_view type, std::string_view name = "") {
    return Sprintf(R"({"id":%q,"name":%q,"type":%q,"host":"127.0.0.2","port":%d,"username":%q,)"
                   R"("targetKey":%q})",
                   id, name, type, sshd_->port(), ssh::testing::kTestUser, key_);
  }
  void WriteEnvs(const std::vector<std::string>& objects) {
    ASSERT_TRUE(WriteFile("config/environments.json", "[" + Join(objects, ",") + "]"));
  }

  api::core::testing::GateScope gate_;
  vl::testing::WorkDir wd_;
  std::unique_ptr<ssh::testing::Sshd> sshd_;
  std::unique_ptr<vl::testing::ScopedEnv> known_hosts_;
  std::string key_;
};

}  // namespace vl::dbclient::testing
