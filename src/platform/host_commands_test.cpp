#include "platform/host_commands.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/hash.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"

namespace vl::platform {
namespace {

using namespace std::chrono_literals;

using vl::testing::TempDir;

TEST(OutputBuffer, KeepsTheFirstBytesAndCountsTheRest) {
  OutputBuffer b = NewOutputBuffer(kCommandOutputLimit);
  std::string chunk(1 << 20, 'x');
  size_t total = 0;
  while (total < 10'000'000) {
    size_t n = std::min(chunk.size(), 10'000'000 - total);
    EXPECT_EQ(b.Write(std::string_view(chunk).substr(0, n)), n);
    total += n;
  }
  EXPECT_TRUE(b.Truncated());
  EXPECT_EQ(b.Dropped(), 1'611'392);
  std::string s = b.String();
  EXPECT_EQ(s.substr(0, 8'388'608), std::string(8'388'608, 'x'));
  EXPECT_EQ(s.substr(8'388'608),
            "\n... output truncated: 1611392 more bytes were produced and discarded at the "
            "8388608-byte limit ...\n");
}

TEST(OutputBuffer, ExactFillDropsNothingUntilTheNextWrite) {
  OutputBuffer b(4);
  EXPECT_EQ(b.Write("ab"), 2u);
  EXPECT_EQ(b.Write("cd"), 2u);
  EXPECT_FALSE(b.Truncated());
  EXPECT_EQ(b.String(), "abcd");
  EXPECT_EQ(b.Write("efghij"), 6u);
  EXPECT_EQ(b.Dropped(), 6);
  EXPECT_TRUE(b.String().starts_with("abcd\n... output truncated: 6 more bytes"));
  OutputBuffer split(3);
  split.Write("abcdef");
  EXPECT_EQ(split.Dropped(), 3);
  EXPECT_TRUE(split.String().starts_with("abc\n"));
}

TEST(Commands, ShellCommandRunsTheLineUnchanged) {
  Command cmd = ShellCommand(R"(echo "a b" && echo 'c' ; printf '%s' "$0")");
  EXPECT_TRUE(cmd.hide_window);
  EXPECT_EQ(cmd.creation_flags & kCreateNoWindow, kCreateNoWindow);
  auto r = RunProcess(cmd.spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b\nc\n/bin/sh");
  EXPECT_EQ(WindowsShellCommandLine(R"(echo "x" & dir)"), R"(cmd.exe /c "echo "x" & dir")");
}

TEST(Commands, PowerShellCommandText) {
  Command cmd = PowerShellCommand("Get-Date");
  ASSERT_EQ(cmd.spec.argv.size(), 5u);
  EXPECT_EQ(cmd.spec.argv[0], "powershell");
  EXPECT_EQ(cmd.spec.argv[1], "-NoProfile");
  EXPECT_EQ(cmd.spec.argv[2], "-NonInteractive");
  EXPECT_EQ(cmd.spec.argv[3], "-EncodedCommand");
  EXPECT_EQ(cmd.spec.argv[4], EncodePowerShell("$ProgressPreference='SilentlyContinue';Get-Date"));
  EXPECT_TRUE(cmd.hide_window);

  // UTF-16LE, with a surrogate pair for a character outside the basic plane.
  EXPECT_EQ(EncodePowerShell("dir"), "ZABpAHIA");
  EXPECT_EQ(*Base64Decode(EncodePowerShell("é€😀")),
            std::string("\xE9\x00\xAC\x20\x3D\xD8\x00\xDE", 8));
  EXPECT_EQ(WindowsKillTreeArgs(42),
            (std::vector<std::string>{"taskkill", "/T", "/F", "/PID", "42"}));
}

TEST(ToolPath, AugmentsTheSearchPath) {
  TempDir home;
  ASSERT_TRUE(MkdirAll(home.File(".azure/bin")));
  const std::string third = home.File(".azure/bin");
  // One empty part and a trailing blank; only the third tool folder exists.
  EXPECT_EQ(augmentToolPath("/usr/bin::/bin ", home.path()), "/usr/bin:/bin:" + third);
  // Already listed in other letter case and with a trailing separator: no second copy.
  std::string upper = ToUpper(third) + "/";
  EXPECT_EQ(augmentToolPath("/bin:" + upper, home.path()), "/bin:" + upper);
  EXPECT_EQ(augmentToolPath("/bin::", "  "), "/bin::");

  ASSERT_TRUE(MkdirAll(home.File(".azure-kubelogin")));
  EXPECT_EQ(augmentToolPath("/bin", home.path()),
            "/bin:" + home.File(".azure-kubelogin") + ":" + third);
}

TEST(ToolPath, EnvironmentEntry) {
  TempDir home;
  std::vector<std::string> env = {"A=1", "Path=/x", "B=2"};
  // No PATH and no tool folder: the environment stays as it was.
  EXPECT_EQ(localToolEnvFrom(env, home.path()), env);
  ASSERT_TRUE(MkdirAll(home.File(".azure-kubectl")));
  auto out = localToolEnvFrom(env, home.path());
  EXPECT_EQ(out.back(), "PATH=" + home.File(".azure-kubectl"));
  auto replaced = localToolEnvFrom({"PATH=/bin", "Z=1"}, home.path());
  EXPECT_EQ(replaced,
            (std::vector<std::string>{"PATH=/bin:" + home.File(".azure-kubectl"), "Z=1"}));
}

// The state letter of /proc/<pid>/stat, or 0 when the process is gone.
char ProcState(pid_t pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  size_t paren = stat->rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat->size()) return 0;
  return (*stat)[paren + 2];
}

bool Gone(pid_t pid) {
  char s = ProcState(pid);
  return s == 0 || s == 'Z' || s == 'X';
}

TEST(KillShellTree, EndsTheProcessAndWhatItStarted) {
  KillShellTree(nullptr);  // never started: nothing happens

  Command cmd = ShellCommand("sleep 300 & echo $!; sleep 300; wait");
  auto p = Process::Start(cmd.spec);
  ASSERT_TRUE(p) << p.error().message();
  std::mutex mu;
  std::condition_variable cv;
  std::string out;
  std::thread waiter([&] {
    (*p)->Wait(Context::Background(), [&](std::string_view chunk) {
      std::lock_guard lock(mu);
      out.append(chunk);
      cv.notify_all();
    });
  });
  pid_t child = 0;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return out.find('\n') != std::string::npos; }));
    child = std::stoi(out);
  }
  pid_t shell = (*p)->pid();
  EXPECT_FALSE(Gone(child));
  KillShellTree(p->get());
  waiter.join();
  for (int i = 0; i < 100 && !(Gone(child) && Gone(shell)); i++) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Gone(child)) << "the forked child survived";
  EXPECT_TRUE(Gone(shell));
}

TEST(FreeDiskBytes, MeasuresTheNearestExistingAncestor) {
  TempDir tmp;
  EXPECT_EQ(existingAncestor(tmp.File("a/b/c")), tmp.path());
  EXPECT_EQ(existingAncestor("/no-such-root-dir/x"), "/");
  auto free = FreeDiskBytes(tmp.File("a/b/c"));
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_GT(*free, 0);
}

}  // namespace
}  // namespace vl::platform
