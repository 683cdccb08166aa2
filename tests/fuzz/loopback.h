// A panel-like HTTP server on a loopback port for the server fuzz targets, and a client that
// sends one input as raw bytes on a fresh connection and reads whatever comes back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/http/mux.h"
#include "base/http/server.h"

namespace vl::fuzz {

struct Served {
  http::Server* server = nullptr;
  std::thread* thread = nullptr;  // the one running Serve
};
inline Served& TheServer() {
  static Served served;
  return served;
}

// Serves `mux` on 127.0.0.1 until the process exits; gives the port.
inline int ServeForever(http::ServeMux& mux) {
  auto ln = http::Listener::Listen("127.0.0.1:0");
  if (!ln) std::abort();
  int port = (*ln)->Port();
  http::ServerOptions opts;
  // An input that stops halfway is answered or dropped quickly.
  opts.read_header_timeout = std::chrono::seconds(2);
  opts.idle_timeout = std::chrono::seconds(2);
  auto* server = new http::Server(mux.AsHandler(), opts);  // lives to the end of the run
  TheServer().server = server;
  TheServer().thread =
      new std::thread([server, l = std::move(*ln)]() mutable { (void)server->Serve(*l); });
  return port;
}

// Call after the first input: stops the server when the run ends, before the statics that its
// threads use (made during that input, so destroyed after this) go away.
inline void StopServerAtExit() {
  static bool once = [] {
    // The errors a closing server hands its requests: made now, so they outlive the handler.
    (void)Context::Canceled();
    (void)Context::DeadlineExceeded();
    (void)http::ErrServerClosed();
    std::atexit([] {
      (void)TheServer().server->Shutdown(std::chrono::seconds(5));
      TheServer().server->Close();
      TheServer().thread->join();
    });
    return true;
  }();
  (void)once;
}

// Sends `head` then `body` on a new connection, ends the sending side and reads until the
// server closes (or a few seconds pass). Gives the number of bytes read.
inline size_t Exchange(int port, std::string_view head, std::string_view body) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = -1;
  // Thousands of connections a second can briefly run out of local ports: wait a little.
  for (int attempt = 0; fd < 0; attempt++) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
    ::close(fd);
    fd = -1;
    if (attempt == 200) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Closing with a reset leaves no TIME_WAIT behind to hold the port.
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  for (std::string_view part : {head, body}) {
    while (!part.empty()) {
      ssize_t n = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      part.remove_prefix(static_cast<size_t>(n));
    }
  }
  ::shutdown(fd, SHUT_WR);
  size_t total = 0;
  char buf[16384];
  while (total < (8u << 20)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  return total;
}

}  // namespace vl::fuzz
