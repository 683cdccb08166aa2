// HTTP header and query texts: canonical keys, queries, cookies and escapes, with escaping
// reading back to the original.
#include <cstdint>

#include "base/http/header.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  std::string_view text = fuzz::Text(data, size);
  std::string key = http::CanonicalHeaderKey(text);
  FUZZ_CHECK(http::CanonicalHeaderKey(key) == key, "input", text, "canonical", key);
  std::string err;
  (void)http::ParseQuery(text, &err);
  (void)http::ParseCookies(text);
  (void)http::Unescape(text, true);
  (void)http::Unescape(text, false);
  auto q = http::Unescape(http::QueryEscape(text), true);
  FUZZ_CHECK(q.has_value() && *q == text, "input", text, "escaped", http::QueryEscape(text));
  auto p = http::Unescape(http::PathEscape(text), false);
  FUZZ_CHECK(p.has_value() && *p == text, "input", text, "escaped", http::PathEscape(text));
  return 0;
}
