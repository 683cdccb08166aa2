// Debian's adb server of one test: on a loopback port nobody listens on, with its own HOME, so
// that the test knows its PID and no other adb server is touched. Stopped, and waited for, when
// the object goes.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/process.h"
#include "base/testing/net_fixture.h"
#include "base/testing/processes.h"

namespace vl::testing {

class AdbServer {
 public:
  // Starts `adb` with HOME at `home`; ok() tells whether it listens within ten seconds.
  AdbServer(const std::string& adb, const std::string& home) {
    auto port = ClosedLoopbackPort();
    if (!port) return;
    port_ = *port;
    ProcessSpec spec;
    // "tcp:<port>" listens on 127.0.0.1 only.
    spec.argv = {adb, "-L", "tcp:" + std::to_string(port_), "server", "nodaemon"};
    spec.env_set = {"HOME=" + home};
    spec.merge_stderr = true;
    auto started = Process::Start(spec);
    if (!started) return;
    proc_ = std::move(*started);
    pid_ = proc_->pid();
    waiter_ = std::thread([p = proc_.get()] { p->Wait(); });
    ok_ = Eventually(
        [&] {
          int fd = ConnectLoopback("127.0.0.1:" + std::to_string(port_));
          if (fd < 0) return false;
          ::close(fd);
          return true;
        },
        std::chrono::seconds(10));
  }
  ~AdbServer() { Stop(); }
  AdbServer(const AdbServer&) = delete;
  AdbServer& operator=(const AdbServer&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Ends the server and waits for it; true when it is gone.
  bool Stop() {
    if (waiter_.joinable()) {
      proc_->Signal(SIGTERM);
      waiter_.join();
    }
    return pid_ == 0 || !Alive(pid_);
  }

 private:
  int port_ = 0;
  pid_t pid_ = 0;
  bool ok_ = false;
  std::unique_ptr<Process> proc_;
  std::thread waiter_;
};

}  // namespace vl::testing
