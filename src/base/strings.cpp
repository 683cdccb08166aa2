/*
 * Byte and UTF-8 helpers for text: decoding and encoding code points, trimming, case folding,
 * splitting, cutting, validation, HTML escaping and percent decoding. The functions share no
 * state. The trimming functions and Cut hand back views into their input, which must outlive them.
 * Case and space handling is limited to ASCII except in EqualFold and IsSpaceRune.
 */
#include "base/strings.h"

#include <utf8proc.h>

namespace vl {

// Tests ASCII only: bytes such as 0x85 and 0xA0 can be the tail of a UTF-8 character, and trimming
// them would split it.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Needs a non-empty s. A malformed sequence yields U+FFFD with width 1, so a caller stepping by
// the width moves on by one byte and can pick up the next valid character.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return {b, 1};
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || s.size() < n || b > 0xF4) return {0xFFFD, 1};
  // The mask keeps the lead byte's payload: E2 82 AC has n = 3, so 0x7F >> 3 = 0x0F leaves 2, and
  // the two tails bring it to 0x20AC.
  char32_t c = b & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    auto x = static_cast<unsigned char>(s[i]);
    if ((x & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (x & 0x3F);
  }
  // A longer form than the value needs (C0 80 for NUL), a surrogate half and anything past
  // U+10FFFF are no valid sequence either.
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kLeast[n] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return {0xFFFD, 1};
  return {c, n};
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogate halves and values past U+10FFFF have no valid encoding, so they are written as
  // U+FFFD (EF BF BD).
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) b++;
  while (e > b && IsSpace(s[e - 1])) e--;
  return s.substr(b, e - b);
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  size_t b = s.find_first_not_of(cutset);
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  size_t e = s.find_last_not_of(cutset);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Sizes are not compared up front, as EqualFoldASCII does, because case pairs can differ in
// length: the Kelvin sign takes three bytes, its lower-case k one. Both mappings are tried, since
// final and ordinary sigma share just the upper-case form.
bool EqualFold(std::string_view a, std::string_view b) {
  const auto* pa = reinterpret_cast<const utf8proc_uint8_t*>(a.data());
  const auto* pb = reinterpret_cast<const utf8proc_uint8_t*>(b.data());
  utf8proc_ssize_t la = static_cast<utf8proc_ssize_t>(a.size());
  utf8proc_ssize_t lb = static_cast<utf8proc_ssize_t>(b.size());
  while (la > 0 && lb > 0) {
    utf8proc_int32_t ra, rb;
    utf8proc_ssize_t wa = utf8proc_iterate(pa, la, &ra);
    utf8proc_ssize_t wb = utf8proc_iterate(pb, lb, &rb);
    if (wa <= 0 || wb <= 0) {
      // Invalid bytes match only themselves and are stepped over one at a time.
      if (wa != wb || *pa != *pb) return false;
      wa = wb = 1;
    } else if (ra != rb && utf8proc_tolower(ra) != utf8proc_tolower(rb) &&
               utf8proc_toupper(ra) != utf8proc_toupper(rb)) {
      return false;
    }
    pa += wa;
    la -= wa;
    pb += wb;
    lb -= wb;
  }
  return la == 0 && lb == 0;
}

bool Contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}

bool ContainsFold(std::string_view s, std::string_view sub) {
  return ToLower(s).find(ToLower(sub)) != std::string::npos;
}

// Empty pieces are kept: "a::b" on ":" gives "a", "", "b", and an empty input gives one empty
// string. LookPath counts on this for empty PATH entries.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) i++;
    size_t b = i;
    while (i < s.size() && !IsSpace(s[i])) i++;
    // Trailing space leaves i equal to b, which must not add an empty field.
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would be found at start again and again without moving on.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(from, start);
    if (p == std::string_view::npos) break;
    out.append(s.substr(start, p - start));
    out.append(to);
    // Continues after the match in s, so replacements are not searched again: "aaa" with "aa" to
    // "a" gives "aa".
    start = p + from.size();
  }
  out.append(s.substr(start));
  return out;
}

bool Cut(std::string_view s, std::string_view sep, std::string_view* before,
         std::string_view* after) {
  // The first separator counts, so "a=b=c" gives "a" and "b=c".
  size_t p = s.find(sep);
  if (p == std::string_view::npos) {
    if (before) *before = s;
    if (after) *after = {};
    return false;
  }
  if (before) *before = s.substr(0, p);
  if (after) *after = s.substr(p + sep.size());
  return true;
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Backs up while the first dropped byte is a continuation byte: "aé" is 61 C3 A9, so n = 2 lands
// on A9, moves to C3 and returns "a".
std::string CutAtCharacter(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    if (*p < 0x80) {
      p++;
      left--;
      continue;
    }
    utf8proc_int32_t r;
    utf8proc_ssize_t w = utf8proc_iterate(p, left, &r);
    if (w <= 0) return false;
    p += w;
    left -= w;
  }
  return true;
}

std::string_view HTMLEntity(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    default:
      return {};
  }
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // An empty entity means the character goes out unchanged.
    if (auto entity = HTMLEntity(c); !entity.empty()) {
      out += entity;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie within the string, so "100%" and "%4" stay as they are; "%41" gives 4 *
    // 16 + 1 = 65, "A". Decoded bytes are not looked at again: "%2541" becomes "%41".
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace vl
