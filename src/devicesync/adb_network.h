// Android phones over Wi-Fi: finding phones that advertise wireless debugging, connecting to one
// by address, pairing by the code the phone shows, and disconnecting. Everything runs adb
// through the tool runner; addresses are always cleaned before they reach adb.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace vl::devicesync {

// One service a phone advertises: "pair" (waiting for a pairing code) or "connect".
struct NetDevice {
  std::string Name;
  std::string Address;
  std::string Service;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &NetDevice::Name),
                           json::Field("address", &NetDevice::Address),
                           json::Field("service", &NetDevice::Service));
  }
  bool operator==(const NetDevice&) const = default;
};

inline constexpr std::string_view kADBCannotDiscover =
    "this version of adb cannot discover devices on the network — update Android platform-tools";

// "host:port" (port 5555 when none is given; IPv6 hosts in brackets), or the reason it is not.
Result<std::string> cleanADBAddress(std::string_view text);
bool validADBHost(std::string_view host);
// The digits of a pairing code (4 to 12 of them).
Result<std::string> cleanPairCode(std::string_view text);

// The first line that is not blank and does not begin with "*".
std::string firstMeaningfulLine(std::string_view output);
// Whether adb's answer line says it failed (also when adb exited with status 0).
bool isADBFailure(std::string_view line);
// The answer (or the runner's error) followed by the advice for network connections.
Error adbNetError(std::string_view line, const std::optional<Error>& runErr);

// The services of `adb mdns services` output, in order, each (kind, address) once.
std::vector<NetDevice> parseMDNSServices(std::string_view output);

struct Discovery {
  std::vector<NetDevice> devices;
  std::string hint;
};
Discovery DiscoverNetworkDevices();
// The parsed services, or kADBCannotDiscover when the command fails.
Result<std::vector<NetDevice>> discoverServices();
Result<std::string> ConnectNetworkDevice(std::string_view address);
Result<std::string> PairNetworkDevice(std::string_view address, std::string_view code);
// An empty address disconnects every network connection.
Result<std::string> DisconnectNetworkDevice(std::string_view address);

}  // namespace vl::devicesync
