// The role a free-form command line needs, and the file-path guard, over any text.
#include <cstdint>

#include "api/core/exec/fsguard.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  std::string_view text = fuzz::Text(data, size);
  auth::Role role = api::core::ClassifyShellCommand(text);
  FUZZ_CHECK(role >= auth::Role::kNone && role <= auth::Role::kAdmin, "command", text);
  (void)api::core::FsPathDenied(text);
  return 0;
}
