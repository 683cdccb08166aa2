// Test support: a loopback fake of GitHub's REST API. Each answer is set by method and request
// target (path with its query, as sent); unset targets answer GitHub's 404 body. Every request
// is recorded with its method, target, headers and body. Answers can be delayed, and any
// answer (a redirect, an error with GitHub's body) can be given as status, headers and body.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"

namespace vl::gitprovider::testing {

struct Seen {
  std::string method;
  std::string target;
  http::HeaderMap header;
  std::string body;
};

struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
};

class FakeGitHub {
 public:
  FakeGitHub() : server_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {
    auto ln = http::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().message();
    ln_ = std::move(*ln);
    thread_ = std::thread([this] { (void)server_.Serve(*ln_); });
  }
  ~FakeGitHub() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    (void)server_.Shutdown(std::chrono::seconds(2));
    server_.Close();
    thread_.join();
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(ln_->Port()); }
  // The API base a repository names for this server.
  std::string Base() const { return "http://" + Addr() + "/api/v3"; }

  // Answers `method target` (the target under the API base) with JSON.
  void On(const std::string& method, const std::string& target, int status, std::string body,
          std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    a.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
    a.delay = delay;
    Set(method, "/api/v3" + target, std::move(a));
  }
  // Answers a full target (outside the API base too) with an answer as given.
  void Set(const std::string& method, const std::string& full_target, Answer a) {
    std::lock_guard lock(mu_);
    answers_[method + " " + full_target] = std::move(a);
  }

  // Answers every `method` request whose target (under the API base) starts with `prefix`,
  // when no exact answer is set.
  void Handle(const std::string& method, const std::string& prefix,
              std::function<Answer(const Seen&)> fn) {
    std::lock_guard lock(mu_);
    handlers_.push_back({method, "/api/v3" + prefix, std::move(fn)});
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The targets asked for, under the API base, as "METHOD target".
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& s : seen()) {
      std::string t = s.target;
      if (t.starts_with("/api/v3")) t = t.substr(7);
      out.push_back(s.method + " " + t);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    Seen s{r.method, r.target, r.header, ""};
    if (auto b = r.ReadAll(64 << 20)) s.body = *b;
    Answer a;
    a.status = 404;
    a.body = R"({"message":"Not Found","documentation_url":"https://docs.github.com/rest"})";
    a.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      if (auto it = answers_.find(r.method + " " + r.target); it != answers_.end()) {
        a = it->second;
      } else {
        for (const auto& h : handlers_) {
          if (h.method == r.method && r.target.starts_with(h.prefix)) {
            a = h.fn(s);
            break;
          }
        }
      }
    }
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    for (const auto& [k, v] : a.headers) w.Header().Set(k, v);
    w.WriteHeader(a.status);
    if (!a.body.empty()) (void)w.Write(a.body);
  }

  mutable std::mutex mu_;
  bool closing_ = false;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;
  struct Handler {
    std::string method, prefix;
    std::function<Answer(const Seen&)> fn;
  };
  std::vector<Handler> handlers_;
  http::Server server_;
  std::unique_ptr<http::Listener> ln_;
  std::thread thread_;
};

}  // namespace vl::gitprovider::testing
