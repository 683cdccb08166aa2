// Hostile request heads and framing against the panel as a process, before anyone signs in: one
// field longer than the parser holds (also as the cookie or bearer token the gate reads), chunked
// bodies whose size line or trailers never end, two hosts, a Host that is not one host, a folded
// line in the head or the trailers and a client that closed its side. Each is answered with a 4xx
// and let go, the panel keeps serving, and its resident size stays near where it was. Then,
// behind a trusted proxy and signed in: bodies whose end is in doubt (a request smuggled after
// them is never answered), a missing Host, fields sent as trailers, and a folded line on a later
// request of a kept-alive connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "panel_process.h"

namespace vl {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int64_t kMiB = 1024;  // /proc figures are in KiB

class Panel : public testing::PanelProcess {
 public:
  Panel() : PanelProcess(VL_PANEL_BINARY, {testing::SmallQuarantine()}, nullptr, 170s) {}
  bool Serving() {
    auto r = http::Get(vl::Context::SystemReach(), URL("/api/ping"), 5s);
    return r && r->status == 200;
  }
  // A figure of /proc/<pid>/status in KiB ("VmRSS:", "VmHWM:"); 0 when it cannot be read.
  int64_t StatusKiB(std::string_view key) const {
    auto status = ReadFile("/proc/" + std::to_string(pid()) + "/status");
    if (!status) return 0;
    for (std::string_view line : Split(*status, "\n")) {
      if (!line.starts_with(key)) continue;
      std::string_view v = TrimSpace(line.substr(key.size()));
      return ParseNumber<int64_t>(TrimSpace(v.substr(0, v.find(' ')))).value_or(0);
    }
    return 0;
  }
  // Starts the peak resident size (VmHWM) afresh from the size now.
  bool ResetPeak() const {
    std::string path = "/proc/" + std::to_string(pid()) + "/clear_refs";
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return ok;
  }
  std::string Host() const { return "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n"; }
};

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// What came back on `fd` until the panel closed it; with `closed` telling whether it did within
// the socket's read limit of 10 s.
std::string ReadToEnd(int fd, bool* closed = nullptr) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  if (closed != nullptr) *closed = n == 0 || errno == ECONNRESET;
  return out;
}

// One request on a connection of its own: what came back until the panel closed it.
std::string Exchange(int port, std::string_view data) {
  int fd = Connect(port);
  if (fd < 0) return "connect failed";
  SendAll(fd, data);
  std::string out = ReadToEnd(fd);
  ::close(fd);
  return out;
}

struct Flooded {
  std::string answer;
  bool ended = false;
  SteadyClock::duration took{};
};

// `n` connections send `start`, then `filler` over and over, as clients whose line never ends
// do, until the panel answers and closes each or `limit` passes.
std::vector<Flooded> Flood(int port, int n, const std::string& start, const std::string& filler,
                           Duration limit) {
  std::vector<int> fds;
  std::vector<Flooded> out(n);
  std::vector<size_t> sent(n, 0);
  auto t0 = SteadyClock::now();
  for (int i = 0; i < n; i++) {
    fds.push_back(Connect(port));
    if (fds.back() >= 0) SendAll(fds.back(), start);
  }
  int open = n;
  char buf[4096];
  while (open > 0 && SteadyClock::now() - t0 < limit) {
    std::vector<pollfd> polls;
    for (int i = 0; i < n; i++) {
      if (!out[i].ended && fds[i] >= 0) polls.push_back({fds[i], POLLIN | POLLOUT, 0});
    }
    if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
    for (auto& p : polls) {
      int i = static_cast<int>(std::find(fds.begin(), fds.end(), p.fd) - fds.begin());
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t r = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) {
          out[i].answer.append(buf, static_cast<size_t>(r));
          continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          out[i].ended = true;
          out[i].took = SteadyClock::now() - t0;
          open--;
          continue;
        }
      }
      if (p.revents & POLLOUT) {
        // On from where the last send stopped, so that the lines stay whole.
        size_t& at = sent[i];
        ssize_t r =
            ::send(p.fd, filler.data() + at, filler.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) at = (at + static_cast<size_t>(r)) % filler.size();
      }
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  return out;
}

// One field as long as, or longer than, the parser holds: any field, or the cookie or bearer
// token the gate reads before anyone is signed in. Each is refused and the panel goes on.
TEST(HostileHeads, OneLongFieldIsRefusedAndThePanelGoesOn) {
  Panel panel;
  ASSERT_TRUE(panel.Serving()) << panel.Output();
  struct Field {
    const char* name;
    const char* prefix;
  };
  for (Field f :
       {Field{"X-Big", ""}, Field{"Cookie", "vl_session="}, Field{"Authorization", "Bearer "}}) {
    for (size_t size : {size_t{65535}, size_t{100000}}) {
      std::string value = f.prefix;
      value.resize(size, 'a');
      std::string got =
          Exchange(panel.port(), "GET /api/ping HTTP/1.1\r\n" + panel.Host() + f.name + ": " +
                                     value + "\r\nConnection: close\r\n\r\n");
      SCOPED_TRACE(std::string(f.name) + " of " + std::to_string(size) + " bytes");
      EXPECT_TRUE(got.starts_with("HTTP/1.1 431 ")) << got.substr(0, 200);
      ASSERT_TRUE(panel.Serving()) << panel.Output();
    }
  }
  // A large field the parser holds is served as before.
  std::string fits = Exchange(panel.port(), "GET /api/ping HTTP/1.1\r\n" + panel.Host() +
                                                "X-Big: " + std::string(65000, 'a') +
                                                "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(fits.starts_with("HTTP/1.1 200 ")) << fits.substr(0, 200);
  EXPECT_TRUE(panel.running());
}

// Four unauthenticated connections whose chunk-size line, or trailer section, never ends: each
// is refused within 5 s, and the panel's resident size stays within 48 MiB of idle.
TEST(HostileHeads, ChunkedFramingThatNeverEndsIsRefusedWithinBounds) {
  Panel panel;
  ASSERT_TRUE(panel.Serving()) << panel.Output();
  const std::string head = "POST /api/tokens HTTP/1.1\r\n" + panel.Host() +
                           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string start, filler;
  };
  std::string lines;
  while (lines.size() < 65536) lines += "X-Trailer: " + std::string(40, 't') + "\r\n";
  const std::vector<Case> cases = {
      {"a chunk-size line", head + "1;", std::string(65536, 'e')},
      {"a trailer section", head + "2\r\n{}\r\n0\r\n", lines},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::this_thread::sleep_for(500ms);
    const int64_t idle = panel.StatusKiB("VmRSS:");
    ASSERT_GT(idle, 0);
    ASSERT_TRUE(panel.ResetPeak());
    auto flooded = Flood(panel.port(), 4, c.start, c.filler, 10s);
    for (const auto& f : flooded) {
      EXPECT_TRUE(f.ended) << "still open after 10 s";
      EXPECT_LT(f.took, 5s);
      EXPECT_TRUE(f.answer.starts_with("HTTP/1.1 400 Bad Request")) << f.answer.substr(0, 200);
    }
    const int64_t peak = panel.StatusKiB("VmHWM:");
    EXPECT_LT(peak - idle, 48 * kMiB) << "idle " << idle << " KiB, peak " << peak << " KiB";
    ASSERT_TRUE(panel.Serving()) << panel.Output();
  }
}

// HTTP/1.1 requires 400 for two Host fields; a folded line is refused too; a client that closed
// its side after its request is let go once answered, long before the idle limit.
TEST(HostileHeads, TwoHostsAFoldAndAHalfClosedClient) {
  Panel panel;
  ASSERT_TRUE(panel.Serving()) << panel.Output();
  const std::string ping = "GET /api/ping HTTP/1.1\r\n";
  for (std::string extra : {std::string("Host: evil.example\r\n"), std::string("X-A: a\r\n b\r\n"),
                            std::string("X-A: a\r\n\tb\r\n")}) {
    std::string got = Exchange(panel.port(), ping + panel.Host() + extra + "\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request")) << extra << ": " << got;
  }
  int fd = Connect(panel.port());
  ASSERT_GE(fd, 0);
  SendAll(fd, ping + panel.Host() + "\r\n");
  ::shutdown(fd, SHUT_WR);
  bool closed = false;
  std::string got = ReadToEnd(fd, &closed);
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
  EXPECT_TRUE(closed) << "the half-closed connection was kept";
  EXPECT_TRUE(panel.Serving());
}

// Reads `fd` until `text` has come (true) or the panel closed it or 10 s passed (false).
bool ReadUntil(int fd, std::string& out, std::string_view text) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  while (out.find(text) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

size_t Answers(std::string_view got) {
  size_t n = 0;
  for (size_t at = got.find("HTTP/1.1 "); at != std::string_view::npos;
       at = got.find("HTTP/1.1 ", at + 1))
    n++;
  return n;
}

// A Host that is not one host and port, an absolute-form target whose authority is not one, and
// a folded trailer line are answered 400 and the connection closed, on a fresh connection and as
// the second request of a kept-alive one: the request pipelined after them is never answered.
// A well-formed absolute-form target names the host in the Host's place, so the host check
// judges it: another host is refused as a Host naming it is, this machine is served whatever
// the Host says.
TEST(HostileHeads, AHostThatIsNotOneHostAndAFoldedTrailerEndTheConnection) {
  Panel panel;
  ASSERT_TRUE(panel.Serving()) << panel.Output();
  const std::string port = std::to_string(panel.port());
  const std::string ping = "GET /api/ping HTTP/1.1\r\n" + panel.Host() + "\r\n";
  const std::string next =
      "GET /api/ping HTTP/1.1\r\n" + panel.Host() + "Connection: close\r\n\r\n";
  struct Case {
    std::string name, request, reason;
  };
  const std::string malformed = "400 Bad Request: malformed Host header";
  const std::string target = "400 Bad Request: malformed request target";
  auto with_host = [](const std::string& host) {
    return "GET /api/ping HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  };
  const std::vector<Case> cases = {
      {"a second host", with_host("127.0.0.1:" + port + ", evil.example"), malformed},
      {"an unclosed bracket", with_host("[::1"), malformed},
      {"white space inside", with_host("a b"), malformed},
      {"a port of letters", with_host("127.0.0.1:http"), malformed},
      {"a port out of range", with_host("127.0.0.1:65536"), malformed},
      {"two ports", with_host("127.0.0.1:" + port + ":" + port), malformed},
      {"a character no host holds", with_host("127.0.0.1/" + port), malformed},
      {"a target with user information",
       "GET http://u@127.0.0.1:" + port + "/api/ping HTTP/1.1\r\n" + panel.Host() + "\r\n", target},
      {"a target without a host", "GET http:///api/ping HTTP/1.1\r\n" + panel.Host() + "\r\n",
       target},
      {"a target with an unclosed bracket",
       "GET http://[::1/api/ping HTTP/1.1\r\n" + panel.Host() + "\r\n", target},
      {"a folded trailer",
       "POST /api/ping HTTP/1.1\r\n" + panel.Host() +
           "Transfer-Encoding: chunked\r\n\r\n0\r\nX-A: a\r\n b\r\n\r\n",
       "400 Bad Request: folded header line"},
      {"a trailer folded with a tab",
       "POST /api/ping HTTP/1.1\r\n" + panel.Host() +
           "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-A: a\r\n\tb\r\n\r\n",
       "400 Bad Request: folded header line"},
  };
  for (const auto& c : cases) {
    for (bool second : {false, true}) {
      SCOPED_TRACE(c.name + (second ? ", second on a kept-alive connection" : ", first"));
      int fd = Connect(panel.port());
      ASSERT_GE(fd, 0);
      std::string got;
      if (second) {
        SendAll(fd, ping);
        EXPECT_TRUE(ReadUntil(fd, got, "\"app\":\"velmora\"")) << got;
      }
      SendAll(fd, c.request + next);
      bool closed = false;
      got += ReadToEnd(fd, &closed);
      ::close(fd);
      EXPECT_EQ(Answers(got), second ? 2u : 1u) << got;
      EXPECT_NE(got.find("HTTP/1.1 400 Bad Request"), std::string::npos) << got;
      EXPECT_TRUE(got.ends_with(c.reason)) << got;
      EXPECT_TRUE(closed);
    }
  }
  // The target's authority, not the Host, is the host the request is for.
  std::string elsewhere = Exchange(panel.port(), "GET http://evil.example/api/ping HTTP/1.1\r\n" +
                                                     panel.Host() + "Connection: close\r\n\r\n");
  EXPECT_TRUE(elsewhere.starts_with("HTTP/1.1 403 ")) << elsewhere;
  EXPECT_NE(elsewhere.find("this panel answers only on localhost"), std::string::npos) << elsewhere;
  std::string here = Exchange(panel.port(), "GET http://127.0.0.1:" + port +
                                                "/api/ping HTTP/1.1\r\nHost: evil.example\r\n"
                                                "Connection: close\r\n\r\n");
  EXPECT_TRUE(here.starts_with("HTTP/1.1 200 OK")) << here;
  EXPECT_NE(here.find("\"app\":\"velmora\""), std::string::npos) << here;
  EXPECT_TRUE(panel.Serving()) << panel.Output();
}

// A viewer (vic) is signed in. An empty Host names no host the panel serves, whatever the
// cookie; the asterisk form is for OPTIONS alone, which the server answers with its methods and
// no route; CONNECT asks for a tunnel, which the panel does not make. None is redirected, and
// each closes the connection, on a fresh one and as the second request of a kept-alive one: the
// request pipelined after it is never answered.
TEST(HostileHeads, AnEmptyHostTheAsteriskFormAndConnectEndTheConnection) {
  std::string password;
  testing::PanelProcess panel(VL_PANEL_BINARY, {}, [&](const std::string& data) {
    password = testing::AddUser(VL_PANEL_BINARY, data, "vic", "viewer");
  });
  ASSERT_FALSE(password.empty());
  const std::string cookie =
      "Cookie: " + testing::SignIn(panel.URL("/api/login"), "vic", password) + "\r\n";
  const std::string port = std::to_string(panel.port());
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string ping = "GET /api/ping HTTP/1.1\r\n" + host + "\r\n";
  const std::string next = "GET /api/ping HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  // The viewer's cookie reads the settings with the panel's own host.
  std::string served = Exchange(
      panel.port(), "GET /api/config HTTP/1.1\r\n" + host + cookie + "Connection: close\r\n\r\n");
  ASSERT_TRUE(served.starts_with("HTTP/1.1 200 OK")) << served;

  const std::string allow = "Allow: GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS\r\n";
  struct Case {
    std::string name, request, status_line, holds;
  };
  const std::vector<Case> cases = {
      {"an empty Host", "GET /api/config HTTP/1.1\r\nHost:\r\n" + cookie + "\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request: empty Host header"},
      {"a Host of spaces", "GET /api/config HTTP/1.1\r\nHost:   \r\n" + cookie + "\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request: empty Host header"},
      {"GET *", "GET * HTTP/1.1\r\n" + host + cookie + "\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request: the asterisk form is for OPTIONS only"},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK",
       allow + "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {"CONNECT", "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", allow},
  };
  for (const auto& c : cases) {
    for (bool second : {false, true}) {
      SCOPED_TRACE(c.name + (second ? ", second on a kept-alive connection" : ", first"));
      int fd = Connect(panel.port());
      ASSERT_GE(fd, 0);
      std::string got;
      if (second) {
        SendAll(fd, ping);
        EXPECT_TRUE(ReadUntil(fd, got, "\"app\":\"velmora\"")) << got;
      }
      const size_t from = got.size();
      SendAll(fd, c.request + next);
      bool closed = false;
      got += ReadToEnd(fd, &closed);
      ::close(fd);
      EXPECT_EQ(Answers(got), second ? 2u : 1u) << got;
      EXPECT_EQ(got.find(c.status_line + "\r\n", from), from) << got;
      EXPECT_NE(got.find(c.holds, from), std::string::npos) << got;
      EXPECT_EQ(got.find("Location:"), std::string::npos) << got;
      EXPECT_EQ(got.find("\"app\":\"velmora\"", from), std::string::npos) << got;
      EXPECT_TRUE(closed);
    }
  }
  EXPECT_TRUE(panel.running());
}

// The panel trusts X-Forwarded-For from 127.0.0.1, and ada (an admin) is signed in. A body whose
// end cannot be told for certain, and an HTTP/1.1 head without Host, are answered 400 and the
// connection closed: the request written after the head is never answered. Fields sent as
// trailers are not the request's: one that names this machine as the caller, after a head that
// names an address elsewhere, leaves the VPN page refused; a trailer Host is not a second host,
// nor a trailer cookie a sign-in. A folded line is refused on a later request of a connection too.
TEST(HostileHeads, BodiesInDoubtTrailersAndLaterHeadsBehindAProxy) {
  std::string password;
  testing::PanelProcess panel(VL_PANEL_BINARY, {"VL_TRUSTED_PROXIES=127.0.0.1"},
                              [&](const std::string& data) {
                                password = testing::AddUser(VL_PANEL_BINARY, data, "ada", "admin");
                              });
  ASSERT_FALSE(password.empty());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(panel.port()) + "\r\n";
  http::ClientRequest login;
  login.ctx = vl::Context::SystemReach();
  login.method = "POST";
  login.url = panel.URL("/api/login");
  login.body = json::Write(json::Object{{"username", "ada"}, {"password", password}});
  login.header.Set("Content-Type", "application/json");
  auto signed_in = http::Do(login);
  ASSERT_TRUE(signed_in && signed_in->status == 200)
      << (signed_in ? signed_in->body : signed_in.error().message());
  std::string cookie = signed_in->header.Get("Set-Cookie");
  cookie = "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";

  const std::string next = "GET /api/ping HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  struct Case {
    std::string name, head;
  };
  const std::string post = "POST /api/ping HTTP/1.1\r\n" + host;
  const std::vector<Case> refused = {
      {"gzip", post + "Transfer-Encoding: gzip\r\n\r\n"},
      {"identity", post + "Transfer-Encoding: identity\r\n\r\n"},
      {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n"},
      {"chunked, identity", post + "Transfer-Encoding: chunked, identity\r\n\r\n"},
      {"chunked, gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n"},
      {"chunked in HTTP/1.0",
       "POST /api/ping HTTP/1.0\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"no Host", "POST /api/ping HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    int fd = Connect(panel.port());
    ASSERT_GE(fd, 0);
    SendAll(fd, c.head + next);
    bool closed = false;
    std::string got = ReadToEnd(fd, &closed);
    ::close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request")) << got;
    EXPECT_EQ(Answers(got), 1u) << got;
    EXPECT_TRUE(closed);
  }
  // The same request with chunked framing is answered, and so is the one after it.
  std::string framed =
      Exchange(panel.port(), post + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next);
  EXPECT_EQ(Answers(framed), 2u) << framed;
  EXPECT_TRUE(framed.starts_with("HTTP/1.1 200 OK")) << framed;

  // The VPN page asks for a caller on this machine.
  const std::string vpn = "GET /api/vpn HTTP/1.1\r\n" + host + "Connection: close\r\n";
  const std::string elsewhere = "X-Forwarded-For: 203.0.113.5\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n0\r\n";
  std::string plain = Exchange(panel.port(), vpn + cookie + elsewhere + "\r\n");
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 403 ")) << plain;
  std::string trailer =
      Exchange(panel.port(), vpn + cookie + elsewhere + chunked + "X-Forwarded-For: ::1\r\n\r\n");
  EXPECT_TRUE(trailer.starts_with("HTTP/1.1 403 ")) << trailer;
  EXPECT_NE(trailer.find("connect the VPN there"), std::string::npos) << trailer;
  // Nor does a trailer make a caller here one elsewhere, or a second host.
  std::string here = Exchange(panel.port(), vpn + cookie + chunked +
                                                "X-Forwarded-For: 203.0.113.5\r\n"
                                                "Host: evil.example\r\n\r\n");
  EXPECT_TRUE(here.starts_with("HTTP/1.1 200 OK")) << here;
  // A session cookie in a trailer signs nobody in.
  std::string no_cookie = Exchange(panel.port(), vpn + chunked + cookie + "\r\n");
  EXPECT_TRUE(no_cookie.starts_with("HTTP/1.1 401 ")) << no_cookie;

  // A folded line on the second request of a kept-alive connection, pipelined or after the first
  // answer.
  const std::string ping = "GET /api/ping HTTP/1.1\r\n" + host + "\r\n";
  const std::string folded = "GET /api/ping HTTP/1.1\r\n" + host + "X-A: a\r\n b\r\n\r\n";
  for (bool pipelined : {true, false}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "after the first answer");
    int fd = Connect(panel.port());
    ASSERT_GE(fd, 0);
    std::string got;
    if (pipelined) {
      SendAll(fd, ping + folded);
    } else {
      SendAll(fd, ping);
      EXPECT_TRUE(ReadUntil(fd, got, "\"app\":\"velmora\"")) << got;
      SendAll(fd, folded);
    }
    bool closed = false;
    got += ReadToEnd(fd, &closed);
    ::close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
    EXPECT_EQ(Answers(got), 2u) << got;
    EXPECT_TRUE(got.ends_with("400 Bad Request: folded header line")) << got;
    EXPECT_TRUE(closed);
  }
  EXPECT_TRUE(panel.running());
}

}  // namespace
}  // namespace vl
