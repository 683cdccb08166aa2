// `adb mdns services` output: any text gives services of the two kinds, each with an address
// that cleaning leaves as it is, and no kind and address twice.
#include <cstdint>
#include <set>
#include <string>

#include "devicesync/adb_network.h"
#include "fuzz_check.h"

using namespace vl::devicesync;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::set<std::string> seen;
  for (const auto& d : parseMDNSServices(text)) {
    FUZZ_CHECK(d.Service == "pair" || d.Service == "connect", "input", text, "service", d.Service);
    auto again = cleanADBAddress(d.Address);
    FUZZ_CHECK(again.has_value() && *again == d.Address, "input", text, "address", d.Address);
    FUZZ_CHECK(seen.insert(d.Service + " " + d.Address).second, "input", text, "address",
               d.Address);
  }
  return 0;
}
