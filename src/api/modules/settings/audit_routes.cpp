#include "api/core/config/cfg.h"
#include "api/core/config/redact.h"
#include "api/core/config/workspace_scope.h"
#include "api/core/gate/dial_reach.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security_roles.h"
#include "api/modules/settings/config_routes.h"
#include "audit/forward.h"
#include "auth/role.h"
#include "base/net.h"
#include "httpx/httpx.h"

namespace vl::modules::settings {
namespace {

constexpr std::string_view kInvalidRequest = "invalid request";

// The saved settings document; a missing or unreadable one gives an empty object.
json::Object StoredSettings(const http::Request& r) {
  auto doc = api::core::ReadDoc(r, "config.json", "{}");
  if (!doc) return {};
  auto v = json::Parse(*doc);
  if (!v || !v->is_object()) return {};
  return std::move(v->get_object());
}

void HandleAuditTestForward(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  auto body = httpx::ReadJSONValue(r, kConfigBodyLimit);
  if (!body && body.error().Is(http::ErrBodyTooLarge())) {
    http::PlainError(w, kConfigTooLarge, 413);
    return;
  }
  if (!body || !body->is_object()) {
    api::core::WriteJSONError(w, 400, kInvalidRequest);
    return;
  }
  // The page sends the marker for secrets it never saw: the saved ones are tested, but only
  // where they are saved to go, so that a caller who may not read them cannot have them sent
  // to an address of its own. A test sends what it was given: a secret left out sends none, a
  // marker with nothing saved behind it an empty one.
  json::Object posted{{"auditForward", std::move(*body)}};
  if (auto restored = api::core::RestoreConfigSecrets(
          posted, StoredSettings(r),
          {api::core::SecretsMissing::kDrop, api::core::SecretsMoved::kRefuse, true});
      !restored) {
    api::core::WriteJSONError(w, 400, restored.error().message());
    return;
  }
  audit::ForwardConfig cfg;
  if (!json::FromValue(posted["auditForward"], cfg)) {
    api::core::WriteJSONError(w, 400, kInvalidRequest);
    return;
  }
  if (auto sent = audit::TestForward(api::core::CallerReach(r), cfg); !sent) {
    // A destination of this machine the caller may not reach was refused before it was dialled.
    if (IsThisMachineRefusal(sent.error()))
      return api::core::RefuseRequest(w, r, sent.error().message());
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
