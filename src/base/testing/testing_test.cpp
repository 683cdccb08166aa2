/*
 * Checks the test helpers against the real file system, environment and log. Several cases put a
 * helper in an inner block, so that leaving the block runs its destructor, and then look at what
 * is left behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/log.h"
#include "base/testing/log_capture.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "base/testing/work_dir.h"

namespace vl::testing {
namespace {

namespace fs = std::filesystem;

// A failed stat gives 0, which cannot pass for the modes expected below; the mask drops the file
// type bits.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(TempDir, IsFreshPrivateAndGoesWithEverythingInIt) {
  std::string path;
  {
    TempDir dir("vl-tdtest");
    path = dir.path();
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("vl-tdtest-"));
    EXPECT_EQ(ModeOf(path), 0700u);
    EXPECT_TRUE(fs::is_empty(path));
    EXPECT_EQ(dir.File("a/b"), path + "/a/b");
    ASSERT_TRUE(MkdirAll(dir.File("deep/er")));
    ASSERT_TRUE(WriteFile(dir.File("deep/er/f"), "x"));
    // Read-only folders inside do not keep it alive.
    ASSERT_EQ(::chmod(dir.File("deep").c_str(), 0500), 0);
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempDir, HonoursTmpdirAndMode) {
  TempDir root("vl-tdroot");
  std::string inner_path;
  {
    // The added slash exercises the trimming in TempRoot.
    ScopedEnv tmp("TMPDIR", root.path() + "/");
    auto inner = TempDir::Make("vl-inner", 0755);
    ASSERT_TRUE(inner) << inner.error().message();
    inner_path = (*inner)->path();
    EXPECT_EQ(fs::path(inner_path).parent_path().string(), root.path());
    EXPECT_EQ(ModeOf(inner_path), 0755u);
  }
  EXPECT_FALSE(fs::exists(inner_path));
  // mkdtemp does not create missing parents, so Make returns an error here, where the constructor
  // would end the process.
  ScopedEnv missing("TMPDIR", root.File("missing"));
  EXPECT_FALSE(TempDir::Make("vl-none"));
}

TEST(ScopedEnv, SetsUnsetsAndRestores) {
  ::setenv("VL_TESTING_SCOPED", "old", 1);
  {
    ScopedEnv unset("VL_TESTING_SCOPED", nullptr);
    EXPECT_EQ(std::getenv("VL_TESTING_SCOPED"), nullptr);
    {
      // Each guard restores what it found: this one goes back to "unset", and only the outer one
      // brings "old" back.
      ScopedEnv set("VL_TESTING_SCOPED", std::string("new"));
      EXPECT_STREQ(std::getenv("VL_TESTING_SCOPED"), "new");
    }
    EXPECT_EQ(std::getenv("VL_TESTING_SCOPED"), nullptr);
  }
  EXPECT_STREQ(std::getenv("VL_TESTING_SCOPED"), "old");
  ::unsetenv("VL_TESTING_SCOPED");
  {
    // An empty variable is still set: getenv gives "" for it and null once the guard has gone.
    ScopedEnv empty("VL_TESTING_SCOPED", "");
    EXPECT_STREQ(std::getenv("VL_TESTING_SCOPED"), "");
  }
  EXPECT_EQ(std::getenv("VL_TESTING_SCOPED"), nullptr);
}

TEST(WorkDir, EntersAFreshFolderAndComesBack) {
  const fs::path before = fs::current_path();
  std::string path;
  {
    WorkDir wd;
    path = wd.path();
    // The temporary root may lead through a symbolic link, while the working directory is reported
    // resolved, hence canonical.
    EXPECT_EQ(fs::current_path(), fs::canonical(path));
    ASSERT_TRUE(WriteFile("relative.txt", "x"));
    EXPECT_TRUE(fs::exists(wd.File("relative.txt")));
  }
  EXPECT_EQ(fs::current_path(), before);
  EXPECT_FALSE(fs::exists(path));
}

TEST(LogCapture, CollectsLinesUntilItGoes) {
  LogCapture logs;
  log::Print("first");
  log::Printf("second %d", 2);
  EXPECT_TRUE(logs.Contains("first"));
  EXPECT_EQ(logs.Messages(), "first\nsecond 2\n");
  // Text() puts a stamp before each line: "2006/01/02 15:04:05" is 19 characters, and a blank
  // makes 20, for two lines.
  EXPECT_EQ(logs.Text().size(), logs.Messages().size() + 2 * 20);
  // Take empties the capture as well, so "third" later stands alone.
  const std::string taken = logs.Take();
  EXPECT_TRUE(taken.ends_with(" second 2\n")) << taken;
  EXPECT_EQ(logs.Text(), "");
  log::Print("third");
  EXPECT_EQ(logs.Messages(), "third\n");
}

}  // namespace
}  // namespace vl::testing
