// The panel for tests of workspace mode as a process. With VL_TEST_ACCOUNT_HOOK=1 it stands in
// for the account routes with a test account hook: a request carrying "X-Test-Tenant: <id>"
// acts as an admin of that workspace. With VL_TEST_SHORT_LIMITS=1 the server's progress limits
// are a second or so (short_limits.h).
#include <cstdlib>
#include <string>

#include "api/core/gate/security.h"
#include "main/startup.h"
#include "short_limits.h"

int main(int argc, char** argv) {
  vl::main::Options opts;
  if (const char* h = std::getenv("VL_TEST_ACCOUNT_HOOK"); h && std::string(h) == "1") {
    opts.extra_routes = [](vl::http::ServeMux&) {
      vl::api::core::SetAccountAuth(
          [](const vl::http::Request& r) -> std::optional<vl::api::core::WorkspaceAccount> {
            std::string tenant = r.header.Get("X-Test-Tenant");
            if (tenant.empty()) return std::nullopt;
            vl::api::core::WorkspaceAccount a;
            a.Username = "admin@" + tenant;
            a.Role = "admin";
            a.TenantID = tenant;
            a.TenantSlug = "t";
            return a;
          });
    };
  }
  vl::testing::UseShortLimitsWhenAsked(opts);
  return vl::main::Main(argc, argv, opts);
}
