// Clients aimed at the test fixtures, for the tests of the SSH layer and of the modules above it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ssh/client.h"
#include "ssh/testing/sshd_fixture.h"

namespace vl::ssh::testing {

// The fixture's address and test user, with a key file or a password; free to reach this
// machine, where the fixture runs.
inline Client ClientFor(const Sshd& sshd, const std::string& key_path,
                        const std::string& password = "") {
  Client c;
  c.Host = sshd.host();
  c.Port = sshd.port();
  c.User = kTestUser;
  c.KeyPath = key_path;
  c.Password = password;
  c.Timeout = std::chrono::seconds(5);
  // The fixtures listen on this machine: the tests dial them as the panel's own work.
  c.RefuseThisMachine = false;
  return c;
}

// A test with an sshd of its own, a client that logs in to it with a key, and a known_hosts
// file in the sshd's folder (VL_KNOWN_HOSTS). Skips where the test user may not be set up; a
// subclass's SetUp that goes on after this one checks HasFatalFailure() and IsSkipped().
class SshdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VL_SKIP_WITHOUT_TEST_USER();
    auto s = Sshd::Start();
    ASSERT_TRUE(s) << s.error().message();
    sshd_ = std::move(*s);
    auto key = sshd_->AddKey("id_client");
    ASSERT_TRUE(key) << key.error().message();
    client_ = ClientFor(*sshd_, *key);
    known_hosts_ = sshd_->dir() + "/known_hosts";
    env_ = std::make_unique<ScopedEnv>("VL_KNOWN_HOSTS", known_hosts_);
  }

  std::unique_ptr<Sshd> sshd_;
  Client client_;
  std::string known_hosts_;
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace vl::ssh::testing
