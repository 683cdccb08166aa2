// A request whose client goes away ends with it: the panel as a process, a client that sends a
// request to a blocking route and closes its connection while the handler waits, and the work
// the handler started (an outgoing HTTP request, a PostgreSQL statement) ending soon after.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/json/json.h"
#include "base/testing/net_fixture.h"
#include "panel_process.h"
#include "pg/pg_fixture.h"

namespace vl {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using Panel = testing::PanelProcess;

// A connection to the panel that has sent one request with a JSON body; -1 on failure.
int SendRequest(int port, const std::string& method, const std::string& path,
                const std::string& body) {
  int fd = testing::ConnectLoopback("127.0.0.1:" + std::to_string(port));
  if (fd < 0) return -1;
  std::string req =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return fd;
}

// A loopback server that accepts one connection and never answers; it notes when its peer
// (the panel) closes that connection.
class SilentServer {
 public:
  SilentServer() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(lfd_, 8), 0);
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    ::close(lfd_);
  }
  int port() const { return port_; }
  bool accepted() const { return accepted_; }
  // When the accepted connection ended; nothing while it is open.
  std::optional<SteadyClock::time_point> closed_at() const {
    int64_t t = closed_at_.load();
    if (t == 0) return std::nullopt;
    return SteadyClock::time_point(SteadyClock::duration(t));
  }

 private:
  void Run() {
    int cfd = -1;
    while (!stop_) {
      pollfd p{cfd < 0 ? lfd_ : cfd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (cfd < 0) {
        cfd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        accepted_ = cfd >= 0;
        continue;
      }
      char buf[4096];
      ssize_t n = ::read(cfd, buf, sizeof buf);  // the request, never answered
      if (n <= 0) {
        closed_at_ = SteadyClock::now().time_since_epoch().count();
        ::close(cfd);
        cfd = -1;
        break;
      }
    }
    if (cfd >= 0) ::close(cfd);
  }
  int lfd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> accepted_{false};
  std::atomic<int64_t> closed_at_{0};
};

// Waits up to `limit` for `done`; false when it never held.
template <class Pred>
bool WaitUntil(Duration limit, Pred done) {
  auto end = SteadyClock::now() + limit;
  while (SteadyClock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

TEST(ClientGone, AnApiClientSendEndsWithItsClient) {
  SilentServer silent;
  Panel panel(VL_PANEL_BINARY, {"VL_AUTH_DISABLED=1"});
  ASSERT_NE(panel.port(), 0);
  json::Object send;
  send["method"] = "GET";
  send["url"] = "http://127.0.0.1:" + std::to_string(silent.port()) + "/slow";
  send["timeoutSec"] = 60;
  int fd = SendRequest(panel.port(), "POST", "/api/http/request", json::Write(json::Value(send)));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WaitUntil(10s, [&] { return silent.accepted(); })) << panel.Output();
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(silent.closed_at()) << "the send ended before its client went away";
  ::close(fd);
  auto closed = SteadyClock::now();
  ASSERT_TRUE(WaitUntil(10s, [&] { return silent.closed_at().has_value(); }))
      << "the panel still holds its connection 10 s after its client closed";
  EXPECT_LT(*silent.closed_at() - closed, 2s);
  // The panel serves on.
  auto ping = http::Get(vl::Context::SystemReach(), panel.URL("/api/ping"), 5s);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
}

// A client that sends its request and then only half-closes its side still gets the answer
// of a route that does not wait.
TEST(ClientGone, AHalfClosedClientGetsItsAnswer) {
  Panel panel(VL_PANEL_BINARY, {"VL_AUTH_DISABLED=1"});
  ASSERT_NE(panel.port(), 0);
  int fd = SendRequest(panel.port(), "GET", "/api/ping", "");
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_WR);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string in;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) in.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_TRUE(in.starts_with("HTTP/1.1 200 ")) << in;
}

// Statements running in `db` (the panel reads a query's rows through a cursor, so the text
// shown is its fetch, not the query).
int ActiveStatements(pg::Conn& admin, const std::string& db) {
  auto rows = admin.Query(Context::Background(),
                          "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
                          "datname = $1 AND pid <> pg_backend_pid()",
                          {db});
  if (!rows || rows->empty()) return -1;
  return static_cast<int>((*rows)[0].Int(0));
}

TEST(ClientGone, APostgresQueryEndsWithItsClient) {
  auto cluster = pg::testing::Cluster::Start();
  ASSERT_TRUE(cluster) << cluster.error().message();
  auto dsn = (*cluster)->NewDatabase();
  ASSERT_TRUE(dsn) << dsn.error().message();
  const std::string db = dsn->substr(dsn->find("dbname=") + 7);
  auto admin = pg::Conn::Connect(Context::Background(), (*cluster)->SuperDSN());
  ASSERT_TRUE(admin) << admin.error().message();
  Panel panel(VL_PANEL_BINARY, {"VL_AUTH_DISABLED=1"});
  ASSERT_NE(panel.port(), 0);

  http::ClientRequest open;
  open.ctx = vl::Context::SystemReach();
  open.method = "POST";
  open.url = panel.URL("/api/dbclient/sessions");
  open.header.Set("Content-Type", "application/json");
  open.body = json::Write(json::Value(json::Object{{"type", "postgres"}, {"dsn", *dsn}}));
  auto opened = http::Do(open);
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_EQ(opened->status, 200) << opened->body;
  auto session = json::Parse(opened->body);
  ASSERT_TRUE(session);
  std::string id(session->as_object().at("id").as_string());

  int fd = SendRequest(panel.port(), "POST", "/api/dbclient/sessions/" + id + "/query",
                       R"j({"query": "SELECT pg_sleep(60)"})j");
  ASSERT_GE(fd, 0);
  if (!WaitUntil(10s, [&] { return ActiveStatements(**admin, db) == 1; })) {
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    FAIL() << "the statement never ran (" << ActiveStatements(**admin, db)
           << "); the panel answered: " << std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ActiveStatements(**admin, db), 1);
  ::close(fd);
  EXPECT_TRUE(WaitUntil(5s, [&] { return ActiveStatements(**admin, db) == 0; }))
      << "the statement still runs 5 s after its client closed";
}

}  // namespace
}  // namespace vl
