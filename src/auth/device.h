// Paired phones and their pairing codes: config/mobile_devices.json.
//
// A phone authenticates with a device secret ("pgoxj_" and 48 hex digits) that it receives
// once; the store keeps only its SHA-256. Pairing codes (8 characters, 5 minutes, one use)
// live in memory only. DeviceStore is safe from any thread; it never hands out references.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace vl::auth {

inline constexpr std::string_view kDeviceSecretPrefix = "pgoxj_";

struct DeviceInfo {
  std::string Name;
  std::string Platform;  // "ios", "android" or "other"
  std::string Model;
  std::string OSVersion;
  std::string AppVersion;
};

struct PushRegistration {
  std::string Token;  // at most 4096 bytes
  bool Enabled = false;
  Time UpdatedAt{};
};

struct Device {
  std::string ID;    // 12 hex digits
  std::string Hash;  // SHA-256 hex of the secret; blank in every copy handed out
  std::string User;  // user name (single-host) or e-mail (workspace)
  std::string TenantID;
  DeviceInfo Info;
  std::string Method;  // "pair", "password" or a provider's name
  Time CreatedAt{};
  std::optional<Time> LastUsed;
  std::string LastIP;
  std::optional<PushRegistration> Push;
};

const Error& ErrPairingCodeInvalid();  // "that pairing code is not valid or has expired"
const Error& ErrDeviceNotFound();      // "device not found"
const Error& ErrPushNotRegistered();   // "this phone has not registered for notifications"

class DeviceStore {
 public:
  // Reads the file; a missing file gives an empty store. `clock` must outlive the store.
  static Result<std::shared_ptr<DeviceStore>> Load(const std::string& path,
                                                   const Clock& clock = SystemClock());
  DeviceStore(const DeviceStore&) = delete;
  DeviceStore& operator=(const DeviceStore&) = delete;

  struct Pairing {
    std::string code;
    Time expires{};
  };
  // A new code for the user in the workspace; it replaces the user's earlier code there.
  Result<Pairing> StartPairing(std::string_view user, std::string_view tenant_id);
  void CancelPairing(std::string_view user, std::string_view tenant_id);

  struct Created {
    std::string secret;  // shown once
    Device device;       // public copy
  };
  // Spends the code (also when it has expired or creating the device fails).
  Result<Created> CompletePairing(std::string_view typed_code, const DeviceInfo& info);
  Result<Created> Create(std::string_view user, std::string_view tenant_id, std::string_view method,
                         const DeviceInfo& info);

  // The phone of a live secret (its use recorded with the client address), or nullopt for an
  // unknown secret and for a phone idle for more than 90 days.
  std::optional<Device> Verify(std::string_view secret, std::string_view client_ip);
  // Devices of the workspace (and user, when given), newest first.
  std::vector<Device> List(std::string_view user, std::string_view tenant_id) const;
  Result<Device> Revoke(std::string_view id, std::string_view user, std::string_view tenant_id);

  Result<Device> SetPush(std::string_view id, std::string_view tenant_id, std::string_view token,
                         bool enabled);
  // Copies that keep the push token, for the sender.
  std::vector<Device> PushTargets(std::string_view tenant_id) const;
  std::optional<Device> PushTarget(std::string_view id, std::string_view tenant_id) const;
  // Drops a token the push service refused; gives how many registrations held it.
  int ForgetPushToken(std::string_view token);

 private:
  DeviceStore(std::string path, const Clock& clock) : path_(std::move(path)), clock_(clock) {}
  struct Entry {
    Device device;
    Time saved_use{};  // last use that reached the file
  };
  struct Pending {
    std::string user, tenant_id;
    Time expires{};
  };
  Result<void> SaveLocked() const;
  Entry* FindLocked(std::string_view id, std::string_view tenant_id);

  std::string path_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> devices_;    // by hash
  std::map<std::string, Pending, std::less<>> pending_;  // by code
  const Clock& clock_;
};

inline Result<std::shared_ptr<DeviceStore>> LoadDeviceStore(const std::string& path,
                                                            const Clock& clock = SystemClock()) {
  return DeviceStore::Load(path, clock);
}

// Upper case, every character outside the code alphabet dropped.
std::string NormalizePairingCode(std::string_view text);
// "ABCD-EFGH" for an 8-character code; anything else unchanged.
std::string FormatPairingCode(std::string_view code);
DeviceInfo SanitizeDeviceInfo(const DeviceInfo& info);

}  // namespace vl::auth
