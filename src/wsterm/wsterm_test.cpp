/*
 * Drives the socket code over real loopback connections: WsServer runs an HTTP server on its own
 * thread and hands each upgraded Conn to a handler, while the test's thread sends and checks raw
 * frames through RawClient. Several tests use Echo as the handler; it sends messages back and
 * reports through a promise how reading ended. Where the two reading styles must agree, a test
 * runs the same steps with ReadMessage and then with ReadAsync. The last test replaces RawClient
 * with Node's WebSocket.
 */
#include "wsterm/wsterm.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/files.h"
#include "base/http/server.h"
#include "base/process.h"
#include "base/strings.h"
#include "wsterm/test_client.h"

namespace vl::wsterm {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;

// A server on a free loopback port whose handler upgrades and hands the socket to `body`.
class WsServer {
 public:
  // The body runs on the server's threads, at the same time for several open sockets, so one that
  // serves more than one socket must keep their state apart.
  explicit WsServer(std::function<void(Conn&)> body)
      : body_(std::move(body)), server_([this](http::ResponseWriter& w, http::Request& r) {
          auto c = Upgrade(w, r);
          // The first upgrade's outcome is kept (a test may open several sockets).
          std::string outcome = c ? "" : c.error().message();
          // A second set_value would throw std::future_error, and one server may see many
          // upgrades: the ReadAsync test opens 16.
          std::call_once(upgraded_, [&] { upgrade_error_.set_value(outcome); });
          if (!c) return;
          // `c` owns the Conn and destroys it when this handler returns, so the body must stay
          // until its threads and callbacks have finished with the socket.
          body_(**c);
        }) {
    // Port 0 lets the kernel pick a free port. The number is read back before the serving thread
    // starts, so a test can connect as soon as the constructor returns.
    auto ln = http::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln);
    ln_ = std::move(*ln);
    port_ = ln_->Port();
    thread_ = std::thread([this] { (void)server_.Serve(*ln_); });
  }
  // The server is stopped before the join because thread_ ends only when Serve returns. Serve uses
  // server_ and ln_, so both must outlive the thread, and destroying a std::thread that is still
  // joinable would end the process.
  ~WsServer() {
    (void)server_.Shutdown(2s);
    server_.Close();
    thread_.join();
  }
  int port() const { return port_; }
  std::string UpgradeError() { return upgrade_error_.get_future().get(); }

 private:
  std::function<void(Conn&)> body_;
  std::promise<std::string> upgrade_error_;
  std::once_flag upgraded_;
  http::Server server_;
  std::unique_ptr<http::Listener> ln_;
  int port_ = 0;
  std::thread thread_;
};

// Echoes every message as text until reading fails, then reports the failure. Reads with
// ReadMessage, or with ReadAsync when `async`.
struct Echo {
  explicit Echo(bool async = false) : async(async) {}
  bool async;
  // Can be set only once, so one Echo serves one socket. A promise cannot be copied either, which
  // is why tests pass std::ref(echo): the server completes the same promise whose future the test
  // holds.
  std::promise<std::string> end;
  void operator()(Conn& c) {
    if (async) {
      // The callbacks refer to `c`, `end` and this local, so the call blocks here until the stream
      // has ended.
      std::promise<void> done;
      c.ReadAsync([&c](std::string m) { (void)c.WriteText(m); },
                  [&](const Error& e) {
                    end.set_value(e.Is(ErrEOF()) ? "EOF" : e.message());
                    done.set_value();
                  });
      done.get_future().wait();
      // The wait can return while on_end is still inside set_value. StopReading waits for that
      // callback, so `done` is not destroyed under it.
      c.StopReading();
      return;
    }
    // Replies are text whatever came in: a binary 0x82 frame returns as 0x81. A failed write is
    // ignored; only a failed read ends the loop.
    while (true) {
      auto m = c.ReadMessage();
      if (!m) {
        end.set_value(m.error().Is(ErrEOF()) ? "EOF" : m.error().message());
        return;
      }
      (void)c.WriteText(*m);
    }
  }
};

// Mixes the case of the Upgrade value and puts "Upgrade" second in the Connection list, since both
// must be accepted. The whole response head is compared, so an added extension or subprotocol
// header would fail too.
TEST(Upgrade, AnswersTheHandshakeExactly) {
  Echo echo;
  auto end = echo.end.get_future();
  WsServer s(std::ref(echo));
  RawClient c(s.port());
  ASSERT_TRUE(c.connected());
  // The first frame rides in the same packet as the request.
  std::string head = c.Handshake(RawClient::Request("WebSocket", "keep-alive, Upgrade"),
                                 RawClient::Frame(0x81, "early"));
  EXPECT_EQ(head,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  // The early frame may already have been read along with the request, so this reply shows that
  // such bytes are passed on to the Conn instead of being lost.
  auto f = c.ReadFrame();
  ASSERT_TRUE(f);
  // 0x81 is the final-fragment bit 0x80 plus opcode 1, text. A server must send its frames
  // unmasked.
  EXPECT_EQ(f->b0, 0x81);
  EXPECT_FALSE(f->masked);
  EXPECT_EQ(f->payload, "early");
  c.Send(RawClient::Frame(0x88, ""));
  EXPECT_EQ(end.get(), "EOF");
}

// Each row breaks one condition and names the error it must give. The last row passes every header
// check and so fails only at taking over the connection.
TEST(Upgrade, RefusalsWriteNothing) {
  struct Case {
    const char* upgrade;
    const char* connection;
    const char* key;
    const char* want;
  } cases[] = {
      {"", "Upgrade", "k", "not a websocket upgrade"},
      {"h2c", "Upgrade", "k", "not a websocket upgrade"},
      {"websocket", "keep-alive", "k", "not a websocket upgrade"},
      {"websocket", "Upgrade", "", "missing Sec-WebSocket-Key"},
      // The test recorder cannot hand over a connection.
      {"websocket", "Upgrade", "k", "response writer does not support hijacking"},
  };
  for (const auto& c : cases) {
    auto req = http::NewRequest("GET", "/ws");
    // An empty string in the table means the header is left out, not sent with an empty value.
    if (*c.upgrade) req->header.Set("Upgrade", c.upgrade);
    req->header.Set("Connection", c.connection);
    if (*c.key) req->header.Set("Sec-WebSocket-Key", c.key);
    http::Recorder rec;
    auto conn = Upgrade(rec, *req);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), c.want);
    // With nothing written, the caller is still free to answer the request with an error of its
    // own.
    EXPECT_FALSE(rec.wrote_header);
    EXPECT_TRUE(rec.body.empty());
  }
}

// A payload of up to 125 bytes has its length in the second byte; code 126 announces a 16-bit
// length and 127 a 64-bit one. The sizes sit on both sides of each border.
TEST(Conn, WritesTheThreeLengthForms) {
  std::promise<void> done;
  WsServer s([&](Conn& c) {
    for (size_t n : {125, 126, 65535, 65536}) (void)c.WriteBinary(std::string(n, 'x'));
    (void)c.WriteText("");
    // Keeps the handler, and with it the Conn, in place until the client has read every frame.
    done.get_future().wait();
  });
  RawClient c(s.port());
  c.Handshake();
  struct Want {
    size_t n;
    uint8_t code;
  } wants[] = {{125, 125}, {126, 126}, {65535, 126}, {65536, 127}};
  for (const auto& w : wants) {
    auto f = c.ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->b0, 0x82);
    EXPECT_EQ(f->len_code, w.code) << w.n;
    EXPECT_EQ(f->payload.size(), w.n);
  }
  auto empty = c.ReadFrame();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->b0, 0x81);
  EXPECT_EQ(empty->payload, "");
  done.set_value();
}

TEST(Conn, ReadsUpToTheFrameLimit) {
  Echo echo;
  auto end = echo.end.get_future();
  // The first message is answered with its size and last byte, which spares echoing 10 MiB; Echo
  // then takes over to report the refusal of the second.
  WsServer s([&](Conn& c) {
    auto m = c.ReadMessage();
    (void)c.WriteText(m ? std::to_string(m->size()) + ":" + std::string(1, (*m)[m->size() - 1])
                        : m.error().message());
    echo(c);
  });
  RawClient c(s.port());
  c.Handshake();
  std::string big(kMaxFrameBytes, 'a');
  // A different last byte shows that the payload was read and unmasked to its very end, not just
  // counted.
  big.back() = 'z';
  c.Send(RawClient::Frame(0x82, big));
  auto f = c.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "10485760:z");
  // One byte more is refused from the announced length alone.
  std::string header = RawClient::Frame(0x82, std::string(kMaxFrameBytes + 1, 'a')).substr(0, 14);
  // The 14 bytes are 2 of header, 8 of length and 4 of mask key. No payload follows, so a reader
  // that waited for it before checking the length would never report the error.
  c.Send(header);
  EXPECT_EQ(end.get(), "frame too large: 10485761");
}

// The length is 2^63 + 5. Held in a signed 64-bit integer it would be negative and slip under the
// limit, so the message must show the full unsigned number.
TEST(Conn, RefusesA64BitLengthWithTheTopBitSet) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "ReadAsync" : "ReadMessage");
    Echo echo(async);
    auto end = echo.end.get_future();
    WsServer s(std::ref(echo));
    RawClient c(s.port());
    c.Handshake();
    std::string f = "\x82\xff";
    // The explicit size is needed because the literal contains zero bytes, at which a plain C
    // string would stop.
    f += std::string("\x80\x00\x00\x00\x00\x00\x00\x05", 8);
    c.Send(f);
    EXPECT_EQ(end.get(), "frame too large: 9223372036854775813");
  }
}

TEST(Conn, AnswersPingsAndDropsFragmentsAndControlFrames) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "ReadAsync" : "ReadMessage");
    Echo echo(async);
    auto end = echo.end.get_future();
    WsServer s(std::ref(echo));
    RawClient c(s.port());
    c.Handshake();
    c.Send(RawClient::Frame(0x89, "abc"));
    auto pong = c.ReadFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->b0, 0x8A);
    EXPECT_EQ(pong->payload, "abc");
    // A message in two fragments yields its first frame; the continuation and a stray pong are
    // dropped. An unmasked frame counts like a masked one.
    c.Send(RawClient::Frame(0x01, "hel") + RawClient::Frame(0x80, "lo") +
           RawClient::Frame(0x8A, "p") + RawClient::Frame(0x82, "plain", false));
    auto first = c.ReadFrame();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, "hel");
    // "lo" and the stray pong were sent before "plain", so getting "plain" as the next reply
    // proves that both were dropped without an answer.
    auto second = c.ReadFrame();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->payload, "plain");
    // A close frame is answered with 0x88 0x00, then the connection closes.
    c.Send(RawClient::Frame(0x88, "\x03\xe8"));
    auto close = c.ReadFrame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->b0, 0x88);
    // The close frame sent above carries status code 1000 (0x03E8); the answer does not repeat it.
    EXPECT_EQ(close->len_code, 0);
    EXPECT_TRUE(c.PeerClosed());
    EXPECT_EQ(end.get(), "EOF");
  }
}

// The second case keeps 8 of the frame's 13 bytes: 2 of header, 4 of mask key and 2 of the 7
// payload bytes. Ending inside a frame must be told apart from ending between two.
TEST(Conn, TheEndOfTheConnection) {
  struct Case {
    std::string sent;
    const char* want;
  } cases[] = {{RawClient::Frame(0x81, "whole"), "EOF"},
               {RawClient::Frame(0x81, "cut off").substr(0, 8), "unexpected EOF"}};
  for (bool async : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(async ? "ReadAsync" : "ReadMessage");
      Echo echo(async);
      auto end = echo.end.get_future();
      WsServer s(std::ref(echo));
      {
        // Leaving this scope ends the connection without a close frame, which is the event under
        // test.
        RawClient client(s.port());
        client.Handshake();
        client.Send(c.sent);
        // The echo of a whole frame is read before closing: a close with unread bytes would
        // reset the connection instead of ending it.
        if (c.want == std::string_view("EOF")) {
          EXPECT_TRUE(client.ReadFrame());
        }
      }
      EXPECT_EQ(end.get(), c.want);
    }
}

TEST(Conn, CloseOnceThenWritesFail) {
  std::promise<std::string> result;
  WsServer s([&](Conn& c) {
    auto first = c.Close();
    auto second = c.Close();
    auto write = c.WriteText("late");
    result.set_value(std::string(first ? "ok" : "fail") + "," + (second ? "ok" : "fail") + "," +
                     (write ? "written" : write.error().message()) +
                     (!write && write.error().Is(ErrClosed()) ? " (closed)" : ""));
  });
  RawClient c(s.port());
  c.Handshake();
  EXPECT_EQ(result.get_future().get(), "ok,ok,use of closed network connection (closed)");
  auto close = c.ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->b0, 0x88);
  EXPECT_TRUE(c.PeerClosed());  // nothing after the one close frame
}

TEST(Conn, ConcurrentWritersNeverInterleave) {
  constexpr int kThreads = 4, kEach = 200;
  WsServer s([&](Conn& c) {
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; t++) {
      // Each writer fills its frames with its own letter, so a frame holding two letters would
      // mean that writes had mixed. Sizes run from 1 byte (i = 0) to 65870 (i = 199), and at least
      // one byte is always there for the check to compare against.
      writers.emplace_back([&c, t] {
        // Sizes cross the length forms so that headers and payloads differ in shape.
        for (int i = 0; i < kEach; i++)
          (void)c.WriteBinary(std::string(1 + (i * 331) % 70000, static_cast<char>('a' + t)));
      });
    }
    for (auto& w : writers) w.join();
  });
  RawClient c(s.port());
  c.Handshake();
  for (int i = 0; i < kThreads * kEach; i++) {
    auto f = c.ReadFrame();
    ASSERT_TRUE(f) << i;
    ASSERT_EQ(f->b0, 0x82);
    ASSERT_FALSE(f->payload.empty());
    ASSERT_EQ(f->payload.find_first_not_of(f->payload[0]), std::string::npos)
        << "frame " << i << " mixed";
  }
}

TEST(Conn, ReaderEndsWhenAnotherThreadCloses) {
  std::promise<std::string> result;
  WsServer s([&](Conn& c) {
    // The client sends nothing, so only Close can end this read. The pause gives the reader time
    // to block in ReadMessage first.
    std::thread reader([&] {
      auto m = c.ReadMessage();
      result.set_value(m ? "message" : "failed");
    });
    std::this_thread::sleep_for(50ms);
    (void)c.Close();
    reader.join();
  });
  RawClient c(s.port());
  c.Handshake();
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "failed");
}

// ReadAsync takes frames as they come, in pieces or many in one packet, and costs no thread
// while the peer is quiet: only the handler's own.
TEST(Conn, ReadAsyncJoinsPiecesAndHoldsNoThreadWhileWaiting) {
  // Takes the count from Linux's /proc. Where the line is missing both readings are -1 and the
  // bound below holds.
  auto threads = [] {
    auto status = ReadFile("/proc/self/status");
    auto at = status ? status->find("Threads:") : std::string::npos;
    return at == std::string::npos ? -1 : std::stoi(status->substr(at + 8));
  };
  constexpr int kSockets = 16;
  std::vector<std::unique_ptr<Echo>> echoes;
  // Handlers start on different threads, so the index is atomic; each socket takes an Echo of its
  // own because the end promise can be set only once.
  std::atomic<int> next{0};
  for (int i = 0; i < kSockets; i++) echoes.push_back(std::make_unique<Echo>(true));
  WsServer s([&](Conn& c) { (*echoes[next++])(c); });
  // The first socket's round trip settles the server's thread pool.
  std::vector<std::unique_ptr<RawClient>> clients;
  clients.push_back(std::make_unique<RawClient>(s.port()));
  clients.back()->Handshake();
  clients.back()->Send(RawClient::Frame(0x81, "warm"));
  ASSERT_TRUE(clients.back()->ReadFrame());
  std::this_thread::sleep_for(100ms);
  // The first socket's handler thread is already in this figure, so only the 15 later sockets may
  // add to it.
  const int before = threads();
  for (int i = 1; i < kSockets; i++) {
    clients.push_back(std::make_unique<RawClient>(s.port()));
    clients.back()->Handshake();
  }
  // Byte by byte, then two frames in one write.
  for (auto& c : clients) {
    for (char b : RawClient::Frame(0x81, "slow")) c->Send(std::string(1, b));
    c->Send(RawClient::Frame(0x81, "a") + RawClient::Frame(0x81, "b"));
  }
  for (auto& c : clients) {
    for (const char* want : {"slow", "a", "b"}) {
      auto f = c->ReadFrame();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->payload, want);
    }
  }
  // Each socket holds its handler's thread (which the server's pool replaces), no reader:
  // a reader thread per socket would add as many again.
  EXPECT_LE(threads(), before + (kSockets - 1) + 4);
  // The clients must go first: an Echo reports its end only once its connection has closed.
  clients.clear();
  for (auto& e : echoes) EXPECT_EQ(e->end.get_future().get(), "EOF");
}

// Interoperability with a real browser-grade client: Node's built-in WebSocket.
TEST(Conn, WorksWithNodesWebSocketClient) {
  // Finding node is not enough, since a given build may lack the client; the probe exits with 3 in
  // that case and the test is skipped.
  if (LookPath("node").empty()) GTEST_SKIP() << "node is not installed";
  auto probe = RunProcess({.argv = {"node", "--experimental-websocket", "-e",
                                    "process.exit(typeof WebSocket === 'function' ? 0 : 3)"}});
  if (!probe || probe->exit_code != 0) GTEST_SKIP() << "this node has no WebSocket client";
  Echo echo;
  auto end = echo.end.get_future();
  WsServer s(std::ref(echo));
  // The 70000-character message needs the 64-bit length form both ways. Bytes 104 and 105 are
  // "hi", and they come back as a string because Echo answers in text; a binary reply would show
  // as '?'. Exit code 2 means a socket error and 4 the script's own 10-second timeout, which fires
  // before the 20 seconds allowed to the process.
  std::string script =
      "const ws = new WebSocket('ws://127.0.0.1:" + std::to_string(s.port()) +
      "/ws');\n"
      "const big = 'y'.repeat(70000);\n"
      "const got = [];\n"
      "ws.onopen = () => { ws.send('hello'); ws.send(big); ws.send(new Uint8Array([104, 105])); "
      "};\n"
      "ws.onmessage = (e) => { got.push(typeof e.data === 'string' ? e.data : '?');\n"
      "  if (got.length === 3) ws.close(1000); };\n"
      "ws.onclose = () => { console.log(got[0] + ' ' + got[1].length + ' ' + got[2]); "
      "process.exit(0); };\n"
      "ws.onerror = (e) => { console.log('error ' + e.message); process.exit(2); };\n"
      "setTimeout(() => { console.log('timeout'); process.exit(4); }, 10000);\n";
  auto run =
      RunProcess({.argv = {"node", "--experimental-websocket", "--no-warnings", "-e", script},
                  .timeout = 20s});
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
  EXPECT_EQ(std::string(TrimSpace(run->out)), "hello 70000 hi");
  EXPECT_EQ(end.get(), "EOF");
}

}  // namespace
}  // namespace vl::wsterm
