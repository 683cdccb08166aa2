// Log following and download: over OpenSSH's sshd with a docker stand-in on its search path,
// through a local docker stand-in, and from log files of this machine.
#include "api/modules/services/logs/logstream.h"

#include <gtest/gtest.h>

#include <atomic>

#include "api/core/with_deps.h"
#include "api/modules/services/forwards/forward_test_support.h"
#include "api/modules/services/logs/logstream_internal.h"
#include "base/hash.h"
#include "base/http/mux.h"

namespace vl::modules::services {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::Eventually;
using testing::Reply;
using testing::WsSession;

// Runs the log routes on a live server against five stored environments: one over SSH, a local
// docker one, this machine with its own log folder, a Windows one and a VMware one. The stream
// counter and the trim hook belong to the process, not to the fixture, so each test has to hand
// them back idle.
class LogStreams : public testing::EnvFixture {
 protected:
  void SetUp() override {
    EnvFixture::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function, so without this
    // check the set-up would go on with a half-built fixture.
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(MkdirAll(wd_.File("host/logs")));
    WriteEnvs({SSHEnv("box", "", "Box"), R"({"id":"dock-here","type":"docker","host":""})",
               Sprintf(R"({"id":"self","type":"linux","host":"","rootPath":%q,"logsPath":%q})",
                       wd_.File("host"), wd_.File("host/logs")),
               R"({"id":"win","type":"windows","host":"192.0.2.10"})",
               R"({"id":"vm","type":"vmware","host":"192.0.2.11"})"});
    LogStreamDeps deps = Deps();
    // Set after Deps(), so a fixture that overrides the other settings still counts its trims.
    deps.memory_trim = [this] { trims_++; };
    RegisterLogStreamRoutes(mux_, deps);
    server_ = std::make_unique<api::core::testing::LiveServer>(mux_.AsHandler());
  }
  void TearDown() override {
    // The server goes first, so that no new request can raise the stream count while it is awaited
    // below.
    server_.reset();
    // A remote `tail -f` notices its closed stream at its next write.
    (void)AppendFile(bin_.File("docker.log"), "end\n");
    EXPECT_TRUE(Eventually([] { return OpenLogStreams() == 0; }));
    // The trim hook counts into this fixture: every pending trim must have run before it goes.
    EXPECT_TRUE(Eventually([] { return PendingMemoryTrims() == 0; }));
    // The heap trim again, so that no later stream counts into this fixture once it is gone.
    http::ServeMux spare;
    RegisterLogStreamRoutes(spare);
  }
  // What the routes are registered with besides the trim; the real time limit unless a fixture
  // shortens it.
  virtual LogStreamDeps Deps() const { return {}; }
  // Replaces the whole log. A failed ASSERT here leaves only this helper; the calling test goes
  // on.
  void Log(std::string_view text) { ASSERT_TRUE(WriteFile(bin_.File("docker.log"), text, 0666)); }
  void More(std::string_view text) { ASSERT_TRUE(AppendFile(bin_.File("docker.log"), text)); }
  // A missing file reads as empty text, so the comparison with the expected arguments fails
  // instead of the test crashing.
  std::string Args() {
    return std::string(TrimSpace(ReadFile(bin_.File("docker.args")).value_or("")));
  }
  int port() const { return server_->port(); }

  // Declared before server_, whose handler is made from it: members are destroyed in reverse
  // order, so the routes outlive the server even if TearDown did not reset it.
  http::ServeMux mux_;
  std::unique_ptr<api::core::testing::LiveServer> server_;
  // Atomic because the hook runs after a delay, while the test thread may be reading the count.
  std::atomic<int> trims_{0};
};

// Lowers only the time limit. SetUp calls the override through the finished object, so the server
// is registered with 300 ms from the start.
class ShortLivedLogStreams : public LogStreams {
 protected:
  LogStreamDeps Deps() const override { return {.max_life = 300ms}; }
};

// Follows one stream through its whole life: the last lines, a new line, an output larger than one
// frame, the close, then the trim and the audit entry.
TEST_F(LogStreams, FollowsAGrowingLogOverSSH) {
  Log("l1\nl2\nl3\nl4\nl5\n");
  WsSession ws(port(), "/api/logs/stream?env=box&service=web&lines=3");
  ASSERT_TRUE(ws.Upgraded()) << ws.head();
  // With lines=3 the five-line log starts at l3.
  ASSERT_TRUE(ws.WaitOutput("l3\nl4\nl5\n")) << ws.Output();
  EXPECT_EQ(Args(), "logs -f --tail 3 web");
  EXPECT_EQ(OpenLogStreams(), 1);
  More("l6\n");
  ASSERT_TRUE(ws.WaitOutput("l5\nl6\n")) << ws.Output();
  // 20000 bytes at no more than 4096 a frame need at least five frames, so this shows both that
  // long output is split and that it arrives complete.
  const std::string big(20000, 'x');
  More(big + "\n");
  ASSERT_TRUE(ws.WaitOutput(big)) << ws.Output().size();
  // Checked at the end, because a line before the requested tail could also have turned up later.
  EXPECT_EQ(ws.Output().find("l2"), std::string::npos);
  for (const auto& f : ws.Frames()) EXPECT_LE(f.size(), 4096u);
  EXPECT_TRUE(ws.Text().empty());

  ws.SendClose();
  ASSERT_TRUE(ws.WaitClosed());
  EXPECT_TRUE(Eventually([] { return OpenLogStreams() == 0; }));
  // This was the only open stream, so closing it brings the count to zero and starts the delayed
  // trim.
  EXPECT_TRUE(Eventually([&] { return trims_ == 1; }));
  // One entry stands for the whole follow, and an end that comes from the browser is still "ok".
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "service.logs.follow");
  EXPECT_EQ(entries[0].Target, "box/web");
  EXPECT_EQ(entries[0].Result, "ok");
}

TEST_F(LogStreams, PastLinesShownFirst) {
  Log("only\n");
  // An empty, zero or non-numeric count falls back to 200, a count above 5000 is cut to 5000, and
  // 42 passes unchanged.
  struct Case {
    std::string lines, want;
  } cases[] = {{"", "--tail 200"},
               {"0", "--tail 200"},
               {"abc", "--tail 200"},
               {"9999", "--tail 5000"},
               {"42", "--tail 42"}};
  for (const auto& c : cases) {
    WsSession ws(port(), "/api/logs/stream?env=box&service=api&lines=" + c.lines);
    ASSERT_TRUE(ws.Upgraded()) << ws.head();
    // Waiting for output proves that this round's command has run; without it Args() could still
    // hold the previous round's arguments.
    ASSERT_TRUE(ws.WaitOutput("only\n"));
    EXPECT_EQ(Args(), "logs -f " + c.want + " api") << c.lines;
  }
}

// Two followers of one log show that a process ends with its own socket, while the trim waits for
// the last socket of all.
TEST_F(LogStreams, ALocalDockerFollowThatEndsWithTheSocket) {
  Log("here 1\nhere 2\n");
  WsSession first(port(), "/api/logs/stream?env=dock-here&service=web&runtime=docker");
  ASSERT_TRUE(first.Upgraded()) << first.head();
  ASSERT_TRUE(first.WaitOutput("here 1\nhere 2\n")) << first.Output();
  EXPECT_EQ(Args(), "logs -f --tail 200 web");
  // Read before the second stream starts, so the id belongs to the first one. A missing file gives
  // 0, which the next check rejects.
  const pid_t tail = std::stoi(ReadFile(bin_.File("docker.pid")).value_or("0"));
  ASSERT_GT(tail, 0);
  More("here 3\n");
  ASSERT_TRUE(first.WaitOutput("here 3\n"));

  {
    WsSession second(port(), "/api/logs/stream?env=dock-here&service=web&runtime=docker");
    ASSERT_TRUE(second.Upgraded());
    ASSERT_TRUE(second.WaitOutput("here 3\n"));
    // Both sockets count, although they follow the same service of the same environment.
    EXPECT_TRUE(Eventually([] { return OpenLogStreams() == 2; }));
    second.SendClose();
    ASSERT_TRUE(second.WaitClosed());
    EXPECT_TRUE(Eventually([] { return OpenLogStreams() == 1; }));
  }
  // Longer than the half second between the last close and the trim, so a trim wrongly started by
  // the second stream would have shown by now.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(trims_, 0) << "a stream ended while another was still open";

  first.SendClose();
  ASSERT_TRUE(first.WaitClosed());
  // The end of the handler is not enough: the child process itself must be gone, or each closed
  // viewer would leave a follower behind.
  EXPECT_TRUE(Eventually([&] { return !testing::ProcessAlive(tail); })) << "tail -f left running";
  // Two streams, one trim: only the step from one open stream to none starts it.
  EXPECT_TRUE(Eventually([&] { return trims_ == 1; }));
}

TEST_F(ShortLivedLogStreams, AStreamEndsAtItsTimeLimit) {
  Log("tick\n");
  WsSession ws(port(), "/api/logs/stream?env=dock-here&service=web&runtime=docker");
  ASSERT_TRUE(ws.Upgraded()) << ws.head();
  // The test never sends a close and the log does not grow, so the 300 ms limit is what ends the
  // stream.
  ASSERT_TRUE(ws.WaitClosed());
  EXPECT_EQ(ws.Output(), "tick\n");
}

TEST_F(LogStreams, LogFilesOfThisMachine) {
  // Keeps a VL_LOCALLOGS value from the surrounding shell from deciding the outcome.
  api::core::testutil::ScopedEnv gate("VL_LOCALLOGS", nullptr);
  const std::string path = wd_.File("host/logs/web.log");
  ASSERT_TRUE(WriteFile(path, "a\nb\nc\n"));
  {
    WsSession ws(port(), "/api/logs/stream?env=self&service=web&lines=2");
    ASSERT_TRUE(ws.Upgraded()) << ws.head();
    // lines=2 leaves out "a". The heading and the past lines end in CR LF, whatever the file
    // itself uses.
    ASSERT_TRUE(ws.WaitOutput("Streaming " + path + " ...\r\nb\r\nc\r\n")) << ws.Output();
    ASSERT_TRUE(AppendFile(path, "d\n"));
    // Text appended later is passed on as it stands, so "d" keeps its bare line feed while "c"
    // before it came with CR LF.
    ASSERT_TRUE(ws.WaitOutput("c\r\nd\n")) << ws.Output();
  }
  // A service without a log file is not an HTTP error: the upgrade succeeds, the viewer is told
  // where the panel looked, and the server closes the socket.
  WsSession missing(port(), "/api/logs/stream?env=self&service=api");
  ASSERT_TRUE(missing.Upgraded()) << missing.head();
  ASSERT_TRUE(missing.WaitClosed());
  auto frames = missing.Frames();
  // The heading and at least one searched place, each in a frame of its own.
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0], "No log file found for 'api'. Looked in:\r\n");
  for (size_t i = 1; i < frames.size(); i++) {
    EXPECT_TRUE(frames[i].starts_with("  - ") && frames[i].ends_with("\r\n")) << frames[i];
  }
}

// Once a connection is upgraded, no HTTP status can be sent any more, so each of these cases has
// to be answered as a plain JSON error before that.
TEST_F(LogStreams, RefusalsBeforeTheUpgrade) {
  api::core::testutil::ScopedEnv gate("VL_LOCALLOGS", nullptr);
  struct Case {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {"env=nope&service=web", 404, "unknown environment: nope"},
      {"env=vm&service=web", 501,
       "live log following supports docker/linux/k8s/windows environments only"},
      {"env=box&service=web&runtime=podman", 400,
       R"(unknown runtime "podman" (expected "docker" or "k8s"))"},
      {"env=dock-here&service=web", 501,
       "this environment is the machine the panel runs on; there is no remote host to follow"},
      {"env=box", 400, "invalid service name"},
      {"env=box&service=we%20b", 400, "invalid service name"},
      {"env=box&service=web&pid=42", 501,
       "following the log of a process of this machine is not available on this panel"},
  };
  for (const auto& c : cases) {
    // The dependencies are empty, so there is no process follower and the `pid` case ends in 501.
    Reply r = Call(api::core::WithDeps(LogStreamDeps{}, handleLogStream), "GET",
                   "/api/logs/stream?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.error(), c.error) << c.query;
  }
  // The Origin names another host than the request's own, as when a foreign page opens the socket
  // from a visitor's browser.
  Reply cross = Call(api::core::WithDeps(LogStreamDeps{}, handleLogStream), "GET",
                     "/api/logs/stream?env=box&service=web", "", [](http::Request& r) {
                       r.host = "127.0.0.1:8099";
                       r.header.Set("Origin", "http://evil.example");
                     });
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(cross.error(), "cross-origin websocket rejected");
  Reply scoped = Call(api::core::WithDeps(LogStreamDeps{}, handleLogStream), "GET",
                      "/api/logs/stream?env=box&service=web", "", [](http::Request& r) {
                        auth::Token t;
                        t.Name = "ci";
                        t.Role = "operator";
                        // The role would be enough, but the token is limited to another
                        // environment than the one asked for.
                        t.Envs = {"other"};
                        api::core::RequestWithToken(r, t);
                      });
  EXPECT_EQ(scoped.status, 403);
  EXPECT_EQ(scoped.error(), "this token may not act on box");

  // Overrides the outer setting until the end of the test; the two are undone in reverse order.
  api::core::testutil::ScopedEnv off("VL_LOCALLOGS", "0");
  Reply gated = Call(api::core::WithDeps(LogStreamDeps{}, handleLogStream), "GET",
                     "/api/logs/stream?env=self&service=web");
  EXPECT_EQ(gated.status, 403);
  EXPECT_EQ(gated.error(),
            "following logs on this machine is switched off on this install (VL_LOCALLOGS=0)");
  // No refusal got as far as the follow's audit entry or the stream count.
  EXPECT_TRUE(audit_.Take().empty());
  EXPECT_EQ(OpenLogStreams(), 0);
}

TEST_F(LogStreams, AProcessLogGoesToItsFollower) {
  std::string seen;
  LogStreamDeps deps;
  deps.process_logs = [&](http::ResponseWriter& w, http::Request&, const std::string& env,
                          const std::string& pid, const actions::Env& e) {
    seen = env + "/" + pid + "/" + e.Name;
    w.WriteHeader(204);
  };
  // The request names no service: with a `pid` and a follower present, a service name is not
  // required.
  Reply r =
      Call(api::core::WithDeps(deps, handleLogStream), "GET", "/api/logs/stream?env=box&pid=4242");
  EXPECT_EQ(r.status, 204);
  // The follower receives the stored environment itself, here with its name "Box", besides the id
  // from the query.
  EXPECT_EQ(seen, "box/4242/Box");
}

TEST_F(LogStreams, DownloadsTheWholeLog) {
  Log("first\nsecond\n");
  auto req = http::NewRequest("GET", "/api/logs/download?env=box&service=web");
  http::Recorder w;
  handleLogDownload(w, *req);
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(w.body, "first\nsecond\n");
  // Neither -f nor --tail: the download asks for the complete log and for a command that ends.
  EXPECT_EQ(Args(), "logs web");
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent_header.Get("Content-Disposition"), "attachment; filename=\"web.log\"");
  EXPECT_EQ(w.sent_header.Get("Content-Length"), std::to_string(w.body.size()));
  EXPECT_EQ(w.sent_header.Get("Cache-Control"), "no-store");
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "service.logs.download");
  EXPECT_EQ(entries[0].Target, "box/web");
  EXPECT_EQ(entries[0].Result, "ok");
}

TEST_F(LogStreams, TheDownloadIsCappedAtEightMebibytes) {
  constexpr size_t kLimit = 8 << 20;
  std::string log;
  // Each line has 48 bytes, so the loop stops at exactly 9437184 bytes, 1048576 over the limit of
  // 8388608. The limit is no multiple of 48: the cut falls 32 bytes into a line, which shows that
  // the cap counts bytes, not lines.
  while (log.size() < kLimit + (1 << 20))
    log += "0123456789abcdef0123456789abcdef0123456789abcde\n";
  Log(log);
  auto req = http::NewRequest("GET", "/api/logs/download?env=box&service=web");
  http::Recorder w;
  handleLogDownload(w, *req);
  ASSERT_EQ(w.code, 200);
  const std::string note = Sprintf(
      "\n... output truncated: %d more bytes were produced and discarded at the %d-byte "
      "limit ...\n",
      log.size() - kLimit, kLimit);
  // The note comes on top of the limit and takes no log bytes away.
  ASSERT_EQ(w.body.size(), kLimit + note.size());
  EXPECT_EQ(w.body.substr(0, kLimit), log.substr(0, kLimit));
  EXPECT_EQ(w.body.substr(kLimit), note);
}

// What a failure looks like depends on whether any of the log arrived: with some output the reply
// stays 200 and the text says where it broke off; with none it is an error status.
TEST_F(LogStreams, ADownloadThatFails) {
  // No line feed at the end, so the closing notice must bring its own to start on a new line.
  Log("one\ntwo\nthree");
  ASSERT_TRUE(WriteFile(bin_.File("docker.fail"), "daemon gone\n"));
  auto req = http::NewRequest("GET", "/api/logs/download?env=box&service=web");
  http::Recorder w;
  handleLogDownload(w, *req);
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_TRUE(w.body.starts_with("one\ntwo\nthree")) << w.body;
  EXPECT_NE(w.body.find("\n\n*** log ends here: the host stopped producing it -- remote command "
                        "failed: "),
            std::string::npos)
      << w.body;
  EXPECT_TRUE(w.body.ends_with(" ***\n")) << w.body;
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  // The audit log records the failure even though the HTTP status was 200.
  EXPECT_TRUE(entries[0].Result.starts_with("error: remote command failed: ")) << entries[0].Result;

  // The command now fails without printing anything, so there is nothing to deliver and the
  // failure becomes a 502.
  Log("");
  ASSERT_TRUE(WriteFile(bin_.File("docker.fail"), ""));
  Reply nothing = Call(handleLogDownload, "GET", "/api/logs/download?env=box&service=web");
  EXPECT_EQ(nothing.status, 502);
  EXPECT_TRUE(nothing.error().starts_with("remote command failed: ")) << nothing.raw;

  // The "win" case is refused for downloads only; live following does support Windows
  // environments.
  struct Case {
    std::string method, query;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "env=box&service=web", 405, "method POST not allowed"},
      {"GET", "env=nope&service=web", 404, "unknown environment: nope"},
      {"GET", "env=box&service=", 400, "invalid service name"},
      {"GET", "env=win&service=web", 501,
       "downloading the complete log currently supports docker/linux/k8s environments only"},
  };
  for (const auto& c : cases) {
    Reply r = Call(handleLogDownload, c.method, "/api/logs/download?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.error(), c.error) << c.query;
  }
}

TEST(LogStreamText, FollowFlagFileNamesAndPlaces) {
  EXPECT_EQ(insertFollowFlag("docker logs --tail 200 web"), "docker logs -f --tail 200 web");
  EXPECT_EQ(insertFollowFlag("sudo docker logs --tail 200 web"),
            "sudo docker logs -f --tail 200 web");
  // Only `docker logs` gets the flag; a command that already follows, or one of another tool,
  // stays as it is.
  EXPECT_EQ(insertFollowFlag("kubectl logs --follow deploy/web"),
            "kubectl logs --follow deploy/web");
  EXPECT_EQ(insertFollowFlag("sudo journalctl -u web"), "sudo journalctl -u web");

  EXPECT_EQ(logFileName("web"), "web.log");
  EXPECT_EQ(logFileName("shop/web"), "shop_web.log");
  EXPECT_EQ(logFileName("a b.c-d_e"), "a_b.c-d_e.log");
  // The letter takes two bytes in UTF-8 but gives a single "_". The literal is split because "b"
  // is a hex digit and would otherwise be read as part of the \xa9 escape.
  EXPECT_EQ(logFileName("w\xc3\xa9"
                        "b"),
            "w_b.log");  // one character, one "_"

  // No Host is set, which makes this an environment of this machine.
  actions::Env here;
  here.Type = "docker";
  actions::Env here_k8s = here;
  here_k8s.Type = "k8s";
  actions::Env remote = here_k8s;
  remote.Host = "10.0.0.5";
  // Here a docker environment needs an explicit runtime, while a Kubernetes one passes even with a
  // blank runtime. A Host rules out local following whatever the runtime.
  EXPECT_FALSE(canFollowLocally("", here));
  EXPECT_TRUE(canFollowLocally("docker", here));
  EXPECT_TRUE(canFollowLocally(" ", here_k8s));
  EXPECT_FALSE(canFollowLocally("k8s", remote));
}

TEST(LogStreamText, TheWindowsFollowScript) {
  actions::Env win;
  win.ID = "w1";
  win.Type = "windows";
  win.Host = "win-01";
  win.RootPath = "C:\\apps";
  win.LogsPath = "D:\\logs";
  std::string wrapped = windowsLogFollowScript("o'neil", 50, win);
  // The script travels base64-encoded inside the remoting wrapper.
  const std::string open = "FromBase64String('";
  size_t at = wrapped.find(open);
  ASSERT_NE(at, std::string::npos) << wrapped;
  at += open.size();
  // Base64 text has no single quote, so the next one is the end of the payload.
  auto script = Base64Decode(wrapped.substr(at, wrapped.find('\'', at) - at));
  ASSERT_TRUE(script);
  auto lines = Split(*script, "\n");
  // The checks below go by line index, so a line added to or removed from the script must be
  // followed here.
  ASSERT_EQ(lines.size(), 21u) << *script;
  // Doubling the quote keeps the name inside PowerShell's single-quoted string.
  EXPECT_EQ(lines[0], "$svc = 'o''neil'");
  EXPECT_EQ(lines[1], "$root = 'C:\\apps'");
  EXPECT_EQ(lines[2], "$logsDir = 'D:\\logs'");
  EXPECT_EQ(lines[3], "$max = 50");
  EXPECT_EQ(lines[6], "$candidates += (Join-Path $root ('services\\' + $svc + '\\logs\\*.log'))");
  EXPECT_EQ(lines[12], "         Sort-Object LastWriteTime -Descending | Select-Object -First 1");
  EXPECT_EQ(lines[16], "  Write-Output ('Streaming ' + $found + ' on ' + 'win-01' + ' ...')");
  EXPECT_EQ(lines[17], "  Get-Content -Path $found -Tail $max -Wait");
  EXPECT_EQ(lines[19], "  Write-Output ('No log file found for ' + $svc + ' on ' + 'win-01')");
  // The host name is also needed outside the encoded script, where the wrapper chooses the machine
  // to run on.
  EXPECT_NE(wrapped.find("Invoke-Command -ComputerName 'win-01'"), std::string::npos);
}

}  // namespace
}  // namespace vl::modules::services
