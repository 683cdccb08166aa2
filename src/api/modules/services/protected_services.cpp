/*
 * Stops the removal or re-creation of services that an environment marks as protected. Both checks
 * read the environment's list from the stored environments.json, match it against the requested
 * services and, on a hit, write an audit entry and a 403 reply through one shared helper. They
 * return true when the caller may go on; after false the caller must stop and write no reply of
 * its own.
 */
#include "api/modules/services/protected_services.h"

#include "api/core/config/cfg.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "base/format.h"
#include "base/json/json.h"
#include "base/strings.h"

namespace vl::modules::services {
namespace {

// Both texts take the same three values in this order: the protected names, "is" or "are", and the
// environment's name.
constexpr std::string_view kRemovalRefused =
    "%s %s protected on %s and cannot be removed; an admin can turn protection off from the "
    "service's menu first";
constexpr std::string_view kRecreateRefused =
    "%s %s protected on %s, so the panel does not re-create it to change its environment; an "
    "admin can turn protection off from the service's menu first";

struct protectedEntry {
  std::string ID;
  std::vector<std::string> ProtectedServices;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &protectedEntry::ID),
                           json::Field("protectedServices", &protectedEntry::ProtectedServices));
  }
};

// A name of spaces only counts as missing, so the message never shows a blank environment.
std::string displayName(const actions::Env& env) {
  return TrimSpace(env.Name).empty() ? env.ID : env.Name;
}

// Audits and answers one refusal; `action` names the operation in the audit log.
void refuse(http::ResponseWriter& w, http::Request& r, std::string_view format,
            std::string_view action, const std::vector<std::string>& requested,
            const std::vector<std::string>& hit, const actions::Env& env) {
  // The entry keeps the full request beside the names that blocked it.
  api::core::AuditRequest(r, std::string(action), env.ID, Sprintf("services=%v", requested),
                          "refused: protected " + Join(hit, ", "));
  // Hits "web" and "db" on "Box" give "web, db are protected on Box ...".
  api::core::WriteJSONError(
      w, 403, Sprintf(format, Join(hit, ", "), hit.size() == 1 ? "is" : "are", displayName(env)));
}

}  // namespace

std::vector<std::string> protectedServicesOf(const Context& ctx, cfgstore::Store& store,
                                             std::string_view env_id) {
  auto doc = store.Read(ctx, "environments.json");
  if (!doc) return {};
  std::vector<protectedEntry> entries;
  if (!json::Unmarshal(*doc, entries)) return {};
  for (const auto& e : entries) {
    // The stored id is trimmed but `env_id` is not, so callers pass it without surrounding spaces;
    // the first matching entry decides.
    if (TrimSpace(e.ID) == env_id) return e.ProtectedServices;
  }
  return {};
}

bool refuseProtectedRemoval(http::ResponseWriter& w, http::Request& r,
                            const std::vector<std::string>& services, const actions::Env& env,
                            std::string_view context_namespace) {
  auto store = api::core::Cfg(r);
  auto list = protectedServicesOf(r.ctx, *store, env.ID);
  // A cancelled request may have cut the read short, so an empty list must not be taken as
  // "nothing protected".
  if (r.ctx.Done()) return false;
  // One protected service among several refuses the whole request.
  auto hit = actions::ProtectedAmongFor(list, services, env, context_namespace);
  if (hit.empty()) return true;
  refuse(w, r, kRemovalRefused, "service.remove", services, hit, env);
  return false;
}

bool refuseProtectedRecreate(http::ResponseWriter& w, http::Request& r, std::string_view service,
                             const actions::Env& env) {
  auto store = api::core::Cfg(r);
  auto list = protectedServicesOf(r.ctx, *store, env.ID);
  if (r.ctx.Done()) return false;
  // The matcher and the refusal both work on lists, so the single service is wrapped in one.
  std::vector<std::string> requested{std::string(service)};
  auto hit = actions::ProtectedAmong(list, requested);
  if (hit.empty()) return true;
  refuse(w, r, kRecreateRefused, "service.setenv", requested, hit, env);
  return false;
}

}  // namespace vl::modules::services
