// A read-only client of an iPhone's lockdown service, reached through usbmuxd: finds the phone,
// reads this computer's pair record, opens a tunnel to port 62078, starts a session (over TLS
// when the phone asks) and reads the general and disk-usage values. Nothing is paired, written,
// logged or retried; every call opens and closes its own connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "devicesync/plist.h"

namespace vl::devicesync {

// Where usbmuxd listens on this platform.
inline constexpr std::string_view kUsbmuxdSocket = "/var/run/usbmuxd";
inline constexpr int kLockdownPort = 62078;
// The largest usbmuxd or lockdown message accepted.
inline constexpr size_t kLockdownMaxMessage = 1 << 20;

struct iOSInfo {
  std::string name;
  std::string model;      // the hardware product type, e.g. "iPhone14,2"
  std::string osVersion;  // "iOS 17.4"
  int64_t total = 0;
  int64_t free = 0;
};

// A byte stream bounded by one deadline: the plain socket, or TLS over it.
class lockdownStream {
 public:
  virtual ~lockdownStream() = default;
  // Exactly n bytes; "EOF" when the peer closed first, "unexpected EOF" part-way.
  virtual Result<void> readFull(char* buf, size_t n) = 0;
  virtual Result<void> writeAll(std::string_view data) = 0;
};

// One connection to usbmuxd; the first message carries tag 1.
class usbmuxConn {
 public:
  usbmuxConn(int fd, std::chrono::steady_clock::time_point deadline);
  ~usbmuxConn();
  usbmuxConn(const usbmuxConn&) = delete;
  usbmuxConn& operator=(const usbmuxConn&) = delete;

  Result<void> send(plistDict req);
  Result<plistDict> receive();
  struct Found {
    int64_t deviceID = 0;
    std::string serial;
  };
  // The first USB device whose serial is `udid` byte for byte (any, when `udid` is empty).
  Result<Found> findDevice(std::string_view udid);
  Result<plistDict> readPairRecord(std::string_view serial);
  // Turns this connection into a tunnel to `port` of the device and hands its descriptor over;
  // closing this object no longer closes it.
  Result<int> connect(int64_t deviceID, int port);
  void Close();
  uint32_t tag() const { return tag_; }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

 private:
  int fd_;
  std::chrono::steady_clock::time_point deadline_;
  bool owned_ = true;
  uint32_t tag_ = 0;
  std::unique_ptr<lockdownStream> rw_;
};

// One lockdown session over a tunnel; owns the tunnel (and TLS) and closes them when it goes.
class lockdownConn {
 public:
  lockdownConn(int fd, std::chrono::steady_clock::time_point deadline);
  ~lockdownConn();
  lockdownConn(const lockdownConn&) = delete;
  lockdownConn& operator=(const lockdownConn&) = delete;

  Result<void> send(plistDict req);
  Result<plistDict> receive();
  Result<void> handshake(const plistDict& pairRecord);
  Result<plistDict> getValue(std::string_view domain);
  Result<std::pair<int64_t, int64_t>> diskUsage();
  bool tls() const { return ssl_ != nullptr; }

 private:
  int fd_;
  std::chrono::steady_clock::time_point deadline_;
  void* ctx_ = nullptr;  // SSL_CTX*
  void* ssl_ = nullptr;  // SSL*
  std::unique_ptr<lockdownStream> rw_;
};

// The client; its socket and limits are fields so that tests reach a usbmuxd of their own.
struct lockdownClient {
  std::string socket = std::string(kUsbmuxdSocket);
  Duration dialLimit = std::chrono::seconds(2);
  Duration deadline = std::chrono::seconds(6);

  // "Apple Mobile Device Service is not running on this host" when nobody listens.
  Result<std::unique_ptr<usbmuxConn>> dialUsbmuxd() const;
  Result<std::unique_ptr<lockdownConn>> openLockdownSession(std::string_view udid) const;
  // Name, model, version and storage; an empty UDID means the first USB device listed.
  Result<iOSInfo> deviceInfo(std::string_view udid) const;
  Result<std::string> deviceName(std::string_view udid) const;
};

// The process's client (tests may point its socket elsewhere before using it).
lockdownClient& defaultLockdownClient();
Result<iOSInfo> iOSDeviceInfo(std::string_view udid);
Result<std::string> iOSDeviceName(std::string_view udid);

}  // namespace vl::devicesync
