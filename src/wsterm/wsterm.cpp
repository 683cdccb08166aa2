#include "wsterm/wsterm.h"

#include <openssl/sha.h>

#include <cstring>
#include <optional>

#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"

namespace vl::wsterm {
namespace {

constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kReadChunk = 16 << 10;

}  // namespace

const Error& ErrEOF() {
  static const Error e = Error::Sentinel("EOF");
  return e;
}

const Error& ErrClosed() {
  static const Error e = Error::Sentinel("use of closed network connection");
  return e;
}

std::string AcceptKey(std::string_view key) {
  std::string in(key);
  in += kGUID;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<std::unique_ptr<Conn>> Upgrade(http::ResponseWriter& w, http::Request& r) {
  if (!EqualFoldASCII(r.header.Get("Upgrade"), "websocket") ||
      !Contains(ToLower(r.header.Get("Connection")), "upgrade")) {
    return Fail("not a websocket upgrade");
  }
  std::string key = r.header.Get("Sec-WebSocket-Key");
  if (key.empty()) return Fail("missing Sec-WebSocket-Key");
  auto raw = w.Hijack();
  if (!raw) return Fail(raw.error());
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      AcceptKey(key) + "\r\n\r\n";
  if (auto wr = (*raw)->Write(answer); !wr) {
    (*raw)->Close();
    return Fail(wr.error());
  }
  return std::unique_ptr<Conn>(new Conn(std::move(*raw)));
}

// What ReadAsync keeps between the readiness calls; `conn` is cleared by the destructor.
struct Conn::Async {
  std::mutex mu;
  Conn* conn = nullptr;
  std::function<void(std::string)> on_message;
  std::function<void(const Error&)> on_end;
  std::string buf;  // bytes read but not yet a whole frame
  bool ended = false;
};

Conn::~Conn() {
  StopReading();
  (void)Close();
  if (reader_.joinable()) reader_.join();
}

void Conn::StopReading() {
  if (!async_) return;
  // Waits for a callback in progress; none starts afterwards.
  std::lock_guard lock(async_->mu);
  async_->conn = nullptr;
}

namespace {

// One whole frame at the start of `buf`, as readFrame reads it from the stream: 0 while more
// bytes are needed, 1 with the frame taken out of `buf`, -1 with the error.
int takeFrame(std::string& buf, uint8_t* opcode, std::string* payload, Error* err) {
  const auto* b = reinterpret_cast<const unsigned char*>(buf.data());
  size_t have = buf.size();
  if (have < 2) return 0;
  bool masked = (b[1] & 0x80) != 0;
  uint64_t length = b[1] & 0x7F;
  size_t pos = 2;
  if (length == 126 || length == 127) {
    size_t n = length == 126 ? 2 : 8;
    if (have < pos + n) return 0;
    length = 0;
    for (size_t i = 0; i < n; i++) length = (length << 8) | b[pos + i];
    pos += n;
  }
  if (length > kMaxFrameBytes) {
    *err = Error(Sprintf("frame too large: %d", length));
    return -1;
  }
  unsigned char key[4] = {0, 0, 0, 0};
  if (masked) {
    if (have < pos + 4) return 0;
    std::memcpy(key, b + pos, 4);
    pos += 4;
  }
  if (have < pos + length) return 0;
  *opcode = b[0] & 0x0F;
  payload->assign(buf.data() + pos, static_cast<size_t>(length));
  if (masked) {
    for (size_t i = 0; i < payload->size(); i++)
      (*payload)[i] = static_cast<char>((*payload)[i] ^ key[i % 4]);
  }
  buf.erase(0, pos + static_cast<size_t>(length));
  return 1;
}

}  // namespace

void Conn::ReadAsync(std::function<void(std::string)> on_message,
                     std::function<void(const Error&)> on_end) {
  async_ = std::make_shared<Async>();
  async_->conn = this;
  async_->on_message = std::move(on_message);
  async_->on_end = std::move(on_end);
  // Bytes that came behind the upgrade request are read at once; the watch starts after them.
  pumpAsync(async_);
}

void Conn::pumpAsync(const std::shared_ptr<Async>& a) {
  std::lock_guard lock(a->mu);
  Conn* c = a->conn;
  if (!c || a->ended) return;
  auto end = [&](const Error& e) {
    a->ended = true;
    a->on_end(e);
  };
  std::string chunk(kReadChunk, '\0');
  while (true) {
    // What has arrived is read before any answer goes out: a peer that sent its last frame
    // and closed is seen to have closed, not reset by a reply it will never read.
    bool would_block = false, at_end = false;
    std::optional<Error> failed;
    size_t taken = 0;
    while (taken < kReadChunk * 4) {
      auto n = c->conn_->ReadNow(chunk.data(), chunk.size());
      if (!n) {
        if (n.error().Is(http::ErrWouldBlock()))
          would_block = true;
        else
          failed = n.error();
        break;
      }
      if (*n == 0) {
        at_end = true;
        break;
      }
      a->buf.append(chunk.data(), *n);
      taken += *n;
    }
    uint8_t opcode = 0;
    std::string payload;
    Error err;
    int got;
    while ((got = takeFrame(a->buf, &opcode, &payload, &err)) == 1) {
      switch (opcode) {
        case kText:
        case kBinary:
          a->on_message(std::move(payload));
          break;
        case kClose:
          (void)c->Close();
          return end(ErrEOF());
        case kPing:
          (void)c->writeFrame(kPong, payload);
          break;
        default:
          break;  // pongs, continuations, reserved opcodes
      }
    }
    if (got < 0) return end(err);
    if (failed) return end(*failed);
    if (at_end) return end(a->buf.empty() ? ErrEOF() : Error("unexpected EOF"));
    if (!would_block) continue;
    if (c->conn_->NotifyReadable([a] { pumpAsync(a); })) return;
    if (!a->buf.empty() || c->reader_.joinable()) return end(ErrClosed());
    // This connection cannot be watched: a thread reads for it.
    c->reader_ = std::thread([a, c] {
      while (true) {
        auto m = c->ReadMessage();
        std::lock_guard lock(a->mu);
        if (!a->conn || a->ended) return;
        if (!m) {
          a->ended = true;
          a->on_end(m.error());
          return;
        }
        a->on_message(std::move(*m));
      }
    });
    return;
  }
}

Result<void> Conn::readFull(char* dst, size_t n) {
  const size_t want = n;
  // Like a full read of a stream: the end before any byte is the end of the stream, the end
  // inside the wanted bytes a cut-off frame.
  auto ended = [&] { return n == want ? Fail(ErrEOF()) : Fail("unexpected EOF"); };
  while (n > 0) {
    if (rpos_ < rbuf_.size()) {
      size_t k = std::min(n, rbuf_.size() - rpos_);
      std::memcpy(dst, rbuf_.data() + rpos_, k);
      rpos_ += k;
      dst += k;
      n -= k;
      continue;
    }
    rbuf_.clear();
    rpos_ = 0;
    if (n >= kReadChunk) {
      // Large payloads go straight into their buffer.
      auto got = conn_->Read(dst, n);
      if (!got) return Fail(got.error());
      if (*got == 0) return ended();
      dst += *got;
      n -= *got;
      continue;
    }
    rbuf_.resize(kReadChunk);
    auto got = conn_->Read(rbuf_.data(), rbuf_.size());
    if (!got) {
      rbuf_.clear();
      return Fail(got.error());
    }
    rbuf_.resize(*got);
    if (*got == 0) return ended();
  }
  return Ok();
}

Result<Conn::Frame> Conn::readFrame() {
  unsigned char head[2];
  if (auto r = readFull(reinterpret_cast<char*>(head), 2); !r) return Fail(r.error());
  Frame f;
  f.opcode = head[0] & 0x0F;
  bool masked = (head[1] & 0x80) != 0;
  uint64_t length = head[1] & 0x7F;
  if (length == 126 || length == 127) {
    unsigned char ext[8];
    size_t n = length == 126 ? 2 : 8;
    if (auto r = readFull(reinterpret_cast<char*>(ext), n); !r) return Fail(r.error());
    length = 0;
    for (size_t i = 0; i < n; i++) length = (length << 8) | ext[i];
  }
  // Checked before anything is allocated: the announced length is the peer's word only.
  if (length > kMaxFrameBytes) return Fail(Sprintf("frame too large: %d", length));
  unsigned char key[4] = {0, 0, 0, 0};
  if (masked) {
    if (auto r = readFull(reinterpret_cast<char*>(key), 4); !r) return Fail(r.error());
  }
  f.payload.resize(static_cast<size_t>(length));
  if (length > 0) {
    if (auto r = readFull(f.payload.data(), f.payload.size()); !r) return Fail(r.error());
  }
  if (masked) {
    for (size_t i = 0; i < f.payload.size(); i++)
      f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
  }
  return f;
}

Result<std::string> Conn::ReadMessage() {
  while (true) {
    auto f = readFrame();
    if (!f) return Fail(f.error());
    switch (f->opcode) {
      case kText:
      case kBinary:
        return std::move(f->payload);
      case kClose:
        (void)Close();
        return Fail(ErrEOF());
      case kPing:
        (void)writeFrame(kPong, f->payload);
        break;
      default:
        break;  // pongs, continuations, reserved opcodes
    }
  }
}

Result<void> Conn::writeFrame(uint8_t opcode, std::string_view payload) {
  std::lock_guard lock(writeMu_);
  if (closed_) return Fail(ErrClosed());
  std::string frame;
  frame.reserve(payload.size() + 10);
  frame.push_back(static_cast<char>(0x80 | opcode));
  uint64_t n = payload.size();
  if (n < 126) {
    frame.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xFF));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8)
      frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  frame.append(payload);
  return conn_->Write(frame);
}

Result<void> Conn::Close() {
  {
    std::lock_guard lock(writeMu_);
    if (closed_) return Ok();
    closed_ = true;
  }
  static constexpr char kCloseFrame[] = {static_cast<char>(0x88), 0x00};
  (void)conn_->Write(std::string_view(kCloseFrame, 2));
  conn_->Close();
  return Ok();
}

}  // namespace vl::wsterm
