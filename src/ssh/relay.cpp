#include "ssh/relay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace vl::ssh {

namespace {

constexpr size_t kBuf = 32 * 1024;

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

void Relay(int fd, Stream& stream) {
  std::atomic<bool> stopped{false};
  auto stop_both = [&] {
    if (!stopped.exchange(true)) {
      ::shutdown(fd, SHUT_RDWR);
      stream.Close();
    }
  };
  std::thread remote_to_local([&] {
    char buf[kBuf];
    for (;;) {
      auto n = stream.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      if (!SendAll(fd, buf, *n)) break;
    }
    stop_both();
  });
  char buf[kBuf];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!stream.Write(std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  stop_both();
  remote_to_local.join();
}

}  // namespace vl::ssh
