// Local TCP tunnels: a listener on a loopback address of the panel's machine whose every
// accepted connection is carried through a pooled SSH connection to a host and port that the
// SSH server can reach. A tunnel keeps no connection of its own, so it survives the replacement
// of a failed pooled connection.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "ssh/client.h"

namespace vl::ssh {

struct TunnelState;

class Tunnel {
 public:
  explicit Tunnel(std::shared_ptr<TunnelState> state);
  // Closes the tunnel.
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // The listener's address as host:port, with the port the system chose.
  std::string LocalAddr() const;
  // The trimmed remote address.
  const std::string& Remote() const;
  // Stops accepting, ends every forwarded connection and returns once the accept loop has ended;
  // the listener's close error. A second call does nothing.
  Result<void> Close();

 private:
  std::shared_ptr<TunnelState> state_;
};

// OpenTunnelAt with "127.0.0.1:0".
Result<std::unique_ptr<Tunnel>> OpenTunnel(const Client* c, const std::string& remote);
// Listens on `listen` (host exactly "127.0.0.1", "::1" or "localhost"; port 0 picks one) after
// checking once that the SSH server reaches `remote`.
Result<std::unique_ptr<Tunnel>> OpenTunnelAt(const Client* c, const std::string& remote,
                                             const std::string& listen);

}  // namespace vl::ssh
