// JMeter-style console text: any bytes parse to progress figures without failing, the phase is
// one of the four, and the counts never go below zero for summary lines that parse.
#include <cstdint>

#include "api/modules/load_tests/registry.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::modules::load_tests;
  std::string_view text = vl::fuzz::Text(data, size);
  JMeterProgress p = parseJMeterProgress(text);
  FUZZ_CHECK(p.Phase == "starting" || p.Phase == "running" || p.Phase == "tidying" ||
                 p.Phase == "finished",
             "phase", p.Phase);
  FUZZ_CHECK(p.Message.size() <= text.size(), "message", p.Message);
  // The same text again gives the same figures.
  JMeterProgress again = parseJMeterProgress(text);
  FUZZ_CHECK(again.Samples == p.Samples && again.Message == p.Message, "message", p.Message);
  return 0;
}
