// The disk-cleanup module: the /api/hostclean/ routes over host cleanup, and the cleanup
// schedules that run it on cron. Everything here acts on the panel's own machine, so every route
// sits behind the host-cleanup desktop gate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/core/gate/tenancy.h"
#include "base/clock.h"
#include "base/http/mux.h"
#include "base/http/request.h"

namespace vl::diskmap {
class Engine;
}
namespace vl::dupfind {
class Engine;
}
namespace vl::api::core {
struct Security;
}  // namespace vl::api::core

namespace vl::modules::disk_cleanup {

// What the module needs from the rest of the panel; start-up builds it once, tests their own.
struct Deps {
  // The time source of schedules and missed windows.
  const Clock* clock = &SystemClock();
  // Whether `user` (as RequestUser names it, "token:" names included) still exists with the
  // admin role; a schedule's admin flag holds only while it does. None means nobody does.
  std::function<bool(std::string_view user)> still_admin;
  // The disk usage map and the duplicate finder with their cached results; the registration
  // makes them (over the host's scopes) when empty.
  std::shared_ptr<diskmap::Engine> diskmap;
  std::shared_ptr<dupfind::Engine> dupfind;
};

// The host-cleanup desktop gate (VL_HOSTCLEAN).
extern const api::core::DesktopGate hostCleanGate;
// Whether the gate gives no reason for this request; the session answer asks it.
bool HostCleanAvailable(const http::Request& r);
// Whether the caller's role parses and is admin or higher (the local caller when
// authentication is off).
bool hostCleanAdmin(const http::Request& r);
// "1023 B", "1.5 KB", ... "TB" at most.
std::string humanBytes(int64_t n);

// The panel's own answer for Deps::still_admin: the account (or "token:" and a token's name)
// exists in the security record `sec` (none: authentication is off) with the admin role; with
// authentication off only the local caller counts.
bool SaverStillAdmin(const api::core::Security* sec, std::string_view user);

// Configures host cleanup's load-test folder and registers the four host-cleanup routes and the
// schedule routes behind the operator role and the "hostclean" feature. Call once, before
// serving.
void RegisterHostCleanRoutes(http::ServeMux& mux, Deps deps);

// Register the /api/diskmap/ and /api/dupfind/ routes behind the "hostclean" feature. Call once
// each, before serving.
void RegisterDiskMapRoutes(http::ServeMux& mux, Deps deps);
void RegisterDupFindRoutes(http::ServeMux& mux, Deps deps);

// Adds the cleanup schedules' source to the shared scheduler; called once at program start.
void RegisterHostCleanScheduleSource(Deps deps);

}  // namespace vl::modules::disk_cleanup
