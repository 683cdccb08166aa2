// Trying an environment's connection from the editor, and listing a cluster's namespaces for the
// namespace picker.
#include "actions/k8s_errors.h"
#include "actions/kubectl.h"
#include "actions/shellquote.h"
#include "api/core/config/cfg.h"
#include "api/core/config/creds_access.h"
#include "api/core/config/redact.h"
#include "api/core/config/secret_refs.h"
#include "api/core/config/ssh_spec.h"
#include "api/core/exec/env.h"
#include "api/core/exec/env_request.h"
#include "api/core/exec/exec.h"
#include "api/core/exec/kubectl_guard.h"
#include "api/core/gate/reach.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "api/modules/settings/environments/handlers.h"
#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/host_commands.h"
#include "ssh/pool.h"

namespace vl::modules::settings::environments {
namespace {

using namespace std::chrono_literals;
using actions::Env;
using api::core::Role;

constexpr std::string_view kNoHost = "host is required";
constexpr std::string_view kReferenceTyped =
    "a secret reference is resolved only from a saved environment: save it, then test";
constexpr std::string_view kOtherHostWords =
    "testing another host with a saved environment's password";
constexpr std::string_view kTestWords = "testing this environment";
constexpr std::string_view kNoPing = "%s did not answer a ping (Test-Connection printed %q)";

constexpr Duration kClusterLimit = 120s;
constexpr Duration kPingLimit = 20s;
constexpr size_t kBodyLimit = 1 << 20;

struct testRequest {
  std::string EnvID;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("envId", &testRequest::EnvID));
  }
};

struct testResult {
  bool OK = false;
  std::string Output;
  std::string Error;
  std::string Auth;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(
        Field("ok", &testResult::OK), Field("output", &testResult::Output, json::kOmitEmpty),
        Field("error", &testResult::Error, json::kOmitEmpty), Field("auth", &testResult::Auth));
  }
};

// The record as environments.json holds it.
json::Object entryOf(const Env& env) { return json::ToValue(env).as_object(); }

// Runs a PowerShell script on the panel's machine within the limit.
actions::RunResult runLocalPowerShell(std::string_view script, Duration limit) {
  platform::Command cmd = platform::PowerShellCommand(script);
  cmd.spec.merge_stderr = true;
  cmd.spec.timeout = limit;
  auto p = Process::Start(cmd.spec);
  if (!p) return {"", p.error()};
  platform::OutputBuffer buf(platform::kCommandOutputLimit);
  ProcessResult res = (*p)->Wait(Context::Background(), [&](std::string_view c) { buf.Write(c); });
  std::string out = buf.String();
  if (res.timed_out) return {out, Error(Sprintf("timed out after %s", limit))};
  if (res.Success()) return {out, std::nullopt};
  std::string_view trimmed = TrimSpace(out);
  if (trimmed.empty()) return {out, Error(res.StatusText())};
  return {out, Error(Sprintf("%v: %s", res.StatusText(), trimmed))};
}

actions::RunResult testEnvironment(const std::shared_ptr<cfgstore::Store>& store, const Env& env) {
  if (env.Type == "k8s") {
    auto cmd = actions::K8sTestCommand(env);
    if (!cmd) return {"", cmd.error()};
    return api::core::RunEnvCommandTimeout(store, *cmd, kClusterLimit, env);
  }
  if (api::core::IsLocalEnv(env)) return {"this machine (" + env.Host + ")", std::nullopt};
  if (env.Type == "windows") {
    auto ran = runLocalPowerShell(windowsPingScript(env.Host), kPingLimit);
    if (!ran.ok()) return ran;
    // -Quiet prints whether the host answered; the run succeeding says nothing about that.
    std::string answer(TrimSpace(ran.output));
    if (!EqualFoldASCII(answer, "True"))
      return {ran.output, Error(Sprintf(kNoPing, env.Host, answer))};
    return ran;
  }
  auto ran = ssh::RunPooled(api::core::EnvSSHSpec(store, env), "echo OK; uname -a");
  return {std::move(ran.output), std::move(ran.error)};
}

void writeTestResult(http::ResponseWriter& w, const testResult& res) {
  api::core::WritePlainJSON(w, 200, res);
}

}  // namespace

std::string windowsPingScript(std::string_view host) {
  return "Test-Connection -ComputerName " + actions::PowerShellQuote(host) + " -Count 1 -Quiet";
}

void handleEnvTest(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  Env env;
  testRequest req;
  {
    // One body carries both the environment and the test's own members.
    auto body = httpx::DecodeBodyValue(w, r, kBodyLimit, {api::core::kInvalidBody});
    if (!body) return;
    if (!json::FromValue(*body, env) || !json::FromValue(*body, req)) {
      return api::core::WriteJSONError(w, 400, api::core::kInvalidBody);
    }
  }
  // Only environments the caller may test are tried, by the id it opened and by the record's:
  // the gate reads only the first.
  for (const std::string* id : {&req.EnvID, &env.ID}) {
    if (id->empty() || (id == &env.ID && env.ID == req.EnvID)) continue;
    if (!api::core::EnsureEnvRole(w, r, *id, Role::kOperator, kTestWords)) return;
  }
  auto store = api::core::Cfg(r);
  if (!req.EnvID.empty()) {
    auto [saved, found] = api::core::LoadEnvByID(r.ctx, *store, req.EnvID);
    if (TrimSpace(env.Host).empty() && found) {
      env = saved;
      // Its password is the saved one, offered below as for any record without a typed one.
      env.Password.clear();
    }
  }
  if (env.ID.empty()) env.ID = req.EnvID;
  if (TrimSpace(env.Host).empty()) return api::core::WriteJSONError(w, 400, kNoHost);
  if (!api::core::GuardHostTarget(w, r, env)) return;
  if (!api::core::EnsureEnvReach(w, r, env, {.role = Role::kOperator, .words = kTestWords})) return;
  if (env.Password == api::core::kRedacted) env.Password.clear();
  if (api::core::IsRef(env.Password)) return api::core::WriteJSONError(w, 400, kReferenceTyped);

  auto [stored, found] = api::core::LoadEnvByID(r.ctx, *store, env.ID);
  // A key reference or key file path typed into the test reads this machine as a saved one
  // would.
  for (auto [key, saved] : {std::pair{&env.TargetKey, &stored.TargetKey},
                            std::pair{&env.BastionKey, &stored.BastionKey}}) {
    if (found && *key == *saved) continue;
    if (!api::core::RefuseReach(w, r, api::core::KeyOutOfReach(r, *key, Role::kAdmin))) {
      return;
    }
  }

  if (env.Password.empty()) {
    bool saved_password = (found && !stored.Password.empty());
    if (!saved_password && !env.ID.empty()) {
      auto has = api::core::CredsFor(store)->Has();
      auto it = has.find(env.ID);
      saved_password = it != has.end() && it->second;
    }
    if (saved_password) {
      // A saved password goes only where it was saved for, unless an admin says otherwise.
      bool same =
          found &&
          api::core::EnvironmentSecretMoved(entryOf(env), entryOf(stored), "password").empty();
      if (!same && !api::core::EnsureRole(w, r, Role::kAdmin, kOtherHostWords)) return;
      if (found) env.Password = stored.Password;
    }
  }

  env = api::core::WithRuntimeShell(env);
  auto ran = testEnvironment(store, env);
  testResult res;
  res.OK = ran.ok();
  if (ran.ok()) {
    res.Output = std::string(TrimSpace(ran.output));
  } else {
    res.Error = ran.error->message();
  }
  if (!api::core::IsLocalEnv(env) && env.Type != "windows") {
    res.Auth = api::core::EnvSSHSpec(store, env).AuthSummary();
  }
  writeTestResult(w, res);
}

void handleEnvNamespaces(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  std::string id(TrimSpace(r.Query().Get("envId")));
  if (id.empty()) return api::core::WriteJSONError(w, 400, "envId is required");
  auto store = api::core::Cfg(r);
  // The type is checked before the host guard.
  auto loaded = api::core::LoadEnvForRequest(w, r, id, {.host_guard = false});
  if (!loaded) return;
  const auto& env = *loaded;
  if (env.Type != "k8s") {
    return api::core::WriteJSONError(w, 400, "environment " + id + " is not kubernetes");
  }
  if (!api::core::GuardHostTarget(w, r, env)) return;
  actions::Runner run = [store, env](const std::string& command) {
    return api::core::RunEnvCommandTimeout(store, command, kClusterLimit, env);
  };
  auto catalog = actions::ReadK8sNamespaceCatalog(run, env);
  json::Object out;
  out["envId"] = id;
  if (!catalog) {
    if (actions::K8sErrorKind(catalog.error()) != actions::kK8sForbidden) {
      return api::core::WriteJSONError(w, 500, catalog.error().message());
    }
    out["namespaces"] = json::Array();
    out["listable"] = false;
    out["message"] = actions::K8sErrorMessage(catalog.error());
    return api::core::WriteJSON(w, 200, json::Value(std::move(out)));
  }
  api::core::NoteK8sNamespaceCatalog(*store, static_cast<int>(catalog->Names.size()), env);
  out["namespaces"] = json::ToValue(catalog->Names);
  out["listable"] = true;
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

}  // namespace vl::modules::settings::environments
