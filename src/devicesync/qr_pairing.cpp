/*
 * Runs one pairing at a time as a small state machine, from waiting through pairing and connecting
 * to a final state. StartQRPairing draws the code and hands run to a background task, which polls
 * discovery once per tick, pairs, then lets attach find a port to connect to. Callers and the task
 * share the session under one mutex, while adb commands and the done callback run outside it.
 * Cancellation, replacement and a stop request from the task runner reach the task by closing the
 * session's stop signal.
 */
#include "devicesync/qr_pairing.h"

#include <atomic>
#include <cmath>

#include "base/clock.h"
#include "base/format.h"
#include "base/net.h"
#include "base/qr.h"
#include "base/random.h"
#include "base/strings.h"
#include "devicesync/adb.h"
#include "devicesync/exec.h"

namespace vl::devicesync {
namespace {

using namespace std::chrono_literals;

constexpr Duration kQRLifetime = 120s;
constexpr Duration kAttachWindow = 20s;

struct pairingSession {
  std::string name;
  std::string password;
  std::string qr;
  Time expires;
  PairingState state;
  std::string message;
  std::string device;
  std::function<void(const PairingStatus&)> done;
  std::once_flag doneOnce;
  std::shared_ptr<StopSignal> cancel = std::make_shared<StopSignal>();
};

std::mutex mu;  // the current pairing and every pairing's state, message and device
std::shared_ptr<pairingSession> current;
std::atomic<int> tasks{0};

// Callers hold mu, as the task may be rewriting the fields. The remaining time is rounded to the
// nearest second: 89.6 s gives 90, while 0.4 s or a passed expiry leaves 0, which the JSON form
// omits.
PairingStatus statusOf(const pairingSession& s, Time now) {
  PairingStatus st{s.state, s.message, "", s.device, 0};
  if (s.state == "waiting") {
    st.QR = s.qr;
    auto left = std::chrono::duration<double>(s.expires - now).count();
    if (int64_t secs = std::llround(left); secs > 0) st.ExpiresIn = secs;
  }
  return st;
}

// Expiry counts only while waiting: once the phone is found, the pairing stays active however long
// adb takes, so a second start can't replace it.
bool active(const pairingSession& s, Time now) {
  return s.state == "pairing" || s.state == "connecting" ||
         (s.state == "waiting" && now < s.expires);
}

// A step of the task; a pairing told to stop changes nothing more.
void setState(pairingSession& s, const char* state, const char* message) {
  std::lock_guard l(mu);
  // Cancel and replacement close the signal while holding mu, so neither can slip in between this
  // test and the writes below.
  if (s.cancel->closed()) return;
  s.state = state;
  s.message = message;
}

void finish(pairingSession& s, const std::string& state, const std::string& message,
            const std::string& device = "") {
  PairingStatus snap;
  {
    std::lock_guard l(mu);
    // Cancelled or replaced while its last adb command ran: it ends without a word.
    if (s.cancel->closed()) return;
    s.state = state;
    s.message = message;
    if (!device.empty()) s.device = device;
    snap = statusOf(s, qrPairingHooks().now());
  }
  // Called after mu is released, since a callback that asks for QRPairingStatus would otherwise
  // deadlock on it.
  if (s.done) std::call_once(s.doneOnce, [&] { s.done(snap); });
}

// An IPv6 host loses its brackets here, and JoinHostPort puts them back in attach. Text that does
// not split is returned whole.
std::string hostOf(const std::string& address) {
  if (auto hp = SplitHostPort(address)) return hp->first;
  return address;
}

// Searches by host because the connect port can differ from the pairing port. A failed connect is
// retried on the next tick; a discovery error or the end of the window leads to one attempt on
// port 5555.
void attach(pairingSession& s, const qrHooks& h, const std::string& pairAddress) {
  std::string host = hostOf(pairAddress);
  Time windowEnd = h.now() + kAttachWindow;
  while (h.now() < windowEnd) {
    if (!h.tick(*s.cancel)) return;
    auto services = h.discover();
    if (!services) break;
    if (const NetDevice* c = matchConnectService(*services, host)) {
      if (auto r = h.connect(c->Address)) {
        finish(s, "done", *r, c->Address);
        return;
      }
    }
  }
  std::string fallback = JoinHostPort(host, "5555");
  if (auto r = h.connect(fallback)) {
    finish(s, "done", *r, fallback);
    return;
  }
  finish(s, "failed",
         "Pairing worked, but the phone did not offer a debugging connection. It stays paired — "
         "press Refresh, or use Connect over Wi-Fi with the address the phone shows.");
}

void run(std::shared_ptr<pairingSession> s, qrHooks h) {
  for (;;) {
    if (!h.tick(*s->cancel)) return;
    // Tested after the tick and before discovery, with a strict comparison: a wake-up at exactly
    // 120 s still looks for the phone, one at 121 s expires.
    if (h.now() > s->expires) {
      finish(*s, "expired",
             "The pairing code expired before the phone scanned it. Show a new one and scan it "
             "from the phone's Wireless debugging screen.");
      return;
    }
    auto services = h.discover();
    if (!services) {
      finish(*s, "failed", services.error().message());
      return;
    }
    const NetDevice* found = nullptr;
    for (const auto& d : *services) {
      if (d.Service == "pair" && EqualFoldASCII(d.Name, s->name)) {
        found = &d;
        break;
      }
    }
    if (found == nullptr) continue;
    std::string address = found->Address;
    setState(*s, "pairing", "Phone found — pairing…");
    if (auto p = h.pair(address, s->password); !p) {
      finish(*s, "failed", p.error().message());
      return;
    }
    setState(*s, "connecting", "Paired — attaching…");
    attach(*s, h, address);
    return;
  }
}

}  // namespace

void StopSignal::close() {
  {
    std::lock_guard l(mu_);
    // Set under the lock so that a sleeper can't test the flag, miss the notification and wait out
    // its full time.
    closed_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

bool StopSignal::sleep(Duration d) {
  std::unique_lock l(mu_);
  cv_.wait_for(l, d, [&] { return closed_; });
  return !closed_;
}

qrHooks defaultQRHooks() {
  qrHooks h;
  h.discover = [] { return discoverServices(); };
  h.pair = [](const std::string& a, const std::string& c) { return PairNetworkDevice(a, c); };
  h.connect = [](const std::string& a) { return ConnectNetworkDevice(a); };
  h.now = [] { return SystemClock().Now(); };
  h.available = []() -> std::pair<bool, std::string> {
    if (adbPath().empty()) return {false, adbMissing()};
    return {true, ""};
  };
  h.tick = [](StopSignal& stop) { return stop.sleep(1s); };
  return h;
}

qrHooks& qrPairingHooks() {
  static qrHooks* h = new qrHooks(defaultQRHooks());
  return *h;
}

std::string randomDigits(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>('0' + RandomUint(10));
  return out;
}

// The result points into services, so it is valid only while the caller keeps that vector
// unchanged.
const NetDevice* matchConnectService(const std::vector<NetDevice>& services,
                                     std::string_view host) {
  for (const auto& d : services)
    if (d.Service == "connect" && EqualFoldASCII(hostOf(d.Address), host)) return &d;
  return nullptr;
}

Result<PairingStatus> StartQRPairing(std::function<void(const PairingStatus&)> done) {
  qrHooks h = qrPairingHooks();
  if (auto [ok, detail] = h.available(); !ok) return Fail(detail);
  std::lock_guard l(mu);
  Time now = h.now();
  // A live pairing is returned as it is, with the same code, and the new done callback is dropped.
  if (current && active(*current, now)) return statusOf(*current, now);
  if (current) current->cancel->close();
  auto s = std::make_shared<pairingSession>();
  s->name = "velmora-" + randomDigits(8);
  s->password = randomDigits(12);
  auto qr = QRDataURI("WIFI:T:ADB;S:" + s->name + ";P:" + s->password + ";;");
  if (!qr) return Fail(Errorf("could not draw the pairing code: %w", qr.error()));
  s->qr = std::move(*qr);
  s->expires = now + kQRLifetime;
  s->state = "waiting";
  s->message =
      "Scan this with the phone: Settings → Developer options → Wireless debugging → Pair device "
      "with QR code.";
  s->done = std::move(done);
  // Counted before the task is queued, because its own decrement could otherwise come first and
  // show a negative count.
  ++tasks;
  // The task may start at once, but its first state change waits for mu, which is held here until
  // current is set.
  auto started = deviceTasks().Go([s, h](std::stop_token stop) {
    std::stop_callback on_stop(stop, [&s] { s->cancel->close(); });
    run(s, h);
    --tasks;
  });
  if (!started) {
    --tasks;
    return Fail(started.error());
  }
  current = s;
  return statusOf(*s, now);
}

PairingStatus QRPairingStatus() {
  std::lock_guard l(mu);
  if (!current) return PairingStatus{"idle", "", "", "", 0};
  return statusOf(*current, qrPairingHooks().now());
}

void CancelQRPairing() {
  std::lock_guard l(mu);
  if (current) current->cancel->close();
  current.reset();
}

int qrPairingTasks() { return tasks.load(); }

}  // namespace vl::devicesync
