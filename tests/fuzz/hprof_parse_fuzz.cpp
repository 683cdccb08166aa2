// The heap dump reader on arbitrary bytes: nothing crashes, a summary never claims more bytes
// than it was given, and its lists stay within their limits.
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "hprof/hprof.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  size_t pos = 0;
  // Small reads cross every field boundary of the reader's buffer.
  hprof::Source src = [&](char* buf, size_t n) -> Result<size_t> {
    size_t take = std::min({n, size - pos, size_t{3}});
    std::memcpy(buf, data + pos, take);
    pos += take;
    return take;
  };
  auto r = hprof::Parse(src, hprof::Limits{.top = 5, .biggest = 3});
  if (!r) {
    FUZZ_CHECK(r.error().message().starts_with("hprof: "), "error", r.error().message());
    return 0;
  }
  FUZZ_CHECK(r->BytesRead <= static_cast<int64_t>(size), "format", r->Format);
  FUZZ_CHECK(r->Top.size() <= 5 && r->Biggest.size() <= 3, "format", r->Format);
  FUZZ_CHECK(r->IDSize == 4 || r->IDSize == 8, "format", r->Format);
  (void)hprof::JsonEncode(*r);
  return 0;
}
