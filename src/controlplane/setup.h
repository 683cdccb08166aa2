// Choosing between single-host mode and workspace mode at start-up, and bringing the workspace
// control plane up: the master-key cipher, the database pool, the schema migrations, the
// account pages, the mailer and the purge of expired sign-in sessions.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "controlplane/limiter.h"
#include "controlplane/mail.h"
#include "controlplane/pages.h"
#include "controlplane/store.h"

namespace vl::controlplane {

// The workspace-mode service: one per process, read-only once start-up is over. Its HTTP
// routes live with the other account routes (api/shell/controlplane).
class Service {
 public:
  ~Service();
  std::unique_ptr<controlplane::Store> Store;
  std::shared_ptr<controlplane::Pages> Pages;
  std::shared_ptr<Mailer> Mail;
  std::string Issuer;
  std::string BaseURL;
  bool Secure = false;
  // The documents a new workspace is seeded with; filled by start-up after Setup.
  std::map<std::string, std::string> Defaults;

  // Stops the purge and closes the pool.
  void Close();

  // Limiters of the account routes (per process, in memory).
  attemptLimiter login_limiter{10, std::chrono::minutes(5)};
  attemptLimiter code_limiter{5, std::chrono::minutes(15)};
  attemptLimiter signup_limiter{10, std::chrono::minutes(5)};

 private:
  friend Result<std::shared_ptr<Service>> Setup(const Context&, const std::string&, bool);
  Context::CancelFunc stop_purge_;
  std::jthread purge_;
};

// Whether VL_MODE (trimmed, any case) asks for workspace mode: empty, "saas" or "workspace".
// Start-up reads it before Setup, for what it says about local accounts.
bool WorkspaceModeRequested();

// Resolves the mode from VL_MODE (trimmed, any case): "offline", "selfhosted" and
// "self-hosted" give single-host mode (nullptr, no error); empty, "saas" and "workspace" give
// workspace mode; anything else, and "managed", stop start-up with an error.
Result<std::shared_ptr<Service>> Setup(const Context& ctx, const std::string& panel_url,
                                       bool secure);

// Closes the service's pool; nothing for an absent service.
void Close(Service* service);
// The user's role, "viewer" when empty (an account without a role gets the least).
std::string PanelRole(const Service* service, const User& user);

// Waits `every`, purges expired sessions, logs "Control plane: purged %d expired session(s)"
// when some went, and again, until ctx ends. `wait` returns false once ctx has ended; it is
// ctx.WaitFor by default (tests drive it).
inline constexpr Duration kPurgeEvery = std::chrono::minutes(15);
void purgeLoop(const Context& ctx, controlplane::Store& store, Duration every,
               const std::function<bool(const Context&, Duration)>& wait = nullptr);

// The start-up warnings about an unprotected connection string.
void warnInsecureDSN(const std::string& dsn);

}  // namespace vl::controlplane
