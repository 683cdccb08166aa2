/*
 * Builds a tray's menu and tooltip and governs its lifetime. Run stores the options and blocks
 * until Quit or a click on the quit item sets quit_; other clicks hand their callback to actions_.
 * mu_ guards opts_, running_ and quit_, and is released before OnQuit or a click's callback is
 * started, so these may call back into the tray.
 */
#include "tray/tray.h"

#include <thread>

namespace vl::tray {

std::vector<MenuEntry> Menu(const Options& opts) {
  std::vector<MenuEntry> m;
  m.push_back({Item::kOpen, "Open Velmora", "Open " + opts.URL + " in your browser"});
  m.push_back({std::nullopt, "", ""});
  if (opts.OnOpenLogs) {
    m.push_back({Item::kOpenLogs, "Open logs folder", "Show the folder with Velmora's log files"});
  }
  if (opts.OnSaveDiagnostics) {
    m.push_back({Item::kSaveDiagnostics, "Save diagnostics to Desktop",
                 "Save a file with the logs and system details to send to support"});
  }
  // The second separator appears only if one of the optional entries does, so two never stand
  // together.
  if (opts.OnOpenLogs || opts.OnSaveDiagnostics) m.push_back({std::nullopt, "", ""});
  m.push_back({Item::kQuit, "Quit Velmora", "Stop the panel and exit"});
  return m;
}

std::string Tooltip(const Options& opts) { return opts.Title + " \xe2\x80\x94 " + opts.URL; }

void Tray::Run(const Options& opts) {
  {
    std::unique_lock lock(mu_);
    opts_ = opts;
    running_ = true;
    // Quit before Run also counts: the predicate finds quit_ already set and Run goes on to OnQuit
    // without waiting.
    cv_.wait(lock, [&] { return quit_; });
    running_ = false;
  }
  if (opts.OnQuit) opts.OnQuit();
}

void Tray::Quit() {
  std::lock_guard lock(mu_);
  quit_ = true;
  cv_.notify_all();
}

void Tray::Click(Item item) {
  std::function<void()> action;
  {
    std::lock_guard lock(mu_);
    // Clicks before Run or after its wait has ended do nothing.
    if (!running_) return;
    switch (item) {
      case Item::kQuit:
        quit_ = true;
        cv_.notify_all();
        return;
      case Item::kOpen:
        action = opts_.OnOpen;
        break;
      case Item::kOpenLogs:
        action = opts_.OnOpenLogs;
        break;
      case Item::kSaveDiagnostics:
        action = opts_.OnSaveDiagnostics;
        break;
    }
  }
  if (action) (void)actions_.Go([action = std::move(action)](std::stop_token) { action(); });
}

}  // namespace vl::tray
