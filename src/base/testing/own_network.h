// Running a piece of a test in a network namespace of its own, where it may make devices (a tun
// for an OpenVPN server) and bind loopback ports without touching the machine's.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace vl::testing {

// Runs `fn` on a thread of its own in a new network namespace with its loopback up; the
// programs and the threads it starts stay in that namespace. Empty when it ran, else why it
// could not (the caller skips).
inline std::string InOwnNetwork(const std::function<void()>& fn) {
  std::string why;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
              (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
    if (s >= 0) ::close(s);
    if (!up) {
      why = std::string("loopback: ") + std::strerror(errno);
      return;
    }
    fn();
  });
  t.join();
  return why;
}

}  // namespace vl::testing
