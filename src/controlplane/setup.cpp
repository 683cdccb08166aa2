#include "controlplane/setup.h"

#include <chrono>
#include <cstdlib>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "controlplane/dotenv.h"
#include "controlplane/migrate.h"

namespace vl::controlplane {

namespace {
std::string Env(const char* name) {
  const char* v = ::getenv(name);
  return v ? v : "";
}
}  // namespace

Service::~Service() { Close(); }

void Service::Close() {
  stop_purge_();
  if (purge_.joinable()) purge_.join();
  if (Store) Store->Close();
}

void Close(Service* service) {
  if (service) service->Close();
}

std::string PanelRole(const Service*, const User& user) {
  return user.Role.empty() ? "viewer" : user.Role;
}

void warnInsecureDSN(const std::string& dsn) {
  std::string l = ToLower(dsn);
  if (Contains(l, "sslmode=disable")) {
    log::Print(
        "WARNING: CONTROL_PLANE_DSN uses sslmode=disable — credentials cross the network in "
        "cleartext. Use sslmode=verify-full.");
  } else if (!Contains(l, "sslmode=")) {
    log::Print(
        "WARNING: CONTROL_PLANE_DSN does not set sslmode. Set sslmode=verify-full for a remote "
        "database.");
  }
}

void purgeLoop(const Context& ctx, controlplane::Store& store, Duration every,
               const std::function<bool(const Context&, Duration)>& wait) {
  for (;;) {
    bool go = wait ? wait(ctx, every) : !ctx.WaitFor(every);
    if (!go || ctx.Done()) return;
    auto n = store.PurgeExpiredSessions(ctx);
    if (n && *n > 0) log::Printf("Control plane: purged %d expired session(s)", *n);
  }
}

bool WorkspaceModeRequested() {
  std::string mode = ToLower(TrimSpace(Env("VL_MODE")));
  return mode.empty() || mode == "saas" || mode == "workspace";
}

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
  if (!WorkspaceModeRequested()) {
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
  warnInsecureDSN(dsn);

  auto cipher = NewCipherFromEnv();
  if (!cipher) return Fail(cipher.error());
  auto store = Store::Open(ctx, dsn, *cipher);
  if (!store) return Fail(store.error());

  if (Env("VL_AUTO_MIGRATE") != "false") {
    auto start = std::chrono::steady_clock::now();
    auto applied = Migrate(ctx, (*store)->Pool());
    if (!applied) {
      (*store)->Close();
      return Fail(Errorf("migrating control plane database: %w", applied.error()));
    }
    if (!applied->empty()) {
      auto took =
          std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      log::Printf("Control plane: applied %d migration(s) in %s: %s", applied->size(),
                  Duration(took), Join(*applied, ", "));
    }
  }
  auto pending = PendingMigrations(ctx, (*store)->Pool());
  if (!pending) {
    (*store)->Close();
    return Fail(Errorf("checking schema version: %w", pending.error()));
  }
  if (!pending->empty()) {
    (*store)->Close();
    return Fail(Sprintf("database schema is out of date; pending: %s", Join(*pending, ", ")));
  }
  auto pages = Pages::New();
  if (!pages) {
    (*store)->Close();
    return Fail(pages.error());
  }
  auto svc = std::make_shared<Service>();
  svc->Issuer = Env("VL_ISSUER").empty() ? "Velmora" : Env("VL_ISSUER");
  svc->Mail = chooseMailer(svc->Issuer);
  svc->BaseURL = Env("VL_BASE_URL").empty() ? panel_url : Env("VL_BASE_URL");
  svc->Secure = secure;
  svc->Pages = std::move(*pages);
  svc->Store = std::move(*store);
  auto [purge_ctx, cancel] = Context::WithCancel(ctx);
  svc->stop_purge_ = cancel;
  svc->purge_ =
      std::jthread([purge_ctx, s = svc->Store.get()] { purgeLoop(purge_ctx, *s, kPurgeEvery); });
  return svc;
}

}  // namespace vl::controlplane
