// The web terminal end to end: a live server on loopback, a WebSocket client, and a shell in
// OpenSSH's sshd or in a local pseudo terminal.
#include "api/modules/terminal/terminal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "api/core/config/cfg_testing.h"
#include "api/core/gate/gate_test_support.h"
#include "api/modules/terminal/terminal_internal.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http/mux.h"
#include "base/json/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/net_fixture.h"
#include "ssh/testing/sshd_fixture.h"
#include "wsterm/test_client.h"

namespace vl::modules::terminal {
namespace {

using namespace std::chrono_literals;
using api::core::testing::AuditCapture;
using api::core::testing::GateScope;
using api::core::testing::LiveServer;
using api::core::testutil::ScopedEnv;
using api::core::testutil::TempDir;
using api::core::testutil::WorkDir;
using ssh::testing::Sshd;
using wsterm::testing::RawClient;

// A WebSocket client whose reader task collects the server's frames.
class WsSession {
 public:
  // The handshake finishes before the constructor returns, so a test can check Upgraded() at once.
  // The reader thread starts in the body, when all members exist, including the mutex declared
  // after it. A refused handshake starts no thread.
  WsSession(int port, const std::string& path) : client_(port) {
    head_ = client_.Handshake(
        RawClient::Request("websocket", "Upgrade", "dGhlIHNhbXBsZSBub25jZQ==", path));
    if (!Upgraded()) return;
    reader_ = std::thread([this] {
      // The frame is read without holding the lock, so a quiet server does not block the tests'
      // Wait and Output calls.
      while (auto f = client_.ReadFrame()) {
        std::lock_guard lock(mu_);
        // The low four bits of the first byte are the opcode: 0x81 gives 1 for text, 0x82 gives 2
        // for binary and 0x88 gives 8 for close.
        uint8_t op = f->b0 & 0x0F;
        // Leaving the loop also releases its lock, which the thread takes again below; std::mutex
        // cannot be locked twice by one thread.
        if (op == 8) break;
        (op == 1 ? text_ : binary_) += f->payload;
        frames_.push_back(f->payload.size());
        cv_.notify_all();
      }
      std::lock_guard lock(mu_);
      // Reached after a close frame and also when the connection drops without one, so WaitClosed
      // covers both.
      closed_ = true;
      cv_.notify_all();
    });
  }
  // The close frame makes the server end the session, which in turn ends the reader. The join is
  // required, because destroying a std::thread that is still joinable terminates the program.
  ~WsSession() {
    if (reader_.joinable()) {
      client_.Send(RawClient::Frame(0x88, ""));
      reader_.join();
    }
  }
  bool Upgraded() const { return head_.starts_with("HTTP/1.1 101"); }
  const std::string& head() const { return head_; }
  void SendText(std::string_view text) { client_.Send(RawClient::Frame(0x81, text)); }
  void SendClose() { client_.Send(RawClient::Frame(0x88, "")); }
  // Searches all the output collected so far, so a needle split over two frames is found, and so
  // is one that arrived before the call.
  bool WaitOutput(std::string_view needle, std::chrono::seconds limit = 15s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return binary_.find(needle) != std::string::npos; });
  }
  bool WaitClosed(std::chrono::seconds limit = 15s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return closed_; });
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return binary_;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  std::vector<size_t> FrameSizes() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  RawClient client_;
  std::string head_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string binary_, text_;
  std::vector<size_t> frames_;
  bool closed_ = false;
};

// Entries that do not match the prefix are dropped, so a later call cannot be counted on to return
// them.
std::vector<audit::Entry> Actions(AuditCapture& capture, std::string_view prefix) {
  std::vector<audit::Entry> out;
  for (auto& e : capture.Take()) {
    if (e.Action.starts_with(prefix)) out.push_back(e);
  }
  return out;
}

// Waits until `n` terminal entries were written (the close entry follows the socket's end).
std::vector<audit::Entry> WaitAudit(AuditCapture& capture, size_t n) {
  // Collects over several polls, up to 200 waits of 25 ms or about five seconds. On timeout it
  // returns what it has, so callers must check the size.
  std::vector<audit::Entry> got;
  for (int i = 0; i < 200 && got.size() < n; i++) {
    auto more = Actions(capture, "terminal.");
    got.insert(got.end(), more.begin(), more.end());
    if (got.size() < n) std::this_thread::sleep_for(25ms);
  }
  return got;
}

// A failed ASSERT returns from this helper alone; the calling test is marked as failed but runs
// on.
void WriteExecutable(const std::string& path, std::string_view text) {
  ASSERT_TRUE(WriteFile(path, text, 0755));
}

class TerminalRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    VL_SKIP_WITHOUT_TEST_USER();
    ASSERT_TRUE(ssh::testing::EnsureTestUser());
    // The directory is opened to 0755 because the sshd's sessions log in as the test user, who
    // must be able to reach the docker script inside it.
    bin_ = std::make_unique<TempDir>();
    ::chmod(bin_->path().c_str(), 0755);
    // A docker for the sshd's sessions: `docker exec -it <name> <cmd...>` names the container
    // and runs the command in place.
    WriteExecutable(bin_->File("docker"),
                    "#!/bin/sh\n[ \"$1\" = exec ] || exit 2\nshift 2\necho \"container=$1\"\n"
                    "shift\nexec \"$@\"\n");
    ssh::testing::SshdOptions opts;
    opts.extra_config = {"SetEnv PATH=" + bin_->path() + ":/usr/bin:/bin"};
    auto s = Sshd::Start(opts);
    ASSERT_TRUE(s) << s.error().message();
    sshd_ = std::move(*s);
    known_hosts_ =
        std::make_unique<ScopedEnv>("VL_KNOWN_HOSTS", (sshd_->dir() + "/known_hosts").c_str());
    auto key = sshd_->AddKey("id_term");
    ASSERT_TRUE(key) << key.error().message();
    // A port with no listener, which makes the "dead" environment fail at the connection, after
    // every check has passed.
    auto closed = vl::testing::ClosedLoopbackPort();
    ASSERT_TRUE(closed);
    // One environment for each path through the route: "box" reaches the sshd, "dead" cannot
    // connect, "here" has no host and counts as this machine, and "win" is refused for its type
    // before a connection is tried. %q quotes and escapes the key so that it fits into the JSON.
    std::string envs = Sprintf(
        R"([{"id":"box","name":"Box","type":"","host":"127.0.0.1","port":%d,"username":"%s",)"
        R"("targetKey":%q},)"
        R"({"id":"dead","type":"","host":"127.0.0.1","port":%d,"username":"%s","targetKey":%q},)"
        R"({"id":"here","type":"docker","host":""},)"
        R"({"id":"win","type":"windows","host":"192.0.2.10"}])",
        sshd_->port(), ssh::testing::kTestUser, *key, *closed, ssh::testing::kTestUser, *key);
    ASSERT_TRUE(MkdirAll("config"));
    ASSERT_TRUE(WriteFile("config/environments.json", envs));
    // The container shell is the fixture's fake when a test gives one, else the real terminal.
    RegisterTerminalRoutes(
        mux_, {.local_console =
                   [this](const std::vector<std::string>& argv, int cols, int rows) {
                     // console_ is looked up when a terminal opens rather than here, so a test or
                     // a derived fixture can still set it after the server has started.
                     return console_ ? console_(argv, cols, rows) : startLocalPty(argv, cols, rows);
                   },
               .max_life = MaxLife()});
    server_ = std::make_unique<LiveServer>(mux_.AsHandler());
  }
  // The server must stop here rather than in a destructor: members of derived fixtures, such as
  // the fake back end, are destroyed before this class's members, and a session still running
  // could use them.
  void TearDown() override { server_.reset(); }
  // How long the route keeps a terminal open: the real limit unless a fixture shortens it.
  virtual Duration MaxLife() const { return Deps{}.max_life; }

  std::string URL(std::string_view path) const {
    return "ws://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }

  GateScope gate_;
  AuditCapture audit_;
  WorkDir wd_;
  std::unique_ptr<TempDir> bin_;
  std::unique_ptr<Sshd> sshd_;
  std::unique_ptr<ScopedEnv> known_hosts_;
  http::ServeMux mux_;
  std::unique_ptr<LiveServer> server_;
  // The starter of the container shell a test puts in place of the real one.
  LocalConsoleStarter console_;
};

// A browser's WebSocket: Node's built-in client types into the login shell over SSH, resizes
// it, reads what the shell prints and closes.
TEST_F(TerminalRoute, LoginShellOverSSHWithABrowserClient) {
  std::string node = LookPath("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  std::string script = bin_->File("client.mjs");
  // Step 0 waits for "size=40 120", since stty prints rows before columns and the resize asked for
  // 120 by 40. Step 1 sends plain text instead of JSON, and step 2 closes the socket. The quotes
  // inside si''ze and typed''raw keep the terminal's echo of the typed line from matching. The
  // script's own 20-second limit is shorter than the 60 seconds below, so a stall still prints its
  // findings.
  ASSERT_TRUE(WriteFile(script, R"JS(
const ws = new WebSocket(process.argv[2]);
ws.binaryType = 'arraybuffer';
const dec = new TextDecoder();
let out = '', step = 0, binary = 0, text = 0;
const finish = (why) => { console.log(JSON.stringify({why, step, binary, text, out})); process.exit(0); };
setTimeout(() => finish('timeout'), 20000);
ws.onopen = () => {
  ws.send(JSON.stringify({type: 'resize', cols: 120, rows: 40}));
  ws.send(JSON.stringify({type: 'data', data: "stty size | sed 's/^/si''ze=/'\r"}));
};
ws.onmessage = (ev) => {
  if (typeof ev.data === 'string') { text++; out += ev.data; } else { binary++; out += dec.decode(ev.data, {stream: true}); }
  if (step === 0 && out.includes('size=40 120')) { step = 1; ws.send("echo typed''raw $(whoami)\r"); }
  else if (step === 1 && out.includes('typedraw vltest')) { step = 2; ws.close(); }
};
ws.onclose = () => finish('closed');
ws.onerror = (e) => finish('error: ' + (e.message || e.type));
)JS"));
  ProcessSpec spec;
  // The flag turns on the WebSocket global where Node keeps it behind an option.
  spec.argv = {node, "--experimental-websocket", "--no-warnings", script,
               URL("/api/terminal?env=box")};
  spec.timeout = 60s;
  auto run = RunProcess(spec);
  ASSERT_TRUE(run) << run.error().message();
  auto res = json::Parse(TrimSpace(run->out));
  ASSERT_TRUE(res) << run->out << run->err;
  // A timeout or a socket error would put another word here, and step 2 shows that both replies
  // arrived before the close.
  EXPECT_EQ(json::GetString(*res, "why"), "closed") << run->out;
  EXPECT_EQ(res->at("step").as_int64(), 2) << run->out;
  EXPECT_GT(res->at("binary").as_int64(), 0);
  // Shell output travels in binary frames; a text frame would mean the failure notice was sent.
  EXPECT_EQ(res->at("text").as_int64(), 0);

  auto entries = WaitAudit(audit_, 2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Action, "terminal.open");
  EXPECT_EQ(entries[1].Action, "terminal.close");
  for (const auto& e : entries) {
    EXPECT_EQ(e.Target, "box");
    EXPECT_EQ(e.User, "local");
    EXPECT_EQ(e.Role, "admin");
    EXPECT_EQ(e.Result, "ok");
  }
}

TEST_F(TerminalRoute, ServiceShellOverSSHAndTheShellsOwnEnd) {
  WsSession ws(server_->port(), "/api/terminal?env=box&service=web");
  ASSERT_TRUE(ws.Upgraded()) << ws.head();
  ASSERT_TRUE(ws.WaitOutput("container=web")) << ws.Output();
  // Not JSON, and JSON that does not decode: typed as they are.
  ws.SendText("echo raw''ok\r");
  // The terminal echoes the line with its quotes, as raw''ok. The joined "rawok" can appear only
  // once the shell has run the command.
  ASSERT_TRUE(ws.WaitOutput("rawok")) << ws.Output();
  // The leading brace sends this through the JSON parser, which rejects it, so the whole line is
  // typed. The shell finds no command named {echo}, that error is discarded, and the second
  // command prints the marker.
  ws.SendText("{echo} 2>/dev/null; echo brace''ok\r");
  ASSERT_TRUE(ws.WaitOutput("braceok")) << ws.Output();
  // A well-formed message of another type changes nothing.
  ws.SendText(R"({"type":"ping","data":"echo ignored''msg\r"})");
  // Sent after the ping message, so if that one had been typed, its output would come before the
  // shell exits and the search below would find it.
  ws.SendText(R"({"type":"data","data":"exit\r"})");
  // The shell ends: the socket closes without the browser asking.
  ASSERT_TRUE(ws.WaitClosed()) << ws.Output();
  EXPECT_EQ(ws.Output().find("ignoredmsg"), std::string::npos);
  auto entries = WaitAudit(audit_, 2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].Action, "terminal.close");
  // With a service the audit target is the environment and the service joined by a slash.
  EXPECT_EQ(entries[1].Target, "box/web");
}

TEST_F(TerminalRoute, AShellThatCannotOpenIsReportedInTheStream) {
  WsSession ws(server_->port(), "/api/terminal?env=dead");
  // The upgrade succeeds even though the host cannot be reached, because the SSH connection is
  // tried after it. The error therefore arrives in the stream and not as an HTTP status.
  ASSERT_TRUE(ws.Upgraded()) << ws.head();
  ASSERT_TRUE(ws.WaitClosed());
  EXPECT_TRUE(ws.Text().starts_with("\r\n*** failed to open shell: ")) << ws.Text();
  EXPECT_TRUE(ws.Text().ends_with(" ***\r\n")) << ws.Text();
  auto entries = WaitAudit(audit_, 1);
  // There is no event to wait for when nothing should happen, so the pause gives a wrongly written
  // close entry time to show up.
  std::this_thread::sleep_for(100ms);
  auto later = Actions(audit_, "terminal.");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "terminal.open");
  EXPECT_TRUE(later.empty()) << "no close entry for a shell that never opened";
}

// The container shell of this machine through a real pseudo terminal; docker is a stand-in on
// the search path that runs the shell command in place.
TEST_F(TerminalRoute, ContainerShellOnThisMachineInAPseudoTerminal) {
  // The server runs in this process, so changing PATH here also changes what dockerCLI finds.
  // getenv may return null, from which a std::string must not be built.
  std::string path = bin_->path() + ":" + (::getenv("PATH") ? ::getenv("PATH") : "");
  ScopedEnv search("PATH", path.c_str());
  // Keeps a value inherited from the surrounding environment from deciding the gate.
  ScopedEnv gate("VL_LOCALSHELL", nullptr);
  WsSession ws(server_->port(), "/api/terminal?env=here&service=web");
  ASSERT_TRUE(ws.Upgraded()) << ws.head();
  ASSERT_TRUE(ws.WaitOutput("container=web")) << ws.Output();
  ws.SendText(R"({"type":"resize","cols":120,"rows":40})");
  ws.SendText(R"({"type":"data","data":"stty size | sed 's/^/si''ze=/'; tty\r"})");
  ASSERT_TRUE(ws.WaitOutput("size=40 120")) << ws.Output();
  // The output of `tty`: a device under /dev/pts shows that the shell really has a pseudo
  // terminal.
  ASSERT_TRUE(ws.WaitOutput("/dev/pts/")) << ws.Output();
  // A width of 0 must leave the size alone. Input passes it on unchanged, so it is the pseudo
  // terminal's side that ignores it, and the next stty still reports 40 120.
  ws.SendText(R"({"type":"resize","cols":0,"rows":50})");
  ws.SendText("stty size | sed 's/^/ag''ain=/'\r");
  ASSERT_TRUE(ws.WaitOutput("again=40 120")) << ws.Output();
  ws.SendClose();
  ASSERT_TRUE(ws.WaitClosed());
  auto entries = WaitAudit(audit_, 2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Action, "terminal.open");
  EXPECT_EQ(entries[0].Target, "here/web");
  EXPECT_EQ(entries[1].Action, "terminal.close");
}

// A back end that records what the terminal does to it and prints what a test gives it.
class FakeBackend : public termBackend {
 public:
  // May be called repeatedly, as the pump does; the notification wakes a Read blocked on another
  // thread.
  Result<void> Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return Ok();
  }
  // Blocks like a real terminal until there is text or the back end is closed. Text still pending
  // at the close is delivered first, and 0 follows once it is used up. With a buffer of 8192, a
  // print of 20000 bytes comes out as 8192, 8192 and 3616.
  Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !pending_.empty(); });
    if (pending_.empty()) return size_t{0};
    size_t k = std::min(n, pending_.size());
    std::memcpy(buf, pending_.data(), k);
    pending_.erase(0, k);
    return k;
  }
  // Calls are logged as text in order of arrival, so a test can compare both the content and the
  // sequence.
  Result<void> Resize(int cols, int rows) override {
    std::lock_guard lock(mu_);
    log_.push_back(Sprintf("resize %d %d", cols, rows));
    cv_.notify_all();
    return Ok();
  }
  Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    log_.push_back("write " + std::string(data));
    cv_.notify_all();
    return data.size();
  }
  void Print(std::string data) {
    std::lock_guard lock(mu_);
    pending_ += data;
    cv_.notify_all();
  }
  // Waits for at least n entries, so a test that needs an exact number has to check the size of
  // the log afterwards.
  bool WaitLog(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return log_.size() >= n; });
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // The socket can close before the task that closes the back end has run.
  bool closed() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  std::vector<std::string> log_;
  bool closed_ = false;
};

// The fake that also notes which threads read the shell's output.
class ThreadRecordingBackend : public FakeBackend {
 public:
  Result<size_t> Read(char* buf, size_t n) override {
    {
      // The lock ends with this block. Held across the blocking Read below, it would make
      // Readers() wait until output arrived.
      std::lock_guard lock(ids_mu_);
      readers_.push_back(std::this_thread::get_id());
    }
    return FakeBackend::Read(buf, n);
  }
  std::vector<std::thread::id> Readers() {
    std::lock_guard lock(ids_mu_);
    return readers_;
  }

 private:
  std::mutex ids_mu_;
  std::vector<std::thread::id> readers_;
};

class FakeConsole : public TerminalRoute {
 protected:
  void SetUp() override {
    TerminalRoute::SetUp();
    // GTEST_SKIP in the base SetUp returns from that function alone, so the skip has to be tested
    // here before going on.
    if (IsSkipped()) return;
    console_ = [this](const std::vector<std::string>& argv, int cols,
                      int rows) -> Result<std::unique_ptr<termBackend>> {
      // The arguments are recorded before the failure is decided, so they can be examined in both
      // cases.
      argv_ = argv;
      size_ = {cols, rows};
      if (fail_) return Fail("no console here");
      auto b = std::make_unique<Owned>(backend_);
      return std::unique_ptr<termBackend>(std::move(b));
    };
  }
  // Hands the shared fake to the route without giving it away.
  struct Owned : termBackend {
    // The route owns and destroys this wrapper when the session ends, while the shared pointer
    // keeps the fake alive for the test to inspect. Inside the initializer's parentheses, b is the
    // parameter and not the member.
    explicit Owned(std::shared_ptr<FakeBackend> b) : b(std::move(b)) {}
    Result<void> Close() override { return b->Close(); }
    Result<size_t> Read(char* buf, size_t n) override { return b->Read(buf, n); }
    Result<void> Resize(int c, int r) override { return b->Resize(c, r); }
    Result<size_t> Write(std::string_view d) override { return b->Write(d); }
    std::shared_ptr<FakeBackend> b;
  };
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::vector<std::string> argv_;
  std::pair<int, int> size_;
  bool fail_ = false;
};

TEST_F(FakeConsole, MessagesAndOutputFrames) {
  WsSession ws(server_->port(), "/api/terminal?env=here&service=web");
  ASSERT_TRUE(ws.Upgraded()) << ws.head();
  // Pairs of a browser message and the back-end call it must cause. A well-formed data message is
  // unwrapped and a zero width is passed on as it is. An empty type, or data that is a number,
  // leaves the message typed whole, braces included.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"ls\r", "write ls\r"},
      {"{not json", "write {not json"},
      {R"({"type":"data","data":"x y"})", "write x y"},
      {R"({"type":"resize","cols":120,"rows":40})", "resize 120 40"},
      {R"({"type":"resize","cols":0,"rows":40})", "resize 0 40"},
      {R"({"type":"","data":"q"})", R"(write {"type":"","data":"q"})"},
      {R"({"type":"data","data":5})", R"(write {"type":"data","data":5})"},
  };
  for (const auto& [msg, want] : cases) ws.SendText(msg);
  // An unknown but non-empty type must leave no trace. "end" follows as a marker: messages are
  // handled in order, so once it is logged, the one before it has been dealt with.
  ws.SendText(R"({"type":"bell","data":"ignored"})");
  ws.SendText("end");
  ASSERT_TRUE(backend_->WaitLog(cases.size() + 1));
  auto log = backend_->Log();
  // Seven cases and the marker make eight entries; a ninth would mean the bell message got
  // through.
  ASSERT_EQ(log.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); i++) EXPECT_EQ(log[i], cases[i].second) << cases[i].first;
  EXPECT_EQ(log.back(), "write end");

  // More than two full chunks, so the output has to be split over at least three frames.
  std::string big(20000, 'o');
  backend_->Print(big);
  ASSERT_TRUE(ws.WaitOutput(big));
  // Matches kOutputChunk, which is private to terminal.cpp and cannot be named here.
  for (size_t n : ws.FrameSizes()) EXPECT_LE(n, 8192u);
  // Compared through the same helpers the route uses, so the test holds whether or not docker is
  // installed on the machine.
  EXPECT_EQ(argv_, localExecArgv(dockerCLI(), "web"));
  // Columns come first, then rows.
  EXPECT_EQ(size_, std::make_pair(80, 24));
  ws.SendClose();
  ASSERT_TRUE(ws.WaitClosed());
  EXPECT_TRUE(backend_->closed());
}

class ShortLivedConsole : public FakeConsole {
 protected:
  // Long enough for the handshake and short enough for a quick test; TerminalRoute::SetUp passes
  // it to the route as max_life.
  Duration MaxLife() const override { return 300ms; }
};

TEST_F(ShortLivedConsole, ATerminalEndsAtItsTimeLimit) {
  WsSession ws(server_->port(), "/api/terminal?env=here&service=web");
  ASSERT_TRUE(ws.Upgraded()) << ws.head();
  // Neither side types, prints or closes here, so the time limit is what must end the session,
  // well within this call's 15 seconds.
  ASSERT_TRUE(ws.WaitClosed());
  EXPECT_TRUE(backend_->closed());
  auto entries = WaitAudit(audit_, 2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].Action, "terminal.close");
}

// An open terminal costs the server one thread: the shell's output is pumped on the thread that
// serves the socket (and opened the console), and the time limit and the keystrokes take no
// thread of their own.
TEST_F(FakeConsole, TheOutputIsPumpedOnTheThreadServingTheSocket) {
  std::thread::id serving;
  std::shared_ptr<ThreadRecordingBackend> b = std::make_shared<ThreadRecordingBackend>();
  // Replaces the starter set by the fixture. It runs on the thread that handles the request, and
  // that thread's id is what the reads are compared with.
  console_ = [&](const std::vector<std::string>&, int,
                 int) -> Result<std::unique_ptr<termBackend>> {
    serving = std::this_thread::get_id();
    return std::unique_ptr<termBackend>(std::make_unique<Owned>(b));
  };
  WsSession ws(server_->port(), "/api/terminal?env=here&service=web");
  ASSERT_TRUE(ws.Upgraded()) << ws.head();
  b->Print("prompt$ ");
  // Seeing the text proves that the starter has run and that at least one Read took place, so both
  // serving and the list of readers are filled.
  ASSERT_TRUE(ws.WaitOutput("prompt$ "));
  ws.SendClose();
  ASSERT_TRUE(ws.WaitClosed());
  ASSERT_TRUE(b->closed());
  auto readers = b->Readers();
  ASSERT_FALSE(readers.empty());
  // Covers all recorded reads, including the last one, which reports the end.
  for (auto id : readers) EXPECT_EQ(id, serving);
}

TEST_F(FakeConsole, AConsoleThatCannotStart) {
  // Set before connecting, because the starter looks at it when the terminal opens.
  fail_ = true;
  WsSession ws(server_->port(), "/api/terminal?env=here&service=web");
  ASSERT_TRUE(ws.Upgraded()) << ws.head();
  ASSERT_TRUE(ws.WaitClosed());
  // The exact text: the fixed prefix, the starter's own message, then the closing stars and a line
  // end.
  EXPECT_EQ(ws.Text(), "\r\n*** failed to open shell: no console here ***\r\n");
}

// A request's query with the status and the JSON error text it must be answered with.
struct Refusal {
  std::string query;
  int status;
  std::string error;
};

TEST_F(TerminalRoute, RefusalsBeforeTheUpgrade) {
  ScopedEnv gate("VL_LOCALSHELL", nullptr);
  // The order of the checks shows in the results. "here" without a service gets 501 before its
  // type matters, and with the k8s runtime it gets 501 before its name is checked. In the
  // third-party-looking name web%3Brm the escape decodes to a semicolon, which the name check
  // rejects.
  std::vector<Refusal> cases = {
      {"env=nope", 404, "unknown environment: nope"},
      {"env=box&runtime=podman", 400, R"(unknown runtime "podman" (expected "docker" or "k8s"))"},
      {"env=win", 501, "the web terminal supports docker/linux/k8s environments only"},
      {"env=box&service=web%3Brm", 400, "invalid service name"},
      {"env=here", 501,
       "this environment is the machine the panel runs on; the web terminal opens a shell in one "
       "of its containers (Services → Exec into container), not on the machine itself"},
      {"env=here&service=web&runtime=k8s", 501,
       "a shell in a workload on a local cluster is not supported; add the cluster as an SSH "
       "environment"},
      {"env=here&service=-x", 400, "invalid service name"},
  };
  for (const auto& c : cases) {
    auto r = http::NewRequest("GET", "/api/terminal?" + c.query);
    http::Recorder w;
    // Called directly with a recorder instead of through the mux, so the role and feature wrappers
    // take no part and just the handler's own checks are tested.
    handleTerminal(Deps{}, w, *r);
    EXPECT_EQ(w.code, c.status) << c.query;
    auto body = json::Parse(w.body);
    ASSERT_TRUE(body) << c.query << ": " << w.body;
    EXPECT_EQ(json::GetString(*body, "error"), c.error) << c.query;
  }
  // Each refusal returns before the opening audit entry, so none of these requests leaves a
  // terminal entry.
  EXPECT_TRUE(Actions(audit_, "terminal.").empty());
}

TEST_F(TerminalRoute, OriginScopeAndDesktopSwitch) {
  auto cross = http::NewRequest("GET", "/api/terminal?env=box");
  // Host and Origin name different sites, which is what the same-origin check compares.
  cross->host = "127.0.0.1:8099";
  cross->header.Set("Origin", "http://evil.example");
  http::Recorder w1;
  handleTerminal(Deps{}, w1, *cross);
  EXPECT_EQ(w1.code, 403);
  EXPECT_NE(w1.body.find("cross-origin websocket rejected"), std::string::npos);

  auto scoped = http::NewRequest("GET", "/api/terminal?env=box");
  auth::Token t;
  t.Name = "ci";
  // The role alone would be enough for a terminal; the refusal must come from the token's list of
  // environments, which does not contain "box".
  t.Role = "admin";
  t.Envs = {"other"};
  api::core::RequestWithToken(*scoped, t);
  http::Recorder w2;
  handleTerminal(Deps{}, w2, *scoped);
  EXPECT_EQ(w2.code, 403);
  EXPECT_NE(w2.body.find("this token is not scoped to environment box"), std::string::npos)
      << w2.body;

  // The request is otherwise valid, with a local environment and a proper service name, so the
  // switch is the sole reason for the 403.
  ScopedEnv off("VL_LOCALSHELL", "0");
  auto local = http::NewRequest("GET", "/api/terminal?env=here&service=web");
  http::Recorder w3;
  handleTerminal(Deps{}, w3, *local);
  EXPECT_EQ(w3.code, 403);
  EXPECT_NE(w3.body.find("the container shell on this machine is switched off on this install "
                         "(VL_LOCALSHELL=0)"),
            std::string::npos)
      << w3.body;
  // The page is told the same as the route enforces, since both ask one gate.
  EXPECT_FALSE(LocalShellAvailable(*local));
}

TEST(RemoteShellCommand, ByEnvironment) {
  // Left at its defaults: an environment that is not Kubernetes gets the docker command, without
  // sudo unless that is set.
  actions::Env plain;
  actions::Env sudo;
  sudo.Type = "docker";
  sudo.Sudo = true;
  actions::Env kube;
  kube.Type = "k8s";
  kube.Namespace = "shop";
  // An empty command is a success, not an error; over SSH it stands for the login shell.
  EXPECT_EQ(*remoteShellCommand("", plain), "");
  EXPECT_EQ(*remoteShellCommand("web", plain), "docker exec -it web /bin/sh");
  EXPECT_EQ(*remoteShellCommand("web", sudo), "sudo docker exec -it web /bin/sh");
  auto k = remoteShellCommand("web", kube);
  ASSERT_TRUE(k) << k.error().message();
  // The full kubectl line is not compared, just the parts that matter: the service is addressed as
  // a deployment, and the namespace appears in the command.
  EXPECT_NE(k->find("exec -it deploy/web -- /bin/sh"), std::string::npos) << *k;
  EXPECT_NE(k->find("shop"), std::string::npos) << *k;
}

}  // namespace
}  // namespace vl::modules::terminal
