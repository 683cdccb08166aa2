// The panel as a process until the object goes, for the whole-program tests that talk to one
// running panel: single-host mode on a data folder of its own (prepared by `prepare` first), at
// port 0, read back from its start-up line, and waited for until /api/ping answers.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/http/client.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "panel_port.h"

namespace vl::testing {

class PanelProcess {
 public:
  // `env` adds to (and may override) the panel's environment; `timeout` ends a panel that is
  // still running by then; `data_dir`, when given, is the test's own folder (kept when the
  // panel goes, for a restart on it) in place of a temporary one.
  PanelProcess(const std::string& binary, std::vector<std::string> env,
               const std::function<void(const std::string& data)>& prepare = nullptr,
               Duration timeout = std::chrono::seconds(120), std::string data_dir = "") {
    using namespace std::chrono_literals;
    if (data_dir.empty()) {
      own_data_.emplace("vl-panel");
      data_dir = own_data_->path();
    }
    data_path_ = std::move(data_dir);
    if (prepare) prepare(data_path_);
    ProcessSpec spec;
    spec.argv = {binary, "-addr", "127.0.0.1:0"};
    spec.env_set = {"VL_UPDATE_URL=http://127.0.0.1:9/updates.json",
                    "VL_MODE=offline",
                    "VL_NO_BROWSER=1",
                    "VL_DATA_DIR=" + data_path_,
                    "VL_ADDR=",
                    "VL_AUTH_DISABLED=",
                    "CONTROL_PLANE_DSN="};
    spec.env_set.insert(spec.env_set.end(), env.begin(), env.end());
    spec.merge_stderr = true;
    spec.timeout = timeout;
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
    for (int i = 0; i < 1200 && !done_; i++) {
      if (port_ == 0) port_ = AnnouncedPort(Output());
      if (port_ != 0) {
        if (auto r = http::Get(URL("/api/ping"), 1s); r && r->status == 200) return;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "panel did not come up: " << Output();
  }
  ~PanelProcess() { Stop(); }
  PanelProcess(const PanelProcess&) = delete;
  PanelProcess& operator=(const PanelProcess&) = delete;

  std::string URL(std::string_view path) const { return Origin() + std::string(path); }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  int port() const { return port_; }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }
  const std::string& data() const { return data_path_; }
  bool running() const { return !done_; }
  // Ends the panel (SIGTERM) and waits for it.
  void Stop() {
    if (!waiter_.joinable()) return;
    if (!done_) proc_->Signal(SIGTERM);
    waiter_.join();
  }

 private:
  std::optional<TempDir> own_data_;
  std::string data_path_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
  std::thread waiter_;
  std::mutex mu_;
  std::string out_;
  std::atomic<bool> done_{false};
};

}  // namespace vl::testing
