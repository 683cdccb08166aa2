// Pairing an Android phone by QR code: the panel shows a code naming a service and a password,
// the phone scans it and advertises the service, and a background task pairs with the phone and
// attaches to its debugging port. At most one pairing exists in the process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/timefmt.h"
#include "devicesync/adb_network.h"

namespace vl::devicesync {

// "idle", "waiting", "pairing", "connecting", "done", "failed" or "expired".
using PairingState = std::string;

struct PairingStatus {
  PairingState State;
  std::string Message;
  std::string QR;      // data URL of the PNG, while waiting
  std::string Device;  // the address attached to, on success
  int64_t ExpiresIn = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("state", &PairingStatus::State),
                           json::Field("message", &PairingStatus::Message),
                           json::Field("qr", &PairingStatus::QR, json::kOmitEmpty),
                           json::Field("device", &PairingStatus::Device, json::kOmitEmpty),
                           json::Field("expiresIn", &PairingStatus::ExpiresIn, json::kOmitEmpty));
  }
};

// A stop signal, closed at most once.
class StopSignal {
 public:
  void close();
  bool closed() const;
  // Waits up to `d`; false when the signal was closed (before or during the wait).
  bool sleep(Duration d);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// What the background pairing reaches adb and time through; tests replace them.
struct qrHooks {
  std::function<Result<std::vector<NetDevice>>()> discover;
  std::function<Result<std::string>(const std::string& address, const std::string& code)> pair;
  std::function<Result<std::string>(const std::string& address)> connect;
  std::function<Time()> now;
  std::function<std::pair<bool, std::string>()> available;
  // One second between wake-ups; false when the pairing was told to stop.
  std::function<bool(StopSignal&)> tick;
};
qrHooks& qrPairingHooks();
// The hooks that run adb and read the wall clock.
qrHooks defaultQRHooks();

Result<PairingStatus> StartQRPairing(std::function<void(const PairingStatus&)> done);
PairingStatus QRPairingStatus();
void CancelQRPairing();

// `n` digits drawn uniformly from the secure random source.
std::string randomDigits(int n);
// The first "connect" service on `host` (any letter case), or nullptr.
const NetDevice* matchConnectService(const std::vector<NetDevice>& services, std::string_view host);
// Background tasks of pairings still running (tests wait for them to end).
int qrPairingTasks();

}  // namespace vl::devicesync
