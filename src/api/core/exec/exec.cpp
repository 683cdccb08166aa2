#include "api/core/exec/exec.h"

#include <re2/re2.h>

#include "api/core/config/ssh_spec.h"
#include "api/core/exec/env.h"
#include "api/core/exec/kubectl_guard.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/process.h"
#include "base/strings.h"
#include "ssh/hostgate.h"
#include "ssh/pool.h"

namespace vl::api::core {
namespace {

actions::RunResult FromSSH(ssh::RunResult r) { return {std::move(r.output), std::move(r.error)}; }

}  // namespace

bool namesKubectl(std::string_view command) {
  static const re2::RE2 kPattern(R"((^|[\s;&|(])kubectl(\.exe)?(\s|$))");
  return re2::RE2::PartialMatch(command, kPattern);
}

actions::RunResult runLocalShell(std::string_view command, Duration timeout, outputWatch* watch) {
  platform::Command cmd = platform::ShellCommand(command);
  cmd.spec.merge_stderr = true;
  cmd.spec.timeout = timeout;
  auto p = Process::Start(cmd.spec);
  if (!p) return {"", p.error()};
  platform::OutputBuffer buf(platform::kCommandOutputLimit);
  const Context& ctx = watch != nullptr ? watch->done() : Context::Background();
  // Wait kills the whole process group when the time-out passes or the watch aborts, and
  // returns once the process has been reaped: the buffer is read only after that.
  ProcessResult res = (*p)->Wait(ctx, [&](std::string_view chunk) {
    buf.Write(chunk);
    if (watch != nullptr) watch->Write(chunk);
  });
  std::string out = buf.String();
  if (res.timed_out) return {out, Error(Sprintf("timed out after %s", timeout))};
  if (res.canceled && watch != nullptr) return {out, watch->reason()};
  if (res.Success()) return {out, std::nullopt};
  std::string status = res.StatusText();
  std::string_view trimmed = TrimSpace(out);
  if (trimmed.empty()) return {out, Error(status)};
  return {out, Error(Sprintf("%v: %s", status, trimmed))};
}

actions::RunResult RunLocalShell(std::string_view command, Duration timeout) {
  return runLocalShell(command, timeout, nullptr);
}

actions::RunResult RunEnvCommandTimeout(const std::shared_ptr<cfgstore::Store>& store,
                                        std::string_view command, Duration timeout,
                                        const actions::Env& env) {
  if (IsLocalEnv(env)) {
    if (namesKubectl(command)) return runLocalKubectl(command, timeout, env);
    return runLocalShell(command, timeout, nullptr);
  }
  if (RemoteWindows(env)) return RunWinRM(std::string(command), env);
  // A remote command that never finishes ends at the caller's limit like a local one.
  return FromSSH(ssh::RunPooledTimeout(EnvSSHSpec(store, env), command, timeout));
}

actions::RunResult RunEnvCommand(const std::shared_ptr<cfgstore::Store>& store,
                                 std::string_view command, const actions::Env& env) {
  return RunEnvCommandTimeout(store, command, kDefaultCommandTimeout, env);
}

actions::RunResult RunWinRM(const std::string&, const actions::Env& env) {
  // Refused before anything else: the caller may not learn more of this machine than that.
  if (env.RefuseThisMachine && NamesThisMachine(env.Host)) {
    return actions::RunResult{"", Error(Sprintf(kWinRMThisMachine, env.ID, env.Host))};
  }
  return actions::RunResult{"", Error(Sprintf(kWinRMUnavailable, env.ID))};
}

std::string WinrmWrap(std::string_view script, const actions::Env& env) {
  const std::string id = PsQuote(env.ID);
  const std::string user = PsQuote(env.TargetUser.empty() ? env.Username : env.TargetUser);
  const char* use = env.UseCredentials ? "$true" : "$false";
  const std::string host = PsQuote(env.Host);
  const std::string block = Base64Encode(script);
  const std::string lines[] = {
      "$ErrorActionPreference = 'Stop'",
      ". .\\scripts\\winrm_credential.ps1",
      Sprintf("$cred = Resolve-WinRMCredential -EnvironmentId %s -Username %s -UseCredentials %s",
              id, user, use),
      Sprintf("if (%s -and -not $cred) { throw ('WinRM credential not found for environment ' + "
              "%s + '. Open it in Settings and save the credential first.') }",
              use, id),
      Sprintf("$block = [ScriptBlock]::Create([System.Text.Encoding]::UTF8.GetString("
              "[Convert]::FromBase64String('%s')))",
              block),
      "if ($cred) {",
      Sprintf("    Invoke-Command -ComputerName %s -Credential $cred -ScriptBlock $block", host),
      "} else {",
      Sprintf("    Invoke-Command -ComputerName %s -ScriptBlock $block", host),
      "}",
  };
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

platform::Command WinRMCommand(std::string_view command, const actions::Env& env) {
  platform::Command cmd = platform::PowerShellCommand(WinrmWrap(command, env));
  cmd.spec.merge_stderr = true;
  return cmd;
}

Result<void> WinRMReachable(const actions::Env&) { return Ok(); }

int RunFailureStatus(const std::optional<Error>& err, int otherwise) {
  return ssh::HostDidNotAnswer(err) ? 503 : otherwise;
}

}  // namespace vl::api::core
