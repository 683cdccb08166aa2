// The panel as a process for the monitoring and alert tests: single-host mode on a data folder
// of the test's, with event lines on and the monitoring settings left to that folder. It asks
// for port 0 and reads the port it got from its start-up line.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/http/client.h"
#include "base/process.h"
#include "panel_port.h"

namespace vl::testing {

// A panel running until the object goes; `extra_env` adds to its environment.
class MonitorPanel {
 public:
  explicit MonitorPanel(const std::string& data, const std::vector<std::string>& extra_env = {}) {
    using namespace std::chrono_literals;
    ProcessSpec spec;
    spec.argv = {VL_PANEL_BINARY, "-addr", "127.0.0.1:0"};
    spec.env_set = {
        "VL_MODE=offline",   "VL_NO_BROWSER=1",    "VL_DATA_DIR=" + data, "VL_ADDR=",
        "VL_AUTH_DISABLED=", "CONTROL_PLANE_DSN=", "VL_MONITOR_HISTORY=", "VL_AUDIT_LOG=",
        "VL_EVENT_LINES=1"};
    spec.env_set.insert(spec.env_set.end(), extra_env.begin(), extra_env.end());
    spec.merge_stderr = true;
    spec.timeout = 100s;
    auto p = Process::Start(spec);
    EXPECT_TRUE(p) << p.error().message();
    if (!p) {
      done_ = true;
      return;
    }
    proc_ = std::move(*p);
    waiter_ = std::thread([this] {
      proc_->Wait(Context::Background(), [this](std::string_view s) {
        std::lock_guard lock(mu_);
        out_.append(s);
      });
      done_ = true;
    });
    for (int i = 0; i < 600 && !done_; i++) {
      if (port_ == 0) port_ = AnnouncedPort(Output());
      if (port_ != 0) {
        if (auto r = http::Get(URL("/api/ping"), 1s); r && r->status == 200) return;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "panel did not come up: " << Output();
  }
  ~MonitorPanel() { Stop(); }
  MonitorPanel(const MonitorPanel&) = delete;
  MonitorPanel& operator=(const MonitorPanel&) = delete;

  void Stop() {
    if (!waiter_.joinable()) return;
    if (!done_) proc_->Signal(SIGTERM);
    waiter_.join();
  }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  int port_ = 0;
  std::unique_ptr<Process> proc_;
  std::thread waiter_;
  std::mutex mu_;
  std::string out_;
  std::atomic<bool> done_{false};
};

// Waits (up to `limit`) until `pred` holds.
template <class Pred>
bool WaitFor(Pred pred, Duration limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

}  // namespace vl::testing
