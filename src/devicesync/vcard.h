// vCard: writing contacts as vCard 3.0 and reading the cards of uploaded files (2.1, 3.0, 4.0;
// UTF-8 or UTF-16 with a byte-order mark).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "devicesync/model.h"

namespace vl::devicesync {

// Files larger than any address book.
inline constexpr size_t kMaxVCardFile = size_t{32} << 20;

std::string vCardFile(const std::vector<Contact>& contacts);
std::string vCardOf(const Contact& c);
std::string vEscape(std::string_view s);
// The line folded at 75 octets with CR LF and one space; never inside a character.
std::string vFold(std::string_view line);

// The contacts of a file's content, in file order.
Result<std::vector<Contact>> ParseVCards(std::string_view content);
// UTF-8 (BOM dropped), or UTF-16 LE/BE after its BOM, as UTF-8.
std::string decodeText(std::string_view raw);
std::vector<std::string> unfoldVCard(std::string_view text);
std::string decodeQuotedPrintable(std::string_view s);
std::vector<std::string> splitEscaped(std::string_view s, char sep);
std::string unescapeVCard(std::string_view s);
enum class TypeTable { kPhone, kEmail };
std::string vCardTypeLabel(const std::vector<std::string>& params, TypeTable table);

}  // namespace vl::devicesync
