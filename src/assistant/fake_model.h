// Test support: a loopback stand-in for the hosted Messages API. Each request takes the next
// scripted answer (a status, a content type and body pieces written one after another, each
// flushed), and the requests are kept for the test to read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/server.h"

namespace vl::assistant::testing {

struct FakeAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::string> pieces;
  // Waited before each piece after the first; a slow stream.
  std::chrono::milliseconds gap{0};
};

struct SeenRequest {
  std::string method, path, body;
  http::HeaderMap header;
};

// One event line of a stream answer.
inline std::string SSE(std::string_view type, std::string_view json) {
  return "event: " + std::string(type) + "\ndata: " + std::string(json) + "\n\n";
}

class FakeModel {
 public:
  FakeModel() : server_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {
    auto ln = http::Listener::Listen("127.0.0.1:0");
    if (!ln) std::abort();
    ln_ = std::move(*ln);
    port_ = ln_->Port();
    thread_ = std::thread([this] { (void)server_.Serve(*ln_); });
  }
  ~FakeModel() {
    (void)server_.Shutdown(std::chrono::seconds(1));
    server_.Close();
    thread_.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void Push(FakeAnswer a) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(a));
  }
  void PushJSON(std::string body, int status = 200) {
    Push(FakeAnswer{status, "application/json", {std::move(body)}, {}});
  }
  void PushStream(std::vector<std::string> events, std::chrono::milliseconds gap = {}) {
    Push(FakeAnswer{200, "text/event-stream", std::move(events), gap});
  }
  std::vector<SeenRequest> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    SeenRequest s{r.method, r.path, "", r.header};
    if (auto body = r.ReadAll(64 << 20)) s.body = *body;
    FakeAnswer a;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      if (answers_.empty()) {
        a = FakeAnswer{500, "text/plain", {"no scripted answer"}, {}};
      } else {
        a = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    w.Header().Set("Content-Type", a.content_type);
    w.WriteHeader(a.status);
    for (size_t i = 0; i < a.pieces.size(); i++) {
      if (i > 0 && a.gap.count() > 0) std::this_thread::sleep_for(a.gap);
      (void)w.Write(a.pieces[i]);
      (void)w.Flush();
    }
  }

  http::Server server_;
  std::unique_ptr<http::Listener> ln_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::deque<FakeAnswer> answers_;
  std::vector<SeenRequest> seen_;
};

}  // namespace vl::assistant::testing
