// Encodings of mail headers and bodies: quoted-printable bodies, RFC 2047 Q-encoded words, the
// cleaning of header values and the folding of the To line. All are pure text functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vl::smtp {

// Quoted-printable in text mode (RFC 2045): every line break (CR LF, CR or LF) becomes CR LF;
// "=", bytes outside printable ASCII other than blank and tab, and a blank or tab before a line
// break or at the end are written as "=XX"; soft breaks keep encoded lines within 76 characters.
std::string QuotedPrintable(std::string_view body);

// The text made safe for one header line: cut at every control character except tab and at
// U+2028/U+2029, the non-empty pieces joined with one blank, white space trimmed at both ends.
std::string HeaderLine(std::string_view text);

// True when the text holds a byte other than tab and 0x20..0x7E, or contains "=?".
bool NeedsEncodedWords(std::string_view text);

// The text as "=?utf-8?q?...?=" words; the first word is at most `first_budget` characters,
// later ones 75. A UTF-8 sequence is never split between words.
std::vector<std::string> QEncodedWords(std::string_view text, int first_budget);

// "<prefix><a>, <b>, ..." folded with CR LF before an address that would pass 78 characters.
std::string AddressField(std::string_view prefix, const std::vector<std::string>& addresses);

// True when the text holds a control character (U+0000..U+001F, U+007F..U+009F) or U+2028/U+2029.
bool HasControlOrSeparator(std::string_view text);

// Number of Unicode characters (invalid bytes count one each) and the first `n` of them.
size_t RuneCount(std::string_view s);
std::string_view FirstRunes(std::string_view s, size_t n);
// TrimSpace over Unicode white space.
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace vl::smtp
