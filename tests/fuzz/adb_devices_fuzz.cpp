// `adb devices -l` outputs: every line read gives a device of the adb provider with a name and
// a status, and a hint exactly when the device is not ready.
#include <cstdint>

#include "devicesync/adb.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  using namespace vl::devicesync;
  std::string_view out = fuzz::Text(data, size);
  for (const auto& d : parseADBDevices(out)) {
    FUZZ_CHECK(d.ID.size() > 4 && d.ID.starts_with("adb:"), "output", out, "id", d.ID);
    FUZZ_CHECK(!d.Name.empty(), "output", out, "id", d.ID);
    FUZZ_CHECK((d.Status == "ready") == d.Hint.empty(), "output", out, "status", d.Status);
  }
  return 0;
}
