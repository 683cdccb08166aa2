/*
 * Builds one script that checks Docker and kubectl on a host, and reads its output back into a
 * RuntimeProbe. The two halves are tied together only by the VL_RT_ marker lines, so a marker has
 * to change in both script forms and in the parser at once. A section opens with its BEGIN marker
 * and holds either ABSENT or the tool's output and an RC line. The parser gathers lines up to the
 * next BEGIN or the end of the output, then judges the section as a whole.
 */
#include "actions/runtimes.h"

#include <charconv>

#include "actions/kubectl.h"
#include "actions/patterns.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::actions {

// The comparison is case-sensitive after trimming, so " docker " is accepted and "Docker" is
// refused. The error quotes the untrimmed text.
Result<Env> WithRuntime(std::string_view runtime, const Env& env) {
  std::string_view t = TrimSpace(runtime);
  if (t.empty()) return env;
  if (t != "docker" && t != "k8s") {
    return Fail(Sprintf("unknown runtime %q (expected %q or %q)", runtime, "docker", "k8s"));
  }
  Env copy = env;
  copy.Type = std::string(t);
  return copy;
}

// Under 'Continue', what a native program writes to stderr does not end the script. vlLines turns
// each object into a string, because 2>&1 mixes error records in with plain lines.
std::string buildRuntimeProbePowerShell(std::string_view prefix) {
  const std::string p(prefix);
  const std::vector<std::string> lines = {
      "$ErrorActionPreference = 'Continue'",
      "function vlLines($o, $n) { ($o | ForEach-Object { \"$_\" } | Where-Object { $_ -ne '' } | "
      "Select-Object -First $n) -join \"`n\" }",
      "'VL_RT_BEGIN docker'",
      "if (Get-Command docker -ErrorAction SilentlyContinue) {",
      "  $o = docker version --format '{{.Server.Version}}' 2>&1; $rc = $LASTEXITCODE",
      "  vlLines $o 6",
      "  'VL_RT_RC=' + $rc",
      "} else { 'VL_RT_ABSENT' }",
      "'VL_RT_BEGIN kubectl'",
      "if (Get-Command kubectl -ErrorAction SilentlyContinue) {",
      "  $c = " + p + " config current-context 2>$null",
      "  'VL_RT_CONTEXT=' + (vlLines $c 1)",
      "  $o = " + p + " get --raw /version --request-timeout=" + std::string(kProbeRequestTimeout) +
          " 2>&1; $rc = $LASTEXITCODE",
      "  vlLines $o 30",
      "  'VL_RT_RC=' + $rc",
      "} else { 'VL_RT_ABSENT' }",
  };
  return Join(lines, "\n");
}

Result<std::string> BuildRuntimeProbeCommand(const Env& env) {
  // The empty namespace yields a prefix without one, whatever env.Namespace holds. A context that
  // is refused here fails the build before any script text exists.
  auto prefix = kubectlPrefixForNamespace("", env);
  if (!prefix) return Fail(prefix.error());
  if (env.IsPowerShell()) return buildRuntimeProbePowerShell(*prefix);
  const std::string sudo = env.Sudo ? "sudo " : "";
  const std::string& p = *prefix;
  // Output goes into a variable before head shortens it, so rc is the tool's exit status and not
  // head's. The context is printed ahead of the version request, so output cut short during that
  // request still carries it.
  const std::vector<std::string> lines = {
      "echo 'VL_RT_BEGIN docker'",
      "if command -v docker >/dev/null 2>&1; then",
      "  out=$(" + sudo + "docker version --format '{{.Server.Version}}' 2>&1); rc=$?",
      "  printf '%s\\n' \"$out\" | head -n 6",
      "  echo \"VL_RT_RC=$rc\"",
      "else echo 'VL_RT_ABSENT'; fi",
      "echo 'VL_RT_BEGIN kubectl'",
      "if command -v kubectl >/dev/null 2>&1; then",
      "  echo \"VL_RT_CONTEXT=$(" + p + " config current-context 2>/dev/null)\"",
      "  out=$(" + p + " get --raw /version --request-timeout=" +
          std::string(kProbeRequestTimeout) + " 2>&1); rc=$?",
      "  printf '%s\\n' \"$out\" | head -n 30",
      "  echo \"VL_RT_RC=$rc\"",
      "else echo 'VL_RT_ABSENT'; fi",
  };
  return Join(lines, "\n");
}

std::string probeVersion(bool kubernetes, std::string_view out) {
  if (kubernetes) {
    std::string v;
    if (re2::RE2::PartialMatch(out, detail::P().git_version, &v)) return v;
    return "";
  }
  size_t nl = out.find('\n');
  std::string_view first = TrimSpace(nl == std::string_view::npos ? out : out.substr(0, nl));
  // A longer line is dropped whole, not shortened: stderr is merged into the output, so the first
  // line may be a message instead of a version.
  if (first.size() > 40) return "";
  return std::string(first);
}

RuntimeProbe ParseRuntimeProbe(std::string_view output, std::string_view configured_context) {
  RuntimeProbe probe;
  RuntimeState* current = nullptr;
  bool kube = false;
  std::vector<std::string> collected;
  int rc = -1;
  bool rc_seen = false;

  // Judges the section gathered so far and resets the gathering state, so one section's exit code
  // cannot count for the next. The exit code is tested first; error text is kept only when the
  // section is not ready.
  auto finish = [&] {
    if (current != nullptr && current->Installed) {
      std::string out(TrimSpace(Join(collected, "\n")));
      if (rc_seen && rc == 0) {
        current->Ready = true;
        current->Version = probeVersion(kube, out);
      } else if (kube && rc_seen && ToLower(out).find("forbidden") != std::string::npos) {
        current->Ready = true;
      } else if (out.empty()) {
        current->Error =
            rc_seen ? "it did not answer and printed nothing" : "it did not finish answering";
      } else {
        current->Error = out.size() > 400 ? out.substr(0, 400) + "\u2026" : out;
      }
    }
    collected.clear();
    rc = -1;
    rc_seen = false;
  };

  for (const auto& raw : Split(output, "\n")) {
    std::string_view line = TrimRight(raw, "\r");
    if (line.starts_with("VL_RT_BEGIN ")) {
      // Has to run before `current` moves on, since it writes to the section that just ended.
      finish();
      std::string_view name = TrimSpace(line.substr(std::string_view("VL_RT_BEGIN ").size()));
      current = nullptr;
      if (name == "docker") {
        current = &probe.Docker;
        kube = false;
      } else if (name == "kubectl") {
        current = &probe.Kubernetes;
        kube = true;
      }
      // Installed holds from the marker on, until an ABSENT line takes it back.
      if (current != nullptr) current->Installed = true;
      continue;
    }
    if (current == nullptr) continue;
    if (TrimSpace(line) == "VL_RT_ABSENT") {
      current->Installed = false;
    } else if (line.starts_with("VL_RT_CONTEXT=")) {
      current->Context =
          std::string(TrimSpace(line.substr(std::string_view("VL_RT_CONTEXT=").size())));
    } else if (line.starts_with("VL_RT_RC=")) {
      std::string_view num = TrimSpace(line.substr(std::string_view("VL_RT_RC=").size()));
      // std::from_chars does not accept a leading plus sign.
      if (!num.empty() && num[0] == '+') num.remove_prefix(1);
      int v = 0;
      auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
      if (!num.empty() && ec == std::errc() && ptr == num.data() + num.size()) {
        rc = v;
        rc_seen = true;
      }
    } else {
      collected.emplace_back(line);
    }
  }
  // No BEGIN marker follows the last section, so it is judged here.
  finish();

  probe.Docker.Configured = probe.Docker.Installed;
  std::string_view ctx = TrimSpace(configured_context);
  // The environment's own context wins over the printed one. Without kubectl it is ignored, which
  // leaves an absent tool's state at its defaults.
  if (!ctx.empty() && probe.Kubernetes.Installed) probe.Kubernetes.Context = std::string(ctx);
  probe.Kubernetes.Configured =
      probe.Kubernetes.Installed && (!probe.Kubernetes.Context.empty() || probe.Kubernetes.Ready);
  return probe;
}

}  // namespace vl::actions
