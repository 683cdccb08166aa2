/*
 * Drives pairings through scripted hooks, so that no adb command runs and no real minutes pass. A
 * pairing test builds a FakeWorld, which takes over the global hooks, then starts a pairing,
 * scripts what discovery returns and lets the fake clock run. The task runs on its own thread, so
 * tests wait for a call count, a final status or the task count before they check results. Pairing
 * state is process-wide, so the world cancels and drains it when it goes away.
 */
#include "devicesync/qr_pairing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/testing/processes.h"
#include "base/testing/qr_decode.h"

namespace vl::devicesync {
namespace {

using namespace std::chrono_literals;

// adb and time for the pairing task: scripted discovery, recorded pair and connect calls, and a
// clock that moves one second per wake-up (only as far as the test allows, or freely).
class FakeWorld {
 public:
  // Saves the current hooks and installs its own. The assignment to the global is not locked, so
  // no pairing task may be running when a world is built.
  FakeWorld() : saved_(qrPairingHooks()), clock_(Time(std::chrono::seconds(1700000000))) {
    qrHooks h;
    h.now = [this] { return clock_.Now(); };
    h.available = [this]() -> std::pair<bool, std::string> { return {adbFound, "adb is missing"}; };
    h.discover = [this]() -> Result<std::vector<NetDevice>> {
      std::lock_guard l(mu_);
      ++discoverCalls;
      if (!discoverError.empty()) return Fail(discoverError);
      // afterPair takes over from the first pair call on, even a failed one; while it is unset,
      // services goes on being returned.
      return afterPair && !pairCalls.empty() ? *afterPair : services;
    };
    h.pair = [this](const std::string& a, const std::string& code) -> Result<std::string> {
      std::lock_guard l(mu_);
      pairCalls.push_back(a + " " + code);
      if (!pairError.empty()) return Fail(pairError);
      return "Successfully paired to " + a;
    };
    h.connect = [this](const std::string& a) -> Result<std::string> {
      std::lock_guard l(mu_);
      connectCalls.push_back(a);
      connectTimes.push_back(clock_.Now());
      if (failConnect.count(a)) return Fail("failed to connect to " + a);
      return "connected to " + a;
    };
    // Holds the task until it is stopped or given time. Each wake-up spends one unit of budget and
    // one fake second: allow(3) gives exactly three wake-ups and moves the clock 3 s, then the
    // task loops here. After runFree the budget no longer counts.
    h.tick = [this](StopSignal& stop) {
      for (;;) {
        if (stop.closed()) return false;
        {
          std::lock_guard l(mu_);
          if (free_ || budget_ > 0) {
            if (!free_) --budget_;
            clock_.Advance(1s);
            return true;
          }
        }
        std::this_thread::sleep_for(1ms);
      }
    };
    qrPairingHooks() = h;
  }
  // Order matters: the hooks capture this, so the task has to be gone before they are replaced and
  // the members are destroyed. Cancelling also leaves the process-wide state idle for the next
  // test.
  ~FakeWorld() {
    CancelQRPairing();
    EXPECT_TRUE(testing::Eventually([] { return qrPairingTasks() == 0; }, 5s));
    qrPairingHooks() = saved_;
  }

  void runFree() {
    std::lock_guard l(mu_);
    free_ = true;
  }
  void allow(int ticks) {
    std::lock_guard l(mu_);
    budget_ += ticks;
  }
  // Applies several changes as one step that the task can't see half done. mu_ is not recursive,
  // so f must touch the fields directly and not call get, allow or runFree.
  void set(std::function<void(FakeWorld&)> f) {
    std::lock_guard l(mu_);
    f(*this);
  }
  // The field comes in by reference and is copied only once the lock is held, so the task can't be
  // writing to it during the copy.
  template <class T>
  T get(const T& field) {
    std::lock_guard l(mu_);
    return field;
  }
  // The callback: records every final status.
  std::function<void(const PairingStatus&)> recorder() {
    return [this](const PairingStatus& s) {
      std::lock_guard l(mu_);
      finals.push_back(s);
    };
  }
  std::vector<PairingStatus> finalsNow() { return get(finals); }
  bool waitFinal() {
    return testing::Eventually([&] { return !finalsNow().empty(); }, 5s);
  }
  FakeClock& clock() { return clock_; }

  // Read without mu_ by the available hook, which StartQRPairing calls on the test's own thread;
  // set it before starting.
  bool adbFound = true;
  std::vector<NetDevice> services;
  std::optional<std::vector<NetDevice>> afterPair;
  std::string discoverError, pairError;
  std::set<std::string> failConnect;
  int discoverCalls = 0;
  std::vector<std::string> pairCalls, connectCalls;
  std::vector<Time> connectTimes;
  std::vector<PairingStatus> finals;

 private:
  qrHooks saved_;
  FakeClock clock_;
  std::mutex mu_;
  bool free_ = false;
  int budget_ = 0;
};

struct QRText {
  std::string name, password;
};
// Returns empty texts on failure, as gtest's fatal ASSERT macros cannot be used in a function that
// returns a value.
QRText readQR(const std::string& uri) {
  auto d = testing::DecodeQRDataURI(uri);
  EXPECT_TRUE(d) << "zbarimg read no QR code";
  if (!d) return {};
  EXPECT_EQ(d->width, 320);
  EXPECT_EQ(d->height, 320);
  // WIFI:T:ADB;S:velmora-<8 digits>;P:<12 digits>;;
  const std::string& t = d->text;
  auto digits = [](std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // The prefix up to S: takes 13 characters and the name 16, so the password mark starts at 29 and
  // the password at 32; with its 12 digits and two semicolons the text has 46. The size is tested
  // first, which keeps the substr calls in range.
  bool shaped = t.size() == 13 + 16 + 3 + 12 + 2 && t.starts_with("WIFI:T:ADB;S:velmora-") &&
                digits(t.substr(21, 8)) && t.substr(29, 3) == ";P:" && digits(t.substr(32, 12)) &&
                t.ends_with(";;");
  EXPECT_TRUE(shaped) << t;
  if (!shaped) return {};
  return {t.substr(13, 16), t.substr(32, 12)};
}

TEST(QRPairing, SameCodeWhileWaitingThenANewOneAfterExpiry) {
  FakeWorld w;
  EXPECT_EQ(QRPairingStatus().State, "idle");
  auto a = StartQRPairing(w.recorder());
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->State, "waiting");
  EXPECT_EQ(a->ExpiresIn, 120);
  EXPECT_EQ(a->Message,
            "Scan this with the phone: Settings → Developer options → Wireless debugging → Pair "
            "device with QR code.");
  QRText first = readQR(a->QR);
  // The task has no budget yet and stays in tick, so only this moves the clock: 120 - 30 leaves
  // the 90 seconds expected below.
  w.clock().Advance(30s);
  auto b = StartQRPairing(nullptr);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->QR, a->QR);
  EXPECT_EQ(b->ExpiresIn, 90);

  w.runFree();  // nothing advertises: it expires at its first wake-up after 120 s
  ASSERT_TRUE(w.waitFinal());
  auto finals = w.finalsNow();
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].State, "expired");
  EXPECT_EQ(finals[0].Message,
            "The pairing code expired before the phone scanned it. Show a new one and scan it "
            "from the phone's Wireless debugging screen.");
  EXPECT_EQ(finals[0].QR, "");
  EXPECT_EQ(finals[0].ExpiresIn, 0);
  PairingStatus still = QRPairingStatus();
  EXPECT_EQ(still.State, "expired");
  EXPECT_EQ(still.QR, "");
  EXPECT_EQ(w.get(w.pairCalls).size(), 0u);

  auto c = StartQRPairing(nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->State, "waiting");
  QRText second = readQR(c->QR);
  EXPECT_NE(second.name, first.name);
  EXPECT_NE(second.password, first.password);
  // The world still runs free, so the second pairing may itself expire in this pause; it has no
  // callback, so another entry could only come from the first one.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(w.finalsNow().size(), 1u) << "the callback ran more than once";
}

TEST(QRPairing, AdvertisedConnectServiceEndsDone) {
  FakeWorld w;
  auto s = StartQRPairing(w.recorder());
  ASSERT_TRUE(s);
  QRText qr = readQR(s->QR);
  // Advertised in upper case to show that the service name is matched without regard to letter
  // case.
  std::string upper = qr.name;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  w.allow(3);
  // Three ticks mean three discoveries with nothing to find, after which the task is held and the
  // state stays put for the next check.
  ASSERT_TRUE(testing::Eventually([&] { return w.get(w.discoverCalls) == 3; }, 5s));
  EXPECT_EQ(QRPairingStatus().State, "waiting");
  w.set([&](FakeWorld& f) {
    f.services = {{"someone-else", "192.168.1.77:41000", "pair"},
                  {upper, "192.168.1.42:41234", "pair"}};
    f.afterPair = std::vector<NetDevice>{{"other", "192.168.1.77:5555", "connect"},
                                         {"adb-R58", "192.168.1.42:37099", "connect"}};
  });
  w.runFree();
  ASSERT_TRUE(w.waitFinal());
  auto f = w.finalsNow()[0];
  EXPECT_EQ(f.State, "done");
  EXPECT_EQ(f.Device, "192.168.1.42:37099");
  EXPECT_EQ(f.Message, "connected to 192.168.1.42:37099");
  EXPECT_EQ(w.get(w.pairCalls), std::vector<std::string>{"192.168.1.42:41234 " + qr.password});
  EXPECT_EQ(w.get(w.connectCalls), std::vector<std::string>{"192.168.1.42:37099"});
  auto st = QRPairingStatus();
  EXPECT_EQ(st.State, "done");
  EXPECT_EQ(st.Device, "192.168.1.42:37099");
}

TEST(QRPairing, WithoutAConnectServiceFallsBackToPort5555AfterTwentySeconds) {
  for (bool fallbackFails : {false, true}) {
    FakeWorld w;
    auto s = StartQRPairing(w.recorder());
    ASSERT_TRUE(s);
    QRText qr = readQR(s->QR);
    w.set([&](FakeWorld& f) {
      f.services = {{qr.name, "[fe80::7]:41234", "pair"}};
      // An empty list, unlike an unset one, makes the phone vanish after pairing, so attach finds
      // nothing to match.
      f.afterPair = std::vector<NetDevice>{};
      if (fallbackFails) f.failConnect.insert("[fe80::7]:5555");
    });
    Time start = w.clock().Now();
    w.runFree();
    ASSERT_TRUE(w.waitFinal());
    auto f = w.finalsNow()[0];
    auto connects = w.get(w.connectCalls);
    ASSERT_EQ(connects, std::vector<std::string>{"[fe80::7]:5555"});
    // One wake-up to find the phone, then the 20 s attach window.
    auto at = w.get(w.connectTimes)[0] - start;
    // The phone is found at 1 s, so the window ends at 21 s; the tick that reaches 21 is the last,
    // and the connect is recorded 21 s after start.
    EXPECT_GE(at, 20s);
    EXPECT_LE(at, 22s);
    if (fallbackFails) {
      EXPECT_EQ(f.State, "failed");
      EXPECT_EQ(f.Message,
                "Pairing worked, but the phone did not offer a debugging connection. It stays "
                "paired — press Refresh, or use Connect over Wi-Fi with the address the phone "
                "shows.");
      EXPECT_EQ(f.Device, "");
    } else {
      EXPECT_EQ(f.State, "done");
      EXPECT_EQ(f.Device, "[fe80::7]:5555");
    }
  }
}

TEST(QRPairing, FailuresOfDiscoveryAndPairing) {
  {
    FakeWorld w;
    w.set([](FakeWorld& f) { f.discoverError = std::string(kADBCannotDiscover); });
    ASSERT_TRUE(StartQRPairing(w.recorder()));
    w.runFree();
    ASSERT_TRUE(w.waitFinal());
    EXPECT_EQ(w.finalsNow()[0].State, "failed");
    EXPECT_EQ(w.finalsNow()[0].Message, kADBCannotDiscover);
  }
  {
    FakeWorld w;
    auto s = StartQRPairing(w.recorder());
    QRText qr = readQR(s->QR);
    w.set([&](FakeWorld& f) {
      f.services = {{qr.name, "10.0.0.9:41234", "pair"}};
      f.pairError = "Failed: wrong password — check the phone";
    });
    w.runFree();
    ASSERT_TRUE(w.waitFinal());
    EXPECT_EQ(w.finalsNow()[0].State, "failed");
    EXPECT_EQ(w.finalsNow()[0].Message, "Failed: wrong password — check the phone");
    EXPECT_TRUE(w.get(w.connectCalls).empty());
  }
  {
    FakeWorld w;
    // Start fails before it creates a session or counts a task, so the state stays idle.
    w.adbFound = false;
    auto s = StartQRPairing(w.recorder());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "adb is missing");
    EXPECT_EQ(QRPairingStatus().State, "idle");
    EXPECT_EQ(qrPairingTasks(), 0);
  }
}

TEST(QRPairing, CancelGivesIdleWithoutACallback) {
  FakeWorld w;
  ASSERT_TRUE(StartQRPairing(w.recorder()));
  w.allow(2);
  ASSERT_TRUE(testing::Eventually([&] { return w.get(w.discoverCalls) == 2; }, 5s));
  // The task is held in tick, where it sees the closed signal and returns without reaching finish,
  // so no final status is recorded.
  CancelQRPairing();
  EXPECT_EQ(QRPairingStatus().State, "idle");
  EXPECT_EQ(QRPairingStatus().QR, "");
  ASSERT_TRUE(testing::Eventually([] { return qrPairingTasks() == 0; }, 5s));
  EXPECT_TRUE(w.finalsNow().empty());
}

TEST(QRPairing, AReplacedPairingEndsSilently) {
  FakeWorld w;
  std::atomic<int> firstCalls{0};
  auto a = StartQRPairing([&](const PairingStatus&) { ++firstCalls; });
  ASSERT_TRUE(a);
  // Past its expiry but not yet woken: a new start replaces it.
  w.clock().Advance(121s);
  // 121 s of a 120 s life leaves -1, which is reported as 0; the state is still waiting because
  // the task has not woken.
  EXPECT_EQ(QRPairingStatus().ExpiresIn, 0);
  auto b = StartQRPairing(w.recorder());
  ASSERT_TRUE(b);
  EXPECT_NE(b->QR, a->QR);
  EXPECT_EQ(b->ExpiresIn, 120);
  ASSERT_TRUE(testing::Eventually([] { return qrPairingTasks() == 1; }, 5s));
  EXPECT_EQ(firstCalls.load(), 0);
  // A replaced pairing also stays silent when its last adb command ends after the replacement.
  w.runFree();
  ASSERT_TRUE(w.waitFinal());
  EXPECT_EQ(w.finalsNow().size(), 1u);
  EXPECT_EQ(firstCalls.load(), 0);
}

TEST(QRPairing, RandomDigitsAndConnectMatching) {
  std::string d = randomDigits(12);
  EXPECT_EQ(d.size(), 12u);
  EXPECT_TRUE(std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; }));
  EXPECT_NE(randomDigits(12), randomDigits(12));
  // The first entry shares its host with the last lookup but is a pair service, so that lookup
  // must find nothing.
  std::vector<NetDevice> s = {{"a", "10.0.0.1:5555", "pair"},
                              {"b", "PHONE.lan:40001", "connect"},
                              {"c", "[fe80::1]:40002", "connect"}};
  ASSERT_NE(matchConnectService(s, "phone.LAN"), nullptr);
  EXPECT_EQ(matchConnectService(s, "phone.LAN")->Name, "b");
  EXPECT_EQ(matchConnectService(s, "fe80::1")->Name, "c");
  EXPECT_EQ(matchConnectService(s, "10.0.0.1"), nullptr);
}

}  // namespace
}  // namespace vl::devicesync
