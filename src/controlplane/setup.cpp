#include "controlplane/setup.h"

#include <cstdlib>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "controlplane/dotenv.h"

namespace vl::controlplane {

class Service {};

namespace {
std::string Env(const char* name) {
  const char* v = ::getenv(name);
  return v ? v : "";
}
}  // namespace

Result<std::shared_ptr<Service>> Setup(const Context& ctx, const std::string& panel_url,
                                       bool secure) {
  auto env = LoadDotEnv(".env");
  if (!env) return Fail(Errorf("reading .env: %w", env.error()));
  std::string dsn(TrimSpace(Env("CONTROL_PLANE_DSN")));
  std::string mode = ToLower(TrimSpace(Env("VL_MODE")));
  if (mode == "offline" || mode == "selfhosted" || mode == "self-hosted") {
    if (!dsn.empty()) {
      log::Printf(
          "NOTE: %s=offline, so CONTROL_PLANE_DSN is ignored and no workspace signup is served.",
          "VL_MODE");
    }
    return std::shared_ptr<Service>();
  }
  if (mode == "managed") {
    return Fail("VL_MODE=managed is not a mode this panel can run in; use \"saas\" or \"offline\"");
  }
  if (!mode.empty() && mode != "saas" && mode != "workspace") {
    return Fail(
        Sprintf("unknown %s %q (want \"saas\", \"offline\" or \"managed\")", "VL_MODE", mode));
  }
  if (dsn.empty()) {
    return Fail(
        "CONTROL_PLANE_DSN is not set.\n"
        "  The panel runs in workspace (SaaS) mode by default, which needs a Postgres database:\n"
        "    CONTROL_PLANE_DSN=postgres://user:password@db-host:5432/velmora?sslmode=verify-full\n"
        "    VL_MASTER_KEY=$(openssl rand -base64 32)\n"
        "  For a single-team self-hosted install with no database, ask for it explicitly:\n"
        "    VL_MODE=offline");
  }
  // The multi-tenant control plane is not part of this build yet.
  return Fail("workspace mode is not available in this build; set VL_MODE=offline");
}

}  // namespace vl::controlplane
