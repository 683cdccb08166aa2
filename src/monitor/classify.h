// Failure classes of check results, and the classification of a check's error.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vl::monitor {

// The `class` of a failed result: "dns", "tls", "config", "network", "refused", "service" or
// "timeout"; empty for success.
using FailureClass = std::string;

// The label alerts show for a class; empty for an unknown or empty class.
std::string_view Label(std::string_view cls);
// True for "dns", "network" and "timeout": failures that may come from the path between the
// panel and the target rather than from the target.
bool Inconclusive(std::string_view cls);

// The error of a name lookup made by the checks (attached as a cause).
const Error& ResolveError();

// The class of a check's error. The transport's own codes decide first (the libcurl code, the
// operating system's error number, a failed name lookup, a time-out); only then the words of
// the failure itself, read without the method and URL that the HTTP layer puts in front.
FailureClass classifyError(const Error* err);

}  // namespace vl::monitor
