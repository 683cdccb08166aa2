#include "winsession/winsession.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"

namespace vl::winsession {
namespace {

using namespace std::chrono_literals;

using vl::testing::LogCapture;
using vl::testing::TempDir;

TEST(SessionWatcher, RunsTheHandlerOnceForAnyNumberOfRequests) {
  LogCapture logs;
  SessionWatcher w(10s, [] { ADD_FAILURE() << "watchdog fired"; });
  EXPECT_FALSE(w.Close("SIGTERM"));  // nothing installed yet
  EXPECT_FALSE(w.Install(nullptr));
  std::atomic<int> calls = 0;
  EXPECT_TRUE(w.Install([&] { calls++; }));
  EXPECT_FALSE(w.Install([&] { calls += 100; }));
  EXPECT_TRUE(w.Close("SIGTERM"));
  EXPECT_TRUE(w.Close("SIGHUP"));
  EXPECT_EQ(calls, 1);
  EXPECT_NE(logs.Text().find("Asked to close by SIGTERM (installer, logoff or shutdown)"),
            std::string::npos);
}

TEST(SessionWatcher, EndsTheProcessWhenQuittingHangs) {
  LogCapture logs;
  std::promise<void> exited;
  auto fired = exited.get_future();
  SessionWatcher w(200ms, [&] { exited.set_value(); });
  w.Install([&] { fired.wait(); });  // a quit that only the watchdog ends
  auto start = std::chrono::steady_clock::now();
  w.Close("SIGHUP");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_NE(logs.Text().find("shutdown did not finish within 200ms; exiting anyway"),
            std::string::npos);
}

// A copy of this very program (a fork of the test) that either quits on SIGTERM or ignores it.
// Returns once the copy is ready.
pid_t ForkCopy(bool ignore_term) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (ignore_term) ::signal(SIGTERM, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    [[maybe_unused]] auto n = ::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  char c;
  [[maybe_unused]] auto n = ::read(ready[0], &c, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  return pid;
}

bool Gone(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid;
}

const StopOptions kQuick{.timeout = 2s, .kill_wait = 2s, .pause = 10ms};

TEST(StopOthers, ClosesTheCopyNamedByThePidFile) {
  TempDir tmp("vl-session");
  const std::string& dir = tmp.path();
  pid_t pid = ForkCopy(false);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WriteFile(PidFilePath(dir), std::to_string(pid) + "\n"));
  auto r = StopOthers(PidFilePath(dir), kQuick);
  EXPECT_EQ(r.found, 1);
  EXPECT_EQ(r.closed, 1);
  EXPECT_EQ(r.ended, 0);
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(Gone(pid));
}

TEST(StopOthers, EndsACopyThatIgnoresTheRequest) {
  TempDir tmp("vl-session");
  const std::string& dir = tmp.path();
  pid_t pid = ForkCopy(true);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WriteFile(PidFilePath(dir), std::to_string(pid)));
  auto r = StopOthers(PidFilePath(dir), {.timeout = 300ms, .kill_wait = 2s, .pause = 10ms});
  EXPECT_EQ(r.found, 1);
  EXPECT_EQ(r.closed, 0);
  EXPECT_EQ(r.ended, 1);
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(Gone(pid));
}

TEST(StopOthers, LeavesEverythingElseAlone) {
  TempDir tmp("vl-session");
  const std::string& dir = tmp.path();
  // Another program under the recorded id: not a copy of this one.
  auto other = Process::Start({.argv = {"sleep", "30"}});
  ASSERT_TRUE(other);
  const std::string cases[] = {std::to_string((*other)->pid()),
                               std::to_string(::getpid()),
                               "not a pid",
                               "",
                               "0",
                               "99999999"};
  for (const auto& content : cases) {
    ASSERT_TRUE(WriteFile(PidFilePath(dir), content));
    auto r = StopOthers(PidFilePath(dir), kQuick);
    EXPECT_EQ(r.found, 0) << content;
    EXPECT_FALSE(r.error) << content;
  }
  EXPECT_EQ(::kill((*other)->pid(), 0), 0);  // still running
  (*other)->Signal(SIGKILL);
  (*other)->Wait();
  auto none = StopOthers(dir + "/missing.pid", kQuick);
  EXPECT_EQ(none.found, 0);
  EXPECT_FALSE(none.error);
}

TEST(PidFile, IsRemovedOnlyByItsOwnProcess) {
  TempDir tmp("vl-session");
  const std::string& dir = tmp.path();
  ASSERT_TRUE(WritePidFile(dir));
  EXPECT_EQ(ReadFile(PidFilePath(dir)).value_or(""), std::to_string(::getpid()) + "\n");
  RemovePidFile(dir);
  EXPECT_FALSE(PathExists(PidFilePath(dir)));
  ASSERT_TRUE(WriteFile(PidFilePath(dir), "1\n"));
  RemovePidFile(dir);
  EXPECT_TRUE(PathExists(PidFilePath(dir)));
}

}  // namespace
}  // namespace vl::winsession
