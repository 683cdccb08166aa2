#include "tray/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace vl::tray {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Titles(const Options& o) {
  std::vector<std::string> out;
  for (const auto& e : Menu(o)) out.push_back(e.item ? e.title : "---");
  return out;
}

TEST(TrayMenu, ShowsTheOptionalItemsBetweenSeparators) {
  Options o{.Title = "Velmora", .URL = "http://localhost:8099"};
  EXPECT_EQ(Titles(o), (std::vector<std::string>{"Open Velmora", "---", "Quit Velmora"}));
  o.OnSaveDiagnostics = [] {};
  EXPECT_EQ(Titles(o),
            (std::vector<std::string>{"Open Velmora", "---", "Save diagnostics to Desktop", "---",
                                      "Quit Velmora"}));
  o.OnOpenLogs = [] {};
  EXPECT_EQ(Titles(o),
            (std::vector<std::string>{"Open Velmora", "---", "Open logs folder",
                                      "Save diagnostics to Desktop", "---", "Quit Velmora"}));
  EXPECT_EQ(Menu(o)[0].tooltip, "Open http://localhost:8099 in your browser");
  EXPECT_EQ(Tooltip(o), "Velmora \xe2\x80\x94 http://localhost:8099");
}

TEST(Tray, QuitEndsTheLoopOnceFromAnywhere) {
  Tray t;
  std::atomic<int> quits = 0;
  std::thread a([&] { t.Quit(); });
  std::thread b([&] { t.Quit(); });
  t.Run({.OnQuit = [&] { quits++; }});  // Quit may have come before Run: it returns at once
  a.join();
  b.join();
  t.Quit();
  EXPECT_EQ(quits, 1);
}

TEST(Tray, ClicksRunActionsBesideTheMenu) {
  // Shared with the action threads, which may outlive the test body.
  struct Shared {
    std::atomic<int> saves = 0;
    std::promise<void> two_saves, release;
    std::shared_future<void> released = release.get_future().share();
  };
  auto sh = std::make_shared<Shared>();
  auto two_saves = sh->two_saves.get_future();
  Options o;
  o.OnSaveDiagnostics = [sh] {
    if (++sh->saves == 2) sh->two_saves.set_value();
    sh->released.wait();  // a slow action
  };
  std::atomic<bool> quit_ran = false;
  o.OnQuit = [&] { quit_ran = true; };
  Tray t;
  t.Click(Item::kSaveDiagnostics);  // before Run: ignored
  EXPECT_EQ(sh->saves, 0);
  std::thread loop([&] { t.Run(o); });
  // Clicks count once the loop runs; each starts an action of its own beside the blocked ones.
  while (two_saves.wait_for(5ms) != std::future_status::ready) t.Click(Item::kSaveDiagnostics);
  t.Click(Item::kOpen);  // no OnOpen: nothing happens, the menu goes on
  t.Click(Item::kQuit);
  loop.join();
  EXPECT_TRUE(quit_ran);
  sh->release.set_value();
}

}  // namespace
}  // namespace vl::tray
