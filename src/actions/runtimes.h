// An environment's host may offer Docker, a kubectl with a usable kubeconfig, both or neither,
// whatever the environment's own type says. `WithRuntime` addresses an environment as a requested
// runtime; the runtime probe is one script that checks both tools and prints its findings between
// marker lines, and `ParseRuntimeProbe` reads them back. Pure: running the script is the caller's.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "actions/actions.h"

namespace vl::actions {

// The kubectl check's own time limit.
inline constexpr std::string_view kProbeRequestTimeout = "8s";

struct RuntimeState {
  bool Installed = false;   // the tool is on the host's search path
  bool Configured = false;  // Docker: as Installed; Kubernetes: installed and a context or answer
  bool Ready = false;       // the check command succeeded (or was refused as forbidden)
  std::string Version;
  std::string Context;  // Kubernetes only
  std::string Error;    // what the failed check printed, at most 400 bytes and "…"
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("installed", &RuntimeState::Installed),
                           Field("configured", &RuntimeState::Configured),
                           Field("ready", &RuntimeState::Ready),
                           Field("version", &RuntimeState::Version, kOmitEmpty),
                           Field("context", &RuntimeState::Context, kOmitEmpty),
                           Field("error", &RuntimeState::Error, kOmitEmpty));
  }
  bool operator==(const RuntimeState&) const = default;
};

struct RuntimeProbe {
  RuntimeState Docker;
  RuntimeState Kubernetes;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("docker", &RuntimeProbe::Docker),
                           json::Field("kubernetes", &RuntimeProbe::Kubernetes));
  }
  bool operator==(const RuntimeProbe&) const = default;
};

// A copy of the environment with Type "docker" or "k8s"; an empty (trimmed) runtime returns the
// environment unchanged; anything else fails with "unknown runtime %q (expected %q or %q)".
Result<Env> WithRuntime(std::string_view runtime, const Env& env);

// The probe script for the environment's shell (PowerShell when Shell is "powershell").
Result<std::string> BuildRuntimeProbeCommand(const Env& env);
// The PowerShell form of the probe around a kubectl prefix.
std::string buildRuntimeProbePowerShell(std::string_view kubectl_prefix);
// Reads the probe's output; `configured_context` is the environment's own context setting. Never
// fails: output cut short leaves the sections it reached.
RuntimeProbe ParseRuntimeProbe(std::string_view output, std::string_view configured_context);
// Kubernetes: the first "gitVersion" of the output; Docker: the first line when at most 40 bytes.
std::string probeVersion(bool kubernetes, std::string_view section_output);

}  // namespace vl::actions
