// The panel's own server side of the WebSocket protocol (RFC 6455), just large enough for its
// sockets: the events socket, web terminals and log streams.
//
// Upgrade turns one HTTP request into a Conn. A Conn reads whole frames and writes
// unfragmented, unmasked frames; it answers pings, honours a close frame and refuses frames
// over 10 MiB. It negotiates no subprotocol or extension and does not join fragments. It sets
// no read deadline and sends no keep-alive of its own: handlers bound a socket's life
// themselves (the server ends a write that stops moving). Messages are read either by a
// thread looping on ReadMessage or, costing no thread while the peer is quiet, by ReadAsync.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace vl::wsterm {

// Largest frame payload accepted from the peer.
inline constexpr uint64_t kMaxFrameBytes = 10 << 20;

// The end of the stream: the peer sent a close frame, or closed the connection between frames.
const Error& ErrEOF();  // "EOF"
// A write after Close.
const Error& ErrClosed();  // "use of closed network connection"

// One upgraded connection, owned by the handler that called Upgrade (which closes it before it
// returns). One thread may read while any number of threads write; Close may be called from
// any thread, any number of times.
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Blocks until a text or binary message arrives and returns its payload. Pings are answered
  // with pongs; other control frames and continuation frames are dropped. A close frame closes
  // the connection and gives ErrEOF(); a frame over kMaxFrameBytes fails with
  // "frame too large: <length>".
  Result<std::string> ReadMessage();
  // One final text (opcode 1) or binary (opcode 2) frame; fails after Close.
  Result<void> WriteText(std::string_view payload) { return writeFrame(kText, payload); }
  Result<void> WriteBinary(std::string_view payload) { return writeFrame(kBinary, payload); }
  // Sends a close frame without payload and closes the network connection, once; later calls
  // do nothing. Waits for a write in progress.
  Result<void> Close();

  // Reads messages without a thread of its own: `on_message` gets each text or binary payload
  // as it arrives, on a server thread, one at a time; `on_end` gets, once, the error that ends
  // the stream (ErrEOF() after a close frame, which is answered as ReadMessage does). Pings
  // are answered on the way. Where the connection cannot be watched, a thread of this Conn
  // reads instead. Call at most once, and not together with ReadMessage. Neither callback runs
  // after StopReading or once the destructor has begun (both wait for one that is
  // running).
  void ReadAsync(std::function<void(std::string)> on_message,
                 std::function<void(const Error&)> on_end);
  // Ends ReadAsync's callbacks: waits for one in progress, and none runs afterwards. The
  // destructor does it too; call it earlier when the callbacks use what goes before the Conn.
  void StopReading();

  std::string RemoteAddr() const { return conn_->RemoteAddr(); }

  static constexpr uint8_t kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9,
                           kPong = 10;

 private:
  friend Result<std::unique_ptr<Conn>> Upgrade(http::ResponseWriter& w, http::Request& r);
  explicit Conn(std::unique_ptr<http::NetConn> conn) : conn_(std::move(conn)) {}

  struct Async;
  static void pumpAsync(const std::shared_ptr<Async>& a);

  struct Frame {
    uint8_t opcode = 0;
    std::string payload;
  };
  Result<Frame> readFrame();
  Result<void> writeFrame(uint8_t opcode, std::string_view payload);
  Result<void> readFull(char* dst, size_t n);

  std::unique_ptr<http::NetConn> conn_;
  // Bytes read from the network but not yet consumed (reader thread only).
  std::string rbuf_;
  size_t rpos_ = 0;
  std::mutex writeMu_;  // serialises frame writes and guards closed_
  bool closed_ = false;
  std::shared_ptr<Async> async_;
  std::thread reader_;  // ReadAsync's reader where the connection cannot be watched
};

// The opening handshake: checks `Upgrade: websocket` (any case), a Connection header that
// contains "upgrade" and a non-empty Sec-WebSocket-Key, takes over the connection and answers
// 101 with the computed Sec-WebSocket-Accept. Errors: "not a websocket upgrade", "missing
// Sec-WebSocket-Key", the writer's hijack error, or a write error. A refusal writes nothing to
// the client.
Result<std::unique_ptr<Conn>> Upgrade(http::ResponseWriter& w, http::Request& r);

// Sec-WebSocket-Accept for a key: base64 of SHA-1 of the key and the protocol's GUID.
std::string AcceptKey(std::string_view key);

}  // namespace vl::wsterm
