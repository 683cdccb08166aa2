// Strict UTF-8 reading for the names and texts device import writes: overlong forms, surrogates
// and code points past U+10FFFF count as stray bytes, as a UTF-8 validator sees them.
#pragma once

#include <string_view>
#include <utility>

namespace vl::devicesync {

// The code point that starts `s` (not empty) and its length; a byte that starts no valid
// sequence reads alone, as U+FFFD with length 1.
inline std::pair<char32_t, size_t> decodeRuneStrict(std::string_view s) {
  auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return {b, 1};
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
  if (n == 0 || b > 0xF4 || s.size() < n) return {0xFFFD, 1};
  char32_t c = b & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    auto x = static_cast<unsigned char>(s[i]);
    if ((x & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (x & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0xFFFD, 1};
  return {c, n};
}

}  // namespace vl::devicesync
