#include "ssh/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/testing/net_fixture.h"
#include "base/testing/wait.h"
#include "ssh/connection.h"
#include "ssh/testing/sshd_fixture.h"
#include "ssh/testing/targets.h"

namespace vl::ssh {
namespace {

using vl::testing::WaitUntil;

using namespace std::chrono_literals;
using testing::ClientFor;
using testing::ScopedEnv;
using testing::Sshd;
using testing::TempDir;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class SshPool : public ::testing::Test {
 protected:
  void Start(const testing::SshdOptions& options = {}) {
    VL_SKIP_WITHOUT_TEST_USER();
    auto s = Sshd::Start(options);
    ASSERT_TRUE(s) << s.error().message();
    sshd_ = std::move(*s);
    auto key = sshd_->AddKey("id_pool");
    ASSERT_TRUE(key) << key.error().message();
    client_ = ClientFor(*sshd_, *key);
    env_ = std::make_unique<ScopedEnv>("VL_KNOWN_HOSTS", sshd_->dir() + "/known_hosts");
  }
  void SetUp() override { Start(); }
  size_t Logins() const { return Count(sshd_->Log(), "Accepted publickey"); }

  std::unique_ptr<Sshd> sshd_;
  Client client_;
  std::unique_ptr<ScopedEnv> env_;
};

TEST_F(SshPool, AHundredCommandsShareOneConnection) {
  for (int i = 0; i < 100; ++i) {
    auto r = RunPooled(client_, Sprintf("echo %d", i));
    ASSERT_TRUE(r.ok()) << i << ": " << r.error->message();
    ASSERT_EQ(r.output, Sprintf("%d\n", i));
  }
  EXPECT_EQ(PooledConnectionCount(client_), 1u);
  EXPECT_EQ(Logins(), 1u);
}

TEST_F(SshPool, AKilledConnectionIsReplacedOnTheNextRun) {
  ASSERT_TRUE(RunPooled(client_, "true").ok());
  sshd_->KillSessions();
  auto r = RunPooled(client_, "echo again");
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.output, "again\n");
  EXPECT_EQ(Logins(), 2u);
  EXPECT_TRUE(WaitUntil([&] { return PooledConnectionCount(client_) == 1; }));
}

TEST_F(SshPool, AFailedCommandKeepsItsOutputAndStderr) {
  auto r = RunPooled(client_, "echo out; echo err >&2; exit 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(r.error->message(), "remote command failed: Process exited with status 1 (err\n)");
  EXPECT_FALSE(HostDidNotAnswer(r.error));

  // The same run in pieces, for callers that word the failure themselves.
  RunParts p = RunPooledParts(Context::Background(), client_, "echo out; echo err >&2; exit 1");
  EXPECT_TRUE(p.opened);
  EXPECT_FALSE(p.stopped);
  EXPECT_EQ(p.output, "out\n");
  EXPECT_EQ(p.errors, "err\n");
  EXPECT_EQ(p.exit_status, 1);
  ASSERT_TRUE(p.error);
  EXPECT_EQ(p.error->message(), "Process exited with status 1");
  RunParts ok = RunPooledParts(Context::Background(), client_, "echo fine");
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.exit_status, 0);
}

TEST_F(SshPool, OutputBeyondTheLimitIsCountedNotKept) {
  auto r = RunPooled(client_, "head -c 10485760 /dev/zero");
  ASSERT_TRUE(r.ok()) << r.error->message();
  const std::string note =
      "\n... output truncated: 2097152 more bytes were produced and discarded at the 8388608-byte "
      "limit ...\n";
  ASSERT_EQ(r.output.size(), 8388608u + note.size());
  EXPECT_EQ(r.output.substr(8388608), note);
  EXPECT_EQ(r.output.find_first_not_of('\0'), 8388608u);
}

TEST_F(SshPool, ClientsInDifferentWorkspacesNeverShareAConnection) {
  testing::WorkDir work;
  Client a = client_, b = client_, a_slow = client_;
  a.HostKeyScope = "ws-a";
  b.HostKeyScope = "ws-b";
  a_slow.HostKeyScope = "ws-a";
  a_slow.Timeout = 30s;
  ASSERT_TRUE(RunPooled(a, "true").ok());
  ASSERT_TRUE(RunPooled(b, "true").ok());
  ASSERT_TRUE(RunPooled(a_slow, "true").ok());
  EXPECT_EQ(Logins(), 2u) << "one connection per workspace, shared across time-outs";
  // Each workspace checked the host against its own file.
  EXPECT_EQ(ReadFile("config/known_hosts.d/ws-a").value_or(""), sshd_->KnownHostsLine() + "\n");
  EXPECT_EQ(ReadFile("config/known_hosts.d/ws-b").value_or(""), sshd_->KnownHostsLine() + "\n");
}

TEST_F(SshPool, AHungCommandEndsAtItsTimeLimit) {
  std::string marker = "sleep 4" + std::to_string(RandomUint(100000));
  auto start = std::chrono::steady_clock::now();
  auto r = RunPooledTimeout(client_, marker, 1s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(), "timed out after 1s");
  EXPECT_LT(took, 5s);
  // The remote command does not live on behind the closed session.
  EXPECT_TRUE(WaitUntil([&] {
    auto ps = testing::RunTool({"/usr/bin/pgrep", "-u", testing::kTestUser, "-f", marker});
    return !ps;  // pgrep fails when nothing matches
  })) << marker
      << " still runs";
  auto after = RunPooled(client_, "echo fine");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(Logins(), 1u) << "the connection survives";
}

TEST_F(SshPool, AContextCancelsARun) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto r = RunPooledContext(ctx, client_, "sleep 30");
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->Is(Context::Canceled())) << r.error->message();
}

TEST_F(SshPool, ASilentConnectionIsDroppedAfterTheSessionLimit) {
  Pool pool({.session_open_limit = 1s});
  ASSERT_FALSE(pool.Run(Context::Background(), client_, "true").error);
  sshd_->PauseSessions();  // the pooled connection's server side stops answering
  auto start = std::chrono::steady_clock::now();
  auto r = pool.Run(Context::Background(), client_, "echo fresh");
  auto took = std::chrono::steady_clock::now() - start;
  sshd_->KillSessions();
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.output, "fresh\n");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
}

class SshDebugLogged : public SshPool {
 protected:
  void SetUp() override { Start({.extra_config = {"LogLevel DEBUG1"}}); }
};

TEST_F(SshDebugLogged, KeepalivesGoOutBetweenCommandsWithoutDisturbingThem) {
  Connection::SetKeepaliveInterval(50ms);
  std::vector<std::thread> workers;
  std::atomic<int> ok{0};
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 10; ++i) {
        auto r = RunPooled(client_, Sprintf("sleep 0.05; echo %d-%d", w, i));
        ok += r.ok() && r.output == Sprintf("%d-%d\n", w, i);
      }
    });
  }
  for (auto& t : workers) t.join();
  Connection::SetKeepaliveInterval(30s);
  EXPECT_EQ(ok.load(), 40);
  EXPECT_GE(Count(sshd_->Log(), "rtype keepalive@openssh.com want_reply 1"), 3u);
}

class SshOneSessionPerConnection : public SshPool {
 protected:
  void SetUp() override { Start({.max_sessions = 1}); }
};

TEST_F(SshOneSessionPerConnection, ConcurrentRunsOpenFurtherConnections) {
  std::atomic<int> ok{0};
  std::thread t1([&] { ok += RunPooled(client_, "sleep 1").ok(); });
  std::this_thread::sleep_for(300ms);
  std::thread t2([&] { ok += RunPooled(client_, "sleep 1").ok(); });
  t1.join();
  t2.join();
  EXPECT_EQ(ok.load(), 2);
  EXPECT_EQ(PooledConnectionCount(client_), 2u);
}

// A Reader over a string, in small pieces.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t take = std::min({n, data_.size() - off_, size_t{7777}});
    std::memcpy(buf, data_.data() + off_, take);
    off_ += take;
    return take;
  }

 private:
  std::string data_;
  size_t off_ = 0;
};

// A Reader that never ends: 1 KiB every 20 ms.
class EndlessReader : public Reader {
 public:
  Result<size_t> Read(char* buf, size_t n) override {
    std::this_thread::sleep_for(20ms);
    size_t take = std::min<size_t>(n, 1024);
    std::memset(buf, 'x', take);
    return take;
  }
};

class StringWriter : public Writer {
 public:
  Result<void> Write(std::string_view data) override {
    text.append(data);
    return Ok();
  }
  std::string text;
};

TEST_F(SshPool, StreamInFeedsStandardInput) {
  // The server's user writes the file, so its folder is open to everyone.
  TempDir upload_dir("vl-upload", 0777);
  std::string target = upload_dir.File("upload");
  std::string payload;
  for (int i = 0; i < 50000; ++i) payload += Sprintf("line %d\n", i);
  StringReader in(payload);
  auto r = StreamInPooled(client_, "cat > " + target, in);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadFile(target).value_or(""), payload);  // the server is this machine
  (void)RemoveFile(target);

  StringReader small("x");
  auto failed = StreamInPooled(client_, "cat >/dev/null; echo nope >&2; exit 4", small);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "remote command failed: Process exited with status 4 (nope\n)");
}

TEST_F(SshPool, StreamInStopsWithItsContext) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  EndlessReader in;
  auto start = std::chrono::steady_clock::now();
  auto r = StreamInPooledContext(ctx, client_, "cat > /dev/null", in);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Context::Canceled())) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(SshPool, StreamPooledWritesStandardOutputAsItArrives) {
  StringWriter out;
  auto r = StreamPooled(client_, "seq 1 20000; echo warn >&2", out);
  ASSERT_TRUE(r) << r.error().message();
  std::string want;
  for (int i = 1; i <= 20000; ++i) want += Sprintf("%d\n", i);
  EXPECT_EQ(out.text, want);

  StringWriter none;
  auto failed = StreamPooled(client_, "echo half; echo bad >&2; exit 5", none);
  ASSERT_FALSE(failed);
  EXPECT_EQ(none.text, "half\n");
  EXPECT_EQ(failed.error().message(),
            "remote command failed: Process exited with status 5 (bad\n)");
}

TEST_F(SshPool, DialPooledReturnsTheServersRefusalWithoutANewConnection) {
  ASSERT_TRUE(RunPooled(client_, "true").ok());
  auto closed = vl::testing::ClosedLoopbackPort();
  ASSERT_TRUE(closed);
  auto start = std::chrono::steady_clock::now();
  auto s = DialPooled(client_, Sprintf("127.0.0.1:%d", *closed));
  ASSERT_FALSE(s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(Logins(), 1u);
  EXPECT_EQ(PooledConnectionCount(client_), 1u);
}

TEST_F(SshPool, DialPooledCarriesBytesBothWays) {
  auto echo = vl::testing::EchoServer::Start();
  ASSERT_TRUE(echo);
  auto s = DialPooled(client_, (*echo)->addr());
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->Write("ping"));
  std::string got;
  char buf[64];
  while (got.size() < 4) {
    auto n = (*s)->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "ping");
  (*s)->Close();
}

TEST_F(SshPool, ConnectionErrorsArriveUnchanged) {
  Client c = client_;
  auto closed = vl::testing::ClosedLoopbackPort();
  ASSERT_TRUE(closed);
  c.Port = *closed;
  auto r = RunPooled(c, "true");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(),
            Sprintf("failed to connect to 127.0.0.1: dial tcp 127.0.0.1:%d: connect: connection "
                    "refused",
                    *closed));
  EXPECT_EQ(r.output, "");
}

}  // namespace
}  // namespace vl::ssh
