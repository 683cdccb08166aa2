// What a portable-device script printed: stripCLIXML and parseWPDResult take any text, and a
// reply read without an error is one that reached its end.
#include <cstdint>
#include <string>

#include "devicesync/exec.h"
#include "devicesync/wpd_parse.h"
#include "fuzz_check.h"

using namespace vl::devicesync;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)stripCLIXML(text);
  auto p = parseWPDResult(text);
  if (!p.err) FUZZ_CHECK(p.result.ok, "input", text);
  if (!p.err) {
    (void)parseWPDDevices(p.result.items);
    (void)parseWPDEntries(p.result.items, "DCIM");
  }
  return 0;
}
