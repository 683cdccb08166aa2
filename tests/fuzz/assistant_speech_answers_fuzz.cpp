// Answers of model-list and speech services: every listed entry keeps the list's limits, and
// an error detail is never empty and at most 300 characters.
#include <cstdint>
#include <set>

#include "assistant/models.h"
#include "assistant/tts.h"
#include "fuzz_check.h"

namespace {

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  std::string_view text = fuzz::Text(data, size);
  for (bool voices : {false, true}) {
    auto [list, ok] = assistant::parseNameList(text, voices);
    FUZZ_CHECK(ok || list.empty(), "input", text);
    FUZZ_CHECK(list.size() <= assistant::kMaxListEntries, "input", text);
    std::set<std::string> ids;
    for (const auto& m : list) {
      FUZZ_CHECK(!m.ID.empty() && codePoints(m.ID) <= 200 && assistant::printable(m.ID), "input",
                 text, "id", m.ID);
      FUZZ_CHECK(ids.insert(m.ID).second, "input", text, "duplicate", m.ID);
      FUZZ_CHECK(m.Name != m.ID && codePoints(m.Name) <= 200 && assistant::printable(m.Name),
                 "input", text, "name", m.Name);
    }
  }
  std::string detail = assistant::speechErrorText(text);
  FUZZ_CHECK(!detail.empty() && codePoints(detail) <= 300, "input", text, "detail", detail);
  return 0;
}
