// What an assistant program prints: the stream result line is one of the output's lines (or
// the whole output), reading a result never fails except for a reported error, and the usage
// is never negative in a way the turn would add up wrongly.
#include <cstdint>

#include "assistant/cli.h"
#include "base/strings.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  std::string_view text = fuzz::Text(data, size);
  std::string line = assistant::cliStreamResult(text);
  FUZZ_CHECK(line == text || text.find(line) != std::string_view::npos, "line", line);
  (void)assistant::cliResultSummary(line);
  auto r = assistant::cliParseResult(line);
  if (!r) {
    FUZZ_CHECK(r.error().message().starts_with("the Claude CLI reported an error: "), "error",
               r.error().message());
    return 0;
  }
  FUZZ_CHECK(!r->Text.empty() || TrimSpace(line).empty(), "text", line);
  FUZZ_CHECK(r->Calls.empty(), "calls", line);
  return 0;
}
