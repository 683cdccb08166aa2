// Every test of this binary runs without the runner's own agent and key files, so that only the
// credentials a test sets up are offered.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ssh/testing/sshd_fixture.h"

namespace vl::ssh {
namespace {

class HermeticEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto home = testing::TempDir::Make("vl-home");
    ASSERT_TRUE(home) << home.error().message();
    home_ = std::move(*home);
    ::setenv("HOME", home_->path().c_str(), 1);
    ::unsetenv("SSH_AUTH_SOCK");
    ::unsetenv("USERNAME");
    ::unsetenv("VL_SSH_STRICT");
    ::unsetenv("VL_KNOWN_HOSTS");
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<testing::TempDir> home_;
};

[[maybe_unused]] const auto* kRegistered =
    ::testing::AddGlobalTestEnvironment(new HermeticEnvironment);

}  // namespace
}  // namespace vl::ssh
