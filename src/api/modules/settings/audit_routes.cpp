#include "api/core/config/cfg.h"
#include "api/core/config/redact.h"
#include "api/core/config/workspace_scope.h"
#include "api/core/gate/reply.h"
#include "api/modules/settings/config_routes.h"
#include "audit/forward.h"
#include "auth/role.h"
#include "httpx/httpx.h"

namespace vl::modules::settings {
namespace {

constexpr std::string_view kInvalidRequest = "invalid request";
constexpr std::string_view kNewDestination = "enter the token again to send it to a new address";

// The saved forwarding settings; a missing or unreadable document or section gives none.
audit::ForwardConfig StoredForward(const http::Request& r) {
  audit::ForwardConfig cfg;
  auto doc = api::core::ReadDoc(r, "config.json", "{}");
  if (!doc) return cfg;
  auto v = json::Parse(*doc);
  if (!v) return cfg;
  if (const auto* section = json::Get(*v, "auditForward"); section && section->is_object()) {
    if (!json::FromValue(*section, cfg)) return audit::ForwardConfig{};
  }
  return cfg;
}

void HandleAuditTestForward(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  auto body = httpx::ReadJSONValue(r, kConfigBodyLimit);
  if (!body && body.error().Is(http::ErrBodyTooLarge())) {
    http::PlainError(w, kConfigTooLarge, 413);
    return;
  }
  audit::ForwardConfig cfg;
  if (!body || !json::FromValue(*body, cfg)) {
    api::core::WriteJSONError(w, 400, kInvalidRequest);
    return;
  }
  // The page sends the marker for secrets it never saw: the saved ones are tested, but only
  // where they are saved to go, so that a caller who may not read them cannot have them sent
  // to an address of its own.
  auto stored = StoredForward(r);
  if (cfg.URL == api::core::kRedacted) cfg.URL = stored.URL;
  const bool same_destination =
      cfg.URL == stored.URL && cfg.HECURL == stored.HECURL && cfg.Address == stored.Address;
  bool restores_secret = false;
  if (cfg.HECToken == api::core::kRedacted) {
    cfg.HECToken = stored.HECToken;
    restores_secret = !stored.HECToken.empty();
  }
  for (auto& [name, value] : cfg.Headers) {
    if (value != api::core::kRedacted) continue;
    auto it = stored.Headers.find(name);
    value = it != stored.Headers.end() ? it->second : "";
    restores_secret = restores_secret || !value.empty();
  }
  if (restores_secret && !same_destination) {
    api::core::WriteJSONError(w, 400, kNewDestination);
    return;
  }
  if (auto sent = audit::TestForward(cfg); !sent) {
    api::core::WriteJSONError(w, 502, sent.error().message());
    return;
  }
  w.WriteHeader(200);
}

}  // namespace

void RegisterAuditRoutes(http::ServeMux& mux) {
  if (api::core::SaaSMode()) return;
  mux.Handle("/api/audit/test-forward",
             api::core::RequireRole(auth::Role::kAdmin, HandleAuditTestForward));
}

}  // namespace vl::modules::settings
