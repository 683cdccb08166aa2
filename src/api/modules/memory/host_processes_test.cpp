/*
 * Checks the parsers on fixed text, then the whole collector against a live node process, then the
 * HTTP route. The live test forks a child, waits on a pipe until both its listeners are up, takes
 * the listing and ends the child before looking at the result. The route test sends the same
 * request three times and changes just the workspace mode and one environment variable between
 * them.
 */
#include "api/modules/memory/host_processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "api/core/config/cfg_testing.h"
#include "api/core/gate/gate_test_support.h"
#include "api/core/gate/security.h"
#include "api/modules/memory/memory.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http/mux.h"
#include "base/strings.h"
#include "base/testing/net_fixture.h"

namespace vl::modules::memory {
namespace {

using namespace std::chrono_literals;
using api::core::testutil::ScopedEnv;
using api::core::testutil::WorkDir;

// Four rows fall away: the heading, the established connection, the UDP row without a state and
// the row whose id is not a number. Port 8080 stays twice, because the parser keeps one entry per
// row and leaves duplicates to the collector.
TEST(ParseNetstatListening, RowsOfBothFamilies) {
  auto ports = parseNetstatListening(
      "Active Connections\r\n\r\n"
      "  Proto  Local Address          Foreign Address        State           PID\r\n"
      "  TCP    0.0.0.0:8080           0.0.0.0:0              LISTENING       4242\r\n"
      "  TCP    0.0.0.0:8443           0.0.0.0:0              LISTENING       4242\r\n"
      "  TCP    [::]:8080              [::]:0                 LISTENING       4242\r\n"
      "  TCP    127.0.0.1:5000         127.0.0.1:60000        ESTABLISHED     77\r\n"
      "  UDP    0.0.0.0:500            *:*                                    900\r\n"
      "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       x\r\n");
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[4242], (std::vector<std::string>{"8080", "8443", "8080"}));
}

// The second row differs in its state, 01 for an established connection, so inode 12346 must not
// appear.
TEST(ParseProcNetListening, ListenRowsByInode) {
  auto rows = parseProcNetListening(
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "12345 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:1F91 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 "
      "12346 1 0000000000000000 100 0 0 10 0\n");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[12345], "8080");
}

// The expected order follows the document's own keys. Sorted keys would put "default" first and
// "web" ahead of "shop-api".
TEST(KnownServiceIDs, ListsOfTheDocument) {
  EXPECT_EQ(knownServiceIDs(R"({"local":["billing","shop-api"],"default":["billing","web"]})"),
            (std::vector<std::string>{"billing", "shop-api", "web"}));
  EXPECT_TRUE(knownServiceIDs(R"({"a":"b"})").empty());
  EXPECT_TRUE(knownServiceIDs("not json").empty());
}

// The carriage return and line feed turn into two blanks, yet the expected text has one, so the
// masking step also settles the spacing. The 400 trailing characters show that nothing is cut.
TEST(HostCommandLine, OneLineMaskedFullLength) {
  std::string longer(400, 'x');
  EXPECT_EQ(hostCommandLine("node app.js\r\n--token abc " + longer, "node"),
            "node app.js --token *** " + longer);
  EXPECT_EQ(hostCommandLine(" \n ", "java"), "java");
  EXPECT_EQ(processLine({.PID = 7,
                         .Name = "java",
                         .WorkingSetMB = 12.345,
                         .Ports = "8080",
                         .CommandLine = "a|b"}),
            "PROC_METRIC:PID:7|NAME:java|MEM:12.3 MB|PORTS:8080|CMD:a|b");
}

// A real node process of this machine that listens on a loopback port on IPv4 and IPv6 and
// names a configured service on its command line.
TEST(HostProcesses, ListsARealNodeProcessWithItsPortAndService) {
  WorkDir wd;
  ASSERT_TRUE(MkdirAll("config"));
  // The path is relative because loadKnownServicesList looks under the working directory.
  ASSERT_TRUE(WriteFile("config/services.json", R"({"local":["billing","shop-api"]})"));
  auto port = vl::testing::ClosedLoopbackPort();
  ASSERT_TRUE(port);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The child's standard output becomes the pipe. The script prints on its second listen
    // callback, so one read in the parent means that both addresses are bound.
    dup2(ready[1], 1);
    std::string script = Sprintf(
        "const net=require('net');let n=0;const up=()=>{if(++n===2)console.log('up')};"
        "net.createServer().listen(%d,'127.0.0.1',up);net.createServer().listen(%d,'::1',up);"
        "setInterval(()=>{},1000);",
        *port, *port);
    execl("/usr/bin/node", "node", "-e", script.c_str(), "--", "--name=shop-api",
          "--password=s3cret", static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit ends the child without running the test program's exit
    // handlers a second time.
    _exit(127);
  }
  // While the parent held a write end, a child that died early would leave the read below waiting
  // forever; closed, the read returns 0 and the assertion fails.
  close(ready[1]);
  char buf[8] = {};
  ASSERT_GT(read(ready[0], buf, sizeof buf), 0);
  close(ready[0]);

  auto resp = collectPlatformHostProcesses();
  // Ended and reaped before the assertions on the listing, as a failing ASSERT returns at once and
  // would leave the process running.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_TRUE(resp->Processes.has_value());
  const ProcessInfo* found = nullptr;
  for (const auto& p : *resp->Processes) {
    if (p.PID == static_cast<uint32_t>(pid)) found = &p;
  }
  ASSERT_NE(found, nullptr) << resp->Output;
  EXPECT_EQ(found->Name, "node");
  EXPECT_EQ(found->Ports, std::to_string(*port));  // IPv4 and IPv6 shown once
  EXPECT_EQ(found->ServiceID, "shop-api");
  EXPECT_GT(found->WorkingSetMB, 1);
  EXPECT_NE(found->CommandLine.find("--password=***"), std::string::npos) << found->CommandLine;
  // The text lines are checked as well as the record, since both carry the command.
  EXPECT_EQ(resp->Output.find("s3cret"), std::string::npos);
  EXPECT_NE(resp->Output.find(Sprintf("PROC_METRIC:PID:%d|NAME:node|MEM:", pid)),
            std::string::npos);
}

TEST(HostProcesses, RouteAndItsWorkspaceGate) {
  api::core::testing::GateScope gate;
  WorkDir wd;
  http::ServeMux mux;
  RegisterProcessRoutes(mux);
  api::core::testing::LiveServer server(mux.AsHandler());
  auto get = [&] {
    return api::core::testing::CallJSON(
        api::core::testing::BearerRequest("GET", server.URL("/api/host/processes"), "", ""));
  };
  auto ok = get();
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(ok.json.as_object().contains("output"));
  ScopedEnv off("VL_LOCALSERVICES", "0");
  // The mode is on for the one request only and goes off before the checks, so later tests do not
  // inherit it.
  api::core::SetSaaSMode(true);
  auto denied = get();
  api::core::SetSaaSMode(false);
  EXPECT_EQ(denied.status, 403) << denied.body;
  // Same mode and same request as the refused call: the variable alone turns 403 into 200.
  ScopedEnv on("VL_LOCALSERVICES", "1");
  api::core::SetSaaSMode(true);
  auto allowed = get();
  api::core::SetSaaSMode(false);
  EXPECT_EQ(allowed.status, 200) << allowed.body;
}

}  // namespace
}  // namespace vl::modules::memory
