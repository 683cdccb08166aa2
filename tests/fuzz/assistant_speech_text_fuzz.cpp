// The spoken text of any answer: valid UTF-8 on one line, never longer than the limit plus the
// cut's ellipsis and the closing sentence.
#include <cstdint>

#include "assistant/speech_text.h"
#include "base/strings.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  if (size == 0) return 0;
  // The first two bytes choose the limit (0 is none), the rest is the answer.
  int limit = size > 1 ? (data[0] << 8 | data[1]) % 1400 : 0;
  std::string_view text = fuzz::Text(data, size).substr(std::min<size_t>(size, 2));
  std::string out = assistant::SpeechText(text, limit);
  FUZZ_CHECK(ValidUTF8(out), "input", text, "output", out);
  FUZZ_CHECK(out.find('\n') == std::string::npos, "input", text, "output", out);
  size_t chars = 0;
  for (unsigned char c : out) chars += (c & 0xC0) != 0x80;
  size_t most = static_cast<size_t>(limit) + 2 + assistant::kSpeechOnScreen.size();
  FUZZ_CHECK(limit == 0 || chars <= most, "input", text, "output", out);
  return 0;
}
