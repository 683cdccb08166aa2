// A real JVM of this machine, built and started by the test: a jar that listens on a loopback
// port, holds some memory and writes a log file beside it. It is labelled by its jar, listed
// with its port, and its log is found from its command line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "api/core/config/cfg_testing.h"
#include "api/modules/memory/host_processes.h"
#include "api/modules/memory/process_labels.h"
#include "api/modules/memory/process_logs.h"
#include "base/files.h"
#include "base/format.h"
#include "base/testing/net_fixture.h"
#include "base/testing/processes.h"
#include "procmem/procmem.h"

namespace vl::modules::memory {
namespace {

using namespace std::chrono_literals;
using api::core::testutil::TempDir;
using api::core::testutil::WorkDir;

// Writing one byte in every 4096 touches each page, so the 32 MiB (32 << 20 bytes) become resident
// and not merely reserved. The endless loop still reads the array, which keeps it in use. "up" is
// printed after the socket is bound and the log written, so whoever reads it can count on both.
constexpr const char* kMain = R"(
import java.io.*;
import java.net.*;
public class Main {
  public static void main(String[] a) throws Exception {
    byte[] keep = new byte[32 << 20];
    for (int i = 0; i < keep.length; i += 4096) keep[i] = 1;
    ServerSocket s = new ServerSocket(Integer.parseInt(a[0]), 5, InetAddress.getByName("127.0.0.1"));
    File dir = new File(System.getProperty("app.home"), "logs");
    dir.mkdirs();
    try (PrintWriter w = new PrintWriter(new FileWriter(new File(dir, "billing.log"), true))) {
      w.println("billing ready");
    }
    System.out.println("up");
    System.out.flush();
    while (true) { Thread.sleep(1000); if (keep[0] == 2) s.close(); }
  }
}
)";

// The command needs a shell for its cd, && and redirections; a result of 0 means that it
// succeeded.
int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

TEST(Jvm, LabelPortPrivateMemoryAndLog) {
  // Skips before anything is created or started on a machine without a compiler.
  if (access("/usr/bin/javac", X_OK) != 0) GTEST_SKIP() << "needs openjdk-17-jdk-headless";
  WorkDir wd;
  TempDir dir;
  const std::string app = dir.path() + "/billing";
  ASSERT_TRUE(MkdirAll(app + "/src"));
  ASSERT_TRUE(WriteFile(app + "/src/Main.java", kMain));
  // The && chain makes the 0 cover compiling and packing alike. The version in the jar's name
  // matters, as the label checks below expect "billing-1.2.0".
  ASSERT_EQ(Shell("cd " + app +
                  " && javac -d classes src/Main.java >/dev/null 2>&1 && "
                  "jar --create --file billing-1.2.0.jar --main-class Main -C classes . "
                  ">/dev/null 2>&1"),
            0);
  auto port = vl::testing::ClosedLoopbackPort();
  ASSERT_TRUE(port);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(ready[1], 1);
    // The property has to come before -jar to reach the JVM; what follows the jar goes to main,
    // where a[0] is the port.
    std::string home = "-Dapp.home=" + app;
    std::string jar = app + "/billing-1.2.0.jar";
    std::string port_text = std::to_string(*port);
    execl("/usr/bin/java", "java", "-Xmx128m", home.c_str(), "-jar", jar.c_str(), port_text.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // Leaves the child as the sole holder of the write end, so a JVM that fails to start ends the
  // read with 0.
  close(ready[1]);
  char buf[4] = {};
  ASSERT_GT(read(ready[0], buf, sizeof buf), 0);
  close(ready[0]);

  // Everything is gathered while the JVM lives, and it is ended before the results are asserted
  // on.
  auto args = processCommandLine(pid);
  auto table = procmem::ReadLocal();
  auto listed = collectPlatformHostProcesses();
  // When the arguments could not be read, an empty pair stands in, so the error is not
  // dereferenced here and the ASSERT on args reports it.
  auto [log, tried] = args ? localProcessLogFile(*args, "", "")
                           : std::pair<std::string, std::vector<std::string>>{};
  vl::testing::EndJvm(pid);

  ASSERT_TRUE(args) << args.error().message();
  EXPECT_EQ(processLabelArgs("java", pid, *args), "billing-1.2.0");
  EXPECT_EQ(appNames(*args), (std::vector<std::string>{"billing", "billing-1.2.0"}));
  EXPECT_EQ(log, app + "/logs/billing.log");

  ASSERT_TRUE(table) << table.error().message();
  const procmem::Process* row = nullptr;
  // The pair holds the host's figures first and the process rows second.
  for (const auto& p : table->second) {
    if (p.PID == pid) row = &p;
  }
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Name, "java");
  EXPECT_GE(row->RSSMB, 30);  // the touched 32 MiB are private to it

  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_TRUE(listed->Processes);
  bool found = false;
  for (const auto& p : *listed->Processes) {
    if (p.PID != static_cast<uint32_t>(pid)) continue;
    found = true;
    EXPECT_EQ(p.Ports, std::to_string(*port));
  }
  EXPECT_TRUE(found) << listed->Output;
}

}  // namespace
}  // namespace vl::modules::memory
