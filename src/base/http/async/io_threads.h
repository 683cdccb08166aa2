// A few io_contexts, each run by a thread of its own, for coroutines that are spread over them;
// the threads stop when the object goes away (pending work is abandoned, not run).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace vl::http::async {

class IoThreads {
 public:
  explicit IoThreads(size_t n) {
    if (n == 0) n = 1;
    for (size_t i = 0; i < n; ++i) {
      auto& c = ctx_.emplace_back(std::make_unique<boost::asio::io_context>(1));
      work_.emplace_back(c->get_executor());
    }
    for (auto& c : ctx_) threads_.emplace_back([c = c.get()] { c->run(); });
  }
  ~IoThreads() {
    work_.clear();
    for (auto& c : ctx_) c->stop();
    threads_.clear();
  }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  size_t size() const { return ctx_.size(); }
  boost::asio::io_context& at(size_t i) { return *ctx_[i % ctx_.size()]; }

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> ctx_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::jthread> threads_;
};

}  // namespace vl::http::async
