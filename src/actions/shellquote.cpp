/*
 * Wraps text in single quotes for a POSIX shell or for PowerShell and neutralises the quotes
 * inside it; PowerShellQuote and HasSingleQuote share one detector for the three-byte quotes, so
 * they agree on which ones count.
 */
#include "actions/shellquote.h"

namespace vl::actions {
namespace {

// Byte length of a typographic single quote (U+2018..U+201B, E2 80 98..9B) at `i`, else 0.
size_t TypographicQuoteAt(std::string_view s, size_t i) {
  // The bound keeps a sequence cut off at the end from being read past it. The casts matter where
  // char is signed, as a byte such as 0xE2 would compare as negative.
  if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
      static_cast<unsigned char>(s[i + 1]) == 0x80) {
    unsigned char c = static_cast<unsigned char>(s[i + 2]);
    if (c >= 0x98 && c <= 0x9B) return 3;
  }
  return 0;
}

}  // namespace

std::string PosixQuote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('\'');
  for (char c : value) {
    if (c == '\'') {
      // Closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string PowerShellQuote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('\'');
  for (size_t i = 0; i < value.size();) {
    if (value[i] == '\'') {
      out += "''";
      i++;
    } else if (size_t n = TypographicQuoteAt(value, i); n > 0) {
      out.append(value.substr(i, n));
      out.append(value.substr(i, n));
      i += n;
    } else {
      out.push_back(value[i]);
      i++;
    }
  }
  out.push_back('\'');
  return out;
}

std::string quoteFor(std::string_view value, const Env& env) {
  return env.IsPowerShell() ? PowerShellQuote(value) : PosixQuote(value);
}

bool HasSingleQuote(std::string_view text) {
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\'' || TypographicQuoteAt(text, i) > 0) return true;
  }
  return false;
}

}  // namespace vl::actions
