/*
 * Turns HTTP requests into entries of the deploy history and reads that history back as JSON.
 * Handlers check a request step by step, and the first failed check writes its own error answer
 * and ends the request. Both ways of recording build a Record, pass it through store, run the
 * after-deploy hook, write the audit entry and answer last. Rollback only looks up a target and
 * hands it to the caller; it adds nothing to the history. The history is fetched anew for each
 * request, so it may be installed or removed after the routes are registered.
 */
#include "api/modules/deploy/deploy.h"

#include <stdlib.h>

#include <mutex>

#include "api/core/exec/env.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "deploy/store.h"

namespace vl::modules::deploy {
namespace {

using api::core::Role;
using vl::deploy::Record;

constexpr std::string_view kNoStore = "deploy history is not initialized";
constexpr std::string_view kEnvRequired = "envId is required";
constexpr std::string_view kNoRollbackTarget = "no previous successful deployment to roll back to";
constexpr std::string_view kWebhookDisabled =
    "CI webhooks are disabled (set VL_CI_WEBHOOK_SECRET to enable)";
constexpr std::string_view kUnreadableBody = "could not read body";
constexpr std::string_view kInvalidSignature = "invalid signature";
constexpr std::string_view kPayloadRequired = "payload requires at least envId and build";
constexpr std::string_view kNotRecorded = "could not record the deployment: %v";

// Caps the listed deployments only; the current build and the rollback target are asked of the
// store separately.
constexpr int kHistoryLimit = 50;
// Request bodies are small JSON objects; the webhook signs at most this much of its body.
constexpr size_t kBodyLimit = 1 << 20;

// Also the webhook's payload, under an alias. The two users differ in what they demand: the record
// route needs only envId, the webhook envId and build.
struct deployRecordRequest {
  std::string EnvID, Source, Build;
  std::vector<std::string> Services;
  std::string Result, Note;

  static constexpr auto JsonFields() {
    using json::Field;
    using R = deployRecordRequest;
    return std::make_tuple(Field("envId", &R::EnvID), Field("source", &R::Source),
                           Field("build", &R::Build), Field("services", &R::Services),
                           Field("result", &R::Result), Field("note", &R::Note));
  }
};

struct rollbackRequest {
  std::string EnvID;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("envId", &rollbackRequest::EnvID));
  }
};

using ciWebhookPayload = deployRecordRequest;

// Called only after store returned true, on the request's own thread and before the answer is
// written, so a slow hook delays the caller. It also runs when the webhook found no history,
// because store counts that as success.
void runAfterDeploy(const Deps& deps, const Record& rec) {
  if (deps.after_deploy) deps.after_deploy(rec);
}

// An absent record becomes an explicit null, so the key stays in the answer.
json::Value recordOrNull(const std::optional<Record>& r) {
  return r ? json::ToValue(*r) : json::Value(nullptr);
}

// Stores the record when there is a history; true when it may be answered, else the error went
// out.
bool store(http::ResponseWriter& w, Record& rec, const std::shared_ptr<vl::deploy::Store>& st,
           std::optional<Error>& failure) {
  // The record then stays as the caller built it. Only the webhook gets here without a history,
  // since the record route has turned the request away earlier.
  if (!st) return true;
  auto added = st->Add(rec);
  if (added) {
    // Takes over the store's version of the record, so that the hook, the audit entry and the
    // answer all show what was stored.
    rec = std::move(*added);
    return true;
  }
  // Kept for the caller, which still has to audit the attempt. The 500 is written here, so a
  // caller that gets false must not answer again.
  failure = added.error();
  api::core::WriteJSONError(w, 500, Sprintf(kNotRecorded, added.error()));
  return false;
}

void handleDeployHistory(http::ResponseWriter& w, http::Request& r) {
  auto st = vl::deploy::Installed();
  if (!st) return api::core::WriteJSONError(w, 503, kNoStore);
  std::string env = r.Query().Get("env");
  std::string tenant = api::core::TenantSlug(r);
  json::Object out;
  if (!env.empty()) {
    // On false the refusal has already been written, so returning is all that is left to do.
    if (!api::core::EnsureEnvAllowed(w, r, env)) return;
    auto history = st->HistoryFor(tenant, env, kHistoryLimit);
    out["history"] = history.empty() ? json::Value(nullptr) : json::ToValue(history);
    out["current"] = recordOrNull(st->LastSuccessfulFor(tenant, env));
    out["rollbackTarget"] = recordOrNull(st->PreviousSuccessfulFor(tenant, env));
    return api::core::WriteJSON(w, 200, json::Value(std::move(out)));
  }
  // Across environments the caller sees only those it is scoped to.
  std::vector<Record> history;
  // Reads without a limit and counts only after the scope filter. With the limit passed to the
  // store, 50 newer records of other environments would leave a scoped caller with an empty list.
  for (auto& rec : st->HistoryFor(tenant, "", 0)) {
    if (!api::core::RequestEnvAllowed(r, rec.EnvID)) continue;
    history.push_back(std::move(rec));
    if (history.size() == static_cast<size_t>(kHistoryLimit)) break;
  }
  out["history"] = history.empty() ? json::Value(nullptr) : json::ToValue(history);
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

void handleDeployRecord(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  auto st = vl::deploy::Installed();
  if (!st) return api::core::WriteJSONError(w, 503, kNoStore);
  deployRecordRequest req;
  if (!httpx::DecodeBody(w, r, req, kBodyLimit)) return;
  if (req.EnvID.empty()) return api::core::WriteJSONError(w, 400, kEnvRequired);
  // Has to follow the decoding, because the environment to check is named in the body.
  if (!api::core::EnsureEnvAllowed(w, r, req.EnvID)) return;

  auto [user, role] = api::core::RequestUser(r);
  Record rec;
  rec.ID = api::core::NewID();
  rec.Time = Now();
  // Tenant and user come from the request's identity, never from the body, so a caller cannot
  // record in another's name.
  rec.Tenant = api::core::TenantSlug(r);
  rec.EnvID = req.EnvID;
  rec.Source = req.Source;
  rec.Build = req.Build;
  rec.Services = req.Services;
  rec.Note = req.Note;
  rec.User = user;
  // A caller that names no result reports a success; any other text is kept as given, such as
  // "failed".
  rec.Result = req.Result.empty() ? "ok" : req.Result;

  std::optional<Error> failure;
  bool stored = store(w, rec, st, failure);
  if (stored) runAfterDeploy(deps, rec);
  // Written for failed stores too, with the store's error as the result in place of the record's
  // own.
  api::core::AuditRequest(r, "deploy.record", rec.EnvID,
                          "source=" + rec.Source + " build=" + rec.Build,
                          failure ? "error: " + failure->message() : rec.Result);
  if (stored) api::core::WriteJSON(w, 200, rec);
}

void handleDeployRollback(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  auto st = vl::deploy::Installed();
  if (!st) return api::core::WriteJSONError(w, 503, kNoStore);
  rollbackRequest req;
  // Passing kEnvRequired makes a malformed body give the same message as a missing envId.
  if (!httpx::DecodeBody(w, r, req, kBodyLimit, kEnvRequired)) return;
  if (req.EnvID.empty()) return api::core::WriteJSONError(w, 400, kEnvRequired);
  if (!api::core::EnsureEnvAllowed(w, r, req.EnvID)) return;
  // Looks past the current build: with b1 and b2 successful and b3 failed, b2 is current and b1 is
  // the target.
  auto target = st->PreviousSuccessfulFor(api::core::TenantSlug(r), req.EnvID);
  if (!target) return api::core::WriteJSONError(w, 409, kNoRollbackTarget);

  // The result is "initiated" because the caller carries out the rollback and records its outcome
  // separately.
  api::core::AuditRequest(r, "deploy.rollback", req.EnvID,
                          "target build " + target->Build + " (" + target->Source + ")",
                          "initiated");
  json::Object out;
  out["targetBuild"] = target->Build;
  out["targetSource"] = target->Source;
  out["services"] =
      target->Services.empty() ? json::Value(nullptr) : json::ToValue(target->Services);
  api::core::WritePlainJSON(w, 200, out);
}

// Up to kBodyLimit bytes of the body; the rest is left unread.
Result<std::string> readCutBody(http::Request& r) {
  std::string body;
  char buf[16 << 10];
  while (body.size() < kBodyLimit) {
    // The smaller of buffer and remaining room keeps the body from passing the limit; a full body
    // takes at least 64 reads of 16 KiB.
    auto n = r.Read(buf, std::min(sizeof buf, kBodyLimit - body.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    body.append(buf, *n);
  }
  return body;
}

}  // namespace

bool verifyHMAC(std::string_view secret, std::string_view body, std::string_view header) {
  std::string_view sig = TrimSpace(header);
  // The prefix is matched before lower-casing, so "SHA256=" is not removed and the value then
  // fails on its length, 71 characters instead of 64.
  if (sig.size() >= 7 && sig.starts_with("sha256=")) sig.remove_prefix(7);
  std::string want = HexEncode(HmacSha256(secret, body));
  std::string got = ToLower(sig);
  if (got.size() != want.size()) return false;
  return ConstantTimeEqual(got, want);
}

namespace {

void handleCIWebhook(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  // Read on each request, so a changed secret applies without registering the handler again.
  const char* secret_env = ::getenv("VL_CI_WEBHOOK_SECRET");
  std::string secret = secret_env != nullptr ? secret_env : "";
  if (secret.empty()) return api::core::WriteJSONError(w, 503, kWebhookDisabled);
  auto body = readCutBody(r);
  if (!body) return api::core::WriteJSONError(w, 400, kUnreadableBody);
  // The signature covers the raw bytes, so it is checked before any parsing; JSON written out
  // again could differ from what was signed.
  if (!verifyHMAC(secret, *body, r.header.Get("X-VL-Signature"))) {
    api::core::AuditLog(r, audit::Entry{.User = "ci-webhook",
                                        .Action = "webhook.ci",
                                        .Detail = std::string(kInvalidSignature),
                                        .Result = "denied"});
    return api::core::WriteJSONError(w, 401, kInvalidSignature);
  }
  ciWebhookPayload payload;
  auto parsed = json::Parse(*body);
  // The order matters: the value is looked at only once parsing succeeded, and the fields only
  // once they were filled.
  if (!parsed || !parsed->is_object() || !json::FromValue(*parsed, payload) ||
      payload.EnvID.empty() || payload.Build.empty()) {
    return api::core::WriteJSONError(w, 400, kPayloadRequired);
  }

  Record rec;
  rec.ID = api::core::NewID();
  rec.Time = Now();
  rec.EnvID = payload.EnvID;
  rec.Build = payload.Build;
  rec.Services = payload.Services;
  rec.Note = payload.Note;
  // Only the webhook fills in a source; the record route keeps an empty one.
  rec.Source = payload.Source.empty() ? "CI" : payload.Source;
  rec.Result = payload.Result.empty() ? "ok" : payload.Result;
  rec.User = "ci-webhook";

  std::optional<Error> failure;
  bool stored = store(w, rec, vl::deploy::Installed(), failure);
  if (stored) runAfterDeploy(deps, rec);
  api::core::AuditLog(
      r, audit::Entry{.User = "ci-webhook",
                      .Action = "webhook.ci",
                      .Target = rec.EnvID,
                      .Detail = "source=" + rec.Source + " build=" + rec.Build,
                      .Result = failure ? "error: " + failure->message() : rec.Result});
  if (stored) api::core::WriteJSON(w, 200, rec);
}

}  // namespace

http::Handler CIWebhookHandler(Deps deps) {
  return [deps = std::move(deps)](http::ResponseWriter& w, http::Request& r) {
    handleCIWebhook(deps, w, r);
  };
}

void RegisterDeployRoutes(http::ServeMux& mux, Deps deps) {
  using api::core::RequireFeature;
  using api::core::RequireRole;
  // Takes deps over for as long as the route exists; the other two routes do not use them.
  auto record = [deps = std::move(deps)](http::ResponseWriter& w, http::Request& r) {
    handleDeployRecord(deps, w, r);
  };
  mux.Handle("/api/deploy/history",
             RequireRole(Role::kViewer, RequireFeature("deploy", handleDeployHistory)));
  mux.Handle("/api/deploy/record",
             RequireRole(Role::kDeployer, RequireFeature("deploy", std::move(record))));
  mux.Handle("/api/deploy/rollback",
             RequireRole(Role::kDeployer, RequireFeature("deploy", handleDeployRollback)));
}

}  // namespace vl::modules::deploy
