// The heap dump reader on arbitrary bytes: nothing crashes, a summary never claims more bytes
// than it was given, its lists stay within their limits, and the reader at offsets, its
// segments on threads, answers as the stream reader does.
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
  hprof::ReadAt at = [&](char* buf, size_t n, int64_t off) -> Result<size_t> {
    size_t from = std::min(static_cast<size_t>(off), size);
    size_t take = std::min({n, size - from, size_t{3}});
    std::memcpy(buf, data + from, take);
    return take;
  };
  auto r2 = hprof::ParseAt(at, hprof::Limits{.top = 5, .biggest = 3, .threads = 2});
  auto answer = [](const Result<hprof::Summary>& s) {
    if (!s) return s.error().message();
    hprof::Summary c = *s;
    c.ElapsedMs = 0;
    return json::Write(hprof::JsonEncode(c));
  };
  FUZZ_CHECK(answer(r) == answer(r2), "stream", answer(r), "offsets", answer(r2));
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
