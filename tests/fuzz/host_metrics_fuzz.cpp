// The host-metrics command's output: any bytes parse without failing, and the percentages read
// from top and free stay within 0 to 100.
#include <cstdint>

#include "api/modules/load_tests/target_sampler.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::modules::load_tests;
  std::string_view text = vl::fuzz::Text(data, size);
  auto r = parseHostMetrics(text);
  if (r.CPU) FUZZ_CHECK(*r.CPU >= 0 && *r.CPU <= 100, "text", std::string(text));
  if (r.Mem) FUZZ_CHECK(*r.Mem >= 0 && *r.Mem <= 100, "text", std::string(text));
  return 0;
}
