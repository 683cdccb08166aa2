/*
 * Tests the tunnel's argument checks on their own, then its forwarding through a real sshd to an
 * echo server. In the forwarding tests a client socket connects to the address from LocalAddr, and
 * RoundTrip sends bytes that must come back unchanged. They build on SshdTest, so they skip where
 * the test user may not be set up.
 */
#include "ssh/tunnel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "base/testing/net_fixture.h"
#include "ssh/pool.h"
#include "ssh/testing/sshd_fixture.h"
#include "ssh/testing/targets.h"

namespace vl::ssh {
namespace {

using namespace std::chrono_literals;
using testing::ClientFor;
using testing::ScopedEnv;
using testing::Sshd;

// Sends `msg` on the connection and reads the echo server's answer.
std::string RoundTrip(int fd, const std::string& msg) {
  // MSG_NOSIGNAL turns a broken connection into a failed send; otherwise SIGPIPE would kill the
  // whole test process.
  if (::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) {
    return "<send failed>";
  }
  std::string want = msg, got;
  char buf[65536];
  // TCP may return the answer in pieces, so reading goes on until as many bytes have arrived as
  // were sent.
  while (got.size() < want.size()) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An early end returns what came so far plus a marker, so the caller's comparison fails and
    // shows how far it got.
    if (n <= 0) return got + "<end>";
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Whole messages are compared, which shows the check that refused each case. " :5432 " is quoted
// as ":5432" because the remote address is trimmed before it is split.
TEST(SshTunnelArguments, AreCheckedBeforeAnythingOpens) {
  Client c;
  c.Host = "127.0.0.1";
  c.Port = 1;  // nothing listens: a probe would fail differently
  c.Password = "x";
  struct Case {
    const Client* client;
    const char* remote;
    const char* listen;
    const char* want;
  } cases[] = {
      {&c, "db:5432", "0.0.0.0:0", "\"0.0.0.0:0\" is not a loopback address to listen on"},
      {&c, "db:5432", "10.1.2.3:8080", "\"10.1.2.3:8080\" is not a loopback address to listen on"},
      {&c, "db:5432", "127.0.0.1", "\"127.0.0.1\" is not a loopback address to listen on"},
      {nullptr, "db:5432", "127.0.0.1:0", "no SSH host to tunnel through"},
      {&c, "db.internal", "127.0.0.1:0", "\"db.internal\" is not a host:port to forward to"},
      {&c, " :5432 ", "127.0.0.1:0", "\":5432\" is not a host:port to forward to"},
      {&c, "db:", "127.0.0.1:0", "\"db:\" is not a host:port to forward to"},
  };
  for (const auto& cs : cases) {
    auto t = OpenTunnelAt(cs.client, cs.remote, cs.listen);
    ASSERT_FALSE(t) << cs.want;
    EXPECT_EQ(t.error().message(), cs.want);
  }
  Client blank;
  blank.Host = "  ";
  auto t = OpenTunnel(&blank, "db:5432");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "no SSH host to tunnel through");
}

class SshTunnels : public testing::SshdTest {
 protected:
  void SetUp() override {
    SshdTest::SetUp();
    // A failed ASSERT or a skip returns only from the base SetUp, not from this one, and sshd_ may
    // then be null.
    if (HasFatalFailure() || IsSkipped()) return;
    auto e = vl::testing::EchoServer::Start();
    ASSERT_TRUE(e);
    echo_ = std::move(*e);
  }
  std::unique_ptr<vl::testing::EchoServer> echo_;
};

TEST_F(SshTunnels, RelayBytesBothWaysOnEveryConnection) {
  // The spaces check that the address is trimmed both for dialing and for Remote.
  auto t = OpenTunnel(&client_, "  " + echo_->addr() + " ");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ((*t)->Remote(), echo_->addr());
  std::string local = (*t)->LocalAddr();
  EXPECT_TRUE(local.starts_with("127.0.0.1:")) << local;
  EXPECT_NE(local, "127.0.0.1:0");

  // 1 MiB is 16 times RoundTrip's 64 KiB buffer, so this answer takes at least 16 reads while the
  // short messages share the same SSH connection.
  std::string big(1 << 20, 'b');
  std::vector<std::thread> clients;
  // Each thread writes only its own element and the vector is read after the joins, so no lock is
  // needed. A failed connect leaves "", which is not "ok".
  std::vector<std::string> answers(4);
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      int fd = vl::testing::ConnectLoopback(local);
      if (fd < 0) return;
      std::string msg = i == 0 ? big : Sprintf("hello %d", i);
      answers[i] = RoundTrip(fd, msg) == msg ? "ok" : "mismatch";
      ::close(fd);
    });
  }
  for (auto& c : clients) c.join();
  for (const auto& a : answers) EXPECT_EQ(a, "ok");
  EXPECT_EQ(PooledConnectionCount(client_), 1u) << "every forwarded connection is a channel";
  EXPECT_TRUE((*t)->Close());
  EXPECT_TRUE((*t)->Close()) << "a second close does nothing";
}

TEST_F(SshTunnels, ListenOnLocalhostAndIPv6Loopback) {
  // An IPv6 host needs brackets to keep its colons apart from the port's. The second case needs a
  // machine with IPv6 loopback.
  for (const char* listen : {"localhost:0", "[::1]:0"}) {
    auto t = OpenTunnelAt(&client_, echo_->addr(), listen);
    ASSERT_TRUE(t) << listen << ": " << t.error().message();
    std::string local = (*t)->LocalAddr();
    EXPECT_FALSE(local.ends_with(":0")) << local;
    int fd = vl::testing::ConnectLoopback(local);
    ASSERT_GE(fd, 0) << local;
    EXPECT_EQ(RoundTrip(fd, "v"), "v");
    ::close(fd);
  }
}

TEST_F(SshTunnels, AnUnreachableTargetFailsAtOpen) {
  auto closed = vl::testing::ClosedLoopbackPort();
  ASSERT_TRUE(closed);
  std::string remote = Sprintf("127.0.0.1:%d", *closed);
  auto t = OpenTunnel(&client_, remote);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().message().starts_with("cannot reach " + remote + " from 127.0.0.1: "))
      << t.error().message();
}

TEST_F(SshTunnels, CloseEndsLiveConnections) {
  auto t = OpenTunnel(&client_, echo_->addr());
  ASSERT_TRUE(t) << t.error().message();
  int fd = vl::testing::ConnectLoopback((*t)->LocalAddr());
  ASSERT_GE(fd, 0);
  // An answer proves that the forward is past Track and relaying, so Close has a live connection
  // to end.
  ASSERT_EQ(RoundTrip(fd, "alive"), "alive");
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE((*t)->Close());
  char buf[16];
  // 0 is an orderly end and -1 a reset; either will do.
  EXPECT_LE(::read(fd, buf, sizeof buf), 0) << "the forwarded connection must end";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::close(fd);
  EXPECT_LT(vl::testing::ConnectLoopback((*t)->LocalAddr()), 0);
}

TEST_F(SshTunnels, ATunnelOutlivesThePooledConnectionItStartedOn) {
  auto t = OpenTunnel(&client_, echo_->addr());
  ASSERT_TRUE(t) << t.error().message();
  // Breaks the pooled connection that the probe used, while sshd's listener stays up for a new
  // one.
  sshd_->KillSessions();
  // Leaves time for the break to reach the client's side before the next dial.
  std::this_thread::sleep_for(200ms);
  int fd = vl::testing::ConnectLoopback((*t)->LocalAddr());
  ASSERT_GE(fd, 0);
  // Forward dials through the pool for each accepted socket, so this one has to get a working SSH
  // connection.
  EXPECT_EQ(RoundTrip(fd, "after"), "after");
  ::close(fd);
}

}  // namespace
}  // namespace vl::ssh
