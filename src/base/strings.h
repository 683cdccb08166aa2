// Small text helpers with the semantics the product's rules use (ASCII white space and case
// unless said otherwise).
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vl {

bool IsSpace(char c);
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// ASCII case-insensitive equality.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Unicode simple case folding equality (as JSON member matching uses).
bool EqualFold(std::string_view a, std::string_view b);
bool Contains(std::string_view s, std::string_view sub);
bool ContainsFold(std::string_view s, std::string_view sub);
// Splits at every occurrence of sep; an empty s gives one empty element.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits at runs of white space, dropping empty fields.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// Cuts s around the first sep: before, after, found.
bool Cut(std::string_view s, std::string_view sep, std::string_view* before,
         std::string_view* after);
bool IsDigits(std::string_view s);
// Checks that s is valid UTF-8.
bool ValidUTF8(std::string_view s);
// At most `n` bytes of `s`, never ending inside a UTF-8 sequence.
std::string CutAtCharacter(std::string_view s, size_t n);
// The code point that starts `s` (not empty) and its length in bytes; a byte that starts no
// valid sequence reads alone, as U+FFFD.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);
// Appends the UTF-8 form of `r`; a surrogate or a value past U+10FFFF is written as U+FFFD.
void AppendRune(std::string& out, char32_t r);
// Unicode white space: the ASCII spaces, U+0085, U+00A0 and the space separators and line and
// paragraph separators.
bool IsSpaceRune(char32_t r);
// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string HTMLEscape(std::string_view s);
// The entity HTMLEscape writes for the byte ("&amp;", "&lt;", "&gt;", "&#34;", "&#39;"), or
// empty for a byte it keeps; for escapers with more rules of their own (templates).
std::string_view HTMLEntity(char c);
// The value of a hexadecimal digit, or -1.
int HexDigit(char c);
// `s` with every %XX escape (two hex digits) turned into its byte; a lone or malformed "%" is
// kept as it stands. "+" is not a space here.
std::string PercentDecode(std::string_view s);
// The whole of `t` read as a number of type T (an integer or a floating-point type); nothing
// when any of it is not part of the number.
template <class T>
std::optional<T> ParseNumber(std::string_view t) {
  T n{};
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return n;
}

}  // namespace vl
