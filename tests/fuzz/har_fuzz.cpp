// HAR recordings: any bytes import or fail with one of the three errors, with both switches;
// an import always has steps, its notes start with the count, and it never holds more than 500
// steps or a step name longer than 80 characters.
#include <cstdint>

#include "fuzz_check.h"
#include "loadgen/har.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::loadgen;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (int flags = 0; flags < 4; ++flags) {
    auto r = FromHAR(text, "fuzz", flags & 1, flags & 2);
    if (!r) {
      const std::string& m = r.error().message();
      FUZZ_CHECK(m.starts_with("not a HAR file: ") ||
                     m.starts_with("the recording has no requests to import ("),
                 "error", m);
      continue;
    }
    FUZZ_CHECK(!r->suite.Steps.empty() && r->suite.Steps.size() <= 500, "input", text);
    FUZZ_CHECK(!r->notes.empty() && r->notes[0].starts_with("Imported "), "input", text);
    for (const auto& st : r->suite.Steps) {
      size_t chars = 0;
      for (unsigned char c : st.Name)
        if ((c & 0xC0) != 0x80) ++chars;
      FUZZ_CHECK(chars <= 80, "name", st.Name);
    }
  }
  return 0;
}
