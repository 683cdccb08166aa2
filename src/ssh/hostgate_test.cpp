/*
 * Exercises the host gate with a scripted dial on fake time, and the real TCP dial against
 * listeners on this machine. In the scripted tests the clock moves only when a test or its dial
 * function advances it, so the "ago" and "in" times of the error texts can be compared exactly.
 * The dial counter shows whether a call reached the network or was answered from the gate's
 * memory. Background rechecks run beside the test, so the tests call WaitRechecks before they read
 * a count or text that depends on one.
 */
#include "ssh/hostgate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/testing/net_fixture.h"

namespace vl::ssh {
namespace {

using namespace std::chrono_literals;

const Time kStart = FromUnix(1'700'000'000);
// The listeners of these tests are on this machine: they are dialled as the panel's own work.
const DialOptions kPanelOwn{.reach = Context::SystemReach()};

// The flag is what marks this error as a time-out; Refused passes false, because a refused connect
// is an answer from the host.
Error Timeout() { return NewDialError("dial tcp 10.1.2.3:22: i/o timeout", true); }
Error Refused() { return NewDialError("dial tcp 10.1.2.3:22: connect: connection refused", false); }

// A gate over a scripted dial on fake time.
struct ScriptedGate {
  // The gate keeps a reference to clock, and its dial function uses dials and next, so gate is
  // declared last. Members are destroyed in reverse order: the gate's destructor waits for running
  // rechecks while the other three still exist.
  FakeClock clock{kStart};
  // Atomic because a background recheck raises it from outside the test's thread.
  std::atomic<int> dials{0};
  std::function<Result<UniqueFd>()> next = [] { return Result<UniqueFd>(UniqueFd()); };
  // The function reads next on each dial, so a test changes the host's behaviour by assigning
  // next. That assignment has no lock and must happen while no dial is running.
  HostGate gate{clock, [this](const std::string&, Duration, DialOptions) {
                  dials++;
                  return next();
                }};
};

// Ten threads dial one address that accepts no connection in time. A thread that joins the running
// attempt and one that arrives after it failed both get a HostDownError, so the split of one
// time-out and nine refusals does not depend on scheduling.
TEST(SshHostGate, ConcurrentConnectsToASilentHostMakeOneAttempt) {
  auto silent = vl::testing::SilentListener::Start();
  ASSERT_TRUE(silent) << silent.error().message();
  std::atomic<int> dials{0};
  HostGate gate(SystemClock(), [&](const std::string& a, Duration t, DialOptions o) {
    dials++;
    return DialTCP(a, t, o);
  });
  const std::string addr = (*silent)->addr();
  // Sized beforehand so that each thread writes only its own element and needs no lock.
  std::vector<std::optional<Error>> errors(10);
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      auto fd = gate.Dial(addr, 500ms, kPanelOwn);
      if (!fd) errors[i] = fd.error();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(dials.load(), 1);
  int timeouts = 0, down = 0;
  for (const auto& e : errors) {
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(HostDidNotAnswer(*e)) << e->message();
    if (IsHostDown(*e)) {
      down++;
    } else {
      timeouts++;
      EXPECT_EQ(e->message(), "dial tcp " + addr + ": i/o timeout");
    }
  }
  EXPECT_EQ(timeouts, 1);
  EXPECT_EQ(down, 9);
}

// Timeline in seconds from kStart: the attempt starts at 0 and fails at 15, the second call comes
// at 25, and the recheck starts at 30. "Ago" counts from the failure (25 - 15 = 10), while the
// next check counts from the attempt's start (0 + 30 - 25 = 5).
TEST(SshHostGate, DownErrorTellsWhenTheNextAttemptComes) {
  ScriptedGate g;
  // The first attempt starts at kStart and fails after its 15 s time-out.
  g.next = [&]() -> Result<UniqueFd> {
    g.clock.Advance(15s);
    return Fail(Timeout());
  };
  ASSERT_FALSE(g.gate.Dial("db.internal:22", 15s));
  g.clock.Advance(10s);
  auto second = g.gate.Dial("db.internal:22", 15s);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "db.internal:22 did not answer 10s ago (no route or no response before timeout), so "
            "it was not dialled again now; the panel checks it again in 5s");
  EXPECT_EQ(g.dials.load(), 1);

  // 30 s after the attempt's start the next connect starts the one background recheck.
  std::mutex mu;
  // Holds the recheck inside its dial until release is set, so that both calls in the loop below
  // find it still running.
  std::condition_variable cv;
  bool release = false;
  g.next = [&]() -> Result<UniqueFd> {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return UniqueFd();
  };
  // Brings the clock to exactly 30 s after the start, which shows that a recheck is due at the
  // interval itself and not only past it.
  g.clock.Advance(5s);
  // The first pass starts the recheck and the second finds it running. Neither waits for it, and
  // the count of 2 further down proves that the second pass started no other.
  for (int i = 0; i < 2; ++i) {
    auto during = g.gate.Dial("db.internal:22", 15s);
    ASSERT_FALSE(during);
    EXPECT_TRUE(IsHostDown(during.error()));
    EXPECT_EQ(during.error().message(),
              "db.internal:22 did not answer 15s ago (no route or no response before timeout), "
              "so it was not dialled again now; the panel is checking it again now");
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The recheck must have stored its result before the count is read and the next Dial is made;
  // otherwise that Dial could still be refused.
  g.gate.WaitRechecks();
  EXPECT_EQ(g.dials.load(), 2);
  // The recheck answered: the next connect dials at once.
  EXPECT_TRUE(g.gate.Dial("db.internal:22", 15s));
  EXPECT_EQ(g.dials.load(), 3);
}

// The scripted dial takes no fake time, so the first failure is at 0 and the recheck starts and
// fails at 31. Both times of the mark are renewed: the last call reads "under a second ago" and
// "in 30s", and makes no third dial.
TEST(SshHostGate, RecheckThatFailsSilentlyMarksTheHostDownAgain) {
  ScriptedGate g;
  g.next = [&]() -> Result<UniqueFd> { return Fail(Timeout()); };
  ASSERT_FALSE(g.gate.Dial("h:22", 1s));
  g.clock.Advance(31s);
  ASSERT_FALSE(g.gate.Dial("h:22", 1s));  // starts the recheck
  g.gate.WaitRechecks();
  auto after = g.gate.Dial("h:22", 1s);
  ASSERT_FALSE(after);
  EXPECT_TRUE(IsHostDown(after.error()));
  EXPECT_EQ(after.error().message(),
            "h:22 did not answer under a second ago (no route or no response before timeout), so "
            "it was not dialled again now; the panel checks it again in 30s");
  EXPECT_EQ(g.dials.load(), 2);
}

// The no-route errors carry the same false flag as a refusal, so only their text can tell the gate
// that the host is silent. A failed name lookup does not mark the address either.
TEST(SshHostGate, OnlySilentFailuresMarkAHostDown) {
  struct Case {
    const char* name;
    Error err;
    bool marks_down;
    const char* reason;
  } cases[] = {
      {"refused", Refused(), false, ""},
      {"no such host", NewDialError("dial tcp: lookup x.invalid: no such host", false), false, ""},
      {"time-out", Timeout(), true, "no route or no response before timeout"},
      {"no route", NewDialError("dial tcp 10.1.2.3:22: connect: no route to host", false), true,
       "no route to host"},
      {"net unreachable",
       NewDialError("dial tcp 10.1.2.3:22: connect: network is unreachable", false), true,
       "no route to host"},
  };
  for (const auto& c : cases) {
    // A new gate for each case, because all cases dial "h:22" and a mark left by one would change
    // the next.
    ScriptedGate g;
    g.next = [&]() -> Result<UniqueFd> { return Fail(c.err); };
    auto first = g.gate.Dial("h:22", 1s);
    ASSERT_FALSE(first) << c.name;
    EXPECT_EQ(first.error().message(), c.err.message()) << c.name;  // the first caller's own error
    auto second = g.gate.Dial("h:22", 1s);
    ASSERT_FALSE(second) << c.name;
    EXPECT_EQ(IsHostDown(second.error()), c.marks_down) << c.name;
    // With a mark the second call is refused without a dial (1); without one it dials again (2).
    EXPECT_EQ(g.dials.load(), c.marks_down ? 1 : 2) << c.name;
    if (c.marks_down) {
      EXPECT_NE(second.error().message().find(std::string("(") + c.reason + ")"), std::string::npos)
          << second.error().message();
    }
  }
}

// The clock stands still here, so no recheck can become due; only the call to Answered can explain
// why the second Dial goes through.
TEST(SshHostGate, HostAnsweredLiftsTheMark) {
  ScriptedGate g;
  g.next = [&]() -> Result<UniqueFd> { return Fail(Timeout()); };
  ASSERT_FALSE(g.gate.Dial("h:22", 1s));
  g.gate.Answered("h:22");
  g.next = [] { return Result<UniqueFd>(UniqueFd()); };
  EXPECT_TRUE(g.gate.Dial("h:22", 1s));
  EXPECT_EQ(g.dials.load(), 2);
}

// Covers the edges of the wording. Below one second the age is "under a second"; a next check 1 s
// away or less reads "on the next request", while 1400 ms reads "in 1s". A running check takes
// precedence over the next time, even one that is already 5 s past.
TEST(SshHostDownError, Text) {
  const Time now = kStart;
  struct Case {
    Duration ago;
    bool checking;
    Duration next_in;
    const char* want_tail;
  } cases[] = {
      {500ms, false, 500ms,
       "under a second ago (r), so it was not dialled again now; the panel "
       "checks it again on the next request"},
      {45s, false, 1400ms,
       "45s ago (r), so it was not dialled again now; the panel checks it "
       "again in 1s"},
      {125s, true, -5s,
       "2m5s ago (r), so it was not dialled again now; the panel is checking it "
       "again now"},
      {3600s, false, 1s,
       "1h0m0s ago (r), so it was not dialled again now; the panel checks it "
       "again on the next request"},
  };
  for (const auto& c : cases) {
    HostDownError e{"h:2222", "r", now - c.ago, c.checking, now + c.next_in};
    EXPECT_EQ(e.Error(now), std::string("h:2222 did not answer ") + c.want_tail);
  }
}

TEST(SshHostDidNotAnswer, SeesThroughWrapping) {
  HostDownError down{"h:22", "no route to host", kStart, false, kStart};
  struct Case {
    const char* name;
    std::optional<Error> err;
    bool want;
  } cases[] = {
      {"no error", std::nullopt, false},
      {"host down, wrapped", Errorf("failed to connect to h: %w", down.ToError(kStart)), true},
      {"connect time-out, wrapped", Errorf("failed to connect to h: %w", Timeout()), true},
      {"no route, wrapped twice",
       Errorf("failed to open session: %w",
              Errorf("failed to connect to h: %w",
                     NewDialError("dial tcp 10.1.2.3:22: connect: no route to host", false))),
       true},
      {"dns",
       Errorf("failed to connect to h: %w",
              NewDialError("dial tcp: lookup x.invalid: no such host", false)),
       false},
      {"refused", Errorf("failed to connect to h: %w", Refused()), false},
      // Words outside a connect error do not count.
      {"unreachable in a plain error", Error("remote command failed: host unreachable ()"), false},
  };
  // The cases hold optional errors, so this calls the overload that accepts an absent error and
  // answers false for it.
  for (const auto& c : cases) EXPECT_EQ(HostDidNotAnswer(c.err), c.want) << c.name;
  EXPECT_TRUE(IsHostDown(Errorf("x: %w", down.ToError(kStart))));
  // A time-out from the network counts as "did not answer" but is not a refusal by the gate, so
  // IsHostDown is the narrower test.
  EXPECT_FALSE(IsHostDown(Timeout()));
}

TEST(SshDialTCP, ReportsRefusalsAndTimeoutsLikeTheirKind) {
  auto closed = vl::testing::ClosedLoopbackPort();
  ASSERT_TRUE(closed);
  auto refused = DialTCP("127.0.0.1:" + std::to_string(*closed), 2s, kPanelOwn);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            Sprintf("dial tcp 127.0.0.1:%d: connect: connection refused", *closed));
  EXPECT_FALSE(HostDidNotAnswer(refused.error()));

  auto silent = vl::testing::SilentListener::Start();
  ASSERT_TRUE(silent);
  auto start = std::chrono::steady_clock::now();
  auto timed_out = DialTCP((*silent)->addr(), 300ms, kPanelOwn);
  ASSERT_FALSE(timed_out);
  // Ten times the 300 ms limit: enough room for a slow machine, yet it still fails if the time-out
  // is ignored.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(IsDialTimeout(timed_out.error()));
  EXPECT_TRUE(HostDidNotAnswer(timed_out.error()));
}

// The hook is called with a real descriptor before the connection is made, so its refusal leaves
// the server with no accepted connection. Its message comes back behind the usual "dial tcp"
// prefix.
TEST(SshDialTCP, TheControlHookSeesTheSocketAndMayRefuse) {
  auto echo = vl::testing::EchoServer::Start();
  ASSERT_TRUE(echo);
  std::string seen_network, seen_address;
  int seen_fd = -1;
  SetDialControl([&](std::string_view network, std::string_view address, int fd) -> Result<void> {
    seen_network = network;
    seen_address = address;
    seen_fd = fd;
    return Fail("this address is not reachable from workspace mode");
  });
  auto refused = DialTCP((*echo)->addr(), 2s, kPanelOwn);
  // Removed before the first assertion that can leave the test, because the hook holds references
  // to local variables and would otherwise outlive them.
  SetDialControl(nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "dial tcp " + (*echo)->addr() + ": this address is not reachable from workspace mode");
  EXPECT_EQ(seen_network, "tcp4");
  EXPECT_EQ(seen_address, (*echo)->addr());
  EXPECT_GE(seen_fd, 0);
  EXPECT_EQ((*echo)->accepted(), 0);
  EXPECT_TRUE(DialTCP((*echo)->addr(), 2s, kPanelOwn));  // the hook is gone
}

}  // namespace
}  // namespace vl::ssh
