// Helpers shared by the tests of this folder: private folders, the working directory and
// environment variables changed for one test and put back, a server on a loopback port, and
// the process log collected.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/http/server.h"
#include "base/testing/log_capture.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "base/testing/work_dir.h"

namespace vl::api::core::testutil {

// The shared helpers under the names this folder's tests use.
using vl::testing::LogCapture;
using vl::testing::ScopedEnv;
using vl::testing::TempDir;
using vl::testing::WorkDir;

class LiveServer {
 public:
  explicit LiveServer(http::Handler h) : server_(std::move(h)) {
    auto ln = http::Listener::Listen("127.0.0.1:0");
    if (!ln) std::abort();
    ln_ = std::move(*ln);
    port_ = ln_->Port();
    thread_ = std::thread([this] { (void)server_.Serve(*ln_); });
  }
  ~LiveServer() {
    (void)server_.Shutdown(std::chrono::seconds(1));
    server_.Close();
    thread_.join();
  }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  http::Server server_;
  std::unique_ptr<http::Listener> ln_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace vl::api::core::testutil
