/*
 * Turns named running containers into one compose file. The request passes its cheap checks first
 * (method, body, names, environment, runtime), so that a bad one is refused before a command runs.
 * Then each container is inspected in request order, parsed into a run spec and gathered with its
 * warnings, and all specs are rendered together at the end. One container that fails ends the
 * request, so a partial file is never returned.
 */
#include "api/modules/services/compose_export.h"

#include <re2/re2.h>

#include "actions/compose.h"
#include "actions/kubectl.h"
#include "actions/recreate.h"
#include "api/core/config/cfg.h"
#include "api/core/exec/env.h"
#include "api/core/exec/env_request.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "api/modules/services/env_runner.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::modules::services {
namespace {

constexpr size_t kBodyLimit = 1 << 20;
constexpr std::string_view kNoContainer = "name at least one container";
constexpr std::string_view kTooMany = "at most %d containers per file";
constexpr std::string_view kNameEach = "name each container: ";
constexpr std::string_view kDockerOnly = "a compose file is written for docker containers only";
constexpr std::string_view kComposeManaged = "docker compose manages";

const re2::RE2& serviceTargetPattern() {
  // Compiled once, on first use, and kept for the life of the process.
  static const re2::RE2* p = new re2::RE2("^[A-Za-z0-9][A-Za-z0-9_. -]*$");
  return *p;
}

}  // namespace

Result<void> checkServiceTarget(std::string_view name) {
  if (name.empty() || name == "all" || name == "0") return Ok();
  for (const auto& raw : Split(name, ",")) {
    std::string_view part = TrimSpace(raw);
    // Blank parts are passed over, so "web,,api" and "web, " are accepted.
    if (part.empty()) continue;
    if (!re2::RE2::FullMatch(part, serviceTargetPattern())) {
      return Fail(Sprintf("invalid service name %q", part));
    }
  }
  return Ok();
}

std::vector<std::string> cleanComposeServices(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& raw : names) {
    std::string_view name = TrimSpace(raw);
    // "docker:" alone has seven characters, so it becomes empty and is skipped below, while the
    // six-letter name "docker" stays as it is.
    if (name.size() > 6 && name.starts_with("docker:")) name = TrimSpace(name.substr(7));
    if (name.empty()) continue;
    bool seen = false;
    // Compares against kept names only, so the first spelling wins: "Web" after "web" is dropped.
    for (const auto& kept : out) seen = seen || EqualFold(kept, name);
    if (!seen) out.emplace_back(name);
  }
  return out;
}

void handleComposeExport(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  ComposeExportRequest req;
  if (!httpx::DecodeBody(w, r, req, kBodyLimit)) return;
  std::vector<std::string> names = cleanComposeServices(req.Services);
  if (names.empty()) {
    api::core::WriteJSONError(w, 400, kNoContainer);
    return;
  }
  // Counted after cleaning, so blanks and repeats do not use up the limit.
  if (static_cast<int>(names.size()) > kMaxComposeServices) {
    api::core::WriteJSONError(w, 400, Sprintf(kTooMany, kMaxComposeServices));
    return;
  }
  for (const auto& name : names) {
    // checkServiceTarget accepts "all", "0" and comma lists, but here one entry has to stand for
    // one container, so these are refused first.
    if (name == "all" || name == "0" || name.find(',') != std::string::npos) {
      api::core::WriteJSONError(w, 400, std::string(kNameEach) + name);
      return;
    }
    if (auto ok = checkServiceTarget(name); !ok) {
      api::core::WriteJSONError(w, 400, ok.error().message());
      return;
    }
  }
  auto store = api::core::Cfg(r);
  auto found = api::core::LoadEnvForRequest(w, r, req.EnvID);
  if (!found) return;
  const auto& loaded = *found;
  std::string runtime = req.Runtime;
  // An environment of another type is read through its docker runtime when the request names none.
  if (runtime.empty() && loaded.Type != "docker") runtime = "docker";
  auto mapped = api::core::RuntimeEnv(runtime, loaded);
  if (!mapped) {
    api::core::WriteJSONError(w, 400, mapped.error().message());
    return;
  }
  const actions::Env& rt = *mapped;
  if (rt.Type != "docker") {
    api::core::WriteJSONError(w, 400, kDockerOnly);
    return;
  }

  std::vector<actions::RunSpec> specs;
  std::vector<std::string> warnings;
  for (const auto& name : names) {
    actions::CommandOptions opts;
    opts.Services = {name};
    // Built for the mapped environment, yet run on the loaded one, which decides how the command
    // travels.
    auto inspect = actions::BuildServiceCommand("service.inspect", rt, opts);
    if (!inspect) {
      api::core::WriteJSONError(w, 400, inspect.error().message());
      return;
    }
    auto inspected = RunOnEnv(store, *inspect, loaded);
    if (!inspected.ok()) {
      api::core::WriteJSONError(w, 502, name + ": " + inspected.error->message());
      return;
    }
    std::string image_output;
    // The image's own data is optional: when no command can be built or it fails, image_output
    // stays empty and parsing goes on.
    if (auto image = actions::BuildDockerImageInspect(inspected.output, rt)) {
      auto res = RunOnEnv(store, *image, loaded);
      if (res.ok()) image_output = std::move(res.output);
    }
    auto parsed = actions::ParseRunSpec(inspected.output, image_output);
    if (!parsed) {
      api::core::WriteJSONError(w, 502, name + ": " + parsed.error().message());
      return;
    }
    for (const auto& warning : parsed->Warnings) {
      // A container that compose started is exported like any other.
      if (warning.starts_with(kComposeManaged)) continue;
      warnings.push_back(parsed->Spec.Name + ": " + warning);
    }
    // Moved last, since the warnings above still read Spec.Name.
    specs.push_back(std::move(parsed->Spec));
  }

  std::string source = TrimSpace(loaded.Name).empty() ? loaded.ID : loaded.Name;
  auto exported =
      actions::ComposeFromSpecs(specs, req.Project, source, req.KeepSecrets, warnings, Now());
  if (!exported) {
    api::core::WriteJSONError(w, 400, exported.error().message());
    return;
  }
  // Project is taken from the result, which can differ from the request: "Shop" is recorded as
  // "shop".
  std::string detail = Sprintf("project=%s services=%s", exported->Project, Join(names, ","));
  if (req.KeepSecrets) detail += " secrets=included";
  api::core::AuditRequest(r, "service.compose-export", req.EnvID, std::move(detail), "ok");
  api::core::WriteJSON(w, 200, *exported);
}

void RegisterComposeExportRoutes(http::ServeMux& mux) {
  // The role check wraps the feature check, so it runs first.
  mux.Handle("/api/services/compose-export",
             api::core::RequireRole(auth::Role::kAdmin,
                                    api::core::RequireFeature("services", handleComposeExport)));
}

}  // namespace vl::modules::services
