// The few words of the ssh-agent protocol the layer speaks itself: how many keys an agent holds.
// Signing during a handshake is left to the SSH library, which reaches the same socket.
#pragma once

#include <string>

#include "base/error.h"

namespace vl::ssh {

// Connects to the agent's Unix-domain socket and lists its identities; returns their count.
Result<int> AgentKeyCount(const std::string& socket_path);

}  // namespace vl::ssh
