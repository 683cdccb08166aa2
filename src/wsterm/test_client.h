// A WebSocket client for tests that speaks the wire format byte by byte, so that tests can
// send what a browser never would and see exactly what the server writes. Header only; for
// test executables.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vl::wsterm::testing {

struct WireFrame {
  uint8_t b0 = 0;
  uint8_t len_code = 0;  // the low 7 bits of the second byte
  bool masked = false;
  std::string payload;
};

// One TCP connection to a server on loopback, with a 10 s read limit.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }

  static std::string Request(std::string_view upgrade = "websocket",
                             std::string_view connection = "Upgrade",
                             std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==",
                             std::string_view path = "/ws", std::string_view extra_headers = "") {
    // One Host only: a request with two is refused. Extra headers may bring their own.
    bool own_host = extra_headers.starts_with("Host:") ||
                    extra_headers.find("\r\nHost:") != std::string_view::npos;
    std::string req = "GET " + std::string(path) + " HTTP/1.1\r\n" +
                      (own_host ? "" : "Host: 127.0.0.1\r\n") + std::string(extra_headers);
    if (!upgrade.empty()) req += "Upgrade: " + std::string(upgrade) + "\r\n";
    if (!connection.empty()) req += "Connection: " + std::string(connection) + "\r\n";
    if (!key.empty()) req += "Sec-WebSocket-Key: " + std::string(key) + "\r\n";
    return req + "Sec-WebSocket-Version: 13\r\n\r\n";
  }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Sends the handshake (and `after`, in the same write) and returns the answer's head.
  std::string Handshake(std::string_view request = Request(), std::string_view after = "") {
    Send(std::string(request) + std::string(after));
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (::read(fd_, &c, 1) != 1) break;
      head.push_back(c);
    }
    return head;
  }

  static std::string Frame(uint8_t b0, std::string_view payload, bool mask = true) {
    std::string f(1, static_cast<char>(b0));
    uint8_t m = mask ? 0x80 : 0;
    uint64_t n = payload.size();
    if (n < 126) {
      f.push_back(static_cast<char>(m | n));
    } else if (n <= 0xFFFF) {
      f.push_back(static_cast<char>(m | 126));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n));
    } else {
      f.push_back(static_cast<char>(m | 127));
      for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>(n >> s));
    }
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    if (mask) f.append(key, 4);
    for (size_t i = 0; i < payload.size(); i++) {
      f.push_back(mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
    }
    return f;
  }

  bool ReadFull(char* p, size_t n) {
    while (n > 0) {
      ssize_t k = ::read(fd_, p, n);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  std::optional<WireFrame> ReadFrame() {
    unsigned char h[2];
    if (!ReadFull(reinterpret_cast<char*>(h), 2)) return std::nullopt;
    WireFrame f;
    f.b0 = h[0];
    f.masked = h[1] & 0x80;
    f.len_code = h[1] & 0x7F;
    uint64_t n = f.len_code;
    if (n >= 126) {
      unsigned char e[8];
      size_t k = n == 126 ? 2 : 8;
      if (!ReadFull(reinterpret_cast<char*>(e), k)) return std::nullopt;
      n = 0;
      for (size_t i = 0; i < k; i++) n = (n << 8) | e[i];
    }
    f.payload.resize(n);
    if (n > 0 && !ReadFull(f.payload.data(), n)) return std::nullopt;
    return f;
  }
  // True when the server closed its side (read gives 0).
  bool PeerClosed() {
    char c;
    return ::read(fd_, &c, 1) == 0;
  }
  bool connected() const { return connected_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace vl::wsterm::testing
