// Rows of Android's `content query`: any text splits into the six projection columns or fewer,
// each value a trimmed piece of the row, and whole outputs read into contacts without failing.
#include <cstdint>

#include "base/strings.h"
#include "devicesync/contacts.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  using namespace vl::devicesync;
  std::string_view row = fuzz::Text(data, size);
  auto cols = splitContentRow(row);
  FUZZ_CHECK(cols.size() <= 6, "row", row);
  for (const auto& [name, value] : cols) {
    FUZZ_CHECK(value.empty() || Contains(row, value), "row", row, "column", name, "value", value);
    FUZZ_CHECK(TrimSpace(value).size() == value.size(), "row", row, "value", value);
  }
  for (const auto& c : parseAndroidContacts(row)) FUZZ_CHECK(!c.ID.empty(), "output", row);
  return 0;
}
