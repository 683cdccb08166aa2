// For tests: a small HTTP/1.1 server of the test's own on 127.0.0.1 (a thread per connection),
// for what a stock server cannot be told to do: slow heads and bodies, resets, cookies, echoes,
// redirect chains and scripted bodies. It counts the connections it accepted.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace vl::http::async::testing {

namespace tsasio = boost::asio;
namespace tsbeast = boost::beast;
namespace tshttp = boost::beast::http;

class TestServer {
 public:
  using Req = tshttp::request<tshttp::string_body>;
  using Res = tshttp::response<tshttp::string_body>;
  // Fills the response; may sleep. Returning false closes the connection without an answer.
  using Handler = std::function<bool(const Req&, Res&, tsasio::ip::tcp::socket&)>;

  explicit TestServer(Handler h, const std::string& addr = "127.0.0.1")
      : handler_(std::move(h)), acceptor_(io_, {tsasio::ip::make_address(addr), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~TestServer() {
    stopping_ = true;
    boost::system::error_code ec;
    // A blocking accept wakes on shutdown, not on close.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    acceptor_.close(ec);
    // Connection threads end once their sockets are shut; handlers that sleep watch stopping().
    while (live_.load() > 0) {
      {
        std::lock_guard lock(mu_);
        for (auto* s : open_) s->shutdown(tsasio::ip::tcp::socket::shutdown_both, ec);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  bool stopping() const { return stopping_.load(); }
  // Sleeps d in small steps, ending early when the server stops.
  void nap(std::chrono::milliseconds d) const {
    auto until = std::chrono::steady_clock::now() + d;
    while (!stopping() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int accepted() const { return accepted_.load(); }

 private:
  void acceptLoop() {
    while (!stopping_) {
      tsasio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      accepted_++;
      live_++;
      auto sp = std::make_unique<tsasio::ip::tcp::socket>(std::move(s));
      // Detached: the destructor shuts every open socket and waits for `live_` to reach zero, so
      // no connection thread outlives the server; joining instead would keep each finished
      // thread of a run with thousands of connections until the end.
      std::thread([this, sp = std::move(sp)]() mutable {
        serve(*sp);
        sp.reset();  // before the count drops: the socket needs the io_context
        live_--;
      }).detach();
    }
  }
  void serve(tsasio::ip::tcp::socket& s) {
    {
      std::lock_guard lock(mu_);
      open_.push_back(&s);
    }
    tsbeast::flat_buffer buf;
    while (!stopping_) {
      Req req;
      boost::system::error_code ec;
      tshttp::read(s, buf, req, ec);
      if (ec) break;
      Res res{tshttp::status::ok, 11};
      if (!handler_(req, res, s)) break;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      tshttp::write(s, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    boost::system::error_code ec;
    s.shutdown(tsasio::ip::tcp::socket::shutdown_both, ec);
    std::lock_guard lock(mu_);
    open_.remove(&s);
  }

  Handler handler_;
  tsasio::io_context io_;
  tsasio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> live_{0};
  std::mutex mu_;
  std::list<tsasio::ip::tcp::socket*> open_;
};

}  // namespace vl::http::async::testing
