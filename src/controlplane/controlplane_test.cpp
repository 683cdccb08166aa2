/*
 * Tests how .env files are read into the environment and how Setup picks its mode from VL_MODE.
 * Both work on state of the whole process: the tests set and unset variables and change the
 * working directory, where Setup looks for .env. Each test therefore first puts the variables it
 * depends on into a known state, and the tests cannot run at once in one process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "controlplane/dotenv.h"
#include "controlplane/setup.h"

namespace vl::controlplane {
namespace {

// The variables are unset first because LoadDotEnv leaves existing ones alone; VLT_SET exists but
// is empty, to show that even an empty one wins over the file. The last line has no newline and
// must still count.
TEST(DotEnv, Grammar) {
  vl::testing::TempDir tmp("vl-env");
  const std::string& dir = tmp.path();
  std::string p = dir + "/.env";
  ::unsetenv("VLT_A");
  ::unsetenv("VLT_B");
  ::unsetenv("VLT_C");
  ::unsetenv("VLT_D");
  ::unsetenv("VLT_E");
  ::setenv("VLT_SET", "", 1);
  ASSERT_TRUE(WriteFile(p,
                        "# comment\n"
                        "\n"
                        "  export VLT_A = \"quoted value\"  \n"
                        "VLT_B='x\"\n"
                        "VLT_C=\n"
                        "VLT_D=a # not a comment\r\n"
                        "=nokey\n"
                        "no equals\n"
                        "VLT_SET=from-file\n"
                        "VLT_E=last"));
  auto r = LoadDotEnv(p);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_STREQ(::getenv("VLT_A"), "quoted value");
  // The quotes do not match, so both stay in the value.
  EXPECT_STREQ(::getenv("VLT_B"), "'x\"");
  EXPECT_STREQ(::getenv("VLT_C"), "");
  // The carriage return of a Windows line end is trimmed, while a '#' after the value belongs to
  // it.
  EXPECT_STREQ(::getenv("VLT_D"), "a # not a comment");
  EXPECT_STREQ(::getenv("VLT_SET"), "");
  EXPECT_STREQ(::getenv("VLT_E"), "last");
  EXPECT_FALSE(*LoadDotEnv(dir + "/missing"));
  // 70,000 bytes in one line pass the limit of 65,535.
  ASSERT_TRUE(WriteFile(p, "VLT_LONG=" + std::string(70000, 'x') + "\n"));
  EXPECT_FALSE(LoadDotEnv(p));
}

// A settings file that opens but cannot be read is an error, not an empty file: a folder of
// that name, and a file whose first read fails (offset 0 of this process's memory is unmapped).
TEST(DotEnv, AFileThatOpensButCannotBeRead) {
  vl::testing::TempDir tmp("vl-env");
  const std::string folder = tmp.path() + "/.env";
  ASSERT_TRUE(MkdirAll(folder));
  auto r = LoadDotEnv(folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + folder + ": is a directory");
  auto mem = LoadDotEnv("/proc/self/mem");
  ASSERT_FALSE(mem);
  EXPECT_EQ(mem.error().message(), "read /proc/self/mem: input/output error");
}

// Offline mode succeeds in ModeTable without a .env, so the failure here can come only from the
// folder of that name.
TEST(ModeSetup, AnUnreadableDotEnvStopsSetup) {
  vl::testing::TempDir tmp("vl-mode");
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  ASSERT_TRUE(MkdirAll(".env"));
  ::setenv("VL_MODE", "offline", 1);
  auto r = controlplane::Setup(Context::Background(), "http://localhost:8099", false);
  ::unsetenv("VL_MODE");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading .env: read .env: is a directory");
}

// The mode is trimmed and compared without regard to case, but an unknown spelling is refused. An
// empty mode asks for the DSN just as workspace does, which is why the variable is removed first.
TEST(ModeSetup, ModeTable) {
  vl::testing::TempDir tmp("vl-mode");
  const std::string& dir = tmp.path();
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  ::unsetenv("CONTROL_PLANE_DSN");
  struct Case {
    const char* mode;
    bool ok;
    const char* error_start;
  } cases[] = {
      {"  SelfHosted ", true, ""},
      {"offline", true, ""},
      {"self_hosted", false, "unknown VL_MODE \"self_hosted\""},
      {" Workspace ", false, "CONTROL_PLANE_DSN is not set.\n"},
      {"", false, "CONTROL_PLANE_DSN is not set.\n"},
  };
  for (const auto& c : cases) {
    ::setenv("VL_MODE", c.mode, 1);
    auto r = controlplane::Setup(Context::Background(), "http://localhost:8099", false);
    EXPECT_EQ(r.has_value(), c.ok) << c.mode;
    if (!r) {
      // Only the start is compared, as the messages may go on with further text.
      EXPECT_TRUE(r.error().message().starts_with(c.error_start)) << r.error().message();
    }
  }
  ::unsetenv("VL_MODE");
}

}  // namespace
}  // namespace vl::controlplane
