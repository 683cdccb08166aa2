// statistics.json as the service reads it back from run folders: any bytes read or fail
// cleanly, and what was read writes back to a text that reads to the same text again.
#include <cstdint>

#include "fuzz_check.h"
#include "loadgen/compare.h"
#include "loadgen/stats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  using namespace vl::loadgen;
  std::string_view text = fuzz::Text(data, size);
  auto st = ParseStatistics(text);
  if (!st) return 0;
  auto once = EncodeStatistics(*st);
  FUZZ_CHECK(once.has_value(), "input", text);
  auto back = ParseStatistics(*once);
  FUZZ_CHECK(back.has_value(), "written", *once);
  auto twice = EncodeStatistics(*back);
  FUZZ_CHECK(twice.has_value() && *twice == *once, "written", *once);
  // The trend and comparison pages read the same records.
  (void)RenderTrend(st->suite, {TrendPointOf("run", *st)}, {});
  (void)RenderComparison(Compare("a", "b", 10, *st, *back), *st, *back);
  return 0;
}
