#include "localpty/localpty.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace vl::localpty {
namespace {

using namespace std::chrono_literals;

// Reads a terminal on a task of its own until the end, so that a test can wait for text with
// a limit instead of blocking in Read.
class Output {
 public:
  explicit Output(PTY& pty)
      : thread_([this, &pty] {
          char buf[4096];
          for (;;) {
            auto n = pty.Read(buf, sizeof buf);
            std::lock_guard lock(mu_);
            if (!n || *n == 0) {
              ended_ = true;
              cv_.notify_all();
              return;
            }
            text_.append(buf, *n);
            cv_.notify_all();
          }
        }) {}
  ~Output() { thread_.join(); }

  bool WaitFor(std::string_view needle, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos; });
  }
  bool WaitEnd(std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
  std::thread thread_;
};

int OpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) n++;
  ::closedir(d);
  return n;
}

// Running or stopped; a zombie waiting for its reaper counts as ended.
bool Alive(pid_t pid) {
  FILE* f = ::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return false;
  char buf[512] = {0};
  size_t n = ::fread(buf, 1, sizeof buf - 1, f);
  ::fclose(f);
  std::string_view stat(buf, n);
  size_t paren = stat.rfind(')');
  return paren != std::string_view::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST(ClampSize, DefaultsAndCeiling) {
  struct Case {
    int value, def, want;
  } cases[] = {{0, 80, 80},      {-5, 24, 24},     {1, 80, 1},
               {1000, 80, 1000}, {1001, 80, 1000}, {5000, 24, 1000}};
  for (const auto& c : cases) EXPECT_EQ(clampSize(c.value, c.def), c.want) << c.value;
}

TEST(PTY, StartsAtTheClampedSize) {
  struct Case {
    int cols, rows;
    std::string want;
  } cases[] = {{0, -5, "24 80"}, {5000, 2000, "1000 1000"}, {120, 40, "40 120"}};
  for (const auto& c : cases) {
    auto p = PTY::Start({"/bin/sh", "-c", "stty size"}, c.cols, c.rows);
    ASSERT_TRUE(p) << p.error().message();
    Output out(**p);
    ASSERT_TRUE(out.WaitEnd());
    EXPECT_NE(out.Text().find(c.want), std::string::npos)
        << c.cols << "x" << c.rows << ": " << out.Text();
    (*p)->Close();
  }
}

TEST(PTY, KeystrokesInOutputOutResize) {
  auto p = PTY::Start({"/bin/sh"}, 80, 24);
  ASSERT_TRUE(p) << p.error().message();
  PTY& pty = **p;
  Output out(pty);
  // The quotes keep the typed line (echoed by the terminal) apart from the command's output.
  ASSERT_TRUE(pty.Write("echo hel''lo; tty\n"));
  ASSERT_TRUE(out.WaitFor("hello")) << out.Text();
  ASSERT_TRUE(out.WaitFor("/dev/pts/")) << out.Text();

  ASSERT_TRUE(pty.Resize(120, 40));
  ASSERT_TRUE(pty.Write("stty size | sed 's/^/si''ze=/'\n"));
  ASSERT_TRUE(out.WaitFor("size=40 120")) << out.Text();
  // A size of zero changes nothing.
  ASSERT_TRUE(pty.Resize(0, 30));
  ASSERT_TRUE(pty.Write("stty size | sed 's/^/ag''ain=/'\n"));
  ASSERT_TRUE(out.WaitFor("again=40 120")) << out.Text();

  ASSERT_TRUE(pty.Write("exit 3\n"));
  ASSERT_TRUE(out.WaitEnd()) << out.Text();
  pty.Close();
  ASSERT_TRUE(pty.WaitStatus());
  EXPECT_TRUE(WIFEXITED(*pty.WaitStatus()));
  EXPECT_EQ(WEXITSTATUS(*pty.WaitStatus()), 3);
}

TEST(PTY, InterruptReachesTheForegroundProgram) {
  auto p = PTY::Start({"/bin/sh"}, 80, 24);
  ASSERT_TRUE(p) << p.error().message();
  Output out(**p);
  ASSERT_TRUE((*p)->Write("sleep 30; echo not''interrupted\n"));
  std::this_thread::sleep_for(300ms);  // let sleep start; an earlier ^C only ends the line
  ASSERT_TRUE((*p)->Write("\x03"));
  ASSERT_TRUE((*p)->Write("echo after''int\n"));
  EXPECT_TRUE(out.WaitFor("afterint")) << out.Text();
  EXPECT_EQ(out.Text().find("notinterrupted"), std::string::npos);
  (*p)->Close();
}

TEST(PTY, ProgramThatEndsByItself) {
  auto p = PTY::Start({"/bin/sh", "-c", "printf 'last words'"}, 80, 24);
  ASSERT_TRUE(p) << p.error().message();
  PTY& pty = **p;
  Output out(pty);
  ASSERT_TRUE(out.WaitEnd());
  EXPECT_EQ(out.Text(), "last words");
  // Wait until the watcher has seen the end; then the terminal takes no more calls.
  for (int i = 0; i < 100 && pty.Write("x"); i++) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pty.Write("more input"));
  EXPECT_TRUE(pty.Resize(100, 30));
  EXPECT_TRUE(pty.Close());
  ASSERT_TRUE(pty.WaitStatus());
  EXPECT_TRUE(WIFEXITED(*pty.WaitStatus()));
  EXPECT_EQ(WEXITSTATUS(*pty.WaitStatus()), 0);
}

TEST(PTY, CloseEndsTheProgramAndItsGroup) {
  auto p = PTY::Start({"/bin/sh", "-c", "sleep 300 & echo child=$!; wait"}, 80, 24);
  ASSERT_TRUE(p) << p.error().message();
  PTY& pty = **p;
  pid_t leader = pty.pid();
  Output out(pty);
  ASSERT_TRUE(out.WaitFor("\n")) << out.Text();
  std::string text = out.Text();
  pid_t child = std::stoi(text.substr(text.find("child=") + 6));
  ASSERT_TRUE(Alive(child));

  EXPECT_TRUE(pty.Close());  // also ends the blocked Read of the output task
  EXPECT_TRUE(out.WaitEnd());
  EXPECT_FALSE(Alive(leader));
  for (int i = 0; i < 100 && Alive(child); i++) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(Alive(child));
  ASSERT_TRUE(pty.WaitStatus());
  EXPECT_TRUE(WIFSIGNALED(*pty.WaitStatus()));

  EXPECT_TRUE(pty.Close());
  char buf[16];
  auto r = pty.Read(buf, sizeof buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  EXPECT_FALSE(pty.Write("late"));
  EXPECT_TRUE(pty.Resize(90, 30));
}

TEST(PTY, StartFailuresLeaveNothingBehind) {
  int before = OpenFds();
  auto empty = PTY::Start({}, 80, 24);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "localpty: empty command");
  auto missing = PTY::Start({"vl-no-such-program", "-x"}, 80, 24);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "localpty: start vl-no-such-program: no such file or directory");
  EXPECT_EQ(OpenFds(), before);
}

}  // namespace
}  // namespace vl::localpty
