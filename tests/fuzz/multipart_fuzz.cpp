// The upload reader on arbitrary bodies: nothing crashes, parts never yield more bytes than the
// body holds, and the walk always ends.
#include <cstdint>
#include <cstring>

#include "api/modules/memory/multipart.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  size_t pos = 0;
  modules::memory::MultipartReader form(
      [&](char* buf, size_t n) -> Result<size_t> {
        size_t take = std::min({n, size - pos, size_t{7}});
        std::memcpy(buf, data + pos, take);
        pos += take;
        return take;
      },
      "B");
  size_t delivered = 0;
  for (int parts = 0; parts < 1000; ++parts) {
    auto next = form.NextPart();
    if (!next || !*next) break;
    char buf[64];
    for (;;) {
      auto n = form.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      delivered += *n;
    }
  }
  FUZZ_CHECK(delivered <= size, "body",
             std::string_view(reinterpret_cast<const char*>(data), size));
  (void)modules::memory::multipartBoundary(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
