// An ssh-agent's answer to the listing of its identities, as arbitrary bytes from the socket:
// nothing crashes, the reader never asks for more than one bounded answer, and a count comes
// back only from a whole identities answer, read from its own four bytes.
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "ssh/agent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  size_t pos = 0;
  auto r = ssh::ReadIdentitiesAnswer([&](char* buf, size_t n) -> Result<void> {
    FUZZ_CHECK(n <= 256 * 1024, "input", fuzz::Text(data, size));
    if (n > size - pos) {
      pos = size;
      return Fail("read from agent: unexpected end of stream");
    }
    std::memcpy(buf, data + pos, n);
    pos += n;
    return Ok();
  });
  if (!r) {
    const std::string& m = r.error().message();
    FUZZ_CHECK(m == "read from agent: unexpected end of stream" ||
                   m.starts_with("agent: bad answer length ") ||
                   m.starts_with("agent: unexpected answer type "),
               "error", m);
    return 0;
  }
  FUZZ_CHECK(pos >= 9 && data[4] == 12, "input", fuzz::Text(data, size));
  const uint32_t len =
      (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
  FUZZ_CHECK(pos == 4 + size_t{len}, "input", fuzz::Text(data, size));
  const uint32_t count =
      (uint32_t{data[5]} << 24) | (uint32_t{data[6]} << 16) | (uint32_t{data[7]} << 8) | data[8];
  FUZZ_CHECK(*r == static_cast<int>(count), "input", fuzz::Text(data, size));
  return 0;
}
