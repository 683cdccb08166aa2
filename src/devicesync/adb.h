// Android phones over `adb`: every operation runs the program through the tool runner and
// parses its output; the provider keeps no state and looks adb up afresh each time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "devicesync/registry.h"

namespace vl::devicesync {

inline constexpr std::string_view kADBMissing =
    "adb was not found — install Android platform-tools, or set VL_ADB_PATH to the adb binary if "
    "it is somewhere unusual (the Android Studio copy lives under the SDK's platform-tools folder "
    "and is found automatically)";

class adbProvider : public Provider, public StatsReporter, public ContactsReader {
 public:
  std::pair<bool, std::string> Available() override;
  Result<int64_t> Copy(const Device& d, const std::string& path, const std::string& dest) override;
  Result<std::vector<Device>> Devices() override;
  Result<std::vector<Entry>> List(const Device& d, const std::string& folder) override;
  std::string Name() const override { return "adb"; }
  Result<DeviceStats> Stats(const Device& d) override;
  Result<std::vector<Contact>> Contacts(const Device& d) override;
};

// The adb program: VL_ADB_PATH, PATH, the SDK folders; "" when not found.
std::string adbPath();
// Why adb cannot be used when adbPath is "": kADBMissing, or that VL_ADB_PATH names no file.
std::string adbMissing();

std::vector<Device> parseADBDevices(std::string_view out);
// One `ls -lA` level of `folder` ("" for the top).
std::vector<Entry> parseADBList(std::string_view out, std::string_view folder);
// Total and free bytes of a `df` output; both 0 when no line reads.
std::pair<int64_t, int64_t> parseDFLine(std::string_view out);
// The "level:" of `dumpsys battery`, -1 when missing or out of 0..100.
int parseBatteryLevel(std::string_view out);
// `s` single-quoted for a POSIX shell.
std::string shellQuote(std::string_view s);

}  // namespace vl::devicesync
