// Property lists from usbmuxd and the phone: any bytes decode or fail cleanly, and what decodes
// and can be written reads back to a value that writes the same bytes again.
#include <cstdint>
#include <string>

#include "devicesync/plist.h"
#include "fuzz_check.h"

using namespace vl::devicesync;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = decodePlist(text);
  if (!v || v->dict() == nullptr) return 0;
  auto once = encodePlist(*v->dict());
  if (!once) return 0;  // an absent value inside cannot be written
  auto back = decodePlist(*once);
  FUZZ_CHECK(back.has_value() && back->dict() != nullptr, "input", text, "written", *once);
  auto twice = encodePlist(*back->dict());
  FUZZ_CHECK(twice.has_value() && *twice == *once, "input", text, "written", *once);
  return 0;
}
