#include "main/hooks.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/http/mux.h"
#include "dbclient/adapter/host_credentials.h"
#include "dbclient/webui/desktop.h"
#include "main/wiring.h"
#include "ssh/client.h"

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

}  // namespace
}  // namespace vl::main
