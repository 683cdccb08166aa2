#include "ssh/interactive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/random.h"
#include "base/strings.h"
#include "ssh/pool.h"
#include "ssh/testing/sshd_fixture.h"
#include "ssh/testing/targets.h"

namespace vl::ssh {
namespace {

using namespace std::chrono_literals;
using testing::ClientFor;
using testing::ScopedEnv;
using testing::Sshd;

// Reads until `want` has appeared (true) or the stream ended (false).
bool ReadUntil(Reader& r, std::string& seen, const std::string& want) {
  char buf[4096];
  while (!Contains(seen, want)) {
    auto n = r.Read(buf, sizeof buf);
    if (!n || *n == 0) return false;
    seen.append(buf, *n);
  }
  return true;
}

std::string ReadAll(Reader& r) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

class SshInteractive : public testing::SshdTest {};

TEST_F(SshInteractive, ALoginShellGetsAnXtermOfTheDefaultSize) {
  auto shell = OpenShell(client_, "", 0, 0);
  ASSERT_TRUE(shell) << shell.error().message();
  ASSERT_TRUE((*shell)->Stdin->Write("stty size; echo T=$TERM; tty; exit 3\n"));
  std::string out = ReadAll(*(*shell)->Stdout);
  EXPECT_TRUE(Contains(out, "24 80")) << out;
  EXPECT_TRUE(Contains(out, "T=xterm-256color")) << out;
  EXPECT_TRUE(Contains(out, "/dev/pts/")) << out;
  auto done = (*shell)->Wait();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "Process exited with status 3");
}

TEST_F(SshInteractive, ResizeChangesTheTerminal) {
  auto shell = OpenShell(client_, "", 100, 30);
  ASSERT_TRUE(shell) << shell.error().message();
  auto& sh = **shell;
  std::string seen;
  ASSERT_TRUE(sh.Stdin->Write("stty size\n"));
  ASSERT_TRUE(ReadUntil(*sh.Stdout, seen, "30 100")) << seen;
  EXPECT_TRUE(sh.Resize(0, 50)) << "a size that is not positive is ignored";
  ASSERT_TRUE(sh.Resize(120, 40));
  ASSERT_TRUE(sh.Stdin->Write("stty size\n"));
  ASSERT_TRUE(ReadUntil(*sh.Stdout, seen, "40 120")) << seen;
  ASSERT_TRUE(sh.Stdin->Write("exit\n"));
  EXPECT_TRUE(sh.Wait());
}

TEST_F(SshInteractive, ClosingAShellKeepsThePooledConnection) {
  auto shell = OpenShell(client_, "exec sleep 100", 200, 24);
  ASSERT_TRUE(shell) << shell.error().message();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE((*shell)->Close());
  char buf[16];
  auto n = (*shell)->Stdout->Read(buf, sizeof buf);
  EXPECT_TRUE(!n || *n == 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto r = RunPooled(client_, "echo still");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output, "still\n");
  EXPECT_EQ(PooledConnectionCount(client_), 1u);
}

TEST_F(SshInteractive, AStreamYieldsBothOutputsInOrderAndThenEnds) {
  auto stream =
      OpenStream(client_, "echo one; sleep 0.2; echo two >&2; sleep 0.2; echo three; exit 1");
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(ReadAll(*(*stream)->Stdout), "one\ntwo\nthree\n");
  EXPECT_TRUE((*stream)->Close());
}

TEST_F(SshInteractive, AReaderThatStopsHoldsTheCommandBack) {
  // The command reports how far it got; an unread stream must stop it well before the end.
  const std::string progress = "/tmp/vl-progress-" + RandomHex(6);
  auto stream = OpenStream(client_,
                           "i=0; while [ $i -lt 4000 ]; do head -c 16384 /dev/zero; "
                           "i=$((i+1)); echo $i > " +
                               progress + "; done");
  ASSERT_TRUE(stream) << stream.error().message();
  std::this_thread::sleep_for(1500ms);
  // 4000 x 16 KiB is 64 MiB; the channel window and the reader's queue hold far less.
  int reached = std::atoi(ReadFile(progress).value_or("0").c_str());
  EXPECT_GT(reached, 0);
  EXPECT_LT(reached, 200) << "the command ran ahead of its reader";
  (*stream)->Close();
  // Without its reader the command goes on rewriting the file: end it before the file goes.
  sshd_->KillSessions();
  (void)RemoveFile(progress);
}

}  // namespace
}  // namespace vl::ssh
