#include "api/modules/settings/config_routes.h"

#include <algorithm>
#include <vector>

#include "api/core/config/cfg.h"
#include "api/core/config/redact.h"
#include "api/core/config/workspace_scope.h"
#include "api/core/exec/env_request.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reach.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security_roles.h"
#include "auth/role.h"
#include "httpx/httpx.h"

namespace vl::modules::settings {
namespace {

constexpr std::string_view kConfigDoc = "config.json";

// The stored document as an object; nullopt when it is missing or does not parse as one.
std::optional<json::Object> StoredObject(const std::optional<std::string>& doc) {
  if (!doc) return std::nullopt;
  auto v = json::Parse(*doc);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->get_object());
}

// Whether the stored hash stays on the server: authentication is on or the panel serves
// workspaces.
bool HidesPasswordHash(const ConfigDeps& deps) {
  if (api::core::SaaSMode()) return true;
  auto sec = deps.security ? deps.security() : nullptr;
  return sec != nullptr && sec->Enabled;
}

void HandleGet(const ConfigDeps& deps, http::ResponseWriter& w, http::Request& r) {
  auto store = api::core::Cfg(r);
  std::string etag = store->ETag(r.ctx, kConfigDoc);
  auto doc = cfgstore::ReadExisting(r.ctx, *store, kConfigDoc);
  if (!doc) {
    api::core::WriteJSONError(w, 500, "config.json could not be read: " + doc.error().message());
    return;
  }
  json::Object settings;
  if (*doc) {
    auto v = json::Parse(**doc);
    if (!v || !v->is_object()) {
      api::core::WriteJSONError(w, 500, "config.json is not a JSON object");
      return;
    }
    settings = std::move(v->get_object());
  }
  if (HidesPasswordHash(deps)) {
    if (auto* hash = settings.if_contains("adminPasswordHash")) {
      bool set = !(hash->is_string() && hash->get_string().empty());
      settings.erase("adminPasswordHash");
      settings["adminPasswordSet"] = set;
    }
  }
  api::core::RedactConfigSecrets(settings);
  w.Header().Set("ETag", etag);
  api::core::WriteJSON(w, 200, json::Value(std::move(settings)));
}

void HandlePost(const ConfigDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::EnsureRole(w, r, auth::Role::kAdmin, "changing settings")) return;
  // The sign-in, forwarding and channels of the whole panel: a caller held to some environments
  // changes them only with the reach of the panel's own machine.
  if (!api::core::RefuseReach(w, r, api::core::PanelSettingsOutOfReach(r, kConfigDoc))) return;
  // The body is read whole before the lock, so a slow sender holds no other save up.
  auto body = httpx::ReadJSONValue(r, kConfigBodyLimit);
  if (!body && body.error().Is(http::ErrBodyTooLarge())) {
    http::PlainError(w, kConfigTooLarge, 413);
    return;
  }
  auto store = api::core::Cfg(r);
  // One writer at a time: a tag checked here cannot go stale before the write below.
  std::lock_guard lock(*deps.config_json_writer);
  if (!api::core::CheckIfMatch(w, r, *store, kConfigDoc)) return;
  // Whether the body decodes is told after the tag check, as any other fault of the save.
  if (!body || !body->is_object()) {
    http::PlainError(w, kInvalidJSON, 400);
    return;
  }
  json::Object incoming = std::move(body->get_object());
  auto doc = cfgstore::ReadExisting(r.ctx, *store, kConfigDoc);
  if (!doc) {
    // Saving over a document that cannot be read would drop the secrets it holds.
    api::core::WriteJSONError(w, 500, "config.json could not be read: " + doc.error().message());
    return;
  }
  auto stored = StoredObject(*doc);

  incoming.erase("adminPasswordSet");
  if (!incoming.contains("adminPasswordHash") && stored) {
    if (auto* hash = stored->if_contains("adminPasswordHash"))
      incoming["adminPasswordHash"] = *hash;
  }
  if (auto restored = api::core::RestoreConfigSecrets(incoming, stored ? *stored : json::Object());
      !restored) {
    http::PlainError(w, restored.error().message(), 400);
    return;
  }

  std::string encoded = EncodeSettings(incoming);
  if (!api::core::RefuseReach(w, r,
                              SettingsWriteOutOfReach(r, *store, kConfigDoc, *doc, encoded))) {
    return;
  }
  auto written = store->Write(r.ctx, kConfigDoc, encoded);

  api::core::AuditRequest(r, "config.update", std::string(kConfigDoc), "",
                          written ? "ok" : "error: " + written.error().message());

  if (!written) {
    http::PlainError(w, kWriteFailed, 500);
    return;
  }
  w.WriteHeader(200);
}

// Whether two settings documents hold the same settings: equal as JSON values, whatever their
// layout and member order.
bool SameSettings(const std::optional<std::string>& stored, std::string_view incoming) {
  if (!stored) return false;
  auto a = json::Parse(*stored);
  auto b = json::Parse(incoming);
  return a && b && *a == *b;
}

}  // namespace

std::string SettingsWriteOutOfReach(http::Request& r, cfgstore::Store& store, std::string_view name,
                                    const std::optional<std::string>& stored,
                                    std::string_view incoming) {
  if (name == kConfigDoc && !SameSettings(stored, incoming)) {
    if (std::string why = api::core::PanelSettingsOutOfReach(r, kConfigDoc); !why.empty()) {
      return why;
    }
  }
  return api::core::NamedEnvironmentsOutOfReach(r, store, name, stored, incoming);
}

json::Value SortedMembers(const json::Value& v) {
  if (v.is_array()) {
    json::Array out;
    out.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) out.push_back(SortedMembers(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<const json::Object::value_type*> members;
  for (const auto& kv : v.get_object()) members.push_back(&kv);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  json::Object out;
  out.reserve(members.size());
  for (const auto* kv : members) out[kv->key()] = SortedMembers(kv->value());
  return out;
}

std::string EncodeSettings(const json::Object& doc) {
  return json::WriteIndent(SortedMembers(json::Value(doc)));
}

void RegisterConfigRoutes(http::ServeMux& mux, ConfigDeps deps) {
  if (!deps.config_json_writer) deps.config_json_writer = std::make_shared<std::mutex>();
  auto shared = std::make_shared<const ConfigDeps>(std::move(deps));
  mux.Handle("/api/config",
             api::core::RequireRole(auth::Role::kViewer,
                                    [shared](http::ResponseWriter& w, http::Request& r) {
                                      if (r.method == "GET") return HandleGet(*shared, w, r);
                                      if (r.method == "POST") return HandlePost(*shared, w, r);
                                      api::core::MethodNotAllowed(w, r, {"GET", "POST"});
                                    }));
}

}  // namespace vl::modules::settings
