// One run of the panel as a process for the whole-program tests: started from a prepared spec
// (asking for port 0), waited for until it answers, handed to the test, then stopped.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/http/client.h"
#include "base/process.h"
#include "panel_port.h"

namespace vl::testing {

struct PanelRun {
  bool started = false;  // the program could be started at all
  int code = -1;
  std::string out;
};

// Starts the program of `spec` and waits (up to a minute) until its announced port answers
// /api/ping. While it still runs, `during` (when given) gets its base URL, empty if it never
// answered; then it is stopped with SIGTERM. Gives its exit status and output.
inline PanelRun RunPanel(const ProcessSpec& spec,
                         const std::function<void(const std::string& base)>& during) {
  using namespace std::chrono_literals;
  PanelRun run;
  auto p = Process::Start(spec);
  if (!p) {
    run.out = p.error().message();
    return run;
  }
  run.started = true;
  std::mutex mu;
  std::atomic<bool> done{false};
  ProcessResult result;
  std::thread waiter([&] {
    result = (*p)->Wait(Context::Background(), [&](std::string_view s) {
      std::lock_guard lock(mu);
      run.out.append(s);
    });
    done = true;
  });
  std::string base;
  for (int i = 0; i < 1200 && !done; i++) {
    if (base.empty()) {
      std::lock_guard lock(mu);
      if (int port = AnnouncedPort(run.out); port != 0) {
        base = "http://127.0.0.1:" + std::to_string(port);
      }
    }
    if (!base.empty()) {
      if (auto r = http::Get(vl::Context::SystemReach(), base + "/api/ping", 1s);
          r && r->status == 200)
        break;
    }
    std::this_thread::sleep_for(50ms);
  }
  if (!done && during) during(base);
  if (!done) (*p)->Signal(SIGTERM);
  waiter.join();
  run.code = result.exit_code;
  return run;
}

}  // namespace vl::testing
