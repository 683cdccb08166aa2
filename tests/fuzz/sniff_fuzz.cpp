// Content sniffing of the first bytes of a response, and types by file extension.
#include <cstdint>

#include "base/http/sniff.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  std::string_view text = fuzz::Text(data, size);
  std::string_view type = http::DetectContentType(text);
  FUZZ_CHECK(!type.empty(), "input", text);
  // Only the first 512 bytes count.
  if (text.size() > 512) {
    FUZZ_CHECK(http::DetectContentType(text.substr(0, 512)) == type, "input", text);
  }
  (void)http::TypeByExtension(text.substr(0, 16));
  return 0;
}
