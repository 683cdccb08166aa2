/*
 * Tests the /proc readers and the process killer, partly on prepared table files and partly on the
 * live system. Listening supplies a real socket whose port the manager must find under this
 * process's id, and a shell with two background children supplies a tree to kill. The remaining
 * tests compare the refusals and the Windows argument lists, which need no Windows machine.
 */
#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>

#include "base/files.h"
#include "base/testing/temp_dir.h"

namespace vl::platform {
namespace {

using namespace std::chrono_literals;

// A listening TCP socket on a free loopback port, closed with the object.
class Listening {
 public:
  // The port stays 0 in the zeroed address, so the kernel picks a free one at bind and getsockname
  // has to be asked which. listen is needed too, since a socket that is merely bound is not in the
  // LISTEN state the tables are filtered by.
  Listening() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = std::to_string(ntohs(a.sin_port));
  }
  ~Listening() { ::close(fd_); }
  const std::string& port() const { return port_; }

 private:
  int fd_ = -1;
  std::string port_;
};

TEST(ServiceManager, ReadsListeningSocketsFromBothTables) {
  vl::testing::TempDir proc;
  ASSERT_TRUE(MkdirAll(proc.File("net")));
  // ListeningSockets drops the first line of each table unread, so the prepared files need this
  // header or their first socket would be lost.
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  // 1F90 = 8080 listening, 0050 = 80 established, 1F91 = 8081 listening on IPv6.
  ASSERT_TRUE(WriteFile(proc.File("net/tcp"),
                        head + "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 "
                               "00000000  1000        0 4711 1 0000000000000000 100 0 0 10 0\n"
                               "   1: 0100007F:0050 0100007F:9C40 01 00000000:00000000 00:00000000 "
                               "00000000  1000        0 4712 1 0000000000000000 100 0 0 10 0\n"));
  ASSERT_TRUE(WriteFile(proc.File("net/tcp6"),
                        head +
                            "   0: 00000000000000000000000000000000:1F91 "
                            "00000000000000000000000000000000:0000 0A 00000000:00000000 "
                            "00:00000000 00000000  1000        0 4713 1 0000000000000000 100 0 0 "
                            "10 0\n"));
  auto sockets = ListeningSockets(proc.path());
  // Two of the three rows remain: the established one has state 01 and is dropped. The IPv4 table
  // is read first, so 8080 comes before 8081.
  ASSERT_EQ(sockets.size(), 2u);
  EXPECT_EQ(sockets[0], std::make_pair(std::string("8080"), std::string("4711")));
  EXPECT_EQ(sockets[1], std::make_pair(std::string("8081"), std::string("4713")));
}

TEST(ServiceManager, FindsThisProcessListening) {
  Listening l;
  auto m = NewSystemServiceManager();
  // Other programs on the machine may be listening as well, so the test asks whether the port is
  // contained and does not compare whole sets.
  EXPECT_TRUE(m->ListeningPorts().contains(l.port()));
  auto by_pid = m->ListeningPortsByProcess();
  ASSERT_TRUE(by_pid.contains(static_cast<int>(::getpid())));
  const auto& mine = by_pid[static_cast<int>(::getpid())];
  EXPECT_NE(std::find(mine.begin(), mine.end(), l.port()), mine.end());
  // The name has 16 characters, one more than the kernel keeps in comm, so this full match comes
  // from the exe link.
  EXPECT_EQ(m->ImageName(static_cast<int>(::getpid())), "vl_platform_test");
}

TEST(ServiceManager, EndsAProcessWithEverythingItStarted) {
  ProcessSpec spec;
  // The children keep the output pipe open: Wait ends only once they are gone too.
  spec.argv = {"sleep 30 & sleep 30 & wait"};
  spec.shell = true;
  auto p = Process::Start(spec);
  ASSERT_TRUE(p) << p.error().message();
  // Let the shell start its children before the tree is taken.
  for (int i = 0; i < 100; ++i) {
    auto children = ReadFile("/proc/" + std::to_string((*p)->pid()) + "/task/" +
                             std::to_string((*p)->pid()) + "/children");
    if (children && std::count(children->begin(), children->end(), ' ') >= 2) break;
    usleep(20000);
  }
  // The clock starts after the polling, so the limit below measures the kill and the wait alone.
  auto started = std::chrono::steady_clock::now();
  NewSystemServiceManager()->KillProcessTree((*p)->pid());
  auto res = (*p)->Wait();
  EXPECT_EQ(res.signal, SIGKILL);
  // A sleep that survived would hold the pipe for close to 30 seconds, so finishing within 10
  // shows that the children died with the shell.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(ServiceManager, ThisPlatformHasNoServiceManager) {
  auto m = NewSystemServiceManager();
  EXPECT_FALSE(m->CanControl());
  EXPECT_EQ(m->QueryServiceState("VL_web"), kServiceNotInstalled);
  auto started = m->StartService("VL_web");
  // Stops the test here on an unexpected success, because error() is read next.
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "starting a service needs the Windows service control manager, which this platform "
            "does not have");
  EXPECT_FALSE(m->StopService("VL_web"));
  // Schtasks carries its refusal in the error member of ToolOutput, not in a Result as the start
  // and stop calls do.
  EXPECT_TRUE(m->Schtasks({"/run", "/tn", "VL_web"}).error.has_value());
}

TEST(ServiceManager, WindowsProgramLines) {
  EXPECT_EQ(TaskkillTreeArgv(4242),
            (std::vector<std::string>{"taskkill", "/pid", "4242", "/t", "/f"}));
  EXPECT_EQ(NetstatArgv(), (std::vector<std::string>{"netstat", "-ano"}));
  EXPECT_EQ(SchtasksArgv({"/end", "/tn", "VL_web"}),
            (std::vector<std::string>{"schtasks", "/end", "/tn", "VL_web"}));
  auto spec = WindowsToolSpec(SchtasksArgv({"/query"}));
  EXPECT_EQ(spec.timeout, Duration(60s));
  EXPECT_TRUE(spec.merge_stderr);
  // Without a shell each argument reaches the program as one element, so a task name with blanks
  // needs no quoting.
  EXPECT_FALSE(spec.shell);
}

}  // namespace
}  // namespace vl::platform
