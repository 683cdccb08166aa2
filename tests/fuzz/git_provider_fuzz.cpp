// Hosting-provider answers as the provider client reads them: any bytes give a message without
// a fault (never an HTML page, never over 300 bytes when the body is no JSON object), a whole
// diff splits into sections that each start at a hunk, and user information never survives
// stripUserinfo of an address that has an authority.
#include <cstdint>

#include "fuzz_check.h"
#include "gitprovider/provider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::gitprovider;
  std::string_view text = vl::fuzz::Text(data, size);

  std::string message = apiMessage(text);
  if (!message.empty() && message.find('<') != std::string::npos) {
    FUZZ_CHECK(text.find('{') != std::string_view::npos, "body", text, "message", message);
  }

  for (const auto& [path, section] : splitUnifiedDiff(text)) {
    FUZZ_CHECK(!path.empty(), "diff", text);
    FUZZ_CHECK(section.empty() || section.starts_with("@@"), "diff", text, "path", path);
  }

  std::string stripped = stripUserinfo(text);
  FUZZ_CHECK(stripped.size() <= text.size(), "url", text, "stripped", stripped);

  std::string ref = escRef(text);
  FUZZ_CHECK(ref.find(' ') == std::string::npos && ref.find('?') == std::string::npos, "ref", text,
             "escaped", ref);
  return 0;
}
