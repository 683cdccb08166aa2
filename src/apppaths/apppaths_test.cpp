/*
 * Runs the folder choice and the bundle seeding on real files in temporary folders. Establish is
 * not called, because it would change the working directory of the whole test process.
 */
#include "apppaths/apppaths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/testing/temp_dir.h"

namespace vl::apppaths {
namespace {

using vl::testing::TempDir;

// Changes one field of the environment at a time, so each check shows the next rule taking over
// once the stronger one is gone.
TEST(DataDir, ChoiceRules) {
  TempDir tmp("vl-paths");
  const std::string& root = tmp.path();
  std::string exe_dir = root + "/bin";
  ASSERT_TRUE(MkdirAll(exe_dir));
  ASSERT_TRUE(MkdirAll(root + "/work/config"));
  ASSERT_TRUE(MkdirAll(root + "/plain"));
  ASSERT_TRUE(WriteFile(root + "/filecfg/config", "", 0644) || MkdirAll(root + "/filecfg"));
  ASSERT_TRUE(MkdirAll(root + "/filecfg"));
  ASSERT_TRUE(WriteFile(root + "/filecfg/config", ""));

  Environment env{"data", root + "/work", exe_dir + "/velmora", root + "/home/.config"};
  EXPECT_EQ(*Choose(env), root + "/work/data");  // VL_DATA_DIR wins, relative to the start folder
  env.data_dir_var = "";
  EXPECT_EQ(*Choose(env), root + "/work");  // a config folder marks a portable copy
  env.cwd = root + "/filecfg";
  EXPECT_EQ(*Choose(env), exe_dir);  // a plain file named config does not count
  // The executable's folder is writable, so it wins over both the start folder and the per-user
  // one.
  env.cwd = root + "/plain";
  EXPECT_EQ(*Choose(env), exe_dir);
  // No probe file stays behind.
  EXPECT_EQ(std::system(("test -z \"$(ls -A " + exe_dir + ")\"").c_str()), 0);
  // With no executable path the per-user folder is not considered either, which leaves the start
  // folder.
  env.executable = "";
  EXPECT_EQ(*Choose(env), root + "/plain");
}

TEST(DataDir, BundleUsesTheUserFolderAndSeedsWithoutOverwriting) {
  TempDir tmp("vl-paths");
  const std::string& root = tmp.path();
  std::string macos = root + "/Velmora.app/Contents/MacOS";
  std::string res = root + "/Velmora.app/Contents/Resources";
  ASSERT_TRUE(MkdirAll(macos));
  ASSERT_TRUE(MkdirAll(res + "/config"));
  ASSERT_TRUE(WriteFile(res + "/.env", "A=1\n"));
  ASSERT_TRUE(WriteFile(res + "/config/users.json", "[]"));
  // The link is there to show that seeding skips links and does not copy the file they point to.
  ASSERT_EQ(::symlink("/etc/passwd", (res + "/config/link").c_str()), 0);
  Environment env{"", root + "/start", macos + "/velmora", root + "/cfg"};
  EXPECT_TRUE(InBundle(env.executable));
  std::string data = *Choose(env);
  EXPECT_EQ(data, root + "/cfg/Velmora");
  // Choose only names the folder, so the test creates it as Establish would.
  ASSERT_TRUE(MkdirAll(data));
  SeedFromBundle(env.executable, data);
  EXPECT_EQ(*ReadFile(data + "/.env"), "A=1\n");
  EXPECT_EQ(*ReadFile(data + "/config/users.json"), "[]");
  EXPECT_FALSE(PathExists(data + "/config/link"));
  // A later run only fills in a missing .env and replaces nothing.
  ASSERT_TRUE(WriteFile(data + "/config/users.json", "[\"mine\"]"));
  // The config folder still exists, so the next call takes the later-run path, which handles .env
  // alone.
  ASSERT_TRUE(RemoveFile(data + "/.env"));
  SeedFromBundle(env.executable, data);
  EXPECT_EQ(*ReadFile(data + "/.env"), "A=1\n");
  EXPECT_EQ(*ReadFile(data + "/config/users.json"), "[\"mine\"]");
}

}  // namespace
}  // namespace vl::apppaths
