/*
 * Tests the search for a log file first on argument lists and temporary folders, then through the
 * HTTP route with a real Node process. FollowRoute supplies a live server, a child that keeps
 * writing its log, and two clients: Plain for answers given before the upgrade and Follow for the
 * WebSocket stream. The tests that start a child need /usr/bin/node and /proc.
 */
#include "api/modules/memory/process_logs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "api/core/config/cfg_testing.h"
#include "api/core/gate/gate_test_support.h"
#include "api/modules/memory/process_labels.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http/mux.h"
#include "wsterm/test_client.h"

namespace vl::modules::memory {
namespace {

using namespace std::chrono_literals;
using api::core::testutil::ScopedEnv;
using api::core::testutil::TempDir;
using api::core::testutil::WorkDir;
using V = std::vector<std::string>;

// Follows a few command lines through both appDirs and appNames, since the search combines the two
// results.
TEST(ProcessLogs, JavaOrNodeNamesAndFolders) {
  V jar = splitCommandLine(R"("C:\Program Files\Java\bin\java.exe" -jar app-2.1.0.jar)");
  ASSERT_EQ(jar.size(), 3u);
  EXPECT_TRUE(isJavaOrNode(jar));
  EXPECT_EQ(appNames(jar), (V{"app", "app-2.1.0"}));
  EXPECT_EQ(appDirs(jar), V{"."});
  EXPECT_EQ(appNames({"java", "-jar", "/srv/orders-service-1.4.2-SNAPSHOT.jar"}),
            (V{"orders-service", "orders-service-1.4.2-SNAPSHOT"}));

  // The jar on the class path adds no folder. The main class loses "Application" and is split at
  // its capitals, giving "order-service".
  V cp = splitCommandLine(
      R"(java -cp "C:\p\orders\target\classes;C:\libs\x.jar" com.acme.OrderServiceApplication)");
  EXPECT_EQ(appDirs(cp), V{"C:/p/orders"});
  EXPECT_EQ(appNames(cp), V{"order-service"});
  // Here the colon separates the entries, unlike the drive colon in the case above.
  EXPECT_EQ(classpathProjects("/p/shop/build/classes/java/main:/libs/y.jar"), V{"/p/shop"});

  V node = splitCommandLine(R"(node --inspect server\index.js)");
  EXPECT_EQ(appDirs(node), V{"server"});
  EXPECT_EQ(appNames(node), (V{"server", "index"}));

  EXPECT_FALSE(isJavaOrNode({"python3", "x.py"}));
  EXPECT_FALSE(isJavaOrNode({}));
  std::string k, v;
  EXPECT_TRUE(flagKeyValue("-Dlogging.file.name=logs/app.log", &k, &v));
  EXPECT_EQ(k, "logging.file.name");
  EXPECT_EQ(v, "logs/app.log");
  EXPECT_FALSE(flagKeyValue("-Dverbose", &k, &v));
}

// The file holds a quoted entry and a plain one on separate lines, so both the removal of quotes
// and the split at line breaks are needed to get the folder. A missing file yields an empty list.
TEST(ProcessLogs, ArgumentFileClasspath) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("cp.txt"), "\"/p/billing/target/classes\"\n/libs/a.jar\n"));
  EXPECT_EQ(classpathProjects("@" + dir.File("cp.txt")), V{"/p/billing"});
  EXPECT_TRUE(classpathProjects("@/nonexistent/args").empty());
}

TEST(ProcessLogs, SearchOrderAndChoice) {
  TempDir dir;
  const std::string app = dir.path() + "/svc";
  ASSERT_TRUE(MkdirAll(app + "/logs"));
  // A flag naming a .json file is looked at but never chosen.
  ASSERT_TRUE(WriteFile(app + "/logs/app.json", "{}"));
  ASSERT_TRUE(WriteFile(app + "/logs/app.log", "line\n"));
  // The flag is relative and resolves against the jar's folder. Its .json target exists but has
  // the wrong extension, so the search moves on to "<jar name>.log" in the logs folder.
  auto [file, tried] = localProcessLogFile(
      {"java", "-Dlogging.file.name=logs/app.json", "-jar", app + "/app.jar"}, "", "");
  EXPECT_EQ(file, app + "/logs/app.log");
  ASSERT_GE(tried.size(), 2u);
  EXPECT_EQ(tried[0], app + "/logs/app.json");
  EXPECT_EQ(tried[1], app + "/logs/app.log");

  // With a usable flag the search ends at once: a single place is listed, and the folders are not
  // looked at.
  auto [first, first_tried] = localProcessLogFile(
      {"java", "-Dlogging.file.name=logs/app.log", "-jar", app + "/app.jar"}, "", "");
  EXPECT_EQ(first, app + "/logs/app.log");
  EXPECT_EQ(first_tried, V{app + "/logs/app.log"});

  // Nothing exists here, so the list shows the complete order for one folder: logs before the
  // folder itself, and in each the folder's name, the script's name, then the pattern.
  auto [none, none_tried] = localProcessLogFile({"node", dir.path() + "/empty/x.js"}, "", "");
  EXPECT_EQ(none, "");
  EXPECT_EQ(none_tried, (V{dir.path() + "/empty/logs/empty.log", dir.path() + "/empty/logs/x.log",
                           dir.path() + "/empty/logs/*.log", dir.path() + "/empty/empty.log",
                           dir.path() + "/empty/x.log", dir.path() + "/empty/*.log"}));
}

// The follow route end to end on a live server, with a real node process of this machine.
class FollowRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    mux_.Handle("/api/logs/stream", [](http::ResponseWriter& w, http::Request& r) {
      // No host is set, which makes this environment count as the local machine; the refusal test
      // sets one for the opposite case.
      actions::Env env{.ID = "local", .Type = "linux"};
      HandleProcessLogStream(w, r, "local", r.Query().Get("pid"), env);
    });
    server_ = std::make_unique<api::core::testing::LiveServer>(mux_.AsHandler());
  }
  void TearDown() override {
    // The guard matters: child_ starts at -1, and kill with -1 signals every process the user may
    // signal.
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
  }
  // node <app>/server.js, which appends a line to <app>/logs/server.log every 100 ms.
  void StartNode(const std::string& app) {
    ASSERT_TRUE(MkdirAll(app + "/logs"));
    // Written before the child starts, so the log exists even if Node has not yet run its first
    // tick.
    ASSERT_TRUE(WriteFile(app + "/logs/server.log", "started\n"));
    ASSERT_TRUE(WriteFile(app + "/server.js",
                          "const fs=require('fs');let n=0;setInterval(()=>fs.appendFileSync("
                          "__dirname+'/logs/server.log','tick '+(n++)+'\\n'),100);"));
    child_ = fork();
    if (child_ == 0) {
      execl("/usr/bin/node", "node", (app + "/server.js").c_str(), static_cast<char*>(nullptr));
      // Without this a failed exec would leave a second copy of the test program running.
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      auto args = processCommandLine(child_);
      // Until exec has happened, /proc shows the test program's own command line, which the route
      // would refuse as neither Java nor Node.
      if (args && !args->empty() && (*args)[0] == "node") return;
      std::this_thread::sleep_for(5ms);
    }
  }
  // An ordinary GET without upgrade headers; refusals are sent before the upgrade, so they arrive
  // as JSON.
  api::core::testing::JSONReply Plain(const std::string& pid) {
    return api::core::testing::CallJSON(api::core::testing::BearerRequest(
        "GET", server_->URL("/api/logs/stream?pid=" + pid), "", ""));
  }
  // Collects frames until the given text appears or the connection ends, and returns what arrived.
  // If the handshake is refused, the response head is returned, so a failing check prints it.
  std::string Follow(int pid, std::string_view until) {
    wsterm::testing::RawClient client(server_->port());
    std::string head = client.Handshake(wsterm::testing::RawClient::Request(
        "websocket", "Upgrade",
        "dGhlIHNhbXBsZSBub25jZQ==", "/api/logs/stream?pid=" + std::to_string(pid)));
    if (!head.starts_with("HTTP/1.1 101")) return head;
    std::string got;
    // Searches the collected text and not the single frame, because the awaited words may be split
    // between frames.
    while (got.find(until) == std::string::npos) {
      auto f = client.ReadFrame();
      if (!f) break;
      got += f->payload;
    }
    // 0x88 is a final frame with the close opcode, which ends the stream from the client's side.
    client.Send(wsterm::testing::RawClient::Frame(0x88, ""));
    return got;
  }
  api::core::testing::GateScope gate_;
  api::core::testing::AuditCapture audit_;
  WorkDir wd_;
  http::ServeMux mux_;
  // Declared after mux_ and so destroyed before it: the server has to be gone before the routes it
  // serves.
  std::unique_ptr<api::core::testing::LiveServer> server_;
  pid_t child_ = -1;
};

TEST_F(FollowRoute, Refusals) {
  // Zero, a sign, a number one past the 32-bit range (2^32) and plain letters cover the ways an id
  // is turned down.
  for (const char* bad : {"0", "-1", "4294967296", "abc"}) {
    auto r = Plain(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.error(), "invalid pid") << bad;
  }
  // The test program is a readable process, so this gets past the reading of /proc and fails at
  // the Java or Node check.
  auto self = Plain(std::to_string(getpid()));
  EXPECT_EQ(self.status, 400);
  EXPECT_EQ(self.error(), Sprintf("process %d is not a Java or Node process", getpid()));
  // Fits 32 bits but lies above the highest id Linux hands out, so parsing succeeds and reading
  // /proc fails.
  auto gone = Plain("999999999");
  EXPECT_EQ(gone.status, 404);
  EXPECT_TRUE(gone.error().starts_with("no readable process 999999999 on this machine: "))
      << gone.error();
  {
    // The gate is asked before the process is read, so the answer is 403 whether or not process 5
    // exists.
    ScopedEnv off("VL_LOCALLOGS", "0");
    auto r = Plain("5");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.error(),
              "following logs on this machine is switched off on this install "
              "(VL_LOCALLOGS=0)");
  }
  // The host makes this environment a remote one. The route is added while the server is already
  // running.
  mux_.Handle("/remote", [](http::ResponseWriter& w, http::Request& r) {
    HandleProcessLogStream(w, r, "box", "5", actions::Env{.ID = "box", .Host = "10.0.0.9"});
  });
  auto remote = api::core::testing::CallJSON(
      api::core::testing::BearerRequest("GET", server_->URL("/remote"), "", ""));
  EXPECT_EQ(remote.error(), "a process is followed only on the environment that is this machine");
}

TEST_F(FollowRoute, FollowsTheLogOfARealNodeProcess) {
  TempDir dir;
  StartNode(dir.path() + "/api");
  // Waiting for the third tick proves that lines appended after the start are sent, not just the
  // content present at the beginning.
  std::string got = Follow(child_, "tick 2");
  EXPECT_NE(got.find("Streaming " + dir.path() + "/api/logs/server.log"), std::string::npos) << got;
  EXPECT_NE(got.find("started"), std::string::npos) << got;
  EXPECT_NE(got.find("tick 2"), std::string::npos) << got;
  auto entries = audit_.Take();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].Action, "service.logs.follow");
  EXPECT_EQ(entries[0].Target, Sprintf("local/pid:%d", child_));
}

// Checks that the explanation names the process and lists the first place tried, the logs folder
// with the application folder's name.
TEST_F(FollowRoute, ExplainsWhereItLookedWhenNothingIsFound) {
  TempDir dir;
  StartNode(dir.path() + "/quiet");
  std::error_code ec;
  // StartNode creates the log itself, so the folder is removed once the child is running.
  std::filesystem::remove_all(dir.path() + "/quiet/logs", ec);
  // These are the last words of the explanation, so the whole text has arrived when the wait ends.
  std::string got = Follow(child_, "in Settings.");
  EXPECT_NE(got.find(Sprintf("No log file found for process %d. It may only write to its "
                             "console, which a\r\nprocess started elsewhere does not share. "
                             "Looked in:\r\n  - %s/quiet/logs/quiet.log\r\n",
                             child_, dir.path())),
            std::string::npos)
      << got;
}

// dir is made before TMPDIR changes, so it lies in the former temporary folder, outside the roots
// in force during the request.
TEST_F(FollowRoute, ALogOutsideTheAllowedRootsIsRefused) {
  TempDir dir;
  StartNode(dir.path() + "/far");
  // Neither the working folder nor the temporary folder holds the log any more.
  ScopedEnv tmp("TMPDIR", std::filesystem::current_path().string().c_str());
  auto r = Plain(std::to_string(child_));
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.error(), "path is outside the allowed filesystem roots");
  auto entries = audit_.Take();
  // The single entry also shows that the refused request was not recorded as a follow.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "fs.denied");
}

}  // namespace
}  // namespace vl::modules::memory
