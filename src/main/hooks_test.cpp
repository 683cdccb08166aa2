#include "main/hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/core/gate/gate_test_support.h"
#include "api/routes.h"
#include "base/http/mux.h"
#include "dbclient/adapter/gcp_auth.h"
#include "dbclient/adapter/sigv4_credentials.h"
#include "ssh/client.h"
#include "sysmem/reclaim.h"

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

// Start-up gives the log streams the panel's own memory trim and leaves their time limit at
// the production one.
TEST(ModuleRoutes, StartUpGivesTheLogStreamsThePanelsTrim) {
  api::core::testing::GateScope gate;
  http::ServeMux mux;
  hooks::Run run;
  run.mux = &mux;
  api::ModuleDeps seen;
  run.module_deps = [&](api::ModuleDeps& deps) { seen = deps; };
  hooks::RegisterModuleRoutes(run);
  auto* trim = seen.log_stream.memory_trim.target<void (*)()>();
  ASSERT_NE(trim, nullptr);
  EXPECT_EQ(*trim, &sysmem::TrimSelf);
  EXPECT_EQ(seen.log_stream.max_life, std::chrono::hours(8));
  EXPECT_THAT(mux.Patterns(), ::testing::Contains("/api/logs/stream"));
}

}  // namespace
}  // namespace vl::main
