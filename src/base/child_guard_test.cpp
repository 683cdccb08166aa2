// The guard that ends the panel's child process groups with the panel.
#include "base/child_guard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/process.h"
#include "base/testing/processes.h"
#include "base/testing/temp_dir.h"

namespace vl {
namespace {

using namespace std::chrono_literals;
using vl::testing::Alive;
using vl::testing::Eventually;
using vl::testing::PidIn;

TEST(ChildGuard, AKilledParentTakesEveryProcessOfItsChildrensGroupsAlong) {
  vl::testing::TempDir dir("vl-guard");
  // A stand-in for the panel: it starts the guard and two children, one of which has put a
  // process of its own in the background (as git clone starts its helpers), and one that has
  // ended already, then waits to be killed.
  pid_t panel = ::fork();
  ASSERT_GE(panel, 0);
  if (panel == 0) {
    StartChildGuard();
    auto ended = RunProcess({.argv = {"true"}});
    auto a = Process::Start({.argv = {"sleep 300 & echo $! > " + dir.File("helper") +
                                      "; echo $$ > " + dir.File("leader") + "; wait"},
                             .shell = true});
    auto b = Process::Start(
        {.argv = {"echo $$ > " + dir.File("other") + "; exec sleep 300"}, .shell = true});
    if (!ended || !a || !b) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  pid_t helper = PidIn(dir.File("helper")), leader = PidIn(dir.File("leader")),
        other = PidIn(dir.File("other"));
  ASSERT_TRUE(Alive(helper) && Alive(leader) && Alive(other));
  ::kill(panel, SIGKILL);
  ::waitpid(panel, nullptr, 0);
  EXPECT_TRUE(Eventually([&] { return !Alive(helper) && !Alive(leader) && !Alive(other); }, 10s))
      << "left running: helper " << Alive(helper) << ", leader " << Alive(leader) << ", other "
      << Alive(other);
  for (pid_t p : {helper, leader, other}) {
    if (Alive(p)) ::kill(p, SIGKILL);
  }
}

}  // namespace
}  // namespace vl
