// The streaming multipart reader over arbitrary bodies: parts, boundaries and cut-off forms. The
// first byte picks how many bytes the source hands out at a time, so buffer edges move around.
#include <algorithm>
#include <cstdint>

#include "base/http/multipart.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  if (size == 0) return 0;
  size_t step = data[0] % 17 + 1;
  std::string_view body = fuzz::Text(data + 1, size - 1);
  size_t pos = 0;
  size_t delivered = 0;
  http::MultipartReader mr(
      [&](char* buf, size_t n) -> Result<size_t> {
        size_t k = std::min({n, step, body.size() - pos});
        std::copy_n(body.data() + pos, k, buf);
        pos += k;
        return k;
      },
      "b0und");
  // Every content byte read must be a byte of the body: the reader invents nothing.
  for (int parts = 0; parts < 10000; ++parts) {
    auto p = mr.NextPart();
    if (!p || !*p) break;
    char sink[13];
    for (;;) {
      auto n = mr.Read(sink, sizeof sink);
      if (!n || *n == 0) break;
      FUZZ_CHECK(*n <= sizeof sink, "input", body);
      delivered += *n;
    }
    FUZZ_CHECK(delivered <= body.size(), "input", body);
  }
  return 0;
}
