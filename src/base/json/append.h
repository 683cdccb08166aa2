// The pieces of Write for code that builds a document's text itself, a value at a time, where a
// document tree would cost more than the text (large result sets). Each gives exactly the text
// Write gives for the same value.
#pragma once

#include <string>
#include <string_view>

namespace vl::json {

// A JSON string: quoted and escaped as Write escapes it, <, > and & included when asked.
void AppendString(std::string& out, std::string_view s, bool escape_html = true);
// A double as Write writes it (shortest exact form; null for NaN and the infinities).
void AppendDouble(std::string& out, double d);

}  // namespace vl::json
