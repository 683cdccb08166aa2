/*
 * Lists, saves and tries out custom actions, and puts the module's routes behind their role,
 * feature and machine checks. A save passes the whole list through validation, then a comparison
 * of the stored and new documents for the caller's reach, then the write, and it starts the
 * scheduler once that write has succeeded. A try stores nothing: it strips the draft of its
 * snapshot and schedule, validates it, settles its target, checks the caller's rights there and
 * hands it to the streamed run. Refusals are answered before streaming begins, so they arrive as
 * plain JSON errors.
 */
#include "api/core/config/cfg.h"
#include "api/core/exec/env.h"
#include "api/core/exec/env_request.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/machine_rule.h"
#include "api/core/gate/reach.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/schedules.h"
#include "api/modules/custom_actions/code.h"
#include "api/modules/custom_actions/custom_actions.h"
#include "api/modules/custom_actions/run_internal.h"
#include "base/format.h"
#include "base/strings.h"
#include "cfgstore/store.h"

namespace vl::modules::custom_actions {

using auth::Role;
namespace {

// 8 << 20 is 8388608 bytes, since a save carries the whole list with its code; a try carries one
// action and gets 196608 bytes (192 KiB).
constexpr size_t kSaveBodyLimit = 8 << 20;
constexpr size_t kTryBodyLimit = 196608;

constexpr std::string_view kTryBackground =
    "a background action returns before it prints anything, so there is nothing to show; switch "
    "off Run in background to try it";

struct saveRequest {
  // Absent (or a null body) is told from an empty list: only the list itself replaces them all.
  std::optional<std::vector<CustomAction>> Actions;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("actions", &saveRequest::Actions));
  }
};

struct tryRequest {
  CustomAction Action;
  std::string EnvID;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("action", &tryRequest::Action),
                           json::Field("envId", &tryRequest::EnvID));
  }
};

// The role check wraps the feature check, so a caller of too low a role is turned away before the
// feature is looked at.
http::Handler guarded(Role min, http::Handler h) {
  return api::core::RequireRole(min, api::core::RequireFeature("customactions", std::move(h)));
}

// A route whose work lands on this machine whatever the request names.
http::Handler onThisMachine(Role min, http::Handler h) {
  return api::core::RequireRole(
      min, api::core::OnThisMachine({.Feature = "customactions"}, std::move(h)));
}

}  // namespace

void handleList(http::ResponseWriter& w, http::Request& r) {
  auto loaded = loadCustomActionsIn(r.ctx, *api::core::Cfg(r));
  if (!loaded) return api::core::WriteJSONError(w, 500, loaded.error().message());
  auto& list = *loaded;
  // Callers who are not admins keep the remaining fields of the list, but the command lines and
  // the code are emptied. This changes the loaded copy, not the stored document.
  if (list && api::core::RequestUser(r).second != "admin") {
    for (auto& a : *list) {
      a.Command.clear();
      a.CommandWindows.clear();
      a.CommandLinux.clear();
      a.CommandMac.clear();
      a.Code.clear();
    }
  }
  json::Object o;
  // A store without a list answers null rather than an empty array, so the client can tell
  // "nothing saved yet" from "saved as empty".
  o["actions"] = list ? json::ToValue(*list) : json::Value(nullptr);
  api::core::WriteJSON(w, 200, o);
}

void handleSave(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  saveRequest req;
  if (!httpx::DecodeBody(w, r, req, kSaveBodyLimit)) return;
  // Without this check a body such as {} would replace the stored list with nothing; {"actions":
  // []} passes and saves an empty list.
  if (!req.Actions) {
    return api::core::WriteJSONError(w, 400, std::string(httpx::kInvalidRequestBody.text));
  }
  auto list = validateCustomActions(std::move(*req.Actions));
  if (!list) {
    api::core::WriteJSONError(w, 400, list.error().message());
    return;
  }
  std::string doc = json::WriteIndent(json::ToValue(*list)) + "\n";
  auto store = api::core::Cfg(r);
  // A schedule runs on its environments later with no caller: the save is where the caller's
  // reach of them is held.
  auto stored = cfgstore::ReadExisting(r.ctx, *store, kActionsDoc);
  if (!stored) return api::core::WriteJSONError(w, 500, stored.error().message());
  if (!api::core::RefuseReach(
          w, r, api::core::NamedEnvironmentsOutOfReach(r, *store, kActionsDoc, *stored, doc))) {
    return;
  }
  auto written = store->Write(r.ctx, kActionsDoc, doc);
  // Audited before the error is answered, so a failed write leaves an entry too, with the error as
  // its result.
  api::core::AuditRequest(r, "custom_action.save", std::string(kActionsDoc),
                          Sprintf("%d action(s)", list->size()),
                          written ? "ok" : "error: " + written.error().message());
  if (!written) {
    api::core::WriteJSONError(w, 500, written.error().message());
    return;
  }
  api::core::StartHealthCheckScheduler();
  json::Object o;
  o["actions"] = json::ToValue(*list);
  api::core::WriteJSON(w, 200, o);
}

void handleTry(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  tryRequest req;
  if (!httpx::DecodeBody(w, r, req, kTryBodyLimit)) return;
  CustomAction draft = std::move(req.Action);
  if (TrimSpace(draft.Name).empty()) draft.Name = "Draft";
  if (draft.Background) {
    api::core::WriteJSONError(w, 400, kTryBackground);
    return;
  }
  // Cleared before validation, so the schedule fields of a draft are not judged and cannot make a
  // trial fail.
  draft.Snapshot = false;
  draft.Cron.clear();
  draft.ScheduleEnvs.clear();
  auto valid = validateCustomActions({draft});
  if (!valid) {
    api::core::WriteJSONError(w, 400, valid.error().message());
    return;
  }
  // From here on the run uses the validator's returned copy, not the request's text.
  draft = std::move(valid->front());
  std::string target;
  // "env" takes the request's environment and a named target wins over it. With an empty target
  // and envId "box", the draft runs on "panel" normally and on "box" in SaaS mode.
  if (draft.Target == "env") {
    target = req.EnvID;
  } else if (!draft.Target.empty()) {
    target = draft.Target;
  } else {
    target = api::core::SaaSMode() ? req.EnvID : "panel";
  }
  if (api::core::SaaSMode()) {
    std::string_view refusal;
    if (target.empty()) {
      refusal = kSelectEnvironment;
    } else if (target == "panel" || target == "local") {
      refusal = kPanelInWorkspace;
    }
    if (!refusal.empty()) {
      api::core::AuditRequest(r, "custom_action.denied", target,
                              "draft " + draft.Name + ": " + std::string(refusal), "denied");
      api::core::WriteJSONError(w, 403, refusal);
      return;
    }
  }
  const std::string words = "trying custom action " + draft.Name;
  bool refuse_this_machine = false;
  if (target == "panel" || target == "local") {
    // The panel's machine is held to the scope of the environment "local", as other hosts are
    // to theirs.
    if (!api::core::EnsureEnvRole(w, r, "local", Role::kAdmin, words)) return;
  } else {
    // The run applies the host guard itself.
    auto env = api::core::LoadEnvForRequest(w, r, target,
                                            {.scope = api::core::EnvAccess::Scope::kAfter,
                                             .role = Role::kAdmin,
                                             .words = words,
                                             .host_guard = false});
    if (!env) return;
    refuse_this_machine = env->RefuseThisMachine;
  }
  // A trial asks for no snapshot (false) and passes no alert hook (nullptr), so it raises no alert
  // events.
  streamActionRun(w, r, target, "custom_action.try", false, nullptr, draft, refuse_this_machine);
}

void RegisterCustomActionRoutes(http::ServeMux& mux, Deps deps) {
  mux.Handle("/api/custom-actions/list", guarded(Role::kViewer, handleList));
  // The saved schedules run on this machine.
  mux.Handle("/api/custom-actions/save", onThisMachine(Role::kAdmin, handleSave));
  // The lambda holds its own copy of deps, because the parameter is gone once registration returns
  // while the route goes on serving.
  mux.Handle("/api/custom-actions/run",
             guarded(Role::kOperator, [deps](auto& w, auto& r) { handleRun(deps, w, r); }));
  mux.Handle("/api/custom-actions/try", guarded(Role::kAdmin, handleTry));
  mux.Handle("/api/custom-actions/toolchains", guarded(Role::kOperator, handleToolchains));
  mux.Handle(
      "/api/custom-actions/toolchains/detect",
      guarded(Role::kOperator, [deps](auto& w, auto& r) { handleToolchainsDetect(deps, w, r); }));
  mux.Handle("/api/custom-actions/toolchains/save",
             guarded(Role::kAdmin, [deps](auto& w, auto& r) { handleToolchainsSave(deps, w, r); }));
}

}  // namespace vl::modules::custom_actions
