/*
 * Checks rotation, console handling and the crash log against real files in a temporary folder.
 * Most tests work on the process-wide file through the free functions, so the fixture resets that
 * shared state around each test. The limits are tiny, and block lengths are chosen to fall just at
 * or past them. The failed-shift test builds its own RotatingFile instead, because it needs a
 * clock it can move.
 */
#include "serverlog/serverlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/log.h"
#include "base/testing/temp_dir.h"

namespace vl::serverlog {
namespace {

class ServerLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ResetForTest();
  }
  // The file and the sink installed by Init belong to the process, so both are cleared before the
  // next test.
  void TearDown() override {
    ResetForTest();
    log::SetSink(nullptr);
  }
  vl::testing::TempDir tmp_{"vl-slog"};
  std::string dir_;
};

TEST_F(ServerLogTest, RotatesBeforeALineThatWouldPassTheLimit) {
  // The "logs" folder doesn't exist yet; Init has to create it.
  std::string p = dir_ + "/logs/server.log";
  ASSERT_TRUE(WriteFile(dir_ + "/x", ""));
  SetRotation(100, 3);
  ASSERT_TRUE(Init(p));
  EXPECT_EQ(Path(), p);
  ASSERT_TRUE(WriteBlock(std::string(90, 'a')));
  ASSERT_TRUE(WriteBlock(std::string(20, 'b')));
  EXPECT_EQ(ReadFile(p + ".1")->size(), 90u);
  EXPECT_EQ(*ReadFile(p), std::string(20, 'b'));
  // One block larger than the limit into an empty file is written whole.
  ResetForTest();
  std::string q = dir_ + "/big.log";
  SetRotation(100, 3);
  ASSERT_TRUE(Init(q));
  ASSERT_TRUE(WriteBlock(std::string(150, 'c')));
  EXPECT_FALSE(FileExists(q + ".1"));
}

TEST_F(ServerLogTest, KeepsOnlyTheConfiguredGenerations) {
  std::string p = dir_ + "/server.log";
  SetRotation(10, 3);
  ASSERT_TRUE(Init(p));
  // Each block fills the file to its limit, so every one after the first rotates: 10 + 10 > 10.
  // After five rotations "f" is live, "e", "d" and "c" are generations 1 to 3, and "a" and "b" are
  // gone.
  for (char c = 'a'; c <= 'f'; c++) ASSERT_TRUE(WriteBlock(std::string(10, c)));
  EXPECT_EQ(*ReadFile(p), std::string(10, 'f'));
  EXPECT_EQ(*ReadFile(p + ".1"), std::string(10, 'e'));
  EXPECT_EQ(*ReadFile(p + ".3"), std::string(10, 'c'));
  EXPECT_FALSE(FileExists(p + ".4"));
}

TEST_F(ServerLogTest, ZeroLimitNeverRotates) {
  std::string p = dir_ + "/server.log";
  SetRotation(0, 3);
  ASSERT_TRUE(Init(p));
  for (int i = 0; i < 50; i++) ASSERT_TRUE(WriteBlock(std::string(100, 'x')));
  EXPECT_EQ(ReadFile(p)->size(), 5000u);
  EXPECT_FALSE(FileExists(p + ".1"));
}

TEST_F(ServerLogTest, FailedShiftWritesOnAndWaitsAMinute) {
  std::string p = dir_ + "/server.log";
  FakeClock clock(FromUnix(1000));
  RotatingFile file({.clock = &clock});
  file.SetRotation(10, 1);
  ASSERT_TRUE(file.Open(p));
  // Fills the file without rotating, as it is still empty; the next block is the first that makes
  // a rotation due.
  ASSERT_TRUE(file.WriteBlock(std::string(10, 'a')));
  // A folder where generation 1 should go makes the shift fail.
  ASSERT_TRUE(MkdirAll(p + ".1/blocker"));
  // With one generation kept, the shift starts by unlinking ".1", which fails on a folder. The
  // call reports that error but still writes the block to the reopened file, as the next check
  // shows.
  auto r = file.WriteBlock(std::string(10, 'b'));
  EXPECT_FALSE(r);
  EXPECT_EQ(*ReadFile(p), std::string(10, 'a') + std::string(10, 'b'));
  // Within the delay no rotation is tried.
  EXPECT_TRUE(file.WriteBlock(std::string(10, 'c')));
  // The failure at 1000 set the next try to 1060. At 1061 the rotation is due again, and it fails
  // again because the folder is still there.
  clock.Advance(std::chrono::seconds(61));
  EXPECT_FALSE(file.WriteBlock(std::string(10, 'd')));
}

TEST_F(ServerLogTest, OffKeepsTheConsoleOnlyAndLinesReachTheFile) {
  ASSERT_TRUE(Init("off"));
  EXPECT_EQ(Path(), "");
  std::string p = dir_ + "/server.log";
  ASSERT_TRUE(Init(p));
  // Has an effect only because Init has opened a file by now; before that the console would stay
  // on.
  UseFileOnly();
  log::Printf("hello %s", "world");
  std::string text = *ReadFile(p);
  EXPECT_TRUE(text.ends_with(" hello world\n")) << text;
  EXPECT_EQ(text[4], '/');
}

TEST_F(ServerLogTest, CrashLogKeepsOneGeneration) {
  std::string p = dir_ + "/crash.log";
  // One byte over 1 MiB, so the old file moves to ".1"; the second half uses exactly 1 MiB, which
  // must stay in place.
  ASSERT_TRUE(WriteFile(p, std::string(1048577, 'x')));
  ASSERT_TRUE(InitCrashLog(p, "1.2.3"));
  EXPECT_EQ(ReadFile(p + ".1")->size(), 1048577u);
  std::string line = *ReadFile(p);
  EXPECT_NE(line.find(" velmora 1.2.3 started (pid "), std::string::npos) << line;
  std::string q = dir_ + "/exact.log";
  ASSERT_TRUE(WriteFile(q, std::string(1048576, 'x')));
  ASSERT_TRUE(InitCrashLog(q, "1.2.3"));
  EXPECT_FALSE(FileExists(q + ".1"));
}

}  // namespace
}  // namespace vl::serverlog
