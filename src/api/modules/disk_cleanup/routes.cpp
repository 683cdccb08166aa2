/*
 * Serves disk cleanup on demand: listing the categories, scanning, deleting and polling progress,
 * with each route behind hostGuarded. A scan or a clean decodes its request, hands it to hostclean
 * together with the caller's admin state, audits the outcome and returns the report as JSON.
 * Operators pass the guard, so the admin question is answered per request and passed on instead of
 * being a condition of the route. Registration configures hostclean before it mounts the handlers,
 * then mounts the schedule routes too.
 */
#include <fmt/format.h>

#include "api/core/gate/audit_log.h"
#include "api/core/gate/machine_rule.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/modules/disk_cleanup/disk_cleanup.h"
#include "api/modules/disk_cleanup/route_support.h"
#include "api/modules/disk_cleanup/schedules.h"
#include "auth/role.h"
#include "auth/token.h"
#include "auth/user_store.h"
#include "base/format.h"
#include "base/strings.h"
#include "hostclean/hostclean.h"
#include "httpx/httpx.h"

namespace vl::modules::disk_cleanup {

// Both hostGuarded and HostCleanAvailable ask this one object, so what is reported as available
// matches what the routes admit. The guard keeps its address, so it must outlive the handlers.
const api::core::DesktopGate hostCleanGate{
    "VL_HOSTCLEAN", "host cleanup",
    "host cleanup operates on the Velmora's own machine, and this panel is serving a workspace "
    "over the network — that machine is shared infrastructure, not yours to empty. Run the "
    "panel self-hosted (VL_MODE=offline) to clean its host, or set VL_HOSTCLEAN=1 if this is a "
    "desktop instance reached through a proxy."};

namespace {

constexpr size_t kBodyLimit = 1 << 20;
constexpr size_t kDetailLimit = 1000;
constexpr std::string_view kNeedConfirm =
    "cleanup deletes files: scan first, then resend with confirm set to true";
constexpr std::string_view kNeedIds =
    "name the categories to clean — an empty list is not taken to mean all of them";

// A confirm left out of the JSON stays false, so a deletion has to be asked for explicitly.
struct hostCleanRequest {
  std::vector<std::string> ids;
  bool confirm = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("ids", &hostCleanRequest::ids),
                           json::Field("confirm", &hostCleanRequest::confirm));
  }
};

// Two categories of 1536 and 512 bytes, with 3 files and 1 file, read "freed 2.0 KB across 2
// categories: a (1.5 KB, 3 files), b (512 B, 1 files)".
std::string cleanDetail(const hostclean::Report& rep) {
  std::vector<std::string> parts;
  for (const auto& c : rep.categories) {
    // Skipped categories and those without files are left out, so the count in the text can be
    // lower than the number of categories in the report.
    if (c.skipped.empty() && c.files > 0) {
      parts.push_back(fmt::format("{} ({}, {} files)", c.id, humanBytes(c.bytes), c.files));
    }
  }
  std::string d =
      fmt::format("freed {} across {} categories", humanBytes(rep.totalBytes), parts.size());
  if (!parts.empty()) d += ": " + Join(parts, ", ");
  if (rep.totalInUse > 0) d += fmt::format("; {} file(s) skipped as in use", rep.totalInUse);
  if (rep.totalDenied > 0) {
    d += fmt::format("; {} file(s) refused for lack of permission (panel elevated: {})",
                     rep.totalDenied, rep.elevated ? "true" : "false");
  }
  return api::core::truncateDetail(d, kDetailLimit);
}

void handleHostCleanCategories(http::ResponseWriter& w, http::Request& r) {
  json::Object o;
  o["categories"] = json::ToValue(hostclean::List());
  o["admin"] = hostCleanAdmin(r);
  api::core::WriteJSON(w, 200, json::Value(std::move(o)));
}

void handleHostCleanProgress(http::ResponseWriter& w, http::Request& r) {
  api::core::WriteJSON(w, 200, hostclean::Snapshot());
}

void handleHostCleanScan(http::ResponseWriter& w, http::Request& r) {
  hostCleanRequest req;
  if (!decodeRequest(w, r, req, kBodyLimit)) return;
  // Unlike a clean, a scan needs no confirm, and an empty id list goes through to hostclean as it
  // is.
  auto rep = hostclean::Scan(req.ids, hostCleanAdmin(r));
  if (!rep) return api::core::WriteJSONError(w, 409, rep.error().message());
  auditDone(r, "hostclean.scan", "",
            fmt::format("{} reclaimable across {} categories", humanBytes(rep->totalBytes),
                        rep->categories.size()));
  api::core::WriteJSON(w, 200, *rep);
}

void handleHostCleanRun(http::ResponseWriter& w, http::Request& r) {
  hostCleanRequest req;
  if (!decodeRequest(w, r, req, kBodyLimit)) return;
  // An empty body decodes to confirm false and no ids, so it is turned away here before anything
  // is deleted.
  if (!req.confirm) return api::core::WriteJSONError(w, 400, kNeedConfirm);
  if (req.ids.empty()) return api::core::WriteJSONError(w, 400, kNeedIds);
  auto rep = hostclean::Clean(req.ids, hostCleanAdmin(r));
  // Returning before auditDone matters, since that helper records the result as "ok".
  if (!rep) return api::core::WriteJSONError(w, 409, rep.error().message());
  auditDone(r, "hostclean.clean", Join(req.ids, ","), cleanDetail(*rep));
  api::core::WriteJSON(w, 200, *rep);
}

}  // namespace

http::Handler hostGuarded(auth::Role min, std::vector<std::string_view> methods, http::Handler h) {
  // The role check wraps the machine check, so it comes first. The methods and the handler are
  // moved in and must not be used afterwards.
  return api::core::RequireRole(min, api::core::OnThisMachine({.Feature = "hostclean",
                                                               .Methods = std::move(methods),
                                                               .Gate = &hostCleanGate,
                                                               .AuditRefusals = true},
                                                              std::move(h)));
}

void auditDone(const http::Request& r, std::string action, std::string target, std::string detail) {
  api::core::AuditRequest(r, std::move(action), std::move(target), std::move(detail), "ok");
}

bool HostCleanAvailable(const http::Request& r) { return hostCleanGate.Available(r); }

// Relies on the order of the Role values: kAdmin and anything above it count. A role text that
// does not parse counts as not admin.
bool hostCleanAdmin(const http::Request& r) {
  auto role = auth::ParseRole(api::core::RequestUser(r).second);
  return role && *role >= auth::Role::kAdmin;
}

// Answers for a stored user name, possibly long after the request that saved it, by looking up the
// role held now. With security off, the name "local" alone counts.
bool SaverStillAdmin(const api::core::Security* sec, std::string_view user) {
  auto is_admin = [](std::string_view role) {
    auto r = auth::ParseRole(role);
    return r && *r >= auth::Role::kAdmin;
  };
  if (!sec || !sec->Enabled) return user == "local";
  if (user.starts_with("token:")) {
    if (!sec->Tokens) return false;
    // Drops the 6 characters of "token:", so "token:ci" is looked up as "ci". A token that has
    // since been removed finds no match and yields false.
    std::string_view name = user.substr(6);
    for (const auto& t : sec->Tokens->List()) {
      if (t.Name == name && is_admin(t.Role)) return true;
    }
    return false;
  }
  if (!sec->Users) return false;
  auto u = sec->Users->Get(user);
  return u && is_admin(u->Role);
}

std::string humanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n) / 1024;
  size_t u = 0;
  // Stops at the last unit so the index stays inside kUnits: 1536 gives "1.5 KB", while 2^60 bytes
  // stay in TB as "1048576.0 TB".
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, kUnits[u]);
}

void RegisterHostCleanRoutes(http::ServeMux& mux, Deps deps) {
  hostclean::Dirs dirs;
  dirs.Logs.clear();
  dirs.Temp.clear();
  dirs.LoadTestResults = "tests/jmeter/results";
  hostclean::Configure(dirs);
  const auto op = auth::Role::kOperator;
  mux.Handle("/api/hostclean/categories", hostGuarded(op, {"GET"}, handleHostCleanCategories));
  mux.Handle("/api/hostclean/scan", hostGuarded(op, {"POST"}, handleHostCleanScan));
  mux.Handle("/api/hostclean/clean", hostGuarded(op, {"POST"}, handleHostCleanRun));
  mux.Handle("/api/hostclean/progress", hostGuarded(op, {"GET"}, handleHostCleanProgress));
  RegisterHostCleanScheduleRoutes(mux, std::move(deps));
}

}  // namespace vl::modules::disk_cleanup
