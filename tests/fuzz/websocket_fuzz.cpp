// WebSocket frames from a client after a valid opening handshake, over a loopback server whose
// handler echoes every message.
#include <cstdint>

#include "fuzz_check.h"
#include "loopback.h"
#include "wsterm/wsterm.h"

namespace {

int port = 0;

constexpr std::string_view kHandshake =
    "GET /ws HTTP/1.1\r\n"
    "Host: 127.0.0.1\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "\r\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace vl;
  static http::ServeMux mux;
  mux.Handle("/ws", [](http::ResponseWriter& w, http::Request& r) {
    auto conn = wsterm::Upgrade(w, r);
    if (!conn) return;
    while (true) {
      auto msg = (*conn)->ReadMessage();
      if (!msg) break;
      if (!(*conn)->WriteBinary(*msg)) break;
    }
    (void)(*conn)->Close();
  });
  port = fuzz::ServeForever(mux);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // What comes back is not checked: when the server drops a connection with input still unread
  // (a frame over the limit), the reset may discard the answer before it is read.
  (void)vl::fuzz::Exchange(port, kHandshake, vl::fuzz::Text(data, size));
  vl::fuzz::StopServerAtExit();
  return 0;
}
