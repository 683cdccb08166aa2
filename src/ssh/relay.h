// Two-way copying between a local socket and an SSH stream (tunnelled connections, the bridge
// from a bastion's channel to the inner connection's socket pair).
#pragma once

#include "ssh/io.h"

namespace vl::ssh {

// Copies both ways until one direction ends, then shuts the socket down and closes the stream so
// that the other direction ends too; returns when both copies have stopped. The caller keeps
// ownership of `fd`.
void Relay(int fd, Stream& stream);

}  // namespace vl::ssh
