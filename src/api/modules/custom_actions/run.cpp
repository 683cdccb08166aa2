/*
 * Runs a custom action where it is aimed and records what came of it. execAction chooses the path
 * (code, the local shell, or SSH), writes output to the caller's writer and notes in ExecInfo what
 * ran. handleRun finds the action, then checks the action's role, the target and the caller's
 * reach, in that order, before anything runs. It hands a streamed run on whole; for a buffered run
 * it collects the output itself, then audits, alerts, strips metric lines and saves the snapshot.
 * RunCustomActionIn offers the same buffered execution to callers without an HTTP request, so it
 * makes none of the caller checks.
 */
#include <sys/stat.h>

#include <filesystem>

#include "api/core/config/cfg.h"
#include "api/core/config/ssh_spec.h"
#include "api/core/exec/env.h"
#include "api/core/exec/env_request.h"
#include "api/core/exec/exec.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "api/modules/custom_actions/code.h"
#include "api/modules/custom_actions/run_internal.h"
#include "audit/redact.h"
#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "envmetrics/parse.h"
#include "monitor/config.h"
#include "ssh/pool.h"

namespace vl::modules::custom_actions {

using auth::Role;
namespace {

constexpr size_t kRunBodyLimit = 1 << 20;
constexpr size_t kDetailLimit = 500;
constexpr size_t kAlertOutputLimit = 2000;
// Relative to the working directory. SaveActionSnapshot answers the same folder as the URL
// /static/snapshots/, so the two must change together.
constexpr const char* kSnapshotDir = "web/static/snapshots";

// The line of the panel's machine: a POSIX host, so the Linux line wins over the generic one.
std::string localLine(const CustomAction& a) {
  return a.CommandLinux.empty() ? a.Command : a.CommandLinux;
}

// An environment without a type counts as Linux; docker and k8s hosts get the same POSIX command
// line.
bool posixType(std::string_view type) {
  return type.empty() || type == "linux" || type == "docker" || type == "k8s";
}

// A fresh run marker: "VLRUN-", 12 lower-case hex digits and ":".
std::string newMarker() { return "VLRUN-" + RandomHex(6) + ":"; }

RunOutcome runLocalLine(std::string_view line, const OutWriter& out, const CustomAction& action,
                        bool collected) {
  auto cmd = localShellCommand(line, action);
  if (!cmd) return {-1, cmd.error()};
  if (action.Background) {
    CollectedRun started = runLocalProcess(*cmd, action);
    if (started.error) return {-1, started.error};
    out(collected ? started.output : started.output + "\n");
    // No exit code is known while the process still runs, so -1 without an error means "started",
    // and resultText reports it as "ok".
    return {-1, std::nullopt};
  }
  return runLocalProcessTo(*cmd, out, action);
}

}  // namespace

bool panelTarget(std::string_view t) { return t.empty() || t == "panel" || t == "local"; }

std::string resultText(const std::optional<Error>& err) {
  return err ? "error: " + err->message() : "ok";
}

RunOutcome execAction(const std::shared_ptr<cfgstore::Store>& store, std::string_view target,
                      const OutWriter& out, const CustomAction& action, ExecInfo& info,
                      bool collected, bool refuse_this_machine) {
  // handleRun refuses these targets too, but RunCustomActionIn comes here directly, so the rule
  // has to hold in this function as well.
  if (api::core::SaaSMode()) {
    if (target.empty()) return {-1, Error(std::string(kSelectEnvironment))};
    if (target == "panel" || target == "local") return {-1, Error(std::string(kPanelInWorkspace))};
  }
  // Code actions leave before any command line is chosen: execCode resolves the target itself, and
  // info.line stays empty for them.
  if (action.IsCode()) return execCode(store, target, out, action, &info.exe, refuse_this_machine);
  // Shared by two cases: a target that means the panel, and an environment whose record turns out
  // to be this machine.
  auto local = [&]() -> RunOutcome {
    std::string line = localLine(action);
    if (line.empty()) {
      return {-1, Error(Sprintf("action %q has no command configured for the local platform",
                                action.Name))};
    }
    // Noted before the run, so the audit names the line even when the run fails.
    info.line = line;
    return runLocalLine(line, out, action, collected);
  };
  if (panelTarget(target)) return local();
  auto [env, found] = api::core::LoadEnvByID(*store, target);
  if (!found) return {-1, Error(api::core::UnknownEnvironment(target))};
  // Must be set before EnvSSHSpec builds the client from this record, since the mark has to reach
  // the dialling; without it a caller held off this machine could come back to it over SSH.
  env.RefuseThisMachine = refuse_this_machine;
  if (api::core::SaaSMode()) {
    if (std::string why = api::core::HostTargetError(env); !why.empty()) return {-1, Error(why)};
  }
  if (env.Type == "windows") {
    std::string line = action.CommandWindows.empty() ? action.Command : action.CommandWindows;
    if (line.empty()) {
      return {-1, Error(Sprintf("action %q has no Windows command configured", action.Name))};
    }
    info.line = line;
    // The wrapper needs PowerShell remoting on the panel's machine, which this platform lacks.
    return {-1, Error(Sprintf(api::core::kWinRMUnavailable, env.ID))};
  }
  if (!posixType(env.Type)) {
    return {-1, Error(Sprintf("not yet supported for remote %s environments", env.Type))};
  }
  // Comes after the type checks, so a record of type "windows" is answered above even if it names
  // this machine.
  if (api::core::IsLocalEnv(env)) return local();
  std::string line = action.CommandLinux.empty() ? action.Command : action.CommandLinux;
  if (line.empty()) {
    return {-1, Error(Sprintf("action %q has no Linux command configured", action.Name))};
  }
  info.line = line;
  ssh::Client client = api::core::EnvSSHSpec(store, env);
  if (action.Background) {
    // The background wrapper sends the line's own output to /dev/null and returns at once. The
    // error therefore tells whether the start worked, not how the line ended.
    ssh::RunResult r = ssh::RunPooled(client, remotePosixCommand(line, action));
    if (!r.output.empty()) out(r.output);
    return {-1, r.error};
  }
  if (collected) return runRemoteCollected(client, remotePosixCommand(line, action), out, action);
  // A fresh random marker for this run keeps ordinary output of the line from being taken for its
  // exit report.
  const std::string marker = newMarker();
  // The printf must follow the command directly, because "$?" holds the status of whatever ran
  // last. With marker VLRUN-0123456789ab: and exit status 3 the stream ends with
  // "VLRUN-0123456789ab:EXIT=3", which the filter holds back and records under EXIT.
  const std::string remote =
      remotePosixCommand(line, action) + "; printf '%sEXIT=%s\\n' '" + marker + "' \"$?\"";
  markerFilter filter(out, marker);
  StreamEnd end = streamRemote(
      filter, [&] { return openRemoteStream(client, remote); }, action);
  // A recorded EXIT outranks a stream error: the command did finish, even if the connection failed
  // afterwards. Without either, finishRemote falls back to -1 and says whether the time limit or a
  // lost connection ended the run.
  if (end.error && !filter.Value("EXIT")) return {-1, end.error};
  return finishRemote(-1, filter, end.timed_out, std::nullopt, action);
}

CollectedRun RunCustomActionIn(const std::shared_ptr<cfgstore::Store>& store,
                               std::string_view target, const CustomAction& action) {
  // The buffer is bounded, so a line that prints without end cannot fill the memory; what exceeds
  // the limit is dropped and a notice takes its place.
  platform::OutputBuffer buf(platform::kCommandOutputLimit);
  ExecInfo info;
  RunOutcome r = execAction(
      store, target, [&](std::string_view d) { buf.Write(d); }, action, info, true);
  return {buf.String(), r.error};
}

CollectedRun RunCustomAction(std::string_view target, const CustomAction& action) {
  // Aliasing an empty shared_ptr gives a pointer that owns nothing, so releasing it does not
  // delete the store. The store behind DesktopStore must therefore outlive the run.
  auto desktop = std::shared_ptr<cfgstore::Store>(std::shared_ptr<cfgstore::Store>(),
                                                  &cfgstore::DesktopStore());
  return RunCustomActionIn(desktop, target, action);
}

// Turns a target into at most 40 ASCII characters: letters, digits, "-" and "_" stay, and the rest
// become "_". "prod/é" gives "prod__", as "/" and the two-byte "é" each count as one character.
// Different targets can end up with the same segment.
std::string safeFileSegment(std::string_view text) {
  if (text.empty()) return "panel";
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < text.size() && chars < 40; chars++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    if (c >= 0xF0 && c < 0xF8) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC0) {
      len = 2;
    }
    if (len > 1) {
      // A whole multi-byte character becomes one "_"; a broken one counts byte by byte.
      bool whole = i + len <= text.size();
      // Bytes after the first in a UTF-8 character have the form 10xxxxxx, so masking with 0xC0
      // must leave 0x80. The size check before it keeps a character cut off at the end from being
      // read past the text.
      for (size_t k = 1; whole && k < len; k++) {
        whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      }
      if (!whole) len = 1;
    }
    // The c < 0x80 test keeps a stray high byte out even where the locale's isalnum would accept
    // it.
    if (len == 1 && (std::isalnum(c) != 0 || c == '-' || c == '_') && c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += '_';
    }
    i += len;
  }
  return out;
}

Result<std::string> SaveActionSnapshot(std::string_view target, std::string_view output,
                                       const std::optional<Error>& err,
                                       const CustomAction& action) {
  // Workspaces share the panel's one snapshot folder, so a workspace run keeps no file there;
  // an id that could leave the folder keeps none either.
  if (api::core::SaaSMode()) return Fail("run snapshots are not kept in workspace mode");
  if (!validActionID(action.ID)) return Fail(Sprintf("invalid action id %q", action.ID));
  std::error_code ec;
  // A failure here is left in ec and not reported on its own; if the folder is missing, the
  // WriteFile below fails and gives the caller the error.
  std::filesystem::create_directories(kSnapshotDir, ec);
  ::chmod(kSnapshotDir, 0755);
  const Time now = Now();
  const std::string name =
      Sprintf("action_%s_%s_%d.txt", action.ID, safeFileSegment(target), UnixSeconds(now));
  const std::string body =
      Sprintf("# Custom action: %s (%s)\n# Target: %s\n# Time: %s\n# Result: %s\n\n%s", action.Name,
              action.ID, target, FormatRFC3339(now), resultText(err), output);
  const std::string path = std::string(kSnapshotDir) + "/" + name;
  if (auto w = WriteFile(path, body, 0644); !w) return Fail(w.error());
  return "/static/snapshots/" + name;
}

std::string actionAuditDetail(std::string_view exe, const CustomAction& action,
                              std::string_view line) {
  std::string detail;
  if (action.IsCode()) {
    // Size and hash are taken from the code as it stands, before redaction, so two runs can be
    // compared even where the shown text is hidden or cut.
    detail = Sprintf("%s code, %d bytes, sha256 %s", action.Language, action.Code.size(),
                     Sha256Hex(action.Code).substr(0, 12));
    if (!exe.empty()) detail += ", via " + std::string(exe);
    detail += ": " + audit::Redact(action.Code);
  } else {
    detail = audit::Redact(line.empty() ? action.Command : line);
  }
  // Cut after redaction, not before: a secret sliced at the limit might no longer match the
  // redaction patterns and would be logged in part.
  return api::core::truncateDetail(detail, kDetailLimit);
}

void notifyActionOutcome(const AlertHook& hook, std::string_view user, std::string_view result,
                         std::string_view output, const std::optional<Error>& err,
                         const CustomAction& action) {
  if (!hook) return;
  // The settings are read anew for each finished run, so switching a trigger or muting alerts
  // works from the next run on.
  monitor::AlertConfig alerts = monitor::LoadConfig("config/config.json").Alerts;
  if (!alerts.Enabled || alerts.Muted) return;
  // The two triggers are independent. A failed run with both switched on sends two events, the
  // failure first.
  if (err && alerts.Triggers.OnActionFail) {
    monitor::Event e;
    e.Type = "action_failure";
    e.Target.Name = action.Name;
    e.Message = "Action failed: " + err->message();
    e.Details["Output"] = api::core::truncateDetail(output, kAlertOutputLimit);
    hook(e);
  }
  if (alerts.Triggers.OnActionAudit) {
    monitor::Event e;
    e.Type = "action_audit";
    e.Target.Name = action.Name;
    e.Message = Sprintf("Action %s executed by %s (result: %s)", action.Name, user, result);
    hook(e);
  }
}

namespace {

struct runRequest {
  std::string ID;
  bool Snapshot = false;
  std::string EnvID;
  bool Stream = false;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("id", &runRequest::ID), Field("snapshot", &runRequest::Snapshot),
                           Field("envId", &runRequest::EnvID),
                           Field("stream", &runRequest::Stream));
  }
};

// An empty or unknown minRole falls back to operator. A role below operator does not open the run
// to more callers, because the route itself already asks for operator.
Role actionRole(const CustomAction& a) {
  if (a.MinRole.empty()) return Role::kOperator;
  auto role = auth::ParseRole(a.MinRole);
  return role ? *role : Role::kOperator;
}

}  // namespace

void handleRun(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  runRequest req;
  if (!httpx::DecodeBody(w, r, req, kRunBodyLimit)) return;
  auto store = api::core::Cfg(r);
  auto list = loadCustomActionsIn(r.ctx, *store);
  if (!list) {
    api::core::WriteJSONError(w, 500, list.error().message());
    return;
  }
  std::optional<CustomAction> found;
  // A missing list is treated as an empty one and ends in the 404 below. value_or returns a copy
  // that lives as long as the loop, so the match can be moved out of it.
  for (auto& a : list->value_or(std::vector<CustomAction>{})) {
    if (a.ID == req.ID) {
      found = std::move(a);
      break;
    }
  }
  if (!found) {
    api::core::WriteJSONError(w, 404, "unknown custom action: " + req.ID);
    return;
  }
  const CustomAction& action = *found;
  const Role role = actionRole(action);
  const std::string words = "custom action " + action.Name;
  if (!api::core::EnsureRole(w, r, role, words)) return;
  std::string target;
  if (action.Target == "env") {
    target = req.EnvID;
  } else if (!action.Target.empty()) {
    target = action.Target;
  } else {
    target = api::core::SaaSMode() ? req.EnvID : "panel";
  }
  auto [user, role_name] = api::core::RequestUser(r);
  if (api::core::SaaSMode()) {
    std::string_view refusal;
    if (target.empty()) {
      refusal = kSelectEnvironment;
    } else if (target == "panel" || target == "local") {
      refusal = kPanelInWorkspace;
    }
    if (!refusal.empty()) {
      api::core::AuditLog(r, {.User = user,
                              .Role = role_name,
                              .Action = "custom_action.denied",
                              .Target = action.ID,
                              .Detail = std::string(refusal),
                              .Result = "denied"});
      api::core::WriteJSONError(w, 403, refusal);
      return;
    }
  }
  // The panel's own machine is checked like the environment "local": a token scoped to some
  // environments must not reach it through an action's empty or "panel" target.
  const std::string scope = panelTarget(target) ? "local" : target;
  if (!api::core::EnsureEnvRole(w, r, scope, role, words)) return;
  // Starts out engaged so that a panel target, which has no environment record to check, passes
  // the test below. For other targets the check overwrites it, and an empty result ends the
  // request.
  std::optional<api::core::EnvReach> reach{std::in_place};
  if (!panelTarget(target))
    reach = api::core::EnsureEnvReachByID(w, r, target, {.role = role, .words = words});
  if (!reach) return;
  if (req.Stream) {
    streamActionRun(w, r, target, "custom_action.run", req.Snapshot, &deps.alert_hook, action,
                    reach->refuse_this_machine);
    return;
  }
  platform::OutputBuffer buf(platform::kCommandOutputLimit);
  ExecInfo info;
  RunOutcome run = execAction(
      store, target, [&](std::string_view d) { buf.Write(d); }, action, info, true,
      reach->refuse_this_machine);
  const std::string output = buf.String();
  const std::string result = resultText(run.error);
  api::core::AuditLog(r, {.User = user,
                          .Role = role_name,
                          .Action = "custom_action.run",
                          .Target = action.ID,
                          .Detail = actionAuditDetail("", action, info.line),
                          .Result = result});
  if (deps.alert_hook)
    notifyActionOutcome(deps.alert_hook(), user, result, output, run.error, action);
  // Metric lines are taken out of the reply and counted. The alert above and the snapshot below
  // use the unstripped output.
  auto [visible, metrics] = envmetrics::StripMarkers(output);
  json::Object o;
  o["output"] = visible;
  if (metrics > 0) o["metrics"] = metrics;
  if (run.error) o["error"] = run.error->message();
  // A background run has just its start notice to show, so no file is kept. A snapshot that cannot
  // be written leaves its key out of the reply without failing the run.
  if (req.Snapshot && !action.Background) {
    if (auto url = SaveActionSnapshot(target, output, run.error, action)) o["snapshot"] = *url;
  }
  // A failed action is still answered with 200 and an "error" key; other statuses mean that the
  // run was not begun.
  api::core::WriteJSON(w, 200, o);
}

}  // namespace vl::modules::custom_actions
