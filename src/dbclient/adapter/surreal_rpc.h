// Our SurrealDB client: the server's JSON-RPC text protocol over one WebSocket (ws, or wss over
// TLS), one request at a time.
//
// Opening and closing run under time-outs of their own (10 s by default), not the caller's
// deadline, so a session that is being torn down still closes cleanly; every call in between is
// bound by the caller's context. An answer larger than the answer limit (64 MiB) is read and
// dropped frame by frame, so the call fails but the connection stays usable.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"

namespace vl::dbclient::adapter {

// "the surrealdb answer is larger than 64 MiB; add a LIMIT"
inline constexpr std::string_view kSurrealAnswerTooLarge =
    "the surrealdb answer is larger than 64 MiB; add a LIMIT";

struct SurrealRPCOptions {
  std::chrono::milliseconds open_timeout{10000};
  std::chrono::milliseconds close_timeout{10000};
  size_t max_answer = size_t{64} << 20;
  std::string ca_file;  // wss: an extra trust anchor (PEM) beside the system store
};

class SurrealRPC {
 public:
  // Connects to a ws:// or wss:// endpoint (host, port, path; no query string) and completes the
  // WebSocket handshake.
  static Result<std::unique_ptr<SurrealRPC>> Open(std::string_view endpoint,
                                                  const SurrealRPCOptions& opt = {});
  ~SurrealRPC();
  SurrealRPC(const SurrealRPC&) = delete;
  SurrealRPC& operator=(const SurrealRPC&) = delete;

  // Sends one request and waits for its answer: the `result` member, or the server's error
  // message as the error.
  Result<json::Value> Call(const Context& ctx, std::string_view method, json::Array params);

  // Whether a request may go out on the connection: not closed, not left in no known state by a
  // failed transfer, and not closed by the server while it lay idle.
  bool Alive() const;

  // Sends the close frame and closes the socket; idempotent.
  void Close();

  struct Impl;

 private:
  explicit SurrealRPC(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::dbclient::adapter
