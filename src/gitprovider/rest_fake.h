// Test support: a loopback fake of a hosting provider's REST API under its API base, with the
// recording and answer setting of the GitHub fake (Seen, Answer): GitLab, Bitbucket Cloud and
// Bitbucket Server each by their own base path and 404 body. It serves with its own small
// HTTP/1.1 loop rather than the product's server, which refuses escaped slashes in a path
// ("%2F") that GitLab's project paths are made of; the target is recorded exactly as sent.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gitprovider/github_fake.h"

namespace vl::gitprovider::testing {

class FakeREST {
 public:
  // `prefix` is the path of the API base on this server ("/api/v4"); `not_found` the body of
  // the provider's 404 answer.
  FakeREST(std::string prefix, std::string not_found)
      : prefix_(std::move(prefix)),
        not_found_(std::move(not_found)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeREST() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_.close(ec);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  FakeREST(const FakeREST&) = delete;
  FakeREST& operator=(const FakeREST&) = delete;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Root() const { return "http://" + Addr(); }
  // The API base a repository names for this server.
  std::string Base() const { return Root() + prefix_; }

  // Answers `method target` (the target under the API base) with JSON.
  void On(const std::string& method, const std::string& target, int status, std::string body) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    a.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
    Set(method, prefix_ + target, std::move(a));
  }
  // Answers a full target (outside the API base too) with an answer as given.
  void Set(const std::string& method, const std::string& full_target, Answer a) {
    std::lock_guard lock(mu_);
    answers_[method + " " + full_target] = std::move(a);
  }
  // A header sent on every answer, as a server naming the signed-in account does.
  void Always(const std::string& name, const std::string& value) {
    std::lock_guard lock(mu_);
    always_.push_back({name, value});
  }
  void NoAlways() {
    std::lock_guard lock(mu_);
    always_.clear();
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The targets asked for as "METHOD target", under the API base without its prefix.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& s : seen()) {
      std::string t = s.target;
      if (t.starts_with(prefix_)) t = t.substr(prefix_.size());
      out.push_back(s.method + " " + t);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  using tcp = boost::asio::ip::tcp;

  void acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock(io_);
      acceptor_.accept(sock, ec);
      std::lock_guard lock(mu_);
      if (ec || closing_) return;
      open_.push_back(sock.native_handle());
      conns_.emplace_back([this, s = std::move(sock)]() mutable { serveConn(std::move(s)); });
    }
  }

  void serveConn(tcp::socket sock) {
    namespace bhttp = boost::beast::http;
    boost::beast::flat_buffer buf;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      boost::system::error_code ec;
      bhttp::read(sock, buf, req, ec);
      if (ec) break;
      Seen s{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
      for (const auto& f : req) s.header.Add(f.name_string(), f.value());
      Answer a;
      a.status = 404;
      a.body = not_found_;
      a.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
      std::vector<std::pair<std::string, std::string>> always;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
        if (auto it = answers_.find(s.method + " " + s.target); it != answers_.end())
          a = it->second;
        always = always_;
      }
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(a.status), 11};
      for (const auto& [k, v] : always) res.set(k, v);
      for (const auto& [k, v] : a.headers) res.set(k, v);
      res.body() = a.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      bhttp::write(sock, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    // Forgotten before it closes, so that the number, once reused, is never shut down here.
    std::lock_guard lock(mu_);
    std::erase(open_, sock.native_handle());
  }

  std::string prefix_;
  std::string not_found_;
  mutable std::mutex mu_;
  bool closing_ = false;
  std::vector<int> open_;
  std::map<std::string, Answer> answers_;
  std::vector<std::pair<std::string, std::string>> always_;
  std::vector<Seen> seen_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// GitLab v4 under "/api/v4", Bitbucket Cloud 2.0 under "/2.0" and a Bitbucket Server under
// "/rest/api/1.0" (its branch-utils and build-status APIs answer beside it, through Set).
inline std::unique_ptr<FakeREST> FakeGitLab() {
  return std::make_unique<FakeREST>("/api/v4", R"({"message":"404 Not Found"})");
}
inline std::unique_ptr<FakeREST> FakeBitbucket() {
  return std::make_unique<FakeREST>("/2.0",
                                    R"({"type":"error","error":{"message":"Resource not found"}})");
}
inline std::unique_ptr<FakeREST> FakeBitbucketServer() {
  return std::make_unique<FakeREST>(
      "/rest/api/1.0",
      R"({"errors":[{"context":null,"message":"Not found.","exceptionName":"com.atlassian.bitbucket.NoSuchObjectException"}]})");
}

}  // namespace vl::gitprovider::testing
