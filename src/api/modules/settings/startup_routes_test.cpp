/*
 * Checks the quoting and script text on their own, then the /api/startup route with the
 * environment, the executable path and PowerShell replaced by fakes. The fake PowerShell writes
 * the shortcut file itself, so the route's check of the disk sees a real file. Tests steer it
 * through the fixture's fields, which the fakes read on each call, so they may be changed between
 * requests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/modules/settings/config_routes.h"
#include "api/modules/settings/settings_testing.h"
#include "base/files.h"

namespace vl::modules::settings {
namespace {

TEST(PowerShellQuote, DoublesEveryApostropheLikeCharacter) {
  struct Case {
    std::string in, want;
  };
  // U+201C ends in byte 9C, one past the last quote that is doubled, and stays single. The $( )
  // and the backtick pass through unchanged, as they mean nothing inside single quotes.
  for (const auto& c : std::vector<Case>{
           {"C:\\Users\\ann", "'C:\\Users\\ann'"},
           {"O'Brien", "'O''Brien'"},
           {"a\u2018b\u2019c\u201Ad\u201Be",
            "'a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be'"},
           {"\u201C not a single quote \u00e9", "'\u201C not a single quote \u00e9'"},
           {"", "''"},
           {"$(Get-Thing); `x", "'$(Get-Thing); `x'"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PowerShellQuote(c.in), c.want);
  }
}

TEST(StartupShortcut, PathAndScript) {
  EXPECT_EQ(StartupShortcutPath(""), "");
  EXPECT_EQ(StartupShortcutPath("/home/ann/AppData"),
            "/home/ann/AppData/Microsoft/Windows/Start Menu/Programs/Startup/Velmora (open at "
            "sign-in).lnk");
  // The apostrophe in the folder name has to be doubled in both the target and the working
  // directory.
  EXPECT_EQ(StartupShortcutScript("C:\\S\\Velmora (open at sign-in).lnk", "C:\\P's\\velmora.exe",
                                  "C:\\P's"),
            "$ErrorActionPreference='Stop'; $s = New-Object -ComObject WScript.Shell; $l = "
            "$s.CreateShortcut('C:\\S\\Velmora (open at sign-in).lnk'); $l.TargetPath = "
            "'C:\\P''s\\velmora.exe'; $l.WorkingDirectory = 'C:\\P''s'; $l.Description = 'Open "
            "the Velmora window when you sign in'; $l.Save()");
}

class Startup : public testing::Panel {
 protected:
  // Kept apart from SetUp so that a test can finish its setup first; the routes take their own
  // copy of deps_.
  void Register() { RegisterStartupRoutes(mux_, deps_); }
  StartupDeps deps_;
  std::string appdata_;
  std::vector<std::string> scripts_;
  // Text here makes the fake PowerShell fail with it as output; empty means the run succeeds.
  std::string output_;
  // False plays a script that reports success but leaves no shortcut behind.
  bool make_file_ = true;
  void SetUp() override {
    Panel::SetUp();
    // Captures the fixture, not the value, so appdata_ is looked up on each request.
    deps_.appdata = [this] { return appdata_; };
    deps_.executable = []() -> Result<std::string> { return std::string("/opt/velmora/velmora"); };
    deps_.powershell = [this](std::string_view script, std::string& out) -> Result<void> {
      scripts_.emplace_back(script);
      out = output_;
      // This status should not show up in a reply, since the output takes precedence over it.
      if (!output_.empty()) return Fail("exit status 1");
      if (make_file_) {
        (void)WriteFile(StartupShortcutPath(appdata_), "lnk");
      }
      return Ok();
    };
  }
};

// appdata_ is still empty here, as on a host without APPDATA.
TEST_F(Startup, WithoutAppDataTheSwitchIsUnsupported) {
  Register();
  auto got = Call("GET", "/api/startup");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "{\"supported\":false,\"enabled\":false}\n");
  auto set = Post("/api/startup", R"({"enabled":true})");
  EXPECT_EQ(set.status, 501);
  EXPECT_EQ(set.error(), "opening the panel at sign-in is only implemented on Windows");
  // Nothing was attempted, so nothing is audited.
  EXPECT_TRUE(audit_.Take().empty());
  EXPECT_EQ(Post("/api/startup", R"({"enabled":"yes"})").error(), "invalid request");
  // Valid JSON apart from its size: 5000 spaces exceed the 4096-byte limit. The answer is also not
  // the 501, because the body is read first.
  EXPECT_EQ(Post("/api/startup", std::string(5000, ' ') + "{}").error(), "invalid request");
  auto put = Call("PUT", "/api/startup");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.allow, "GET, POST");
}

TEST_F(Startup, EnableAndDisableAreAudited) {
  appdata_ = wd_.File("AppData");
  Register();
  const std::string path = StartupShortcutPath(appdata_);
  // There is no shortcut yet, and switching off still succeeds.
  auto off = Post("/api/startup", R"({"enabled":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.body, "{\"supported\":true,\"enabled\":false,\"path\":" +
                          json::Write(json::Value(path)) + "}\n");
  auto on = Post("/api/startup", R"({"enabled":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_TRUE(json::Get(on.json, "enabled")->as_bool());
  // One script for two requests: switching off only deletes the file and does not start
  // PowerShell.
  ASSERT_EQ(scripts_.size(), 1u);
  EXPECT_THAT(scripts_[0], ::testing::HasSubstr("$l.TargetPath = '/opt/velmora/velmora'"));
  EXPECT_THAT(scripts_[0], ::testing::HasSubstr("$l.WorkingDirectory = '/opt/velmora'"));
  EXPECT_TRUE(Post("/api/startup", R"({"enabled":false})").status == 200);
  EXPECT_FALSE(FileExists(path));
  auto entries = audit_.Take();
  // Three changes, three entries, the first one included although it found nothing to delete.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Action, "startup.disable");
  EXPECT_EQ(entries[0].Result, "ok");
  EXPECT_EQ(entries[1].Action, "startup.enable");
  EXPECT_EQ(entries[1].Target, path);
}

TEST_F(Startup, FailuresReadAsTheSignInSettingNotChanged) {
  appdata_ = wd_.File("AppData");
  Register();
  // PowerShell's own words, cut to 300 bytes.
  output_ = "  " + std::string(400, 'e') + "\n";
  // The blanks around the output are trimmed before the cut, so exactly 300 of the 400 letters
  // remain.
  auto failed = Post("/api/startup", R"({"enabled":true})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.error(), "could not change the sign-in setting: creating the shortcut failed: " +
                                std::string(300, 'e') + "…[truncated]");
  output_.clear();
  make_file_ = false;
  // PowerShell succeeds this time, and only the check for the file afterwards notices the failure.
  EXPECT_EQ(Post("/api/startup", R"({"enabled":true})").error(),
            "could not change the sign-in setting: the shortcut was not created at " +
                StartupShortcutPath(appdata_));
  // A folder where the shortcut goes reads as off, and enabling fails.
  ASSERT_TRUE(MkdirAll(StartupShortcutPath(appdata_) + "/x", 0755));
  make_file_ = true;
  EXPECT_FALSE(json::Get(Call("GET", "/api/startup").json, "enabled")->as_bool());
  // The fake cannot write a file over the folder, and a folder at that path does not count as a
  // shortcut.
  auto refused = Post("/api/startup", R"({"enabled":true})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_THAT(refused.error(), ::testing::StartsWith("could not change the sign-in setting: "));
  auto entries = audit_.Take();
  // The three enabling requests; the GET between them adds no entry.
  ASSERT_EQ(entries.size(), 3u);
  // The entry starts with the cause itself, without the "could not change the sign-in setting: "
  // of the reply.
  EXPECT_THAT(entries[0].Result, ::testing::StartsWith("error: creating the shortcut failed: "));
}

}  // namespace
}  // namespace vl::modules::settings
