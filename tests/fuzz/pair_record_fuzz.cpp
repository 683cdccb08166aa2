// The pair record usbmuxd hands over for an iPhone: whatever the peer answers, the read ends
// with a dictionary or an error before its deadline. The first byte picks how the rest arrives:
// even, as the bytes of usbmuxd's stream; odd, as the record's data inside a well-formed reply,
// so the record's own property list is reached.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "devicesync/ios_lockdown.h"
#include "devicesync/plist.h"
#include "fuzz_check.h"

using namespace vl::devicesync;

namespace {

void putLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 60000) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string sent;
  if (data[0] & 1) {
    auto body = encodePlist({{"PairRecordData", PlistData{std::string(rest)}}});
    if (!body) return 0;
    putLE32(sent, static_cast<uint32_t>(16 + body->size()));
    putLE32(sent, 1);
    putLE32(sent, 8);
    putLE32(sent, 1);
    sent += *body;
  } else {
    sent = rest;
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) return 0;
  if (::send(sv[1], sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size())) {
    ::close(sv[0]);
    ::close(sv[1]);
    return 0;
  }
  ::shutdown(sv[1], SHUT_WR);
  auto start = std::chrono::steady_clock::now();
  {
    usbmuxConn c(sv[0], start + std::chrono::milliseconds(200));  // closes sv[0]
    auto record = c.readPairRecord("00008030-001A2D8E0C42802E");
    if (record) {
      // What was read can be written again.
      auto again = encodePlist(*record);
      FUZZ_CHECK(!again || decodePlist(*again).has_value(), "input", rest);
    } else {
      FUZZ_CHECK(!record.error().message().empty(), "input", rest);
    }
  }
  auto took = std::chrono::steady_clock::now() - start;
  FUZZ_CHECK(took < std::chrono::seconds(2), "input", rest);
  ::close(sv[1]);
  return 0;
}
