// The panel as a process for the monitoring and alert tests: single-host mode on a data folder
// of the test's, with event lines on and the monitoring settings left to that folder. It asks
// for port 0 and reads the port it got from its start-up line.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "panel_process.h"

namespace vl::testing {

// A panel running until the object goes; `extra_env` adds to its environment.
class MonitorPanel : public PanelProcess {
 public:
  explicit MonitorPanel(const std::string& data, const std::vector<std::string>& extra_env = {})
      : PanelProcess(VL_PANEL_BINARY, withEventLines(extra_env), nullptr, std::chrono::seconds(100),
                     data) {}

 private:
  static std::vector<std::string> withEventLines(const std::vector<std::string>& extra) {
    std::vector<std::string> env{"VL_MONITOR_HISTORY=", "VL_AUDIT_LOG=", "VL_EVENT_LINES=1"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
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
