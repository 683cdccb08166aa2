// The panel as a process: start-up rules, the serving road and shutdown.
#include "base/process.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "panel_port.h"
#include "wsterm/test_client.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

using vl::testing::TempDir;

// Builds the common launch description: the binary first, then `args`, in an environment where
// settings that could leak in from the developer's shell are fixed or blanked. A test adds its own
// variables by appending to `env_set`; a later entry for the same name wins, as the VL_MODE case
// in StartUpRulesAndFlags relies on.
ProcessSpec PanelSpec(const std::string& binary, const std::string& data,
                      std::vector<std::string> args) {
  ProcessSpec spec;
  spec.argv = {binary};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env_set = {"VL_UPDATE_URL=http://127.0.0.1:9/updates.json",
                  "VL_MODE=offline",
                  "VL_NO_BROWSER=1",
                  "VL_DATA_DIR=" + data,
                  "VL_ADDR=",
                  "VL_AUTH_DISABLED=",
                  "CONTROL_PLANE_DSN="};
  // Error output joins `out`, so tests search one text for messages whichever stream they were
  // written to.
  spec.merge_stderr = true;
  // Bounds a run that should have exited by itself but keeps serving.
  spec.timeout = 60s;
  return spec;
}

// A panel running in the background until the object goes.
class Panel {
 public:
  // `env` adds to the panel's environment; `prefix` runs it under another program (prlimit).
  explicit Panel(const std::string& binary = VL_PANEL_BINARY, std::vector<std::string> env = {},
                 std::vector<std::string> prefix = {}) {
    // Port 0 lets the system choose a free port, so panels of parallel tests don't collide; the
    // real number is read from the output below.
    auto spec = PanelSpec(binary, data_.path(), {"-addr", "127.0.0.1:0"});
    spec.env_set.insert(spec.env_set.end(), env.begin(), env.end());
    if (!prefix.empty()) spec.argv.insert(spec.argv.begin(), prefix.begin(), prefix.end());
    auto p = Process::Start(spec);
    EXPECT_TRUE(p) << p.error().message();
    if (!p) {
      // Marking the object done keeps the destructor from signalling through the null `proc_`;
      // `waiter_` was not started, so there is nothing to join either.
      done_ = true;
      return;
    }
    proc_ = std::move(*p);
    // One thread both drains the output and waits for the exit. It writes `exit_code_` and
    // `ended_` before `done_`, so whoever sees `done_` set can rely on both.
    waiter_ = std::thread([this] {
      auto r = proc_->Wait(Context::Background(), [this](std::string_view s) {
        std::lock_guard lock(mu_);
        out_.append(s);
      });
      exit_code_ = r.exit_code;
      // Taken right as the process ends, so shutdown timings don't include the time a test needs
      // to get round to WaitEnd.
      ended_ = std::chrono::steady_clock::now();
      done_ = true;
    });
    // Polls for about 30 s (600 rounds of 50 ms, plus the time spent in pings) and stops early if
    // the process dies.
    for (int i = 0; i < 600 && !done_; i++) {
      // The address is announced in the output before requests are known to work, so the port is
      // read once and then /api/ping must answer 200 before the constructor returns.
      if (port_ == 0) port_ = testing::AnnouncedPort(Output());
      if (port_ != 0) {
        if (auto r = http::Get(vl::Context::SystemReach(), URL("/api/ping"), 1s);
            r && r->status == 200)
          return;
      }
      std::this_thread::sleep_for(50ms);
    }
    // Reached on a timeout or an early exit. This records a failure but doesn't stop the test
    // body, which goes on with a panel that isn't serving.
    ADD_FAILURE() << "panel did not come up: " << Output();
  }
  // The signal is skipped when the process has already ended. The join must come before the
  // members go, since the thread still writes to `out_` and the other fields.
  ~Panel() {
    if (!done_) proc_->Signal(SIGTERM);
    if (waiter_.joinable()) waiter_.join();
  }
  // Needs a known port, which holds once the constructor has succeeded; `path` starts with a
  // slash.
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Returns a copy under the lock, because the waiter thread may be appending at the same moment.
  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  // Needs a process that was started; `proc_` is null otherwise.
  void Signal(int sig) { proc_->Signal(sig); }
  // Waits for the process to end; gives when it ended.
  std::chrono::steady_clock::time_point WaitEnd() {
    // Joining is also what makes reading the plain `ended_` field valid here, as it isn't atomic.
    waiter_.join();
    // An empty thread takes the old one's place so `waiter_` stays joinable: a second WaitEnd
    // would otherwise throw on join.
    waiter_ = std::thread([] {});
    return ended_;
  }
  // Stays -1 until the process has ended, so call WaitEnd first.
  int exit_code() const { return exit_code_; }
  const std::string& data() const { return data_.path(); }
  int port() const { return port_; }

 private:
  TempDir data_{"vl-proc"};  // goes after the process has ended
  // 0 means not announced yet. It is touched by the thread that owns the object and not by the
  // waiter, so it needs no lock.
  int port_ = 0;
  std::unique_ptr<Process> proc_;
  std::thread waiter_;
  // Guards `out_`, which the waiter thread fills while tests read it.
  std::mutex mu_;
  std::string out_;
  std::atomic<bool> done_{false};
  std::atomic<int> exit_code_{-1};
  std::chrono::steady_clock::time_point ended_;
};

// One GET with compression asked for explicitly, so a test can look at the Content-Encoding the
// panel chose. Transport failures come back as an error Result; an HTTP error status is still a
// successful Result.
Result<http::ClientResponse> Fetch(const std::string& url, bool gzip) {
  http::ClientRequest req;
  req.ctx = vl::Context::SystemReach();
  req.url = url;
  if (gzip) req.header.Set("Accept-Encoding", "gzip");
  req.timeout = 10s;
  return http::Do(req);
}

TEST(Panel, ServesTheWebApplicationThroughTheChain) {
  Panel panel;
  auto ping = Fetch(panel.URL("/api/ping"), true);
  ASSERT_TRUE(ping);
  EXPECT_NE(ping->body.find("\"app\":\"velmora\""), std::string::npos);
  EXPECT_EQ(ping->header.Get("Content-Encoding"), "");  // under 1 KiB

  // The `v` query makes the address change with the content, so a year of immutable caching is
  // expected here. The same kind of file without `v` gets 300 seconds in the disk override test.
  auto big = Fetch(panel.URL("/static/vendor/preact/preact.module.js?v=1"), true);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);
  EXPECT_EQ(big->header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(big->header.Get("Cache-Control"), "public, max-age=31536000, immutable");
  // The client decodes the body itself.
  EXPECT_NE(big->body.find("function"), std::string::npos);

  auto missing = Fetch(panel.URL("/api/no/such/thing"), false);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "{\"error\":\"no such endpoint: /api/no/such/thing\"}\n");

  // A page path with no file behind it gets the application's index page with 200, unlike an
  // unknown /api/ path. The page must carry versioned script addresses and no leftover build
  // marker.
  auto index = Fetch(panel.URL("/services/anything"), false);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("/static/shell/app.js?v="), std::string::npos);
  EXPECT_EQ(index->body.find("__VL_BUILD__"), std::string::npos);

  auto redirect = Fetch(panel.URL("/dbclient"), false);
  ASSERT_TRUE(redirect);
  // The client has followed the redirect by itself, so the test checks where it ended up rather
  // than a 3xx status.
  EXPECT_TRUE(redirect->effective_url.ends_with("/dbclient/")) << redirect->effective_url;
}

TEST(Panel, ALoopbackPanelServesOnlyItsOwnHostNames) {
  Panel panel;
  for (const char* path : {"/", "/api/session", "/static/shell/app.js", "/api/ping"}) {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.url = panel.URL(path);
    req.header.Set("Host", "rebound.example");
    auto r = http::Do(req);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 403) << path;
    EXPECT_NE(r->body.find("this panel answers only on localhost"), std::string::npos) << r->body;
  }
  for (std::string host : {"localhost", "127.0.0.1"}) {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.url = panel.URL("/api/ping");
    // The header includes the port, as a browser sends it for a non-default port, for example
    // "localhost:40123".
    req.header.Set("Host", host + ":" + std::to_string(panel.port()));
    auto r = http::Do(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << host;
  }
}

TEST(Panel, DiskFilesOverrideEmbeddedOnesFileByFile) {
  Panel panel;
  // The files are written while the panel is already running, so this also shows that the disk is
  // consulted on requests and not just at start-up.
  ASSERT_TRUE(MkdirAll(panel.data() + "/web/static/shell"));
  ASSERT_TRUE(WriteFile(panel.data() + "/web/static/shell/app.css", "body{color:red}"));
  auto css = Fetch(panel.URL("/static/shell/app.css"), false);
  ASSERT_TRUE(css);
  EXPECT_EQ(css->body, "body{color:red}");
  EXPECT_EQ(css->header.Get("Cache-Control"), "public, max-age=300");
  // The folder now exists on disk with just app.css in it. Its neighbour app.js must still come
  // from the embedded set, so an override replaces one file and doesn't hide the folder.
  auto js = Fetch(panel.URL("/static/shell/app.js"), false);
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_FALSE(js->body.empty());
  // Removed from disk: the embedded copy again.
  ASSERT_TRUE(RemoveFile(panel.data() + "/web/static/shell/app.css"));
  auto again = Fetch(panel.URL("/static/shell/app.css"), false);
  ASSERT_TRUE(again);
  EXPECT_NE(again->body, "body{color:red}");
  auto gone = Fetch(panel.URL("/static/shell/nothing.js"), false);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  // Even the 404 is sent with the short cache lifetime.
  EXPECT_EQ(gone->header.Get("Cache-Control"), "public, max-age=300");
}

TEST(Panel, ASecondStartFindsTheFirstAndExitsCleanly) {
  Panel panel;
  // The second start has a data folder of its own, so it can find the first one through the shared
  // address but not through shared files.
  TempDir second_data("vl-proc");
  auto second =
      RunProcess(PanelSpec(VL_PANEL_BINARY, second_data.path(),
                           {"-addr", "127.0.0.1:" + std::to_string(panel.port()), "-no-browser"}));
  ASSERT_TRUE(second);
  // Finding a running panel counts as success, in contrast to the exit code 1 expected below when
  // another program holds the port.
  EXPECT_EQ(second->exit_code, 0) << second->out;
  EXPECT_NE(second->out.find("Velmora is already running at http://127.0.0.1:" +
                             std::to_string(panel.port()) + ".\n"),
            std::string::npos)
      << second->out;
}

TEST(Panel, APortHeldByAnotherProgramIsExplained) {
  // A listener inside the test process holds the port and stays open to the end of the test. It
  // doesn't answer as a panel, so the start must report a conflict instead of "already running".
  auto ln = http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string addr = "127.0.0.1:" + std::to_string((*ln)->Port());
  TempDir data("vl-proc");
  auto r = RunProcess(PanelSpec(VL_PANEL_BINARY, data.path(), {"-addr", addr}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_NE(r->out.find("Failed to listen on " + addr + ": listen tcp " + addr +
                        ": bind: address already in use"),
            std::string::npos)
      << r->out;
  EXPECT_NE(r->out.find("is already in use by"), std::string::npos) << r->out;
  EXPECT_NE(
      r->out.find(
          "To fix it: Close that program and start Velmora again. Or, to use another port, add "
          "this line to "),
      std::string::npos)
      << r->out;
  // The suggestion must be a complete settings line; the port offered is left unchecked because it
  // can differ from run to run.
  EXPECT_NE(r->out.find("    VL_ADDR=127.0.0.1:"), std::string::npos) << r->out;
}

TEST(Panel, StartUpRulesAndFlags) {
  // Each run gets a fresh folder, so nothing written by one start can influence the next.
  TempDir open_data("vl-proc"), flag_data("vl-proc"), help_data("vl-proc"), mode_data("vl-proc");
  auto open = RunProcess(PanelSpec(VL_PANEL_BINARY, open_data.path(), {"-addr", "0.0.0.0:0"}));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->exit_code, 1);
  EXPECT_NE(
      open->out.find(
          "Refusing to listen on 0.0.0.0:0 without authentication.\nCreate a user first:  "
          "velmora -adduser <name> -role admin\n(or set VL_AUTH_DISABLED=1 to explicitly accept "
          "the risk)"),
      std::string::npos)
      << open->out;

  auto bad_flag = RunProcess(PanelSpec(VL_PANEL_BINARY, flag_data.path(), {"-nope"}));
  ASSERT_TRUE(bad_flag);
  // Exit codes are part of the contract: 2 for a wrong command line, 0 for requested help, 1 for a
  // start-up that was refused.
  EXPECT_EQ(bad_flag->exit_code, 2);
  EXPECT_NE(bad_flag->out.find("flag provided but not defined: -nope"), std::string::npos);

  auto help = RunProcess(PanelSpec(VL_PANEL_BINARY, help_data.path(), {"-h"}));
  ASSERT_TRUE(help);
  EXPECT_EQ(help->exit_code, 0);
  EXPECT_NE(help->out.find(
                "  -addr string\n    \tlisten address (host:port) (default \"localhost:8099\")"),
            std::string::npos)
      << help->out;
  // -stop works on this platform too: its help names no other one.
  EXPECT_NE(help->out.find("  -stop\n    \tclose the running Velmora that uses the same data "
                           "folder, wait for it to exit, then exit (the installer runs this "
                           "before replacing files)"),
            std::string::npos)
      << help->out;

  ProcessSpec unknown = PanelSpec(VL_PANEL_BINARY, mode_data.path(), {"-addr", "127.0.0.1:0"});
  // Appended after the "VL_MODE=offline" entry of PanelSpec and expected to override it. An
  // unknown mode must stop the start and not fall back to a default.
  unknown.env_set.push_back("VL_MODE=self_hosted");
  auto r = RunProcess(unknown);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_NE(r->out.find("control plane: unknown VL_MODE \"self_hosted\""), std::string::npos)
      << r->out;
}

// A .env that opens but cannot be read (here a folder of that name) is not taken as empty.
TEST(Panel, ASettingsFileThatCannotBeReadStopsStartUp) {
  TempDir data("vl-proc");
  // A directory can be opened for reading, but reading from it fails with EISDIR. That separates
  // "cannot be read" from "does not exist", and it works even when the tests run as root, where
  // file permissions wouldn't block the read.
  ASSERT_TRUE(MkdirAll(data.path() + "/.env"));
  ProcessSpec spec = PanelSpec(VL_PANEL_BINARY, data.path(), {"-addr", "127.0.0.1:0"});
  // If the panel started after all it would serve on, so a shorter limit than the usual 60 s makes
  // that failure show sooner.
  spec.timeout = 20s;
  auto r = RunProcess(spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1) << r->out;
  EXPECT_NE(r->out.find("control plane: reading .env: read .env: is a directory"),
            std::string::npos)
      << r->out;
}

TEST(Panel, TermDuringALongRequestEndsWithinTheShutdownLimit) {
  Panel panel(VL_SLOW_PANEL_BINARY);
  std::atomic<bool> answered{false};
  std::thread client([&] {
    // The client's 20 s limit is longer than the 8 s allowed for shutdown, so the request ends
    // because the panel goes away and not because the client gave up.
    auto r = http::Get(vl::Context::SystemReach(), panel.URL("/test/slow"), 20s);
    answered = r.has_value() && r->body == "done";
  });
  // Gives the request time to reach its handler; a signal sent earlier would meet an idle panel
  // and shut it down at once.
  std::this_thread::sleep_for(500ms);
  auto sent = std::chrono::steady_clock::now();
  panel.Signal(SIGTERM);
  auto ended = panel.WaitEnd();
  auto took = ended - sent;
  // The lower bound shows that the panel really waited for the open request, the upper one that it
  // stopped waiting. An exit at 5.2 s passes; one at 0.3 s or 20 s doesn't.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 8s);
  // Running into the shutdown limit is logged but still counts as a normal exit.
  EXPECT_EQ(panel.exit_code(), 0);
  // The join must come before `answered` is read, as the thread writes it last.
  client.join();
  EXPECT_FALSE(answered);
  auto log = ReadFile(panel.data() + "/logs/server.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("shutdown: context deadline exceeded"), std::string::npos) << *log;
}

TEST(Panel, TermWhenIdleEndsAtOnce) {
  Panel panel;
  auto sent = std::chrono::steady_clock::now();
  // SIGINT here, SIGTERM in the test above: both must lead to an orderly exit with code 0.
  panel.Signal(SIGINT);
  auto ended = panel.WaitEnd();
  EXPECT_LT(ended - sent, 3s);
  EXPECT_EQ(panel.exit_code(), 0);
  auto log = ReadFile(panel.data() + "/logs/server.log");
  ASSERT_TRUE(log);
  // The "shutdown:" entry reports a shutdown that ran into trouble, so an idle one must leave
  // none.
  EXPECT_EQ(log->find("shutdown:"), std::string::npos);
}

}  // namespace
}  // namespace vl

// ---- Hostile clients ----------------------------------------------------------------------
namespace vl {
namespace {

// A raw TCP client for misbehaving on purpose, from the loopback address 127.0.0.<host>; reads
// wait at most `read_limit`.
class Peer {
 public:
  // Connects at once; check `connected()` before relying on the peer. Distinct `host` values make
  // peers look like different clients to limits counted per address.
  explicit Peer(int port, std::chrono::milliseconds read_limit = 10s, int host = 1) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(host - 1));
    ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // Splits milliseconds into seconds and microseconds: 2500 ms becomes 2 s and 500000 µs.
    timeval tv{static_cast<time_t>(read_limit.count() / 1000),
               static_cast<suseconds_t>((read_limit.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Peer() { ::close(fd_); }
  // The object owns the descriptor, so a copy would close it twice. Tests keep peers in unique_ptr
  // to store them in vectors.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL matters because tests write to connections the server may have closed: without it
  // SIGPIPE would end the whole test program. The result is dropped, as the outcome shows in later
  // reads.
  void Send(std::string_view data) { (void)::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); }
  // Reads until the server closes (true) or the read limit passes (false); keeps what came.
  bool ReadToClose(std::string* got = nullptr) {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // A reset counts as closed too: TCP sends one instead of a normal end when the server closes
      // with bytes of ours still unread.
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      // The receive timeout arrives here as EAGAIN, meaning the server is still holding the
      // connection.
      if (n < 0) return false;
      if (got) got->append(buf, static_cast<size_t>(n));
    }
  }
  // Reads until `until` appears; false when the connection ended or went quiet first.
  bool ReadUntil(std::string_view until, std::string* got) {
    char buf[4096];
    // Searches all the text gathered so far, so a marker split over two reads is found. `got` must
    // not be null, may end up holding bytes past the marker, and returns at once if it already
    // contains it.
    while (got->find(until) == std::string::npos) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      got->append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Raw requests need this line with the real port, since a loopback panel answers 403 to foreign
// host names.
std::string HostHeader(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// Every answer of /api/ping within `limit` while the bad clients hold on.
void ExpectPingAnswers(const Panel& panel, Duration limit) {
  // Five requests one after another, each timed alone. The 5 s client limit is above `limit`, so a
  // slow answer is reported as slow rather than as a failed request. A failed ASSERT leaves this
  // helper but not the calling test.
  for (int i = 0; i < 5; i++) {
    auto start = std::chrono::steady_clock::now();
    auto r = http::Get(vl::Context::SystemReach(), panel.URL("/api/ping"), 5s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit);
  }
}

TEST(Serving, SlowClientsAreClosedWithinTheLimitsWhilePingAnswers) {
  Panel panel(VL_SLOW_PANEL_BINARY, {"VL_TEST_SHORT_LIMITS=1"});
  const int port = panel.port();
  // Each kind of bad client, many times over: more than the worker threads there are.
  constexpr int kEach = 60;
  // Four ways to stall: no bytes at all, a header without its closing blank line, a body that
  // never starts, and a body that stops part way. With 60 of each, 240 connections are open
  // together.
  std::vector<std::unique_ptr<Peer>> silent, slow_header, unread_body, stalled_body;
  for (int i = 0; i < kEach; i++) {
    silent.push_back(std::make_unique<Peer>(port));
    slow_header.push_back(std::make_unique<Peer>(port));
    slow_header.back()->Send("GET /api/ping HTTP/1.1\r\n" + HostHeader(port));
    // A body the route would not read is still awaited before any handler runs (the event
    // set reads bodies ahead), and it never comes.
    // The two groups waiting mid-body come from addresses of their own: each address may hold
    // only so many connections mid-body.
    unread_body.push_back(std::make_unique<Peer>(port, 10s, 2));
    unread_body.back()->Send("POST /api/ping HTTP/1.1\r\n" + HostHeader(port) +
                             "Content-Length: 1000\r\n\r\n");
    // A handler that reads its body gets 10 bytes of 1000.
    stalled_body.push_back(std::make_unique<Peer>(port, 10s, 3));
    stalled_body.back()->Send("POST /test/echo-body HTTP/1.1\r\n" + HostHeader(port) +
                              "Content-Length: 1000\r\n\r\n0123456789");
  }
  for (auto* group : {&silent, &slow_header, &unread_body, &stalled_body}) {
    for (auto& p : *group) ASSERT_TRUE(p->connected());
  }
  // First check while all 240 are still being held, before the limits have removed them.
  ExpectPingAnswers(panel, 1s);
  // The slow header keeps trickling, a byte at a time, past its limit.
  auto start = std::chrono::steady_clock::now();
  // Four rounds of 300 ms make 1.2 s. The X bytes extend an unfinished header line, so traffic
  // flows but the header never completes; the limit must count from its start and not from the
  // last byte.
  for (int i = 0; i < 4; i++) {
    for (auto& p : slow_header) p->Send("X");
    std::this_thread::sleep_for(300ms);
  }
  ExpectPingAnswers(panel, 1s);
  // Limits of a second or so, checked every 100 ms: every bad client is gone within 4 s.
  auto bound = start + 4s;
  for (auto* group : {&silent, &slow_header, &unread_body, &stalled_body}) {
    for (auto& p : *group) {
      std::string got;
      EXPECT_TRUE(p->ReadToClose(&got));
      // Once the header is complete the server knows the request and can answer 408. Without a
      // complete header it closes silently, so those two groups must receive nothing.
      if (group == &unread_body || group == &stalled_body) {
        EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout")) << got;
      } else {
        EXPECT_EQ(got, "");
      }
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now(), bound);
  // The panel must still be responsive after the mass clean-up.
  ExpectPingAnswers(panel, 1s);
}

TEST(Serving, AtTheDescriptorLimitNewConnectionsAreRefusedUntilSomeAreReleased) {
  // Soft and hard limits are both 256, so the panel can't raise its own. The "--" ends prlimit's
  // options before the panel's path.
  Panel panel(VL_PANEL_BINARY, {}, {"prlimit", "--nofile=256:256", "--"});
  const int port = panel.port();
  const std::string ping = "GET /api/ping HTTP/1.1\r\n" + HostHeader(port) + "\r\n";
  // Held keep-alive connections, each served once, until the panel refuses one.
  std::vector<std::unique_ptr<Peer>> held;
  bool refused = false;
  // 300 attempts exceed the 256 descriptors, so a refusal must come before the loop runs out.
  for (int i = 0; i < 300 && !refused; i++) {
    auto p = std::make_unique<Peer>(port, 2s);
    ASSERT_TRUE(p->connected());
    p->Send(ping);
    std::string got;
    auto asked = std::chrono::steady_clock::now();
    if (p->ReadUntil("\"app\":\"velmora\"", &got)) {
      held.push_back(std::move(p));
      continue;
    }
    // Refused at once: a 503, or the connection closed, never a wait.
    refused = true;
    // The peer's read limit is 2 s, so a connection left hanging would take longer than 1 s and
    // fail here, although ReadUntil returns false for both cases.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_TRUE(got.empty() || got.starts_with("HTTP/1.1 503")) << got;
  }
  ASSERT_TRUE(refused) << "held " << held.size() << " connections";
  // The floor shows that the refusal came from running near the limit and not from some early
  // failure.
  EXPECT_GT(held.size(), 100u);
  // The held connections still work.
  std::string got;
  // Refusing newcomers must not harm connections already accepted: the oldest one sends a second
  // request on the same socket.
  held.front()->Send(ping);
  EXPECT_TRUE(held.front()->ReadUntil("\"app\":\"velmora\"", &got));
  held.clear();
  // Served again once connections are released.
  bool served = false;
  // The panel notices the closed sockets a little later, so the new request is retried for up to
  // 40 rounds with 50 ms pauses.
  for (int i = 0; i < 40 && !served; i++) {
    auto r = http::Get(vl::Context::SystemReach(), panel.URL("/api/ping"), 2s);
    served = r && r->status == 200;
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
  auto log = ReadFile(panel.data() + "/logs/server.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("the limit; refusing new connections"), std::string::npos) << *log;
}

TEST(Serving, AWebSocketWithSteadyTrafficOutlivesEveryLimitAndANonReaderIsCutOff) {
  Panel panel(VL_SLOW_PANEL_BINARY, {"VL_TEST_SHORT_LIMITS=1"});
  using wsterm::testing::RawClient;
  RawClient echo(panel.port());
  ASSERT_TRUE(echo.connected());
  auto head = echo.Handshake(RawClient::Request("websocket", "Upgrade", "dGhlIHNhbXBsZSBub25jZQ==",
                                                "/test/ws-echo", HostHeader(panel.port())));
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  // One message every 700 ms for 5 s: past the header, idle, body and write limits (1-2 s).
  for (int i = 0; i < 7; i++) {
    std::string text = "line " + std::to_string(i);
    // 0x81 is a final frame with the text opcode.
    echo.Send(RawClient::Frame(0x81, text));
    auto f = echo.ReadFrame();
    // A limit meant for plain HTTP requests that still applied after the upgrade would close the
    // socket and show up here, with the number of messages that got through.
    ASSERT_TRUE(f) << "closed after " << i << " messages";
    EXPECT_EQ(f->payload, text);
    std::this_thread::sleep_for(700ms);
  }

  RawClient flood(panel.port());
  head = flood.Handshake(RawClient::Request("websocket", "Upgrade", "dGhlIHNhbXBsZSBub25jZQ==",
                                            "/test/ws-flood", HostHeader(panel.port())));
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  // This client reads nothing for 3 s; the server's writes stop moving and it closes.
  std::this_thread::sleep_for(3s);
  auto until = std::chrono::steady_clock::now() + 10s;
  bool closed = false;
  // Frames already in the socket buffers are still readable after the cut, so the loop drains them
  // until a read fails. The 10 s bound stops it if the server keeps sending.
  while (!closed && std::chrono::steady_clock::now() < until) {
    auto f = flood.ReadFrame();
    closed = !f;
  }
  EXPECT_TRUE(closed);
  // The steady socket is still open.
  echo.Send(RawClient::Frame(0x81, "still here"));
  // Cutting off the flooded client must concern that connection alone; the echo socket has also
  // been idle during the wait and still has to answer.
  auto f = echo.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "still here");
}

}  // namespace
}  // namespace vl
