#include "api/modules/services/setenv.h"

#include <thread>

#include "actions/kubectl.h"
#include "actions/shellquote.h"
#include "api/core/config/cfg.h"
#include "api/core/exec/exec.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/modules/services/action_handlers.h"
#include "api/modules/services/env_runner.h"
#include "api/modules/services/protected_services.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::modules::services {
namespace {

constexpr std::string_view kOneService = "environment changes address one service at a time";
constexpr std::string_view kUnsafe = "this container cannot be recreated safely by the panel";
constexpr std::string_view kStopFailed = "the container was not stopped, so nothing changed: ";
constexpr std::string_view kAsideFailed =
    "the container could not be renamed to %s to make room for its replacement, so nothing "
    "changed (it was started again): %s";
constexpr std::string_view kAsideFailedDown =
    "the container could not be renamed to %s to make room for its replacement, and starting it "
    "again failed, so %s is currently stopped: %s; %s";
constexpr std::string_view kRestored =
    "the new container did not start, so it was removed and the old one was put back and "
    "started again; %s runs as before: %s";
constexpr std::string_view kNotRestored =
    "the new container did not start, and putting the old one back failed, so %s is currently "
    "down: %s; %s (the old container is kept as %s)";
constexpr std::string_view kNotRunning = "the new container is not running (state %q)";
constexpr std::string_view kSelfRemoving =
    "the container removes itself when it stops (--rm), so it cannot be put back if its "
    "replacement does not start";
constexpr std::string_view kOldLeft =
    "the new container runs, but the old one, set aside as %s, could not be removed: %s";

std::string sudo(const actions::Env& env) { return env.Sudo ? "sudo " : ""; }

// "service=web set=[A B] unset=[C]": names only, never values.
std::string auditDetail(std::string_view service, const actions::EnvChange& change) {
  std::vector<std::string> set_names;
  for (const auto& [name, value] : change.Set) set_names.push_back(name);
  return Sprintf("service=%s set=%v unset=%v", service, set_names, change.Unset);
}

void audit(http::Request& r, const ActionRunRequest& req, std::string detail,
           const std::optional<std::string>& failure) {
  api::core::AuditRequest(r, "action." + req.Action, req.EnvID, std::move(detail),
                          failure ? "error: " + *failure : "ok");
}

std::string failureText(const actions::RunResult& res) {
  return res.error ? res.error->message() : std::string();
}

void writeFailure(http::ResponseWriter& w, std::string message, bool restored) {
  json::Object o;
  o["error"] = std::move(message);
  o["restored"] = restored;
  api::core::WriteJSON(w, 500, o);
}

}  // namespace

Result<recreateSwap> RecreateSwap(const actions::Env& env, const actions::RunSpec& spec) {
  auto base = actions::DockerRecreate(env, spec);
  if (!base) return Fail(base.error());
  auto q = [&](std::string_view v) { return actions::quoteFor(v, env); };
  const std::string docker = sudo(env) + "docker ";
  recreateSwap s;
  s.Aside = spec.Name + std::string(kAsideSuffix);
  s.Stop = docker + "stop " + q(spec.Name);
  s.SetAside = docker + "rename " + q(spec.Name) + " " + q(s.Aside);
  s.Run = base->Run;
  s.Check = docker + "inspect -f " + q("{{.State.Status}}") + " " + q(spec.Name);
  s.RemoveOld = docker + "rm -f " + q(s.Aside);
  s.RemoveNew = base->Remove;
  s.PutBack = docker + "rename " + q(s.Aside) + " " + q(spec.Name);
  s.StartOld = docker + "start " + q(spec.Name);
  return s;
}

void handleDockerSetEnv(http::ResponseWriter& w, http::Request& r, const ActionRunRequest& req,
                        const actions::Env& loaded, const actions::Env& rt,
                        const actions::Def& /*def*/, Duration settle) {
  if (req.Services.size() != 1) {
    api::core::WriteJSONError(w, 400, kOneService);
    return;
  }
  const std::string& service = req.Services.front();
  if (auto valid = req.Env.Validate(); !valid) {
    api::core::WriteJSONError(w, 400, valid.error().message());
    return;
  }
  actions::CommandOptions opts;
  opts.Services = req.Services;
  auto inspect = actions::BuildServiceCommand("service.inspect", rt, opts);
  if (!inspect) {
    api::core::WriteJSONError(w, 400, inspect.error().message());
    return;
  }
  // A re-creation of a protected container is refused before anything runs, plan included.
  if (!refuseProtectedRecreate(w, r, service, loaded)) return;

  auto store = api::core::Cfg(r);
  auto run = [&](const std::string& command) { return RunOnEnv(store, command, loaded); };
  auto inspected = run(*inspect);
  if (!inspected.ok()) {
    api::core::WriteJSONError(w, api::core::RunFailureStatus(inspected.error, 500),
                              failureText(inspected));
    return;
  }
  // Without the image's configuration more settings are carried, never fewer.
  std::string image_output;
  if (auto image = actions::BuildDockerImageInspect(inspected.output, rt)) {
    image_output = run(*image).output;
  }
  auto parsed = actions::ParseRunSpec(inspected.output, image_output);
  if (!parsed) {
    api::core::WriteJSONError(w, 502, parsed.error().message());
    return;
  }
  if (!parsed->Warnings.empty()) {
    json::Object o;
    o["error"] = kUnsafe;
    o["unsupported"] = json::ToValue(parsed->Warnings);
    api::core::WriteJSON(w, 409, o);
    return;
  }
  actions::RunSpec spec = std::move(parsed->Spec);
  spec.Env = req.Env.Apply(spec.Env);
  auto swap = RecreateSwap(rt, spec);
  if (!swap) {
    api::core::WriteJSONError(w, 400, swap.error().message());
    return;
  }

  if (!req.Confirm) {
    json::Object o;
    o["planned"] = true;
    o["remove"] = swap->RemoveOld;
    o["run"] = actions::RedactEnvArgs(swap->Run);
    o["changes"] = json::ToValue(req.Env);
    o["steps"] = json::ToValue(std::vector<std::string>{swap->Stop, swap->SetAside,
                                                        actions::RedactEnvArgs(swap->Run),
                                                        swap->Check, swap->RemoveOld});
    if (spec.AutoRemove) o["warning"] = kSelfRemoving;
    api::core::WriteJSON(w, 200, o);
    return;
  }

  const std::string detail = auditDetail(service, req.Env);
  if (auto stopped = run(swap->Stop); !stopped.ok()) {
    std::string why = failureText(stopped);
    // A stop that failed half way may have stopped it all the same.
    (void)run(swap->StartOld);
    audit(r, req, detail + " (stop failed, container untouched)", why);
    writeFailure(w, std::string(kStopFailed) + why, true);
    return;
  }
  if (auto aside = run(swap->SetAside); !aside.ok()) {
    std::string why = failureText(aside);
    auto started = run(swap->StartOld);
    if (started.ok()) {
      audit(r, req, detail + " (rename failed, container started again)", why);
      writeFailure(w, Sprintf(kAsideFailed, swap->Aside, why), true);
    } else {
      audit(r, req, detail + " (rename failed, container stopped)", why);
      writeFailure(w, Sprintf(kAsideFailedDown, swap->Aside, service, why, failureText(started)),
                   false);
    }
    return;
  }

  // The new container under the old name; it must run before the old one goes.
  actions::RunResult started = run(swap->Run);
  std::optional<std::string> failure;
  if (!started.ok()) {
    failure = failureText(started);
  } else {
    if (settle > Duration::zero()) std::this_thread::sleep_for(settle);
    auto state = run(swap->Check);
    std::string status(TrimSpace(state.output));
    if (!state.ok()) {
      failure = failureText(state);
    } else if (status != "running") {
      failure = Sprintf(kNotRunning, status);
    }
  }

  if (failure) {
    // Whatever the failed start left under the name goes; a missing container is no problem.
    (void)run(swap->RemoveNew);
    std::string undo_error;
    if (auto back = run(swap->PutBack); !back.ok()) {
      undo_error = failureText(back);
    } else if (auto again = run(swap->StartOld); !again.ok()) {
      undo_error = failureText(again);
    }
    if (undo_error.empty()) {
      audit(r, req, detail + " (new container failed; old container restored)", failure);
      writeFailure(w, Sprintf(kRestored, service, *failure), true);
    } else {
      audit(r, req,
            detail + " (new container failed; restoring the old one failed, kept as " +
                swap->Aside + ")",
            *failure + "; " + undo_error);
      writeFailure(w, Sprintf(kNotRestored, service, *failure, undo_error, swap->Aside), false);
    }
    return;
  }

  json::Object o;
  o["output"] = started.output;
  o["recreated"] = true;
  if (auto removed = run(swap->RemoveOld); !removed.ok()) {
    std::string note = Sprintf(kOldLeft, swap->Aside, failureText(removed));
    audit(r, req, detail + " (old container " + swap->Aside + " left behind)", std::nullopt);
    o["note"] = note;
  } else {
    audit(r, req, detail, std::nullopt);
  }
  api::core::WriteJSON(w, 200, o);
}

}  // namespace vl::modules::services
