/*
 * Runs WireStream against real sockets on the loopback interface, from plain echo through refused,
 * silent and cancelled peers to TLS handshakes. A test sets up a peer or a closed port, dials it,
 * and checks the echoed bytes or the error that comes back. The TLS echo tests share one set of
 * certificates, made by pki() on first use, and talk to TLSEcho, which serves from its own thread
 * until its destructor stops it. Elapsed times are checked against a wide 5s bound, so a slow
 * machine does not fail them.
 */
#include "dbclient/adapter/wire_stream.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/testing/net_fixture.h"
#include "base/testing/temp_dir.h"

namespace vl::dbclient::adapter {
namespace {

using namespace std::chrono_literals;

// A test CA, a server certificate it signed for localhost and 127.0.0.1, one for another name,
// and a second CA that signed nothing here.
struct TestPKI {
  testing::TempDir dir{"vl-wirestream"};
  bool ok = false;
  TestPKI() {
    // The commands are chained with &&, so the first failure ends the script with a non-zero
    // status. Both server certificates are signed from the same server.csr, which is why
    // server.key fits server.pem and far.pem alike; they differ only in their subjectAltName.
    std::string script = "cd '" + dir.path() +
                         "' && "
                         "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=test CA' "
                         "-keyout ca.key -out ca.pem && "
                         "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=other CA' "
                         "-keyout other.key -out other.pem && "
                         "openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' "
                         "-keyout server.key -out server.csr && "
                         "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext && "
                         "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
                         "-CAcreateserial -days 2 -extfile san.ext -out server.pem && "
                         "printf 'subjectAltName=DNS:elsewhere.test\\n' > far.ext && "
                         "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
                         "-CAcreateserial -days 2 -extfile far.ext -out far.pem";
    // The parentheses make the redirection cover the whole chain, not just its last command. A
    // machine without the openssl tool ends here with ok false, which the TLS tests report by
    // name.
    ok = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }
};

// A function-local static: the keys are generated once, by the first test that asks, and runs that
// select no such test do not pay for them.
TestPKI& pki() {
  static TestPKI p;
  return p;
}

// A TLS echo server on 127.0.0.1, one connection at a time, on a thread of its own.
class TLSEcho {
 public:
  // Binds and listens before the thread starts, so a client may dial as soon as the constructor
  // returns: the kernel queues the connection until serve() accepts it.
  TLSEcho(const std::string& cert, const std::string& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    ln_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // sin_port stays 0, which lets the kernel pick a free port; getsockname below reads back which
    // one.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(ln_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(ln_, 8);
    socklen_t len = sizeof a;
    ::getsockname(ln_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because serve() uses ctx_, ln_ and stop_ from its first step.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag ends the loops, join waits until the thread has left them, and
  // only then are the listener and the SSL_CTX it was using released.
  ~TLSEcho() {
    stop_ = true;
    thread_.join();
    ::close(ln_);
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }

 private:
  // Waits in slices of 20ms so that stop_ is noticed soon even when nothing arrives. A time-out or
  // a poll error just goes round again; false means only that the server is stopping.
  bool waitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  // Handles a connection to its end before accepting the next, so a second client gets no
  // handshake while the first is still connected. A failed handshake skips the echo loop and goes
  // straight to the clean-up.
  void serve() {
    while (waitReadable(ln_)) {
      int c = ::accept(ln_, nullptr, nullptr);
      if (c < 0) continue;
      SSL* s = SSL_new(ctx_);
      SSL_set_fd(s, c);
      if (SSL_accept(s) == 1) {
        char buf[4096];
        while (waitReadable(c)) {
          int n = SSL_read(s, buf, sizeof buf);
          // SSL_read gives 0 or less when the client has closed or the connection failed; either
          // ends this client, not the server.
          if (n <= 0 || SSL_write(s, buf, n) <= 0) break;
        }
      }
      // SSL_set_fd does not hand over ownership of the socket, so SSL_free leaves it open and it
      // needs its own close.
      SSL_free(s);
      ::close(c);
      // OpenSSL keeps its error queue per thread. Entries left by a refused handshake would
      // otherwise be there when the next connection is served on this thread.
      ERR_clear_error();
    }
  }
  SSL_CTX* ctx_ = nullptr;
  int ln_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends text and reads back exactly as many bytes, so the peer must echo without adding or
// dropping any. It uses EXPECT because the ASSERT macros can only be used in functions returning
// void.
std::string echoOnce(WireStream& s, const std::string& text) {
  auto ctx = Context::Background();
  EXPECT_TRUE(s.Write(ctx, text).has_value());
  std::string got(text.size(), '\0');
  auto r = s.ReadExact(ctx, got.data(), got.size());
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return got;
}

TEST(WireStream, PlainEchoAndClose) {
  auto echo = testing::EchoServer::Start();
  ASSERT_TRUE(echo.has_value());
  auto s = WireStream::Dial(Context::Background(), "127.0.0.1", (*echo)->port(), {});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ((*s)->Peer(), "127.0.0.1:" + std::to_string((*echo)->port()));
  EXPECT_EQ(echoOnce(**s, "PING\r\n"), "PING\r\n");
  std::string big(300000, 'x');
  // A repeating alphabet makes misplaced data visible: 30000 % 26 is 22, so the second slice
  // starts with 'w' where the first starts with 'a', and swapped or repeated slices would not
  // compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // Write and read on one thread: the echo sends back while we still write, so write in slices.
  std::string got;
  auto ctx = Context::Background();
  // Ten rounds of 30000 bytes, each read back in full before the next is written, so unread echo
  // never grows beyond one slice.
  for (size_t off = 0; off < big.size(); off += 30000) {
    ASSERT_TRUE((*s)->Write(ctx, std::string_view(big).substr(off, 30000)).has_value());
    std::string part(30000, '\0');
    ASSERT_TRUE((*s)->ReadExact(ctx, part.data(), part.size()).has_value());
    got += part;
  }
  EXPECT_EQ(got, big);
  (*s)->Close();
  (*s)->Close();
  EXPECT_FALSE((*s)->Healthy());
  char c;
  auto r = (*s)->ReadSome(ctx, &c, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "connection is closed");
}

TEST(WireStream, NameIsResolved) {
  auto echo = testing::EchoServer::Start();
  ASSERT_TRUE(echo.has_value());
  // localhost may give ::1 first, where nothing listens: the next address is tried.
  auto s = WireStream::Dial(Context::Background(), "localhost", (*echo)->port(), {});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(echoOnce(**s, "hi"), "hi");
}

// The peer sends two bytes and closes while the client asks for four. ReadExact gets "ab", then
// meets the end of the stream, and must report that as an error instead of a short read.
TEST(WireStream, ServerClosingIsAnError) {
  int ln = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ln, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread t([ln] {
    int c = ::accept(ln, nullptr, nullptr);
    if (c >= 0) {
      (void)!::write(c, "ab", 2);
      ::close(c);
    }
  });
  auto s = WireStream::Dial(Context::Background(), "127.0.0.1", ntohs(a.sin_port), {});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  char buf[4];
  auto r = (*s)->ReadExact(Context::Background(), buf, 4);
  t.join();
  ::close(ln);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "connection closed by the server");
  EXPECT_FALSE((*s)->Healthy());
}

TEST(WireStream, RefusedConnect) {
  auto port = testing::ClosedLoopbackPort();
  ASSERT_TRUE(port.has_value());
  auto s = WireStream::Dial(Context::Background(), "127.0.0.1", *port, {});
  ASSERT_FALSE(s.has_value());
  // Only parts of the message are matched, since the wording around "refused" comes from the
  // system.
  EXPECT_NE(s.error().message().find("connecting to 127.0.0.1:"), std::string::npos)
      << s.error().message();
  EXPECT_NE(s.error().message().find("refused"), std::string::npos) << s.error().message();
}

TEST(WireStream, ConnectTimeout) {
  auto silent = testing::SilentListener::Start();
  ASSERT_TRUE(silent.has_value());
  WireStreamOptions opt;
  // Far below the default of 10000ms: if the option were ignored, the attempt would run past the
  // 5s bound checked below.
  opt.connect_timeout = 150ms;
  auto t0 = std::chrono::steady_clock::now();
  auto s = WireStream::Dial(Context::Background(), "127.0.0.1", (*silent)->port(), opt);
  ASSERT_FALSE(s.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The connect time-out has its own text naming the peer and the limit; it is not the Context's
  // deadline error, as no deadline was set.
  EXPECT_EQ(s.error().message(), "connecting to 127.0.0.1:" + std::to_string((*silent)->port()) +
                                     ": timed out after 150ms");
}

TEST(WireStream, DeadlineEndsASilentRead) {
  auto mute = testing::MuteListener::Start();
  ASSERT_TRUE(mute.has_value());
  auto s = WireStream::Dial(Context::Background(), "127.0.0.1", (*mute)->port(), {});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // Created after the dial, so the 150ms cover the read alone.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 150ms);
  char buf[16];
  auto t0 = std::chrono::steady_clock::now();
  auto r = (*s)->ReadSome(ctx, buf, sizeof buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(r.error().Is(Context::DeadlineExceeded())) << r.error().message();
  EXPECT_FALSE((*s)->Healthy());
}

// The cancellation comes from a second thread while this one is blocked in ReadSome; the 50ms
// pause gives the read time to start waiting.
TEST(WireStream, CancelEndsASilentRead) {
  auto mute = testing::MuteListener::Start();
  ASSERT_TRUE(mute.has_value());
  auto s = WireStream::Dial(Context::Background(), "127.0.0.1", (*mute)->port(), {});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  char buf[16];
  auto r = (*s)->ReadSome(ctx, buf, sizeof buf);
  // Joined before the ASSERT below can return from the test, since destroying a thread that is
  // still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(Context::Canceled())) << r.error().message();
  // An already cancelled context fails at once.
  auto d = WireStream::Dial(ctx, "127.0.0.1", (*mute)->port(), {});
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().Is(Context::Canceled()));
}

TEST(WireStream, TLSWithTestCA) {
  ASSERT_TRUE(pki().ok) << "openssl could not make the test certificates";
  TLSEcho server(pki().dir.File("server.pem"), pki().dir.File("server.key"));
  WireStreamOptions opt;
  opt.tls = true;
  opt.ca_file = pki().dir.File("ca.pem");
  // server.pem names both hosts, one as an IP entry and one as a DNS entry, so the two rounds
  // cover both kinds of host check. The stream is closed at the end of a round because TLSEcho
  // would not get to the second client before that.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto s = WireStream::Dial(Context::Background(), host, server.port(), opt);
    ASSERT_TRUE(s.has_value()) << host << ": " << s.error().message();
    EXPECT_EQ(echoOnce(**s, "over tls " + host), "over tls " + host);
    (*s)->Close();
  }
}

TEST(WireStream, TLSRefusals) {
  ASSERT_TRUE(pki().ok) << "openssl could not make the test certificates";
  struct Case {
    std::string name, cert, ca;
    bool verify;
    bool ok;
  };
  // Each refusal has a single cause: server.pem carries the right name but its CA is not known,
  // while far.pem has a known CA but the wrong name. The last case fails on both counts and must
  // still connect, because verification is off.
  const Case cases[] = {
      {"unknown CA", "server.pem", "other.pem", true, false},
      {"system store only", "server.pem", "", true, false},
      {"other host name", "far.pem", "ca.pem", true, false},
      {"no verification", "far.pem", "", false, true},
  };
  for (const auto& c : cases) {
    TLSEcho server(pki().dir.File(c.cert), pki().dir.File("server.key"));
    WireStreamOptions opt;
    opt.tls = true;
    opt.verify_peer = c.verify;
    if (!c.ca.empty()) opt.ca_file = pki().dir.File(c.ca);
    auto s = WireStream::Dial(Context::Background(), "127.0.0.1", server.port(), opt);
    // EXPECT, so that one wrong outcome does not hide the remaining cases.
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
    if (!s) {
      EXPECT_NE(s.error().message().find("certificate verify failed"), std::string::npos)
          << c.name << ": " << s.error().message();
    } else {
      EXPECT_EQ(echoOnce(**s, "x"), "x");
    }
  }
}

// The TCP connection is made but the handshake gets no answer. The 150ms deadline is shorter than
// the default connect time-out, so the Context's own error must come back.
TEST(WireStream, DeadlineEndsASilentTLSHandshake) {
  auto mute = testing::MuteListener::Start();
  ASSERT_TRUE(mute.has_value());
  WireStreamOptions opt;
  opt.tls = true;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 150ms);
  auto s = WireStream::Dial(ctx, "127.0.0.1", (*mute)->port(), opt);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(Context::DeadlineExceeded())) << s.error().message();
}

}  // namespace
}  // namespace vl::dbclient::adapter
