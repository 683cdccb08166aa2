// The handlers of the environment settings routes, for their registration and their tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"

namespace vl::modules::settings::environments {

// /api/environments: GET the list (secrets blanked, ETag header), POST a new list (admin).
void handleEnvironments(http::ResponseWriter& w, http::Request& r);
// /api/services: GET services.json as stored, POST a new one (admin).
void handleServices(http::ResponseWriter& w, http::Request& r);
// /api/environments/credential: GET which vault entries exist, POST to change or clear one.
void handleCredential(http::ResponseWriter& w, http::Request& r);
// /api/environments/protect-service and /service-groups.
void handleProtectService(http::ResponseWriter& w, http::Request& r);
void handleServiceGroups(http::ResponseWriter& w, http::Request& r);
// /api/environments/test and /namespaces.
void handleEnvTest(http::ResponseWriter& w, http::Request& r);
void handleEnvNamespaces(http::ResponseWriter& w, http::Request& r);

// ---- Service groups -------------------------------------------------------------------------

struct ServiceGroup {
  std::string name;
  std::vector<std::string> services;
  bool operator==(const ServiceGroup&) const = default;
};

// Runs of white space and control characters become one space; the ends are trimmed.
std::string cleanGroupName(std::string_view name);
// The groups of a stored `serviceGroups` value, in cleaned form; anything malformed is dropped.
std::vector<ServiceGroup> readServiceGroups(const json::Value* stored);

struct GroupRefusal {
  int status;
  std::string message;
};
// Applies one operation ("add", "remove", "rename", "delete") to `groups`; `services` are
// cleaned. On a refusal `groups` is unchanged.
std::optional<GroupRefusal> applyGroupOp(std::vector<ServiceGroup>& groups, std::string_view op,
                                         const std::string& name, const std::string& new_name,
                                         const std::vector<std::string>& services);

// ---- Connection test ------------------------------------------------------------------------

// The PowerShell line that pings a Windows host once.
std::string windowsPingScript(std::string_view host);

}  // namespace vl::modules::settings::environments
