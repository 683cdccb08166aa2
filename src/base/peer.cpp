/*
 * Asks poll for a hang-up or error first; otherwise a one-byte peek decides, where 0 means end of
 * stream.
 */
#include "base/peer.h"

#include <poll.h>
#include <sys/socket.h>

namespace vl {

bool PeerClosed(int fd) {
  if (fd < 0) return true;
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  char b;
  return ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace vl
