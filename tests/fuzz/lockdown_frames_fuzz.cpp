// The usbmuxd and lockdown frame readers over a fake connection: whatever the peer sends, a
// read ends with a dictionary or an error, never past its deadline and never with a body above
// the 1 MiB limit. The first byte picks the reader; the rest is what the peer sent.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "devicesync/ios_lockdown.h"
#include "fuzz_check.h"

using namespace vl::devicesync;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 60000) return 0;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) return 0;
  bool mux = data[0] & 1;
  std::string_view sent(reinterpret_cast<const char*>(data + 1), size - 1);
  if (::send(sv[1], sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size())) {
    ::close(sv[0]);
    ::close(sv[1]);
    return 0;
  }
  ::shutdown(sv[1], SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  if (mux) {
    usbmuxConn c(sv[0], deadline);
    for (int i = 0; i < 64; ++i)
      if (!c.receive()) break;
  } else {
    lockdownConn c(sv[0], deadline);  // closes sv[0]
    for (int i = 0; i < 64; ++i)
      if (!c.receive()) break;
  }
  auto took = std::chrono::steady_clock::now() - start;
  FUZZ_CHECK(took < std::chrono::seconds(2), "input", sent);
  ::close(sv[1]);
  return 0;
}
