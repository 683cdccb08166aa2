// `df` and `dumpsys battery` outputs of a phone: the storage figures are whole kilobyte counts
// that never overflow or go negative, and the battery level is -1 or a percentage.
#include <cstdint>

#include "devicesync/adb.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  using namespace vl::devicesync;
  std::string_view out = fuzz::Text(data, size);
  auto [total, free] = parseDFLine(out);
  FUZZ_CHECK(total >= 0 && free >= 0 && total % 1024 == 0 && free % 1024 == 0, "output", out);
  int level = parseBatteryLevel(out);
  FUZZ_CHECK(level == -1 || (level >= 0 && level <= 100), "output", out);
  return 0;
}
