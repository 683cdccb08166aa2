// The few words of the ssh-agent protocol the layer speaks itself: how many keys an agent holds.
// Signing during a handshake is left to the SSH library, which reaches the same socket.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"

namespace vl::ssh {

// Connects to the agent's Unix-domain socket and lists its identities; returns their count.
Result<int> AgentKeyCount(const std::string& socket_path);

// Fills all `n` bytes of `buf` from the agent, or fails.
using AgentReadFull = std::function<Result<void>(char* buf, size_t n)>;
// The agent's answer to that listing, read through `read_full`: a 4-byte big-endian length
// (5 to 256 KiB), then the message, whose type byte must be the identities answer and whose
// next four bytes are the count.
Result<int> ReadIdentitiesAnswer(const AgentReadFull& read_full);

}  // namespace vl::ssh
