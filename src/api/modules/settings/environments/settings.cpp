// The environment list, the service list and the credential vault entries behind them.
#include <algorithm>
#include <map>

#include "api/core/config/cfg.h"
#include "api/core/config/creds_access.h"
#include "api/core/config/redact.h"
#include "api/core/config/secret_refs.h"
#include "api/core/exec/env.h"
#include "api/core/exec/env_request.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reach.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "api/modules/settings/environments/doc.h"
#include "api/modules/settings/environments/handlers.h"
#include "api/modules/settings/environments/place.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::modules::settings::environments {
namespace {

using api::core::Role;

constexpr std::string_view kNeedOne = "at least one environment is required";
constexpr std::string_view kNoID = "environment %d has no id";
constexpr std::string_view kSlashes = "environment id %q may not contain slashes";
constexpr std::string_view kDuplicate = "duplicate environment id %q";
constexpr std::string_view kNoHost = "environment %q has no host";
constexpr std::string_view kRefused = "environment %q: %s";
constexpr std::string_view kPasswordNotSaved = "could not save the password for %s: %v";
constexpr std::string_view kUnreadable = "could not read environments: %v";
constexpr std::string_view kServicesUnreadable = "could not read services: %v";

constexpr std::string_view kTooDeep = "the document nests deeper than %d levels";
constexpr size_t kBodyLimit = 8 << 20;

// The members a save carries over from the stored entry when the page leaves them out.
constexpr std::string_view kK8sCarried[] = {"namespace", "context", "kubeconfig"};
constexpr std::string_view kCarried[] = {"protectedServices", "serviceGroups"};

void writeRawJSON(http::ResponseWriter& w, std::string_view body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(body);
}

actions::Env targetOf(const json::Object& entry) {
  actions::Env env;
  env.Type = Str(entry, "type");
  env.Host = Str(entry, "host");
  return env;
}

// The body's first JSON value, read whole before any document lock is taken.
Result<json::Value> readBody(http::Request& r) {
  auto body = httpx::ReadJSONValue(r, kBodyLimit);
  if (!body) return body;
  if (NestingDepth(*body) > kMaxDocDepth) return Fail(Sprintf(kTooDeep, kMaxDocDepth));
  return body;
}

void readEnvironments(http::ResponseWriter& w, http::Request& r) {
  auto store = api::core::Cfg(r);
  auto data = store->Read(r.ctx, kEnvironmentsDoc);
  if (!data) {
    // A page that starts from nothing gets an empty document, which it reads as no
    // environments. Only a missing document reads so: a page shown an empty list for one that
    // could not be read would save that list over every environment.
    if (data.error().Is(cfgstore::ErrNotFound())) return writeRawJSON(w, "{}");
    return api::core::WriteJSONError(w, 500, Sprintf(kUnreadable, data.error()));
  }
  auto entries = ParseEntries(*data);
  // Never the stored bytes: a document of another shape may hold secrets in the clear.
  if (!entries) return api::core::WriteJSONError(w, 500, Sprintf(kUnreadable, entries.error()));
  auto saved = api::core::CredsFor(store)->Has();
  json::Array out;
  for (auto& entry : *entries) {
    if (api::core::SaaSMode() && !api::core::HostTargetError(targetOf(entry)).empty()) continue;
    api::core::RedactEnvironmentSecrets(entry);
    if (auto id = entry.find("id"); id != entry.end() && id->value().is_string()) {
      auto it = saved.find(std::string(id->value().get_string()));
      if (it != saved.end() && it->second) entry["passwordSaved"] = true;
    }
    out.emplace_back(std::move(entry));
  }
  if (std::string tag = store->ETag(r.ctx, kEnvironmentsDoc); !tag.empty()) {
    w.Header().Set("ETag", tag);
  }
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

// Keeps typed passwords out of the document: a secret reference stays in the entry, anything
// else goes to the vault. False when the answer went out.
bool handlePassword(http::ResponseWriter& w, json::Object& entry, const std::string& id,
                    const json::Object* stored, creds::Store& vault) {
  std::string user = Str(entry, "username");
  if (user.empty()) user = Str(entry, "targetUser");
  std::string typed = Str(entry, "password");
  entry.erase("password");
  std::string previous = stored != nullptr ? Str(*stored, "password") : "";
  std::string keep;
  if (typed == api::core::kRedacted) {
    keep = previous;
  } else if (!typed.empty()) {
    keep = typed;
  } else if (api::core::IsRef(previous)) {
    keep = previous;
  }
  if (api::core::IsRef(keep)) {
    entry["password"] = keep;
    return true;
  }
  if (!keep.empty() && keep != api::core::kRedacted) {
    if (auto set = vault.Set(id, user, keep); !set) {
      api::core::WriteJSONError(w, 500, Sprintf(kPasswordNotSaved, id, set.error()));
      return false;
    }
    return true;
  }
  if (!user.empty()) (void)vault.Set(id, user, "");
  return true;
}

// A caller held to some environments (a token's scope, per-environment roles) may change
// through a route that names no environment only what belongs to them: each environment the
// save touches is checked.
bool ensureTouchedEnvironments(http::ResponseWriter& w, http::Request& r,
                               const std::vector<std::string>& touched, std::string_view what) {
  for (const auto& id : touched) {
    if (!api::core::EnsureEnvRole(w, r, id, Role::kAdmin, std::string(what) + id)) return false;
  }
  return true;
}

// An entry as the save stores it, without the password (which the vault keeps).
json::Object comparable(const json::Object& entry) {
  json::Object c = entry;
  c.erase("password");
  c.erase("passwordSaved");
  c["id"] = EntryID(entry);
  if (TrimSpace(Str(c, "name")).empty()) c["name"] = EntryID(entry);
  if (Str(c, "type").empty()) c["type"] = "windows";
  return c;
}

// Whether saving `entry` (already completed from the stored one) changes the environment.
bool changesEnvironment(const json::Object& entry, const json::Object* stored) {
  if (stored == nullptr) return true;
  std::string typed = Str(entry, "password");
  if (!typed.empty() && typed != api::core::kRedacted && typed != Str(*stored, "password")) {
    return true;
  }
  return comparable(entry) != comparable(*stored);
}

void saveEnvironments(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::EnsureRole(w, r, Role::kAdmin, "changing environments")) return;
  // The body first: a client that sends it slowly must not hold the lock every other save of
  // the document waits on.
  auto body = readBody(r);
  auto store = api::core::Cfg(r);
  std::lock_guard lock(DocMutex());
  if (!api::core::CheckIfMatch(w, r, *store, kEnvironmentsDoc)) return;
  Result<std::vector<json::Object>> entries =
      body ? DecodeEntries(*body) : Result<std::vector<json::Object>>(Fail(body.error()));
  if (!entries) {
    return api::core::WriteJSONError(w, 400,
                                     "invalid environments payload: " + entries.error().message());
  }
  if (entries->empty()) return api::core::WriteJSONError(w, 400, kNeedOne);

  std::map<std::string, json::Object> stored;
  auto current = store->Read(r.ctx, kEnvironmentsDoc);
  // What the page does not send (protected services, groups, secret references) is carried
  // over from the stored list, so a list that exists but cannot be read is not replaced.
  if (!current && !current.error().Is(cfgstore::ErrNotFound())) {
    return api::core::WriteJSONError(w, 500, Sprintf(kUnreadable, current.error()));
  }
  if (current) {
    if (auto old = ParseEntries(*current)) {
      for (auto& e : *old) stored.emplace(EntryID(e), std::move(e));
    }
  }
  std::map<std::string, bool> seen;
  std::vector<std::string> touched;
  int position = 0;
  for (auto& entry : *entries) {
    ++position;
    std::string id = EntryID(entry);
    if (id.empty()) return api::core::WriteJSONError(w, 400, Sprintf(kNoID, position));
    if (id.find_first_of("/\\") != std::string::npos) {
      return api::core::WriteJSONError(w, 400, Sprintf(kSlashes, id));
    }
    if (!seen.emplace(id, true).second) {
      return api::core::WriteJSONError(w, 400, Sprintf(kDuplicate, id));
    }
    entry["id"] = id;
    if (TrimSpace(Str(entry, "name")).empty()) entry["name"] = id;
    if (Str(entry, "type").empty()) entry["type"] = "windows";

    const json::Object* old = nullptr;
    if (auto it = stored.find(id); it != stored.end()) old = &it->second;
    if (old != nullptr) {
      auto carry = [&](std::string_view key) {
        if (entry.contains(key)) return;
        if (auto it = old->find(key); it != old->end()) entry[key] = it->value();
      };
      if (Str(entry, "type") == "k8s") {
        for (auto key : kK8sCarried) carry(key);
      }
      for (auto key : kCarried) carry(key);
    }
    if (TrimSpace(Str(entry, "host")).empty()) {
      return api::core::WriteJSONError(w, 400, Sprintf(kNoHost, id));
    }
    if (std::string why = api::core::HostTargetError(targetOf(entry)); !why.empty()) {
      return api::core::WriteJSONError(w, 403, Sprintf(kRefused, id, why));
    }
    entry.erase("passwordSaved");
    // A hidden secret goes back only beside the same host; one with nothing stored behind it
    // (a copied entry) goes.
    if (auto restored = api::core::RestoreEnvironmentSecrets(
            entry, old, {api::core::SecretsMissing::kDrop, api::core::SecretsMoved::kRefuse});
        !restored) {
      return api::core::WriteJSONError(w, 400, restored.error().message());
    }
    if (changesEnvironment(entry, old)) touched.push_back(id);
  }
  for (const auto& [id, entry] : stored) {
    if (!seen.contains(id)) touched.push_back(id);  // removed
  }
  if (!ensureTouchedEnvironments(w, r, touched, "changing environment ")) return;
  // An entry saved to point at this machine makes it reachable as that environment.
  for (const auto& entry : *entries) {
    std::string id = EntryID(entry);
    if (std::find(touched.begin(), touched.end(), id) == touched.end()) continue;
    if (!api::core::EnsureEnvReach(w, r, PlaceOf(entry),
                                   {.role = Role::kAdmin, .words = "changing environment " + id})) {
      return;
    }
  }

  // A new secret reference, or a key file path, reads this machine; one kept as saved was
  // allowed when it was saved.
  for (const auto& entry : *entries) {
    auto it = stored.find(EntryID(entry));
    for (const auto& kv : entry) {
      if (!kv.value().is_string()) continue;
      std::string_view value = kv.value().get_string();
      if (it != stored.end() && Str(it->second, kv.key()) == value) continue;
      const bool key = kv.key() == "targetKey" || kv.key() == "bastionKey";
      if (!api::core::RefuseReach(w, r,
                                  key ? api::core::KeyOutOfReach(r, value, Role::kAdmin)
                                      : api::core::SecretRefOutOfReach(r, value, Role::kAdmin))) {
        return;
      }
    }
  }

  auto vault = api::core::CredsFor(store);
  // A saved password goes only where it was saved for: an entry that now logs in elsewhere
  // keeps it only when it is typed again. Asked of every entry before anything is written.
  const auto has_password = vault->Has();
  for (const auto& entry : *entries) {
    std::string id = EntryID(entry);
    auto it = stored.find(id);
    if (it == stored.end() || !Str(entry, "password").empty()) continue;
    auto saved = has_password.find(id);
    if (!api::core::IsRef(Str(it->second, "password")) &&
        (saved == has_password.end() || !saved->second)) {
      continue;
    }
    if (std::string why = api::core::EnvironmentSecretMoved(entry, it->second, "password");
        !why.empty()) {
      return api::core::WriteJSONError(w, 400, why);
    }
  }
  for (auto& entry : *entries) {
    std::string id = EntryID(entry);
    auto it = stored.find(id);
    if (!handlePassword(w, entry, id, it != stored.end() ? &it->second : nullptr, *vault)) return;
  }

  std::string doc = EncodeEntries(*entries);
  auto written = store->Write(r.ctx, kEnvironmentsDoc, doc);
  api::core::AuditRequest(r, "environments.update", std::string(kEnvironmentsDoc),
                          Sprintf("%d environment(s)", entries->size()),
                          written ? "ok" : "error: " + written.error().message());
  if (!written) {
    return api::core::WriteJSONError(w, 500,
                                     "could not save environments: " + written.error().message());
  }
  // The page's next save is checked against what it saved now.
  if (std::string tag = store->ETag(r.ctx, kEnvironmentsDoc); !tag.empty()) {
    w.Header().Set("ETag", tag);
  }
  json::Object out;
  out["saved"] = entries->size();
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

void saveServices(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::EnsureRole(w, r, Role::kAdmin, "changing the service list")) return;
  auto body = readBody(r);
  if (!body) {
    return api::core::WriteJSONError(w, 400, "invalid services payload: " + body.error().message());
  }
  // A null or a list would leave readers without the object they expect.
  if (!body->is_object()) {
    return api::core::WriteJSONError(
        w, 400,
        "invalid services payload: " + json::detail::TypeError(*body, "object", "").message());
  }
  auto store = api::core::Cfg(r);
  // Every list that differs from the stored one, and through "default" the environments that
  // have no list of their own.
  json::Object before;
  if (auto data = store->Read(r.ctx, kServicesDoc)) {
    if (auto v = json::Parse(*data); v && v->is_object()) before = std::move(v->get_object());
  }
  const json::Object& after = body->get_object();
  std::vector<std::string> touched;
  for (const auto& kv : after) {
    const json::Value* was = before.if_contains(kv.key());
    if (was == nullptr || *was != kv.value()) touched.emplace_back(kv.key());
  }
  for (const auto& kv : before) {
    if (!after.contains(kv.key())) touched.emplace_back(kv.key());
  }
  if (std::find(touched.begin(), touched.end(), "default") != touched.end()) {
    for (const auto& [env, role] : api::core::LoweredEnvRoles(r)) {
      if (!after.contains(env)) touched.push_back(env);
    }
  }
  if (!ensureTouchedEnvironments(w, r, touched, "changing the service list of ")) return;
  auto written = store->Write(r.ctx, kServicesDoc, EncodeSorted(*body));
  api::core::AuditRequest(r, "services.update", std::string(kServicesDoc), "",
                          written ? "ok" : "error: " + written.error().message());
  if (!written) {
    return api::core::WriteJSONError(w, 500,
                                     "could not save services: " + written.error().message());
  }
  w.WriteHeader(200);
}

struct credentialRequest {
  std::string EnvID, Username, Password;
  bool Clear = false;
  static constexpr auto JsonFields() {
    using json::Field;
    using C = credentialRequest;
    return std::make_tuple(Field("envId", &C::EnvID), Field("username", &C::Username),
                           Field("password", &C::Password), Field("clear", &C::Clear));
  }
};

}  // namespace

void handleEnvironments(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "POST") return saveEnvironments(w, r);
  readEnvironments(w, r);
}

void handleServices(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "POST") return saveServices(w, r);
  auto doc = api::core::ReadDoc(r, kServicesDoc, "{}");
  if (!doc) return api::core::WriteJSONError(w, 500, Sprintf(kServicesUnreadable, doc.error()));
  writeRawJSON(w, *doc);
}

void handleCredential(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "POST") {
    return api::core::MethodNotAllowed(w, r, {"GET", "POST"});
  }
  auto vault = api::core::CredsFor(api::core::Cfg(r));
  if (r.method == "GET") {
    json::Object out;
    out["saved"] = json::ToValue(vault->Has());
    out["usernames"] = json::ToValue(vault->Usernames());
    return writeRawJSON(w, json::Write(json::Value(std::move(out))) + "\n");
  }
  credentialRequest req;
  auto body = readBody(r);
  if (!body || !body->is_object() || !json::FromValue(*body, req) || req.EnvID.empty()) {
    return api::core::WriteJSONError(w, 400, "envId is required");
  }
  if (!api::core::EnsureEnvAllowed(w, r, req.EnvID)) return;
  if (!req.Clear &&
      !api::core::RefuseReach(w, r, api::core::SecretRefOutOfReach(r, req.Password))) {
    return;
  }
  Result<void> changed =
      req.Clear ? vault->Delete(req.EnvID) : vault->Set(req.EnvID, req.Username, req.Password);
  api::core::AuditRequest(
      r, req.Clear ? "environment.credential.clear" : "environment.credential.save", req.EnvID, "",
      changed ? "ok" : "error: " + changed.error().message());
  if (!changed) return api::core::WriteJSONError(w, 500, changed.error().message());
  json::Object out;
  out["saved"] = !req.Clear;
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

}  // namespace vl::modules::settings::environments
