// POST /api/services/compose-export: a compose file for a set of running containers of one
// environment, written from their live configuration. Only inspect commands run; nothing on the
// host changes.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/http/mux.h"
#include "base/json/json.h"

namespace vl::modules::services {

// The request body; unknown members are ignored.
struct ComposeExportRequest {
  std::string EnvID;
  std::string Runtime;  // "docker" or empty
  std::vector<std::string> Services;
  std::string Project;
  bool KeepSecrets = false;

  static constexpr auto JsonFields() {
    using json::Field;
    using R = ComposeExportRequest;
    return std::make_tuple(Field("envId", &R::EnvID),
                           Field("runtime", &R::Runtime, json::kOmitEmpty),
                           Field("services", &R::Services), Field("project", &R::Project),
                           Field("keepSecrets", &R::KeepSecrets, json::kOmitEmpty));
  }
};

// The most containers one file describes.
inline constexpr int kMaxComposeServices = 50;

// Registers the route for admins with the feature "services". Called once from the route table.
void RegisterComposeExportRoutes(http::ServeMux& mux);
void handleComposeExport(http::ResponseWriter& w, http::Request& r);

// The requested names trimmed, with a "docker:" prefix dropped, blanks skipped and later
// duplicates (ignoring case) dropped; request order kept.
std::vector<std::string> cleanComposeServices(const std::vector<std::string>& names);

// The service-name check of host services: empty, "all" and "0" pass; otherwise each
// comma-separated part must match ^[A-Za-z0-9][A-Za-z0-9_. -]*$ ("invalid service name %q").
Result<void> checkServiceTarget(std::string_view name);

}  // namespace vl::modules::services
