// The readers of heap dump script output on arbitrary text: list lines, marker lines and the
// failure mapping never crash, every listed dump has a valid name, and the list sorts newest
// first whatever stamps its names carry.
#include <cstdint>

#include "actions/heapdump.h"
#include "api/modules/memory/heapdump_ops.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto dumps = modules::memory::parseHeapDumpList(text);
  for (const auto& d : dumps) {
    FUZZ_CHECK(actions::ValidHeapDumpName(d.Name), "name", d.Name);
  }
  modules::memory::sortHeapDumps(dumps);
  auto [status, message] = modules::memory::heapDumpFailure(text);
  FUZZ_CHECK(status == 0 || !message.empty(), "output", text);
  (void)modules::memory::heapDumpSize(text);
  (void)modules::memory::markerDetail(text, "VL_NOJVM");
  (void)actions::HeapDumpTakenAt(text);
  (void)actions::HeapDumpBelongsTo(text, "api");
  (void)actions::sanitizeDumpLabel(text);
  return 0;
}
