// Cron schedules: any text parses or fails cleanly, and a schedule's next activation is never
// at or before the time it is asked from.
#include <cstdint>

#include "base/cron/cron.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  std::string_view text = fuzz::Text(data, size);
  auto s = cron::Schedule::Parse(text);
  if (!s) return 0;
  // Now, a leap day, and close to the end of what a Time holds.
  for (int64_t unix : {int64_t{1766342564}, int64_t{1709164800}, int64_t{9200000000}}) {
    Time from = FromUnix(unix, 123456789);
    Time next = s->Next(from, cron::Zone::kUTC);
    FUZZ_CHECK(IsZero(next) || next > from, "schedule", text, "from", FormatRFC3339NanoUTC(from),
               "next", FormatRFC3339NanoUTC(next));
  }
  return 0;
}
