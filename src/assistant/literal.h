// Tool arguments keep their numbers exactly as the model wrote them: a number is held as a text
// carrying a private mark, so "1.50" or a 30-digit id goes back to the model, and on to a
// proposal, as it came. The argument readers understand the mark; nothing else should see it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"

namespace vl::assistant {

// Parses JSON text (which must be valid as a whole) with every number kept as its literal.
Result<json::Value> ParseLiteral(std::string_view text);
// Compact JSON text of a value read by ParseLiteral, numbers written as they were read.
std::string WriteLiteral(const json::Value& v);
// The literal of a number read by ParseLiteral, or none for any other value.
std::optional<std::string_view> NumberLiteral(const json::Value& v);
// The value with its kept literals read as ordinary JSON numbers (for shapes that need them).
json::Value PlainNumbers(const json::Value& v);

}  // namespace vl::assistant
