// Docker output read by the panel: inspect documents, run specs rebuilt from them, status
// lines, compose labels and the runtime probe.
#include <cstdint>

#include "actions/docker.h"
#include "actions/inspect.h"
#include "actions/recreate.h"
#include "actions/runtimes.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::actions;
  std::string_view text = vl::fuzz::Text(data, size);
  (void)ParseDockerInspect(text);
  (void)ParseInspection(text, false);
  (void)CompactDockerStatus(text);
  (void)composeLabels(text);
  (void)looksLikeLabelKey(text);
  (void)ParseRuntimeProbe(text, "default");
  // The container's inspect output, then after a NUL the image's.
  size_t cut = text.find('\0');
  if (cut == std::string_view::npos) {
    (void)ParseRunSpec(text, "");
  } else {
    (void)ParseRunSpec(text.substr(0, cut), text.substr(cut + 1));
  }
  return 0;
}
