#include "devicesync/exec.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "base/testing/processes.h"
#include "base/testing/temp_dir.h"

namespace vl::devicesync {
namespace {

using std::chrono::seconds;

TEST(RunTool, BothStreamsInOrder) {
  auto r = runTool(seconds(10), "sh", {"-c", "echo one; echo two >&2; echo three; exit 3"});
  EXPECT_EQ(r.output, "one\ntwo\nthree\n");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "exit status 3");
  EXPECT_EQ(firstLine(r.output, r.err), "one");
}

TEST(RunTool, StdinIsEmpty) {
  auto r = runTool(seconds(10), "sh", {"-c", "cat; echo done"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "done\n");
}

TEST(RunTool, MissingProgram) {
  auto r = runTool(seconds(5), "vl-no-such-tool", {});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.output.empty());
  EXPECT_TRUE(Contains(r.err->message(), "vl-no-such-tool")) << r.err->message();
}

TEST(RunTool, TimeOutKillsTheChildToo) {
  testing::TempDir dir("vl-exec");
  std::string pidfile = dir.File("child");
  auto t0 = std::chrono::steady_clock::now();
  auto r =
      runTool(seconds(1), "sh", {"-c", "echo started; sleep 30 & echo $! > " + pidfile + "; wait"});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, seconds(8));
  EXPECT_EQ(r.output, "started\n");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(),
            "sh timed out after 1s — the device may be asleep, locked, or the cable loose");
  pid_t child = testing::PidIn(pidfile);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(testing::Eventually([&] { return !testing::Alive(child); }, seconds(5)));
}

// Shutdown ends the wait on a program under way by killing it, and no run starts after it. In a
// child process of its own, since the stop is for the whole process.
TEST(RunToolDeathTest, ShutdownKillsARunUnderWayAndRefusesTheNext) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto asked = std::chrono::steady_clock::now();
        std::thread stopper([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          if (!StopDeviceTasks(seconds(10))) std::_Exit(2);
        });
        auto r = runTool(seconds(30), "sleep", {"30"});
        stopper.join();
        if (r.ok() || std::chrono::steady_clock::now() - asked > seconds(10)) std::_Exit(3);
        if (runTool(seconds(5), "true", {}).ok()) std::_Exit(4);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RunCmd, OutputCapStopsTheProgram) {
  platform::Command cmd;
  cmd.spec.argv = {"sh", "-c", "yes 0123456789abcdef"};
  auto r = runCmd(seconds(20), std::move(cmd), size_t{1} << 20);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "sh printed more than 1 MiB; stopped");
  EXPECT_EQ(r.output.size(), size_t{1} << 20);
  EXPECT_EQ(kToolOutputCap, size_t{64} << 20);
}

TEST(RunPowerShell, ReportsThisPlatformsStartError) {
  auto r = runPowerShell(seconds(5), "Get-Date");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Contains(r.err->message(), "powershell")) << r.err->message();
}

TEST(LimitText, AsTheErrorsPrintThem) {
  EXPECT_EQ(FormatDuration(seconds(15)), "15s");
  EXPECT_EQ(FormatDuration(seconds(120)), "2m0s");
  EXPECT_EQ(FormatDuration(seconds(660)), "11m0s");
}

TEST(StripCLIXML, Table) {
  EXPECT_EQ(stripCLIXML("  plain text \n"), "  plain text \n");
  std::string two =
      "#< CLIXML\r\n<Objs Version=\"1.1.0.1\"><S S=\"Error\">Cannot find &lt;x&gt;_x000D__x000A_"
      "</S><S S=\"Error\">second &amp;lt; part_x000D__x000A_</S></Objs>";
  EXPECT_EQ(stripCLIXML(two), "Cannot find <x> second &lt; part");
  std::string multi = "#< CLIXML<Objs><S S=\"Error\">line one_x000A_line two</S></Objs>";
  EXPECT_EQ(stripCLIXML(multi), "line one\nline two");
  EXPECT_EQ(stripCLIXML("#< CLIXML<Objs><Obj/></Objs>"),
            "PowerShell reported an error with no readable message");
  EXPECT_EQ(stripCLIXML("#< CLIXML<Objs><S S=\"Error\">  _x000D_ </S></Objs>"),
            "PowerShell reported an error with no readable message");
  EXPECT_EQ(stripCLIXML("#< CLIXML<S>_xD800_</S>"), "\uFFFD");
}

TEST(FirstLine, Table) {
  EXPECT_EQ(firstLine("\n  \r\n", std::nullopt), "no output");
  EXPECT_EQ(firstLine("\n  \r\n", Error("exit status 1")), "exit status 1");
  EXPECT_EQ(firstLine("\r\n  adb: error: device offline\r\nmore", std::nullopt),
            "adb: error: device offline");
}

TEST(ShortHash, Table) {
  EXPECT_EQ(shortHash(""), "e3b0c44298fc1c14");
  EXPECT_EQ(shortHash("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(shortHash("abc"), shortHash("abc"));
}

TEST(FileSize, MissingIsZero) {
  testing::TempDir dir("vl-exec");
  EXPECT_EQ(fileSize(dir.File("none")), 0);
  ASSERT_TRUE(WriteFile(dir.File("f"), "12345"));
  EXPECT_EQ(fileSize(dir.File("f")), 5);
}

}  // namespace
}  // namespace vl::devicesync
