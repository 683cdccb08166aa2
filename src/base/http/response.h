// The reply side of a handler, shaped like the usual HTTP server libraries' response writer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/header.h"

namespace vl::http {

class Request;

// What ReadNow gives when no byte is there yet.
const Error& ErrWouldBlock();  // "read would block"

// A raw connection taken over from the HTTP server (WebSockets). Read and Write may be called
// from two threads at once (one reader, one writer); Close may be called from any thread and
// ends both. Reads wait as long as the peer is quiet; a write that moves no byte within the
// server's write stall limit fails and closes the connection.
class NetConn {
 public:
  virtual ~NetConn() = default;
  // Reads up to n bytes; 0 bytes means the peer closed.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Result<void> Write(std::string_view data) = 0;
  virtual void Close() = 0;
  virtual std::string RemoteAddr() const = 0;

  // For readers without a thread of their own. ReadNow is Read without the wait: it fails with
  // ErrWouldBlock() when nothing has arrived. NotifyReadable arranges one call of `ready`, on a
  // server thread, once bytes (or the end) arrive; it gives false when this connection cannot
  // be watched, and callers then read on a thread. Destroying the connection cancels a pending
  // call; one already running is not waited for, so `ready` must not assume the connection
  // still exists.
  virtual Result<size_t> ReadNow(char* buf, size_t n) { return Fail(ErrWouldBlock()); }
  virtual bool NotifyReadable(std::function<void()> ready) { return false; }
};

// A reply body held in an open file as well as in memory: writers that can send it straight
// from the file (sendfile) do, so its bytes never pass through this process; the others write
// `bytes`, which hold the same content.
struct FileBody {
  int fd = -1;  // open for as long as the body may be written; -1: memory only
  int64_t offset = 0;
  std::string_view bytes;
  // The same body compressed with gzip, prepared ahead; only on a whole file, never on a part.
  const FileBody* gzip = nullptr;
  // Nonzero, unique to `fd` for the life of the process: a writer may open the file again for
  // each of its threads, so that threads sending it at once do not all count references on one
  // open file.
  uint64_t reopen_id = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The reply headers; changes after the status went out have no effect.
  virtual HeaderMap& Header() = 0;
  // Sends the status line and headers; only the first call counts.
  virtual void WriteHeader(int code) = 0;
  // Writes body bytes, implying status 200 first. The content type is sniffed from the first
  // bytes when none is set.
  virtual Result<size_t> Write(std::string_view data) = 0;
  // Writes a body held in a file, as Write(body.bytes) would. Wrappers that pass writes on
  // unchanged pass this on too, so that the file reaches the connection.
  virtual Result<size_t> WriteFile(const FileBody& body) { return Write(body.bytes); }
  // Sends what is buffered to the client now.
  virtual Result<void> Flush() { return Ok(); }
  // Takes over the connection; afterwards the writer must not be used.
  virtual Result<std::unique_ptr<NetConn>> Hijack() {
    return Fail("response writer does not support hijacking");
  }
  // The writer this one wraps, or nullptr.
  virtual ResponseWriter* Unwrap() { return nullptr; }
  // The status sent (or to be sent); 0 before any.
  virtual int Status() const { return 0; }
  // Ends the reply as broken: what was written goes out, then the connection closes without
  // completing the body (no last chunk), so the client sees an incomplete transfer instead of
  // a whole one. Later writes fail. Wrappers pass it to the writer they wrap.
  virtual void Abort() {
    if (auto* u = Unwrap()) u->Abort();
  }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Writes a whole text reply: status, "text/plain; charset=utf-8", the text and a line break
// (the plain error replies of the HTTP layer: "404 page not found").
void PlainError(ResponseWriter& w, std::string_view text, int code);

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

// A response writer that records everything, for tests.
class Recorder : public ResponseWriter {
 public:
  HeaderMap& Header() override { return header_; }
  void WriteHeader(int code) override;
  Result<size_t> Write(std::string_view data) override;
  Result<void> Flush() override {
    flushed = true;
    if (!wrote_header) WriteHeader(200);
    return Ok();
  }
  int Status() const override { return code; }
  void Abort() override { aborted = true; }

  int code = 200;
  bool wrote_header = false;
  bool flushed = false;
  bool aborted = false;
  std::string body;
  // Headers as they stood when the status was written.
  HeaderMap sent_header;

 private:
  HeaderMap header_;
};

}  // namespace vl::http
