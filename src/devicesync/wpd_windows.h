// Phones and cameras that Windows shows under "This PC" as portable devices, reached through the
// Shell.Application object from short PowerShell scripts that print one JSON line each. The
// provider needs the Windows Shell, so it is registered only on Windows; its scripts and their
// reading are built and tested everywhere.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "devicesync/exec.h"
#include "devicesync/registry.h"

namespace vl::devicesync {

// The four scripts, with their values already quoted in.
std::string wpdDeviceListScript();
std::string wpdStorageScript(std::string_view devicePath);
std::string wpdListScript(std::string_view devicePath, std::string_view folder);
std::string wpdCopyScript(std::string_view devicePath, std::string_view file,
                          std::string_view staging, int waitSeconds);

// The hint for a locked device of that kind.
std::string wpdLockedHint(const Kind& kind);

// How the provider runs its scripts (runPowerShell; tests play recorded replies).
std::function<ToolResult(Duration, std::string_view)>& wpdScriptRunner();

class wpdProvider : public Provider, public StatsReporter {
 public:
  std::pair<bool, std::string> Available() override { return {true, ""}; }
  Result<int64_t> Copy(const Device& d, const std::string& path, const std::string& dest) override;
  Result<std::vector<Device>> Devices() override;
  Result<std::vector<Entry>> List(const Device& d, const std::string& folder) override;
  std::string Name() const override { return "wpd"; }
  Result<DeviceStats> Stats(const Device& d) override;
};

}  // namespace vl::devicesync
