#include "main/hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/core/gate/gate_test_support.h"
#include "api/routes.h"
#include "base/context.h"
#include "base/http/mux.h"
#include "dbclient/adapter/host_credentials.h"
#include "dbclient/webui/desktop.h"
#include "envmetrics/store.h"
#include "main/wiring.h"
#include "ssh/client.h"
#include "sysmem/reclaim.h"

namespace vl::main {
namespace {

// Start-up turns on every rule of workspace mode, the SSH layer's and the database client's,
// and turns them off again for a single-host panel.
TEST(WorkspaceRules, StartUpAppliesEveryOne) {
  for (bool workspace : {true, false}) {
    SCOPED_TRACE(workspace);
    hooks::ApplyWorkspaceRules(workspace);
    EXPECT_EQ(ssh::WorkspaceMode(), workspace);
    EXPECT_EQ(hooks::DatabaseClientRules(workspace).cloud_credentials, !workspace);
  }
}

// In workspace mode the database client start-up mounts is the factory the workspace layer gets,
// and its connections never reach this machine's own cloud credentials.
TEST(WorkspaceRules, TheMountedDatabaseClientClosesTheHostCloudCredentials) {
  hooks::Run run;
  run.workspace = true;
  http::ServeMux mux;
  run.mux = &mux;
  hooks::MountDatabaseClient(run);
  auto factory = run.wiring->dbclient.factory;
  ASSERT_TRUE(factory);
  for (std::string engine : {"dynamodb", "firestore"}) {
    SCOPED_TRACE(engine);
    auto a = factory->Adapter(engine, nullptr);
    ASSERT_TRUE(a) << a.error().message();
    auto ok = (*a)->Connect(Context::Background(), engine + "://project");
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(), dbclient::adapter::kHostCloudCredentialsRefused);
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

// The metric routes and the metrics page read the environment metric store that start-up keeps.
TEST(ModuleRoutes, StartUpHandsItsEnvironmentMetricStoreToTheModules) {
  api::core::testing::GateScope gate;
  http::ServeMux mux;
  hooks::Run run;
  run.mux = &mux;
  run.wiring->env_metrics = envmetrics::NewStore("", std::chrono::hours(1), 10).store;
  api::ModuleDeps seen;
  run.module_deps = [&](api::ModuleDeps& deps) { seen = deps; };
  hooks::RegisterModuleRoutes(run);
  ASSERT_TRUE(run.wiring->env_metrics);
  EXPECT_EQ(seen.monitoring.env_metrics, run.wiring->env_metrics);
  ASSERT_TRUE(seen.env_metrics.store);
  EXPECT_EQ(seen.env_metrics.store(), run.wiring->env_metrics);
}

// The profile routes go through the workspace account hook that start-up installed, and a
// single-host panel gives them none.
TEST(ModuleRoutes, TheProfileRoutesGetTheInstalledWorkspaceProfiles) {
  struct Stub : modules::settings::ProfileAccount {
    Result<std::pair<std::string, std::string>> Avatar(const Context&,
                                                       const http::Request&) override {
      return Fail("none");
    }
    Result<modules::settings::AccountProfile> Profile(const Context&,
                                                      const http::Request&) override {
      return Fail("none");
    }
    Result<void> SetAvatar(const Context&, const http::Request&, const std::string&,
                           const std::string&) override {
      return {};
    }
    Result<void> SetUsername(const Context&, const http::Request&, const std::string&) override {
      return {};
    }
    Result<void> Update(const Context&, const http::Request&, const std::string&,
                        const std::vector<std::string>&) override {
      return {};
    }
  };
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "installed" : "single host");
    api::core::testing::GateScope gate;
    http::ServeMux mux;
    hooks::Run run;
    run.mux = &mux;
    auto stub = std::make_shared<Stub>();
    if (installed) modules::settings::SetProfileAccount(run.wiring->accounts, stub);
    api::ModuleDeps seen;
    run.module_deps = [&](api::ModuleDeps& deps) { seen = deps; };
    hooks::RegisterModuleRoutes(run);
    EXPECT_EQ(seen.profile.account.get(), installed ? stub.get() : nullptr);
    EXPECT_THAT(mux.Patterns(), ::testing::Contains("/api/profile/avatar"));
  }
}

}  // namespace
}  // namespace vl::main
