/*
 * Resolves a Deployment reference, builds the kubectl commands that list autoscalers and forward a
 * port, and parses what those commands print. Nothing is executed here: builders return a command
 * string or an error, and the caller hands the output to the matching parser. The autoscaler
 * template and its parser share a five-field line format, so they have to change together.
 */
#include "actions/k8s_forward.h"

#include <charconv>

#include "actions/kubectl.h"
#include "actions/patterns.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::actions {
namespace {

// from_chars rejects a leading plus, hence the strip. The whole text must be consumed, so "12a"
// gives nothing, as does a number too large for int.
std::optional<int> Atoi(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<std::pair<std::string, std::string>> K8sWorkloadRef(std::string_view ref, const Env& env) {
  auto namespaces = EnvNamespaces(env);
  if (!namespaces) return Fail(namespaces.error());
  auto refs =
      validateWorkloadRefs({std::string(ref)}, namespaces->empty() ? "" : namespaces->front());
  if (!refs) return Fail(refs.error());
  // Also guards the front() calls below, which need an element.
  if (refs->size() != 1) return Fail(Sprintf("name exactly one deployment (got %d)", refs->size()));
  return std::make_pair(refs->front().Namespace, refs->front().Name);
}

Result<std::string> K8sAutoscalersCommand(std::string_view ns, const Env& env) {
  if (auto r = requireK8s(env); !r) return Fail(r.error());
  auto p = kubectlPrefixForNamespace(ns, env);
  if (!p) return Fail(p.error());
  // The template prints 1 when minReplicas is unset. Without that branch the line would have four
  // fields and the parser would drop it.
  return Sprintf(
      "%s get hpa -o go-template='%s'", *p,
      "{{range .items}}{{.metadata.name}} {{.spec.scaleTargetRef.kind}} "
      "{{.spec.scaleTargetRef.name}} {{if .spec.minReplicas}}{{.spec.minReplicas}}{{else}}1{{end}} "
      "{{.spec.maxReplicas}}{{println}}{{end}}");
}

std::vector<K8sAutoscaler> ParseK8sAutoscalers(std::string_view output) {
  std::vector<K8sAutoscaler> out;
  for (const auto& line : Split(output, "\n")) {
    std::vector<std::string> f = Fields(TrimSpace(line));
    if (f.size() != 5) continue;
    auto min = Atoi(f[3]);
    auto max = Atoi(f[4]);
    if (!min || !max) continue;
    out.push_back({f[0], f[1], f[2], *min, *max});
  }
  return out;
}

std::optional<K8sAutoscaler> AutoscalerFor(const std::vector<K8sAutoscaler>& list,
                                           std::string_view name) {
  for (const auto& a : list) {
    // The kind ignores letter case but the target name must match exactly.
    if (EqualFold(a.Kind, "Deployment") && a.Target == name) return a;
  }
  return std::nullopt;
}

Result<std::string> K8sPortForwardCommand(std::string_view ref, int local_port, int pod_port,
                                          const Env& env) {
  if (auto r = requireK8s(env); !r) return Fail(r.error());
  if (pod_port < 1 || pod_port > 65535)
    return Fail(Sprintf("%d is not a port in the pod", pod_port));
  // Zero is allowed for the local port only, as the request for kubectl to choose one.
  if (local_port < 0 || local_port > 65535)
    return Fail(Sprintf("%d is not a local port", local_port));
  auto target = K8sWorkloadRef(ref, env);
  if (!target) return Fail(target.error());
  auto p = kubectlPrefixForNamespace(target->first, env);
  if (!p) return Fail(p.error());
  // With pod port 8080, local port 9000 gives "9000:8080" and 0 gives ":8080".
  std::string ports =
      local_port != 0 ? Sprintf("%d:%d", local_port, pod_port) : Sprintf(":%d", pod_port);
  return Sprintf("%s port-forward deploy/%s --address 127.0.0.1 %s", *p, target->second, ports);
}

std::optional<int> ParseForwardingPort(std::string_view text) {
  std::string local, remote;
  if (!re2::RE2::PartialMatch(text, detail::P().forwarding, &local, &remote)) return std::nullopt;
  auto n = Atoi(local);
  // Matching the pattern is not enough: 0 or 70000 would still be no usable port.
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return n;
}

}  // namespace vl::actions
