// Why a listen address could not be taken: who holds the port, or why the system refused it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vl::platform {

// (explanation, owner known). Empty and false when the error is absent or not explained, or
// when the address has no usable port.
std::pair<std::string, bool> ExplainListenError(const std::string& addr, const Error* err);

struct PortOwnerInfo {
  uint32_t pid = 0;
  std::string name;
};
// The process listening on a TCP port (IPv4 first, then IPv6); pid 0 when none is found or
// the process cannot be seen.
PortOwnerInfo PortOwner(int port);

// Port ranges the system keeps from programs. This platform reserves none for listening, so
// the list is empty; the diagnostics bundle still asks.
std::vector<std::pair<int, int>> ExcludedPortRanges();

}  // namespace vl::platform
