#include "platform/browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/testing/log_capture.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "platform/elevate.h"

namespace vl::platform {
namespace {

using namespace std::chrono_literals;

using vl::testing::LogCapture;
using vl::testing::ScopedEnv;
using vl::testing::TempDir;

// A folder of stand-in programs that write their arguments to <name>.args, made the whole PATH.
class FakePrograms {
 public:
  FakePrograms() {
    path_.emplace("PATH", dir_.c_str());
    cache_.emplace("XDG_CACHE_HOME", dir_.c_str());
  }
  void Add(const std::string& name) {
    std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + dir_ +
                         "/" + name + ".args.tmp\n/bin/mv " + dir_ + "/" + name + ".args.tmp " +
                         dir_ + "/" + name + ".args\n";
    std::string p = dir_ + "/" + name;
    ASSERT_TRUE(WriteFile(p, script, 0755));
  }
  // The arguments a program was started with, once it has written them.
  std::optional<std::vector<std::string>> ArgsOf(const std::string& name,
                                                 std::chrono::milliseconds wait = 5s) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (auto text = ReadFile(dir_ + "/" + name + ".args")) {
        auto lines = Split(TrimRight(*text, "\n"), "\n");
        return lines;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  const std::string& dir() const { return dir_; }

 private:
  TempDir tmp_{"vl-browser"};
  const std::string& dir_ = tmp_.path();
  std::optional<ScopedEnv> path_, cache_;
};

TEST(OpenBrowser, WithoutADesktopSessionLogsTheAddress) {
  ScopedEnv d("DISPLAY", nullptr), w("WAYLAND_DISPLAY", nullptr);
  FakePrograms fakes;
  fakes.Add("xdg-open");
  LogCapture logs;
  EXPECT_TRUE(BrowserCommands("http://localhost:8099").empty());
  OpenBrowser("http://localhost:8099");
  EXPECT_NE(logs.Text().find(
                "No desktop session to open a browser in; the panel is at http://localhost:8099"),
            std::string::npos);
  EXPECT_FALSE(fakes.ArgsOf("xdg-open", 300ms));
}

TEST(OpenBrowser, PrefersTheChromiumApplicationWindow) {
  ScopedEnv d("DISPLAY", ":99"), w("WAYLAND_DISPLAY", nullptr), app("VL_NO_APP_MODE", nullptr);
  FakePrograms fakes;
  fakes.Add("xdg-open");
  fakes.Add("chromium");
  OpenBrowser("http://localhost:8099");
  auto args = fakes.ArgsOf("chromium");
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (std::vector<std::string>{"--app=http://localhost:8099",
                                             "--user-data-dir=" + fakes.dir() + "/velmora-app"}));
  EXPECT_FALSE(fakes.ArgsOf("xdg-open", 300ms));
}

TEST(OpenBrowser, FallsBackToTheDefaultBrowser) {
  ScopedEnv d("DISPLAY", nullptr), w("WAYLAND_DISPLAY", "wayland-0");
  {
    // Any value of VL_NO_APP_MODE skips the application window.
    ScopedEnv app("VL_NO_APP_MODE", "0");
    FakePrograms fakes;
    fakes.Add("xdg-open");
    fakes.Add("chromium");
    OpenBrowser("http://localhost:8099/x?y=1");
    auto args = fakes.ArgsOf("xdg-open");
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, std::vector<std::string>{"http://localhost:8099/x?y=1"});
    EXPECT_FALSE(fakes.ArgsOf("chromium", 300ms));
  }
  ScopedEnv app("VL_NO_APP_MODE", nullptr);
  FakePrograms none;
  LogCapture logs;
  OpenBrowser("http://localhost:8099");
  EXPECT_NE(logs.Text().find(
                "Failed to open browser: exec: \"xdg-open\": executable file not found in $PATH"),
            std::string::npos)
      << logs.Text();
}

TEST(HeadlessBrowser, HonoursVlPdfBrowserAlone) {
  FakePrograms fakes;
  fakes.Add("chromium");
  fakes.Add("google-chrome");
  {
    ScopedEnv pdf("VL_PDF_BROWSER", nullptr);
    EXPECT_EQ(HeadlessBrowser(), fakes.dir() + "/chromium");
  }
  {
    ScopedEnv pdf("VL_PDF_BROWSER", "no-such-browser");
    EXPECT_EQ(HeadlessBrowser(), "");
  }
  {
    ScopedEnv pdf("VL_PDF_BROWSER", "google-chrome");
    EXPECT_EQ(HeadlessBrowser(), fakes.dir() + "/google-chrome");
  }
  std::string file = fakes.dir() + "/my-browser";
  ASSERT_TRUE(WriteFile(file, "x", 0644));
  ScopedEnv pdf("VL_PDF_BROWSER", file.c_str());
  EXPECT_EQ(HeadlessBrowser(), file);
}

TEST(QuoteArgs, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(quoteArgs({"-addr", "localhost:8099"}), "-addr localhost:8099");
  EXPECT_EQ(quoteArgs({""}), "\"\"");
  EXPECT_EQ(quoteArgs({"a \"b\""}), "\"a \\\"b\\\"\"");
  EXPECT_EQ(quoteArgs({"tab\there", "x"}), "\"tab\there\" x");
  EXPECT_EQ(quoteArgs({}), "");
}

}  // namespace
}  // namespace vl::platform
