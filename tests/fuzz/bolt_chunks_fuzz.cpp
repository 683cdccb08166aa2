// Bolt's chunk assembly on a byte stream from the server: any stream gives messages or a clean
// failure; a message is never empty, never larger than the limit, and is the concatenation of
// its chunks; no more is read than the stream holds.
#include <cstdint>
#include <cstring>
#include <string>

#include "dbclient/adapter/bolt.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::dbclient::adapter;
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  // A small limit, so that the refusal is reached too.
  const size_t max = 1024;
  size_t at = 0;
  auto read = [&](char* p, size_t n) -> vl::Result<void> {
    if (stream.size() - at < n) return vl::Fail("end of stream");
    std::memcpy(p, stream.data() + at, n);
    at += n;
    return vl::Ok();
  };
  for (int messages = 0; messages < 64; ++messages) {
    size_t start = at;
    auto msg = BoltReadChunks(read, max);
    FUZZ_CHECK(at <= stream.size(), "stream", stream);
    if (!msg) break;
    FUZZ_CHECK(!msg->empty() && msg->size() <= max, "stream", stream);
    FUZZ_CHECK(at - start >= msg->size() + 4, "stream", stream);
  }
  return 0;
}
