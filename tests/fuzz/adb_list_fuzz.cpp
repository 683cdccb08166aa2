// `ls -lA` listings of a phone folder: every entry is a file or folder directly inside the
// listed folder, never "." or "..", with no negative size and no size for a folder.
#include <cstdint>

#include "devicesync/adb.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  using namespace vl::devicesync;
  std::string_view out = fuzz::Text(data, size);
  for (const auto& e : parseADBList(out, "DCIM")) {
    FUZZ_CHECK(!e.Name.empty() && e.Name != "." && e.Name != "..", "output", out, "name", e.Name);
    FUZZ_CHECK(e.Path == "DCIM/" + e.Name, "output", out, "path", e.Path);
    FUZZ_CHECK(e.Size >= 0 && (!e.IsDir || e.Size == 0), "output", out, "name", e.Name);
    FUZZ_CHECK(e.Name.find('\n') == std::string::npos, "output", out, "name", e.Name);
  }
  return 0;
}
