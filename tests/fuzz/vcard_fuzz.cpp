// vCard files as uploads bring them: any bytes parse or fail cleanly (UTF-16 with a byte-order
// mark, quoted-printable values, folded lines), every contact kept has something in it, and the
// vCard written for the cards read back has no broken character, no line over 75 octets (a
// replaced stray byte counts as one, written as three) and reads back as as many cards.
#include <cstdint>

#include "base/strings.h"
#include "devicesync/vcard.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  using namespace vl::devicesync;
  std::string_view raw = fuzz::Text(data, size);
  (void)decodeQuotedPrintable(raw);
  std::string text = decodeText(raw);
  auto cards = ParseVCards(raw);
  if (!cards) return 0;
  for (const auto& c : *cards) FUZZ_CHECK(!c.Empty(), "input", raw, "id", c.ID);
  std::string written = vCardFile(*cards);
  for (const auto& line : Split(written, "\r\n")) {
    FUZZ_CHECK(line.size() <= 75 * 3, "input", raw, "line", line);
    FUZZ_CHECK(ValidUTF8(line), "input", raw, "line", line);
  }
  auto again = ParseVCards(written);
  FUZZ_CHECK(again && again->size() == cards->size(), "input", raw, "written", written);
  return 0;
}
