// What the desktop recorder prints: reading its result never crashes, finds a line only when
// one of the output's lines starts (after blanks) with a JSON object naming `success`, and a
// found result's texts are the line's own.
#include <cstdint>

#include "api/shell/capture/capture.h"
#include "base/strings.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  std::string_view text = fuzz::Text(data, size);
  auto r = shell::capture::winRecordResultIn(text);
  if (!r) {
    // A result line was there but did not fit the record; the failure says why.
    FUZZ_CHECK(!r.error().message().empty(), "error", text);
    return 0;
  }
  if (!r->found) {
    FUZZ_CHECK(!r->res.Success, "success without a line", text);
    return 0;
  }
  FUZZ_CHECK(text.find('{') != std::string_view::npos, "found", text);
  FUZZ_CHECK(r->res.Name.size() <= text.size() && r->res.Error.size() <= text.size(), "sizes",
             text);
  return 0;
}
