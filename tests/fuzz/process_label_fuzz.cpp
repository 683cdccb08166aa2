// Process labels from arbitrary command lines: never empty, never crash.
#include <cstdint>

#include "api/modules/memory/process_labels.h"
#include "fuzz_check.h"

// Puts the input through the labeller as the command line of a process named java, then node.exe,
// and hands the same text to the path and package helpers, discarding their results.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  std::string_view text = fuzz::Text(data, size);
  for (const char* name : {"java", "node.exe"}) {
    procmem::Process p{.PID = 42, .Name = name, .Command = std::string(text)};
    FUZZ_CHECK(!modules::memory::processLabel(p).empty(), "command", text);
  }
  (void)modules::memory::cleanPath(text);
  (void)modules::memory::nodePackage(text);
  return 0;
}
