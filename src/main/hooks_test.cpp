#include "main/hooks.h"

#include <gtest/gtest.h>

#include "dbclient/adapter/gcp_auth.h"
#include "dbclient/adapter/sigv4_credentials.h"
#include "ssh/client.h"

namespace vl::main {
namespace {

// Start-up turns on every rule of workspace mode, the SSH layer's included, and turns them off
// again for a single-host panel.
TEST(WorkspaceRules, StartUpAppliesEveryOne) {
  for (bool workspace : {true, false}) {
    SCOPED_TRACE(workspace);
    hooks::ApplyWorkspaceRules(workspace);
    EXPECT_EQ(ssh::WorkspaceMode(), workspace);
    EXPECT_EQ(dbclient::adapter::AWSWorkspaceMode(), workspace);
    EXPECT_EQ(dbclient::adapter::GoogleWorkspaceMode(), workspace);
  }
}

}  // namespace
}  // namespace vl::main
