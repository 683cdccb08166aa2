// Times and durations from outside: RFC 3339 (JSON bodies and stored documents), HTTP dates
// (conditional request headers) and durations. Whatever parses is written and read back to the
// same value.
#include <cstdint>
#include <cstring>

#include "base/duration.h"
#include "base/timefmt.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  std::string_view text = fuzz::Text(data, size);
  if (auto t = ParseRFC3339(text)) {
    std::string written = FormatRFC3339NanoUTC(*t);
    auto back = ParseRFC3339(written);
    FUZZ_CHECK(back.has_value() && *back == *t, "input", text, "written", written);
  }
  if (auto t = ParseHTTPDate(text)) {
    std::string written = FormatHTTPDate(*t);
    auto back = ParseHTTPDate(written);
    FUZZ_CHECK(back.has_value() && *back == *t, "input", text, "written", written);
  }
  if (auto d = ParseDuration(text)) {
    std::string written = FormatDuration(*d);
    auto back = ParseDuration(written);
    FUZZ_CHECK(back.has_value() && *back == *d, "input", text, "written", written);
  }
  // Raw numbers, as a stored stamp or a file time would give them.
  if (size >= 16) {
    int64_t s, ns;
    std::memcpy(&s, data, 8);
    std::memcpy(&ns, data + 8, 8);
    Time t = FromUnix(s, ns % 1000000000);
    (void)FormatRFC3339Nano(t);
    (void)FormatHTTPDate(t);
    (void)UnixMillis(t);
    (void)FormatDuration(Duration(s));
  }
  return 0;
}
