// The client's own reads and writes on a kept connection, against a peer that answers with
// scripted bytes: answers split anywhere, answers that differ from one request to the next on
// one connection, bodies that run to the close or break off, and a peer that closes a kept
// connection.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http/async/client.h"

namespace vl::http::async {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One scripted answer: the pieces are written with a pause between them, so the client reads
// them one by one; `close` shuts the connection after the last.
struct Answer {
  std::vector<std::string> pieces;
  bool close = false;
};

// Serves connection k with script[k] (the last script for any later one): per answer it reads
// one request (head, and the body its Content-Length announces) and keeps its bytes.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<std::vector<Answer>> scripts)
      : scripts_(std::move(scripts)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~ScriptedPeer() {
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  int accepted() {
    std::lock_guard lock(mu_);
    return static_cast<int>(conns_.size());
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void acceptLoop() {
    for (size_t k = 0;; ++k) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      const auto& script = scripts_[std::min(k, scripts_.size() - 1)];
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, s = std::move(s), &script]() mutable { serve(s, script); });
    }
  }
  void serve(tcp::socket& s, const std::vector<Answer>& script) {
    std::string in;
    boost::system::error_code ec;
    // Reads until `in` holds `n` bytes, or (n = 0) a whole head.
    auto fill = [&](size_t n) {
      while (n == 0 ? in.find("\r\n\r\n") == std::string::npos : in.size() < n) {
        char b[4096];
        size_t got = s.read_some(asio::buffer(b), ec);
        if (ec) return false;
        in.append(b, got);
      }
      return true;
    };
    for (const auto& a : script) {
      if (!fill(0)) return;
      size_t end = in.find("\r\n\r\n");
      size_t want = end + 4;
      auto cl = in.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) want += std::stoul(in.substr(cl + 16));
      if (!fill(want)) return;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(in.substr(0, want));
      }
      in.erase(0, want);
      for (size_t i = 0; i < a.pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(5ms);
        asio::write(s, asio::buffer(a.pieces[i]), ec);
        if (ec) return;
      }
      if (a.close) break;
    }
    s.shutdown(tcp::socket::shutdown_both, ec);
  }

  std::vector<std::vector<Answer>> scripts_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::list<std::thread> conns_;
  std::vector<std::string> requests_;
};

// What one call came to: the status and kept body, a header, or the error; and the body error.
std::string outcome(const Result<Response>& r) {
  if (!r) return "error: " + r.error().message();
  std::string out = std::to_string(r->status) + " " + r->body + " (" + std::to_string(r->bytes) +
                    " bytes, X-N " + r->Header("X-N") + ")";
  if (r->bodyErr) out += " body error: " + r->bodyErr->message();
  return out;
}

TEST(AsyncClientWire, ScriptedAnswersOnAKeptConnection) {
  const std::string ok2 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
  struct Case {
    const char* name;
    std::vector<std::vector<Answer>> scripts;
    std::vector<std::string> want;  // one per call, in order
    int conns;
  } cases[] = {
      {"the second answer differs in its headers and body length",
       {{{{"HTTP/1.1 200 OK\r\nX-N: 1\r\nContent-Length: 5\r\n\r\nfirst"}},
         {{"HTTP/1.1 404 Not Found\r\nContent-Length: 11\r\nX-N: 2\r\nX-Extra: y\r\n\r\n"
           "second body"}}}},
       {"200 first (5 bytes, X-N 1)", "404 second body (11 bytes, X-N 2)"},
       1},
      {"an answer split inside its status line, a field and its body",
       {{{{"HTTP/1.", "1 200 OK\r\nX-", "N: 3\r\nContent-Len", "gth: 6\r\n\r\nab", "cd", "ef"}},
         {{ok2}}}},
       {"200 abcdef (6 bytes, X-N 3)", "200 hi (2 bytes, X-N )"},
       1},
      {"a chunked answer split across reads, then a plain one",
       {{{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", "c\r\n", "2\r\nde\r\n",
           "0\r\n\r\n"}},
         {{ok2}}}},
       {"200 abcde (5 bytes, X-N )", "200 hi (2 bytes, X-N )"},
       1},
      {"two answers in one write: the second waits in the buffer for its request",
       {{{{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na" + ok2}}, {{}}}},
       {"200 a (1 bytes, X-N )", "200 hi (2 bytes, X-N )"},
       1},
      {"a body that runs to the close: the next call opens a new connection",
       {{{{"HTTP/1.1 200 OK\r\n\r\nuntil", " the end"}, true}}, {{{ok2}}}},
       {"200 until the end (13 bytes, X-N )", "200 hi (2 bytes, X-N )"},
       2},
      {"the peer closes a kept connection: the next call is sent again on a new one",
       {{{{ok2}, true}}, {{{ok2}}}},
       {"200 hi (2 bytes, X-N )", "200 hi (2 bytes, X-N )"},
       2},
      {"a body that breaks off",
       {{{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd"}, true}}, {{{ok2}}}},
       {"200 abcd (4 bytes, X-N ) body error: unexpected EOF", "200 hi (2 bytes, X-N )"},
       2},
      {"a head that breaks off",
       {{{{"HTTP/1.1 200 OK\r\nContent-Le"}, true}}, {{{ok2}}}},
       {"error: Get \"URL\": malformed HTTP response: partial message", "200 hi (2 bytes, X-N )"},
       2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedPeer peer(tc.scripts);
    asio::io_context ioc;
    std::vector<std::string> got;
    {
      Client c({});
      Lane lane;
      auto calls = [&]() -> asio::awaitable<void> {
        for (size_t i = 0; i < tc.want.size(); ++i) {
          Request r;
          r.url = peer.url("/" + std::to_string(i));
          auto res = co_await c.Do(r, {.deadline = std::chrono::steady_clock::now() + 5s,
                                       .keepBody = 64,
                                       .lane = &lane,
                                       .reachesThisMachine = true});
          std::string o = outcome(res);
          if (auto at = o.find(r.url); at != std::string::npos) o.replace(at, r.url.size(), "URL");
          got.push_back(o);
        }
      };
      asio::co_spawn(ioc, calls(), asio::detached);
      ioc.run();
      ioc.restart();
      // The lane and the client are destroyed on the io_context's thread, before it.
    }
    EXPECT_EQ(got, tc.want);
    EXPECT_EQ(peer.accepted(), tc.conns);
  }
}

// A request's head and body arrive as written, on a kept connection too: the fields in the
// caller's order, Host and Content-Length added, and a shorter second body after a longer one.
TEST(AsyncClientWire, RequestsAsSent) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  ScriptedPeer peer({{{{ok}}, {{ok}}, {{ok}}}});
  asio::io_context ioc;
  std::string host = peer.url("").substr(7);
  {
    Client c({.environmentProxy = false});
    Lane lane;
    auto calls = [&]() -> asio::awaitable<void> {
      Call call{.deadline = std::chrono::steady_clock::now() + 5s,
                .lane = &lane,
                .reachesThisMachine = true};
      Request a{"POST",
                peer.url("/a?q=1"),
                {{"X-One", "1"}, {"Content-Type", "text/plain"}},
                "a longer body"};
      Request b{"PUT", peer.url("/b"), {}, "short"};
      Request g{"GET", peer.url("/c"), {{"Accept", "*/*"}}, ""};
      for (auto* r : {&a, &b, &g}) {
        auto res = co_await c.Do(*r, call);
        EXPECT_TRUE(res && res->status == 200) << r->url;
      }
    };
    asio::co_spawn(ioc, calls(), asio::detached);
    ioc.run();
    ioc.restart();
  }
  EXPECT_EQ(peer.requests(),
            (std::vector<std::string>{
                "POST /a?q=1 HTTP/1.1\r\nX-One: 1\r\nContent-Type: text/plain\r\nHost: " + host +
                    "\r\nContent-Length: 13\r\n\r\na longer body",
                "PUT /b HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 5\r\n\r\nshort",
                "GET /c HTTP/1.1\r\nAccept: */*\r\nHost: " + host + "\r\n\r\n"}));
  EXPECT_EQ(peer.accepted(), 1);
}

}  // namespace
}  // namespace vl::http::async
