// The tray icon: the panel's menu on the desktop, and the loop that holds the main thread until
// the panel quits.
//
// This platform has no tray host the panel relies on, so no icon is shown: Run only waits on
// the main thread until Quit, which is where every way out (signals, the session watcher, an
// installer) ends up. The menu and its click handling are the same on every platform, and a
// host that reports clicks hands them to Click.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/task_group.h"

namespace vl::tray {

// What start-up gives the tray. Every function may be empty.
struct Options {
  std::string Title;  // "Velmora"
  std::string URL;    // the panel's address
  std::function<void()> OnOpen;
  std::function<void()> OnOpenLogs;         // its item is shown only when set
  std::function<void()> OnSaveDiagnostics;  // its item is shown only when set
  std::function<void()> OnQuit;             // runs once when the loop ends, whatever ended it
};

enum class Item { kOpen, kOpenLogs, kSaveDiagnostics, kQuit };

// One line of the menu, top to bottom; a separator has no item.
struct MenuEntry {
  std::optional<Item> item;
  std::string title;
  std::string tooltip;
};
std::vector<MenuEntry> Menu(const Options& opts);
// Title, " — " and URL.
std::string Tooltip(const Options& opts);

class Tray {
 public:
  Tray() = default;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Runs the loop on the calling thread until Quit (at once when Quit came first), then runs
  // OnQuit and returns. Call once.
  void Run(const Options& opts);
  // Ends the loop; only the first call acts. Safe from any thread.
  void Quit();
  // A click on an item while the loop runs: Quit ends the loop; the other items start their
  // function on a thread of its own, so a slow one never holds the menu. Ignored outside Run.
  // The tray owns those threads: its destruction waits for the functions under way.
  void Click(Item item);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool quit_ = false;
  Options opts_;
  TaskGroup actions_;  // last: goes first, while the options are still there
};

}  // namespace vl::tray
