#include "base/http/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "base/http/framing.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"

namespace vl::http {
namespace {

using namespace std::chrono_literals;

// A server on a free loopback port, serving on its own thread.
class LiveServer {
 public:
  explicit LiveServer(Handler h, ServerOptions opts = {}) : server_(std::move(h), opts) {
    auto ln = Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().message();
    ln_ = std::move(*ln);
    port_ = ln_->Port();
    tls_ = !opts.cert_file.empty();
    thread_ = std::thread([this] { result_ = server_.Serve(*ln_); });
  }
  ~LiveServer() {
    (void)server_.Shutdown(1s);
    server_.Close();
    thread_.join();
  }
  std::string URL(std::string_view path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
  }
  Server& server() { return server_; }
  int port() const { return port_; }
  Result<void> result_;

 private:
  Server server_;
  std::unique_ptr<Listener> ln_;
  int port_ = 0;
  bool tls_ = false;
  std::thread thread_;
};

// Sends raw bytes and reads until the peer closes or `until` appears.
std::string RawExchange(int port, std::string_view data, std::string_view until = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::write(fd, data.data(), data.size());
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (!until.empty() && out.find(until) != std::string::npos) break;
  }
  ::close(fd);
  return out;
}

TEST(Server, ServesAndKeepsConnectionsAlive) {
  LiveServer s([](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Path", r.path);
    (void)w.Write("hello " + r.Query().Get("name"));
  });
  auto resp = Get(Context::SystemReach(), s.URL("/greet?name=a%20b"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "hello a b");
  EXPECT_EQ(resp->header.Get("Content-Length"), "9");
  EXPECT_EQ(resp->header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(resp->header.Get("Date").empty());
  // Two pipelined requests on one connection get two answers.
  std::string two = RawExchange(
      s.port(),
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(two.find("X-Path: /a"), std::string::npos);
  EXPECT_NE(two.find("X-Path: /b"), std::string::npos);
}

TEST(Server, ABodyShorterThanDeclaredClosesTheConnection) {
  // Without the close the client would wait for the missing bytes, or read the next reply as
  // part of this one; a keep-alive request after it must not be answered on that connection.
  for (size_t written : {size_t{3}, size_t{100000}}) {
    LiveServer s([written](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Length", "200000");
      (void)w.Write(std::string(written, 'b'));
    });
    std::string raw = RawExchange(s.port(),
                                  "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: "
                                  "x\r\n\r\n");
    EXPECT_NE(raw.find("Content-Length: 200000"), std::string::npos) << written;
    EXPECT_EQ(raw.size() - raw.find("\r\n\r\n") - 4, written);
    EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << written;
  }
}

// Read-only program bytes, as the embedded files are.
struct ImageBody {
  char bytes[50000];
};
constexpr ImageBody MakeImageBody() {
  ImageBody b{};
  for (size_t i = 0; i < sizeof b.bytes; i++) b.bytes[i] = static_cast<char>('a' + i * 7 % 26);
  return b;
}
constexpr ImageBody kImageBody = MakeImageBody();

TEST(Server, SendsProgramBytesWhole) {
  const std::string_view body(kImageBody.bytes, sizeof kImageBody.bytes);
  LiveServer s([&](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Length", std::to_string(body.size()));
    (void)w.Write(body);
  });
  // Twice on one connection: the second answer must start where the first ended.
  std::string raw = RawExchange(s.port(),
                                "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                                "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string head = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  size_t first = raw.find("\r\n\r\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(raw.substr(0, first).find(head), std::string::npos) << raw.substr(0, first);
  EXPECT_EQ(raw.substr(first + 4, body.size()), body);
  std::string rest = raw.substr(first + 4 + body.size());
  ASSERT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << rest.substr(0, 200);
  size_t second = rest.find("\r\n\r\n");
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(rest.substr(second + 4), body);
  std::string head_only =
      RawExchange(s.port(), "HEAD /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(head_only.find(head), std::string::npos) << head_only;
  EXPECT_TRUE(head_only.ends_with("\r\n\r\n")) << head_only;
}

// A memfd holding `text` at `offset`.
int MemFileWith(std::string_view text, int64_t offset) {
  int fd = ::memfd_create("server-test", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, text.data(), text.size(), offset), static_cast<ssize_t>(text.size()));
  return fd;
}

// Takes one chunked body off the front of `rest`.
std::string TakeChunked(std::string& rest) {
  std::string out;
  while (true) {
    size_t eol = rest.find("\r\n");
    if (eol == std::string::npos) return out + "<no chunk line>";
    size_t n = std::stoul(rest.substr(0, eol), nullptr, 16);
    rest.erase(0, eol + 2);
    if (n == 0) {
      rest.erase(0, 2);
      return out;
    }
    out += rest.substr(0, n);
    if (rest.compare(n, 2, "\r\n") != 0) return out + "<no chunk end>";
    rest.erase(0, n + 2);
  }
}

TEST(Server, SendsFileBodiesFromTheFileWithTheRightFraming) {
  const std::string body(70000, 'f');
  // The file holds other bytes than memory: where the connection can send from it, the answer
  // shows that it did.
  const std::string in_file(body.size(), 'F');
  int fd = MemFileWith(in_file, 100);
  struct Case {
    const char* name;
    bool length;       // Content-Length declared
    std::string more;  // written after the file body
    std::string method;
    std::string want;  // the body the client reads
  } cases[] = {
      {"declared length", true, "", "GET", in_file},
      {"declared length, the file body not the whole", true, "tail", "GET", body + "tail"},
      {"chunked", false, "", "GET", in_file},
      {"chunked, with more after it", false, "tail", "GET", in_file + "tail"},
      {"HEAD", true, "", "HEAD", ""},
  };
  for (const auto& c : cases) {
    LiveServer s([&](ResponseWriter& w, Request&) {
      if (c.length) w.Header().Set("Content-Length", std::to_string(body.size() + c.more.size()));
      w.Header().Set("Content-Type", "text/plain");
      w.WriteHeader(200);
      auto n = w.WriteFile(FileBody{fd, 100, body, nullptr});
      EXPECT_TRUE(n && *n == body.size()) << c.name;
      if (!c.more.empty()) (void)w.Write(c.more);
    });
    // Twice on one connection: the second answer must start where the first ended.
    std::string raw =
        RawExchange(s.port(), c.method + " /a HTTP/1.1\r\nHost: x\r\n\r\n" + c.method +
                                  " /b HTTP/1.1\r\nHost: x\r\nConnection: "
                                  "close\r\n\r\n");
    ASSERT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << c.name << ": " << raw.substr(0, 200);
    size_t head_end = raw.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << c.name;
    std::string head = raw.substr(0, head_end);
    std::string rest = raw.substr(head_end + 4);
    std::string got;
    if (!c.length) {
      EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << c.name;
      got = TakeChunked(rest);
    } else {
      got = rest.substr(0, c.want.size());
      rest.erase(0, c.want.size());
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << c.name << ": " << rest.substr(0, 200);
  }
  ::close(fd);
}

// A worker sends a source from an open file of its own: each source's bytes stay its own, on
// one connection and one thread, also when a new source takes the descriptor number of one
// that was closed.
TEST(Server, FileBodiesOfEachSourceComeFromThatSource) {
  const std::string a(5000, 'a'), b(5000, 'b'), c(5000, 'c');
  int fa = MemFileWith(a, 0), fb = MemFileWith(b, 0);
  // Ids far from those the file server hands out in this process.
  constexpr uint64_t kBase = uint64_t{1} << 40;
  struct Source {
    int fd;
    uint64_t id;
  };
  std::map<std::string, Source> sources = {{"/a", {fa, kBase + 1}}, {"/b", {fb, kBase + 2}}};
  std::mutex mu;
  LiveServer s([&](ResponseWriter& w, Request& r) {
    Source src;
    {
      std::lock_guard lock(mu);
      src = sources.at(r.path);
    }
    w.Header().Set("Content-Length", "5000");
    w.WriteHeader(200);
    std::string shown(5000, '?');  // never what the client should read
    (void)w.WriteFile(FileBody{src.fd, 0, shown, nullptr, src.id});
  });
  auto bodies = [&](const std::vector<std::string>& paths) {
    std::string req;
    for (size_t i = 0; i < paths.size(); i++) {
      req += "GET " + paths[i] + " HTTP/1.1\r\nHost: x\r\n";
      if (i + 1 == paths.size()) req += "Connection: close\r\n";
      req += "\r\n";
    }
    std::string raw = RawExchange(s.port(), req);
    std::string out;
    for (size_t at = raw.find("\r\n\r\n"); at != std::string::npos;
         at = raw.find("\r\n\r\n", at + 4 + 5000)) {
      out += raw.substr(at + 4, 1) + raw.substr(at + 4 + 4999, 1);
    }
    return out;
  };
  EXPECT_EQ(bodies({"/a", "/b", "/a", "/b"}), "aabbaabb");
  // /a's descriptor closes and its number goes to a new source.
  ::close(fa);
  int fc = MemFileWith(c, 0);
  ASSERT_EQ(fc, fa);
  {
    std::lock_guard lock(mu);
    sources["/a"] = {fc, kBase + 3};
  }
  EXPECT_EQ(bodies({"/a", "/b", "/a"}), "ccbbcc");
  ::close(fb);
  ::close(fc);
}

TEST(Server, StreamsWithFlushAsChunks) {
  LiveServer s([](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "application/x-ndjson");
    for (int i = 0; i < 3; i++) {
      (void)w.Write("{\"n\":" + std::to_string(i) + "}\n");
      (void)w.Flush();
    }
  });
  std::string raw = RawExchange(s.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(raw.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(raw.find("8\r\n{\"n\":2}\n\r\n0\r\n\r\n"), std::string::npos);
  auto resp = Get(Context::SystemReach(), s.URL("/"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "{\"n\":0}\n{\"n\":1}\n{\"n\":2}\n");
}

TEST(Server, ReadsBodiesAndEnforcesLimits) {
  LiveServer s([](ResponseWriter& w, Request& r) {
    r.LimitBody(1000);
    auto body = r.ReadAll(1 << 20);
    if (!body) {
      w.WriteHeader(400);
      (void)w.Write(body.error().message());
      return;
    }
    (void)w.Write(std::to_string(body->size()));
  });
  ClientRequest ok;
  ok.ctx = vl::Context::SystemReach();
  ok.method = "POST";
  ok.url = s.URL("/up");
  ok.body = std::string(1000, 'x');
  auto r1 = Do(ok);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->body, "1000");
  ok.body = std::string(5000, 'x');
  auto r2 = Do(ok);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 400);
  EXPECT_EQ(r2->body, "http: request body too large");
  EXPECT_EQ(r2->header.Get("Connection"), "close");
  // A chunked upload that asks for 100-continue is answered too.
  auto raw = RawExchange(s.port(),
                         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                         "Connection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_NE(raw.find("\r\n\r\n5"), std::string::npos);
}

// A connection that has sent `data` and stays open; -1 when it cannot connect.
int OpenRaw(int port, std::string_view data) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  (void)::write(fd, data.data(), data.size());
  return fd;
}

// Sends one byte every `every` until the server answers or closes (or `limit` passes); gives
// what came back.
std::string TrickleUntilAnswered(int fd, Duration every, Duration limit) {
  timeval tv{0, static_cast<suseconds_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(every).count())};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto until = std::chrono::steady_clock::now() + limit;
  std::string out;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (::send(fd, "x", 1, MSG_NOSIGNAL) < 0) break;
  }
  return out;
}

constexpr std::string_view kSlowHead =
    "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nx";

Handler BodySize() {
  return [](ResponseWriter& w, Request& r) {
    auto body = r.ReadAll(1 << 20);
    if (!body) {
      w.WriteHeader(400);
      (void)w.Write(body.error().message());
      return;
    }
    (void)w.Write(std::to_string(body->size()));
  };
}

TEST(Server, SlowBodiesHoldNoWorkerAndMeetTheRateRule) {
  ServerOptions opts;
  opts.min_workers = 1;
  opts.max_workers = 1;
  opts.body_rate_grace = 300ms;
  opts.min_body_rate = 1024;
  LiveServer s(BodySize(), opts);
  std::vector<int> slow;
  for (int i = 0; i < 20; i++) {
    slow.push_back(OpenRaw(s.port(), kSlowHead));
    ASSERT_GE(slow.back(), 0);
  }
  // The one worker is free for others while twenty bodies trickle in.
  ClientRequest get;
  get.ctx = vl::Context::SystemReach();
  get.url = s.URL("/ping");
  get.timeout = 3s;
  for (int i = 0; i < 3; i++) {
    auto r = Do(get);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "0");
  }
  // Each byte is progress, but far below 1 KiB/s: every one is cut once the grace has passed.
  for (int fd : slow) {
    std::string got = TrickleUntilAnswered(fd, 50ms, 5s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout")) << got;
    ::close(fd);
  }
  // A body that keeps the pace reaches the handler whole.
  ClientRequest post;
  post.ctx = vl::Context::SystemReach();
  post.method = "POST";
  post.url = s.URL("/up");
  post.body = std::string(200000, 'x');
  auto r = Do(post);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "200000");
}

TEST(Server, OneAddressMayHoldFewConnectionsMidBody) {
  ServerOptions opts;
  opts.max_body_conns_per_addr = 2;
  LiveServer s(BodySize(), opts);
  int a = OpenRaw(s.port(), kSlowHead);
  int b = OpenRaw(s.port(), kSlowHead);
  // The two are parked once the server saw their first byte; the third is refused at once.
  std::this_thread::sleep_for(200ms);
  std::string third = RawExchange(s.port(), kSlowHead);
  EXPECT_TRUE(third.starts_with("HTTP/1.1 503 Service Unavailable")) << third;
  ::close(a);
  ::close(b);
  // Their places are free again once they are gone.
  std::this_thread::sleep_for(200ms);
  std::string body(100000, 'x');
  std::string whole = std::string(kSlowHead.substr(0, kSlowHead.size() - 1)) + body;
  EXPECT_NE(RawExchange(s.port(), whole, "100000").find("100000"), std::string::npos);
}

// A server with a gate in front holds the rest of a large body until the gate admits the
// caller; a server without one streams it at once.
TEST(Server, BodiesBeyondTheReadAheadWaitForTheGate) {
  for (bool hold : {true, false}) {
    ServerOptions opts;
    opts.max_buffered_body = 1000;
    opts.hold_large_bodies = hold;
    LiveServer s(
        [](ResponseWriter& w, Request& r) {
          if (r.header.Has("X-Admit")) r.AdmitBody();
          BodySize()(w, r);
        },
        opts);
    for (bool chunked : {false, true}) {
      for (bool admit : {false, true}) {
        std::string body(5000, 'x');
        std::string raw = "POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
        raw += admit ? "X-Admit: 1\r\n" : "";
        raw += chunked ? "Transfer-Encoding: chunked\r\n\r\n1388\r\n" + body + "\r\n0\r\n\r\n"
                       : "Content-Length: 5000\r\n\r\n" + body;
        std::string got = RawExchange(s.port(), raw);
        SCOPED_TRACE(got);
        SCOPED_TRACE(hold ? "held" : "not held");
        if (admit || !hold) {
          EXPECT_TRUE(got.ends_with("\r\n\r\n5000") ||
                      got.find("\r\n5000\r\n") != std::string::npos);
        } else {
          EXPECT_NE(got.find("http: request body too large"), std::string::npos);
        }
      }
    }
  }
}

TEST(Server, TheReadAheadPartOfALargeBodyNeedsNoGate) {
  ServerOptions opts;
  opts.max_buffered_body = 1000;
  opts.hold_large_bodies = true;
  LiveServer s(
      [](ResponseWriter& w, Request& r) {
        std::string got(1000, '\0');
        size_t n = 0;
        while (n < got.size()) {
          auto k = r.Read(got.data() + n, got.size() - n);
          if (!k || *k == 0) break;
          n += *k;
        }
        (void)w.Write("prefix " + std::to_string(n));
      },
      opts);
  std::string got =
      RawExchange(s.port(), "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" +
                                std::string(5000, 'x'));
  EXPECT_NE(got.find("prefix 1000"), std::string::npos) << got;
}

TEST(Server, EscapedSeparatorsIn400) {
  LiveServer s([](ResponseWriter& w, Request& r) { (void)w.Write(r.path); });
  for (std::string_view path :
       {"/static/snapshots%2fs1.txt", "/static/snapshots%2F", "/static%5csnapshots",
        "/static/snapshots%252fs1.txt", "/static/x/..%2fsnapshots/s1.txt", "/a\\b"}) {
    std::string got = RawExchange(
        s.port(), "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << path << ": " << got;
  }
  std::string ok =
      RawExchange(s.port(), "GET /a%20b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(ok.ends_with("/a b")) << ok;
}

TEST(Server, MalformedRequestsGet400) {
  LiveServer s([](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  EXPECT_TRUE(RawExchange(s.port(), "NOT HTTP\r\n\r\n").starts_with("HTTP/1.1 400 Bad Request"));
  EXPECT_TRUE(
      RawExchange(s.port(), "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 400"));
}

// Sends `head`, then `filler` over and over, as a client whose line never ends does, until the
// server answers and closes or `limit` passes; gives what came back.
std::string FloodUntilAnswered(int port, std::string_view head, std::string_view filler,
                               Duration limit = 5s) {
  int fd = OpenRaw(port, head);
  if (fd < 0) return "connect failed";
  std::string out;
  char buf[4096];
  bool sending = true;
  size_t at = 0;
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    }
    if (sending && (p.revents & POLLOUT)) {
      // On from where the last send stopped, so that the stream stays well-formed.
      ssize_t n = ::send(fd, filler.data() + at, filler.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) at = (at + static_cast<size_t>(n)) % filler.size();
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sending = false;
    }
  }
  ::close(fd);
  return out;
}

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; i++) out += piece;
  return out;
}

// The parser holds a field of at most 64 KiB less a byte; a longer one, as any field or as the
// cookie and bearer token the gate reads, is refused before it is copied and the server goes on.
TEST(Server, AFieldLongerThanTheParserHoldsIsRefusedWith431) {
  LiveServer s([](ResponseWriter& w, Request& r) {
    size_t total = 0;
    for (const auto& [k, vs] : r.header.entries()) total += vs[0].size();
    (void)w.Write(std::to_string(total));
  });
  for (std::string_view name : {"X-Big", "Cookie", "Authorization"}) {
    for (size_t size : {size_t{65000}, size_t{65535}, size_t{65536}, size_t{100000}}) {
      std::string value = name == "Cookie" ? "a=" : name == "Authorization" ? "Bearer " : "";
      value.resize(size, 'v');
      std::string got =
          RawExchange(s.port(), "GET /api/ping HTTP/1.1\r\nHost: x\r\n" + std::string(name) + ": " +
                                    value + "\r\nConnection: close\r\n\r\n");
      SCOPED_TRACE(std::string(name) + " of " + std::to_string(size));
      if (size == 65000) {
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got.substr(0, 100);
        EXPECT_TRUE(got.ends_with(std::to_string(1 + 5 + size))) << got.substr(0, 300);
      } else {
        EXPECT_TRUE(got.starts_with("HTTP/1.1 431 Request Header Fields Too Large")) << got;
      }
      auto ok = Get(Context::SystemReach(), s.URL("/after"));
      ASSERT_TRUE(ok) << ok.error().message();
      EXPECT_EQ(ok->status, 200);
    }
  }
}

// A chunk-size line, the trailer section and the framing as a whole have bounds, whether the
// body is read ahead or streamed to the handler; past one the client is answered 400 while it is
// still sending, and within them the body arrives whole.
TEST(Server, ChunkedFramingHasBounds) {
  const std::string head =
      "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  struct Flood {
    const char* name;
    std::string start, filler, answer;
  };
  const std::vector<Flood> floods = {
      {"a chunk-size line that never ends", head + "1;", std::string(16384, 'e'),
       "chunk line too long"},
      {"a last chunk whose line never ends", head + "5\r\nhello\r\n0;", std::string(16384, 'e'),
       "chunk line too long"},
      {"trailers that never end", head + "5\r\nhello\r\n0\r\n", Repeat("X-Trailer: 1\r\n", 1000),
       "trailer section too large"},
      {"chunks of a byte behind long extensions", head, "1;" + std::string(4000, 'e') + "\r\nx\r\n",
       "chunked encoding contains too much non-data"},
  };
  struct Whole {
    const char* name;
    std::string body;
    std::string answer;
  };
  const std::vector<Whole> wholes = {
      {"a chunk-size line as long as allowed",
       "1;" + std::string(ChunkFraming::kMaxLine - 2, 'e') + "\r\nx\r\n0\r\n\r\n", "1"},
      {"many trailers within the header limit",
       "5\r\nhello\r\n0\r\n" + Repeat("X-Trailer: 1\r\n", 30000) + "\r\n", "5"},
      {"one byte a chunk", Repeat("1\r\nx\r\n", 20000) + "0\r\n\r\n", "20000"},
      {"a trailer field longer than the parser holds",
       "5\r\nhello\r\n0\r\nX-T: " + std::string(100000, 't') + "\r\n\r\n",
       "400 Bad Request: trailer field too large"},
      {"trailers after a last chunk with an extension",
       "5\r\nhello\r\n0;ext=1\r\nX-A: a\r\nX-B:\tb\r\n\r\n", "5"},
      {"a folded trailer line after a last chunk with an extension",
       "5\r\nhello\r\n0;ext=1\r\nX-A: a\r\n\tb\r\n\r\n", "400 Bad Request: folded header line"},
      {"a folded trailer line after many trailers",
       "5\r\nhello\r\n0\r\n" + Repeat("X-Trailer: 1\r\n", 3000) + "X-A: a\r\n b\r\n\r\n",
       "400 Bad Request: folded header line"},
  };
  for (size_t ahead : {size_t{1} << 20, size_t{0}}) {
    SCOPED_TRACE(ahead == 0 ? "streamed" : "read ahead");
    ServerOptions opts;
    opts.max_buffered_body = ahead;
    LiveServer s(BodySize(), opts);
    for (const auto& f : floods) {
      std::string got = FloodUntilAnswered(s.port(), f.start, f.filler);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request")) << f.name << ": " << got;
      EXPECT_TRUE(got.ends_with("400 Bad Request: " + f.answer)) << f.name << ": " << got;
    }
    for (const auto& w : wholes) {
      std::string got = RawExchange(s.port(), head + w.body);
      EXPECT_TRUE(got.ends_with("\r\n\r\n" + w.answer) ||
                  got.ends_with("\r\n" + w.answer + "\r\n0\r\n\r\n"))
          << w.name << ": " << got.substr(0, 300);
    }
  }
}

// What came back on a connection until the server closed it, and whether it did within 5 s.
struct Answered {
  std::string text;
  bool closed = false;
  size_t answers() const {
    size_t n = 0;
    for (size_t at = text.find("HTTP/1.1 "); at != std::string::npos;
         at = text.find("HTTP/1.1 ", at + 1))
      n++;
    return n;
  }
};

// Sends each of `parts` once the answers so far show the text given with it (none: at once),
// then reads until the server closes.
Answered Converse(int port, const std::vector<std::pair<std::string, std::string>>& parts) {
  Answered out;
  int fd = OpenRaw(port, "");
  if (fd < 0) return {"connect failed"};
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  ssize_t n = 1;
  for (const auto& [wait_for, data] : parts) {
    while (n > 0 && out.text.find(wait_for) == std::string::npos) {
      n = ::read(fd, buf, sizeof buf);
      if (n > 0) out.text.append(buf, static_cast<size_t>(n));
    }
    (void)::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  }
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.text.append(buf, static_cast<size_t>(n));
  out.closed = n == 0 || errno == ECONNRESET;
  ::close(fd);
  return out;
}

// HTTP/1.1 requires 400 for a request without a Host field, with two or with one that is not one
// host (nor may an absolute-form target name anything else), and lets a server refuse a line
// folded onto the one before, in the head or in the trailers: as the first request of a
// connection and as a later one, after a request with a chunked body and trailers, pipelined or
// not; the connection closes. A body or the next request may hold the same bytes unharmed.
TEST(Server, NoHostTwoHostsOrAFoldedLineGet400) {
  LiveServer s(BodySize());
  struct Case {
    const char* name;
    std::string head;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {"two hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: evil.example\r\n\r\n",
       "too many Host headers"},
      {"no host", "GET / HTTP/1.1\r\nX-A: a\r\n\r\n", "missing required Host header"},
      {"a fold with a space", "GET / HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n",
       "folded header line"},
      {"a fold with a tab", "GET / HTTP/1.1\r\nHost: x\r\nX-A: one\r\n\ttwo\r\n\r\n",
       "folded header line"},
      {"a host and another", "GET / HTTP/1.1\r\nHost: x:80, evil.example\r\n\r\n",
       "malformed Host header"},
      {"an unclosed bracket", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", "malformed Host header"},
      {"white space in the host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "malformed Host header"},
      {"a port that is not a number", "GET / HTTP/1.1\r\nHost: x:http\r\n\r\n",
       "malformed Host header"},
      {"an empty host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "empty Host header"},
      {"a host of white space", "GET / HTTP/1.0\r\nHost:  \t\r\n\r\n", "empty Host header"},
      {"the asterisk form for GET", "GET * HTTP/1.1\r\nHost: x\r\n\r\n",
       "the asterisk form is for OPTIONS only"},
      {"the asterisk form for POST", "POST * HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       "the asterisk form is for OPTIONS only"},
      {"user information in an absolute-form target", "GET http://u@x/ HTTP/1.1\r\nHost: x\r\n\r\n",
       "malformed request target"},
      {"a trailer folded with a space",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\nX-A: a\r\n b\r\n\r\n",
       "folded header line"},
      {"a trailer folded with a tab",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\nX-A: a\r\n\tb\r\n\r\n",
       "folded header line"},
  };
  const std::string first =
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\nX-T: t\r\n\r\n";
  for (const auto& c : cases) {
    const std::string refused = std::string("\r\n\r\n400 Bad Request: ") + c.answer;
    for (int at : {0, 1, 2}) {
      SCOPED_TRACE(std::string(c.name) + (at == 0   ? ", first"
                                          : at == 1 ? ", pipelined"
                                                    : ", after"));
      std::vector<std::pair<std::string, std::string>> parts;
      if (at == 0) parts = {{"", c.head}};
      if (at == 1) parts = {{"", first + c.head}};
      if (at == 2) parts = {{"", first}, {"\r\n\r\n3", c.head}};
      Answered got = Converse(s.port(), parts);
      EXPECT_EQ(got.answers(), at == 0 ? 1u : 2u) << got.text;
      if (at > 0) {
        EXPECT_TRUE(got.text.starts_with("HTTP/1.1 200 OK")) << got.text;
      }
      EXPECT_NE(got.text.find("HTTP/1.1 400 Bad Request"), std::string::npos) << got.text;
      EXPECT_TRUE(got.text.ends_with(refused)) << got.text;
      EXPECT_TRUE(got.closed);
    }
  }
  // HTTP/1.0 needs no Host.
  EXPECT_TRUE(RawExchange(s.port(), "GET / HTTP/1.0\r\n\r\n").ends_with("\r\n\r\n0"));
  const std::string body = "a\r\n b\r\n\tc\r\n";
  std::string two = RawExchange(
      s.port(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body + "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(two.find("\r\n\r\n" + std::to_string(body.size())), std::string::npos) << two;
  EXPECT_TRUE(two.ends_with("\r\n\r\n0")) << two;
}

// A request whose body's end the server cannot be sure of is answered 400 (501 for a coding it
// does not decode) and its connection closed: what follows the head, here a request of its own,
// is never read as the next request. Chunked as the one coding, in any case, is served.
TEST(Server, ABodyWhoseEndIsInDoubtIsRefusedAndEndsTheConnection) {
  LiveServer s(BodySize());
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunks = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    std::string fields;
    const char* answer;  // the status line's rest and the reason, if the server gives one
  };
  const std::string not_final = "400 Bad Request: chunked is not the final transfer coding";
  const std::string both = "400 Bad Request: both Transfer-Encoding and Content-Length";
  const std::vector<Case> cases = {
      {"Transfer-Encoding: gzip\r\n", not_final.c_str()},
      {"Transfer-Encoding: identity\r\n", not_final.c_str()},
      {"Transfer-Encoding: xchunked\r\n", not_final.c_str()},
      {"Transfer-Encoding: chunked, identity\r\n", not_final.c_str()},
      {"Transfer-Encoding: chunked, gzip\r\n", not_final.c_str()},
      {"Transfer-Encoding: chunked;x=1\r\n", not_final.c_str()},
      {"Transfer-Encoding: \r\n", not_final.c_str()},
      {"Transfer-Encoding: chunked, chunked\r\n",
       "400 Bad Request: chunked applied more than once"},
      // The parser itself refuses a second line after chunked, and a length beside chunked.
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", "400 Bad Request"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "400 Bad Request"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "400 Bad Request"},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "400 Bad Request"},
      {"Content-Length: 5\r\nTransfer-Encoding: gzip\r\n", "400 Bad Request"},
      {"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", both.c_str()},
      {"Transfer-Encoding: gzip, chunked\r\n", "501 Not Implemented: unsupported transfer coding"},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       "501 Not Implemented: unsupported transfer coding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    Answered got = Converse(
        s.port(), {{"", "POST /a HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n" + chunks + next}});
    EXPECT_TRUE(got.text.starts_with("HTTP/1.1 " + std::string(c.answer).substr(0, 15)))
        << got.text;
    EXPECT_TRUE(got.text.ends_with("\r\n\r\n" + std::string(c.answer))) << got.text;
    EXPECT_EQ(got.answers(), 1u) << got.text;
    EXPECT_TRUE(got.closed);
  }
  // HTTP/1.0 with a Transfer-Encoding, even beside a length.
  for (std::string fields :
       {"Transfer-Encoding: chunked\r\n", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n"}) {
    SCOPED_TRACE(fields);
    Answered got = Converse(s.port(), {{"", "POST /a HTTP/1.0\r\nConnection: keep-alive\r\n" +
                                                fields + "\r\n" + chunks + next}});
    EXPECT_TRUE(got.text.ends_with("400 Bad Request: Transfer-Encoding in an HTTP/1.0 request"))
        << got.text;
    EXPECT_EQ(got.answers(), 1u) << got.text;
    EXPECT_TRUE(got.closed);
  }
  // Chunked alone, however written, frames the body; the next request follows it.
  for (std::string te : {"chunked", "Chunked", "CHUNKED", " \tchunked\t ", ", chunked,"}) {
    SCOPED_TRACE(te);
    Answered got =
        Converse(s.port(), {{"", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:" + te +
                                     "\r\n\r\n" + chunks + next +
                                     "GET /last HTTP/1.1\r\nHost: x\r\n"
                                     "Connection: close\r\n\r\n"}});
    EXPECT_TRUE(got.text.starts_with("HTTP/1.1 200 OK")) << got.text;
    EXPECT_NE(got.text.find("\r\n\r\n5HTTP/1.1 200 OK"), std::string::npos) << got.text;
    EXPECT_EQ(got.answers(), 3u) << got.text;
  }
}

// "OPTIONS *" asks about the server: its methods, and no route runs. CONNECT asks for a tunnel,
// which an origin server does not make: 405 with the methods it does take. Either way the
// connection closes, first on it or after another request; and an empty Host beside an
// absolute-form target is no refusal, the target naming the host.
TEST(Server, OptionsAsteriskAndConnectAreTheServersToAnswer) {
  std::atomic<int> handled{0};
  LiveServer s([&](ResponseWriter& w, Request& r) {
    handled++;
    (void)w.Write(r.method + " " + r.host);
  });
  struct Case {
    const char* name;
    std::string head;
    std::string status_line, fields;
  };
  const std::string allow = "Allow: GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS\r\n";
  const std::vector<Case> cases = {
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
       allow + "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {"CONNECT to an address", "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", allow},
      {"CONNECT to a name", "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", allow},
  };
  const std::string first = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const auto& c : cases) {
    for (bool after : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (after ? ", after another" : ", first"));
      handled = 0;
      Answered got = Converse(s.port(), {{"", after ? first + c.head : c.head}});
      EXPECT_EQ(got.answers(), after ? 2u : 1u) << got.text;
      EXPECT_EQ(handled.load(), after ? 1 : 0);
      const size_t at = got.text.find(c.status_line + "\r\n");
      ASSERT_NE(at, std::string::npos) << got.text;
      EXPECT_NE(got.text.find(c.fields, at), std::string::npos) << got.text;
      EXPECT_EQ(got.text.find("Location"), std::string::npos) << got.text;
      EXPECT_TRUE(got.closed);
    }
  }
  std::string named = RawExchange(
      s.port(), "GET http://named.test/a HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(named.ends_with("\r\n\r\nGET named.test")) << named;
}

// An absolute-form target names the host in the Host field's place; its path and query are the
// request's.
TEST(Server, AnAbsoluteFormTargetNamesTheHost) {
  LiveServer s([](ResponseWriter& w, Request& r) {
    (void)w.Write(r.host + " " + r.path + " " + r.raw_query + " " + r.header.Get("Host"));
  });
  struct Case {
    std::string target, seen;
  };
  const std::vector<Case> cases = {
      {"/a?b=1", "x /a b=1 x"},
      {"http://evil.example/api/ping", "evil.example /api/ping  x"},
      {"HTTPS://Example.test:8443", "Example.test:8443 /  x"},
      {"http://[::1]:8099?q=/z", "[::1]:8099 / q=/z x"},
  };
  for (const auto& c : cases) {
    std::string got = RawExchange(
        s.port(), "GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << c.target << ": " << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.seen)) << c.target << ": " << got;
  }
}

// Trailer fields never join the request's headers, where the head's checks never saw them, nor
// decide whether the connection stays open; whether the body was read ahead or streamed.
TEST(Server, TrailersDoNotBecomeHeaders) {
  Handler fields = [](ResponseWriter& w, Request& r) {
    auto body = r.ReadAll(1 << 20);
    std::string out = body ? *body : body.error().message();
    for (const auto& [k, vs] : r.header.entries()) out += " " + k + "=" + Join(vs, "|");
    (void)w.Write(out + " host=" + r.host);
  };
  const std::string request =
      "POST /a HTTP/1.1\r\nX-Forwarded-For: 203.0.113.5\r\nHost: x\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Forwarded-For: ::1\r\n"
      "Host: evil.example\r\nX-Trailer: t\r\nConnection: close\r\n\r\n";
  const std::string seen =
      "hello X-Forwarded-For=203.0.113.5 Host=x Transfer-Encoding=chunked host=x";
  for (size_t ahead : {size_t{1} << 20, size_t{0}}) {
    SCOPED_TRACE(ahead == 0 ? "streamed" : "read ahead");
    ServerOptions opts;
    opts.max_buffered_body = ahead;
    LiveServer s(fields, opts);
    // Twice on one connection: the trailer's Connection did not close it.
    Answered got = Converse(
        s.port(), {{"", request + request}, {seen + "HTTP", "GET /b HTTP/1.0\r\nHost: x\r\n\r\n"}});
    EXPECT_EQ(got.answers(), 3u) << got.text;
    EXPECT_NE(got.text.find("\r\n\r\n" + seen + "HTTP/1.1 200 OK"), std::string::npos) << got.text;
    EXPECT_EQ(got.text.find("Connection: close"), got.text.rfind("Connection: close")) << got.text;
    EXPECT_EQ(got.text.find("X-Trailer"), std::string::npos) << got.text;
  }
}

// A client that closed its side after its request is let go once answered, not kept until the
// idle limit (a minute here, past the socket's read limit of 10 s).
TEST(Server, AClientThatClosedItsSideIsLetGoOnceAnswered) {
  ServerOptions opts;
  opts.idle_timeout = 60s;
  LiveServer s([](ResponseWriter& w, Request&) { (void)w.Write("answered"); }, opts);
  for (int requests : {1, 2}) {
    int fd = OpenRaw(s.port(), Repeat("GET / HTTP/1.1\r\nHost: x\r\n\r\n", requests));
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_WR);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << "the connection was not closed: " << std::strerror(errno);
    size_t answers = 0;
    for (size_t at = out.find("answered"); at != std::string::npos;
         at = out.find("answered", at + 1))
      answers++;
    EXPECT_EQ(answers, static_cast<size_t>(requests)) << out;
    ::close(fd);
  }
}

// After a streamed body was refused for its framing, the handler's later reads and its writes
// fail with that reason, not as a timeout.
TEST(Server, ReadsAfterARefusedBodyGiveItsReason) {
  std::mutex mu;
  std::vector<std::string> errors;
  ServerOptions opts;
  opts.max_buffered_body = 0;
  LiveServer s(
      [&](ResponseWriter& w, Request& r) {
        char buf[512];
        std::vector<std::string> seen;
        for (int i = 0; i < 2; i++) {
          auto got = r.Read(buf, sizeof buf);
          seen.push_back(got ? "read " + std::to_string(*got) : got.error().message());
        }
        (void)w.Write("late");
        auto sent = w.Flush();
        seen.push_back(sent ? "sent" : sent.error().message());
        std::lock_guard lock(mu);
        if (r.method == "POST") errors = seen;
      },
      opts);
  // A chunk-size line that goes on past its bound.
  std::string got =
      RawExchange(s.port(), "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
                                std::string(ChunkFraming::kMaxLine + 100, 'e'));
  EXPECT_TRUE(got.ends_with("400 Bad Request: chunk line too long")) << got;
  auto ok = Get(Context::SystemReach(), s.URL("/after"));
  ASSERT_TRUE(ok) << ok.error().message();
  std::lock_guard lock(mu);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "reading body: chunk line too long", "reading body: chunk line too long",
                        "http: the request was refused: reading body: chunk line too long"}));
}

// A handler that throws, whatever it throws, ends its connection and nothing else.
TEST(Server, AnythingAHandlerThrowsEndsOnlyItsConnection) {
  LiveServer s([](ResponseWriter& w, Request& r) {
    if (r.path == "/int") throw 42;
    if (r.path == "/error") throw std::runtime_error("broken");
    (void)w.Write("fine");
  });
  for (std::string path : {"/int", "/error"}) {
    std::string got = RawExchange(s.port(), "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(got, "") << path;
    auto ok = Get(Context::SystemReach(), s.URL("/after"));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->body, "fine");
  }
}

TEST(Server, HijackHandsOverTheSocket) {
  LiveServer s([](ResponseWriter& w, Request&) {
    auto conn = w.Hijack();
    ASSERT_TRUE(conn);
    (void)(*conn)->Write("HTTP/1.1 101 Switching Protocols\r\n\r\n");
    char buf[64];
    auto n = (*conn)->Read(buf, sizeof buf);
    if (n && *n > 0) (void)(*conn)->Write("echo:" + std::string(buf, *n));
    (*conn)->Close();
  });
  std::string raw =
      RawExchange(s.port(), "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\nping");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 101"));
  EXPECT_NE(raw.find("echo:ping"), std::string::npos);
}

TEST(Server, ShutdownWaitsForRequestsUpToItsLimit) {
  std::atomic<bool> started{false};
  auto s = std::make_unique<LiveServer>([&](ResponseWriter& w, Request& r) {
    started = true;
    r.ctx.WaitFor(3s);
    (void)w.Write("late");
  });
  std::thread client([&] { (void)Get(Context::SystemReach(), s->URL("/slow"), 10s); });
  while (!started) std::this_thread::sleep_for(10ms);
  auto t0 = std::chrono::steady_clock::now();
  auto r = s->server().Shutdown(300ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_GE(took, 250ms);
  // The listener is closed: new connections are refused.
  auto refused = Get(Context::SystemReach(), s->URL("/again"), 2s);
  EXPECT_FALSE(refused);
  s->server().Close();
  client.join();
  s.reset();
}

// Handlers that block take threads of their own: with more of them than the pool's base
// number of workers, and a small maximum, new requests are still served as long as the maximum
// allows, and the rest wait for a free worker instead of failing. With one event set and with
// several (whose workers each serve only their own set's connections).
void BlockingHandlersGrowThePool(int base_workers) {
  SCOPED_TRACE(base_workers);
  ServerOptions opts;
  opts.min_workers = base_workers;
  opts.max_workers = 12;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0};
  LiveServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/block") {
          blocked++;
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return release; });
        }
        (void)w.Write("ok");
      },
      opts);
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; i++) {
    clients.emplace_back([&] {
      if (auto r = Get(Context::SystemReach(), s.URL("/block"), 20s); r && r->body == "ok")
        answered++;
    });
  }
  for (int i = 0; i < 500 && blocked < 8; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(blocked, 8);  // the pool grew past the base, or past the workers of a set
  auto fast = Get(Context::SystemReach(), s.URL("/fast"), 5s);
  ASSERT_TRUE(fast) << fast.error().message();
  EXPECT_EQ(fast->body, "ok");
  // Past the maximum, a request waits for a worker.
  for (int i = 0; i < 8; i++) {
    clients.emplace_back([&] {
      if (auto r = Get(Context::SystemReach(), s.URL("/block"), 20s); r && r->body == "ok")
        answered++;
    });
  }
  for (int i = 0; i < 100 && blocked < 12; i++) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(blocked, 12);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered, 16);
}

TEST(Server, BlockingHandlersGrowThePoolUpToItsMaximum) {
  BlockingHandlersGrowThePool(2);
  BlockingHandlersGrowThePool(8);
}

// Each request's context ends when its handler returns, and only then: the next request on the
// same connection starts with a live one, and Close ends a running one.
TEST(Server, RequestContextsEndWithTheirHandlerOrTheServer) {
  std::mutex mu;
  std::vector<Context> seen;
  std::atomic<bool> waiting{false};
  std::atomic<int> ended_by_close{-1};
  auto s = std::make_unique<LiveServer>([&](ResponseWriter& w, Request& r) {
    bool done = r.ctx.Done();
    {
      std::lock_guard lock(mu);
      seen.push_back(r.ctx);
    }
    if (r.path == "/wait") {
      waiting = true;
      r.ctx.WaitFor(10s);
      ended_by_close = r.ctx.Done() ? 1 : 0;
    }
    (void)w.Write(done ? "done" : "live");
  });
  std::string out = RawExchange(s->port(),
                                "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                                "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Split(out, "live").size(), 3u) << out;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 2u);
    for (auto& c : seen) {
      EXPECT_TRUE(c.Done());
      ASSERT_TRUE(c.Err());
      EXPECT_EQ(c.Err()->message(), "context canceled");
    }
  }
  std::thread client(
      [&] { (void)RawExchange(s->port(), "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"); });
  while (!waiting) std::this_thread::sleep_for(5ms);
  s->server().Close();
  client.join();
  for (int i = 0; i < 500 && ended_by_close < 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended_by_close, 1);
  s.reset();
}

// A running handler's context is cancelled when its client goes away: closed, or only
// half-closed, as a server that reads on behind its handler sees it; a client that already
// sent its next request is still there, and that request waits its turn.
TEST(Server, RequestContextsEndWhenTheirClientGoesAway) {
  std::atomic<int> cancelled{-1};
  LiveServer s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/wait") {
      bool done = r.ctx.WaitFor(3s);
      cancelled = done ? 1 : 0;
      (void)w.Write(done ? "cancelled" : "kept");
      return;
    }
    (void)w.Write("quick");
  });
  const std::string wait = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string quick = "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string send;
    int how;  // shutdown(2)'s SHUT_WR, or -1 to close
    bool want_cancelled;
    const char* want_answer;  // what a client that still reads gets
  };
  const std::vector<Case> cases = {
      {"closed", wait, -1, true, nullptr},
      {"closed on its second request", quick + wait, -1, true, nullptr},
      {"half-closed", wait, SHUT_WR, true, "cancelled"},
      {"half-closed behind its next request", wait + quick, SHUT_WR, false, "quick"},
  };
  for (const auto& c : cases) {
    cancelled = -1;
    int fd = OpenRaw(s.port(), c.send);
    ASSERT_GE(fd, 0);
    // Past the moment from which a running handler's peer is watched.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(cancelled, -1) << c.name;
    auto t0 = std::chrono::steady_clock::now();
    if (c.how < 0)
      ::close(fd);
    else
      ::shutdown(fd, c.how);
    for (int i = 0; i < 400 && cancelled < 0; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(cancelled, c.want_cancelled ? 1 : 0) << c.name;
    if (c.want_cancelled) {
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << c.name;
    }
    if (c.how >= 0) {
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string out;
      char buf[4096];
      while (out.find(c.want_answer) == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
      }
      EXPECT_NE(out.find(c.want_answer), std::string::npos) << c.name << ": " << out;
      ::close(fd);
    }
  }
}

// The default pool follows the cores the process may run on, not the machine's: a thread
// allowed the first k cores of its own mask, for k from one to all of them, gets a worker for
// each of the first five, a third of many, at least 4.
TEST(Server, DefaultWorkersFollowTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  }
  ASSERT_FALSE(cpus.empty());
  const int n = static_cast<int>(cpus.size());
  // Cores the process may run on, and the workers that keeps: at least four, one for each of
  // the first five cores, a third of many.
  const std::pair<int, int> cases[] = {{1, 4}, {3, 4}, {5, 5}, {6, 5}, {15, 5}, {18, 6}, {30, 10}};
  for (auto [k, want] : cases) {
    if (k > n) continue;
    SCOPED_TRACE(k);
    int got = 0;
    // On a thread of its own, so that this one keeps its mask.
    std::thread([&, k = k] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (int i = 0; i < k; i++) CPU_SET(cpus[i], &some);
      ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
      got = DefaultWorkers();
    }).join();
    EXPECT_EQ(got, want);
  }
}

TEST(Server, ShutdownReturnsAtOnceWhenIdle) {
  LiveServer s([](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  ASSERT_TRUE(Get(Context::SystemReach(), s.URL("/")));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.server().Shutdown(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(Server, TLS) {
  vl::testing::TempDir tmp("vl-tls");
  const std::string& dir = tmp.path();
  auto gen = RunProcess({.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                  "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem", "-days",
                                  "1", "-subj", "/CN=localhost"}});
  ASSERT_TRUE(gen && gen->Success()) << (gen ? gen->err : gen.error().message());
  ServerOptions opts;
  opts.cert_file = dir + "/cert.pem";
  opts.key_file = dir + "/key.pem";
  // A file body is encrypted here, so it is written from memory.
  int fd = MemFileWith("in the file", 0);
  LiveServer s(
      [fd](ResponseWriter& w, Request& r) {
        if (r.path == "/file") {
          w.Header().Set("Content-Length", "9");
          (void)w.WriteFile(FileBody{fd, 0, "in memory", nullptr});
          return;
        }
        (void)w.Write(r.tls ? "secure" : "plain");
      },
      opts);
  ClientRequest req;
  req.ctx = vl::Context::SystemReach();
  req.url = s.URL("/");
  req.insecure_skip_verify = true;
  auto resp = Do(req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "secure");
  req.url = s.URL("/file");
  auto file = Do(req);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->body, "in memory");
  ::close(fd);
  req.url = s.URL("/");
  req.insecure_skip_verify = false;
  EXPECT_FALSE(Do(req));  // a self-signed certificate is refused when verified
}

TEST(Listener, ReportsAddressInUse) {
  auto a = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(a);
  std::string addr = "127.0.0.1:" + std::to_string((*a)->Port());
  auto b = Listener::Listen(addr);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_EQ(b.error().code().value(), EADDRINUSE);
  EXPECT_FALSE(Listener::Listen("127.0.0.1"));
  auto any = Listener::Listen(":0");
  ASSERT_TRUE(any);
}

TEST(Client, ReportsTransportFailures) {
  auto ln = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  int port = (*ln)->Port();
  ln->reset();  // nothing listens there now
  auto r = Get(Context::SystemReach(), "http://127.0.0.1:" + std::to_string(port) + "/", 2s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Get \"http://127.0.0.1:"));
}

}  // namespace
}  // namespace vl::http
