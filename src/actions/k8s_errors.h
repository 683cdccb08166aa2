// How every Kubernetes reader tells a user why a kubectl run failed (a failure kind and a one-line
// reason), and the small reads several readers share: the namespace catalog (with the OpenShift
// project listing as fallback) and the namespace of the kubeconfig context.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/actions.h"

namespace vl::actions {

// The failure kinds.
inline constexpr std::string_view kK8sForbidden = "forbidden";
inline constexpr std::string_view kK8sUnauthorized = "unauthorized";
inline constexpr std::string_view kK8sNotFound = "not-found";
inline constexpr std::string_view kK8sNoMetrics = "no-metrics";
inline constexpr std::string_view kK8sUnsupported = "unsupported";
inline constexpr std::string_view kK8sUnreachable = "unreachable";
inline constexpr std::string_view kK8sError = "error";

// The kind of a failed run, found in its text; empty for no error.
std::string K8sErrorKind(const std::optional<Error>& err);
std::string K8sErrorKind(const Error& err);
bool IsK8sForbidden(const std::optional<Error>& err);
// The one line of a failure a user can act on (at most 300 bytes and "…"); empty for no error.
std::string K8sErrorMessage(const std::optional<Error>& err);
std::string K8sErrorMessage(const Error& err);

// The namespace of the kubeconfig context.
Result<std::string> K8sContextNamespaceCommand(const Env& env);
// The last line of the output when it is a valid namespace (possibly empty), else empty.
std::string ParseK8sContextNamespace(std::string_view output);
// Every OpenShift project, one name a line.
Result<std::string> K8sProjectsCommand(const Env& env);

struct K8sNamespaceCatalog {
  std::vector<std::string> Names;
  std::string Source;  // "namespaces" or "projects"
};
// The cluster's namespaces, or its projects when listing namespaces is forbidden; the first
// run's error otherwise. Runs its one or two commands one after the other on the caller's thread.
Result<K8sNamespaceCatalog> ReadK8sNamespaceCatalog(const Runner& run, const Env& env);
// Each valid, not yet seen name of the output (one a line), in order.
std::vector<std::string> ParseK8sNameList(std::string_view output);

}  // namespace vl::actions
