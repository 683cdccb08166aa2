// Numbers written exactly as their source gave them.
//
// A JSON value can hold a number only as a 64-bit integer or a double, so a decimal of thirty
// digits, or an integer beyond 64 bits, would come out rounded. RawNumber keeps such a literal
// inside a value (as a string that Write recognises) and Write puts the literal in the output
// unquoted and unchanged; anything else sees a string. A reader of the output gets the number
// digit for digit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace vl::json {

// Whether the text is one well-formed JSON number literal (RFC 8259: no leading "+", no leading
// zeros, digits after a ".", an exponent with digits).
bool IsNumberLiteral(std::string_view text);
// The literal kept for Write, or nullopt when the text is no well-formed JSON number.
std::optional<Value> RawNumber(std::string_view literal);
// The literal of a value made by RawNumber, or nullopt for any other value.
std::optional<std::string_view> RawNumberText(const Value& v);

// JSON text with each number outside strings replaced by a string of `escaped_mark` (as it
// stands escaped in JSON text) followed by the number's literal, so that a parse of the result
// keeps every literal as it was written. Choose a mark no string of the text can start with (a
// control character cannot stand raw in valid JSON).
std::string MarkNumberLiterals(std::string_view text, std::string_view escaped_mark);

}  // namespace vl::json
